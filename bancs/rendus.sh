#!/usr/bin/env bash
# The render queue planner over 200 waiting missions (SETS=N for fewer) whose Live sets (about
# 4 MB of XML each, gzipped) lie inside a mirror root: its first call, which inflates and searches every set,
# against `gzip -dc` of the same files to /dev/null in the same run (best of three each, caches
# warm); then its second call, served by the per-set cache; and its peak memory above the idle
# program.
set -euo pipefail
: "${VELK_CONSTRUCTION:?folder of a release build with the benchmarks}"
banc="$VELK_CONSTRUCTION/bancs/banc_rendus"
dossier=$(mktemp -d)
trap 'rm -rf "$dossier"' EXIT
"$banc" --generer "$dossier" ${SETS:-200}
mapfile -t sets <"$dossier/sets.txt"

source "$(dirname "$0")/commun.bash"

decompresser() { for s in "${sets[@]}"; do gzip -dc "$s"; done >/dev/null; }
decompresser # warm the caches
TOURS=${TOURS:-3}
t_gzip=$(meilleur decompresser)
# Each run is a fresh process, so its first call meets empty caches.
meilleur_premier="" meilleur_second="" memoire=""
for ((i = 0; i < TOURS; i++)); do
  "$banc" --mesurer "$dossier" >"$dossier/sortie"
  p=$(sed -n 's/^premier //p' "$dossier/sortie")
  s=$(sed -n 's/^second //p' "$dossier/sortie")
  m=$(sed -n 's/^memoire //p' "$dossier/sortie")
  if [ -z "$meilleur_premier" ] || awk -v a="$p" -v b="$meilleur_premier" 'BEGIN { exit !(a < b) }'; then
    meilleur_premier=$p
  fi
  if [ -z "$meilleur_second" ] || awk -v a="$s" -v b="$meilleur_second" 'BEGIN { exit !(a < b) }'; then
    meilleur_second=$s
  fi
  if [ -z "$memoire" ] || [ "$m" -gt "$memoire" ]; then memoire=$m; fi
done
printf 'gzip -dc des %d sets : %.3f s\n' "${#sets[@]}" "$t_gzip"
awk -v g="$t_gzip" -v p="$meilleur_premier" -v s="$meilleur_second" -v m="$memoire" 'BEGIN {
  printf "file_des_rendus, premier appel : %.3f s, rapport / gzip %.2f (cible <= 1.30)\n", p, p / g
  printf "file_des_rendus, second appel  : %.1f ms (cible < 50 ms)\n", s * 1000
  printf "pic de memoire au-dessus du repos : %.1f Mo (cible < 64 Mo)\n", m / 1024
}'
