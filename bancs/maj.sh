#!/usr/bin/env bash
# Update packages of 200 MiB: the program's signature check against `minisign -Vm` on the same
# file, signature and key in the same run (medians of seven runs each, taking turns, page cache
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

source "$(dirname "$0")/commun.bash"
velk_paquet() { "$banc" --verifier "$paquet" "$paquet.minisig" "$dossier/cle.pub" >>"$dossier/controle"; }
minisign_paquet() { minisign -Vm "$paquet" -x "$paquet.minisig" -p "$dossier/cle.pub"; }
velk_petit() { "$banc" --verifier "$dossier/petit" "$dossier/petit.minisig" "$dossier/cle.pub"; }
minisign_petit() { minisign -Vm "$dossier/petit" -x "$dossier/petit.minisig" -p "$dossier/cle.pub"; }

cat "$paquet" >/dev/null # warm the page cache
# The tools take turns, ${TOURS:-7} runs each, so that a burst of load on this shared machine
# falls on both alike; the medians count.
rm -f "$dossier/controle"
alterner "${TOURS:-7}" velk_paquet minisign_paquet velk_petit minisign_petit
t_velk=$(mediane "$dossier/temps_velk_paquet")
t_minisign=$(mediane "$dossier/temps_minisign_paquet")
d_velk=$(mediane "$dossier/temps_velk_petit")
d_minisign=$(mediane "$dossier/temps_minisign_petit")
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
# The program's own figure: the check alone, the median of its runs.
t_controle=$(mediane "$dossier/controle")
printf 'vérification de signature, 200 Mio (médianes) : velk %.3f s (dont la vérification seule %.3f s), minisign -Vm %.3f s\n' \
  "$t_velk" "$t_controle" "$t_minisign"
printf 'démarrage (paquet de 1 Kio) : velk %.3f s, minisign -Vm %.3f s\n' "$d_velk" "$d_minisign"
awk -v v="$t_velk" -v c="$t_controle" -v m="$t_minisign" -v dv="$d_velk" -v dm="$d_minisign" 'BEGIN {
  r = (v - dv) / (m - dm)
  printf "rapport velk / minisign hors démarrage : %.3f (cible <= 1.00 : %s)\n", r, r <= 1 ? "atteinte" : "MANQUÉE"
  printf "rapport démarrages compris : %.3f, vérification seule / minisign : %.3f\n", v / m, c / m
}'
"$banc" --telecharger "$paquet" "$dossier/paquet.minisig" "$dossier/cle.pub"
