#!/usr/bin/env bash
# Whole-content SHA-256 of a 2 GiB file: the program against `openssl dgst -sha256` and
# `sha256sum` on the same file, taking turns over five runs each (page cache warm); the medians
# count.
set -euo pipefail
: "${VELK_CONSTRUCTION:?folder of a release build with the benchmarks}"
banc="$VELK_CONSTRUCTION/bancs/banc_empreinte"
dossier=$(mktemp -d)
trap 'rm -rf "$dossier"' EXIT
fichier="$dossier/deux-gio"
# Random data, not a sparse file: the same bytes for all three tools, read from the page cache.
dd if=/dev/urandom of="$fichier" bs=16M count=128 status=none

source "$(dirname "$0")/commun.bash"

velk() { "$banc" --fichier "$fichier"; }
openssl_dgst() { openssl dgst -sha256 "$fichier"; }
sha() { sha256sum "$fichier"; }
cat "$fichier" >/dev/null # warm the page cache
alterner "${TOURS:-5}" velk openssl_dgst sha
h_velk=$(cut -c1-64 "$dossier/sortie_velk")
h_openssl=$(awk '{print $NF}' "$dossier/sortie_openssl_dgst")
h_sha=$(cut -c1-64 "$dossier/sortie_sha")
if [ "$h_velk" != "$h_openssl" ] || [ "$h_velk" != "$h_sha" ]; then
  echo "empreintes différentes : $h_velk / $h_openssl / $h_sha" >&2
  exit 1
fi
t_velk=$(mediane "$dossier/temps_velk")
t_openssl=$(mediane "$dossier/temps_openssl_dgst")
t_sha=$(mediane "$dossier/temps_sha")
printf 'SHA-256 de 2 Gio (médianes de %s tours alternés) : velk %.3f s, openssl dgst %.3f s, sha256sum %.3f s\n' \
  "${TOURS:-5}" "$t_velk" "$t_openssl" "$t_sha"
awk -v v="$t_velk" -v o="$t_openssl" -v s="$t_sha" 'BEGIN {
  r = v / o
  printf "rapport velk / openssl dgst : %.3f (cible <= 1.10 : %s)\n", r, r <= 1.10 ? "atteinte" : "MANQUÉE"
  printf "rapport velk / sha256sum    : %.3f\n", v / s
}'
