// The disk follower on real inotify against the stand-in service: a file renamed in a followed
// folder is renamed on the service, and the registry follows; a save that moves the set aside
// and writes it again, or a file deleted and written again, never reaches the service as a
// rename or a deletion.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "etat/empreinte.hpp"
#include "etat/registre.hpp"
#include "miroir/etat_miroir.hpp"
#include "outils_service.hpp"
#include "plateforme/entree_disque.hpp"
#include "programme_local.hpp"
#include "socle/horloge.hpp"
#include "soutien/attendre.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "suivi/suivi_mac.hpp"
#include "suivi/suivi_mac_revoir.hpp"

namespace velk::essais {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class SuiviDuMac : public SuiteServiceLocal<SuiviDuMac> {
protected:
    static void SetUpTestSuite() { demarrer_service({"--controle", "--demo"}); }
};

TEST_F(SuiviDuMac, UnFichierRenommeLEstSurLeSiteEtLeRegistreSuit) {
    const auto demo = projet_demo(s());
    ASSERT_FALSE(demo.id.empty());
    (void)s().controle("POST", "fichiers",
                       {{"projet", demo.id}, {"nom", "Kick.wav"}, {"contenu", "boum"}});
    std::string fichier;
    for (const auto& l : s().controle("GET", "lignes/files")) {
        if (l["project_id"] == demo.id && l["name"] == "Kick.wav") {
            fichier = l["id"];
        }
    }
    ASSERT_FALSE(fichier.empty());

    socle::horloge::Manuelle manuelle;
    auto essai = appli_sur(s());
    ASSERT_NO_FATAL_FAILURE(connecter_demo(s(), *essai));
    soutien::DossierTemporaire arbre;
    const auto racine = arbre / "Demo";
    const auto projet = racine / "en cours" / "Maquette";
    const auto kick = arbre.ecrire("Demo/en cours/Maquette/Kick.wav", "boum");
    registre::Registre r;
    r.projets[projet.string()] = demo.id;
    const auto etat_kick = plateforme::examiner_entree(kick);
    registre::Fiche f{fichier, demo.id, 1, *empreinte::calculer(kick, 4), 4, etat_kick->modifie,
                      "site"};
    r.fichiers[kick.string()] = f;
    essai->dossier.ecrire("dossier.json", registre::encoder(r));
    (void)registre::lire(essai->appli);
    miroir::EtatMiroir etat;
    etat.org = demo.org;
    etat.racine = racine.string();
    etat.actif = true;
    miroir::enregistrer_etat(essai->appli, etat);

    ASSERT_TRUE(suivi_mac::lancer_fil_suivi(essai->appli, demo.org, racine));
    ASSERT_TRUE(soutien::attendre_que([&] {
        return essai->journal().find("suivi du Mac " + demo.org + " : «") != std::string::npos;
    }));
    std::filesystem::rename(kick, projet / "Grosse caisse.wav");

    const auto nom_sur_le_site = [&] {
        for (const auto& l : s().controle("GET", "lignes/files")) {
            if (l["id"] == fichier) {
                return l["name"].get<std::string>();
            }
        }
        return std::string();
    };
    bool renomme = false;
    for (int i = 0; i < 100 && !renomme; ++i) {
        manuelle.avancer(1s);
        std::this_thread::sleep_for(100ms);
        renomme = nom_sur_le_site() == "Grosse caisse.wav";
    }
    EXPECT_TRUE(renomme) << essai->journal();
    ASSERT_TRUE(soutien::attendre_que([&] {
        return registre::lire(essai->appli)
            ->fichiers.contains((projet / "Grosse caisse.wav").string());
    })) << essai->journal();
    EXPECT_FALSE(registre::lire(essai->appli)->fichiers.contains(kick.string()));
}

// A followed folder over the demo project, with files the service and the registry know.
struct Musicien {
    Musicien(const ServiceLocal& service, std::map<std::string, std::string> fichiers)
        : s(service), demo(projet_demo(service)) {
        for (const auto& [nom, contenu] : fichiers) {
            (void)s.controle("POST", "fichiers",
                             {{"projet", demo.id}, {"nom", nom}, {"contenu", contenu}});
        }
        essai = appli_sur(s);
        connecter_demo(s, *essai);
        registre::Registre r;
        r.projets[projet.string()] = demo.id;
        for (const auto& [nom, contenu] : fichiers) {
            const auto chemin = arbre.ecrire(fs::relative(projet / nom, arbre.chemin()), contenu);
            const auto etat = plateforme::examiner_entree(chemin);
            r.fichiers[chemin.string()] = {
                identifiant(nom), demo.id,       1,     *empreinte::calculer(chemin, etat->taille),
                etat->taille,     etat->modifie, "site"};
        }
        essai->dossier.ecrire("dossier.json", registre::encoder(r));
        (void)registre::lire(essai->appli);
        miroir::EtatMiroir etat;
        etat.org = demo.org;
        etat.racine = racine.string();
        etat.actif = true;
        miroir::enregistrer_etat(essai->appli, etat);
    }
    void suivre() {
        ASSERT_TRUE(suivi_mac::lancer_fil_suivi(essai->appli, demo.org, racine));
        ASSERT_TRUE(soutien::attendre_que([&] {
            return essai->journal().find("suivi du Mac " + demo.org + " : «") != std::string::npos;
        }));
    }
    // The service's row of the demo project's file of that name, or of that identifier.
    json ligne(const std::function<bool(const json&)>& quelle) const {
        for (const auto& l : s.controle("GET", "lignes/files")) {
            if (l["project_id"] == demo.id && quelle(l)) {
                return l;
            }
        }
        return json();
    }
    std::string identifiant(const std::string& nom) const {
        const auto l = ligne([&](const json& x) { return x["name"] == nom; });
        return l.is_null() ? std::string() : l["id"].get<std::string>();
    }
    std::size_t a_la_corbeille() const {
        std::size_t n = 0;
        for (const auto& l : s.controle("GET", "lignes/files")) {
            n += l["project_id"] == demo.id && !l["deleted_at"].is_null() ? 1 : 0;
        }
        return n;
    }
    // Time moved on to `t` after the start, then a real moment for the watcher to look.
    void a(std::chrono::milliseconds t) {
        manuelle.avancer_jusqu_a(depart + t);
        std::this_thread::sleep_for(1200ms);
    }
    // Time moved a second at a time until `fini` holds (false after `limite`).
    bool jusqu_a(const std::function<bool()>& fini, std::chrono::seconds limite = 120s) {
        for (auto passe = 0s; passe < limite; passe += 1s) {
            if (fini() && suivi_mac::au_calme(essai->appli)) {
                return true;
            }
            manuelle.avancer(1s);
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    void ecrire(const std::string& nom, const std::string& contenu) {
        std::ofstream(projet / nom, std::ios::binary | std::ios::trunc) << contenu;
    }

    const ServiceLocal& s;
    ProjetDemo demo;
    socle::horloge::Manuelle manuelle;
    socle::horloge::Instant depart = socle::horloge::maintenant();
    std::unique_ptr<soutien::AppliEssai> essai;
    soutien::DossierTemporaire arbre;
    fs::path racine = arbre / "Demo";
    fs::path projet = racine / "en cours" / "Maquette";
};

// The save of a music software that moves the previous set into Backup and writes the new one
// five seconds later, the batch's first event earlier still: the set keeps its row and gets a
// new version; nothing is trashed and nothing takes the backup's name.
TEST_F(SuiviDuMac, UneSauvegardeQuiMetLeSetDeCoteGardeSonHistoire) {
    Musicien m(s(), {{"Chanson.als", "set, première version"}});
    const auto set = m.identifiant("Chanson.als");
    ASSERT_FALSE(set.empty());
    ASSERT_NO_FATAL_FAILURE(m.suivre());
    m.ecrire(".Chanson.als.verrou", "x");
    m.a(0ms);
    fs::create_directories(m.projet / "Backup");
    const auto mis_de_cote = m.projet / "Backup" / "Chanson [2026-12-18 010203].als";
    m.a(3s);
    fs::rename(m.projet / "Chanson.als", mis_de_cote);
    std::this_thread::sleep_for(300ms);
    // The batch closes in the gap; the set, gone a moment ago, waits.
    m.a(5500ms);
    ASSERT_TRUE(soutien::attendre_que([&] {
        return m.essai->journal().find("Chanson.als » a changé il y a moins de 10 s, attend le "
                                       "lot suivant") != std::string::npos;
    })) << m.essai->journal();
    m.a(8s);
    m.ecrire("Chanson.als", "set, deuxième version, plus longue");
    ASSERT_TRUE(m.jusqu_a([&] {
        const auto l = m.ligne([&](const json& x) { return x["id"] == set; });
        return !l.is_null() && l["current_version"] == 2;
    })) << m.essai->journal();
    const auto l = m.ligne([&](const json& x) { return x["id"] == set; });
    EXPECT_EQ(l["name"], "Chanson.als");
    EXPECT_TRUE(l["deleted_at"].is_null());
    EXPECT_EQ(m.a_la_corbeille(), 0U);
    EXPECT_EQ(m.essai->journal().find("(site suivi)"), std::string::npos) << m.essai->journal();
}

// A file deleted and written again within the quiet time, and another written again just after
// its batch closed: no trash, each gets a new version.
TEST_F(SuiviDuMac, UnFichierSupprimePuisReecritNEstPasJete) {
    Musicien m(s(), {{"Kick.wav", "boum"}, {"Snare.wav", "tchak"}});
    const auto kick = m.identifiant("Kick.wav");
    const auto snare = m.identifiant("Snare.wav");
    ASSERT_NO_FATAL_FAILURE(m.suivre());
    fs::remove(m.projet / "Kick.wav");
    fs::remove(m.projet / "Snare.wav");
    m.a(0ms);
    m.ecrire("Kick.wav", "boum boum");
    m.a(1500ms);
    m.a(5500ms);
    ASSERT_TRUE(soutien::attendre_que([&] {
        return m.essai->journal().find("Snare.wav » a changé il y a moins de 10 s, attend le lot "
                                       "suivant") != std::string::npos;
    })) << m.essai->journal();
    m.ecrire("Snare.wav", "tchak tchak");
    const auto version = [&](const std::string& id) {
        const auto l = m.ligne([&](const json& x) { return x["id"] == id; });
        return l.is_null() ? json() : l["current_version"];
    };
    ASSERT_TRUE(m.jusqu_a([&] { return version(kick) == 2 && version(snare) == 2; }))
        << m.essai->journal();
    EXPECT_EQ(m.a_la_corbeille(), 0U);
}

} // namespace
} // namespace velk::essais
