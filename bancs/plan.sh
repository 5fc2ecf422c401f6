#!/usr/bin/env bash
# Reading a generated tree of 4,000 sounds in 400 project folders (sparse 8 MB files whose first
# and last 256 KiB differ from one file to the next) into an import plan, against reading the
# same bytes with head and tail piped to sha256sum, in the same run (best of five runs each,
# caches warm); then a second reading in the same process (fingerprints cached) against
# `find DIR -type f -printf '%s %T@\n'`.
set -euo pipefail
: "${VELK_CONSTRUCTION:?folder of a release build with the benchmarks}"
banc="$VELK_CONSTRUCTION/bancs/banc_plan"
dossier=$(mktemp -d)
trap 'rm -rf "$dossier"' EXIT
"$banc" --generer "$dossier/arbre"

source "$(dirname "$0")/commun.bash"

# The peer reads the first and the last 256 KiB of every file and hashes them all.
tetes_et_queues() {
  { find "$1" -type f -print0 | xargs -0 head -q -c 262144
    find "$1" -type f -print0 | xargs -0 tail -q -c 262144; } | sha256sum
}

tetes_et_queues "$dossier/arbre" >/dev/null # warm the caches
"$banc" --lire "$dossier/arbre" >/dev/null
t_pair=$(meilleur tetes_et_queues "$dossier/arbre")
t_lire=$(meilleur "$banc" --lire "$dossier/arbre"); plan=$(cat "$dossier/sortie")
t_find=$(meilleur find "$dossier/arbre" -type f -printf '%s %T@\n'); n_find=$(wc -l <"$dossier/sortie")
t_relire=$(TOURS=1 meilleur "$banc" --relire "$dossier/arbre"); t_relire=$(cat "$dossier/sortie")
printf 'plan : %s ; find : %s fichiers\n' "$plan" "$n_find"
awk -v a="$t_lire" -v b="$t_pair" -v c="$t_relire" -v d="$t_find" 'BEGIN {
  printf "lecture en plan                 : %.3f s, head et tail | sha256sum %.3f s, rapport %.3f (cible <= 1.50)\n", a, b, a / b
  printf "seconde lecture (empreintes en cache) : %.3f s, find -printf %.3f s, rapport %.3f (cible <= 2.00)\n", c, d, c / d
}'
