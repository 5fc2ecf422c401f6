#!/usr/bin/env bash
# Strict read and full write of a dossier.json of 100,000 files in 2,000 projects, against
# Python's json module (C-accelerated reading) on the same file, in the same run.
set -euo pipefail
banc="${VELK_CONSTRUCTION:?build folder}/bancs/banc_registre"
tours="${TOURS:-5}"
dossier="$(mktemp -d)"
trap 'rm -rf "$dossier"' EXIT
fichier="$dossier/dossier.json"

"$banc" generer "$fichier"
octets=$(stat -c %s "$fichier")

lecture=$("$banc" lire "$fichier" "$tours")
read -r ecriture atomique < <("$banc" ecrire "$fichier" "$tours")

read -r py_lecture py_ecriture < <(python3 - "$fichier" "$tours" <<'PY'
import json, sys, time
chemin, tours = sys.argv[1], int(sys.argv[2])
def meilleur(f):
    m = float("inf")
    for _ in range(tours):
        t = time.perf_counter(); f(); m = min(m, time.perf_counter() - t)
    return m * 1000
donnees = None
def lire():
    global donnees
    with open(chemin, encoding="utf-8") as f:
        donnees = json.load(f)
lecture = meilleur(lire)
def ecrire():
    with open(chemin + ".py", "w", encoding="utf-8") as f:
        json.dump(donnees, f, indent=2, ensure_ascii=False)
ecriture = meilleur(ecrire)
print(f"{lecture:.1f} {ecriture:.1f}")
PY
)

# One start of the peer as the task gives it, for scale (interpreter start included).
debut=$(date +%s%N)
python3 -c "import json,sys; json.load(open(sys.argv[1]))" "$fichier"
py_commande=$(( ($(date +%s%N) - debut) / 1000000 ))

printf 'registre : %s octets, 100000 fichiers, 2000 projets (meilleur de %s)\n' "$octets" "$tours"
printf 'lecture stricte   : VELK %8.1f ms   python json.load %8.1f ms   rapport %.2f\n' \
  "$lecture" "$py_lecture" "$(awk -v a="$py_lecture" -v b="$lecture" 'BEGIN { print a / b }')"
printf 'écriture complète : VELK %8.1f ms   python json.dump %8.1f ms   rapport %.2f\n' \
  "$ecriture" "$py_ecriture" "$(awk -v a="$py_ecriture" -v b="$ecriture" 'BEGIN { print a / b }')"
printf 'écriture atomique (fsync et renommage compris) : %.1f ms\n' "$atomique"
printf 'commande python -c json.load, démarrage compris : %s ms\n' "$py_commande"
