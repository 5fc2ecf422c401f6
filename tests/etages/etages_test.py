#!/usr/bin/env python3
"""The floors check (scripts/etages) on the small tree beside this file, whose ETAGES lists one
exception and nothing still to move: each case gives the lines added to that file's last section
(or a change to it) and what the check must say."""
import os
import subprocess
import sys
import tempfile
import unittest

ICI = os.path.dirname(os.path.abspath(__file__))
ARBRE = os.path.join(ICI, "arbre")
SCRIPT = os.path.join(ICI, "..", "..", "scripts", "etages")
with open(os.path.join(ARBRE, "ETAGES"), encoding="utf-8") as f:
    ETAGES = f.read()

CONTRE = ["etat/journal.cpp -> service/session.hpp",
          "service/session.cpp -> <sys/stat.h>",
          "service/session.cpp -> app/fenetre.hpp"]


def verifier(etages):
    with tempfile.TemporaryDirectory() as dossier:
        chemin = os.path.join(dossier, "ETAGES")
        with open(chemin, "w", encoding="utf-8") as f:
            f.write(etages)
        fini = subprocess.run([sys.executable, SCRIPT, ARBRE, chemin], capture_output=True,
                              text=True, check=False)
    return fini.returncode, fini.stdout + fini.stderr


class Etages(unittest.TestCase):
    def test_chaque_inclusion_contre_les_etages_est_nommee(self):
        code, sortie = verifier(ETAGES)
        self.assertEqual(code, 1, sortie)
        attendus = {
            "etat/journal.cpp: inclut service/session.hpp": "service/ est au-dessus de etat/",
            "service/session.cpp: inclut <sys/stat.h>": "en-tête du système hors de plateforme/linux/",
            "service/session.cpp: inclut app/fenetre.hpp": "seuls app/, main.cpp incluent app/",
        }
        for debut, raison in attendus.items():
            self.assertIn(f"{os.path.normpath(ARBRE)}/{debut} contre les étages : {raison}",
                          sortie)
        # The allowed ones: the Linux folder's system headers, main.cpp on app/ and on the
        # reserved Linux folder, the listed exception, includes downwards.
        self.assertIn("3 inclusion(s) contre les étages", sortie)

    def test_les_cas(self):
        cas = [
            # (lines of [a deplacer], change to the file, exit status, words of the output)
            ("listées, elles passent en restant affichées", CONTRE, None, 0,
             ["encore à déplacer : service/session.cpp -> <sys/stat.h>",
              "0 inclusion(s) contre les étages, 3 encore à déplacer"]),
            ("une seule oubliée fait échouer", CONTRE[1:], None, 1,
             ["journal.cpp: inclut service/session.hpp", "1 inclusion(s)"]),
            ("une ligne périmée fait échouer", CONTRE + ["etat/journal.cpp -> socle/horloge.hpp"],
             None, 1, ["« etat/journal.cpp -> socle/horloge.hpp » est dans [a deplacer] mais"]),
            ("une exception sans objet fait échouer", CONTRE,
             ("service/session.hpp -> plateforme/linux/fichiers.hpp",
              "service/session.hpp -> etat/journal.hpp"), 1,
             ["« service/session.hpp -> etat/journal.hpp » est dans [exceptions]"]),
            ("un dossier qu'aucun étage ne nomme fait échouer", CONTRE, ("\nservice\n", "\n"), 1,
             ["service/session.cpp: dans un dossier qu'aucun étage ne nomme"]),
            ("une ligne en double fait échouer", CONTRE + CONTRE[:1], None, 1,
             ["y est deux fois"]),
        ]
        for nom, lignes, changement, code_attendu, mots in cas:
            with self.subTest(nom):
                etages = ETAGES + "".join(ligne + "\n" for ligne in lignes)
                if changement:
                    self.assertIn(changement[0], etages)
                    etages = etages.replace(changement[0], changement[1], 1)
                code, sortie = verifier(etages)
                self.assertEqual(code, code_attendu, sortie)
                for m in mots:
                    self.assertIn(m, sortie)

    def test_une_exception_dit_sa_raison(self):
        code, sortie = verifier(ETAGES.replace("  # the session's type is the platform's own", ""))
        self.assertNotEqual(code, 0)
        self.assertIn("une exception dit sa raison", sortie)


if __name__ == "__main__":
    unittest.main()
