#!/usr/bin/env bash
# How the disk follower's sort grows with its batch: six shapes of batch (see
# bancs/suivi_mac_formes.cpp), each sorted at 1,000 and at 10,000 paths (best of three runs,
# each on a fresh layout), and the ratio of the two times. Target: a ratio of at most 12 for
# every shape, that is a sort that stays linear in the batch.
set -euo pipefail
: "${VELK_CONSTRUCTION:?folder of a release build with the benchmarks}"
banc="$VELK_CONSTRUCTION/bancs/banc_suivi_mac_formes"
dossier=$(mktemp -d)
trap 'rm -rf "$dossier"' EXIT
PETIT=${PETIT:-1000}
GRAND=${GRAND:-10000}
TOURS=${TOURS:-3}

# The best sort time of TOURS runs of one shape at one size, each on a fresh layout.
meilleur_tri() {
  local forme=$1 n=$2 best="" i t
  for ((i = 0; i < TOURS; i++)); do
    rm -rf "$dossier/monde"
    read -r t _ <<<"$("$banc" "$forme" "$n" "$dossier/monde")"
    if [ -z "$best" ] || awk -v t="$t" -v m="$best" 'BEGIN { exit !(t < m) }'; then best=$t; fi
  done
  echo "$best"
}

echec=0
for forme in voisins renomme_meme_contenu au_dessus renomme supprimes modifies; do
  t1=$(meilleur_tri "$forme" "$PETIT")
  t2=$(meilleur_tri "$forme" "$GRAND")
  awk -v f="$forme" -v a="$PETIT" -v b="$GRAND" -v t1="$t1" -v t2="$t2" 'BEGIN {
    r = t2 / (t1 > 0 ? t1 : 1e-9)
    printf "tri du suivi du Mac, %s : %d chemins %.3f s, %d chemins %.3f s, rapport %.1f (cible <= 12)\n", f, a, t1, b, t2, r
    exit !(r <= 12)
  }' || echec=1
done
exit "$echec"
