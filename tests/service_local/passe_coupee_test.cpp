// A mirror pass killed with SIGKILL at four points (right after it created a project, in the
// middle of a chunked upload, between two files, in the middle of a state save) and started
// again on the same data folder: every file ends on the service once with its content, each
// folder linked to its one project, and the restart says once that the previous pass was cut.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <map>
#include <set>

#include "etat/registre.hpp"
#include "miroir/etat_miroir.hpp"
#include "miroir/reprise.hpp"
#include "outils_service.hpp"
#include "programme_local.hpp"
#include "soutien/chemins_essai.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/empreinte_essai.hpp"
#include "soutien/programme.hpp"
#include "soutien/textes_essai.hpp"

namespace velk::essais {
namespace {

using namespace std::chrono_literals;

class PasseCoupee : public SuiteServiceLocal<PasseCoupee> {
protected:
    static void SetUpTestSuite() { demarrer_service({"--controle"}); }
    // A new account, activity, data folder and root for each case.
    void preparer() {
        static int numero = 0;
        ++numero;
        racine_ = local.chemin() / fmt::format("Racine{}", numero);
        attendus.clear();
        cookies.clear();
        const std::string courriel = fmt::format("coupee{}@velk.test", numero);
        compte = nouveau_compte(s(), courriel);
        org = s().controle("POST", "activites",
                           {{"nom", "Label"}, {"membres", {{{"utilisateur", compte.id}}}}})["id"];
        const auto r = s().envoyer({"POST",
                                    s().site("/login"),
                                    {"Content-Type: application/x-www-form-urlencoded"},
                                    "email=" + encoder(courriel) + "&mot_de_passe=secret-123",
                                    std::nullopt});
        ASSERT_EQ(r.statut, 303) << r.corps;
        for (const auto& [nom, valeur] : r.cookies()) {
            if (!valeur.empty()) {
                cookies.push_back(nom + "=" + valeur);
            }
        }
        ASSERT_FALSE(cookies.empty());

        essai = std::make_unique<soutien::AppliEssai>();
        essai->dossier.ecrire("activites.json", json{{org, racine().string()}}.dump());
        miroir::EtatMiroir etat;
        etat.org = org;
        etat.racine = racine().string();
        etat.actif = true;
        miroir::enregistrer_etat(essai->appli, etat);
    }

    fs::path racine() const { return racine_; }
    // A file of the project folder `projet` (relative to the root), written long ago so that no
    // upload waits for its writer.
    void ecrire(const fs::path& projet, const fs::path& relatif, const std::string& contenu) {
        const auto chemin =
            local.ecrire(fs::relative(racine_, local.chemin()) / projet / relatif, contenu);
        const auto vieux = std::chrono::system_clock::now() - std::chrono::minutes(10);
        const auto sec = std::chrono::duration_cast<std::chrono::seconds>(vieux.time_since_epoch());
        struct timespec temps[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(sec.count()), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, chemin.c_str(), temps, 0), 0);
        attendus[projet][relatif.filename().string()] = soutien::sha256(contenu);
    }

    // One run of the pass in its own process, stopped at `arret` ("point:n") or run to its end.
    std::unique_ptr<soutien::Programme> lancer(const std::string& arret, const std::string& nom) {
        std::vector<std::string> arguments = {essai->donnees().string(), s().site(),
                                              fmt::format("localhost:{}", s().port()), org, arret};
        arguments.insert(arguments.end(), cookies.begin(), cookies.end());
        std::vector<std::string> environnement;
        if (const char* autorite = std::getenv("VELK_CA")) {
            environnement.push_back(std::string("VELK_CA=") + autorite);
        }
        auto p = std::make_unique<soutien::Programme>(racine_.string() + "-enfant", arguments, nom,
                                                      false, environnement, VELK_PASSE_ENFANT);
        EXPECT_TRUE(p->lance());
        return p;
    }

    std::vector<fs::path> temporaires_d_etat() const {
        std::vector<fs::path> r;
        for (const auto& e : fs::directory_iterator(essai->donnees())) {
            const auto nom = e.path().filename().string();
            if (nom.starts_with(fmt::format("miroir-{}.json.", org))) {
                r.push_back(e.path());
            }
        }
        return r;
    }

    soutien::DossierTemporaire local;
    fs::path racine_;
    Compte compte;
    std::string org;
    std::vector<std::string> cookies;
    std::unique_ptr<soutien::AppliEssai> essai;
    // Project folder (relative to the root) -> file name -> SHA-256 of its content.
    std::map<fs::path, std::map<std::string, std::string>> attendus;
};

TEST_F(PasseCoupee, UnePasseTueeNImporteOuFinitAuDepartSuivantSansRienPerdreNiDoubler) {
    const struct {
        const char* arret;
        bool temporaire_laisse; // the kill leaves a state temporary behind
    } cas[] = {
        {"miroir:projet_cree:1", false},
        {"depot:morceau_envoye:1", false},
        {"miroir:fichier_fini:2", false},
        {"miroir:etat_avant_renommage:3", true},
    };
    // Larger than one chunk of the stand-in (8 MiB): sent in three.
    std::string long_contenu(20 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < long_contenu.size(); ++i) {
        long_contenu[i] = static_cast<char>((i * 7919) >> 3);
    }
    for (const auto& c : cas) {
        SCOPED_TRACE(c.arret);
        ASSERT_NO_FATAL_FAILURE(preparer());
        const std::string graine = c.arret;
        ecrire("Clients/Autre", "Autre.als", "set autre " + graine);
        ecrire("Clients/Autre", "voix.wav", "RIFF voix " + graine);
        ecrire("Clients/Démo", "Démo.als", "set démo " + graine);
        ecrire("Clients/Démo", "kick.wav", "RIFF kick " + graine);
        ecrire("Clients/Démo", "long.wav", long_contenu + graine);
        ecrire("Clients/Démo", "Samples/snare.wav", "RIFF snare " + graine);

        {
            auto coupee = lancer(c.arret, "coupee");
            const std::string arret =
                std::string(c.arret).substr(0, std::string(c.arret).rfind(':'));
            ASSERT_TRUE(coupee->attendre_texte("ARRET " + arret, 180s)) << coupee->sortie();
            coupee->signaler(SIGKILL);
            ASSERT_EQ(coupee->attendre(30s), 128 + SIGKILL);
        }
        EXPECT_EQ(temporaires_d_etat().empty(), !c.temporaire_laisse);

        {
            auto reprise = lancer("-", "reprise");
            ASSERT_TRUE(reprise->attendre(300s).has_value()) << reprise->sortie();
            EXPECT_NE(reprise->sortie().find("FIN ok"), std::string::npos)
                << reprise->sortie() << essai->journal();
        }
        const auto journal = essai->journal();
        EXPECT_EQ(soutien::occurrences(journal, std::string(miroir::PASSE_INTERROMPUE)), 1U)
            << journal;
        EXPECT_EQ(soutien::occurrences(journal, "existe déjà sur VELK"), 0U) << journal;
        EXPECT_TRUE(temporaires_d_etat().empty());

        // One project per folder, linked; each file once, its last version with its content.
        std::map<std::string, std::string> projets; // title -> id
        for (const auto& p : s().controle("GET", "lignes/projects")) {
            if (p["org_id"] == org) {
                EXPECT_TRUE(projets.emplace(p["title"], p["id"]).second) << p;
            }
        }
        ASSERT_EQ(projets.size(), 2U) << journal;
        std::map<std::string, std::string> empreinte_de_version; // file id -> last version's
        std::map<std::string, long> derniere;
        for (const auto& v : s().controle("GET", "lignes/file_versions")) {
            const std::string fichier = v["file_id"];
            const long n = v["version_no"];
            if (!derniere.contains(fichier) || derniere[fichier] < n) {
                derniere[fichier] = n;
                empreinte_de_version[fichier] = v["contenu_sha256"];
            }
        }
        const auto registre = registre::lire(essai->appli);
        for (const auto& [dossier, fichiers] : attendus) {
            const std::string titre = dossier.filename().string();
            ASSERT_TRUE(projets.contains(titre)) << titre;
            const std::string& projet = projets[titre];
            const auto lien = registre->projets.find(registre::cle_de(racine() / dossier));
            ASSERT_NE(lien, registre->projets.end()) << dossier;
            EXPECT_EQ(lien->second, projet);
            std::map<std::string, std::string> sur_le_service;
            for (const auto& f : s().controle("GET", "lignes/files")) {
                if (f["project_id"] == projet && f["deleted_at"].is_null()) {
                    const std::string id = f["id"];
                    EXPECT_TRUE(sur_le_service.emplace(f["name"], empreinte_de_version[id]).second)
                        << f;
                }
            }
            EXPECT_EQ(sur_le_service, fichiers) << dossier;
        }
    }
}

} // namespace
} // namespace velk::essais
