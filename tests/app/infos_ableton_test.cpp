// The once-per-data-folder repair of the Live folders' project info, on temporary roots.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/infos_ableton.hpp"
#include "bibliotheque/infos_ableton.hpp"
#include "etat/chemins.hpp"
#include "etat/disque.hpp"
#include "miroir/etat_miroir.hpp"
#include "service/outils_service.hpp"
#include "socle/horloge.hpp"
#include "socle/runtime.hpp"
#include "soutien/appli_essai.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/textes_essai.hpp"

namespace velk::logiciels {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view LIGNE = "dossier(s) sans « Ableton Project Info » réparés";

struct InfosAbleton : ::testing::Test {
    socle::horloge::Manuelle manuelle;
    soutien::DossierTemporaire racines;
    soutien::AppliEssai essai;

    void TearDown() override { disque::refuser_ecriture_pour_essai({}); }

    fs::path projet(const std::string& relatif) {
        return racines.ecrire(relatif + "/" + fs::path(relatif).filename().string() + ".als", "set")
            .parent_path();
    }
    void miroir(const std::string& org, const fs::path& racine, bool actif) {
        miroir::EtatMiroir etat;
        etat.org = org;
        etat.racine = racine.string();
        etat.actif = actif;
        miroir::ecrire_etat(essai.donnees() / fmt::format("miroir-{}.json", org), etat);
    }
    fs::path marqueur() const { return essai.donnees() / std::string(MARQUEUR_INFOS_ABLETON); }
    // The task through its 90 s wait.
    void reparer() {
        socle::Runtime runtime{essais_service::options_runtime()};
        auto fin = essais_service::demarrer(runtime, reparer_infos_ableton(essai.appli));
        const bool avant = fs::exists(marqueur());
        ASSERT_TRUE(manuelle.attendre_dormeurs(1));
        manuelle.avancer(89s);
        EXPECT_EQ(fs::exists(marqueur()), avant);
        manuelle.avancer(1s);
        ASSERT_EQ(fin.wait_for(20s), std::future_status::ready);
        fin.get();
    }
    std::size_t lignes(std::string_view texte) const {
        return soutien::occurrences(essai.journal(), texte);
    }
};

TEST_F(InfosAbleton, ChaqueDossierDesRacinesUneFoisEtLaRacineDuStudioMemeEteinte) {
    const auto a = racines.chemin() / "A";
    const auto interieur = projet("A/B/Chanson");
    const auto autre = projet("A/Autre");
    const auto bloque = projet("A/Bloque");
    const auto client = projet("S/Client/Session");
    miroir("org-a", a, false);
    miroir("org-b", a / "B", true); // inside the first root: its folder is found from "A" first
    std::ofstream(essai.donnees() / "studio-artists.json")
        << nlohmann::json{{"racine", (racines.chemin() / "S").string()}, {"actif", false}}.dump();
    disque::refuser_ecriture_pour_essai(
        [bloque](const fs::path& p) -> std::optional<std::error_code> {
            if (chemins::commence_par(p, bloque)) {
                return std::make_error_code(std::errc::read_only_file_system);
            }
            return std::nullopt;
        });

    reparer();
    const auto marque = nlohmann::json::parse(soutien::DossierTemporaire::lire(marqueur()));
    EXPECT_EQ(marque,
              (nlohmann::json{{"reparés", {autre.string(), interieur.string(), client.string()}}}));
    for (const auto& d : {interieur, autre, client}) {
        EXPECT_TRUE(bibliotheque::a_des_infos_ableton(d)) << d;
    }
    EXPECT_FALSE(bibliotheque::a_des_infos_ableton(bloque));
    EXPECT_EQ(lignes(fmt::format("projets Ableton : 3 {}", LIGNE)), 1U) << essai.journal();
}

TEST_F(InfosAbleton, UnMarqueurQuelconqueArreteLaReparationEtSansRacineRienNEstRepare) {
    // No root at all: the marker says so and the line gives 0.
    reparer();
    EXPECT_EQ(soutien::DossierTemporaire::lire(marqueur()), R"({"reparés":[]})");
    EXPECT_EQ(lignes(fmt::format("projets Ableton : 0 {}", LIGNE)), 1U) << essai.journal();

    // A marker present, even empty or not JSON, stops the next start.
    const auto dossier = projet("M/Chanson");
    miroir("org-m", racines.chemin() / "M", true);
    for (const std::string contenu : {"", "pas du json"}) {
        std::ofstream(marqueur()) << contenu;
        reparer();
        EXPECT_EQ(soutien::DossierTemporaire::lire(marqueur()), contenu);
    }
    EXPECT_FALSE(bibliotheque::a_des_infos_ableton(dossier));
    EXPECT_EQ(lignes("projets Ableton :"), 1U);
}

} // namespace
} // namespace velk::logiciels
