#!/usr/bin/env bash
# The local side of an activity tree (walk of the followed folder, size and date of each sound,
# per-file states) over 1,000 project folders and 20,000 sounds the registry already knows,
# against `find DIR -type f -printf '%s %T@\n'` on the same tree, in the same run (best of five
# each, caches warm). The program's figure is timed inside its process, the registry and the
# service's lists being already in memory as they are in the running program; find's includes
# its own start. No sound may be read: every file keeps the size and date of its entry.
set -euo pipefail
: "${VELK_CONSTRUCTION:?folder of a release build with the benchmarks}"
banc="$VELK_CONSTRUCTION/bancs/banc_arbre"
dossier=$(mktemp -d)
trap 'rm -rf "$dossier"' EXIT
"$banc" --generer "$dossier/arbre"

source "$(dirname "$0")/commun.bash"

find "$dossier/arbre" -type f -printf '%s %T@\n' >/dev/null # warm the caches
t_find=$(meilleur find "$dossier/arbre" -type f -printf '%s %T@\n'); n_find=$(wc -l <"$dossier/sortie")
read -r t_arbre lus lies inscrits < <("$banc" --arbre "$dossier/arbre")
printf 'find : %.3f s (%s fichiers)\n' "$t_find" "$n_find"
awk -v f="$t_find" -v a="$t_arbre" -v l="$lus" -v n="$lies" -v r="$inscrits" 'BEGIN {
  printf "arbre, côté local (%d fichiers inscrits, %d lignes envoyées) : %.3f s, rapport / find %.2f (cible <= 3)\n", r, n, a, a / f
  printf "fichiers lus : %d (cible 0)\n", l
}'
