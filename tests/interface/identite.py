"""The program's fonts and images as they ship: what the pages and the desktop rely on in each file.

Run by ctest (test interface.identite) with Debian's Python and its fontTools and Brotli
(scripts/installer): identite.py SOURCE_FOLDER
"""

import struct
import sys
import unittest
import xml.etree.ElementTree as ET
import zlib
from pathlib import Path

from fontTools.ttLib import TTFont

RACINE = Path(sys.argv.pop(1)) if len(sys.argv) > 1 else Path(__file__).resolve().parents[2]
POLICES = RACINE / "interface" / "polices"
ICONES = RACINE / "icons"

# Every sign the pages' own texts use, and the spaces French number formats put between digits.
SIGNES = ("".join(chr(c) for c in range(0x20, 0x7F)) + "àâçéèêîôùÀÇÉÊœ«»·…→✓×"
          + "\u00a0\u202f")
GRAISSES = [(200, "Extra Light"), (300, "Light"), (400, "Regular"), (500, "Medium"),
            (600, "Semi Bold"), (700, "Bold")]


def pixels_png(chemin):
    """Width, height, IHDR fields and the RGBA rows of an 8-bit RGBA, non-interlaced PNG."""
    octets = chemin.read_bytes()
    if octets[:8] != b"\x89PNG\r\n\x1a\n":
        raise AssertionError(f"{chemin} : pas une PNG")
    morceaux, i = [], 8
    while i < len(octets):
        (n,) = struct.unpack(">I", octets[i:i + 4])
        morceaux.append((octets[i + 4:i + 8], octets[i + 8:i + 8 + n]))
        i += 12 + n
    genre, ihdr = morceaux[0]
    assert genre == b"IHDR"
    largeur, hauteur, profondeur, couleur, _, _, entrelace = struct.unpack(">IIBBBBB", ihdr)
    entete = {"largeur": largeur, "hauteur": hauteur, "profondeur": profondeur,
              "couleur": couleur, "entrelace": entrelace}
    if (profondeur, couleur, entrelace) != (8, 6, 0):
        return entete, None
    brut = zlib.decompress(b"".join(d for g, d in morceaux if g == b"IDAT"))
    pas = largeur * 4
    lignes, precedente = [], bytearray(pas)
    for y in range(hauteur):
        filtre, ligne = brut[y * (pas + 1)], bytearray(brut[y * (pas + 1) + 1:(y + 1) * (pas + 1)])
        for x in range(pas):
            a = ligne[x - 4] if x >= 4 else 0
            b = precedente[x]
            c = precedente[x - 4] if x >= 4 else 0
            if filtre == 1:
                ligne[x] = (ligne[x] + a) & 0xFF
            elif filtre == 2:
                ligne[x] = (ligne[x] + b) & 0xFF
            elif filtre == 3:
                ligne[x] = (ligne[x] + (a + b) // 2) & 0xFF
            elif filtre == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                ligne[x] = (ligne[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        lignes.append(ligne)
        precedente = ligne
    return entete, lignes


class Polices(unittest.TestCase):
    def test_le_dossier_tient_les_deux_polices_et_leur_licence(self):
        self.assertEqual(sorted(p.name for p in POLICES.iterdir()),
                         ["Inter-Variable.woff2", "InterDisplay-Variable.woff2", "OFL.txt"])
        licence = (POLICES / "OFL.txt").read_text(encoding="utf-8")
        self.assertTrue(licence.startswith("Copyright (c) 2016-2022 The Inter Project Authors"))
        self.assertIn("SIL OPEN FONT LICENSE Version 1.1", licence)
        self.assertIn("Reserved Font Name", licence)

    def test_chaque_police_est_variable_de_200_a_700_et_couvre_les_pages(self):
        for nom in ("Inter-Variable.woff2", "InterDisplay-Variable.woff2"):
            with self.subTest(police=nom):
                chemin = POLICES / nom
                self.assertEqual(chemin.read_bytes()[:4], b"wOF2")
                police = TTFont(chemin)
                self.assertEqual(police.flavor, "woff2")
                # TrueType outlines with their variations, no CFF.
                self.assertIn("glyf", police)
                self.assertIn("gvar", police)
                self.assertNotIn("CFF ", police)
                self.assertNotIn("CFF2", police)

                fvar = police["fvar"]
                self.assertEqual([(a.axisTag, a.minValue, a.defaultValue, a.maxValue)
                                  for a in fvar.axes], [("wght", 200, 400, 700)])
                self.assertEqual(
                    [(i.coordinates["wght"], police["name"].getDebugName(i.subfamilyNameID))
                     for i in fvar.instances], GRAISSES)

                cmap = police.getBestCmap()
                manquants = [s for s in SIGNES if ord(s) not in cmap]
                self.assertEqual(manquants, [])

                # Tabular figures: the feature is there and turns the ten digits into glyphs of
                # one common width in the body's font, where the percentages stand. The source's
                # display cut keeps its own widths under tnum; titles show no figures.
                gsub = police["GSUB"].table
                index = {i for r in gsub.FeatureList.FeatureRecord if r.FeatureTag == "tnum"
                         for i in r.Feature.LookupListIndex}
                self.assertTrue(index, "pas de tnum")
                table = {}
                for i in index:
                    for sous in gsub.LookupList.Lookup[i].SubTable:
                        sous = getattr(sous, "ExtSubTable", sous)
                        table.update(getattr(sous, "mapping", {}))
                chiffres = [cmap[ord(c)] for c in "0123456789"]
                largeurs = {police["hmtx"][table.get(g, g)][0] for g in chiffres}
                self.assertTrue(all(g in table for g in chiffres))
                if nom == "Inter-Variable.woff2":
                    self.assertEqual(len(largeurs), 1, largeurs)


class Images(unittest.TestCase):
    # path, size, round (a mark with a clear rim) or a rounded square (the application icon)
    CAS = ([(RACINE / "interface/marque" / f"{nom}-{t}.png", t, True)
            for nom, t in [("embleme", 24), ("embleme", 48), ("medaillon", 72),
                           ("medaillon", 144)]]
           + [(ICONES / f, t, False)
              for f, t in [("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256)]]
           + [(ICONES / f"hicolor/{t}x{t}/apps/velk-bureau.png", t, False)
              for t in (16, 22, 24, 32, 48, 64, 128, 256, 512)])

    def test_chaque_png_est_rgba_8_bits_non_entrelacee_aux_coins_transparents(self):
        for chemin, taille, rond in self.CAS:
            with self.subTest(image=str(chemin.relative_to(RACINE))):
                entete, lignes = pixels_png(chemin)
                self.assertEqual(entete, {"largeur": taille, "hauteur": taille, "profondeur": 8,
                                          "couleur": 6, "entrelace": 0})
                alpha = lambda x, y: lignes[y][x * 4 + 3]
                bord = taille - 1
                coins = [alpha(x, y) for x, y in [(0, 0), (bord, 0), (0, bord), (bord, bord)]]
                # A round mark leaves its corners wholly clear; the icon's rounded square
                # nearly so at 16 px.
                if rond:
                    self.assertEqual(coins, [0, 0, 0, 0])
                else:
                    self.assertTrue(all(a < 64 for a in coins), coins)
                self.assertEqual(alpha(taille // 2, taille // 2), 255)

    def test_le_dossier_des_marques_ne_tient_que_les_quatre_images(self):
        self.assertEqual(sorted(p.name for p in (RACINE / "interface/marque").iterdir()),
                         ["embleme-24.png", "embleme-48.png", "medaillon-144.png",
                          "medaillon-72.png"])

    def test_l_icone_vectorielle_est_un_svg_carre(self):
        svg = ET.parse(ICONES / "hicolor/scalable/apps/velk-bureau.svg").getroot()
        self.assertEqual(svg.tag, "{http://www.w3.org/2000/svg}svg")
        self.assertEqual(svg.get("viewBox"), "0 0 1024 1024")


if __name__ == "__main__":
    unittest.main(verbosity=2)
