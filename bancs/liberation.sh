#!/usr/bin/env bash
# The storage saver's check of one 2 GiB project of 500 files that the stand-in service holds,
# against `sha256sum` of the same files in the same run (best of three each, page cache warm);
# prints both times and their ratio (target: no slower than sha256sum). Run through
# scripts/bancs, which sets VELK_CONSTRUCTION to the release build.
set -euo pipefail
: "${VELK_CONSTRUCTION:?run through scripts/bancs, or set VELK_CONSTRUCTION to a release build}"
dossier="$(mktemp -d)"
service=""
nettoyer() {
  if [ -n "$service" ]; then
    kill "$service" 2>/dev/null || true
    wait "$service" 2>/dev/null || true
  fi
  rm -rf "$dossier"
}
trap nettoyer EXIT
# shellcheck source=bancs/commun.bash
source "$(dirname "$0")/commun.bash"
cd "$dossier"
mkdir -p maison/VELK/Banc
# Filled files (sparse ones would read faster than any real file): 500 × 4,294,967 bytes, 2 GiB.
for i in $(seq 1 "${NOMBRE:-500}"); do
  head -c "${TAILLE:-4294967}" /dev/urandom > "maison/VELK/Banc/son $i.wav"
done
cat maison/VELK/Banc/* > /dev/null # warm the page cache
demarrer_service_local
HOME="$dossier/maison" VELK_CA="$dossier/service/ac.pem" "$VELK_CONSTRUCTION/bancs/banc_liberation" \
  "https://localhost:$port" "$dossier/maison/VELK/Banc" 2> programme.journal || {
  tail -20 programme.journal >&2
  exit 1
}
