#!/usr/bin/env bash
# The clone of an opening: a 2 GiB copy of 3,000 files copied into a new place by the program
# (content, times, registry records) against `cp -a` of the same tree, in the same run (best of
# three runs each, cache warm; each target removed before the next run). Target: the program's
# throughput at least 0.9 times cp's. Needs about 6 GiB free in the temporary folder.
set -euo pipefail
: "${VELK_CONSTRUCTION:?run through scripts/bancs, or set VELK_CONSTRUCTION to a release build}"
banc="$VELK_CONSTRUCTION/bancs/banc_ouverture"
dossier=$(mktemp -d)
trap 'rm -rf "$dossier"' EXIT
"$banc" --generer "$dossier/source" "${NOMBRE:-3000}" "${TAILLE:-2147483648}"
cat "$dossier"/source/*/* >/dev/null # warm the cache

t_cp="" t_clone="" fichiers="" octets=""
for ((i = 0; i < ${TOURS:-3}; i++)); do
  rm -rf "$dossier/cp"
  sync
  debut=$(date +%s.%N)
  cp -a "$dossier/source" "$dossier/cp"
  fin=$(date +%s.%N)
  t=$(awk -v a="$debut" -v b="$fin" 'BEGIN { printf "%.6f", b - a }')
  if [ -z "$t_cp" ] || awk -v t="$t" -v m="$t_cp" 'BEGIN { exit !(t < m) }'; then t_cp=$t; fi
  rm -rf "$dossier/cp" "$dossier/clone" "$dossier/donnees"
  sync
  read -r t fichiers octets < <("$banc" --cloner "$dossier/source" "$dossier/clone" 2>>"$dossier/journal")
  if [ -z "$t_clone" ] || awk -v t="$t" -v m="$t_clone" 'BEGIN { exit !(t < m) }'; then t_clone=$t; fi
  rm -rf "$dossier/clone" "$dossier/donnees"
done
awk -v c="$t_cp" -v k="$t_clone" -v n="$fichiers" -v o="$octets" 'BEGIN {
  printf "cp -a : %.3f s (%.1f Mo/s)\n", c, o / 1e6 / c
  printf "clone de l ouverture : %d fichiers, %.1f Mo en %.3f s (%.1f Mo/s), rapport des débits / cp %.3f (cible >= 0.90)\n", n, o / 1e6, k, o / 1e6 / k, c / k
}'
