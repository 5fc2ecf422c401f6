// The renders page in the real "rendus" window: the program started with --rendus opens the
// window once its set-up hook has returned, and the page's first command goes through the access
// rules to the program's dispatcher, whose answer the page paints.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/entree.hpp"
#include "outils_affichage.hpp"
#include "rendus/rendu.hpp"

namespace velk {
namespace {

using namespace essais_affichage;
using nlohmann::json;

constexpr auto LIMITE = std::chrono::seconds(120);

// The alarm colour (`--mal`), in which both answers show: the refusal in the message line, or
// the state label "erreur" of the older mission.
constexpr const char* COULEUR_ALARME = "#FF9A5A";

// What the page shows, as one object; null while the page is not there yet.
constexpr const char* LECTURE = R"js((() => {
  const m = document.getElementById("message");
  if (!m) return null;
  return { titre: document.title, message: m.textContent, grave: m.classList.contains("grave"),
    missions: [...document.querySelectorAll("#missions .titre")].map((t) => t.textContent),
    vide: !document.getElementById("vide").hidden };
})())js";

// An older rendus.json: one mission that went wrong, which the recent list shows.
rendu::EtatRendus etat_ancien() {
    rendu::Mission m;
    m.id = "m1";
    m.als = "/home/demo/VELK/Album/Nuit blanche.als";
    m.titre = "Nuit blanche";
    m.etat = rendu::EtatMission::erreur;
    m.origine = "auto";
    m.cree = 1765875600;
    m.message = "Un plugin manque.";
    rendu::EtatRendus e;
    e.missions.push_back(m);
    return e;
}

TEST(RendusGtk, LOptionRendusOuvreLaFenetreEtSaPremiereDemandeArriveAuProgramme) {
    soutien::DossierTemporaire dossier;
    dossier.ecrire("donnees/rendus.json", rendu::ecrire_missions(etat_ancien()));

    std::mutex m;
    std::optional<json> lu;
    std::atomic<bool> lecture_en_cours{false};
    std::atomic<bool> arret{false};
    std::atomic<bool> a_temps{false};
    bool capture = false;
    plateforme::Coquille* coquille = nullptr;
    std::thread garde;

    main::Plateforme p;
    p.dossier_donnees = dossier / "donnees";
    p.creer_coquille =
        [&](plateforme::ReglagesCoquille r) -> Resultat<std::unique_ptr<plateforme::Coquille>> {
        auto c = plateforme::gtk::creer_coquille(std::move(r), options_dans(dossier));
        coquille = c.get();
        return c;
    };
    // The program's own wiring, without the subsystems' steps: the window comes after the hook.
    p.preparer = [&](app::Appli& appli) -> Resultat<void> {
        EXPECT_FALSE(appli.coquille().fenetre_existe(acces::FENETRE_RENDUS));
        garde = std::thread([&] {
            const auto echeance = std::chrono::steady_clock::now() + LIMITE;
            while (!arret.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                if (!lecture_en_cours.exchange(true)) {
                    coquille->evaluer_script("rendus", LECTURE, [&](Resultat<std::string> r) {
                        std::lock_guard v(m);
                        if (r) {
                            auto j = json::parse(*r, nullptr, false);
                            if (j.is_object()) {
                                lu = std::move(j);
                            }
                        }
                        lecture_en_cours = false;
                    });
                }
                std::optional<json> vu;
                {
                    std::lock_guard v(m);
                    vu = lu;
                }
                // Answered: either the state painted or the dispatcher's own refusal.
                const bool repondu =
                    vu && ((*vu)["message"] != "" || (*vu)["missions"] != json::array());
                if (repondu) {
                    capture = capturer_avec("rendus.png", COULEUR_ALARME);
                    a_temps = true;
                    coquille->quitter(0);
                    return;
                }
                if (std::chrono::steady_clock::now() >= echeance) {
                    coquille->quitter(99);
                    return;
                }
            }
        });
        return {};
    };

    const int code = main::executer({"velk-bureau", "--rendus"}, std::move(p));
    arret = true;
    if (garde.joinable()) {
        garde.join();
    }
    std::lock_guard v(m);
    ASSERT_TRUE(a_temps) << "vu : " << (lu ? lu->dump() : "rien");
    EXPECT_EQ(code, 0);
    EXPECT_EQ((*lu)["titre"], "Rendus");
    const auto message = (*lu)["message"].get<std::string>();
    EXPECT_EQ(message.find("not allowed by ACL"), std::string::npos) << message;
    // Before the renders commands answer, the dispatcher's refusal, shown as it came; once they
    // do, the mission of the older state file.
    if (message == "Command rendus_etat not found") {
        EXPECT_TRUE((*lu)["grave"].get<bool>());
    } else {
        EXPECT_EQ((*lu)["missions"], json::array({"Nuit blancheUn plugin manque."})) << lu->dump();
    }
    EXPECT_TRUE(capture);
}

} // namespace
} // namespace velk
