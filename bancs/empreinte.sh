#!/usr/bin/env bash
# Whole-content SHA-256 of a 2 GiB file: the program against `openssl dgst -sha256` and
# `sha256sum` on the same file in the same run (best of three runs each, page cache warm).
set -euo pipefail
: "${VELK_CONSTRUCTION:?folder of a release build with the benchmarks}"
banc="$VELK_CONSTRUCTION/bancs/banc_empreinte"
dossier=$(mktemp -d)
trap 'rm -rf "$dossier"' EXIT
fichier="$dossier/deux-gio"
# Random data, not a sparse file: the same bytes for all three tools, read from the page cache.
dd if=/dev/urandom of="$fichier" bs=16M count=128 status=none

source "$(dirname "$0")/commun.bash"
TOURS=3 # best of three runs; the output is checked

cat "$fichier" >/dev/null # warm the page cache
t_velk=$(meilleur "$banc" --fichier "$fichier"); h_velk=$(cut -c1-64 "$dossier/sortie")
t_openssl=$(meilleur openssl dgst -sha256 "$fichier"); h_openssl=$(awk '{print $NF}' "$dossier/sortie")
t_sha=$(meilleur sha256sum "$fichier"); h_sha=$(cut -c1-64 "$dossier/sortie")
if [ "$h_velk" != "$h_openssl" ] || [ "$h_velk" != "$h_sha" ]; then
  echo "empreintes différentes : $h_velk / $h_openssl / $h_sha" >&2
  exit 1
fi
printf 'SHA-256 de 2 Gio : velk %.3f s, openssl dgst %.3f s, sha256sum %.3f s\n' "$t_velk" "$t_openssl" "$t_sha"
awk -v v="$t_velk" -v o="$t_openssl" -v s="$t_sha" 'BEGIN {
  printf "rapport velk / openssl dgst : %.3f (cible <= 1.10)\n", v / o
  printf "rapport velk / sha256sum    : %.3f\n", v / s
}'
