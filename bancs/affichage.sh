#!/usr/bin/env bash
# The main window showing a small page of the program's own: resident and proportional memory of
# the program with WebKit's helper processes, with and without hardware acceleration, and the
# time to the first finished load (three runs each; the median run by total PSS is shown).
# Runs under its own X server and session bus when none is given.
set -euo pipefail
: "${VELK_CONSTRUCTION:?folder of a release build with the benchmarks}"
banc="$VELK_CONSTRUCTION/bancs/banc_affichage"
if [ -z "${DISPLAY:-}" ] && [ -z "${VELK_BANC_DANS_X:-}" ]; then
  export VELK_BANC_DANS_X=1
  exec dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1000x24" bash "$0" "$@"
fi
sortie=$(mktemp)
trap 'rm -f "$sortie"' EXIT
for mode in "" --sans-gpu; do
  : >"$sortie"
  for _ in 1 2 3; do
    "$banc" $mode >>"$sortie" 2>/dev/null
    sleep 2 # the helpers of the previous run end a moment after it
  done
  # Median run by total PSS.
  awk '{ for (i = 1; i < NF; i++) if ($i == "total") pss = $(i + 5); print pss "\t" $0 }' "$sortie" |
    sort -n | sed -n 2p | cut -f2-
done
