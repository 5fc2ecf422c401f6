#!/usr/bin/env bash
# Downloads from the stand-in service: a 2 GiB file through the program's download with resume
# against `curl -o` of the same signed address, then 300 files of 2 MB through the project
# download (six at a time) against `curl --parallel --parallel-max 6`, in the same run; prints
# the throughputs, their ratios and the process's peak memory after a small and after the large
# file. Needs about 5 GiB free in the temporary folder (the service links the files it stores,
# and each download is deleted before the next). Run through scripts/bancs, which sets
# VELK_CONSTRUCTION to the release build.
set -euo pipefail
: "${VELK_CONSTRUCTION:?run through scripts/bancs, or set VELK_CONSTRUCTION to a release build}"
command -v curl >/dev/null || { echo "curl est introuvable" >&2; exit 1; }
source "$(dirname "$0")/commun.bash"
dossier="$(mktemp -d)"
nettoyer() {
  arreter_service_local
  rm -rf "$dossier"
}
trap nettoyer EXIT
cd "$dossier"
# Filled files: sparse ones would read faster than any real file.
head -c "${TAILLE:-2147483648}" /dev/urandom > gros.wav
head -c "${TAILLE_PETIT:-67108864}" /dev/urandom > petit.wav
mkdir petits recu
for i in $(seq 1 "${NOMBRE:-300}"); do
  head -c "${TAILLE_PETITS:-2000000}" /dev/urandom > "petits/son $i.wav"
done
demarrer_service_local
VELK_CA="$dossier/service/ac.pem" "$VELK_CONSTRUCTION/bancs/banc_descentes" \
  "https://localhost:$port" "$dossier/gros.wav" "$dossier/petit.wav" "$dossier/petits" \
  "$dossier/recu" 2> programme.journal || { tail -20 programme.journal >&2; exit 1; }
