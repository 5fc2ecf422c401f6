#!/usr/bin/env bash
# A 2 GiB file through the per-file upload road of the mirror and studio jobs to the stand-in
# service against `sha256sum` then `curl -T` of the same file to the same server, in the same
# run; prints the ratio and the process's peak memory after a small and after the large file.
# The best of ${TOURS:-3} runs of each; the service keeps what the road stores, so this needs about
# (TOURS + 2) × 2 GiB free in the temporary folder. Run through scripts/bancs, which sets
# VELK_CONSTRUCTION to the release build.
set -euo pipefail
: "${VELK_CONSTRUCTION:?run through scripts/bancs, or set VELK_CONSTRUCTION to a release build}"
command -v curl >/dev/null || { echo "curl est introuvable" >&2; exit 1; }
command -v sha256sum >/dev/null || { echo "sha256sum est introuvable" >&2; exit 1; }
source "$(dirname "$0")/commun.bash"
dossier="$(mktemp -d)"
nettoyer() {
  arreter_service_local
  rm -rf "$dossier"
}
trap nettoyer EXIT
cd "$dossier"
mkdir fichiers
# Filled files: sparse ones would read faster than any real file. Written ten minutes ago, as
# settled files are: the wait for writers lets them go at once.
head -c "${TAILLE:-2147483648}" /dev/urandom > fichiers/gros.wav
head -c "${TAILLE_PETIT:-67108864}" /dev/urandom > fichiers/petit.wav
touch -d '10 minutes ago' fichiers/gros.wav fichiers/petit.wav
demarrer_service_local
VELK_CA="$dossier/service/ac.pem" "$VELK_CONSTRUCTION/bancs/banc_depot" \
  "https://localhost:$port" "$dossier/fichiers/gros.wav" "$dossier/fichiers/petit.wav" \
  2> programme.journal || { tail -20 programme.journal >&2; exit 1; }
