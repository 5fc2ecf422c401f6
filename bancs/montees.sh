#!/usr/bin/env bash
# Changed files going up: 1,000 files the stand-in service already holds, touched without a
# change, through the program's upload of changed files against `sha256sum` of the same files in
# the same run; prints both times and their ratio. Run through scripts/bancs, which sets
# VELK_CONSTRUCTION to the release build.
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
mkdir projet
# Filled files: sparse ones would read faster than any real file.
for i in $(seq 1 "${NOMBRE:-1000}"); do
  head -c "${TAILLE:-1000000}" /dev/urandom > "projet/son $i.wav"
done
demarrer_service_local
VELK_CA="$dossier/service/ac.pem" "$VELK_CONSTRUCTION/bancs/banc_montees" \
  "https://localhost:$port" "$dossier/projet" 2> programme.journal || {
  tail -20 programme.journal >&2
  exit 1
}
