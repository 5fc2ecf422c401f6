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

# alterner N FONCTION...: runs the functions in turn, N rounds (a b c, a b c, ...), so that a burst
# of load on a shared machine falls on every tool alike. The wall times of FONCTION go one a line
# to "$dossier/temps_FONCTION", its last run's standard output to "$dossier/sortie_FONCTION".
alterner() {
  local n=$1 i f debut fin
  shift
  for f in "$@"; do rm -f "$dossier/temps_$f"; done
  for ((i = 0; i < n; i++)); do
    for f in "$@"; do
      debut=$(date +%s.%N)
      "$f" >"$dossier/sortie_$f"
      fin=$(date +%s.%N)
      awk -v a="$debut" -v b="$fin" 'BEGIN { printf "%.6f\n", b - a }' >>"$dossier/temps_$f"
    done
  done
}

# duree COMMAND...: the wall time in seconds of one run of the command, its standard output left
# in "$dossier/sortie".
duree() {
  local debut fin
  debut=$(date +%s.%N)
  "$@" >"$dossier/sortie"
  fin=$(date +%s.%N)
  awk -v a="$debut" -v b="$fin" 'BEGIN { printf "%.6f", b - a }'
}

# mediane FICHIER, or mediane FIGURE...: the median of a file of numbers (one a line) or of the
# figures given (the mean of the two middle ones for an even count).
mediane() {
  if [ $# -eq 1 ] && [ -f "$1" ]; then cat "$1"; else printf '%s\n' "$@"; fi | sort -g |
    awk '{ v[NR] = $1 } END { if (NR % 2) printf "%.6f\n", v[(NR + 1) / 2]; else printf "%.6f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# demarrer_service_local [OPTION...]: starts the stand-in service of the release build on a free
# port, with its control route, its data in "$dossier/service" and the options given (--demo for
# the demo account); sets $service (its process) and $port.
# arreter_service_local stops it (call it from the script's exit trap).
service=""
demarrer_service_local() {
  "$VELK_CONSTRUCTION/outils/service-local/service-local" --port 0 --donnees "$dossier/service" \
    --controle "$@" > "$dossier/service.sortie" 2> "$dossier/service.journal" &
  service=$!
  for _ in $(seq 1 600); do
    grep -q '^port ' "$dossier/service.sortie" 2>/dev/null && break
    sleep 0.1
  done
  port="$(sed -n 's/^port //p' "$dossier/service.sortie")"
  [ -n "$port" ] || { echo "service-local n'a pas démarré" >&2; cat "$dossier/service.journal" >&2; exit 1; }
}
arreter_service_local() {
  if [ -n "$service" ]; then
    kill "$service" 2>/dev/null || true
    wait "$service" 2>/dev/null || true
  fi
}
