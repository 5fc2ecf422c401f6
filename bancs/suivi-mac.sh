#!/usr/bin/env bash
# The disk follower's sort of the batch of a folder of 20,000 files of 64 KiB moved inside a
# followed folder whose registry holds 100,000 files, against
# `find NOUVEAU -type f -exec sha256sum {} +` on the same folder, in the same run (best of three
# runs each, page cache warm). Target: at most 1.5 times sha256sum's time.
set -euo pipefail
: "${VELK_CONSTRUCTION:?folder of a release build with the benchmarks}"
banc="$VELK_CONSTRUCTION/bancs/banc_suivi_mac"
dossier=$(mktemp -d)
trap 'rm -rf "$dossier"' EXIT
"$banc" --preparer "$dossier/monde"
nouveau="$dossier/monde/racine/en cours/Projet/NOUVEAU"

source "$(dirname "$0")/commun.bash"
TOURS=3

find "$nouveau" -type f -exec cat {} + >/dev/null # warm the page cache
t_sha=$(meilleur find "$nouveau" -type f -exec sha256sum {} +); n_sha=$(wc -l <"$dossier/sortie")
t_tri=$(meilleur "$banc" --trier "$dossier/monde"); read -r paires disparus nouveaux <"$dossier/sortie"
printf 'find -exec sha256sum : %.3f s (%s fichiers)\n' "$t_sha" "$n_sha"
awk -v s="$t_sha" -v t="$t_tri" -v p="$paires" -v d="$disparus" -v n="$nouveaux" 'BEGIN {
  printf "tri du suivi du Mac (%d paires, %d disparus, %d nouveaux) : %.3f s, rapport / sha256sum %.3f (cible <= 1.50)\n", p, d, n, t, t / s
}'
