#include <gtest/gtest.h>

#include "alertes/session_essai.hpp"
#include "service/reseau.hpp"
#include "service_local/programme_local.hpp"
#include "socle/horloge.hpp"
#include "soutien/attendre.hpp"
#include "soutien/serveur_brut.hpp"
#include "soutien/serveur_temps_reel.hpp"
#include "soutien/textes_essai.hpp"

namespace velk::alertes {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

void poser_repere(app::Appli& appli, std::string repere) {
    auto& etat = appli.etat<Alertes>();
    std::lock_guard v(etat.verrou_dernier_vu);
    etat.dernier_vu = std::move(repere);
}

std::optional<std::string> repere(app::Appli& appli) {
    auto& etat = appli.etat<Alertes>();
    std::lock_guard v(etat.verrou_dernier_vu);
    return etat.dernier_vu;
}

TEST(Releve, AttentesDeLaBoucle) {
    // Three runs that fail before their join: 3 s, 6 s, then the fallback.
    std::uint32_t echecs = 0;
    std::vector<std::optional<std::chrono::seconds>> attentes;
    for (int i = 0; i < 3; ++i) {
        echecs = echecs_apres(echecs, false);
        attentes.push_back(attente_apres_ecoute(echecs));
    }
    EXPECT_EQ(attentes, (std::vector<std::optional<std::chrono::seconds>>{3s, 6s, std::nullopt}));
    // A run that got its join out brings the count back to 1, whatever it was.
    EXPECT_EQ(echecs_apres(7, true), 1u);
    EXPECT_EQ(attente_apres_ecoute(echecs_apres(7, true)), 3s);
    EXPECT_EQ(attente_apres_ecoute(0), 3s);
}

// The service refuses every join for an hour of moved time: the waits grow to the ten-minute
// fallback (one connection every ten minutes), the journal says it a few times, and the error
// report gets the refusal once.
TEST(Releve, UneHeureDeJonctionsRefusees) {
    socle::horloge::Manuelle horloge;
    soutien::OptionsTempsReel o;
    o.certificat = certificat_reference();
    o.refuser_rejoindre = true;
    soutien::ServeurTempsReel serveur(o);
    Banc banc(serveur.port());
    poser_repere(banc.essai.appli, "2026-01-01T00:00:00Z");
    banc.runtime.lancer(veiller(banc.essai.appli));
    // Back in its wait once every connection got its join out and nothing moves any more.
    const auto au_repos = [&] {
        for (;;) {
            const auto c = serveur.connexions();
            const auto r = serveur.recus().size();
            const auto t = banc.rest.tetes().size();
            if (!horloge.attendre_dormeurs(1)) {
                return false;
            }
            std::this_thread::sleep_for(100ms);
            if (c == r && c == serveur.connexions() && r == serveur.recus().size() &&
                t == banc.rest.tetes().size() && horloge.dormeurs() == 1) {
                return true;
            }
        }
    };
    ASSERT_TRUE(au_repos());
    std::vector<int> connexions_aux_secondes;
    std::size_t vues = serveur.connexions();
    for (int seconde = 1; seconde <= 3600; ++seconde) {
        horloge.avancer(1s);
        if (horloge.dormeurs() == 0) {
            ASSERT_TRUE(au_repos()) << seconde;
        }
        if (serveur.connexions() != vues) {
            vues = serveur.connexions();
            connexions_aux_secondes.push_back(seconde);
        }
    }
    EXPECT_EQ(connexions_aux_secondes, (std::vector<int>{3, 9, 609, 1209, 1809, 2409, 3009}));
    const auto j = banc.essai.journal();
    EXPECT_EQ(soutien::occurrences(j, "écoute interrompue"), 1u) << j;
    EXPECT_EQ(soutien::occurrences(j, "écoute en repli"), 1u) << j;
    EXPECT_EQ(soutien::occurrences(j, "écoute ouverte"), 0u) << j;
    EXPECT_LE(soutien::occurrences(j, "\n"), 6u) << j;
    std::ifstream f(banc.essai.donnees() / "erreurs-a-envoyer.jsonl");
    std::string file((std::istreambuf_iterator<char>(f)), {});
    EXPECT_EQ(soutien::occurrences(file, "abonnement refusé"), 1u) << file;
}

// The request as it goes out: the pairs in their order, form-encoded ("+" as %2B).
TEST(Releve, OrdreDeLaRequete) {
    soutien::ServeurBrut serveur(200, "application/json", "[]", certificat_reference());
    Banc banc(1, std::string(UTILISATEUR), fmt::format("localhost:{}", serveur.port()));
    poser_repere(banc.essai.appli, "2026-01-01T00:00:00+00:00");
    const auto r = attendre_tache(banc.runtime, relever(banc.essai.appli, true));
    ASSERT_TRUE(r) << r.error();
    const auto tetes = serveur.tetes();
    ASSERT_EQ(tetes.size(), 1u);
    EXPECT_TRUE(tetes[0].starts_with(
        "GET /rest/v1/notifications?select=id%2Ctype%2Ctitle%2Cbody%2Clink%2Ccreated_at"
        "&read_at=is.null&created_at=gt.2026-01-01T00%3A00%3A00%2B00%3A00"
        "&order=created_at.asc&limit=50 HTTP/1.1\r\n"))
        << tetes[0];
    EXPECT_NE(tetes[0].find("apikey: " + cle_publique()), std::string::npos);
    EXPECT_NE(tetes[0].find("Authorization: Bearer " + jeton("1")), std::string::npos);
    EXPECT_NE(
        banc.essai.journal().find("rattrapage depuis 2026-01-01T00:00:00+00:00 : 0 nouvelle(s)"),
        std::string::npos);
}

TEST(Releve, StatutRefuseEtCorpsQuiNEstPasUnTableau) {
    {
        soutien::ServeurBrut serveur(401, "application/json", R"({"message":"JWT expired"})",
                                     certificat_reference());
        Banc banc(1, std::string(UTILISATEUR), fmt::format("localhost:{}", serveur.port()));
        poser_repere(banc.essai.appli, "x");
        const auto r = attendre_tache(banc.runtime, relever(banc.essai.appli, true));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Le site a répondu 401 Unauthorized");
        // An answer: the network is found, not lost. (A cut recorded before would start the
        // session check of a network that comes back, which outlives this test's shell.)
        EXPECT_TRUE(reseau::en_ligne(banc.essai.appli));
    }
    {
        soutien::ServeurBrut serveur(200, "application/json", R"({"id":"a","title":"t"})",
                                     certificat_reference());
        Banc banc(1, std::string(UTILISATEUR), fmt::format("localhost:{}", serveur.port()));
        poser_repere(banc.essai.appli, "x");
        const auto r = attendre_tache(banc.runtime, relever(banc.essai.appli, false));
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with("réponse illisible : ")) << r.error();
        EXPECT_TRUE(banc.essai.coquille.notifications().empty());
    }
}

// Against the stand-in: the first poll only places the marker; 60 unread notifications come
// as 50, then the 10 after the newest of them.
TEST(Releve, PremierRepereEtSoixanteLignesEnDeuxReleves) {
    soutien::DossierTemporaire dossier;
    essais::ServiceLocal s(dossier.chemin() / "service");
    const auto u = s.creer_utilisateur("releve@velk.local");
    auto essai = essais::appli_sur(s);
    essais::connecter(s, *essai, "releve@velk.local");
    socle::Runtime runtime{{"essai-releve", 2, 1, {}}};

    ASSERT_TRUE(attendre_tache(runtime, relever(essai->appli, true)));
    const auto premier = repere(essai->appli);
    ASSERT_TRUE(premier);
    EXPECT_NE(essai->journal().find("premier lancement : le repère est posé à maintenant"),
              std::string::npos);
    EXPECT_TRUE(fs::exists(essai->donnees() / FICHIER_ETAT));
    // The stand-in compares timestamps as text: a marker of another form within the same
    // second could hide rows, so the rest starts from a plainly older one.
    const std::string ancien = "2000-01-01T00:00:00Z";
    poser_repere(essai->appli, ancien);

    std::vector<std::string> ids;
    for (int i = 0; i < 60; ++i) {
        ids.push_back(
            s.controle("POST", "notifications",
                       {{"utilisateur", u["id"]}, {"titre", fmt::format("N{}", i)}})["id"]);
    }
    ASSERT_TRUE(attendre_tache(runtime, relever(essai->appli, false)));
    auto r = recentes(essai->appli);
    ASSERT_EQ(r.size(), RECENTES_MAX);
    EXPECT_EQ(r.front().id, ids[0]);
    EXPECT_NE(essai->journal().find(fmt::format("rattrapage depuis {} : 50 nouvelle(s)", ancien)),
              std::string::npos);
    const auto notes = essai->coquille.notifications();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].corps, "50 nouvelles notifications.");

    ASSERT_TRUE(attendre_tache(runtime, relever(essai->appli, false)));
    r = recentes(essai->appli);
    EXPECT_EQ(r.front().id, ids[50]);
    EXPECT_EQ(r[9].id, ids[59]);
    EXPECT_EQ(essai->coquille.notifications().size(), 2u);
}

// End to end: a notification inserted on the service reaches the desktop through the realtime
// listener, once; the next catch-up poll does not announce it again.
TEST(Releve, DeLInsertionALaBanniere) {
    soutien::DossierTemporaire dossier;
    essais::ServiceLocal s(dossier.chemin() / "service");
    ASSERT_GT(s.port_temps_reel(), 0);
    ::setenv("VELK_DOMAINE_TEMPS_REEL", fmt::format("localhost:{}", s.port_temps_reel()).c_str(),
             1);
    const auto u = s.creer_utilisateur("direct@velk.local");
    soutien::OptionsAppliEssai options;
    options.reglages.adresse_site = s.site();
    options.reglages.domaine_base = fmt::format("localhost:{}", s.port());
    options.reglages.autorite_supplementaire = soutien::AutoriteEssai::fichier_principal().string();
    soutien::AppliEssai essai(std::move(options));
    plateforme::ReglagesFenetre fenetre;
    fenetre.etiquette = std::string(acces::FENETRE_PRINCIPALE);
    fenetre.prendre_focus = false;
    ASSERT_TRUE(essai.coquille.creer_fenetre(fenetre));
    essais::connecter(s, essai, "direct@velk.local");
    {
        socle::Runtime runtime{{"essai-veille", 2, 1, {}}};
        runtime.lancer(veiller(essai.appli));
        ASSERT_TRUE(soutien::attendre_que(
            [&] {
                return essai.journal().find("écoute ouverte sur les notifications") !=
                       std::string::npos;
            },
            30s))
            << essai.journal();
        s.controle("POST", "notifications",
                   {{"utilisateur", u["id"]}, {"titre", "Direct"}, {"corps", "Bonjour"}});
        ASSERT_TRUE(
            soutien::attendre_que([&] { return !essai.coquille.notifications().empty(); }, 10s));
        const auto notes = essai.coquille.notifications();
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_EQ(notes[0].titre, "Direct");
        EXPECT_EQ(notes[0].corps, "Bonjour");
        auto nouvelles = [&] {
            int n = 0;
            for (const auto& e : essai.coquille.evenements()) {
                n += e.nom == EVENEMENT_NOUVELLES;
            }
            return n;
        };
        EXPECT_TRUE(soutien::attendre_que([&] { return nouvelles() >= 1; }, 10s));
        EXPECT_EQ(nouvelles(), 1);
        ASSERT_TRUE(attendre_tache(runtime, relever(essai.appli, true)));
        EXPECT_EQ(essai.coquille.notifications().size(), 1u);
        // The task never ends: the stand-in goes away, and the run time stops it in its wait.
        s.arreter();
        EXPECT_TRUE(soutien::attendre_que(
            [&] { return essai.journal().find("écoute interrompue (1)") != std::string::npos; },
            30s));
    }
}

// A notification written after the catch-up poll and before the join is pushed to no one: the
// poll that follows the join shows it, once. One pushed later is shown too, and leaves the
// marker where the poll put it.
TEST(Releve, UneNotificationEntreLeReleveEtLaJonction) {
    soutien::DossierTemporaire dossier;
    essais::ServiceLocal s(dossier.chemin() / "service");
    ASSERT_GT(s.port_temps_reel(), 0);
    ::setenv("VELK_DOMAINE_TEMPS_REEL", fmt::format("localhost:{}", s.port_temps_reel()).c_str(),
             1);
    const auto u = s.creer_utilisateur("fenetre@velk.local");
    soutien::OptionsAppliEssai options;
    options.reglages.adresse_site = s.site();
    options.reglages.domaine_base = fmt::format("localhost:{}", s.port());
    options.reglages.autorite_supplementaire = soutien::AutoriteEssai::fichier_principal().string();
    soutien::AppliEssai essai(std::move(options));
    plateforme::ReglagesFenetre fenetre;
    fenetre.etiquette = std::string(acces::FENETRE_PRINCIPALE);
    fenetre.prendre_focus = false;
    ASSERT_TRUE(essai.coquille.creer_fenetre(fenetre));
    essais::connecter(s, essai, "fenetre@velk.local");
    socle::Runtime runtime{{"essai-fenetre", 2, 1, {}}};

    // The first poll: no notification yet, the marker is the service's start of time.
    ASSERT_TRUE(attendre_tache(runtime, relever(essai.appli, true)));
    EXPECT_EQ(repere(essai.appli), "1970-01-01T00:00:00Z");
    const std::string dans_la_fenetre = s.controle(
        "POST", "notifications", {{"utilisateur", u["id"]}, {"titre", "Entre-deux"}})["id"];
    // The stand-in pushes new rows every 50 ms to the channels joined then: none yet.
    std::this_thread::sleep_for(300ms);
    bool ouvert = false;
    auto promesse = std::make_shared<std::promise<std::string>>();
    auto fin = promesse->get_future();
    runtime.lancer(
        [](app::Appli& a, bool* o,
           std::shared_ptr<std::promise<std::string>> p) -> boost::asio::awaitable<void> {
            p->set_value(co_await ecouter_temps_reel(a, *o));
        }(essai.appli, &ouvert, promesse));
    ASSERT_TRUE(
        soutien::attendre_que([&] { return essai.coquille.notifications().size() == 1; }, 20s))
        << essai.journal();
    EXPECT_EQ(essai.coquille.notifications()[0].titre, "Entre-deux");
    // The poll moves the marker once it has announced what it read.
    ASSERT_TRUE(soutien::attendre_que(
        [&] { return repere(essai.appli) != std::optional<std::string>("1970-01-01T00:00:00Z"); },
        10s));
    const auto apres_releve = repere(essai.appli);

    s.controle("POST", "notifications", {{"utilisateur", u["id"]}, {"titre", "En direct"}});
    ASSERT_TRUE(
        soutien::attendre_que([&] { return essai.coquille.notifications().size() == 2; }, 20s));
    EXPECT_EQ(essai.coquille.notifications()[1].titre, "En direct");
    EXPECT_EQ(repere(essai.appli), apres_releve);
    EXPECT_EQ(recentes(essai.appli).size(), 2u);
    EXPECT_EQ(recentes(essai.appli)[1].id, dans_la_fenetre);
    s.arreter();
    ASSERT_EQ(fin.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(ouvert);
}

} // namespace
} // namespace velk::alertes
