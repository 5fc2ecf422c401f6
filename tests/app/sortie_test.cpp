/*
 * Checks which run event puts the registry on disk. A gate holds the background writer while a
 * folder is linked and three run events are sent in order, so the moment dossier.json appears can
 * be tied to the last of them.
 */
#include "app/sortie.hpp"

#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "etat/registre.hpp"
#include "etat/registre_essai.hpp"
#include "plateforme/coquille.hpp"
#include "soutien/appli_essai.hpp"

namespace velk::main {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using plateforme::EvenementExecution;
using plateforme::GenreEvenementExecution;

TEST(Sortie, SeuleLaFinDeLaBoucleEcritLeRegistre) {
    soutien::AppliEssai essai;
    // The writer thread waits for the test: only the run events can write.
    std::promise<void> porte;
    auto ouverte = porte.get_future().share();
    registre::essai::Reglages r;
    // The wait is bounded: the writer goes on after 20 s even if the gate stays shut, so the
    // checks below count only within that time.
    r.pause_ecrivain = [ouverte] { ouverte.wait_for(20s); };
    registre::essai::regler(essai.appli, r);
    fs::create_directories(essai.donnees() / "projet");
    (void)registre::lire(essai.appli);
    registre::lier_dossier(essai.appli, essai.donnees() / "projet", "projet-1");
    const auto fichier = essai.donnees() / "dossier.json";

    sur_evenement(essai.appli, EvenementExecution{GenreEvenementExecution::pret, std::nullopt});
    sur_evenement(essai.appli, EvenementExecution{GenreEvenementExecution::sortie_demandee, 0});
    EXPECT_FALSE(fs::exists(fichier));

    sur_evenement(essai.appli, EvenementExecution{GenreEvenementExecution::sortie, 0});
    // Read before the gate opens; afterwards the writer could have produced the file too.
    EXPECT_NE(soutien::DossierTemporaire::lire(fichier).find("projet-1"), std::string::npos);
    porte.set_value();
}

} // namespace
} // namespace velk::main
