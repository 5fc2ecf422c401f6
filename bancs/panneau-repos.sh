#!/usr/bin/env bash
# The panel window "VELK, ce PC" open and idle on the GTK shell: the share of one core that the
# program and its WebKit helpers use over 60 s, without hardware acceleration (the case of a
# machine drawing in software), with the answers of a quiet start and with every section left
# waiting. With PAGE_AVANT naming an earlier panel page (the page a build assembles from
# interface/panneau/, genere/actifs/velk_actifs_construits/assemblees/index.html in its folder;
# before that folder, git show REV:interface/index.html), the same runs with that page come
# first, so both figures come from one run. Target: under 2 %.
# Runs under its own X server and session bus when none is given.
set -euo pipefail
: "${VELK_CONSTRUCTION:?folder of a release build with the benchmarks}"
banc="$VELK_CONSTRUCTION/bancs/banc_panneau_repos"
if [ -z "${DISPLAY:-}" ] && [ -z "${VELK_BANC_DANS_X:-}" ]; then
  export VELK_BANC_DANS_X=1
  exec dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1000x24" bash "$0" "$@"
fi
pages=("")
if [ -n "${PAGE_AVANT:-}" ]; then pages=("$PAGE_AVANT" ""); fi
for p in "${pages[@]}"; do
  for mode in "" --attente; do
    "$banc" --sans-gpu $mode ${p:+--page "$p"} --secondes "${SECONDES:-60}" 2>/dev/null
    sleep 2 # the helpers of the previous run end a moment after it
  done
done
echo "cible : total sous 2 % d'un cœur au repos"
