// The panel's actions on the upload queue.

#include <gtest/gtest.h>

#include "envois/envois.hpp"
#include "envois/envois_travailleur.hpp"
#include "envois/service_envois.hpp"
#include "panneau_essai.hpp"

namespace velk {
namespace {

using namespace essais_commandes;
using envois::EtatTache;
using envois::Tache;

Tache tache(std::string id, EtatTache etat, std::string nom = "") {
    Tache t;
    t.id = std::move(id);
    t.nom = nom.empty() ? t.id : std::move(nom);
    t.chemin = "/musique/" + t.nom;
    t.etat = etat;
    return t;
}

std::vector<std::string> noms(const std::vector<Tache>& taches) {
    std::vector<std::string> r;
    for (const auto& t : taches) {
        r.push_back(t.nom);
    }
    return r;
}

// The list is handed out by reference, so a test can replace it without writing or announcing
// anything; only commands do that.
struct File : Panneau {
    using Panneau::Panneau;
    std::vector<Tache>& taches() { return appli.etat<envois::File>().taches; }
    // envois.json as written, and the last list announced to the pages.
    std::vector<Tache> ecrite() {
        // A text that does not read as a queue counts as an empty list, which then fails the
        // comparison with a queue that still has entries.
        return envois::lire_taches(soutien::DossierTemporaire::lire(donnees() / "envois.json"))
            .value_or(std::vector<Tache>{});
    }
    // No event at all gives nullopt, which is distinct from an announced empty list, "[]".
    std::optional<std::string> annoncee() {
        const auto e = evenements(envois::EVENEMENT_FILE);
        return e.empty() ? std::nullopt : std::optional<std::string>(e.back().charge);
    }
};

TEST(FileDuPanneau, RetirerMemeSansCorrespondanceRecritEtAnnonce) {
    File f;
    // Two entries share the identifier "x" in different states; their names tell them apart.
    f.taches() = {tache("a", EtatTache::fait), tache("x", EtatTache::attente, "x1"),
                  tache("b", EtatTache::echec), tache("x", EtatTache::encours, "x2"),
                  tache("c", EtatTache::repere)};
    EXPECT_EQ(f.panneau("retirer", R"({"id":"inconnu"})"), ok("null"));
    EXPECT_EQ(f.taches().size(), 5U);
    EXPECT_EQ(f.ecrite(), f.taches());
    EXPECT_EQ(f.annoncee(), envois::json_taches(f.taches()));

    // Every entry of that identifier, whatever its state; the others keep their order.
    EXPECT_EQ(f.panneau("retirer", R"({"id":"x"})"), ok("null"));
    EXPECT_EQ(noms(f.taches()), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(f.ecrite(), f.taches());
    // Two events for two accepted calls: the removal that matched nothing counts as well.
    EXPECT_EQ(f.evenements(envois::EVENEMENT_ENVOIS).size(), 2U);

    // The argument is refused before the queue is touched, so the number of events stays at two.
    EXPECT_EQ(f.panneau("retirer", R"({"id":null})"),
              refus("invalid args `id` for command `retirer`: invalid type: null, expected a "
                    "string"));
    EXPECT_EQ(f.evenements(envois::EVENEMENT_FILE).size(), 2U);
}

TEST(FileDuPanneau, NettoyerLesEnvoisFaits) {
    File f;
    // With nothing finished to clear, the list stays the same but is still announced.
    f.taches() = {tache("a", EtatTache::attente), tache("b", EtatTache::echec)};
    EXPECT_EQ(f.panneau("nettoyer"), ok("null"));
    EXPECT_EQ(noms(f.taches()), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(f.annoncee(), envois::json_taches(f.taches()));

    f.taches() = {tache("a", EtatTache::fait), tache("b", EtatTache::echec),
                  tache("c", EtatTache::fait), tache("d", EtatTache::repere)};
    EXPECT_EQ(f.panneau("nettoyer"), ok("null"));
    EXPECT_EQ(noms(f.taches()), (std::vector<std::string>{"b", "d"}));
    EXPECT_EQ(f.ecrite(), f.taches());
}

TEST(FileDuPanneau, EnvoyerLesReperes) {
    File f;
    EXPECT_EQ(f.panneau("envoyer_reperes"), ok("0"));
    EXPECT_EQ(f.lignes("0 fichier(s) repéré(s) mis en envoi"), 1U);
    EXPECT_TRUE(f.annoncee());

    // The fields are given unusual values to show which of them the command resets.
    auto vu = tache("a", EtatTache::repere);
    vu.essais = 3;
    vu.message = "refusé";
    vu.depuis = 1700000000;
    vu.envoye = 7;
    f.taches() = {vu, tache("b", EtatTache::echec), tache("c", EtatTache::repere)};
    EXPECT_EQ(f.panneau("envoyer_reperes"), ok("2"));
    // Only the state and the attempts change. The message, the date and the 7 bytes sent must
    // stay, unlike with "relancer", which clears the message and the bytes.
    auto attendu = vu;
    attendu.etat = EtatTache::attente;
    attendu.essais = 0;
    EXPECT_EQ(f.taches()[0], attendu);
    EXPECT_EQ(f.taches()[1].etat, EtatTache::echec);
    EXPECT_EQ(f.taches()[2].etat, EtatTache::attente);
    EXPECT_EQ(f.ecrite(), f.taches());
    EXPECT_EQ(f.lignes("2 fichier(s) repéré(s) mis en envoi"), 1U);
}

// The service holds the upload of the entry until the test lets it go.
struct EnvoiRetenu {
    essais_envois::ServiceEnvois service;
    std::atomic<bool> arrive{false};
    std::atomic<bool> lache{false};

    // The handler signals that the request has arrived, then blocks until it is released, for 60
    // seconds at most, and only then answers with the path of the deposit.
    EnvoiRetenu() {
        service.refus_simples.push_back([this](httplib::Response& r) {
            arrive = true;
            (void)soutien::attendre_que([&] { return lache.load(); }, 60s);
            r.set_content(R"({"chemin":"depots/a.wav"})", "application/json");
        });
    }
    // Releases the handler even when a test stops early, and does so before the service itself is
    // destroyed, since members go after this body.
    ~EnvoiRetenu() { lache = true; }
};

TEST(FileDuPanneau, RetirerUneEntreeEnCoursDEnvoi) {
    // Declared before the panel, so that the service outlives the panel sending to it.
    EnvoiRetenu retenu;
    File f{retenu.service.options()};
    essais_envois::ServiceEnvois::connecter(f, essais_service::jeton_pour(3600));
    const auto chemin = f.dossier.ecrire("a.wav", "abc");
    ASSERT_EQ(envois::ajouter(f.appli, {chemin}, "p-1", "Projet"), 1U);
    f.taches().push_back(tache("b", EtatTache::fait));
    // Copied now, because the entry it belongs to is about to disappear.
    const auto id = f.taches().front().id;
    f.runtime->lancer(envois::travailleur(f.appli));

    // Waiting for the request to arrive guarantees that the removal falls in the middle of the
    // send, not before it.
    ASSERT_TRUE(soutien::attendre_que([&] { return retenu.arrive.load(); }, 60s));
    EXPECT_EQ(f.panneau("retirer", nlohmann::json{{"id", id}}.dump()), ok("null"));
    retenu.lache = true;
    // The worker finishes its send, finds no entry to record it in, and leaves it gone.
    ASSERT_TRUE(soutien::attendre_que(
        [&] { return f.journal().find("« a.wav » déposé") != std::string::npos; }, 60s))
        << f.journal();
    EXPECT_EQ(noms(f.taches()), std::vector<std::string>{"b"});
    EXPECT_EQ(f.ecrite(), f.taches());
    EXPECT_EQ(f.annoncee(), envois::json_taches(f.taches()));
    // A completed send whose entry is gone must not be announced as finished.
    EXPECT_TRUE(f.evenements(envois::EVENEMENT_FINI).empty());
}

} // namespace
} // namespace velk
