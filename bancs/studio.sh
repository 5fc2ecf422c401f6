#!/usr/bin/env bash
# A studio pass with nothing new, after a complete pass, over 200 artists of 10 projects of 50
# files (100,000 files), against `find ROOT -type f -printf '%s %T@\n'` on the same tree, in the
# same run (the two taking turns over ${TOURS:-7} runs, medians, cache warm); prints the ratio
# (target: at most 2). Run through scripts/bancs, which sets VELK_CONSTRUCTION to the release
# build.
set -euo pipefail
: "${VELK_CONSTRUCTION:?run through scripts/bancs, or set VELK_CONSTRUCTION to a release build}"
source "$(dirname "$0")/commun.bash"
dossier="$(mktemp -d)"
nettoyer() {
  arreter_service_local
  rm -rf "$dossier"
}
trap nettoyer EXIT
banc="$VELK_CONSTRUCTION/bancs/banc_studio"
"$banc" --generer "$dossier/racine"
mkdir -p "$dossier/donnees"
demarrer_service_local
read -r t_passe t_find n_passe < <(VELK_CA="$dossier/service/ac.pem" "$banc" "https://localhost:$port" \
  "$dossier/racine" "$dossier/donnees" 2>"$dossier/programme.journal") || {
  tail -20 "$dossier/programme.journal" >&2
  exit 1
}
awk -v f="$t_find" -v p="$t_passe" -v np="$n_passe" 'BEGIN {
  printf "find : %.3f s (médiane)\n", f
  printf "passage studio sans rien de neuf : %.3f s (%d fichiers, médiane), rapport / find %.2f (cible <= 2.00 : %s)\n", p, np, p / f, p / f <= 2 ? "atteinte" : "MANQUÉE"
}'
