#!/usr/bin/env bash
# Readers of outside input on crafted inputs. Each timed case runs at two sizes, 10x apart
# (TAILLE_BANC, default 64000, and a tenth of it), repeated URL segments at a third, ten times
# TAILLE_BANC; the ratio of the median times of five runs is printed for each tenfold step
# (linear growth keeps it within 12), with the ratio of CPU times beside it, which tells a case
# slowed by the other work of a shared machine. Then the peak resident memory of reading Live
# sets that inflate past the bound, or up to it, one child process each.
set -euo pipefail
banc="${VELK_CONSTRUCTION:?build folder}/bancs/banc_lecteurs"
dossier="$(mktemp -d)"
trap 'rm -rf "$dossier"' EXIT

"$banc" --benchmark_format=json --benchmark_min_time="${TEMPS_MIN:-0.2}" \
  --benchmark_repetitions="${REPETITIONS:-5}" --benchmark_report_aggregates_only=true \
  >"$dossier/temps.json"
python3 - "$dossier/temps.json" <<'PY'
import json, sys
donnees = json.load(open(sys.argv[1]))
temps = {}
for b in donnees["benchmarks"]:
    if b.get("aggregate_name", "median") != "median":
        continue
    nom, taille = b["name"].split("/")[:2]
    taille = taille.split("_")[0]
    facteur = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
    temps.setdefault(nom, {})[int(taille)] = (b["real_time"] * facteur, b["cpu_time"] * facteur)
def rapport(a, b):
    return b / a if a > 0 else float("inf")
print(f"{'cas':28} {'petit':>12} {'grand (x10)':>14} {'rapport':>8} {'(CPU)':>6}")
for nom, t in temps.items():
    tailles = sorted(t)
    for i, (petit, grand) in enumerate(zip(tailles, tailles[1:])):
        r = rapport(t[petit][0], t[grand][0])
        r_cpu = rapport(t[petit][1], t[grand][1])
        verdict = "linéaire" if r <= 12 else "NON LINÉAIRE"
        etiquette = nom if i == 0 else f"  puis x10 ({grand})"
        print(f"{etiquette:28} {t[petit][0]:9.3f} ms {t[grand][0]:11.3f} ms {r:8.1f} {r_cpu:6.1f}  {verdict}")
PY
"$banc" --memoire
