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
cd "$dossier"
mkdir projet
# Filled files: sparse ones would read faster than any real file.
for i in $(seq 1 "${NOMBRE:-1000}"); do
  head -c "${TAILLE:-1000000}" /dev/urandom > "projet/son $i.wav"
done
"$VELK_CONSTRUCTION/outils/service-local/service-local" --port 0 --donnees "$dossier/service" \
  --controle > service.sortie 2> service.journal &
service=$!
for _ in $(seq 1 600); do
  grep -q '^port ' service.sortie 2>/dev/null && break
  sleep 0.1
done
port="$(sed -n 's/^port //p' service.sortie)"
[ -n "$port" ] || { echo "service-local n'a pas démarré" >&2; cat service.journal >&2; exit 1; }
VELK_CA="$dossier/service/ac.pem" "$VELK_CONSTRUCTION/bancs/banc_montees" \
  "https://localhost:$port" "$dossier/projet" 2> programme.journal || {
  tail -20 programme.journal >&2
  exit 1
}
