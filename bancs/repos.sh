#!/usr/bin/env bash
# The program idle without a window (`--sans-fenetre`), signed in to service-local as its demo
# account through the site's form, with its data folder, HOME and runtime folder of its own. Once
# the set-up hook has returned, the start's delayed jobs are given ${ATTENTE:-90} s (the mirror's
# first pass at 20 s, the studio loop's first turn at 60 s, the settings loop's first rounds);
# then, over ${SECONDES:-60} s: the processor seconds used, and at the end the resident set (RSS),
# the proportional set (PSS) and the threads, each thread listed by name. ${TOURS:-1} starts, each
# over a fresh data folder. Targets: RSS under 45 MB (10^6 bytes), at most 16 threads.
set -euo pipefail
: "${VELK_CONSTRUCTION:?run through scripts/bancs, or set VELK_CONSTRUCTION to a release build}"
banc="$VELK_CONSTRUCTION/bancs/banc_repos"
dossier="$(mktemp -d)"
programme=""
arreter_programme() {
  if [ -n "$programme" ]; then
    kill "$programme" 2>/dev/null || true
    wait "$programme" 2>/dev/null || true
    programme=""
  fi
}
source "$(dirname "$0")/commun.bash"
trap 'arreter_programme; arreter_service_local; rm -rf "$dossier"' EXIT
attente="${ATTENTE:-90}"
secondes="${SECONDES:-60}"
tic=$(getconf CLK_TCK)

demarrer_service_local --demo
ac="$(sed -n 's/^ac //p' "$dossier/service.sortie")"
temps_reel="$(sed -n 's/^port-temps-reel //p' "$dossier/service.sortie")"
site="https://localhost:$port"
courriel="$(awk '$1 == "demo" { print $2 }' "$dossier/service.sortie")"
mot_de_passe="$(awk '$1 == "demo" { print $3 }' "$dossier/service.sortie")"

# processeur PID: user and system clock ticks of the process.
processeur() {
  awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"
}

echo "charge au début : $(cut -d' ' -f1-3 /proc/loadavg)"
mesures=()
for ((tour = 1; tour <= ${TOURS:-1}; tour++)); do
  rm -rf "$dossier/tour"
  mkdir -p "$dossier/tour"
  # The session cookies the site's sign-in form sets.
  curl --silent --show-error --cacert "$ac" --max-time 30 -o /dev/null -D "$dossier/entetes" \
    --data-urlencode "email=$courriel" --data-urlencode "mot_de_passe=$mot_de_passe" \
    "$site/login"
  sed -n 's/^[Ss]et-[Cc]ookie: *\([^;]*\).*$/\1/p' "$dossier/entetes" | tr -d '\r' \
    >"$dossier/cookies"
  VELK_CA="$ac" VELK_ADRESSE_SITE="$site" VELK_DOMAINE_BASE="localhost:$port" \
    VELK_DOMAINE_TEMPS_REEL="localhost:$temps_reel" \
    "$banc" --demarrer "$dossier/tour" --cookies "$dossier/cookies" \
    >"$dossier/programme.sortie" 2>"$dossier/programme.erreurs" </dev/null &
  programme=$!
  for _ in $(seq 1 600); do
    grep -q '^prêt$' "$dossier/programme.sortie" 2>/dev/null && break
    kill -0 "$programme" 2>/dev/null || break
    sleep 0.1
  done
  if ! grep -q '^prêt$' "$dossier/programme.sortie"; then
    echo "le programme n'a pas démarré :" >&2
    cat "$dossier/programme.erreurs" >&2
    tail -20 "$dossier/tour/donnees/journal.txt" >&2 || true
    exit 1
  fi
  sleep "$attente"
  avant=$(processeur "$programme")
  sleep "$secondes"
  apres=$(processeur "$programme")
  rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$programme/status")
  pss=$(awk '/^Pss:/ { print $2 }' "/proc/$programme/smaps_rollup")
  fils=$(awk '/^Threads:/ { print $2 }' "/proc/$programme/status")
  noms=$(cat /proc/"$programme"/task/*/comm | sort | uniq -c | awk '{ printf "%s%s×%s", s, $2, $1; s = ", " }')
  arreter_programme
  awk -v t="$tour" -v r="$rss" -v p="$pss" -v f="$fils" -v a="$avant" -v b="$apres" -v k="$tic" \
    -v s="$secondes" -v n="$noms" 'BEGIN {
    printf "tour %d : RSS %.1f Mo, PSS %.1f Mo, %d fils, processeur %.2f s en %d s\n",
      t, r * 1.024 / 1000, p * 1.024 / 1000, f, (b - a) / k, s
    printf "  fils : %s\n", n
  }'
  mesures+=("$rss $pss $fils $(( apres - avant ))")
done
echo "charge à la fin : $(cut -d' ' -f1-3 /proc/loadavg)"

printf '%s\n' "${mesures[@]}" | awk -v k="$tic" -v s="$secondes" -v w="$attente" '
  NR == 1 || $1 > r { r = $1 }
  NR == 1 || $2 > p { p = $2 }
  NR == 1 || $3 > f { f = $3 }
  NR == 1 || $4 > c { c = $4 }
  END {
    printf "au repos sans fenêtre, connecté, %d s après le crochet puis %d s (pire des tours) : ", w, s
    printf "processeur %.2f s ; PSS %.1f Mo ; ", c / k, p * 1.024 / 1000
    printf "RSS %.1f Mo (cible < 45 Mo) : %s ; ", r * 1.024 / 1000,
      r * 1024 < 45e6 ? "atteinte" : "manquée"
    printf "%d fils (cible <= 16) : %s\n", f, f <= 16 ? "atteinte" : "manquée"
  }'
