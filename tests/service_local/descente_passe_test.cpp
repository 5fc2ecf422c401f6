// The download pass of an activity against the stand-in service: its plan line, new folders and
// files, updates that meet a user's change or a deleted file, the refusal list and its stops,
// the free-space floor, and the hold of the watcher of local changes around it.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "activites/lecture_reprise.hpp"
#include "etat/chemins.hpp"
#include "etat/registre.hpp"
#include "outils_service.hpp"
#include "ouvrir/descente_passe.hpp"
#include "programme_local.hpp"
#include "service/outils_service.hpp"
#include "socle/horloge.hpp"
#include "socle/runtime.hpp"
#include "soutien/attendre.hpp"
#include "soutien/disque_ample.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/textes_essai.hpp"
#include "suivi/suivi_mac_controle.hpp"
#include "veille/versions.hpp"

namespace velk::essais {
namespace {

using namespace std::chrono_literals;
using soutien::DossierTemporaire;

class DescentePasse : public SuiteServiceLocal<DescentePasse> {
protected:
    plateforme::PoseRemplacements disque{soutien::disque_ample()};

    void SetUp() override {
        static int numero = 0;
        const auto courriel = fmt::format("passe{}@velk.test", ++numero);
        compte = nouveau_compte(s(), courriel);
        essai = appli_sur(s());
        ASSERT_NO_FATAL_FAILURE(connecter(s(), *essai, courriel));
        (void)registre::lire(essai->appli);
        suivi = local.chemin() / "Suivi";
    }
    void TearDown() override {
        // A pass that placed a project asked about tidying: each question is answered (by a
        // refusal, or by moves that the test itself waits for) before the application goes.
        EXPECT_TRUE(soutien::attendre_que([&] {
            return occurrences("rangement : proposé à Tobrel") <=
                   occurrences("rangement : proposition laissée") +
                       occurrences("rangement (accepté) : « ");
        }));
        descente::apres_telechargement_pour_essai({});
        activite::avant_pose_pour_essai({});
        s().controle("DELETE", "pannes");
        runtime.reset();
    }

    std::string projet(const std::string& titre) {
        return s().controle("POST", "projets", {{"titre", titre}, {"org", compte.org}})["id"];
    }
    std::string poser(const std::string& p, const std::string& nom, const std::string& contenu,
                      json en_plus = json::object()) {
        json corps = {{"projet", p}, {"nom", nom}, {"contenu", contenu}};
        corps.update(en_plus);
        return s().controle("POST", "fichiers", corps)["fileId"];
    }
    void refuser_lectures(int fois) {
        s().controle(
            "PUT", "pannes",
            {{"refuser", {{"route", "/api/lire-fichier"}, {"fois", fois}, {"statut", 403}}}});
    }
    Resultat<descente::ComptesDescente>
    passe(std::optional<std::vector<std::string>> projets = std::nullopt) {
        if (!runtime) {
            runtime = std::make_unique<socle::Runtime>(essais_service::options_runtime());
        }
        auto fin = essais_service::demarrer(
            *runtime, descente::descendre(essai->appli, compte.org, suivi, std::move(projets)));
        EXPECT_GE(essais_service::conduire(
                      manuelle, [&] { return essais_service::pret(fin); }, 1s),
                  0)
            << essai->journal() << s().journal();
        return fin.get();
    }
    std::size_t occurrences(std::string_view motif) const {
        return soutien::occurrences(essai->journal(), motif);
    }
    std::optional<registre::Fiche> fiche(const fs::path& chemin) {
        const auto r = registre::lire(essai->appli);
        const auto it = r->fichiers.find(chemin.string());
        if (it == r->fichiers.end()) {
            return std::nullopt;
        }
        return it->second;
    }
    // The hold lies at most 10 s ahead: the closing steps ran, not the hour of the pass (the
    // hand-moved time may have gone on a little since).
    bool retenue_de_dix_secondes() {
        const auto prochain = suivi_mac::prochain_controle();
        return prochain && *prochain <= socle::horloge::maintenant() + 10s;
    }

    DossierTemporaire local;
    fs::path suivi;
    Compte compte;
    socle::horloge::Manuelle manuelle;
    std::unique_ptr<soutien::AppliEssai> essai;
    std::unique_ptr<socle::Runtime> runtime; // stops before the application goes
};

TEST_F(DescentePasse, ApporteLesProjetsPuisUneSecondePasseNeDescendRien) {
    const auto brume = projet("EP Brume");
    const std::string pistes = "d0000000-0000-4000-8000-0000000000a1";
    s().controle("POST", "lignes",
                 {{"table", "file_folders"},
                  {"lignes", {{{"id", pistes}, {"project_id", brume}, {"name", "Pistes"}}}}});
    const auto batterie = poser(brume, "Batterie.wav", "boum", {{"dossier", pistes}});
    poser(brume, "Batterie.wav", "boum-boum", {{"fichier", batterie}, {"dossier", pistes}});
    poser(brume, "EP Brume.als", "set");
    const auto single = projet("Single");
    poser(single, "Single.wav", "la");
    projet("Vide"); // no files: no folder either

    const auto r = passe();
    ASSERT_TRUE(r) << r.error() << essai->journal();
    EXPECT_EQ(*r, (descente::ComptesDescente{2, 3, 9 + 3 + 2}));
    const auto brume_ici = suivi / "En cours/EP Brume";
    EXPECT_EQ(DossierTemporaire::lire(brume_ici / "Pistes/Batterie.wav"), "boum-boum");
    EXPECT_EQ(DossierTemporaire::lire(suivi / "En cours/Single/Single.wav"), "la");
    EXPECT_FALSE(fs::exists(suivi / "En cours/Vide"));
    EXPECT_NE(essai->journal().find("descente : 2 dossier(s) à créer, 3 fichier(s) à écrire, 0 à "
                                    "mettre à jour, 0 conflit(s) posé(s) à côté"),
              std::string::npos)
        << essai->journal();
    EXPECT_NE(
        essai->journal().find("descente : 2 dossier(s) créés, 3 fichier(s) écrits, 14 octets"),
        std::string::npos);
    EXPECT_EQ(registre::lire(essai->appli)->projets.at(brume_ici.string()), brume);
    // The tree's version is recorded, so that nothing comes down again for it.
    const auto note = fiche(brume_ici / "Pistes/Batterie.wav");
    ASSERT_TRUE(note);
    EXPECT_EQ(note->version, 2U);
    EXPECT_EQ(note->projet, brume);
    EXPECT_EQ(note->origine, "site");
    EXPECT_EQ(note->taille, 9U);
    EXPECT_FALSE(note->empreinte.empty());
    EXPECT_TRUE(retenue_de_dix_secondes());

    const auto encore = passe(std::vector<std::string>{brume, single});
    ASSERT_TRUE(encore) << encore.error();
    EXPECT_EQ(*encore, (descente::ComptesDescente{0, 0, 0}));
    EXPECT_NE(essai->journal().find("descente de 2 projet(s) : 0 dossier(s) à créer, 0 fichier(s) "
                                    "à écrire, 0 à mettre à jour, 0 conflit(s) posé(s) à côté"),
              std::string::npos)
        << essai->journal();
}

TEST_F(DescentePasse, UneDestinationPriseEnCheminEstSauteeSansEtreComptee) {
    const auto p = projet("Maquette");
    for (const auto* nom : {"a.wav", "b.wav", "c.wav", "d.wav"}) {
        poser(p, nom, std::string("son ") + nom);
    }
    const auto dossier = suivi / "En cours/Maquette";
    // Already there before the pass: the user's file stays, and nothing plans it.
    local.ecrire("Suivi/En cours/Maquette/d.wav", "à moi");
    // Taken during the pass, once the first file is down: a folder and a link that leads
    // nowhere, whichever two the first file leaves.
    std::atomic<int> appels = 0;
    descente::apres_telechargement_pour_essai([&](const fs::path& premier) {
        if (appels++ > 0) {
            return;
        }
        int pris = 0;
        for (const auto* nom : {"a.wav", "b.wav", "c.wav"}) {
            const auto autre = dossier / nom;
            if (autre == premier) {
                continue;
            }
            if (pris++ == 0) {
                fs::create_directories(autre);
            } else {
                fs::create_symlink(local.chemin() / "nulle part", autre);
            }
        }
    });

    const auto r = passe();
    ASSERT_TRUE(r) << r.error() << essai->journal();
    EXPECT_EQ(r->fichiers, 1U);
    EXPECT_EQ(r->octets, 9U);
    EXPECT_NE(essai->journal().find("3 fichier(s) à écrire"), std::string::npos);
    EXPECT_EQ(DossierTemporaire::lire(dossier / "d.wav"), "à moi");
    EXPECT_EQ(occurrences("refusé(s)"), 0U);
    EXPECT_FALSE(fiche(dossier / "d.wav"));
}

TEST_F(DescentePasse, UnFichierCreeALaPlacePendantLaDescenteResteEtLaDescentePrendUnNomDeConflit) {
    const auto p = projet("Prise");
    const auto voix = poser(p, "Voix.wav", "voix du site");
    const auto dossier = suivi / "En cours/Prise";
    // The user saves a file of that name once the last byte is down, before the move.
    std::atomic<int> poses = 0;
    activite::avant_pose_pour_essai([&](const fs::path& cible) {
        if (poses++ == 0) {
            ASSERT_EQ(cible, dossier / "Voix.wav");
            std::ofstream(cible) << "voix à moi";
        }
    });
    const auto r = passe();
    ASSERT_TRUE(r) << r.error() << essai->journal();
    EXPECT_EQ(r->fichiers, 1U);
    EXPECT_EQ(DossierTemporaire::lire(dossier / "Voix.wav"), "voix à moi");
    std::vector<fs::path> noms;
    for (const auto& e : fs::directory_iterator(dossier)) {
        noms.push_back(e.path().filename());
    }
    ASSERT_EQ(noms.size(), 2U);
    const auto cote = dossier / (noms[0] == "Voix.wav" ? noms[1] : noms[0]);
    EXPECT_TRUE(cote.filename().string().starts_with("Voix (conflit, ")) << cote;
    EXPECT_EQ(cote.extension(), ".wav");
    EXPECT_EQ(DossierTemporaire::lire(cote), "voix du site");
    EXPECT_NE(essai->journal().find("descente : « " + (dossier / "Voix.wav").string() +
                                    " » apparu pendant la descente, version du site posée à côté "
                                    "en « " +
                                    cote.string() + " »"),
              std::string::npos)
        << essai->journal();
    const auto note = fiche(cote);
    ASSERT_TRUE(note);
    EXPECT_EQ(note->fichier, voix);
    EXPECT_EQ(note->version, 1U);
    EXPECT_FALSE(fiche(dossier / "Voix.wav"));

    // The next pass leaves both alone: the user's file is not the service's.
    activite::avant_pose_pour_essai({});
    const auto encore = passe();
    ASSERT_TRUE(encore) << encore.error();
    EXPECT_EQ(encore->fichiers, 0U);
    EXPECT_EQ(DossierTemporaire::lire(dossier / "Voix.wav"), "voix à moi");
}

TEST_F(DescentePasse, UnFichierEcritQuiNeSeLitPlusArreteAvecLaPhraseDuDisque) {
    const auto p = projet("Disparu");
    poser(p, "Seul.wav", "seul");
    descente::apres_telechargement_pour_essai([](const fs::path& ecrit) { fs::remove(ecrit); });
    const auto r = passe();
    ASSERT_FALSE(r);
    // The system's words stay in the journal.
    EXPECT_EQ(r.error(), "L'écriture sur le disque a échoué.");
    EXPECT_NE(essai->journal().find("disque : "), std::string::npos);
    EXPECT_EQ(occurrences("fichier(s) écrits,"), 0U);
    EXPECT_TRUE(retenue_de_dix_secondes());
}

TEST_F(DescentePasse, UneMiseAJourGardeLeFichierChangeEtEcritLeFichierEfface) {
    const auto p = projet("Mix");
    const auto kick = poser(p, "Kick.wav", "kick 1");
    const auto snare = poser(p, "Snare.wav", "snare 1");
    ASSERT_TRUE(passe());
    const auto dossier = suivi / "En cours/Mix";
    poser(p, "Kick.wav", "kick 2", {{"fichier", kick}});
    poser(p, "Snare.wav", "snare 2", {{"fichier", snare}});

    // The first update to come down finds its file changed by the user; the other one's file
    // is deleted before its turn.
    std::optional<fs::path> change;
    descente::apres_telechargement_pour_essai([&](const fs::path& destination) {
        if (change) {
            return;
        }
        change = destination;
        std::ofstream(destination, std::ios::trunc) << "à moi";
        fs::last_write_time(destination, fs::last_write_time(destination) + 5s);
        const auto autre = destination.filename() == "Kick.wav" ? "Snare.wav" : "Kick.wav";
        fs::remove(dossier / autre);
    });
    const auto r = passe();
    ASSERT_TRUE(r) << r.error() << essai->journal();
    ASSERT_TRUE(change);
    EXPECT_NE(essai->journal().find("0 fichier(s) à écrire, 2 à mettre à jour"), std::string::npos)
        << essai->journal();
    EXPECT_EQ(r->fichiers, 2U);

    const bool kick_change = change->filename() == "Kick.wav";
    const auto cote = versions::chemin_copie(*change, "nouvelle version");
    const auto efface = dossier / (kick_change ? "Snare.wav" : "Kick.wav");
    EXPECT_EQ(DossierTemporaire::lire(*change), "à moi");
    EXPECT_EQ(DossierTemporaire::lire(cote), kick_change ? "kick 2" : "snare 2");
    EXPECT_EQ(DossierTemporaire::lire(efface), kick_change ? "snare 2" : "kick 2");
    EXPECT_NE(essai->journal().find("descente : « " + change->string() +
                                    " » modifié pendant la descente, version du site posée à côté"),
              std::string::npos);
    ASSERT_TRUE(fiche(cote));
    EXPECT_EQ(fiche(cote)->version, 1U);
    ASSERT_TRUE(fiche(efface));
    EXPECT_EQ(fiche(efface)->version, 2U);
    EXPECT_FALSE(fs::exists(fs::path(efface.string() + ".velknouveau")));

    // A temporary file that a failed rename left is fetched again, not taken as it is.
    descente::apres_telechargement_pour_essai({});
    poser(p, efface.filename().string(), "trois", {{"fichier", kick_change ? snare : kick}});
    local.ecrire(fs::relative(efface, local.chemin()).string() + ".velknouveau", "restes");
    const auto encore = passe();
    ASSERT_TRUE(encore) << encore.error() << essai->journal();
    EXPECT_EQ(DossierTemporaire::lire(efface), "trois");
    EXPECT_FALSE(fs::exists(fs::path(efface.string() + ".velknouveau")));
}

TEST_F(DescentePasse, UneCopieDeCoteDejaLaEstGardeeEtLaSuivantePrendLeNomLibreSuivant) {
    const auto p = projet("Copies");
    const auto kick = poser(p, "Kick.wav", "kick 1");
    ASSERT_TRUE(passe());
    const auto dossier = suivi / "En cours/Copies";
    const auto premiere = versions::chemin_copie(dossier / "Kick.wav", "nouvelle version");
    // An earlier side copy, edited since by the user.
    local.ecrire(fs::relative(premiere, local.chemin()), "ma copie retouchée");
    poser(p, "Kick.wav", "kick 2", {{"fichier", kick}});
    descente::apres_telechargement_pour_essai([&](const fs::path& destination) {
        std::ofstream(destination, std::ios::trunc) << "kick à moi";
        fs::last_write_time(destination, fs::last_write_time(destination) + 5s);
    });
    const auto r = passe();
    ASSERT_TRUE(r) << r.error() << essai->journal();
    const auto seconde = dossier / "Kick (VELK nouvelle version) (2).wav";
    EXPECT_EQ(DossierTemporaire::lire(dossier / "Kick.wav"), "kick à moi");
    EXPECT_EQ(DossierTemporaire::lire(premiere), "ma copie retouchée");
    EXPECT_EQ(DossierTemporaire::lire(seconde), "kick 2");
    ASSERT_TRUE(fiche(seconde));
    EXPECT_EQ(fiche(seconde)->version, 1U);
    EXPECT_FALSE(fiche(premiere));
    EXPECT_FALSE(fs::exists(dossier / "Kick.wav.velknouveau"));
}

TEST_F(DescentePasse, LesRefusSeComptentEtTroisDAffileeArretentLaPasse) {
    const auto p = projet("Refus");
    for (const auto* nom : {"1.wav", "2.wav", "3.wav", "4.wav", "5.wav", "6.wav", "7.wav"}) {
        poser(p, nom, std::string("son ") + nom);
    }
    const auto dossier = suivi / "En cours/Refus";
    // Two refusals, one success, then two more; the seventh success comes last.
    refuser_lectures(2);
    std::atomic<int> succes = 0;
    descente::apres_telechargement_pour_essai([&](const fs::path&) {
        if (succes++ == 0) {
            refuser_lectures(2);
        }
    });
    auto r = passe();
    ASSERT_TRUE(r) << r.error() << essai->journal();
    EXPECT_EQ(r->fichiers, 3U);
    EXPECT_NE(essai->journal().find("descente : 4 fichier(s) refusé(s), réessayés au prochain "
                                    "passage : « "),
              std::string::npos)
        << essai->journal();
    EXPECT_EQ(occurrences(" ; « "), 3U);
    EXPECT_EQ(occurrences("fichier(s) écrits,"), 1U);

    // The four refused come again; after one success, three refusals in a row stop the pass.
    succes = 0;
    descente::apres_telechargement_pour_essai([&](const fs::path&) {
        if (succes++ == 0) {
            refuser_lectures(3);
        }
    });
    suivi_mac::reporter_controle(true);
    r = passe();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Lecture refusée par le site (403 Forbidden).");
    EXPECT_EQ(occurrences("refusé(s), réessayés"), 1U);
    EXPECT_EQ(occurrences("fichier(s) écrits,"), 1U);
    EXPECT_NE(essai->journal().find("descente : 0 dossier(s) à créer, 4 fichier(s) à écrire"),
              std::string::npos);
    // The closing steps ran: the queue is applied and the hold is released 10 s ahead.
    std::size_t notes = 0;
    for (const auto& [chemin, f] : registre::lire(essai->appli)->fichiers) {
        notes += chemins::commence_par(fs::path(chemin), dossier) ? 1 : 0;
    }
    EXPECT_EQ(notes, 4U);
    EXPECT_TRUE(retenue_de_dix_secondes());

    // A failure before the plan is carried out leaves the hold alone.
    suivi_mac::reporter_controle(true);
    s().controle("PUT", "pannes",
                 {{"refuser", {{"route", "/rest/v1/project_folders"}, {"statut", 500}}}});
    r = passe();
    ASSERT_FALSE(r);
    EXPECT_FALSE(retenue_de_dix_secondes());
}

TEST_F(DescentePasse, LePlancherDePlaceEstAtteintPileEtArreteApresSeptFichiers) {
    const auto p = projet("Plancher");
    std::vector<std::string> ids;
    for (int i = 1; i <= 8; ++i) {
        ids.push_back(poser(p, fmt::format("{}.wav", i), "0123456789"));
    }
    std::atomic<int> demandes = 0;
    plateforme::Remplacements place = soutien::disque_ample();
    place.espace_libre = [&](const fs::path&) -> std::uint64_t {
        // Exactly the floor for seven files, one byte short for the eighth.
        return 10 + 15'000'000'000ULL - (demandes++ < 7 ? 0 : 1);
    };
    {
        plateforme::PoseRemplacements pose(place);
        const auto r = passe();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(),
                  "moins de 15 Go libres : descente arrêtée (7 fichier(s) écrits), elle reprendra");
        EXPECT_TRUE(retenue_de_dix_secondes());
    }
    ASSERT_TRUE(passe());

    // Among the files to update the message gives no count.
    poser(p, "1.wav", "9876543210", {{"fichier", ids[0]}});
    demandes = 7;
    plateforme::PoseRemplacements pose(place);
    const auto r = passe();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "moins de 15 Go libres : descente arrêtée, elle reprendra");
}

TEST_F(DescentePasse,
       UnProjetPlaceLEstOuLeRangementLeMettraitEtSeulUnChangementDuSiteFaitProposer) {
    const auto album = projet("Nocturne");
    poser(album, "Nocturne.als", "set");
    ASSERT_TRUE(passe());
    // Where the tidying puts a project in progress: nothing to propose for it.
    ASSERT_TRUE(fs::exists(suivi / "En cours/Nocturne/Nocturne.als")) << essai->journal();
    EXPECT_FALSE(fs::exists(suivi / "Sur VELK"));
    EXPECT_EQ(occurrences("rangement : proposé à Tobrel"), 0U) << essai->journal();
    EXPECT_TRUE(essai->coquille.dialogues().empty());

    // On the site the first one goes into "Albums", and a new project comes: it is placed at
    // its own place, and only the move the site made is proposed.
    s().controle("POST", "ranger", {{"projet", album}, {"dossier", "Albums"}});
    poser(projet("Aube"), "Aube.als", "set");
    essai->coquille.repondre_message(plateforme::ReponseMessage{0}); // "Ranger"
    ASSERT_TRUE(passe());
    ASSERT_TRUE(soutien::attendre_que([&] { return occurrences("rangement (accepté) : « ") == 1; }))
        << essai->journal();
    const auto questions = essai->coquille.dialogues();
    ASSERT_EQ(questions.size(), 1U);
    EXPECT_NE(questions.back().message.texte.find("• En cours/Nocturne → En cours/Albums/Nocturne"),
              std::string::npos)
        << questions.back().message.texte;
    EXPECT_EQ(questions.back().message.texte.find("Aube"), std::string::npos);
    EXPECT_TRUE(fs::exists(suivi / "En cours/Albums/Nocturne/Nocturne.als"));
    EXPECT_TRUE(fs::exists(suivi / "En cours/Aube/Aube.als"));
    const auto annuler = DossierTemporaire::lire(essai->donnees() / "rangement-annuler.jsonl");
    EXPECT_NE(annuler.find("\"vers\":\"" + (suivi / "En cours/Albums/Nocturne").string() + "\""),
              std::string::npos);
    EXPECT_EQ(
        registre::lire(essai->appli)->projets.at((suivi / "En cours/Albums/Nocturne").string()),
        album);
}

TEST_F(DescentePasse, NiUneSuppressionDIciNiUnDossierRenommeNeRedescendent) {
    const auto p = projet("Pluie");
    poser(p, "Pluie.als", "set");
    for (int i = 0; i < 25; ++i) {
        poser(p, fmt::format("s{:02}.wav", i), fmt::format("son {}", i));
    }
    ASSERT_TRUE(passe());
    fs::path ici;
    for (const auto& [dossier, id] : registre::lire(essai->appli)->projets) {
        if (id == p) {
            ici = dossier;
        }
    }
    ASSERT_TRUE(fs::exists(ici / "s00.wav")) << essai->journal();
    const std::string rien = "descente : 0 dossier(s) à créer, 0 fichier(s) à écrire, 0 à mettre "
                             "à jour, 0 conflit(s) posé(s) à côté";

    // 25 files deleted here at once: their deletion waits (the breaker holds it, the registry
    // keeps them), and the pass does not write them back.
    for (int i = 0; i < 25; ++i) {
        fs::remove(ici / fmt::format("s{:02}.wav", i));
    }
    const auto r = passe();
    ASSERT_TRUE(r) << r.error() << essai->journal();
    EXPECT_EQ(r->fichiers, 0U);
    EXPECT_FALSE(fs::exists(ici / "s00.wav"));
    EXPECT_EQ(occurrences(rien), 1U) << essai->journal();

    // The project's folder renamed here while nobody watched: found again by its files and
    // relinked, no second copy under the old name.
    const auto v2 = ici.parent_path() / "Pluie (v2)";
    fs::rename(ici, v2);
    const auto encore = passe();
    ASSERT_TRUE(encore) << encore.error() << essai->journal();
    EXPECT_EQ(encore->fichiers, 0U);
    EXPECT_FALSE(fs::exists(ici));
    EXPECT_EQ(occurrences(rien), 2U) << essai->journal();
    EXPECT_EQ(occurrences("suivi du Mac : dossier de projet « " + ici.string() +
                          " » retrouvé en « " + v2.string() + " », relié"),
              1U);
    EXPECT_EQ(registre::lire(essai->appli)->projets.at(v2.string()), p);
    EXPECT_TRUE(fiche(v2 / "Pluie.als"));
    // A file new on the site comes down into the renamed folder.
    poser(p, "Nouveau.wav", "neuf");
    ASSERT_TRUE(passe());
    EXPECT_EQ(DossierTemporaire::lire(v2 / "Nouveau.wav"), "neuf");
    EXPECT_FALSE(fs::exists(ici));
}

TEST_F(DescentePasse, UnProjetScindeSurLeSiteEstRelieASonDossierEtRienNeRedescend) {
    const auto brume = projet("EP Brume");
    const std::string remix = "d0000000-0000-4000-8000-0000000000b1";
    const std::string samples = "d0000000-0000-4000-8000-0000000000b2";
    s().controle(
        "POST", "lignes",
        {{"table", "file_folders"},
         {"lignes",
          {{{"id", remix}, {"project_id", brume}, {"name", "Remix"}},
           {{"id", samples}, {"project_id", brume}, {"parent_id", remix}, {"name", "Samples"}}}}});
    poser(brume, "EP Brume.als", "set");
    poser(brume, "Remix.als", "remix", {{"dossier", remix}});
    const auto kick = poser(brume, "Kick.wav", "kick", {{"dossier", samples}});
    ASSERT_TRUE(passe());
    const auto ici = suivi / "En cours/EP Brume";
    ASSERT_TRUE(fs::exists(ici / "Remix/Samples/Kick.wav"));

    // On the site, Remix's files become a project of their own.
    const auto session = s().controle("POST", "jetons", {{"utilisateur", compte.id}});
    std::string cookie = "Cookie: ";
    for (const auto& morceau : session["cookies"]) {
        cookie += morceau.get<std::string>() + "; ";
    }
    const std::string slug =
        s().rest("GET", "projects?select=slug&id=eq." + brume, compte.jeton).js()[0]["slug"];
    ASSERT_EQ(s().envoyer({"POST",
                           s().site("/app/projects/" + slug),
                           {cookie, "Content-Type: application/x-www-form-urlencoded"},
                           "action=nouveau_projet_avec&titre=Remix&dossier=" + remix,
                           std::nullopt})
                  .statut,
              303);
    const std::string nouveau =
        s().rest("GET", "projects?select=id&title=eq.Remix", compte.jeton).js()[0]["id"];

    const auto r = passe();
    ASSERT_TRUE(r) << r.error() << essai->journal();
    EXPECT_EQ(r->fichiers, 0U);
    EXPECT_EQ(occurrences("adoption : « Remix » relié à « " + (ici / "Remix").string() +
                          " » (par ses fichiers)"),
              1U)
        << essai->journal();
    EXPECT_EQ(occurrences("descente : adoption reportée"), 0U);
    EXPECT_EQ(registre::lire(essai->appli)->projets.at((ici / "Remix").string()), nouveau);
    EXPECT_EQ(registre::lire(essai->appli)->projets.at(ici.string()), brume);
    const auto note = fiche(ici / "Remix/Samples/Kick.wav");
    ASSERT_TRUE(note);
    EXPECT_EQ(note->projet, nouveau);
    EXPECT_EQ(note->fichier, kick);
    EXPECT_NE(essai->journal().find("descente : 0 dossier(s) à créer, 0 fichier(s) à écrire, 0 à "
                                    "mettre à jour, 0 conflit(s) posé(s) à côté"),
              std::string::npos)
        << essai->journal();
    EXPECT_FALSE(fs::exists(suivi / "En cours/Remix"));
}

TEST_F(DescentePasse, UneAdoptionQuiEchoueNArretePasLaDescente) {
    const auto p = projet("Seul");
    poser(p, "Seul.wav", "la");
    // The adoption's project read is refused; the download pass's own reads go through.
    s().controle("PUT", "pannes",
                 {{"refuser", {{"route", "/rest/v1/projects"}, {"fois", 1}, {"statut", 400}}}});
    const auto r = passe();
    ASSERT_TRUE(r) << r.error() << essai->journal();
    EXPECT_EQ(r->fichiers, 1U);
    EXPECT_EQ(occurrences("descente : adoption reportée (VELK n'a pas pu joindre la base. "
                          "Reconnecte-toi dans la fenêtre, puis réessaie.)"),
              1U)
        << essai->journal();
    // A list that names no project considers none: adoption reads nothing and says nothing.
    const auto vide = passe(std::vector<std::string>{});
    ASSERT_TRUE(vide) << vide.error();
    EXPECT_EQ(occurrences("descente : adoption reportée"), 1U);
}

} // namespace
} // namespace velk::essais
