#!/usr/bin/env bash
# A dry tidying pass (`rangement::ranger`, site tree from the stand-in service) over a followed
# folder of 1,000 project folders and 100,000 files, against `find DIR -type f | wc -l` on the
# same folder, in the same run (best of five each, cache warm). Target: at most twice find's
# time. Run through scripts/bancs, which sets VELK_CONSTRUCTION to the release build.
set -euo pipefail
: "${VELK_CONSTRUCTION:?run through scripts/bancs, or set VELK_CONSTRUCTION to a release build}"
source "$(dirname "$0")/commun.bash"
dossier="$(mktemp -d)"
nettoyer() {
  arreter_service_local
  rm -rf "$dossier"
}
trap nettoyer EXIT
demarrer_service_local
VELK_CA="$dossier/service/ac.pem" "$VELK_CONSTRUCTION/bancs/banc_rangement" \
  "https://localhost:$port" "$dossier/travail" > "$dossier/rangement" 2> "$dossier/programme.journal" ||
  { tail -20 "$dossier/programme.journal" >&2; exit 1; }
read -r t_rangement n_plan < "$dossier/rangement"
compter() { find "$dossier/travail/suivi" -type f | wc -l; }
compter >/dev/null # warm the caches
t_find=$(meilleur compter); n_find=$(cat "$dossier/sortie")
printf 'find | wc -l : %.3f s (%s fichiers)\n' "$t_find" "$n_find"
awk -v f="$t_find" -v r="$t_rangement" -v n="$n_plan" 'BEGIN {
  printf "rangement à blanc (%d déplacements prévus) : %.3f s, rapport / find %.3f (cible <= 2.00)\n", n, r, r / f
}'
