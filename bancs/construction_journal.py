#!/usr/bin/env python3
"""Reads a build folder's .ninja_log (and optionally ctest's output) and prints where the build
time goes: compile and link sums, the slowest translation units and link steps, the slowest
tests. Used by construction.sh; also runs alone: construction_journal.py <build folder>
[ctest output file]."""

import os
import re
import sys


def etapes(dossier):
    """The last run of every build step in the log: {output: (start ms, end ms)}. A step with
    several outputs is logged once per output, with the same times and command hash: it counts
    once, under its shortest output name."""
    chemin = os.path.join(dossier, ".ninja_log")
    derniers = {}
    with open(chemin, encoding="utf-8") as f:
        for ligne in f:
            if ligne.startswith("#"):
                continue
            champs = ligne.rstrip("\n").split("\t")
            if len(champs) < 5:
                continue
            derniers[champs[3]] = (int(champs[0]), int(champs[1]), champs[4])
    par_etape = {}
    for sortie, (debut, fin, empreinte) in derniers.items():
        cle = (debut, fin, empreinte)
        if cle not in par_etape or len(sortie) < len(par_etape[cle]):
            par_etape[cle] = sortie
    return {sortie: (debut, fin) for (debut, fin, _), sortie in par_etape.items()}


def genre(sortie):
    if sortie.endswith(".o") or sortie.endswith(".gch"):
        return "compilation"
    if sortie.endswith(".a"):
        return "archive"
    nom = os.path.basename(sortie)
    if "." not in nom or nom.endswith(".so"):
        return "edition"  # executables
    return "autre"


def nom_court(sortie):
    # tests/CMakeFiles/essais_etat.dir/etat/registre_test.cpp.o -> essais_etat: etat/registre_test.cpp
    m = re.match(r"(?:.*/)?CMakeFiles/([^/]+)\.dir/(.*)\.o$", sortie)
    if m:
        return f"{m.group(1)}: {m.group(2)}"
    return sortie


def secondes(ms):
    return f"{ms / 1000:8.1f} s"


def rapport_ninja(dossier, combien=10):
    par_sortie = etapes(dossier)
    if not par_sortie:
        print("  (journal de ninja vide)")
        return
    sommes = {}
    for sortie, (debut, fin) in par_sortie.items():
        sommes.setdefault(genre(sortie), []).append((fin - debut, sortie))
    premier = min(d for d, _ in par_sortie.values())
    dernier = max(f for _, f in par_sortie.values())
    print(f"  durée de la construction (ninja) : {secondes(dernier - premier)}")
    for g in ("compilation", "edition", "archive", "autre"):
        liste = sommes.get(g, [])
        total = sum(d for d, _ in liste)
        print(f"  {g:12} {len(liste):4} étapes, somme {secondes(total)}")
    for g, titre in (("compilation", "unités de traduction"), ("edition", "éditions de liens")):
        liste = sorted(sommes.get(g, []), reverse=True)[:combien]
        print(f"  les {len(liste)} plus lentes des {titre} :")
        for duree, sortie in liste:
            print(f"    {secondes(duree)}  {nom_court(sortie)}")


def rapport_ctest(fichier, combien=10):
    """ctest's lines "1/554 Test   #12: essais_etat.Registre.X ....   Passed    1.23 sec"."""
    motif = re.compile(r"Test\s+#\d+: (\S+) \.+\s*(?:\*+)?(\w[\w ]*?)\s+([\d.]+) sec")
    essais = []
    resume = ""
    with open(fichier, encoding="utf-8", errors="replace") as f:
        for ligne in f:
            m = motif.search(ligne)
            if m:
                essais.append((float(m.group(3)), m.group(1), m.group(2)))
            elif "tests passed" in ligne or "Total Test time" in ligne:
                resume += "  " + ligne.strip() + "\n"
    total = sum(d for d, _, _ in essais)
    print(resume, end="")
    print(f"  {len(essais)} essais, somme de leurs durées {total:.1f} s")
    print(f"  les {min(combien, len(essais))} essais les plus lents :")
    for duree, nom, etat in sorted(essais, reverse=True)[:combien]:
        print(f"    {duree:8.2f} s  {nom}  ({etat})")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage : construction_journal.py <dossier de construction> [sortie de ctest]")
    rapport_ninja(sys.argv[1])
    if len(sys.argv) > 2:
        rapport_ctest(sys.argv[2])
