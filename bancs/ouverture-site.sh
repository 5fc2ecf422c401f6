#!/usr/bin/env bash
# The site's opening request: a project already here (2,000 files, two Live sets, a star)
# opened through the bridge against the stand-in service, from the request to the start of the
# installed program, against the floor of the same three service requests (star, title, lock)
# by curl then a direct start of the program on the set, in the same run (best of ${TOURS:-10}
# each). Target: a ratio of at most 1.5. Run through scripts/bancs, which sets VELK_CONSTRUCTION
# to the release build.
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
demarrer_service_local
VELK_CA="$dossier/service/ac.pem" "$VELK_CONSTRUCTION/bancs/banc_ouverture_site" \
  "https://localhost:$port" "$dossier/travail" 2> "$dossier/programme.journal" ||
  { tail -20 "$dossier/programme.journal" >&2; exit 1; }
