#!/usr/bin/env bash
# The folder watcher on a tree of 10,000 folders (fewer when fs.inotify.max_user_watches is lower),
# then 5,000 small WAV files copied in, against `inotifywait -r -m` on the same tree in the same
# run, one after the other, ${TOURS:-3} times (medians). Targets: the time until the watches are
# established at most 1.5 times inotifywait's; the memory the watches and the copy add to each
# (its peak less its peak before the watch; for inotifywait, less its peak watching one empty
# folder) at most 1.5 times inotifywait's, in all and per folder; every copied file in `recents`
# at most 2 s after the last copy ended. The whole peaks are compared too: the program's start
# weighs far more than inotifywait's. For information, without a target: the private and the
# proportional resident memory of each at the end of the copy (/proc/PID/smaps_rollup), which
# leave out, or share out, the pages of the libraries other processes map too.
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

# inotifywait's own start: its peak once it watches one empty folder.
mkdir "$dossier/vide"
inotifywait -m -e close_write "$dossier/vide" >/dev/null 2>"$dossier/iw0.erreurs" &
iw0=$!
pids+=("$iw0")
attendre "$dossier/iw0.erreurs" "Watches established"
base_iw=$(awk '/^VmHWM/ {print $2}' "/proc/$iw0/status")
kill "$iw0"
wait "$iw0" 2>/dev/null || true

t_iw=(); t_banc=(); m_iw=(); m_banc=(); b_banc=(); d_recents=()
p_iw=(); p_banc=(); s_iw=(); s_banc=(); q_banc=()
for ((tour = 0; tour < ${TOURS:-3}; tour++)); do
  : >"$dossier/iw.erreurs"
  : >"$dossier/banc.sortie"
  rm -rf "$dossier/donnees"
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
  privee_iw=$(awk '/^Private_(Clean|Dirty):/ {s += $2} END {print s}' "/proc/$iw/smaps_rollup")
  pss_iw=$(awk '/^Pss:/ {print $2}' "/proc/$iw/smaps_rollup")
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
  base_banc=$(sed -n 's/^base //p' "$dossier/banc.sortie")
  p_banc+=("$(sed -n 's/^privee //p' "$dossier/banc.sortie")")
  s_banc+=("$(sed -n 's/^pss //p' "$dossier/banc.sortie")")
  q_banc+=("$(sed -n 's/^file //p' "$dossier/banc.sortie")")
  p_iw+=("$privee_iw"); s_iw+=("$pss_iw")
  find "$dossier/arbre" -type f -delete
  sync
  t_iw+=("$(awk -v a="$debut" -v b="$pret_iw" 'BEGIN { print b - a }')")
  t_banc+=("$(awk -v a="$debut_banc" -v b="$pret_banc" 'BEGIN { print b - a }')")
  m_iw+=("$memoire_iw"); m_banc+=("$memoire_banc"); b_banc+=("$base_banc")
  d_recents+=("$(awk -v a="$fin_copie" -v b="$recents" 'BEGIN { print b - a }')")
done
source "$(dirname "$0")/commun.bash"
ti=$(mediane "${t_iw[@]}"); tb=$(mediane "${t_banc[@]}")
mi=$(mediane "${m_iw[@]}"); mb=$(mediane "${m_banc[@]}"); bb=$(mediane "${b_banc[@]}")
dr=$(mediane "${d_recents[@]}")
pi=$(mediane "${p_iw[@]}"); pb=$(mediane "${p_banc[@]}")
si=$(mediane "${s_iw[@]}"); sb=$(mediane "${s_banc[@]}")
qb=$(mediane "${q_banc[@]}")

awk -v n="$n" -v f="$f" -v ti="$ti" -v tb="$tb" -v mi="$mi" -v mb="$mb" -v bi="$base_iw" -v bb="$bb" -v dr="$dr" \
  -v pi="$pi" -v pb="$pb" -v si="$si" -v sb="$sb" -v qb="$qb" '
function verdict(x, c) { return x <= c ? "atteinte" : "MANQUÉE" }
BEGIN {
  gi = mi - bi; gb = mb - bb
  printf "inotifywait -r -m : veilles posées en %.3f s, mémoire max %d Kio (%d Kio sur un dossier vide, %d Kio de plus)\n", ti, mi, bi, gi
  printf "veille de VELK (%d dossiers) : veilles posées en %.3f s, rapport %.2f (cible <= 1.50 : %s)\n", n, tb, tb / ti, verdict(tb / ti, 1.5)
  printf "veille de VELK : mémoire max %d Kio (%d Kio avant la veille), rapport des mémoires entières %.2f (cible <= 1.50 : %s)\n", mb, bb, mb / mi, verdict(mb / mi, 1.5)
  printf "veille de VELK : mémoire ajoutée %d Kio, rapport %.2f (cible <= 1.50 : %s)\n", gb, gb / gi, verdict(gb / gi, 1.5)
  printf "veille de VELK : par dossier veillé %.3f Kio contre %.3f Kio, rapport %.2f (cible <= 1.50 : %s)\n", gb / n, gi / n, gb / gi, verdict(gb / gi, 1.5)
  printf "pour information : mémoire privée à la fin %d Kio contre %d Kio (rapport %.2f), PSS %d Kio contre %d Kio (rapport %.2f) ; au plus %d événements en attente des rondes pendant la copie\n", pb, pi, pb / pi, sb, si, sb / si, qb
  printf "veille de VELK : %d fichiers dans recents %.3f s après la fin de la copie (cible <= 2.00 : %s)\n", f, dr, verdict(dr, 2)
}'
