#!/usr/bin/env bash
# The panel page's project tree at the service's bound (1,000 projects of 20 files), painted by
# the page in headless Chromium against a bare innerHTML assignment of the same markup: the ratio
# and the longest paint. The page is served from the program's own asset table, written out first.
set -euo pipefail
: "${VELK_CONSTRUCTION:?folder of a release build with the benchmarks}"
racine="$(cd "$(dirname "$0")/.." && pwd)"
actifs=$(mktemp -d)
trap 'rm -rf "$actifs"' EXIT
"$VELK_CONSTRUCTION/bancs/ecrire_actifs_bancs" "$actifs" --origine https://site.test >/dev/null
VELK_ACTIFS_PAGES="$actifs" VELK_CAPTURES_PAGES="$actifs/captures" node "$racine/bancs/panneau-arbre.mjs"
