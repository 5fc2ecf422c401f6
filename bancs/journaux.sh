#!/usr/bin/env bash
# The mirror journal at full size, against standard tools on the same lines:
# - loading and indexing 1,000,000 records (latest record per path) against python3 reading the
#   same lines with json.loads into a dict;
# - compacting a 300 MB journal half made of exact repeats against `tac | awk '!s[$0]++' | tac`
#   on a copy (the program also flushes its output to the disk before the rename);
# - the compaction's peak memory on two journals of as many lines, the second one's lines ten
#   times longer: it must not grow with the length of the lines.
# Best wall time of ${TOURS:-3} runs each; the ratios are printed.
set -euo pipefail
banc="${VELK_CONSTRUCTION:?build folder}/bancs/banc_journaux"
dossier="$(mktemp -d)"
trap 'rm -rf "$dossier"' EXIT
source "$(dirname "$0")/commun.bash"
export TOURS="${TOURS:-3}"
RECORDS="${RECORDS:-1000000}"
LIGNES_COMPACTION="${LIGNES_COMPACTION:-1800000}"

mkdir -p "$dossier/charge"
"$banc" ecrire "$dossier/charge/miroir-faits.jsonl" "$RECORDS"
cat >"$dossier/python.py" <<'PY'
import json, sys
derniers = {}
n = 0
with open(sys.argv[1], encoding="utf-8") as f:
    for ligne in f:
        fait = json.loads(ligne)
        derniers[fait["chemin"]] = fait
        n += 1
print(n, len(derniers))
PY
taille=$(stat -c %s "$dossier/charge/miroir-faits.jsonl")
t_nous=$(meilleur "$banc" charger "$dossier/charge")
nous_compte=$(cut -d' ' -f2,3 "$dossier/sortie")
t_python=$(meilleur python3 "$dossier/python.py" "$dossier/charge/miroir-faits.jsonl")
python_compte=$(cat "$dossier/sortie")
[ "$nous_compte" = "$python_compte" ] || { echo "comptes différents : $nous_compte / $python_compte"; exit 1; }
echo "chargement de $RECORDS records ($((taille / 1000000)) Mo) et index des derniers records :"
awk -v a="$t_nous" -v b="$t_python" 'BEGIN {
  printf "  programme %.3f s, python3 json.loads %.3f s, rapport python3/programme %.2f\n", a, b, b / a }'
rm -rf "$dossier/charge"

# Each compaction run works on a fresh copy, written to the disk before the timed command.
copier() {
  cp "$dossier/grand.jsonl" "$dossier/copie.jsonl"
  sync -f "$dossier/copie.jsonl"
}
pairs() { tac "$dossier/copie.jsonl" | awk '!s[$0]++' | tac >"$dossier/pairs.jsonl"; }

"$banc" ecrire "$dossier/grand.jsonl" "$LIGNES_COMPACTION" --repetes
taille=$(stat -c %s "$dossier/grand.jsonl")
t_nous=$(PREPARER=copier meilleur "$banc" compacter "$dossier/copie.jsonl")
read -r _ _ apres pic <"$dossier/sortie"
cp "$dossier/copie.jsonl" "$dossier/nous.jsonl"
t_pairs=$(PREPARER=copier meilleur pairs)
cmp -s "$dossier/nous.jsonl" "$dossier/pairs.jsonl" || { echo "sorties différentes"; exit 1; }
pic_pairs=$( { /usr/bin/time -f %M bash -c "tac '$dossier/grand.jsonl' | awk '!s[\$0]++' >/dev/null" ; } 2>&1 | tail -1)
echo "compaction de $((taille / 1000000)) Mo à moitié répétés ($((apres / 1000000)) Mo après) :"
awk -v a="$t_nous" -v b="$t_pairs" -v p="$pic" -v q="$pic_pairs" 'BEGIN {
  printf "  programme %.3f s (pic %d Mo), tac | awk | tac %.3f s (pic d'\''awk %d Mo), rapport outils/programme %.2f\n",
    a, p / 1024, b, q / 1024, b / a }'
rm -f "$dossier"/*.jsonl

# Same number of lines, lines ten times longer.
"$banc" ecrire "$dossier/courtes.jsonl" 200000 60 --repetes
"$banc" ecrire "$dossier/longues.jsonl" 200000 1500 --repetes
read -r _ _ _ pic_courtes < <("$banc" compacter "$dossier/courtes.jsonl")
read -r _ _ _ pic_longues < <("$banc" compacter "$dossier/longues.jsonl")
echo "pic de la compaction, 200 000 lignes : courtes $((pic_courtes / 1024)) Mo, dix fois plus longues $((pic_longues / 1024)) Mo"
awk -v a="$pic_courtes" -v b="$pic_longues" 'BEGIN { printf "  rapport longues/courtes %.2f\n", b / a }'
