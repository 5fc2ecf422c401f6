#!/usr/bin/env bash
# Folder inventory of a generated tree of 100,000 files in 5,000 folders (audio files with their
# size and date, as the activity view lists them) against `find DIR -type f -printf '%s %T@\n'`,
# in the same run (best of five runs each, cache warm). Also the size walk (every file stat-ed,
# nothing kept) and the walk alone (no date read).
set -euo pipefail
: "${VELK_CONSTRUCTION:?folder of a release build with the benchmarks}"
banc="$VELK_CONSTRUCTION/bancs/banc_inventaire"
dossier=$(mktemp -d)
trap 'rm -rf "$dossier"' EXIT
"$banc" --generer "$dossier/arbre"

source "$(dirname "$0")/commun.bash"

find "$dossier/arbre" -type f -printf '%s %T@\n' >/dev/null # warm the caches
t_find=$(meilleur find "$dossier/arbre" -type f -printf '%s %T@\n'); n_find=$(wc -l <"$dossier/sortie")
t_taille=$(meilleur "$banc" --taille "$dossier/arbre")
t_inv=$(meilleur "$banc" --inventaire "$dossier/arbre"); n_inv=$(cat "$dossier/sortie")
t_dates=$(meilleur "$banc" --arbre "$dossier/arbre")
# The walk keeps one path value per audio file; with huge pages for the heap, fewer page faults.
t_inv_hp=$(GLIBC_TUNABLES=glibc.malloc.hugetlb=1 meilleur "$banc" --inventaire "$dossier/arbre")
t_dates_hp=$(GLIBC_TUNABLES=glibc.malloc.hugetlb=1 meilleur "$banc" --arbre "$dossier/arbre")
printf 'find : %.3f s (%s fichiers)\n' "$t_find" "$n_find"
awk -v f="$t_find" -v a="$t_taille" -v b="$t_inv" -v c="$t_dates" -v d="$t_inv_hp" -v e="$t_dates_hp" -v n="$n_inv" 'BEGIN {
  printf "taille du dossier (stat de chaque fichier)  : %.3f s, rapport / find %.3f (cible <= 1.00)\n", a, a / f
  printf "inventaire (%d sons)                     : %.3f s, rapport / find %.3f\n", n, b, b / f
  printf "inventaire, puis taille et date des sons    : %.3f s, rapport / find %.3f\n", c, c / f
  printf "  avec glibc.malloc.hugetlb=1 : inventaire %.3f s (%.3f), avec dates %.3f s (%.3f)\n", d, d / f, e, e / f
}'
