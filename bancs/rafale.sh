#!/usr/bin/env bash
# The folder watcher under a burst: 200,000 changes (2,000 takes in 20 folders, 50 rounds of one
# appended byte each, a modification and a close per write) made while it watches, against
# `inotifywait -m -r` consuming the same burst, one after the other. Measured: the changes taken
# per second, from the burst's start until its last change (a new file) was taken, and the peak
# memory; then once more with the slowest consumer, whose rounds take nothing until the burst has
# ended. Targets: the watcher's queue never above its bound (65,536 events and the overflow); its
# rate at least half inotifywait's; its peak memory at most inotifywait's plus 32 MiB (the
# watcher's notes of every file included); with the slowest consumer, at most 48 MiB above that
# (what a full queue may cost). FICHIERS and TOURS change the burst (FICHIERS=100000 TOURS=1: as
# many changes over 100,000 paths, which fill the queue of the slowest consumer).
set -euo pipefail
: "${VELK_CONSTRUCTION:?folder of a release build with the benchmarks}"
banc="$VELK_CONSTRUCTION/bancs/banc_rafale"
command -v inotifywait >/dev/null || { echo "inotifywait manque : lance scripts/installer" >&2; exit 1; }
dossier=$(mktemp -d)
pids=()
finir() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$dossier"
}
trap finir EXIT

f=${FICHIERS:-2000}
t=${TOURS:-50}
changements=$((f * t * 2))
maintenant() { date +%s.%N; }
# attendre FICHIER MOTIF: until a line of the file matches, at most 300 s.
attendre() {
  for _ in $(seq 1 30000); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.01
  done
  echo "délai dépassé : « $2 » dans $1" >&2
  return 1
}

"$banc" --preparer "$dossier" "$f"
sync
inotifywait -m -r -e modify,close_write,attrib,create,delete,move "$dossier/arbre" \
  >"$dossier/iw.sortie" 2>"$dossier/iw.erreurs" &
iw=$!
pids+=("$iw")
attendre "$dossier/iw.erreurs" "Watches established"
"$banc" --rafale "$dossier" "$f" "$t" >"$dossier/iw.rafale"
attendre "$dossier/iw.sortie" "fin.wav"
pris_iw=$(maintenant)
lignes_iw=$(wc -l <"$dossier/iw.sortie")
memoire_iw=$(awk '/^VmHWM/ {print $2}' "/proc/$iw/status")
kill "$iw"
wait "$iw" 2>/dev/null || true
debut_iw=$(sed -n 's/^debut //p' "$dossier/iw.rafale")
rm -f "$dossier/arbre/fin.wav"
sync

"$banc" --guetter "$dossier" >"$dossier/banc.sortie" 2>"$dossier/banc.erreurs" &
bp=$!
pids+=("$bp")
attendre "$dossier/banc.sortie" "^veilles "
"$banc" --rafale "$dossier" "$f" "$t" >"$dossier/banc.rafale"
wait "$bp"
debut_banc=$(sed -n 's/^debut //p' "$dossier/banc.rafale")
pris_banc=$(sed -n 's/^pris //p' "$dossier/banc.sortie")
file_banc=$(sed -n 's/^file //p' "$dossier/banc.sortie")
memoire_banc=$(sed -n 's/^memoire //p' "$dossier/banc.sortie")

rm -f "$dossier/arbre/fin.wav"
sync
"$banc" --guetter "$dossier" --lent >"$dossier/lent.sortie" 2>"$dossier/lent.erreurs" &
bl=$!
pids+=("$bl")
attendre "$dossier/lent.sortie" "^veilles "
"$banc" --rafale "$dossier" "$f" "$t" >"$dossier/lent.rafale"
wait "$bl"
file_lent=$(sed -n 's/^file //p' "$dossier/lent.sortie")
memoire_lent=$(sed -n 's/^memoire //p' "$dossier/lent.sortie")

awk -v fl="$file_lent" -v ml="$memoire_lent" -v c="$changements" -v di="$debut_iw" -v pi="$pris_iw" -v li="$lignes_iw" -v mi="$memoire_iw" \
  -v db="$debut_banc" -v pb="$pris_banc" -v fb="$file_banc" -v mb="$memoire_banc" 'BEGIN {
  ti = pi - di; tb = pb - db
  ri = c / ti; rb = c / tb
  ok = "atteinte"; non = "MANQUÉE"
  printf "rafale de %d changements\n", c
  printf "inotifywait -m -r : pris en %.3f s (%.0f changements/s, %d lignes), mémoire max %d Kio\n", ti, ri, li, mi
  printf "veille de VELK : prise en %.3f s (%.0f changements/s), rapport des débits %.2f (cible >= 0.50 : %s)\n", tb, rb, rb / ri, (rb / ri >= 0.5 ? ok : non)
  printf "veille de VELK : file au plus %d événements (cible <= 65537 : %s)\n", fb, (fb <= 65537 ? ok : non)
  printf "veille de VELK : mémoire max %d Kio, %+d Kio / inotifywait (cible <= +32768 : %s)\n", mb, mb - mi, (mb - mi <= 32768 ? ok : non)
  printf "veille de VELK, consommateur lent : file au plus %d événements (cible <= 65537 : %s)\n", fl, (fl <= 65537 ? ok : non)
  printf "veille de VELK, consommateur lent : mémoire max %d Kio, %+d Kio / consommateur qui suit (cible <= +49152 : %s)\n", ml, ml - mb, (ml - mb <= 49152 ? ok : non)
}'
