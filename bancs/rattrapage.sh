#!/usr/bin/env bash
# The start-up catch-up of 50 linked folders holding 100,000 unchanged registered files (the
# registry read, the walk and the comparison of every entry) against
# `find DIR -type f -printf '%s %T@\n'` on the same tree, in the same run (the two taking turns
# over ${TOURS:-7} runs, medians, cache warm). Target: at most twice find's time, and no file
# read.
set -euo pipefail
: "${VELK_CONSTRUCTION:?folder of a release build with the benchmarks}"
banc="$VELK_CONSTRUCTION/bancs/banc_rattrapage"
dossier=$(mktemp -d)
trap 'rm -rf "$dossier"' EXIT
"$banc" --generer "$dossier/arbre"

source "$(dirname "$0")/commun.bash"

find "$dossier/arbre/VELK" -type f -printf '%s %T@\n' >/dev/null # warm the caches
temps_find=()
temps_rattrapage=()
for ((tour = 0; tour < ${TOURS:-7}; tour++)); do
  temps_find+=("$(duree find "$dossier/arbre/VELK" -type f -printf '%s %T@\n')")
  n_find=$(wc -l <"$dossier/sortie")
  temps_rattrapage+=("$(duree "$banc" --rattraper "$dossier/arbre")")
  read -r n_fichiers n_redates n_oublies <"$dossier/sortie"
done
t_find=$(mediane "${temps_find[@]}")
t_rattrapage=$(mediane "${temps_rattrapage[@]}")
printf 'find : %.3f s (%s fichiers, médiane)\n' "$t_find" "$n_find"
awk -v f="$t_find" -v r="$t_rattrapage" -v n="$n_fichiers" -v a="$n_redates" -v b="$n_oublies" 'BEGIN {
  printf "rattrapage de 50 dossiers (%d fichiers, %d redatés, %d oubliés) : %.3f s, rapport / find %.3f (cible <= 2.00 : %s)\n", n, a, b, r, r / f, r / f <= 2 ? "atteinte" : "MANQUÉE"
}'
