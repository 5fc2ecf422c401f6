#!/usr/bin/env bash
# Download and upload of 1 GiB through the program's HTTP client and through the curl command
# line, against one local server in the same run; prints both throughputs and their ratio.
# Needs about 2 GiB free in the temporary folder. Run through scripts/bancs, which sets
# VELK_CONSTRUCTION to the release build.
set -euo pipefail
: "${VELK_CONSTRUCTION:?run through scripts/bancs, or set VELK_CONSTRUCTION to a release build}"
command -v curl >/dev/null || { echo "curl est introuvable" >&2; exit 1; }
exec "$VELK_CONSTRUCTION/bancs/banc_http" "$@"
