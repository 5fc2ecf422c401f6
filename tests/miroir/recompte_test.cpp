// The upload-state line of one linked project folder, counted as the mirror counts it.

#include "miroir/recompte.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "etat/chemins.hpp"
#include "soutien/dossier_temporaire.hpp"

namespace velk::miroir {
namespace {

namespace fs = std::filesystem;

// Whole seconds, the unit used for the times in both the journal and the registry entries below;
// the nanoseconds of the file are dropped.
std::uint64_t secondes(const fs::path& chemin) {
    struct stat etat {};
    EXPECT_EQ(::stat(chemin.c_str(), &etat), 0);
    return static_cast<std::uint64_t>(etat.st_mtim.tv_sec);
}

// Five files are counted, each in a different situation: known to the journal, known to the
// registry, changed since its record, recorded without a file id, and known to neither.
TEST(LigneDuDossier, CompteChaqueFichierEtCeuxQueLeJournalOuLeRegistreSaventLaBas) {
    soutien::DossierTemporaire t;
    const auto dossier = t / "Nuit";
    const auto par_le_miroir = t.ecrire("Nuit/Nuit.als", "set");
    const auto par_la_file = t.ecrire("Nuit/Prises/voix.wav", "RIFF voix");
    const auto change_depuis = t.ecrire("Nuit/basse.wav", "RIFF basse");
    const auto sans_fichier = t.ecrire("Nuit/kick.wav", "RIFF kick");
    const auto jamais = t.ecrire("Nuit/Prises/neuf.wav", "RIFF neuf");
    // What no upload sends is not counted: a name deposits leave aside, a render of the program.
    t.ecrire("Nuit/.cache", "x");
    t.ecrire("Nuit/VELK Rendu 1/mix.wav", "RIFF mix");
    // An empty file is left out of the count as well.
    t.ecrire("Nuit/vide.wav", "");

    IndexFaits journal;
    journal[chemins::texte_de(par_le_miroir)] = {3, secondes(par_le_miroir)};
    registre::Fichiers registre;
    const auto fiche = [](const fs::path& f, std::string fichier, std::uint64_t modifie) {
        registre::Fiche r;
        r.fichier = std::move(fichier);
        r.taille = fs::file_size(f);
        r.modifie = modifie;
        return r;
    };
    registre[registre::cle_de(par_la_file)] = fiche(par_la_file, "f2", secondes(par_la_file));
    // The recorded time is one second behind the disk, so the record describes an older content
    // and the file still has to go up.
    registre[registre::cle_de(change_depuis)] =
        fiche(change_depuis, "f3", secondes(change_depuis) - 1);
    // Size and time match, but the empty file id means that nothing on the service answers to this
    // record.
    registre[registre::cle_de(sans_fichier)] = fiche(sans_fichier, "", secondes(sans_fichier));
    (void)jamais;

    const auto l = ligne_du_dossier(dossier, "p1", journal, registre);
    EXPECT_EQ(l.projet, "p1");
    EXPECT_EQ(l.dossier, dossier.string());
    EXPECT_EQ(l.fichiers, 5U);
    // In order: "set" 3, "RIFF voix" 9, "RIFF basse" 10, "RIFF kick" 9 and "RIFF neuf" 9, 40 bytes
    // in all. The uploaded part is the first two, 12 bytes.
    EXPECT_EQ(l.octets, 3U + 9 + 10 + 9 + 9);
    EXPECT_EQ(l.montes, 2U);
    EXPECT_EQ(l.octets_montes, 3U + 9);
    EXPECT_EQ(l.etat, "en_attente");

    // Gives the three remaining files a matching record with an id, which takes the count from 2
    // to 5 and the state to "fini".
    for (const auto& f : {change_depuis, sans_fichier, jamais}) {
        registre[registre::cle_de(f)] = fiche(f, "f", secondes(f));
    }
    const auto fini = ligne_du_dossier(dossier, "p1", journal, registre);
    EXPECT_EQ(fini.montes, 5U);
    EXPECT_EQ(fini.etat, "fini");
    // A folder that does not exist has nothing waiting, so it is "fini" too.
    EXPECT_EQ(ligne_du_dossier(t / "Absent", "p1", journal, registre).etat, "fini");
}

} // namespace
} // namespace velk::miroir
