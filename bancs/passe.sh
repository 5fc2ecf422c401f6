#!/usr/bin/env bash
# A first mirror pass of ${NOMBRE:-2000} files of ${TAILLE:-1000000} bytes (20 project folders,
# each with its set, in one root folder) to the stand-in service against a shell loop of `curl`
# through the same deposit routes, in the same run; then a second pass with nothing to do against
# `find` over the same folder. Needs about three times the files' size free in the temporary folder. Run through
# scripts/bancs, which sets VELK_CONSTRUCTION to the release build.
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
mkdir -p donnees
# Filled files: sparse ones would read faster than any real file. Written ten minutes ago, as
# settled files are: the wait for writers lets them go at once.
nombre="${NOMBRE:-2000}"
# Each project folder holds its set (a project is a folder with one) and its recordings.
for ((i = 0; i < nombre; i++)); do
  projet="Racine/Clients/Projet $((i % 20))"
  if [ "$i" -lt 20 ]; then
    mkdir -p "$projet"
    fichier="$projet/Projet $i.als"
  else
    fichier="$projet/son-$i.wav"
  fi
  head -c "${TAILLE:-1000000}" /dev/urandom > "$fichier"
done
find Racine -type f -exec touch -d '10 minutes ago' {} +
demarrer_service_local
VELK_CA="$dossier/service/ac.pem" "$VELK_CONSTRUCTION/bancs/banc_passe" \
  "https://localhost:$port" "$dossier/Racine" 2> programme.journal || {
  tail -20 programme.journal >&2
  exit 1
}
