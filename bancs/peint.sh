#!/usr/bin/env bash
# The main window as the program starts it (opening page, hook script, bridge): from the window's
# creation to its first finished load and to the page's paint signal reaching the bridge, which
# stops the display watchdog (it waits 10 s), with and without hardware acceleration, five runs
# each; the median run by paint time is shown. Runs under its own X server and session bus when
# none is given.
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
  for _ in 1 2 3 4 5; do
    "$banc" --peint $mode >>"$sortie" 2>/dev/null
    sleep 1 # the helpers of the previous run end a moment after it
  done
  # Median run by paint time (the field before the last "ms").
  awk '{ print $(NF - 1) "\t" $0 }' "$sortie" | sort -n | sed -n 3p | cut -f2-
done
echo "cible : peint en moins de 2000 ms sans GPU (le guet attend 10 000 ms)"
