// A musician's afternoon against the stand-in service: the program's background work signed in
// as the demo account, headless, its activity following a temporary folder, and the user's steps
// one after another. After each step the test waits until the program is quiet (no batch of the
// disk follower open, no mirror loop, download pass or upload running, nothing in the upload
// queue), then checks one invariant: every linked project holds the same relative paths with the
// same bytes here (followed folder and library) and on the service, each once; the user's own
// gestures are what the disk holds; the service's trash holds only what the user deleted; and no
// file lies here outside a linked project.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "activites/descente_projet.hpp"
#include "app/preparer.hpp"
#include "bibliotheque/stockage_passe.hpp"
#include "envois/depot_noms.hpp"
#include "etat/chemins.hpp"
#include "etat/registre.hpp"
#include "live/gzip_essai.hpp"
#include "miroir/etat_miroir.hpp"
#include "ouvrir/descente_passe.hpp"
#include "ouvrir/ouverture.hpp"
#include "plateforme/remplacements.hpp"
#include "service/outils_service.hpp"
#include "service_local/outils_service.hpp"
#include "service_local/programme_local.hpp"
#include "socle/horloge.hpp"
#include "socle/runtime.hpp"
#include "soutien/attendre.hpp"
#include "soutien/disque_ample.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/empreinte_essai.hpp"
#include "soutien/environnement.hpp"
#include "suivi/rangement_passe.hpp"
#include "suivi/suivi_mac.hpp"
#include "veille/reglages.hpp"

namespace velk::essais {
namespace {

using namespace std::chrono_literals;
using soutien::DossierTemporaire;

// Relative path (with "/") to the SHA-256 of its bytes.
using Fichiers = std::map<std::string, std::string>;

std::string lire(const fs::path& chemin) {
    return DossierTemporaire::lire(chemin);
}

// The files of a project folder as the program takes them: regular, not empty, and not a name
// that the follower or the deposits leave aside.
Fichiers fichiers_ici(const fs::path& dossier) {
    Fichiers f;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dossier, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const auto& p = it->path();
        if (suivi_mac::nom_a_ignorer(p) || depot::fichier_a_ignorer(chemins::nom_fichier(p))) {
            if (it->is_directory()) {
                it.disable_recursion_pending();
            }
            continue;
        }
        if (!it->is_regular_file() || it->file_size() == 0) {
            continue;
        }
        f[p.lexically_relative(dossier).generic_string()] = soutien::sha256(lire(p));
    }
    return f;
}

class Scenarios : public SuiteServiceLocal<Scenarios> {
protected:
    // A service of its own for every scenario: the demo account as it is on a first start.
    static void SetUpTestSuite() {}

    void SetUp() override {
        rangement::oublier_memoires_pour_essai();
        if (service_) {
            service_->arreter();
            service_.reset();
            dossier_.reset();
        }
        demarrer_service({"--controle", "--demo"});
        reglages::oublier_reglages();
        fs::create_directories(maison / "maison");
        env.poser("HOME", (maison / "maison").c_str());
        env.poser("XDG_DATA_HOME", (maison / "partage").c_str());
        demo = projet_demo(s());
        ASSERT_FALSE(demo.org.empty());
        racine = local.chemin() / "Musique";
        fs::create_directories(racine);
        ASSERT_NO_FATAL_FAILURE(ouvrir_programme());
    }
    void TearDown() override {
        essai.reset();
        reglages::oublier_reglages();
    }

    // The program started over a data folder (the one of an earlier run, copied, when given),
    // signed in as the demo account, its activity following `racine`.
    void ouvrir_programme(const std::optional<fs::path>& donnees_avant = std::nullopt) {
        essai = appli_sur(s());
        ASSERT_NO_FATAL_FAILURE(connecter_demo(s(), *essai));
        if (donnees_avant) {
            for (const auto& e : fs::recursive_directory_iterator(*donnees_avant)) {
                const auto vers = essai->donnees() / e.path().lexically_relative(*donnees_avant);
                if (e.is_directory()) {
                    fs::create_directories(vers);
                } else if (e.is_regular_file()) {
                    fs::copy_file(e.path(), vers, fs::copy_options::overwrite_existing);
                }
            }
        } else {
            essai->dossier.ecrire("activites.json", json{{demo.org, racine.string()}}.dump());
            miroir::EtatMiroir etat;
            etat.org = demo.org;
            etat.racine = racine.string();
            etat.actif = true;
            miroir::enregistrer_etat(essai->appli, etat);
        }
        (void)registre::lire(essai->appli);
    }

    // The set-up hook's steps of these names, in the hook's order.
    void lancer(std::initializer_list<std::string_view> noms) {
        std::vector<main::Etape> choisies;
        for (const auto& e : main::etapes_preparation()) {
            if (std::find(noms.begin(), noms.end(), e.nom) != noms.end()) {
                choisies.push_back(e);
            }
        }
        ASSERT_EQ(choisies.size(), noms.size());
        ASSERT_TRUE(main::executer_etapes(essai->appli, choisies));
    }
    void lancer_programme() {
        ASSERT_NO_FATAL_FAILURE(lancer({"miroir::lancer", "suivi_mac::lancer_fil_suivi"}));
    }

    // Moves hand-moved time by a second at a time until the program stays quiet for five checks
    // in a row, each after a short real pause so that the watcher has seen the disk's events.
    // False when it never settles within `limite` of hand-moved time.
    bool attendre_calme(std::chrono::seconds limite = 900s) {
        int calmes = 0;
        for (auto passe = 0s; passe < limite; passe += 1s) {
            std::this_thread::sleep_for(15ms);
            if (suivi_mac::au_calme(essai->appli)) {
                if (++calmes == 5) {
                    return true;
                }
            } else {
                calmes = 0;
            }
            manuelle.avancer(1s);
        }
        return false;
    }
    // Moves time on by `duree` (the program's own periodic work comes due), then waits until it
    // is quiet.
    bool laisser_passer(std::chrono::seconds duree) {
        for (auto passe = 0s; passe < duree; passe += 1s) {
            std::this_thread::sleep_for(5ms);
            manuelle.avancer(1s);
        }
        return attendre_calme();
    }

    // A user's write: the bytes, and a last-write time long enough ago that no upload waits for
    // the writer, one second later than every earlier write.
    void ecrire(const fs::path& chemin, const std::string& contenu) {
        fs::create_directories(chemin.parent_path());
        std::ofstream(chemin, std::ios::binary | std::ios::trunc) << contenu;
        const auto quand =
            std::chrono::system_clock::now() - 10min + std::chrono::seconds(++ecrits);
        const auto s = std::chrono::duration_cast<std::chrono::seconds>(quand.time_since_epoch());
        struct timespec temps[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(s.count()), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, chemin.c_str(), temps, 0), 0);
    }

    // --- The project the musician works on, and what the user made of it ---

    // The folder the registry links to the project, empty when none.
    fs::path dossier_du_projet() const {
        for (const auto& [dossier, projet] : registre::lire(essai->appli)->projets) {
            if (projet == id_projet) {
                return fs::path(dossier);
            }
        }
        return {};
    }
    fs::path dossier_de(const std::string& projet) const {
        for (const auto& [dossier, p] : registre::lire(essai->appli)->projets) {
            if (p == projet && fs::is_directory(dossier)) {
                return fs::path(dossier);
            }
        }
        return {};
    }
    // The site's "open" of one of the demo's projects, as the page asks the program.
    void ouvrir_depuis_le_site(const std::string& titre) {
        for (const auto& p : s().controle("GET", "lignes/projects")) {
            if (p["title"] == titre) {
                brume = p["id"];
            }
        }
        ASSERT_FALSE(brume.empty());
        auto runtime = essai->appli.runtime_fond();
        ASSERT_TRUE(runtime);
        auto ouverture = essais_service::demarrer(
            runtime->get(), ouvrir::ouvrir_projet(essai->appli, "", brume, false));
        ASSERT_TRUE(attendre_calme());
        ASSERT_TRUE(soutien::attendre_que([&] { return essais_service::pret(ouverture); }));
        const auto dossier = ouverture.get();
        ASSERT_TRUE(dossier) << dossier.error() << essai->journal();
    }
    void poser(const std::string& relatif, const std::string& contenu) {
        ecrire(dossier_du_projet() / relatif, contenu);
        modele[relatif] = soutien::sha256(contenu);
    }
    void renommer(const std::string& ancien, const std::string& nouveau) {
        const auto d = dossier_du_projet();
        fs::create_directories((d / nouveau).parent_path());
        fs::rename(d / ancien, d / nouveau);
        Fichiers suite;
        for (auto& [chemin, sha] : modele) {
            if (chemin == ancien || chemin.starts_with(ancien + "/")) {
                suite[nouveau + chemin.substr(ancien.size())] = sha;
            } else {
                suite[chemin] = sha;
            }
        }
        modele = std::move(suite);
    }
    void supprimer(const std::string& relatif) {
        fs::remove_all(dossier_du_projet() / relatif);
        std::erase_if(modele, [&](const auto& e) {
            const bool sous = e.first == relatif || e.first.starts_with(relatif + "/");
            if (sous) {
                jetes_permis.insert(e.first);
            }
            return sous;
        });
    }

    // The library's integration, started as the set-up hook starts it, moves the project into
    // the library once nothing uses its folder (its passes are a minute apart).
    void integrer() {
        ASSERT_NO_FATAL_FAILURE(lancer({"bibliotheque::integrer_en_attente"}));
        const auto bibliotheque = maison / "maison" / "VELK";
        for (int i = 0; i < 300 && !chemins::commence_par(dossier_du_projet(), bibliotheque); ++i) {
            std::this_thread::sleep_for(10ms);
            manuelle.avancer(1s);
        }
        ASSERT_TRUE(attendre_calme());
    }

    // The musician's project, put in the followed folder at `relatif` and brought up by the
    // program's first pass.
    void poser_projet(const fs::path& relatif,
                      const std::map<std::string, std::string>& en_plus = {}) {
        const auto d = racine / relatif;
        std::map<std::string, std::string> depart = en_plus;
        depart.insert({
            {"Nuit.als", essai::gzip(essai::xml_de_set({{"Samples/Kick.wav", ""}}))},
            {"Basse.wav", "RIFF basse " + std::string(400, 'b')},
            {"Samples/Kick.wav", "RIFF kick " + std::string(500, 'k')},
            {"Samples/Snare.wav", "RIFF snare " + std::string(600, 's')},
        });
        for (const auto& [chemin, contenu] : depart) {
            ecrire(d / chemin, contenu);
            modele[chemin] = soutien::sha256(contenu);
        }
        ASSERT_NO_FATAL_FAILURE(lancer_programme());
        ASSERT_TRUE(attendre_calme()) << essai->journal();
        const auto lien = registre::lire(essai->appli)->projets.find(d.string());
        ASSERT_NE(lien, registre::lire(essai->appli)->projets.end()) << essai->journal();
        id_projet = lien->second;
    }

    // --- The service's side ---

    struct CoteSite {
        std::map<std::string, Fichiers> vivants; // project to its files
        std::map<std::string, std::vector<std::string>> doubles;
        std::map<std::string, std::set<std::string>> jetes;
    };
    CoteSite site() const {
        std::map<std::string, std::pair<std::string, std::string>> dossiers; // id: parent, name
        for (const auto& d : s().controle("GET", "lignes/file_folders")) {
            dossiers[d["id"]] = {
                d["parent_id"].is_string() ? d["parent_id"].get<std::string>() : "", d["name"]};
        }
        std::map<std::pair<std::string, std::int64_t>, std::string> versions;
        for (const auto& v : s().controle("GET", "lignes/file_versions")) {
            versions[{v["file_id"], v["version_no"].get<std::int64_t>()}] =
                v["contenu_sha256"].is_string() ? v["contenu_sha256"].get<std::string>() : "";
        }
        CoteSite c;
        for (const auto& f : s().controle("GET", "lignes/files")) {
            std::string chemin = f["name"];
            for (auto d = f["folder_id"].is_string() ? f["folder_id"].get<std::string>() : "";
                 !d.empty(); d = dossiers[d].first) {
                chemin = dossiers[d].second + "/" + chemin;
            }
            const std::string projet = f["project_id"];
            if (!f["deleted_at"].is_null()) {
                c.jetes[projet].insert(chemin);
                continue;
            }
            const auto sha = versions[{f["id"], f["current_version"].is_number()
                                                    ? f["current_version"].get<std::int64_t>()
                                                    : 0}];
            if (!c.vivants[projet].emplace(chemin, sha).second) {
                c.doubles[projet].push_back(chemin);
            }
        }
        return c;
    }

    // --- The invariant ---

    void verifier(const std::string& etape) {
        SCOPED_TRACE(etape);
        const auto registre = registre::lire(essai->appli);
        const auto cote_site = site();
        std::map<std::string, std::string> dossiers; // project to its one folder
        for (const auto& [dossier, projet] : registre->projets) {
            std::error_code ec;
            if (!fs::is_directory(dossier, ec)) {
                continue; // a link to a folder gone is no copy of the project here
            }
            const auto [place, neuf] = dossiers.emplace(projet, dossier);
            EXPECT_TRUE(neuf) << "le projet " << projet << " est ici deux fois : « "
                              << place->second << " » et « " << dossier << " »";
        }
        ASSERT_FALSE(id_projet.empty());
        ASSERT_TRUE(dossiers.contains(id_projet)) << "le projet n'est plus relié";
        for (const auto& [projet, dossier] : dossiers) {
            SCOPED_TRACE(dossier);
            const auto ici = fichiers_ici(dossier);
            auto la_bas =
                cote_site.vivants.contains(projet) ? cote_site.vivants.at(projet) : Fichiers{};
            if (projet == id_projet) {
                // The library puts the music software's project marker in the folder itself.
                auto de_l_utilisateur = ici;
                std::erase_if(de_l_utilisateur, [](const auto& e) {
                    return e.first.starts_with("Ableton Project Info/");
                });
                EXPECT_EQ(de_l_utilisateur, modele)
                    << "le disque n'est plus ce que l'utilisateur a fait";
                for (const auto& chemin : retenus) {
                    EXPECT_TRUE(la_bas.contains(chemin))
                        << chemin << " retenu, mais plus sur le site";
                    la_bas.erase(chemin);
                }
                if (const auto it = cote_site.jetes.find(projet); it != cote_site.jetes.end()) {
                    for (const auto& chemin : it->second) {
                        EXPECT_TRUE(jetes_permis.contains(chemin))
                            << "« " << chemin
                            << " » est à la corbeille du site sans avoir été jeté";
                    }
                }
            }
            EXPECT_EQ(ici, la_bas) << "ici et sur le site diffèrent";
            if (const auto it = cote_site.doubles.find(projet); it != cote_site.doubles.end()) {
                ADD_FAILURE() << "en double sur le site : " << fmt::format("{}", it->second.size());
            }
        }
        // Nothing here outside a linked project: no second copy, no file left behind.
        for (const auto& base : {racine, maison / "maison" / "VELK"}) {
            std::error_code ec;
            if (!fs::is_directory(base, ec)) {
                continue;
            }
            for (const auto& [chemin, sha] : fichiers_ici(base)) {
                const auto plein = (base / chemin).string();
                const bool lie = std::any_of(dossiers.begin(), dossiers.end(), [&](const auto& d) {
                    return plein.starts_with(d.second + "/");
                });
                EXPECT_TRUE(lie) << "« " << plein << " » est hors de tout projet relié";
            }
        }
        if (HasFailure()) {
            ADD_FAILURE() << essai->journal();
        }
    }

    plateforme::PoseRemplacements disque{soutien::disque_ample()};
    soutien::Environnement env;
    DossierTemporaire maison;
    DossierTemporaire local;
    socle::horloge::Manuelle manuelle;
    std::unique_ptr<soutien::AppliEssai> essai;
    ProjetDemo demo;
    fs::path racine;
    std::string id_projet;
    std::string brume;
    Fichiers modele;
    std::set<std::string> jetes_permis;
    std::set<std::string> retenus;
    int ecrits = 0;
};

TEST_F(Scenarios, UnProjetPoseDansEnCoursMonteUneFois) {
    ASSERT_NO_FATAL_FAILURE(poser_projet("En cours/Nuit"));
    verifier("projet posé dans « En cours »");
}

TEST_F(Scenarios, UnSetModifieMonteEnNouvelleVersion) {
    ASSERT_NO_FATAL_FAILURE(poser_projet("En cours/Nuit"));
    poser("Nuit.als", "set nuit v2 " + std::string(700, 'n'));
    ASSERT_TRUE(attendre_calme());
    verifier("set modifié");
}

TEST_F(Scenarios, FichiersRenommesDeplacesEtSupprimesDansLeDossierSuivi) {
    ASSERT_NO_FATAL_FAILURE(poser_projet("En cours/Nuit"));
    renommer("Basse.wav", "Basse ronde.wav");
    renommer("Samples/Snare.wav", "Samples/Anciens/Snare.wav");
    supprimer("Samples/Kick.wav");
    ASSERT_TRUE(attendre_calme());
    verifier("renommé, déplacé, supprimé");
}

TEST_F(Scenarios, UnFichierEloignePuisRameneASaPlace) {
    ASSERT_NO_FATAL_FAILURE(poser_projet("En cours/Nuit"));
    const auto ailleurs = local.chemin() / "Bureau";
    fs::create_directories(ailleurs);
    const auto basse = dossier_du_projet() / "Basse.wav";
    fs::rename(basse, ailleurs / "Basse.wav");
    const auto sha = modele["Basse.wav"];
    modele.erase("Basse.wav");
    jetes_permis.insert("Basse.wav");
    ASSERT_TRUE(attendre_calme());
    verifier("fichier éloigné");
    fs::rename(ailleurs / "Basse.wav", basse);
    modele["Basse.wav"] = sha;
    ASSERT_TRUE(attendre_calme());
    verifier("fichier ramené");
}

TEST_F(Scenarios, UnSousDossierRenommePuisRecreeSousSonAncienNom) {
    ASSERT_NO_FATAL_FAILURE(poser_projet("En cours/Nuit"));
    renommer("Samples", "Sons");
    poser("Samples/Clap.wav", "RIFF clap " + std::string(350, 'c'));
    ASSERT_TRUE(attendre_calme());
    verifier("sous-dossier renommé, puis recréé");
}

TEST_F(Scenarios, LeDossierDuProjetRenommePuisDeplaceResteLeMemeProjet) {
    ASSERT_NO_FATAL_FAILURE(poser_projet("En cours/Nuit"));
    const auto avant = dossier_du_projet();
    fs::rename(avant, avant.parent_path() / "Nuit blanche");
    ASSERT_TRUE(attendre_calme());
    EXPECT_EQ(dossier_du_projet(), avant.parent_path() / "Nuit blanche");
    verifier("dossier du projet renommé");
    fs::create_directories(racine / "Sortis");
    fs::rename(avant.parent_path() / "Nuit blanche", racine / "Sortis" / "Nuit blanche");
    ASSERT_TRUE(attendre_calme());
    EXPECT_EQ(dossier_du_projet(), racine / "Sortis" / "Nuit blanche");
    verifier("dossier du projet déplacé");
}

TEST_F(Scenarios, UnLotOuvertALArretEstRejoueAuDemarrageSuivant) {
    ASSERT_NO_FATAL_FAILURE(poser_projet("En cours/Nuit"));
    renommer("Basse.wav", "Basse ronde.wav");
    poser("Nuit.als", "set nuit v2 " + std::string(900, 'n'));
    // The watcher has the batch open; the program ends before it closes.
    ASSERT_TRUE(soutien::attendre_que([&] { return suivi_mac::lots_en_cours(essai->appli) > 0; }));
    DossierTemporaire garde;
    const auto donnees = garde.chemin() / "donnees";
    DossierTemporaire::copier_en_marche(essai->donnees(), donnees);
    essai.reset();
    ASSERT_NO_FATAL_FAILURE(ouvrir_programme(donnees));
    ASSERT_NO_FATAL_FAILURE(lancer_programme());
    ASSERT_TRUE(attendre_calme()) << essai->journal();
    verifier("lot ouvert à l'arrêt, programme relancé");
}

TEST_F(Scenarios, DansLaBibliothequeLesGestesAtteignentLeSite) {
    ASSERT_NO_FATAL_FAILURE(poser_projet("En cours/Nuit"));
    ASSERT_NO_FATAL_FAILURE(integrer());
    const auto bibliotheque = maison / "maison" / "VELK";
    ASSERT_TRUE(chemins::commence_par(dossier_du_projet(), bibliotheque)) << essai->journal();
    verifier("intégré à la bibliothèque");

    renommer("Basse.wav", "Basse ronde.wav");
    ASSERT_TRUE(attendre_calme());
    verifier("renommé dans la bibliothèque");
    renommer("Samples/Snare.wav", "Samples/Anciens/Snare.wav");
    ASSERT_TRUE(attendre_calme());
    verifier("déplacé dans un sous-dossier de la bibliothèque");
    supprimer("Samples/Kick.wav");
    ASSERT_TRUE(attendre_calme());
    verifier("supprimé dans la bibliothèque");
    poser("Nuit.als", "set nuit v2 " + std::string(800, 'n'));
    ASSERT_TRUE(attendre_calme());
    verifier("set enregistré dans la bibliothèque");

    poser("Prises/Voix.wav", "RIFF voix " + std::string(300, 'v'));
    ASSERT_TRUE(attendre_calme());
    verifier("prise ajoutée dans la bibliothèque");

    // The site's "Sur ce PC" counts the folder as it is, whatever road its files took.
    ASSERT_NO_FATAL_FAILURE(lancer({"etat_montee::tache"}));
    const auto ici = fichiers_ici(dossier_du_projet()).size();
    const auto attendu = fmt::format("{} / {} fini", ici, ici);
    std::string vu;
    for (int i = 0; i < 200 && vu != attendu; ++i) {
        std::this_thread::sleep_for(10ms);
        manuelle.avancer(1s);
        for (const auto& e : s().controle("GET", "lignes/etats_montee")) {
            if (e["project_id"] == id_projet) {
                vu = fmt::format("{} / {} {}", e["fichiers_montes"].dump(),
                                 e["fichiers_mac"].dump(), e["etat"].get<std::string>());
            }
        }
    }
    EXPECT_EQ(vu, attendu) << essai->journal();
}

TEST_F(Scenarios, DansLaBibliothequeLeDossierDuProjetRenommeResteLeMemeProjet) {
    ASSERT_NO_FATAL_FAILURE(poser_projet("En cours/Nuit"));
    ASSERT_NO_FATAL_FAILURE(integrer());
    const auto avant = dossier_du_projet();
    ASSERT_TRUE(chemins::commence_par(avant, maison / "maison" / "VELK")) << essai->journal();
    fs::rename(avant, avant.parent_path() / "Nuit blanche");
    ASSERT_TRUE(attendre_calme());
    EXPECT_EQ(dossier_du_projet(), avant.parent_path() / "Nuit blanche");
    verifier("dossier du projet renommé dans la bibliothèque");
}

TEST_F(Scenarios, LeSetRenommeASonNomRangePuisEnregistreSousLAncienNom) {
    const std::string ancien = "Mon morceau copie.als";
    ASSERT_NO_FATAL_FAILURE(
        poser_projet("En cours/Nuit", {{ancien, "set morceau v1 " + std::string(2000, 'm')}}));
    // Its next upload gives the variant-named set its tidy name, here and on the site.
    const std::string v2 = "set morceau v2 " + std::string(2500, 'm');
    poser(ancien, v2);
    ASSERT_TRUE(attendre_calme());
    ASSERT_TRUE(fs::exists(dossier_du_projet() / "Mon morceau.als")) << essai->journal();
    ASSERT_FALSE(fs::exists(dossier_du_projet() / ancien));
    modele.erase(ancien);
    modele["Mon morceau.als"] = soutien::sha256(v2);
    verifier("set renommé à son nom rangé");
    // The music software saves under the name it knows: a new set of its own.
    poser(ancien, "set morceau v3 " + std::string(3000, 'm'));
    ASSERT_TRUE(attendre_calme());
    verifier("nouvel enregistrement sous l'ancien nom");
}

TEST_F(Scenarios, VingtCinqSuppressionsRetenuesNeRedescendentPas) {
    ASSERT_NO_FATAL_FAILURE(poser_projet("En cours/Nuit"));
    for (int i = 1; i <= 25; ++i) {
        poser(fmt::format("Prises/Prise {:02}.wav", i),
              fmt::format("RIFF prise {} ", i) + std::string(100 + i, 'p'));
    }
    ASSERT_TRUE(attendre_calme());
    verifier("25 prises ajoutées");
    for (int i = 1; i <= 25; ++i) {
        retenus.insert(fmt::format("Prises/Prise {:02}.wav", i));
    }
    fs::remove_all(dossier_du_projet() / "Prises");
    std::erase_if(modele, [](const auto& e) { return e.first.starts_with("Prises/"); });
    ASSERT_TRUE(attendre_calme());
    verifier("25 suppressions d'un coup, retenues");
    // A later download pass of the activity leaves them where the user put them: nowhere.
    auto runtime = essai->appli.runtime_fond();
    ASSERT_TRUE(runtime);
    auto passe = essais_service::demarrer(runtime->get(),
                                          descente::descendre(essai->appli, demo.org, racine));
    ASSERT_TRUE(attendre_calme());
    ASSERT_TRUE(essais_service::pret(passe));
    EXPECT_TRUE(passe.get()) << essai->journal();
    verifier("descente après les suppressions retenues");
}

TEST_F(Scenarios, LesGestesSurLeSiteArriventIci) {
    // A sound a set may name keeps its name here (the set would lose it): the site renames a
    // file no set names.
    ASSERT_NO_FATAL_FAILURE(
        poser_projet("En cours/Nuit", {{"Paroles.txt", "la nuit " + std::string(200, 'l')}}));
    ASSERT_NO_FATAL_FAILURE(lancer({"suivi_site::boucle"}));
    // The follower of the site's journal takes its starting point before the site changes.
    for (int i = 0; i < 600 && essai->journal().find("suivi du site : départ") == std::string::npos;
         ++i) {
        std::this_thread::sleep_for(10ms);
        manuelle.avancer(1s);
    }
    ASSERT_NE(essai->journal().find("suivi du site : départ"), std::string::npos);
    ASSERT_TRUE(attendre_calme());
    std::string proprietaire;
    std::string slug;
    for (const auto& p : s().controle("GET", "lignes/projects")) {
        if (p["id"] == id_projet) {
            proprietaire = p["owner_id"];
            slug = p["slug"];
        }
    }
    ASSERT_FALSE(slug.empty());
    std::string cookie = "Cookie: ";
    const auto session = s().controle("POST", "jetons", {{"utilisateur", proprietaire}});
    for (const auto& morceau : session["cookies"]) {
        cookie += morceau.get<std::string>() + "; ";
    }
    const auto identifiant = [&](const std::string& nom) {
        for (const auto& f : s().controle("GET", "lignes/files")) {
            if (f["project_id"] == id_projet && f["name"] == nom && f["deleted_at"].is_null()) {
                return f["id"].get<std::string>();
            }
        }
        return std::string();
    };
    const auto agir = [&](const std::string& champs) {
        const auto r = s().envoyer({"POST",
                                    s().site("/app/projects/" + slug),
                                    {cookie, "Content-Type: application/x-www-form-urlencoded"},
                                    champs,
                                    std::nullopt});
        EXPECT_LT(r.statut, 400) << r.corps;
    };
    agir("action=renommer_fichier&fichier=" + identifiant("Paroles.txt") +
         "&nom=" + encoder("Paroles du site.txt"));
    agir("action=deplacer_fichier&fichier=" + identifiant("Snare.wav") + "&dossier=");
    agir("action=jeter_fichier&fichier=" + identifiant("Kick.wav"));
    modele["Paroles du site.txt"] = modele["Paroles.txt"];
    modele.erase("Paroles.txt");
    modele["Snare.wav"] = modele["Samples/Snare.wav"];
    modele.erase("Samples/Snare.wav");
    modele.erase("Samples/Kick.wav");
    jetes_permis.insert("Samples/Kick.wav");
    ASSERT_TRUE(laisser_passer(120s));
    verifier("renommé, déplacé et jeté sur le site");
}

TEST_F(Scenarios, UnProjetOuvertDepuisLeSiteEtEnregistreRemonte) {
    ASSERT_NO_FATAL_FAILURE(poser_projet("En cours/Nuit"));
    ASSERT_NO_FATAL_FAILURE(ouvrir_depuis_le_site("EP Brume"));
    ASSERT_TRUE(attendre_calme());
    const auto dossier = dossier_de(brume);
    ASSERT_TRUE(chemins::commence_par(dossier, maison / "maison" / "VELK")) << essai->journal();
    verifier("projet ouvert depuis le site");
    ecrire(dossier / "EP Brume.als", "set brume v2 " + std::string(1200, 'e'));
    ecrire(dossier / "Pistes" / "Voix.wav", "RIFF voix " + std::string(900, 'v'));
    ASSERT_TRUE(attendre_calme());
    verifier("enregistré dans le projet ouvert");
}

TEST_F(Scenarios, UnProjetLibereParLEconomiseurPuisRouvert) {
    ASSERT_NO_FATAL_FAILURE(poser_projet("En cours/Nuit"));
    ASSERT_NO_FATAL_FAILURE(ouvrir_depuis_le_site("EP Brume"));
    ASSERT_TRUE(attendre_calme());
    const auto dossier = dossier_de(brume);
    ASSERT_FALSE(dossier.empty());
    auto runtime = essai->appli.runtime_fond();
    ASSERT_TRUE(runtime);
    auto liberation = essais_service::demarrer(
        runtime->get(), stockage::repasser_en_ligne(essai->appli, brume, dossier));
    ASSERT_TRUE(attendre_calme());
    ASSERT_TRUE(soutien::attendre_que([&] { return essais_service::pret(liberation); }));
    ASSERT_TRUE(liberation.get()) << essai->journal();
    EXPECT_FALSE(fs::exists(dossier));
    verifier("projet libéré");
    ASSERT_NO_FATAL_FAILURE(ouvrir_depuis_le_site("EP Brume"));
    ASSERT_TRUE(attendre_calme());
    EXPECT_EQ(dossier_de(brume), dossier);
    verifier("projet rouvert");
}

TEST_F(Scenarios, CreerEtRecevoirUnProjetDejaIciNEnFaitPasDeCopie) {
    ASSERT_NO_FATAL_FAILURE(poser_projet("En cours/Nuit"));
    auto runtime = essai->appli.runtime_fond();
    ASSERT_TRUE(runtime);
    // The panel's "Créer et recevoir", on the project here as it is, then once its folder was
    // renamed while nothing watched it.
    const auto recevoir = [&] {
        auto reception = essais_service::demarrer(
            runtime->get(), activite::descendre_projet(essai->appli, demo.org, id_projet));
        EXPECT_TRUE(attendre_calme());
        EXPECT_TRUE(soutien::attendre_que([&] { return essais_service::pret(reception); }));
        const auto bilan = reception.get();
        EXPECT_TRUE(bilan) << (bilan ? "" : bilan.error());
    };
    recevoir();
    verifier("« Créer et recevoir » d'un projet déjà ici");
    const auto avant = dossier_du_projet();
    DossierTemporaire garde;
    const auto donnees = garde.chemin() / "donnees";
    DossierTemporaire::copier_en_marche(essai->donnees(), donnees);
    essai.reset();
    fs::rename(avant, avant.parent_path() / "Nuit blanche");
    ASSERT_NO_FATAL_FAILURE(ouvrir_programme(donnees));
    recevoir();
    EXPECT_EQ(dossier_du_projet(), avant.parent_path() / "Nuit blanche");
    verifier("« Créer et recevoir » d'un projet renommé ici");
}

TEST_F(Scenarios, UnProjetPoseAuPremierNiveauMonteAussi) {
    ASSERT_NO_FATAL_FAILURE(poser_projet("Nuit"));
    verifier("projet posé au premier niveau du dossier suivi");
}

TEST_F(Scenarios, LaPremiereDescenteNeProposeAucunRangement) {
    ASSERT_NO_FATAL_FAILURE(poser_projet("En cours/Nuit"));
    EXPECT_EQ(essai->journal().find("rangement : proposé"), std::string::npos) << essai->journal();
    verifier("première descente");
}

} // namespace
} // namespace velk::essais
