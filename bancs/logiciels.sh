#!/usr/bin/env bash
# Projects counted per music program (the latest session of each of 2,000 project folders of the
# registry, 100,000 files in all) against `find` over the same folders, four levels down, for the
# nine session extensions with their dates, in the same run (best of five runs each, cache warm).
# The count does not enter the programs' own folders (Samples, Backup), which find walks.
set -euo pipefail
: "${VELK_CONSTRUCTION:?folder of a release build with the benchmarks}"
banc="$VELK_CONSTRUCTION/bancs/banc_logiciels"
dossier=$(mktemp -d)
trap 'rm -rf "$dossier"' EXIT
"$banc" --generer "$dossier"
mapfile -t projets <"$dossier/dossiers.txt"

source "$(dirname "$0")/commun.bash"

chercher() {
  find "${projets[@]}" -maxdepth 4 \( -iname '*.als' -o -iname '*.flp' -o -iname '*.logicx' \
    -o -iname '*.ptx' -o -iname '*.rpp' -o -iname '*.cpr' -o -iname '*.song' \
    -o -iname '*.bwproject' -o -iname '*.band' \) -printf '%T@ %p\n'
}

# The bare walk, for scale: every entry four levels down, no name test.
parcourir() { find "${projets[@]}" -maxdepth 4; }

chercher >/dev/null # warm the caches
t_find=$(meilleur chercher); n_find=$(wc -l <"$dossier/sortie")
t_parcours=$(meilleur parcourir)
t_compte=$(meilleur "$banc" --compter "$dossier"); comptes=$(tr '\n' ' ' <"$dossier/sortie")
printf 'find, neuf extensions : %.3f s (%s sessions, dossiers propres compris)\n' "$t_find" "$n_find"
printf 'find, parcours seul   : %.3f s\n' "$t_parcours"
awk -v f="$t_find" -v c="$t_compte" -v n="$comptes" 'BEGIN {
  printf "compter_par_logiciel (%s) : %.3f s, rapport / find %.3f (cible <= 1.00)\n", n, c, c / f
}'
"$banc" --benchmark_min_time=0.2 2>/dev/null | grep -E '^(Normaliser|Cle|Par|Session)'
