// Library housekeeping against the stand-in service: a linked folder caught up and reported fully
// up, its old copies retired, the dated export folders whose sounds are all on the site, and the
// dry run of projects trashed on the site.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "bibliotheque/infos_ableton.hpp"
#include "bibliotheque/menage.hpp"
#include "bibliotheque/racine.hpp"
#include "envois/envois_file.hpp"
#include "envois/etat_montee.hpp"
#include "etat/empreinte.hpp"
#include "etat/registre.hpp"
#include "outils_service.hpp"
#include "plateforme/essai/corbeille_essai.hpp"
#include "plateforme/remplacements.hpp"
#include "programme_local.hpp"
#include "service/outils_service.hpp"
#include "socle/horloge.hpp"
#include "socle/runtime.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/environnement.hpp"
#include "soutien/fichier_tenu.hpp"
#include "soutien/textes_essai.hpp"

namespace velk::essais {
namespace {

using namespace std::chrono_literals;

class MenageBibliotheque : public SuiteServiceLocal<MenageBibliotheque> {
protected:
    static void SetUpTestSuite() { demarrer_service({"--controle"}); }
    void SetUp() override {
        static int numero = 0;
        courriel = fmt::format("menage{}@velk.test", ++numero);
        compte = nouveau_compte(s(), courriel);
        org = s().controle("POST", "activites",
                           {{"nom", "Label"}, {"membres", {{{"utilisateur", compte.id}}}}})["id"];
        essai = appli_sur(s());
        ASSERT_NO_FATAL_FAILURE(connecter(s(), *essai, courriel));
        (void)registre::lire(essai->appli);
        // The test keeps its own pointer to the trash it installs, so it can later ask what was
        // thrown away or make the trash refuse. The replacements take effect through the pose,
        // which is why the trash is set before it.
        corbeille = std::make_shared<plateforme::essai::CorbeilleEssai>(local / "corbeille");
        remplacements.corbeille = corbeille;
        pose.emplace(remplacements);
        {
            // These lines belong to the process and not to the test's program state, so they would
            // carry over from one test to the next. They are emptied under their lock, which lets
            // a test expect exactly one line.
            const std::scoped_lock verrou(etat_montee::LIGNES().verrou);
            etat_montee::LIGNES().lignes.clear();
        }
    }
    // The runtime goes first, because a task on it may still be sleeping on the manual clock.
    void TearDown() override {
        runtime.reset();
        manuelle.reset();
    }

    std::string projet(const std::string& titre) {
        return s().controle("POST", "projets", {{"titre", titre}, {"org", org}})["id"];
    }
    std::string fichier_du_site(const std::string& p, const std::string& nom,
                                const std::string& contenu) {
        return s().controle("POST", "fichiers",
                            {{"projet", p}, {"nom", nom}, {"contenu", contenu}})["fileId"];
    }
    // A local file recorded as brought down from the service file.
    fs::path descendu(const fs::path& relatif, const std::string& contenu, const std::string& p,
                      const std::string& id) {
        // The registry entry is built from the file just written: its real date in whole seconds,
        // its size and its fingerprint. It therefore agrees with the disk, and the program sees an
        // untouched download and not a local change.
        const auto chemin = local.ecrire(relatif, contenu);
        const auto date = fs::last_write_time(chemin);
        const auto secondes = std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::file_clock::to_sys(date).time_since_epoch())
                                  .count();
        registre::modifier(essai->appli, [&](registre::Registre& r) {
            r.fichiers[registre::cle_de(chemin)] = {
                id,
                p,
                1,
                empreinte::calculer(chemin, contenu.size()).value_or(""),
                contenu.size(),
                static_cast<std::uint64_t>(secondes),
                "site"};
            return true;
        });
        return chemin;
    }
    // Runs one task to its end. The runtime is created on first use and kept for the following
    // calls of the same test. A task that takes longer than 120 s fails with the journal as
    // explanation, and get() rethrows what the task threw, so an exception fails the test too.
    template <class T> void executer(boost::asio::awaitable<T> tache) {
        if (!runtime) {
            runtime = std::make_unique<socle::Runtime>(essais_service::options_runtime());
        }
        auto fin = essais_service::demarrer(*runtime, std::move(tache));
        ASSERT_EQ(fin.wait_for(120s), std::future_status::ready) << essai->journal();
        fin.get();
    }
    // Counts over the whole journal since the start of the test, not since the last call.
    // Expecting 1 after several passes therefore also says that no other pass wrote the same line.
    std::size_t nombre(std::string_view motif) const {
        return soutien::occurrences(essai->journal(), motif);
    }

    // Members are destroyed in reverse order, so the order here matters: the runtime goes before
    // the clock, the pose before the replacements it was made from, and the temporary folder last,
    // once nothing uses its files.
    soutien::DossierTemporaire local;
    std::string courriel;
    Compte compte;
    std::string org;
    std::unique_ptr<soutien::AppliEssai> essai;
    std::shared_ptr<plateforme::essai::CorbeilleEssai> corbeille;
    plateforme::Remplacements remplacements;
    std::optional<plateforme::PoseRemplacements> pose;
    std::optional<socle::horloge::Manuelle> manuelle;
    std::unique_ptr<socle::Runtime> runtime;
};

// Only the catch-up is called here, yet the identical old copy ends in the trash: retiring old
// copies is part of finishing a catch-up. In that mode a copy holding something of the user's is
// left where it is.
TEST_F(MenageBibliotheque, RattrapageFiniEtAnciennesCopies) {
    const auto p = projet("Chanson");
    const auto kick = fichier_du_site(p, "kick.wav", "boum");
    const auto set = fichier_du_site(p, "Chanson.als", "set");
    const fs::path dossier = local / "VELK/Chanson";
    descendu("VELK/Chanson/kick.wav", "boum", p, kick);
    descendu("VELK/Chanson/Chanson.als", "set", p, set);
    local.ecrire("VELK/Chanson/vide.txt", "");
    registre::lier_dossier(essai->appli, dossier, p);
    bibliotheque::relier(essai->appli, p, dossier);

    // An identical copy goes; one with a file the user made there stays in catch-up mode.
    const fs::path identique = local / "Ancienne";
    // The copy counts as identical although it has one file more: .cache/x sits in a hidden
    // folder, and the journal line below reports 0 files of its own.
    descendu("Ancienne/kick.wav", "boum", p, kick);
    local.ecrire("Ancienne/.cache/x", "x");
    registre::lier_dossier(essai->appli, identique, p);
    const fs::path a_soi = local / "A soi";
    descendu("A soi/kick.wav", "boum", p, kick);
    local.ecrire("A soi/idée.wav", "mienne");
    registre::lier_dossier(essai->appli, a_soi, p);

    executer(bibliotheque::rattraper(essai->appli, dossier, p));
    EXPECT_EQ(nombre("bibliothèque : « " + dossier.string() +
                     " » rattrapé (4 fichiers, 0 inchangés redatés, 0 fiches sans fichier "
                     "oubliées)"),
              1u)
        << essai->journal();
    {
        const std::scoped_lock verrou(etat_montee::LIGNES().verrou);
        ASSERT_EQ(etat_montee::LIGNES().lignes.size(), 1u) << essai->journal();
        const auto& ligne = etat_montee::LIGNES().lignes[0];
        EXPECT_EQ(ligne.etat, "fini");
        EXPECT_EQ(ligne.org, org);
        // The kick, the set and Live's project marker that linking the folder wrote; the empty
        // file is counted in the journal line only.
        EXPECT_EQ(ligne.fichiers, 3u);
        // "boum" is 4 bytes and "set" is 3; the marker's size is asked from the code that produces
        // it, so a change to its text does not break the sum.
        EXPECT_EQ(ligne.octets, 4u + 3u + bibliotheque::contenu_infos_ableton().size());
        EXPECT_EQ(ligne.montes, 3u);
    }
    EXPECT_EQ(corbeille->jetes(), std::vector<fs::path>{identique});
    EXPECT_EQ(nombre("bibliothèque : ancienne copie « " + identique.string() +
                     " » à la Corbeille (0 fichier(s) en propre gardés dans Backup)"),
              1u);
    EXPECT_TRUE(fs::exists(a_soi / "idée.wav"));
    const auto r = registre::lire(essai->appli);
    // Throwing a copy away also removes its folder link from the registry, while the copy that
    // stayed keeps its link and can be looked at again by a later pass.
    EXPECT_FALSE(r->projets.contains(registre::cle_de(identique)));
    EXPECT_TRUE(r->projets.contains(registre::cle_de(a_soi)));
}

// With false as last argument, a copy holding files of its own is not left alone as during
// catch-up: those files are first saved in the project folder's Backup, then the copy goes to the
// trash.
TEST_F(MenageBibliotheque, IntegrationSauveLesFichiersPropresDansBackup) {
    const auto p = projet("Démo");
    const auto kick = fichier_du_site(p, "kick.wav", "boum");
    const fs::path cible = local / "VELK/Démo";
    descendu("VELK/Démo/kick.wav", "boum", p, kick);
    registre::lier_dossier(essai->appli, cible, p);
    bibliotheque::relier(essai->appli, p, cible);
    // The service holds "Kick.WAV" under another letter case: not the copy's own.
    const fs::path copie = local / "Copie";
    local.ecrire("Copie/KICK.wav", "boum");
    // Of the three files in the copy only this one is the user's own: KICK.wav matches the site's
    // kick.wav once case is ignored, and .cache is hidden. Hence the count of 1 in the journal.
    local.ecrire("Copie/prise.wav", "à moi");
    local.ecrire("Copie/.cache", "caché");
    registre::lier_dossier(essai->appli, copie, p);
    // Backup already has a prise.wav with other content. The saved file must not overwrite it, so
    // it arrives as "prise (ancienne copie).wav".
    local.ecrire("VELK/Démo/Backup/prise.wav", "déjà");

    executer(bibliotheque::retirer_anciennes_copies(essai->appli, p, cible, false));
    EXPECT_EQ(soutien::DossierTemporaire::lire(cible / "Backup/prise (ancienne copie).wav"),
              "à moi");
    EXPECT_EQ(nombre("bibliothèque : ancienne copie « " + copie.string() +
                     " » à la Corbeille (1 fichier(s) en propre gardés dans Backup)"),
              1u)
        << essai->journal();
    EXPECT_FALSE(fs::exists(cible / "Backup/KICK.wav"));

    // The trash refuses: the folder is registered again, its file entries stay forgotten.
    const fs::path autre = local / "Autre";
    local.ecrire("Autre/kick.wav", "boum");
    registre::lier_dossier(essai->appli, autre, p);
    // The refusal is set only after the first copy has gone, so it touches this second copy alone.
    // Its code 15 is what the journal line shows in brackets.
    corbeille->refuser(plateforme::EchecCorbeille{15, "refus"});
    executer(bibliotheque::retirer_anciennes_copies(essai->appli, p, cible, false));
    EXPECT_EQ(nombre("bibliothèque : « " + autre.string() +
                     " » n'a pas pu aller à la Corbeille "
                     "(15)"),
              1u);
    // The link has to survive the refusal: the folder is still on disk, and a later pass finds old
    // copies through the registry.
    EXPECT_TRUE(registre::lire(essai->appli)->projets.contains(registre::cle_de(autre)));
}

// An export folder goes only if each of its sounds is on the site under the same name and with the
// same content. One absent sound keeps the whole folder, and a folder without sounds goes as well.
TEST_F(MenageBibliotheque, DossiersDExportsEnvoyes) {
    const auto p = projet("Sons");
    fichier_du_site(p, "Été.wav", "cinq!");
    fichier_du_site(p, "basse.wav", "basse");
    const fs::path racine = local / "Suivi";
    essai->dossier.ecrire("activites.json", json{{org, racine.string()}}.dump());
    // Another letter case and no accent: present; the hidden file is no sound.
    local.ecrire("Suivi/En cours/_Exports 2024-05-31/ete.WAV", "cinq!");
    local.ecrire("Suivi/En cours/_Exports 2024-05-31/.DS_Store", "x");
    // Three missing: a name the site lacks, a size no version has, a size of another name.
    local.ecrire("Suivi/En cours/_Exports 2024-06-01/a.wav", "aaaaa");
    // The site's basse.wav holds 5 bytes and this one 12, so the name matches but not the size.
    // c.wav is the reverse case: the exact bytes of basse.wav, under a name the site does not
    // have.
    local.ecrire("Suivi/En cours/_Exports 2024-06-01/basse.wav", "autre taille");
    local.ecrire("Suivi/En cours/_Exports 2024-06-01/c.wav", "basse");
    // No sound at all; a folder dated in another form is never touched.
    fs::create_directories(racine / "En cours/_Exports 2024-06-02");
    fs::create_directories(racine / "En cours/_Exports 2024-6-03");

    executer(bibliotheque::jeter_exports_envoyes(essai->appli));
    const auto envoye = racine / "En cours/_Exports 2024-05-31";
    const auto vide = racine / "En cours/_Exports 2024-06-02";
    auto jetes = corbeille->jetes();
    // The order in which folders are visited is not part of what is tested, so the list is sorted;
    // by name, 05-31 comes before 06-02.
    std::sort(jetes.begin(), jetes.end());
    EXPECT_EQ(jetes, (std::vector<fs::path>{envoye, vide})) << essai->journal();
    EXPECT_EQ(nombre("bibliothèque : « " + envoye.string() +
                     " » à la Corbeille (tous ses sons sont sur le site)"),
              1u);
    const auto journal = essai->journal();
    const auto ligne =
        journal.find("bibliothèque : « " + (racine / "En cours/_Exports 2024-06-01").string() +
                     " » gardé, 3 son(s) absent(s) du site : ");
    ASSERT_NE(ligne, std::string::npos) << journal;
    // Each name is searched from the start of the journal line on, so the three may come in
    // whatever order the folder was read.
    for (const auto* nom : {"a.wav", "basse.wav", "c.wav"}) {
        EXPECT_NE(journal.find(nom, ligne), std::string::npos) << nom;
    }
    EXPECT_TRUE(fs::exists(racine / "En cours/_Exports 2024-6-03"));
}

TEST_F(MenageBibliotheque, EssaiABlancDesProjetsJetes) {
    const auto a = projet("A");
    const auto b = projet("B");
    const auto c = projet("C");
    fs::create_directories(local / "VELK/A");
    // A backslash is an ordinary character in a POSIX file name. It is there to check the printed
    // list: the folder B\\deux of this literal is B\deux on disk and must appear in the journal
    // with the backslash doubled.
    fs::create_directories(local / "VELK/B\\deux");
    fs::create_directories(local / "VELK/C");
    bibliotheque::relier(essai->appli, a, local / "VELK/A");
    bibliotheque::relier(essai->appli, b, local / "VELK/B\\deux");
    // C is linked like the others but never trashed on the site, so the announced count of 2 shows
    // that only trashed projects are taken.
    bibliotheque::relier(essai->appli, c, local / "VELK/C");
    // Trashed the way a person does it, with the project page's button.
    const auto connexion = s().envoyer({"POST",
                                        s().site("/login"),
                                        {"Content-Type: application/x-www-form-urlencoded"},
                                        "email=" + encoder(courriel) + "&mot_de_passe=secret-123",
                                        std::nullopt});
    for (const auto& id : {b, a}) {
        std::string slug;
        for (const auto& l : s().controle("GET", "lignes/projects")) {
            if (l["id"] == id) {
                slug = l["slug"];
            }
        }
        const auto page = s().envoyer(
            {"POST",
             s().site("/app/projects/" + encoder(slug)),
             {"Content-Type: application/x-www-form-urlencoded", en_cookie(connexion.cookies())},
             "action=mettre_a_la_corbeille",
             std::nullopt});
        EXPECT_EQ(page.statut, 303) << page.corps;
    }
    // The manual clock has to be in place before the task starts, or its first wait would run on
    // real time. executer() does not fit here, as it waits for the end and leaves no moment to
    // move the clock.
    manuelle.emplace();
    runtime = std::make_unique<socle::Runtime>(essais_service::options_runtime());
    auto fin = essais_service::demarrer(*runtime, bibliotheque::corbeille_a_blanc(essai->appli));
    // The clock may only move once the task is asleep. Advanced earlier, the 239 s would pass
    // before the wait began and its end would fall later than the test expects.
    ASSERT_TRUE(manuelle->attendre_dormeurs(1));
    // Pins the delay to 240 s from both sides: after 239 s the task must still be waiting, and one
    // second more lets it finish. The 100 ms below are real time, given to a task that might wake
    // too early.
    manuelle->avancer(239s);
    EXPECT_EQ(fin.wait_for(100ms), std::future_status::timeout);
    manuelle->avancer(1s);
    ASSERT_EQ(fin.wait_for(60s), std::future_status::ready);
    std::vector<std::string> dossiers = {(local / "VELK/A").string(),
                                         (local / "VELK/B\\deux").string()};
    // The journal lists the folders by project id, not in the order of trashing (B, then A). The
    // service chooses the ids, so the expected order is only known at run time.
    if (b < a) {
        std::swap(dossiers[0], dossiers[1]);
    }
    const auto racine = bibliotheque::racine();
    ASSERT_TRUE(racine);
    EXPECT_EQ(nombre("bibliothèque, à blanc : 2 projet(s) jeté(s) sur le site iraient dans « " +
                     (*racine / "_Corbeille VELK").string() + " » : " +
                     bibliotheque::liste_entre_crochets(dossiers) + " ; rien n'est déplacé"),
              1u)
        << essai->journal();
    EXPECT_NE(essai->journal().find("B\\\\deux"), std::string::npos);
}

// "hier!" and "auj.!" are both 5 bytes under the same name, so neither name nor size can tell them
// apart; only comparing the content keeps the newer export from being thrown away.
TEST_F(MenageBibliotheque, UnExportDeMemeNomEtTailleMaisAutreContenuResteIci) {
    const auto p = projet("Mix");
    fichier_du_site(p, "Mix.wav", "hier!");
    fichier_du_site(p, "Voix.wav", "voix");
    const fs::path racine = local / "Suivi";
    essai->dossier.ecrire("activites.json", json{{org, racine.string()}}.dump());
    const auto refait = racine / "En cours/_Exports 2024-07-01";
    local.ecrire("Suivi/En cours/_Exports 2024-07-01/Mix.wav", "auj.!");
    // The same content as on the site, but its upload is still waiting: not there yet.
    const auto attente = racine / "En cours/_Exports 2024-07-02";
    const auto voix = local.ecrire("Suivi/En cours/_Exports 2024-07-02/Voix.wav", "voix");
    {
        // The waiting upload is put straight into the program's queue, under the queue's lock. The
        // inner scope releases that lock before the pass starts, since the pass consults the same
        // queue.
        auto& file = essai->appli.etat<envois::File>();
        std::lock_guard verrou(file.verrou);
        envois::Tache t;
        t.id = "t";
        t.chemin = voix.string();
        t.projet = p;
        t.etat = envois::EtatTache::attente;
        file.taches.push_back(t);
    }
    executer(bibliotheque::jeter_exports_envoyes(essai->appli));
    EXPECT_TRUE(corbeille->jetes().empty()) << essai->journal();
    EXPECT_EQ(nombre("bibliothèque : « " + refait.string() +
                     " » gardé, 1 son(s) absent(s) du site : Mix.wav"),
              1u)
        << essai->journal();
    EXPECT_EQ(nombre("bibliothèque : « " + attente.string() +
                     " » gardé, 1 son(s) absent(s) du site : Voix.wav"),
              1u);
}

// Both folders would qualify for the trash, their content being on the site, so the open files are
// the only reason for them to stay. The same two passes are run again after the files are closed
// to show that nothing else held them back.
TEST_F(MenageBibliotheque, CeQuUnAutreProgrammeTientOuvertResteJusquAuBout) {
    const auto p = projet("Tenu");
    const auto kick = fichier_du_site(p, "kick.wav", "boum");
    const fs::path racine = local / "Suivi";
    essai->dossier.ecrire("activites.json", json{{org, racine.string()}}.dump());
    const auto exports = racine / "En cours/_Exports 2024-08-01";
    local.ecrire("Suivi/En cours/_Exports 2024-08-01/kick.wav", "boum");
    const fs::path cible = local / "VELK/Tenu";
    descendu("VELK/Tenu/kick.wav", "boum", p, kick);
    registre::lier_dossier(essai->appli, cible, p);
    bibliotheque::relier(essai->appli, p, cible);
    const fs::path copie = local / "Ancienne";
    descendu("Ancienne/kick.wav", "boum", p, kick);
    registre::lier_dossier(essai->appli, copie, p);
    {
        // Both files stay open until the end of this block, so the block must contain the two
        // passes and the checks that nothing moved.
        soutien::FichierTenu export_tenu(exports / "kick.wav");
        soutien::FichierTenu copie_tenue(copie / "kick.wav");
        executer(bibliotheque::jeter_exports_envoyes(essai->appli));
        executer(bibliotheque::retirer_anciennes_copies(essai->appli, p, cible, false));
        EXPECT_TRUE(corbeille->jetes().empty()) << essai->journal();
        EXPECT_TRUE(fs::exists(exports / "kick.wav"));
        EXPECT_TRUE(fs::exists(copie / "kick.wav"));
        EXPECT_EQ(nombre("bibliothèque : ancienne copie « " + copie.string() +
                         " » gardée (ouverte, ou porte d'autres projets)"),
                  1u)
            << essai->journal();
    }
    // The programs let go: the next passes proceed.
    executer(bibliotheque::jeter_exports_envoyes(essai->appli));
    executer(bibliotheque::retirer_anciennes_copies(essai->appli, p, cible, false));
    auto jetes = corbeille->jetes();
    std::sort(jetes.begin(), jetes.end());
    // Sorted by path, "Ancienne" comes before "Suivi", hence the copy first.
    EXPECT_EQ(jetes, (std::vector<fs::path>{copie, exports}));
}

// An entry that cannot be examined might be the user's own, so the copy is kept whole: nothing
// goes to the trash, and nothing is carried to Backup either.
TEST_F(MenageBibliotheque, UneCopieDontUneEntreeNePeutEtreLueResteIci) {
    const auto p = projet("Fermé");
    const auto kick = fichier_du_site(p, "kick.wav", "boum");
    const fs::path cible = local / "VELK/Fermé";
    descendu("VELK/Fermé/kick.wav", "boum", p, kick);
    registre::lier_dossier(essai->appli, cible, p);
    bibliotheque::relier(essai->appli, p, cible);
    const fs::path copie = local / "Ancienne";
    descendu("Ancienne/kick.wav", "boum", p, kick);
    local.ecrire("Ancienne/Prises/voix.wav", "à moi");
    registre::lier_dossier(essai->appli, copie, p);
    // Root reads everything: the refusal comes from the platform's seam.
    pose.reset();
    // Only voix.wav is refused; an empty answer lets the other paths be examined normally, so the
    // copy is kept because of that single entry, which the journal names.
    remplacements.refus_examen = [](const fs::path& chemin) -> std::optional<std::error_code> {
        if (chemin.filename() == "voix.wav") {
            return std::make_error_code(std::errc::permission_denied);
        }
        return std::nullopt;
    };
    pose.emplace(remplacements);
    executer(bibliotheque::retirer_anciennes_copies(essai->appli, p, cible, false));
    EXPECT_TRUE(corbeille->jetes().empty());
    EXPECT_TRUE(fs::exists(copie / "Prises/voix.wav"));
    EXPECT_FALSE(fs::exists(cible / "Backup/Prises/voix.wav"));
    EXPECT_EQ(nombre("bibliothèque : ancienne copie « " + copie.string() + " » gardée, « " +
                     (copie / "Prises/voix.wav").string() + " » n'a pas pu être lu"),
              1u)
        << essai->journal();
}

} // namespace
} // namespace velk::essais
