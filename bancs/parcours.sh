#!/usr/bin/env bash
# The mirror's walk of a generated root of 100,000 files in 5,000 folders (each song folder a
# project holding its Live set) against `find ROOT -type f -printf '%s %T@\n'`, in the same run
# (best of five runs each, cache warm). Target: at most twice find's time.
set -euo pipefail
: "${VELK_CONSTRUCTION:?folder of a release build with the benchmarks}"
banc="$VELK_CONSTRUCTION/bancs/banc_parcours"
dossier=$(mktemp -d)
trap 'rm -rf "$dossier"' EXIT
"$banc" --generer "$dossier/racine"

source "$(dirname "$0")/commun.bash"

find "$dossier/racine" -type f -printf '%s %T@\n' >/dev/null # warm the caches
t_find=$(meilleur find "$dossier/racine" -type f -printf '%s %T@\n'); n_find=$(wc -l <"$dossier/sortie")
t_parcours=$(meilleur "$banc" --parcours "$dossier/racine"); read -r n_projets n_hors <"$dossier/sortie"
printf 'find : %.3f s (%s fichiers)\n' "$t_find" "$n_find"
awk -v f="$t_find" -v p="$t_parcours" -v a="$n_projets" -v b="$n_hors" 'BEGIN {
  printf "parcours du miroir (%d fichiers de projets, %d hors projet) : %.3f s, rapport / find %.3f (cible <= 2.00)\n", a, b, p, p / f
}'
