// The holds of the watcher of local changes: the places a move touches stay out of the sort
// while it runs and ten seconds after, and the batches wait until the last tidying ends.

#include "suivi/rangement_retenue.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "etat/registre.hpp"
#include "plateforme/entree_disque.hpp"
#include "socle/horloge.hpp"
#include "soutien/appli_essai.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "suivi/suivi_mac.hpp"
#include "suivi/suivi_mac_controle.hpp"

namespace velk::rangement {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(RetenueDe, LeCheminSesDescendantsEtSesAscendantsDixSecondesApres) {
    socle::horloge::Manuelle manuelle;
    std::optional<RetenueDe> tenue(std::in_place, "/m/Suivi/en cours/Demo");
    for (const auto* retenu : {"/m/Suivi/en cours/Demo", "/m/Suivi/en cours/Demo/a.wav",
                               "/m/Suivi/en cours", "/m/Suivi"}) {
        EXPECT_TRUE(chemin_retenu(retenu)) << retenu;
    }
    for (const auto* libre :
         {"/m/Suivi/en cours/Demo 2", "/m/Suivi/en cours/Autre/a.wav", "/m/Suivi/en cours/Dem"}) {
        EXPECT_FALSE(chemin_retenu(libre)) << libre;
    }
    tenue.reset();
    manuelle.avancer(9s);
    EXPECT_TRUE(chemin_retenu("/m/Suivi/en cours/Demo/a.wav"));
    manuelle.avancer(1s);
    EXPECT_FALSE(chemin_retenu("/m/Suivi/en cours/Demo/a.wav"));
    EXPECT_FALSE(chemin_retenu("/m/Suivi"));
}

// Two tidyings at once (adoption and a proposal): the first to end does not free the batches
// while the other still moves folders.
TEST(Retenue, LesLotsAttendentLaFinDeLaDerniere) {
    socle::horloge::Manuelle manuelle;
    std::optional<Retenue> premiere(std::in_place);
    std::optional<Retenue> seconde(std::in_place);
    premiere.reset();
    EXPECT_GT(*suivi_mac::prochain_controle() - socle::horloge::maintenant(), 3000s);
    seconde.reset();
    EXPECT_EQ(*suivi_mac::prochain_controle() - socle::horloge::maintenant(), 10s);
}

// The site renames a registered file: in the instant before the registry follows, the sort
// sees the old path gone and the new one unknown. While the two places are held it leaves
// them; once the hold is over, the same batch is a rename again.
TEST(Retenue, LeTriLaisseLesPlacesDUnDeplacementEnCours) {
    socle::horloge::Manuelle manuelle;
    soutien::AppliEssai essai;
    soutien::DossierTemporaire arbre;
    const fs::path racine = arbre / "Suivi";
    const fs::path ancien = racine / "en cours/P/a.wav";
    const fs::path nouveau = racine / "en cours/P/b.wav";
    fs::create_directories(ancien.parent_path());
    std::ofstream(ancien, std::ios::binary) << "un son";
    registre::Registre registre;
    registre.projets[(racine / "en cours/P").string()] = "p";
    const auto etat = plateforme::examiner_entree(ancien);
    registre::Fiche fiche;
    fiche.fichier = "f1";
    fiche.projet = "p";
    fiche.taille = etat->taille;
    fiche.modifie = etat->modifie;
    fiche.empreinte = "";
    registre.fichiers[ancien.string()] = fiche;
    essai.dossier.ecrire("dossier.json", registre::encoder(registre));

    std::optional<RetenueDe> de(std::in_place, ancien);
    std::optional<RetenueDe> vers(std::in_place, nouveau);
    fs::rename(ancien, nouveau);
    const std::vector<fs::path> lot{ancien, nouveau};
    EXPECT_TRUE(
        suivi_mac::trier_lot(essai.appli, racine, lot, socle::horloge::maintenant()).vide());
    de.reset();
    vers.reset();
    manuelle.avancer(5s);
    EXPECT_TRUE(
        suivi_mac::trier_lot(essai.appli, racine, lot, socle::horloge::maintenant()).vide());
    manuelle.avancer(5s);
    const auto tri = suivi_mac::trier_lot(essai.appli, racine, lot, socle::horloge::maintenant());
    EXPECT_FALSE(tri.vide());
    EXPECT_EQ(tri.disparus.size() + tri.paires.size(), 1U);
}

} // namespace
} // namespace velk::rangement
