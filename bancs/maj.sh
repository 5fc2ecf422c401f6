#!/usr/bin/env bash
# Update packages of 200 MiB: the program's signature check against `minisign -Vm` on the same
# file, signature and key in the same run (best of three runs each, page cache warm), then the
# peak resident memory of a download and its check over the package's size.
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

meilleur() { # command... -> best wall time in seconds over three runs; each must succeed
  local best=""
  for _ in 1 2 3; do
    local debut fin t
    debut=$(date +%s.%N)
    "$@" >"$dossier/sortie"
    fin=$(date +%s.%N)
    cat "$dossier/sortie" >>"$dossier/sorties"
    t=$(awk -v a="$debut" -v b="$fin" 'BEGIN { printf "%.6f", b - a }')
    if [ -z "$best" ] || awk -v t="$t" -v m="$best" 'BEGIN { exit !(t < m) }'; then best=$t; fi
  done
  echo "$best"
}

cat "$paquet" >/dev/null # warm the page cache
rm -f "$dossier/sorties"
t_velk=$(meilleur "$banc" --verifier "$paquet" "$dossier/paquet.minisig" "$dossier/cle.pub")
t_minisign=$(meilleur minisign -Vm "$paquet" -x "$dossier/paquet.minisig" -p "$dossier/cle.pub")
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
# The program's own figure: the check alone, best of its three runs.
t_controle=$(head -n 3 "$dossier/sorties" | sort -g | head -n 1)
printf 'vérification de signature, 200 Mio : velk %.3f s (dont la vérification seule %.3f s), minisign -Vm %.3f s\n' \
  "$t_velk" "$t_controle" "$t_minisign"
awk -v v="$t_velk" -v c="$t_controle" -v m="$t_minisign" 'BEGIN {
  printf "rapport velk / minisign : %.3f (cible <= 1.00), vérification seule / minisign : %.3f\n", v / m, c / m
}'
"$banc" --telecharger "$paquet" "$dossier/paquet.minisig" "$dossier/cle.pub"
