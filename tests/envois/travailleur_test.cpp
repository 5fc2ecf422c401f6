#include "envois/envois.hpp"

#include <fstream>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "envois/depot.hpp"
#include "service/reseau.hpp"
#include "service_envois.hpp"
#include "socle/horloge.hpp"
#include "socle/runtime.hpp"
#include "veille/importation.hpp"

namespace velk {
namespace {

using namespace essais_envois;
using envois::EtatTache;
using envois::Tache;
using nlohmann::json;

// A sparse file of `taille` bytes with a few distinct marks, so that misplaced chunks show.
std::filesystem::path fichier_creux(const std::filesystem::path& chemin, std::uint64_t taille) {
    std::filesystem::create_directories(chemin.parent_path());
    { std::ofstream(chemin, std::ios::binary); }
    std::filesystem::resize_file(chemin, taille);
    std::fstream f(chemin, std::ios::binary | std::ios::in | std::ios::out);
    for (std::uint64_t pos = 0; pos < taille; pos += 3'000'017) {
        f.seekp(static_cast<std::streamoff>(pos));
        f << "marque " << pos;
    }
    return chemin;
}

std::string contenu(const std::filesystem::path& chemin) {
    return soutien::DossierTemporaire::lire(chemin);
}

// The service model, a signed-in application over it, and the worker on its own run time under
// hand-moved time.
struct Banc {
    Banc() : essai(service.options()) {
        ServiceEnvois::connecter(essai, essais_service::jeton_pour(3600));
    }
    ~Banc() { envois::SUSPENDUS = false; }

    void demarrer() {
        socle::Runtime::Options o;
        o.nom = "essai-envois";
        o.fils = 2;
        runtime = std::make_unique<socle::Runtime>(o);
        runtime->lancer(envois::travailleur(essai.appli));
    }
    std::optional<Tache> entree(std::size_t i = 0) {
        auto& file = essai.appli.etat<envois::File>();
        std::lock_guard v(file.verrou);
        if (i >= file.taches.size()) {
            return std::nullopt;
        }
        return file.taches[i];
    }
    bool attendre_etat(EtatTache etat, std::chrono::milliseconds limite = 120s) {
        return essais_service::attendre_que(
            [&] {
                const auto t = entree();
                return t && t->etat == etat;
            },
            limite);
    }
    // Waits for the worker to sleep (its pause after a failure, or idle), then moves time on.
    void passer(socle::horloge::Duree duree) {
        ASSERT_TRUE(manuelle.attendre_dormeurs(1, 60s));
        manuelle.avancer(duree);
    }

    socle::horloge::Manuelle manuelle;
    ServiceEnvois service;
    AppliService essai;
    std::unique_ptr<socle::Runtime> runtime; // stops first
};

TEST(Travailleur, PetitFichierEnUneRequete) {
    Banc banc;
    const auto chemin = banc.essai.dossier.ecrire("Démo 1.wav", std::string(700'000, 'a') + "fin");
    ASSERT_EQ(envois::ajouter(banc.essai.appli, {chemin}, "p-1", "Projet"), 1U);
    banc.demarrer();
    ASSERT_TRUE(banc.attendre_etat(EtatTache::fait)) << banc.essai.journal();
    // The end event follows the entry's last change.
    ASSERT_TRUE(essais_service::attendre_que(
        [&] { return banc.essai.evenements(envois::EVENEMENT_FINI).size() == 1; }));

    EXPECT_EQ(sha256(banc.service.simples["Démo 1.wav"]), *depot::empreinte_fichier(chemin));
    const auto requetes = banc.service.serveur.requetes();
    const auto depot = std::find_if(requetes.begin(), requetes.end(),
                                    [](const auto& r) { return r.chemin == "/api/depot/p-1"; });
    ASSERT_NE(depot, requetes.end());
    EXPECT_EQ(depot->entete("Content-Type"), "audio/wav");
    EXPECT_EQ(depot->entete("Content-Length"), "700003");
    EXPECT_NE(depot->entete("Cookie").find("sb-abc-auth-token="), std::string::npos);
    EXPECT_FALSE(depot->entetes.contains("Authorization"));

    ASSERT_EQ(banc.service.rattachements.size(), 1U);
    EXPECT_EQ(banc.service.rattachements[0],
              json::parse(R"({"p_project":"p-1","p_name":"Démo 1.wav","p_kind":"audio",
                  "p_path":"depots/Démo 1.wav","p_size":700003,"p_provider":"r2",
                  "p_folder":null,"p_empreinte":null})"));
    const auto t = *banc.entree();
    EXPECT_EQ(t.envoye, t.taille);
    EXPECT_EQ(t.fichier_id, "fichier-1");
    EXPECT_EQ(t.chemin_r2, "depots/Démo 1.wav");
    // No fingerprint on the entry: no pair to record.
    EXPECT_FALSE(std::filesystem::exists(banc.essai.donnees() / "imports.json"));

    // The events of one upload, in order: taken, progress, done, then the end, which comes
    // after the entry reads "fait".
    ASSERT_TRUE(essais_service::attendre_que(
        [&] {
            const auto e = banc.essai.coquille.evenements();
            return !e.empty() && e.back().nom == "velk-bureau-envoi-fini";
        },
        60s));
    // The journal line comes after the end event.
    ASSERT_TRUE(essais_service::attendre_que(
        [&] {
            return banc.essai.journal().find("« Démo 1.wav » déposé dans le projet") !=
                   std::string::npos;
        },
        60s));
    std::vector<std::string> noms;
    for (const auto& e : banc.essai.coquille.evenements()) {
        noms.push_back(e.nom);
    }
    ASSERT_GE(noms.size(), 7U);
    EXPECT_EQ(std::vector<std::string>(noms.begin(), noms.begin() + 4),
              (std::vector<std::string>{"velk-bureau-envois", "file-changee", "velk-bureau-envois",
                                        "file-changee"}));
    EXPECT_EQ(
        std::vector<std::string>(noms.end() - 3, noms.end()),
        (std::vector<std::string>{"velk-bureau-envois", "file-changee", "velk-bureau-envoi-fini"}));
    const auto fin = json::parse(banc.essai.coquille.evenements().back().charge);
    EXPECT_EQ(fin["ok"], true);
    EXPECT_EQ(fin["fichier_id"], "fichier-1");
    EXPECT_NE(banc.essai.journal().find("« Démo 1.wav » déposé dans le projet"), std::string::npos);
    // Saved as done: a restart does not send it again.
    const auto lu = envois::lire_taches(contenu(banc.essai.donnees() / "envois.json"));
    ASSERT_TRUE(lu);
    EXPECT_EQ((*lu)[0].etat, EtatTache::fait);
}

TEST(Travailleur, RattachementNoteLEmpreinteDansLaTableDesImports) {
    Banc banc;
    const auto chemin = banc.essai.dossier.ecrire("prise.wav", "audio");
    ASSERT_EQ(envois::ajouter(banc.essai.appli, {chemin}, "p-1", "Projet"), 1U);
    {
        auto& file = banc.essai.appli.etat<envois::File>();
        std::lock_guard v(file.verrou);
        file.taches[0].empreinte = "empreinte-1";
    }
    EXPECT_FALSE(importation::est_importe(banc.essai.appli, "empreinte-1"));
    banc.demarrer();
    ASSERT_TRUE(banc.attendre_etat(EtatTache::fait)) << banc.essai.journal();

    EXPECT_EQ(banc.service.rattachements.at(0)["p_empreinte"], "empreinte-1");
    EXPECT_TRUE(importation::est_importe(banc.essai.appli, "empreinte-1"));
    EXPECT_EQ(json::parse(contenu(banc.essai.donnees() / "imports.json")),
              json({{"empreinte-1", "fichier-1"}}));
}

TEST(Travailleur, GrosFichierEnMorceaux) {
    Banc banc;
    banc.service.taille_morceau = 8'388'608;
    const auto chemin = fichier_creux(banc.essai.dossier / "gros.wav", 60'000'000);
    envois::ajouter(banc.essai.appli, {chemin}, "p-1", "Projet");
    banc.demarrer();
    ASSERT_TRUE(banc.attendre_etat(EtatTache::fait)) << banc.essai.journal();

    EXPECT_EQ(sha256(banc.service.assemble("r2/envoi-1/gros.wav")),
              *depot::empreinte_fichier(chemin));
    EXPECT_EQ(banc.service.actions(),
              (std::vector<std::string>{"ouvrir", "recus", "morceaux", "terminer"}));
    EXPECT_EQ(banc.service.puts, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(banc.service.rattachements.at(0)["p_path"], "r2/envoi-1/gros.wav");
    EXPECT_FALSE(banc.entree()->envoi);
    // Chunks go to the signed address with nothing of ours.
    for (const auto& r : banc.service.serveur.requetes()) {
        if (r.methode == "PUT") {
            for (const char* nom : {"Authorization", "Cookie", "apikey", "User-Agent"}) {
                EXPECT_FALSE(r.entetes.contains(nom)) << nom;
            }
        }
    }
    EXPECT_NE(banc.essai.journal().find("« gros.wav » complet : 8 morceaux, 60000000 octets"),
              std::string::npos);
}

TEST(Travailleur, ReprendAvecLesSeulsMorceauxManquants) {
    Banc banc;
    const auto chemin = fichier_creux(banc.essai.dossier / "coupe.wav", 26'000'000); // 7 chunks
    banc.service.refus_put = [](std::uint64_t n) { return n == 4; };
    envois::ajouter(banc.essai.appli, {chemin}, "p-1", "Projet");
    banc.demarrer();
    ASSERT_TRUE(essais_service::attendre_que([&] { return banc.entree()->essais == 1; }, 120s));
    // The open upload is saved for the next attempt, or the next start of the program.
    const auto sauve = envois::lire_taches(contenu(banc.essai.donnees() / "envois.json"));
    ASSERT_TRUE(sauve);
    ASSERT_TRUE((*sauve)[0].envoi);
    EXPECT_EQ((*sauve)[0].envoi->envoi_id, "envoi-1");
    EXPECT_EQ(banc.entree()->message, "R2 a refusé le morceau 4 (500 Internal Server Error).");

    banc.passer(5s);
    ASSERT_TRUE(banc.attendre_etat(EtatTache::fait)) << banc.essai.journal();
    EXPECT_EQ(banc.service.puts, (std::vector<std::uint64_t>{1, 2, 3, 4, 4, 5, 6, 7}));
    EXPECT_EQ(sha256(banc.service.assemble("r2/envoi-1/coupe.wav")),
              *depot::empreinte_fichier(chemin));
    EXPECT_NE(banc.essai.journal().find("« coupe.wav » reprend : 3 morceaux sur 7 déjà chez R2 "
                                        "(12582912 octets), reste 4 à envoyer"),
              std::string::npos);
}

TEST(Travailleur, FichierModifieEntreDeuxMorceauxRepartDeZero) {
    Banc banc;
    const auto chemin = fichier_creux(banc.essai.dossier / "change.wav", 26'000'000);
    banc.service.apres_put = [&, fait = false](std::uint64_t n) mutable {
        if (n == 2 && !fait) {
            fait = true;
            std::fstream f(chemin, std::ios::binary | std::ios::in | std::ios::out);
            f.seekp(20'000'000);
            f << "nouveau contenu";
            f.close();
            struct timespec temps[2] = {{0, UTIME_OMIT}, {1'900'000'000, 0}};
            ::utimensat(AT_FDCWD, chemin.c_str(), temps, 0);
        }
    };
    envois::ajouter(banc.essai.appli, {chemin}, "p-1", "Projet");
    banc.demarrer();
    ASSERT_TRUE(essais_service::attendre_que([&] { return banc.entree()->essais == 1; }, 120s));
    EXPECT_EQ(banc.entree()->message, "« change.wav » a changé : l'envoi repart de zéro.");
    EXPECT_EQ(banc.service.puts, (std::vector<std::uint64_t>{1, 2}));
    banc.passer(5s);
    ASSERT_TRUE(banc.attendre_etat(EtatTache::fait)) << banc.essai.journal();
    const auto actions = banc.service.actions();
    EXPECT_EQ(std::count(actions.begin(), actions.end(), "ouvrir"), 2);
    EXPECT_EQ(std::count(actions.begin(), actions.end(), "terminer"), 1);
    EXPECT_EQ(sha256(banc.service.assemble("r2/envoi-2/change.wav")),
              *depot::empreinte_fichier(chemin));
}

TEST(Travailleur, ProgresNoteApresChaqueMorceauDansLOrdre) {
    Banc banc;
    const auto chemin = fichier_creux(banc.essai.dossier / "suivi.wav", 26'000'000); // 7 chunks
    envois::ajouter(banc.essai.appli, {chemin}, "p-1", "Projet");
    banc.demarrer();
    ASSERT_TRUE(banc.attendre_etat(EtatTache::fait)) << banc.essai.journal();
    // The progress of every chunk reaches the pages, in order and before the upload ends,
    // although it is written while the next chunk goes out.
    std::vector<std::uint64_t> vus;
    for (const auto& e : banc.essai.evenements(envois::EVENEMENT_FILE)) {
        const auto taches = envois::lire_taches(e.charge);
        ASSERT_TRUE(taches);
        ASSERT_EQ(taches->size(), 1U);
        if (vus.empty() || vus.back() != (*taches)[0].envoye) {
            vus.push_back((*taches)[0].envoye);
        }
    }
    std::vector<std::uint64_t> attendus{0};
    for (std::uint64_t n = 1; n <= 6; ++n) {
        attendus.push_back(n * 4 * 1024 * 1024);
    }
    attendus.push_back(26'000'000);
    EXPECT_EQ(vus, attendus);
}

TEST(Travailleur, FichierDisparuEntreDeuxMorceauxAbandonne) {
    Banc banc;
    const auto chemin = fichier_creux(banc.essai.dossier / "parti.wav", 26'000'000);
    banc.service.apres_put = [&](std::uint64_t n) {
        if (n == 2) {
            std::filesystem::remove(chemin);
        }
    };
    envois::ajouter(banc.essai.appli, {chemin}, "p-1", "Projet");
    banc.demarrer();
    ASSERT_TRUE(banc.attendre_etat(EtatTache::echec)) << banc.essai.journal();
    EXPECT_EQ(banc.entree()->message, "Lecture impossible.");
    EXPECT_EQ(banc.service.puts, (std::vector<std::uint64_t>{1, 2}));
    EXPECT_TRUE(banc.service.rattachements.empty());
    EXPECT_NE(banc.essai.journal().find("envoi : Lecture impossible : No such file or directory"),
              std::string::npos);
    // Kept for a later retry of the same file.
    EXPECT_TRUE(banc.entree()->envoi);
}

TEST(Travailleur, FinDeMorceauxDouteuseNEstPasRattachee) {
    struct Cas {
        std::string nom;
        std::string action;
        ServiceEnvois::Retouche retouche;
        std::string message;
    };
    const std::vector<Cas> cas = {
        {"octets différents", "terminer",
         [](const json&, json& r, httplib::Response&) { r["octets"] = 1; },
         "R2 a reçu 1 octets sur 26000000 : l'envoi repart de zéro."},
        {"morceau non signé", "morceaux",
         [](const json&, json& r, httplib::Response&) { r["urls"].erase(r["urls"].size() - 1); },
         "Le site n'a pas signé les morceaux."},
        {"adresse en clair", "morceaux",
         [](const json&, json& r, httplib::Response&) {
             std::string url = r["urls"][0]["url"];
             r["urls"][0]["url"] = "http" + url.substr(5);
         },
         "Le site a signé le morceau 1 hors https : refusé."},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        Banc banc;
        const auto chemin = fichier_creux(banc.essai.dossier / "f.wav", 26'000'000);
        banc.service.retouches[c.action] = c.retouche;
        envois::ajouter(banc.essai.appli, {chemin}, "p-1", "Projet");
        banc.demarrer();
        ASSERT_TRUE(essais_service::attendre_que([&] { return banc.entree()->essais == 1; }, 120s));
        EXPECT_EQ(banc.entree()->message, c.message);
        EXPECT_TRUE(banc.service.rattachements.empty());
        banc.passer(5s);
        ASSERT_TRUE(banc.attendre_etat(EtatTache::fait)) << banc.essai.journal();
        EXPECT_EQ(banc.service.rattachements.size(), 1U);
    }
}

TEST(Travailleur, StockageOccupeAttenduSansCompterDEssai) {
    Banc banc;
    banc.service.refus_simples.push_back([](httplib::Response& r) {
        r.status = 503;
        r.set_header("Retry-After", "7");
    });
    const auto chemin = banc.essai.dossier.ecrire("a.wav", "abc");
    envois::ajouter(banc.essai.appli, {chemin}, "p-1", "Projet");
    banc.demarrer();
    ASSERT_TRUE(essais_service::attendre_que([&] {
        return banc.entree()->message == "Le stockage est occupé, nouvel essai dans 7 s.";
    }));
    EXPECT_EQ(banc.entree()->essais, 0U);
    EXPECT_EQ(banc.entree()->etat, EtatTache::attente);
    ASSERT_TRUE(banc.manuelle.attendre_dormeurs(1, 60s));
    banc.manuelle.avancer(6s);
    EXPECT_TRUE(banc.service.simples.empty());
    banc.manuelle.avancer(1s);
    ASSERT_TRUE(banc.attendre_etat(EtatTache::fait)) << banc.essai.journal();
    EXPECT_EQ(banc.entree()->essais, 0U);
    EXPECT_NE(
        banc.essai.journal().find("« a.wav » attend : stockage occupé, nouvel essai dans 7 s"),
        std::string::npos);
}

TEST(Travailleur, SessionExpireeRenouveleeAuProchainEssai) {
    Banc banc;
    banc.service.refus_simples.push_back([](httplib::Response& r) { r.status = 401; });
    const auto chemin = banc.essai.dossier.ecrire("a.wav", "abc");
    envois::ajouter(banc.essai.appli, {chemin}, "p-1", "Projet");
    banc.demarrer();
    ASSERT_TRUE(essais_service::attendre_que([&] { return banc.entree()->essais == 1; }));
    EXPECT_EQ(banc.entree()->message, "Session expirée, renouvelée, l'envoi reprend.");
    // The page renews the sign-in while the worker pauses.
    const auto nouveau = essais_service::jeton_pour(7200);
    ServiceEnvois::connecter(banc.essai, nouveau);
    banc.passer(5s);
    ASSERT_TRUE(banc.attendre_etat(EtatTache::fait)) << banc.essai.journal();
    const auto requetes = banc.service.serveur.requetes();
    std::vector<std::string> cookies;
    for (const auto& r : requetes) {
        if (r.chemin == "/api/depot/p-1") {
            cookies.push_back(r.entete("Cookie"));
        }
    }
    ASSERT_EQ(cookies.size(), 2U);
    EXPECT_EQ(cookies[1].find(essais_service::valeur_session(nouveau)) != std::string::npos, true);
    EXPECT_EQ(requetes.back().entete("Authorization"), "Bearer " + nouveau);
}

TEST(Travailleur, EchecsDefinitifs) {
    Banc banc;
    banc.service.quota = R"({"ok":false})";
    const auto plein = banc.essai.dossier.ecrire("plein.wav", "abc");
    const auto parti = banc.essai.dossier.ecrire("parti.wav", "abc");
    envois::ajouter(banc.essai.appli, {plein, parti}, "p-1", "Projet");
    std::filesystem::remove(parti);
    banc.demarrer();
    ASSERT_TRUE(essais_service::attendre_que([&] {
        return banc.entree(0)->etat == EtatTache::echec && banc.entree(1)->etat == EtatTache::echec;
    }));
    EXPECT_EQ(banc.entree(0)->message, "L'espace de stockage du projet est plein.");
    EXPECT_EQ(banc.entree(1)->message, "Le fichier n'est plus à sa place.");
    EXPECT_EQ(banc.entree(1)->essais, 3U);
    EXPECT_TRUE(banc.service.simples.empty());
    // The end event follows the entry's last change.
    ASSERT_TRUE(essais_service::attendre_que(
        [&] { return banc.essai.evenements(envois::EVENEMENT_FINI).size() == 2; }));
    for (const auto& e : banc.essai.evenements(envois::EVENEMENT_FINI)) {
        EXPECT_EQ(json::parse(e.charge)["ok"], false);
    }
}

TEST(Travailleur, RienNEstPrisQuandSuspenduOuHorsLigne) {
    Banc banc;
    envois::SUSPENDUS = true;
    const auto chemin = banc.essai.dossier.ecrire("a.wav", "abc");
    envois::ajouter(banc.essai.appli, {chemin}, "p-1", "Projet");
    banc.demarrer();
    banc.passer(1s);
    banc.passer(1s);
    EXPECT_EQ(banc.entree()->etat, EtatTache::attente);
    reseau::perdu(banc.essai.appli);
    envois::SUSPENDUS = false;
    banc.passer(1s);
    banc.passer(3s);
    EXPECT_EQ(banc.entree()->etat, EtatTache::attente);
    EXPECT_EQ(banc.entree()->essais, 0U);
    EXPECT_TRUE(banc.service.serveur.requetes().empty());
    reseau::retrouve(banc.essai.appli);
    banc.passer(3s);
    ASSERT_TRUE(banc.attendre_etat(EtatTache::fait)) << banc.essai.journal();
}

} // namespace
} // namespace velk
