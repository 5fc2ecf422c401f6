# Shared by the benchmark scripts (sourced once "$dossier" is set; not a benchmark itself).

# meilleur COMMAND...: the best wall time in seconds of ${TOURS:-5} runs of the command, each
# run's standard output left in "$dossier/sortie". When PREPARER names a command, it runs before
# each run, untimed.
meilleur() {
  local best="" i debut fin t
  for ((i = 0; i < ${TOURS:-5}; i++)); do
    if [ -n "${PREPARER:-}" ]; then "$PREPARER"; fi
    debut=$(date +%s.%N)
    "$@" >"$dossier/sortie"
    fin=$(date +%s.%N)
    t=$(awk -v a="$debut" -v b="$fin" 'BEGIN { printf "%.6f", b - a }')
    if [ -z "$best" ] || awk -v t="$t" -v m="$best" 'BEGIN { exit !(t < m) }'; then best=$t; fi
  done
  echo "$best"
}
