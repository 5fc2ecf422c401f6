#!/usr/bin/env bash
# How the disk follower's sort grows with its batch: seven shapes of batch (see
# bancs/suivi_mac_formes.cpp), each laid out once at 1,000, 10,000 and 100,000 paths, then sorted
# TOURS times at each size, the sizes taking turns (a burst of load falls on all of them alike),
# each sort in a process of its own. Prints for each size the median wall time and the median
# processor time of the sort, and the ratios of both from one size to the next. Target: a ratio
# of processor times of at most 12 from 1,000 to 10,000 paths for every shape, that is a sort that
# stays linear in the batch (the wall time's ratio is shown beside it: on a loaded machine it also
# counts the waits for a core); the ratios from 10,000 to 100,000 are printed too. TRES_GRAND=0
# leaves the largest size out. The machine's load is printed before and after.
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

rapport() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b / (a > 0 ? a : 1e-9) }'; }

echo "charge avant : $(cat /proc/loadavg)"
echec=0
for forme in $FORMES; do
  for n in "${tailles[@]}"; do
    "$banc" preparer "$forme" "$n" "$dossier/$n"
    rm -f "$dossier/mur_$n" "$dossier/processeur_$n"
  done
  for ((i = 0; i < TOURS; i++)); do
    for n in "${tailles[@]}"; do
      # The sort's journal lines (its slowness lines at the largest size) are kept out of the
      # figures; they are shown when the sort fails.
      if ! sortie=$("$banc" trier "$dossier/$n" 2>"$dossier/journal"); then
        cat "$dossier/journal" >&2
        exit 1
      fi
      read -r mur processeur _ <<<"$sortie"
      echo "$mur" >>"$dossier/mur_$n"
      echo "$processeur" >>"$dossier/processeur_$n"
    done
  done
  ligne="tri du suivi du Mac, $forme (médianes de $TOURS, mur / processeur) :"
  mur_avant=""
  for n in "${tailles[@]}"; do
    mur=$(mediane "$dossier/mur_$n")
    processeur=$(mediane "$dossier/processeur_$n")
    ligne+=" $n chemins $(awk -v m="$mur" -v p="$processeur" 'BEGIN { printf "%.4f / %.4f", m, p }') s,"
    if [ -n "$mur_avant" ]; then
      r=$(rapport "$processeur_avant" "$processeur")
      ligne+=" rapport $(rapport "$mur_avant" "$mur") / $r,"
      if [ "$n" = "$GRAND" ] && ! awk -v r="$r" 'BEGIN { exit !(r <= 12) }'; then echec=1; fi
    fi
    mur_avant=$mur
    processeur_avant=$processeur
  done
  echo "${ligne%,} (cible : processeur <= 12 de $PETIT à $GRAND)"
  for n in "${tailles[@]}"; do rm -rf "${dossier:?}/$n"; done
done
echo "charge après : $(cat /proc/loadavg)"
exit "$echec"
