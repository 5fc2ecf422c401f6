/*
 * Runs the upload routes against the real queue state and follows each change to the places that
 * must agree. A pause or resume has to reach the global flag, the marker file, the tray entry, the
 * snapshot read by the page and the event sent to it. A retry has to reach the queue entry and the
 * saved file. The queue is filled directly, so no transfer is needed to bring an entry into a
 * given state.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "app/barre.hpp"
#include "etat/json.hpp"
#include "outils_pont.hpp"

namespace velk::pont {
namespace {

using essais_pont::demande;
using essais_pont::Pont;
using nlohmann::json;

const std::string ID = "0f8b6c2e-3a41-4d5e-9b7c-1a2b3c4d5e6f";

std::string adresse(std::string_view chemin) {
    return "velk-bureau://localhost/" + std::string(chemin);
}

// Parses without throwing: a malformed body gives a discarded JSON value.
json lire(const plateforme::ReponseSchema& r) {
    return json::parse(r.corps, nullptr, false);
}

// The progress, message and attempt count are deliberately not at their defaults; otherwise a
// retry that forgot to reset one of them would go unnoticed.
envois::Tache tache(std::string id, envois::EtatTache etat) {
    envois::Tache t;
    t.id = std::move(id);
    t.chemin = "/home/ana/Sons/prise.wav";
    t.nom = "prise.wav";
    t.taille = 1000;
    t.projet = "p1";
    t.projet_titre = "Démo";
    t.etat = etat;
    t.envoye = 400;
    t.message = "Le site n'a pas répondu.";
    t.essais = 3;
    t.depuis = 1700000000;
    return t;
}

TEST(RoutesDesEnvois, LaPauseEtLaRepriseSuspendentLaFileEtChangentLaBarre) {
    Pont p;
    // The file's presence alone stands for the pause: created by pause, removed by resume.
    const auto marqueur = p.essai.donnees() / "envois-suspendus";
    // Before the tray exists, the flag still changes; nothing else is asked of the tray.
    auto r = p.envoyer(demande("POST", adresse("envois/pause"), essais_pont::SITE, "{}"));
    EXPECT_EQ(r.statut, 200);
    EXPECT_EQ(r.corps, R"({"suspendu":true})");
    EXPECT_TRUE(envois::SUSPENDUS.load());
    EXPECT_TRUE(std::filesystem::exists(marqueur));
    EXPECT_EQ(p.envoyer(demande("POST", adresse("envois/reprise"))).corps, R"({"suspendu":false})");
    EXPECT_FALSE(std::filesystem::exists(marqueur));

    // The order matters: the first pause and resume had to work without a tray, and from here on
    // the entry exists and its text can be checked.
    ASSERT_TRUE(main::construire_barre(p.essai.appli));
    p.essai.appli.etat<envois::File>().taches = {tache(ID, envois::EtatTache::attente)};
    r = p.envoyer(demande("POST", adresse("envois/pause")));
    EXPECT_EQ(r.corps, R"({"suspendu":true})");
    // The entry names the action it offers, not the current state, so it reads "Reprendre" while
    // the queue is suspended.
    EXPECT_EQ(p.essai.coquille.entree(main::ID_BARRE, "suspendre")->texte, "Reprendre les envois");
    const auto instantane = lire(p.envoyer(demande("GET", adresse("envois"))));
    EXPECT_EQ(instantane["suspendu"], true);
    EXPECT_EQ(instantane["en_attente"], 1);
    EXPECT_EQ(instantane["taches"][0]["id"], ID);
    // The pages heard of it, and the change survives a restart.
    EXPECT_EQ(p.lignes("envois suspendus"), 2U);
    EXPECT_TRUE(std::filesystem::exists(marqueur));
    // Scans all recorded events, because the same actions may send others. The payload is wrapped
    // in a reply only so that lire can parse it.
    bool annonce = false;
    for (const auto& e : p.essai.coquille.evenements()) {
        annonce = annonce ||
                  (e.nom == "velk-bureau-envois" && lire({200, {}, e.charge})["suspendu"] == true);
    }
    EXPECT_TRUE(annonce);

    // Ends on a resume, which also leaves the process-wide flag cleared for the tests that follow.
    r = p.envoyer(demande("POST", adresse("envois/reprise")));
    EXPECT_EQ(r.corps, R"({"suspendu":false})");
    EXPECT_EQ(p.essai.coquille.entree(main::ID_BARRE, "suspendre")->texte, "Suspendre les envois");
    EXPECT_EQ(lire(p.envoyer(demande("GET", adresse("envois"))))["suspendu"], false);
    EXPECT_EQ(p.lignes("envois repris"), 2U);
}

TEST(RoutesDesEnvois, ReessayerRemetLEntreeEnAttenteParSonIdentifiantExact) {
    Pont p;
    auto& file = p.essai.appli.etat<envois::File>();
    // The entry placed first has failed too, so a retry that picked the wrong one or reset them
    // all would show.
    file.taches = {tache("autre", envois::EtatTache::echec), tache(ID, envois::EtatTache::echec)};

    // The frame admits either case; the queue knows only the exact bytes.
    std::string majuscules = ID;
    for (auto& c : majuscules) {
        // The cast is required: passing a negative char to toupper is undefined behaviour.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    auto r = p.envoyer(demande("POST", adresse("envois/reessayer/" + majuscules)));
    EXPECT_EQ(r.statut, 404);
    EXPECT_EQ(r.corps, R"({"erreur":"Cet envoi n'est plus dans la file."})");
    // Compares the whole entry, so a refused retry must not have touched its counters or message
    // either.
    EXPECT_EQ(file.taches[1], tache(ID, envois::EtatTache::echec));

    r = p.envoyer(demande("POST", adresse("envois/reessayer/" + ID), essais_pont::SITE, "{}"));
    EXPECT_EQ(r.statut, 200);
    EXPECT_EQ(r.corps, R"({"etat":"attente","id":")" + ID + R"("})");
    // Back to waiting as if new: 3 attempts and 400 bytes sent both return to 0, and the old
    // message is gone.
    const auto t = file.taches[1];
    EXPECT_EQ(t.etat, envois::EtatTache::attente);
    EXPECT_EQ(t.essais, 0U);
    EXPECT_EQ(t.envoye, 0U);
    EXPECT_FALSE(t.message);
    EXPECT_EQ(file.taches[0], tache("autre", envois::EtatTache::echec));
    // Written for the next start.
    const auto texte = soutien::DossierTemporaire::lire(p.essai.donnees() / "envois.json");
    // Checked before the next line, which dereferences the parsed list.
    ASSERT_TRUE(envois::lire_taches(texte));
    EXPECT_EQ(envois::lire_taches(texte)->at(1).etat, envois::EtatTache::attente);
}

} // namespace
} // namespace velk::pont
