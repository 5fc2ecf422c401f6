#!/usr/bin/env bash
# The panel page's upload list repainted as during a send, in headless Chromium, against a bare
# innerHTML assignment of the same rows: the ratio, the longest paint and whether paints or the
# heap grow. The page is served from the program's own asset table, written out first.
set -euo pipefail
: "${VELK_CONSTRUCTION:?folder of a release build with the benchmarks}"
racine="$(cd "$(dirname "$0")/.." && pwd)"
actifs=$(mktemp -d)
trap 'rm -rf "$actifs"' EXIT
"$VELK_CONSTRUCTION/bancs/ecrire_actifs_bancs" "$actifs" --origine https://site.test >/dev/null
VELK_ACTIFS_PAGES="$actifs" VELK_CAPTURES_PAGES="$actifs/captures" node "$racine/bancs/panneau.mjs"
