#!/usr/bin/env bash
# The storage saver's state (settings, inventory with every file's size and date, choice,
# quarantine, free space) over a library of 1,000 linked projects holding 100,000 files, against
# `find ROOT -type f -printf '%s %T@\n'` on the same tree, in the same run (best of five runs
# each, cache warm). Target: no slower than find (the panel waits for it).
set -euo pipefail
: "${VELK_CONSTRUCTION:?folder of a release build with the benchmarks}"
banc="$VELK_CONSTRUCTION/bancs/banc_stockage"
dossier=$(mktemp -d)
trap 'rm -rf "$dossier"' EXIT
"$banc" --generer "$dossier/bibli"

source "$(dirname "$0")/commun.bash"

racine="$dossier/bibli/maison/VELK"
find "$racine" -type f -printf '%s %T@\n' >/dev/null # warm the caches
t_find=$(meilleur find "$racine" -type f -printf '%s %T@\n'); n_find=$(wc -l <"$dossier/sortie")
t_etat=$(meilleur "$banc" --etat "$dossier/bibli"); read -r n_projets n_octets <"$dossier/sortie"
printf 'find : %.3f s (%s fichiers)\n' "$t_find" "$n_find"
awk -v f="$t_find" -v e="$t_etat" -v p="$n_projets" -v o="$n_octets" 'BEGIN {
  printf "état du stockage (%d projets, %d octets) : %.3f s, rapport / find %.3f (cible <= 1.00)\n", p, o, e, e / f
}'
