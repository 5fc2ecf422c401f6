#!/usr/bin/env bash
# Strict read and full write of a dossier.json of 100,000 files in 2,000 projects, against
# Python's json module (C-accelerated reading) on the same file: the two take turns, TOURS
# rounds (5 unless said), each run a process of its own timing its work from the inside; the
# medians count.
set -euo pipefail
banc="${VELK_CONSTRUCTION:?build folder}/bancs/banc_registre"
tours="${TOURS:-5}"
dossier="$(mktemp -d)"
trap 'rm -rf "$dossier"' EXIT
fichier="$dossier/dossier.json"
source "$(dirname "$0")/commun.bash"

"$banc" generer "$fichier"
octets=$(stat -c %s "$fichier")

cat >"$dossier/python.py" <<'PY'
import json, sys, time
mode, chemin = sys.argv[1], sys.argv[2]
t = time.perf_counter()
with open(chemin, encoding="utf-8") as f:
    donnees = json.load(f)
lecture = (time.perf_counter() - t) * 1000
if mode == "lire":
    print(f"{lecture:.1f}")
else:
    t = time.perf_counter()
    with open(chemin + ".py", "w", encoding="utf-8") as f:
        json.dump(donnees, f, indent=2, ensure_ascii=False)
    print(f"{(time.perf_counter() - t) * 1000:.1f}")
PY

for _ in $(seq 1 "$tours"); do
  "$banc" lire "$fichier" 1 >>"$dossier/velk_lecture"
  python3 "$dossier/python.py" lire "$fichier" >>"$dossier/python_lecture"
  "$banc" ecrire "$fichier" 1 >>"$dossier/velk_ecriture"
  python3 "$dossier/python.py" ecrire "$fichier" >>"$dossier/python_ecriture"
done
lecture=$(mediane "$dossier/velk_lecture")
py_lecture=$(mediane "$dossier/python_lecture")
cut -d' ' -f1 "$dossier/velk_ecriture" >"$dossier/velk_ecriture_simple"
cut -d' ' -f2 "$dossier/velk_ecriture" >"$dossier/velk_ecriture_atomique"
ecriture=$(mediane "$dossier/velk_ecriture_simple")
atomique=$(mediane "$dossier/velk_ecriture_atomique")
py_ecriture=$(mediane "$dossier/python_ecriture")

# One start of the peer as the task gives it, for scale (interpreter start included).
debut=$(date +%s%N)
python3 -c "import json,sys; json.load(open(sys.argv[1]))" "$fichier"
py_commande=$(( ($(date +%s%N) - debut) / 1000000 ))

printf 'registre : %s octets, 100000 fichiers, 2000 projets (médianes de %s tours alternés)\n' "$octets" "$tours"
printf 'lecture stricte   : VELK %8.1f ms   python json.load %8.1f ms   rapport %.2f\n' \
  "$lecture" "$py_lecture" "$(awk -v a="$py_lecture" -v b="$lecture" 'BEGIN { print a / b }')"
awk -v a="$py_lecture" -v b="$lecture" 'BEGIN {
  printf("lecture : cible plus rapide que python (rapport > 1) : %s\n", (a > b) ? "atteinte" : "MANQUÉE")
}'
printf 'écriture complète : VELK %8.1f ms   python json.dump %8.1f ms   rapport %.2f\n' \
  "$ecriture" "$py_ecriture" "$(awk -v a="$py_ecriture" -v b="$ecriture" 'BEGIN { print a / b }')"
printf 'écriture atomique (fsync et renommage compris) : %.1f ms\n' "$atomique"
printf 'commande python -c json.load, démarrage compris : %s ms\n' "$py_commande"
