#!/usr/bin/env bash
# What a clean CI run costs on this machine, the way scripts/essais runs it, on 2 cores:
#  1. a fresh clone with an empty compiler cache (cold): configure and build, then the tests;
#  2. a second fresh clone in another folder over the cache the first one filled (warm): the
#     cache's hit rate, the build, the tests.
# For each: wall time and CPU seconds (user + system, every child included) per phase, the
# compile and link sums and the slowest steps from ninja's log, the slowest tests; then the
# estimate for the complete program, scaled from the cost per line measured here.
#
# scripts/bancs construction (or bash bancs/construction.sh). It measures the last commit of the
# clone it belongs to (uncommitted changes are not measured) and takes 20 to 40 minutes. Every
# figure comes with the machine's load average, since other work on the machine slows it.
#   COMMIT=rev        the commit to measure instead (main, to compare a branch with it)
#   COEURS=6,7        cores to run on (taskset list); default the last two this shell may use
#   COMPLET=228000    lines of C++ of the complete program, for the estimate: about four times
#                     the 57,000 lines there were when a quarter of the program was built
#   CONSTRUITE=0.3    share of the complete program built today, instead of lines / COMPLET
#   DOSSIER=path      where the clones and the cache go (default a new temporary folder, removed)
#   FROID_SEULEMENT=1 skip the warm run
# bash bancs/construction.sh --journal <build folder> [ctest output]: the analysis of a build
# folder's ninja log alone.
set -euo pipefail
ici="$(cd "$(dirname "$0")" && pwd)"
analyse="$ici/construction_journal.py"

if [[ "${1:-}" == "--journal" ]]; then
  shift
  exec python3 "$analyse" "$@"
fi

source_depot="$(git -C "$ici/.." rev-parse --show-toplevel)"
commit="$(git -C "$source_depot" rev-parse "${COMMIT:-HEAD}^{commit}")"
if [[ -z "${COMMIT:-}" && -n "$(git -C "$source_depot" status --porcelain --untracked-files=no)" ]]; then
  echo "construction : des modifications ne sont pas validées ; seul $commit est mesuré" >&2
fi

if [[ -z "${COEURS:-}" ]]; then
  # The last two of the cores this process may use (taskset and cgroups honoured).
  COEURS="$(python3 -c 'import os; c = sorted(os.sched_getaffinity(0)); print(",".join(map(str, c[-2:])))')"
fi

if [[ -n "${DOSSIER:-}" ]]; then
  racine="$DOSSIER"
  mkdir -p "$racine"
else
  racine="$(mktemp -d "${TMPDIR:-/tmp}/velk-construction.XXXXXX")"
  trap 'rm -rf "$racine"' EXIT
fi
# The cache of this measurement only, so that the cold run is cold and nothing else is counted.
export CCACHE_DIR="$racine/cache"
mkdir -p "$CCACHE_DIR"
ccache -C >/dev/null
ccache -M 20G >/dev/null

charge() { cut -d' ' -f1-3 /proc/loadavg; }

# Runs a command pinned to the cores, its output to the journal; prints "wall user+sys status
# load-before load-after" (seconds; the load averages over 1, 5 and 15 minutes, joined by "/").
mesurer() {
  local TIMEFORMAT="%R %U %S"
  local t statut=0 avant
  avant="$(charge | tr ' ' /)"
  t="$( { time taskset -c "$COEURS" "$@" >>"$journal" 2>&1; } 2>&1 )" || statut=$?
  t="$(tail -1 <<<"$t")"
  awk -v s="$statut" -v a="$avant" -v b="$(charge | tr ' ' /)" \
    '{ printf "%.1f %.1f %s %s %s\n", $1, $2 + $3, s, a, b }' <<<"$t"
}
echec=0

# One fresh clone, built and tested as scripts/essais does; the ctest filter of the first call
# selects no test, so the second call's build step has nothing left to do.
passe() {
  local clone="$1" titre="$2"
  rm -rf "$clone"
  mkdir -p "$(dirname "$clone")"
  git clone -q "$source_depot" "$clone"
  git -C "$clone" checkout -q "$commit"
  journal="$racine/$(basename "$(dirname "$clone")").journal"
  : >"$journal"
  ccache -z >/dev/null
  local t statut c_charge1 c_charge2 e_charge1 e_charge2
  t="$(mesurer "$clone/scripts/essais" -R '^$')"
  read -r c_mur c_cpu statut c_charge1 c_charge2 <<<"$t"
  if [[ "$statut" != 0 ]]; then
    echo "construction : échec de la construction de $clone (voir $journal)" >&2
    tail -30 "$journal" >&2
    exit 1
  fi
  local stats
  stats="$(ccache --print-stats)"
  local sortie_ctest="$racine/$(basename "$(dirname "$clone")").ctest"
  local debut=$(wc -l <"$journal")
  t="$(mesurer "$clone/scripts/essais")"
  read -r e_mur e_cpu statut e_charge1 e_charge2 <<<"$t"
  tail -n +"$((debut + 1))" "$journal" >"$sortie_ctest"
  if [[ "$statut" != 0 ]]; then
    # The figures still stand; the failures are listed below with the slowest tests.
    echec=1
    echo "construction : des essais échouent dans $clone" >&2
  fi

  local appels touches
  appels=$(awk -F'\t' '$1 ~ /^(direct_cache_hit|preprocessed_cache_hit|cache_miss)$/ { s += $2 } END { print s + 0 }' <<<"$stats")
  touches=$(awk -F'\t' '$1 ~ /^(direct_cache_hit|preprocessed_cache_hit)$/ { s += $2 } END { print s + 0 }' <<<"$stats")
  local sans_cache
  sans_cache=$(awk -F'\t' '$1 ~ /^(could_not_use_precompiled_header|could_not_use_modules|unsupported_compiler_option|unsupported_environment_variable|unsupported_code_directive|unsupported_source_language|preprocessor_error|bad_compiler_arguments|output_to_stdout|autoconf_test|multiple_source_files|no_input_file)$/ { s += $2 } END { print s + 0 }' <<<"$stats")

  echo "== $titre ($clone, cœurs $COEURS)"
  printf '  configuration et construction : %7.1f s murales, %7.1f s de processeur (charge %s puis %s)\n' \
    "$c_mur" "$c_cpu" "$c_charge1" "$c_charge2"
  printf '  essais                        : %7.1f s murales, %7.1f s de processeur (charge %s puis %s)\n' \
    "$e_mur" "$e_cpu" "$e_charge1" "$e_charge2"
  printf '  total                         : %7.1f s murales (%.1f min), %7.1f s de processeur\n' \
    "$(awk -v a="$c_mur" -v b="$e_mur" 'BEGIN { print a + b }')" \
    "$(awk -v a="$c_mur" -v b="$e_mur" 'BEGIN { print (a + b) / 60 }')" \
    "$(awk -v a="$c_cpu" -v b="$e_cpu" 'BEGIN { print a + b }')"
  printf '  ccache : %s trouvés sur %s appels cachables' "$touches" "$appels"
  if [[ "$appels" -gt 0 ]]; then
    printf ' (%s %%)' "$(awk -v a="$touches" -v b="$appels" 'BEGIN { printf "%.1f", 100 * a / b }')"
  fi
  printf ', %s non cachables\n' "$sans_cache"
  python3 "$analyse" "$clone/build/essais" "$sortie_ctest"
  dernier_c_mur="$c_mur"
  dernier_c_cpu="$c_cpu"
  dernier_e_mur="$e_mur"
  dernier_e_cpu="$e_cpu"
}

echo "construction : commit $commit"
passe "$racine/premier/velk" "à froid : clone neuf, cache vide"
froid_c_mur="$dernier_c_mur"
froid_c_cpu="$dernier_c_cpu"
froid_e_mur="$dernier_e_mur"
froid_e_cpu="$dernier_e_cpu"
lignes=$(cd "$racine/premier/velk" && cat $(git ls-files 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' \
  'outils/*.cpp' 'outils/*.hpp') | wc -l)
unites=$(cd "$racine/premier/velk" && git ls-files 'src/*.cpp' 'tests/*.cpp' 'outils/*.cpp' | wc -l)
rm -rf "$racine/premier"
construite="${CONSTRUITE:-$(awk -v l="$lignes" -v c="${COMPLET:-228000}" 'BEGIN { printf "%.2f", l / c }')}"

chaud_mur=""
if [[ -z "${FROID_SEULEMENT:-}" ]]; then
  # Another folder, another depth: only relative paths can hit.
  passe "$racine/second/ailleurs/velk" "à chaud : second clone neuf ailleurs, même cache"
  chaud_mur="$(awk -v a="$dernier_c_mur" -v b="$dernier_e_mur" 'BEGIN { print a + b }')"
  rm -rf "$racine/second"
fi

echo "== estimation pour le programme complet (construit aujourd'hui : $construite)"
awk -v l="$lignes" -v u="$unites" -v p="$construite" -v cm="$froid_c_mur" -v cc="$froid_c_cpu" \
  -v em="$froid_e_mur" -v ec="$froid_e_cpu" -v hm="$chaud_mur" \
  -v nc="$(taskset -c "$COEURS" nproc)" 'BEGIN {
  printf "  aujourd'\''hui : %d lignes C++ (src, tests, outils), %d unités de traduction\n", l, u
  printf "  construction à froid : %.1f s de processeur par millier de lignes, %.1f s par unité\n", cc / (l / 1000), cc / u
  printf "  essais : %.1f s de processeur par millier de lignes\n", ec / (l / 1000)
  complet = (cm + em) / p / 60
  printf "  complet, environ %d lignes : construction %.1f min, essais %.1f min, total %.1f min murales sur ces cœurs, à froid\n", l / p, cm / p / 60, em / p / 60, complet
  printf "== objectifs (fixés pour 2 cœurs ; mesuré sur %d)\n", nc
  froid = (cm + em) / 60
  printf "  à froid aujourd'\''hui   : %5.1f min (moins de 40) %s\n", froid, froid < 40 ? "tenu" : "DÉPASSÉ"
  if (hm != "") {
    chaud = hm / 60
    printf "  à chaud aujourd'\''hui   : %5.1f min (moins de 15) %s\n", chaud, chaud < 15 ? "tenu" : "DÉPASSÉ"
  }
  printf "  à froid, complet      : %5.1f min (moins de 70) %s\n", complet, complet < 70 ? "tenu" : "DÉPASSÉ"
}'
exit "$echec"
