#!/usr/bin/env bash
# The panel's `surveiller_import` on a generated tree of 100,000 audio files, in the GTK shell:
# the longest gap of a 10 ms tick on the shell's loop while the folder's files are counted, with
# the walk run inline on the loop (a synchronous body) against the command as served (a task
# whose walk runs on the blocking pool), in one run, and their ratio. Target: the task's gap
# under 100 ms. FICHIERS sets the tree's size. Runs under its own X server and session bus when
# none is given.
set -euo pipefail
: "${VELK_CONSTRUCTION:?folder of a release build with the benchmarks}"
banc="$VELK_CONSTRUCTION/bancs/banc_surveiller"
if [ -z "${DISPLAY:-}" ] && [ -z "${VELK_BANC_DANS_X:-}" ]; then
  export VELK_BANC_DANS_X=1
  exec dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1000x24" bash "$0" "$@"
fi
"$banc" --fichiers "${FICHIERS:-100000}" 2>/dev/null
