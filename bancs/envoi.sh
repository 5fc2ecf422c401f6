#!/usr/bin/env bash
# Upload of a 2 GiB file through the upload queue (worker, signed chunks, attachment) against
# `curl -T` of the same file to the same local HTTPS server in the same run, taking turns over
# TOURS runs each (5 unless said), the one that goes first changing every run; prints the ratio
# of the median throughputs, the machine's load before and after, and the process's
# peak memory after a small and after the large uploads.
# Needs about 4 GiB free in the temporary folder. Run through scripts/bancs, which sets
# VELK_CONSTRUCTION to the release build.
#
# The server stands for the service, whose storage is another machine's: what it receives goes to
# /dev/shm when it has room, so that the writeback of the received gigabytes does not fall on the
# disk where the queue keeps its state (each of the queue's synced writes would wait for it, a
# cost no real upload has and curl, which keeps no state, never pays).
set -euo pipefail
: "${VELK_CONSTRUCTION:?run through scripts/bancs, or set VELK_CONSTRUCTION to a release build}"
command -v curl >/dev/null || { echo "curl est introuvable" >&2; exit 1; }
command -v openssl >/dev/null || { echo "openssl est introuvable" >&2; exit 1; }
dossier="$(mktemp -d)"
trap 'rm -rf "$dossier"' EXIT
cd "$dossier"
# An authority of this run and a certificate for the site and the database's host.
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=banc envoi" \
  -keyout ac-cle.pem -out ac.pem 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
  -keyout cle.pem -out demande.pem 2>/dev/null
printf 'subjectAltName=DNS:localhost,DNS:abc.localhost,IP:127.0.0.1\n' > ext.cnf
openssl x509 -req -in demande.pem -CA ac.pem -CAkey ac-cle.pem -CAcreateserial -days 1 \
  -extfile ext.cnf -out certificat.pem 2>/dev/null
# Filled files: a sparse one would read faster than any real file.
head -c "${TAILLE_PETIT:-67108864}" /dev/urandom > petit.wav
head -c "${TAILLE:-2147483648}" /dev/urandom > gros.wav
recu="$dossier/recu"
taille_recu=$(( ${TAILLE:-2147483648} + ${TAILLE_PETIT:-67108864} + 268435456 ))
libre_shm=$(df --output=avail -B1 /dev/shm 2>/dev/null | tail -1 || echo 0)
if [ -d /dev/shm ] && [ "${libre_shm:-0}" -gt "$taille_recu" ]; then
  recu="$(mktemp -d /dev/shm/banc-envoi.XXXXXX)"
  trap 'rm -rf "$dossier" "$recu"' EXIT
  echo "le serveur écrit ce qu'il reçoit en mémoire (/dev/shm)"
else
  mkdir "$recu"
  echo "le serveur écrit ce qu'il reçoit sur le disque de la file (/dev/shm trop petit)"
fi
# The machine's load, to read the figures by: they are only comparable under a like load.
echo "charge avant : $(cat /proc/loadavg)"
VELK_CA="$dossier/ac.pem" "$VELK_CONSTRUCTION/bancs/banc_envoi" \
  "$dossier/gros.wav" "$dossier/petit.wav" certificat.pem cle.pem "$recu" "$dossier/donnees"
echo "charge après : $(cat /proc/loadavg)"
