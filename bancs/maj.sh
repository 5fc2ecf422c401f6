#!/usr/bin/env bash
# Update packages of 200 MiB: the program's signature check against `minisign -Vm` on the same
# file, signature and key in the same run (best of five runs each, taking turns, page cache
# warm), then the peak resident memory of a download and its check over the package's size.
set -euo pipefail
: "${VELK_CONSTRUCTION:?run through scripts/bancs, or set VELK_CONSTRUCTION to a release build}"
command -v minisign >/dev/null || { echo "minisign est introuvable (scripts/installer)" >&2; exit 1; }
banc="$VELK_CONSTRUCTION/bancs/banc_maj"
dossier=$(mktemp -d)
trap 'rm -rf "$dossier"' EXIT
paquet="$dossier/paquet"
dd if=/dev/urandom of="$paquet" bs=1M count=200 status=none
# A key made by minisign itself (no password) and its own signature of the package.
minisign -G -W -p "$dossier/cle.pub" -s "$dossier/cle.key" >/dev/null
# Its trusted comment names the package's file and the version the download offers.
minisign -S -s "$dossier/cle.key" -m "$paquet" -x "$dossier/paquet.minisig" \
  -t "file:paquet version:2.0.0" >/dev/null
# A package of 1 KiB signed the same way: the time each tool takes on it is its start-up (the
# program's links libcurl and OpenSSL), which the updater, checking inside the running program,
# never pays.
head -c 1024 "$paquet" >"$dossier/petit"
minisign -S -s "$dossier/cle.key" -m "$dossier/petit" -x "$dossier/petit.minisig" \
  -t "file:petit version:2.0.0" >/dev/null

duree() { # output-file command... -> wall time in seconds of one run, which must succeed
  local sortie=$1 debut fin
  shift
  debut=$(date +%s.%N)
  "$@" >>"$sortie"
  fin=$(date +%s.%N)
  awk -v a="$debut" -v b="$fin" 'BEGIN { printf "%.6f\n", b - a }'
}

cat "$paquet" >/dev/null # warm the page cache
# The two tools take turns, five runs each, so that a burst of load on this shared machine
# falls on both alike; the best run of each counts.
rm -f "$dossier"/velk* "$dossier"/minisign* "$dossier"/temps_*
for _ in 1 2 3 4 5; do
  for f in paquet petit; do
    duree "$dossier/velk_$f" "$banc" --verifier "$dossier/$f" "$dossier/$f.minisig" \
      "$dossier/cle.pub" >>"$dossier/temps_velk_$f"
    duree "$dossier/minisign_$f" minisign -Vm "$dossier/$f" -x "$dossier/$f.minisig" \
      -p "$dossier/cle.pub" >>"$dossier/temps_minisign_$f"
  done
done
meilleur() { sort -g "$1" | head -n 1; } # file of times -> the best
t_velk=$(meilleur "$dossier/temps_velk_paquet")
t_minisign=$(meilleur "$dossier/temps_minisign_paquet")
d_velk=$(meilleur "$dossier/temps_velk_petit")
d_minisign=$(meilleur "$dossier/temps_minisign_petit")
# A flipped byte must be refused by both.
cp "$paquet" "$dossier/altere"
octet=$(dd if="$paquet" bs=1 skip=1000 count=1 status=none | od -An -tu1 | tr -d ' ')
printf "\\$(printf '%03o' $(((octet + 1) % 256)))" |
  dd of="$dossier/altere" bs=1 seek=1000 conv=notrunc status=none
if "$banc" --verifier "$dossier/altere" "$dossier/paquet.minisig" "$dossier/cle.pub" >/dev/null 2>&1 ||
  minisign -Vm "$dossier/altere" -x "$dossier/paquet.minisig" -p "$dossier/cle.pub" >/dev/null 2>&1; then
  echo "un paquet altéré a été accepté" >&2
  exit 1
fi
# The program's own figure: the check alone, best of its five runs.
t_controle=$(meilleur "$dossier/velk_paquet")
printf 'vérification de signature, 200 Mio : velk %.3f s (dont la vérification seule %.3f s), minisign -Vm %.3f s\n' \
  "$t_velk" "$t_controle" "$t_minisign"
printf 'démarrage (paquet de 1 Kio) : velk %.3f s, minisign -Vm %.3f s\n' "$d_velk" "$d_minisign"
awk -v v="$t_velk" -v c="$t_controle" -v m="$t_minisign" -v dv="$d_velk" -v dm="$d_minisign" 'BEGIN {
  r = (v - dv) / (m - dm)
  printf "rapport velk / minisign hors démarrage : %.3f (cible <= 1.00 : %s)\n", r, r <= 1 ? "atteinte" : "MANQUÉE"
  printf "rapport démarrages compris : %.3f, vérification seule / minisign : %.3f\n", v / m, c / m
}'
"$banc" --telecharger "$paquet" "$dossier/paquet.minisig" "$dossier/cle.pub"
