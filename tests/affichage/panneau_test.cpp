// The panel page itself in the real "envois" window: served from the program's assets, it runs
// its start sequence through the dispatcher and repaints its banner on an emitted event.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "app/barre.hpp"
#include "commandes/commandes.hpp"
#include "noyau/appli.hpp"
#include "outils_affichage.hpp"

namespace velk {
namespace {

using namespace essais_affichage;
using nlohmann::json;

constexpr auto LIMITE = std::chrono::seconds(120);

// What the page shows, as one object; null while the page is not there yet.
constexpr const char* LECTURE = R"js((() => {
  const t = (id) => { const e = document.getElementById(id); return e && !e.hidden ? e.textContent : null; };
  if (!document.getElementById("version")) return null;
  return { titre: document.title, poste: t("poste"), qui: t("qui"), version: t("version"),
    bandeau: t("bandeau"), vide: t("vide"), accueil: t("accueil") === null ? null : t("accueil-ou") };
})())js";

// The banner's text colour (`--attention`), which nothing else on the panel draws.
constexpr const char* COULEUR_BANDEAU = "#E0A44A";

constexpr const char* COUPE = "Pas de réseau depuis 3 minutes. VELK repartira tout seul au retour.";

TEST(PanneauGtk, LePanneauDemandeSaVersionAuProgrammeEtRepeintSonBandeau) {
    // Shared with the shell's callbacks: made before the shell, gone after it.
    std::mutex m;
    std::optional<json> lu;
    std::atomic<bool> lecture_en_cours{false};
    int etape = 0;
    std::optional<json> avant_coupure;
    bool capture = false;

    soutien::DossierTemporaire dossier;
    auto coquille = plateforme::gtk::creer_coquille({}, options_dans(dossier));
    auto reglages = app::Reglages::depuis_construction();
    app::Appli appli(*coquille, dossier / "donnees", reglages);
    coquille->sur_ressources(actif);
    coquille->sur_commande(commandes::gestionnaire(appli), controle_pour(reglages.adresse_site));

    const auto lire = [&] {
        if (lecture_en_cours.exchange(true)) {
            return;
        }
        coquille->evaluer_script("envois", LECTURE, [&](Resultat<std::string> r) {
            std::lock_guard v(m);
            if (r) {
                auto j = json::parse(*r, nullptr, false);
                if (j.is_object()) {
                    lu = std::move(j);
                }
            }
            lecture_en_cours = false;
        });
    };

    auto issue = tourner(
        *coquille, [&] { return coquille->creer_fenetre(main::reglages_fenetre_envois()); },
        [&] {
            lire();
            std::optional<json> vu;
            {
                std::lock_guard v(m);
                vu = lu;
            }
            if (!vu) {
                return false;
            }
            if (etape == 0 && (*vu)["version"] == "VELK 1.6.12") {
                avant_coupure = vu;
                (void)coquille->emettre("reseau", R"({"en_ligne":false,"coupe_depuis":150})");
                etape = 1;
                return false;
            }
            if (etape == 1 && (*vu)["bandeau"] == COUPE) {
                capture = capturer_avec("panneau-envois.png", COULEUR_BANDEAU);
                return true;
            }
            return false;
        },
        LIMITE);
    std::lock_guard v(m);
    ASSERT_TRUE(issue.a_temps) << "vu : " << (lu ? lu->dump() : "rien");
    // No main window: nobody signed in, nothing queued, the network there until the event; a
    // first run, so the welcome with the program's own phrase.
    EXPECT_EQ(*avant_coupure, json::parse(R"({"titre":"VELK, ce PC","poste":"Ce PC",
        "qui":"non connecté","version":"VELK 1.6.12","bandeau":null,
        "vide":"Glisse un dossier de pistes sur la fenêtre VELK.",
        "accueil":"Tu retrouveras ce panneau par l'icône VELK dans la zone de notification, près de l'horloge."})"));
    EXPECT_TRUE(capture);
}

} // namespace
} // namespace velk
