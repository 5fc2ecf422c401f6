#!/usr/bin/env bash
# The start-up catch-up of 50 linked folders holding 100,000 unchanged registered files (the
# registry read, the walk and the comparison of every entry) against
# `find DIR -type f -printf '%s %T@\n'` on the same tree, in the same run (best of five runs
# each, cache warm). Target: at most twice find's time, and no file read.
set -euo pipefail
: "${VELK_CONSTRUCTION:?folder of a release build with the benchmarks}"
banc="$VELK_CONSTRUCTION/bancs/banc_rattrapage"
dossier=$(mktemp -d)
trap 'rm -rf "$dossier"' EXIT
"$banc" --generer "$dossier/arbre"

source "$(dirname "$0")/commun.bash"

find "$dossier/arbre/VELK" -type f -printf '%s %T@\n' >/dev/null # warm the caches
t_find=$(meilleur find "$dossier/arbre/VELK" -type f -printf '%s %T@\n'); n_find=$(wc -l <"$dossier/sortie")
t_rattrapage=$(meilleur "$banc" --rattraper "$dossier/arbre"); read -r n_fichiers n_redates n_oublies <"$dossier/sortie"
printf 'find : %.3f s (%s fichiers)\n' "$t_find" "$n_find"
awk -v f="$t_find" -v r="$t_rattrapage" -v n="$n_fichiers" -v a="$n_redates" -v b="$n_oublies" 'BEGIN {
  printf "rattrapage de 50 dossiers (%d fichiers, %d redatés, %d oubliés) : %.3f s, rapport / find %.3f (cible <= 2.00)\n", n, a, b, r, r / f
}'
