#!/usr/bin/env bash
# The folder watcher on a tree of 10,000 folders (fewer when fs.inotify.max_user_watches is lower),
# then 5,000 small WAV files copied in, against `inotifywait -r -m` on the same tree in the same
# run, one after the other. Targets: the time until the watches are established and the peak
# memory at most 1.5 times inotifywait's; every copied file in `recents` at most 2 s after the
# last copy ended.
set -euo pipefail
: "${VELK_CONSTRUCTION:?folder of a release build with the benchmarks}"
banc="$VELK_CONSTRUCTION/bancs/banc_veille"
command -v inotifywait >/dev/null || { echo "inotifywait manque : lance scripts/installer" >&2; exit 1; }
dossier=$(mktemp -d)
pids=()
finir() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$dossier"
}
trap finir EXIT

# Each of the two holds one watch per folder; other programs hold some too.
max=$(cat /proc/sys/fs/inotify/max_user_watches)
n=10000
libre=$((max / 2 - 2000))
((n > libre)) && n=$libre
f=5000
"$banc" --preparer "$dossier" "$n" "$f"

maintenant() { date +%s.%N; }
# attendre FICHIER MOTIF: until a line of the file matches, at most 120 s.
attendre() {
  for _ in $(seq 1 12000); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.01
  done
  echo "délai dépassé : « $2 » dans $1" >&2
  return 1
}
copier() { cp -rT "$dossier/source" "$dossier/arbre"; }
sync

debut=$(maintenant)
inotifywait -r -m -e close_write "$dossier/arbre" >"$dossier/iw.sortie" 2>"$dossier/iw.erreurs" &
iw=$!
pids+=("$iw")
attendre "$dossier/iw.erreurs" "Watches established"
pret_iw=$(maintenant)
copier
for _ in $(seq 1 12000); do
  [ "$(wc -l <"$dossier/iw.sortie")" -ge "$f" ] && break
  sleep 0.01
done
memoire_iw=$(awk '/^VmHWM/ {print $2}' "/proc/$iw/status")
kill "$iw"
wait "$iw" 2>/dev/null || true
find "$dossier/arbre" -type f -delete
sync

debut_banc=$(maintenant)
"$banc" --guetter "$dossier" "$f" >"$dossier/banc.sortie" 2>"$dossier/banc.erreurs" &
bp=$!
pids+=("$bp")
attendre "$dossier/banc.sortie" "^veilles "
copier
fin_copie=$(maintenant)
wait "$bp"
pret_banc=$(sed -n 's/^veilles //p' "$dossier/banc.sortie")
recents=$(sed -n 's/^recents //p' "$dossier/banc.sortie")
memoire_banc=$(sed -n 's/^memoire //p' "$dossier/banc.sortie")

awk -v n="$n" -v f="$f" -v d="$debut" -v pi="$pret_iw" -v db="$debut_banc" -v pb="$pret_banc" \
  -v mi="$memoire_iw" -v mb="$memoire_banc" -v fc="$fin_copie" -v r="$recents" 'BEGIN {
  ti = pi - d; tb = pb - db
  printf "inotifywait -r -m : veilles posées en %.3f s, mémoire max %d Kio\n", ti, mi
  printf "veille de VELK (%d dossiers) : veilles posées en %.3f s, rapport %.2f (cible <= 1.50)\n", n, tb, tb / ti
  printf "veille de VELK : mémoire max %d Kio, rapport %.2f (cible <= 1.50)\n", mb, mb / mi
  printf "veille de VELK : %d fichiers dans recents %.3f s après la fin de la copie (cible <= 2.00)\n", f, r - fc
}'
