#!/usr/bin/env bash
# How the disk follower's sort grows with its batch: seven shapes of batch (see
# bancs/suivi_mac_formes.cpp), each laid out once at 1,000, 10,000 and 100,000 paths, then sorted
# TOURS times at each size, the sizes taking turns (a burst of load falls on all of them alike),
# each sort in a process of its own. Prints the median sort time at each size and the ratios from
# one size to the next. Target: a ratio of at most 12 from 1,000 to 10,000 paths for every shape
# (a sort that stays linear in the batch); the ratio from 10,000 to 100,000 is printed too.
# TRES_GRAND=0 leaves the largest size out. The machine's load is printed before and after.
set -euo pipefail
: "${VELK_CONSTRUCTION:?folder of a release build with the benchmarks}"
banc="$VELK_CONSTRUCTION/bancs/banc_suivi_mac_formes"
dossier=$(mktemp -d)
trap 'rm -rf "$dossier"' EXIT
source "$(dirname "$0")/commun.bash"
PETIT=${PETIT:-1000}
GRAND=${GRAND:-10000}
TRES_GRAND=${TRES_GRAND:-100000}
TOURS=${TOURS:-7}
FORMES=${FORMES:-voisins renomme_meme_contenu au_dessus renomme supprimes modifies deja_montes}

tailles=("$PETIT" "$GRAND")
if [ "$TRES_GRAND" != 0 ]; then tailles+=("$TRES_GRAND"); fi

echo "charge avant : $(cat /proc/loadavg)"
echec=0
for forme in $FORMES; do
  for n in "${tailles[@]}"; do
    "$banc" preparer "$forme" "$n" "$dossier/$n"
    rm -f "$dossier/temps_$n"
  done
  for ((i = 0; i < TOURS; i++)); do
    for n in "${tailles[@]}"; do
      sortie=$("$banc" trier "$dossier/$n")
      read -r t _ <<<"$sortie"
      echo "$t" >>"$dossier/temps_$n"
    done
  done
  ligne="tri du suivi du Mac, $forme (médiane de $TOURS) :"
  precedent=""
  for n in "${tailles[@]}"; do
    t=$(mediane "$dossier/temps_$n")
    ligne+=" $n chemins $(awk -v t="$t" 'BEGIN { printf "%.4f", t }') s,"
    if [ -n "$precedent" ]; then
      r=$(awk -v a="$precedent" -v b="$t" 'BEGIN { printf "%.1f", b / (a > 0 ? a : 1e-9) }')
      ligne+=" rapport $r,"
      if [ "$n" = "$GRAND" ] && ! awk -v r="$r" 'BEGIN { exit !(r <= 12) }'; then echec=1; fi
    fi
    precedent=$t
  done
  echo "${ligne%,} (cible <= 12 de $PETIT à $GRAND)"
  for n in "${tailles[@]}"; do rm -rf "${dossier:?}/$n"; done
done
echo "charge après : $(cat /proc/loadavg)"
exit "$echec"
