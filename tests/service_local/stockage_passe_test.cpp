// The storage saver against the stand-in service: one project checked and moved into the
// quarantine, the pass with its dry run, quarantines and requests, and the library freeing.

#include <gtest/gtest.h>

#include <fstream>

#include "bibliotheque/liberer.hpp"
#include "bibliotheque/racine.hpp"
#include "bibliotheque/stockage_passe.hpp"
#include "envois/envois_file.hpp"
#include "etat/chemins.hpp"
#include "etat/disque.hpp"
#include "etat/registre.hpp"
#include "etat/temps.hpp"
#include "outils_service.hpp"
#include "ouvrir/ouvrir.hpp"
#include "ouvrir/verrou.hpp"
#include "plateforme/remplacements.hpp"
#include "programme_local.hpp"
#include "service/outils_service.hpp"
#include "socle/runtime.hpp"
#include "soutien/empreinte_essai.hpp"
#include "soutien/environnement.hpp"
#include "soutien/fichier_tenu.hpp"
#include "soutien/textes_essai.hpp"

namespace velk::essais {
namespace {

namespace fs = std::filesystem;
using stockage::Liberation;

// One day in seconds, the unit of the ages given to dater and of those subtracted from the current
// time in the move lines.
constexpr std::uint64_t JOUR = 86'400;

using Crochet = std::function<void(const fs::path&)>;
// Installs a function that the check calls with the folder once its files are listed and before
// the move. It passes a whole new set of settings, so a hook or a fake rename installed earlier is
// replaced, not kept beside it.
void apres_parcours(Crochet crochet) {
    stockage::essai::Reglages r;
    r.apres_parcours = std::move(crochet);
    stockage::essai::regler(std::move(r));
}
// The rename into the quarantine refused.
void renommage_refuse() {
    // The fake returns an error without touching the disk. A test can thus reach the last step of
    // a move and find the folder as it was.
    stockage::essai::Reglages r;
    r.renommer = [](const fs::path&, const fs::path&) {
        return std::make_error_code(std::errc::permission_denied);
    };
    stockage::essai::regler(std::move(r));
}

// A missing file reads as an empty string, so a comparison with expected text fails plainly
// instead of throwing.
std::string lire_tout(const fs::path& chemin) {
    std::ifstream f(chemin, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

void ecrire(const fs::path& chemin, std::string_view contenu) {
    fs::create_directories(chemin.parent_path());
    std::ofstream(chemin, std::ios::binary) << contenu;
}

// Sets a file's modification time `secondes` before now.
void dater(const fs::path& chemin, std::uint64_t secondes) {
    // The file clock is used directly, so the age is relative to the moment of the call. Tests
    // that need an exact second at a limit set an absolute time instead.
    const auto quand = fs::file_time_type::clock::now() - std::chrono::seconds(secondes);
    fs::last_write_time(chemin, quand);
}

// One signed-in account with one project, a home folder whose library holds that project, and
// the application over a data folder of its own.
class Economiseur : public SuiteServiceLocal<Economiseur> {
protected:
    void SetUp() override {
        static int numero = 0;
        const std::string courriel = fmt::format("stock{}@velk.test", ++numero);
        compte = nouveau_compte(s(), courriel);
        essai = appli_sur(s());
        ASSERT_NO_FATAL_FAILURE(connecter(s(), *essai, courriel));
        // The home folder is replaced before the runtime, the registry and the library are used,
        // so that paths worked out from it fall in the temporary folder and not in that of the
        // person running the tests.
        env.poser("HOME", maison.chemin().c_str());
        runtime = std::make_unique<socle::Runtime>(essais_service::options_runtime());
        registre::lire(essai->appli);
        projet = nouveau_projet(s(), compte, "Démo");
        dossier = maison.chemin() / "VELK" / "Label" / "Démo";
        fs::create_directories(dossier);
    }
    void TearDown() override {
        // The hooks are global and several capture the test's local variables by reference. They
        // must be gone before the next test runs a check, or they would reach variables that no
        // longer exist.
        stockage::essai::regler({});
        runtime.reset();
    }

    // A file of the folder put on the service as `version` of a new service file, and registered.
    std::string publier(const fs::path& chemin, std::string_view contenu, json en_plus = {},
                        std::optional<std::string> empreinte = std::nullopt,
                        const std::string* pour = nullptr) {
        // Puts the same content in three places: on disk, on the service as version 1, and in the
        // local registry. By default the file is therefore identical everywhere. Tests make a
        // difference either by passing another fingerprint or extra columns, or by rewriting the
        // file afterwards.
        ecrire(chemin, contenu);
        json ligne = {{"project_id", pour ? *pour : projet}, {"name", chemin.filename().string()}};
        // An argument left out, or written as empty braces, is a JSON null and not an empty
        // object. Merging it into the row would throw, hence the check.
        if (en_plus.is_object()) {
            ligne.update(en_plus);
        }
        const auto lignes =
            s().controle("POST", "lignes", {{"table", "files"}, {"lignes", json::array({ligne})}});
        const std::string id = lignes[0]["id"];
        s().controle("POST", "lignes",
                     {{"table", "file_versions"},
                      {"lignes",
                       {{{"file_id", id},
                         {"version_no", 1},
                         {"size_bytes", contenu.size()},
                         {"contenu_sha256", empreinte.value_or(soutien::sha256(contenu))}}}}});
        registre::Fiche fiche{id, pour ? *pour : projet, 1, "", contenu.size(), 0, "site"};
        // The path on disk is tied to the service file's id in the registry. Without this entry
        // the check would treat the file as unknown and keep the project.
        registre::noter_fiche(essai->appli, chemin, fiche);
        registre::appliquer_en_attente(essai->appli);
        return id;
    }
    // A project is tied to its folder in two stores, the library's links and the registry. A
    // successful move has to clear both, and a failed one has to put both back while the folder is
    // still there.
    void lier(const std::string& id, const fs::path& d) {
        bibliotheque::relier(essai->appli, id, d);
        registre::lier_dossier(essai->appli, d, id);
    }
    Resultat<Liberation> verifier() { return verifier(projet, dossier); }
    Resultat<Liberation> verifier(const std::string& id, const fs::path& d) {
        // This is more than a check: when nothing stands in the way, the folder really moves into
        // the quarantine. The call blocks until the pass ends on the runtime.
        return essais_service::demarrer(*runtime, stockage::repasser_en_ligne(essai->appli, id, d))
            .get();
    }
    // The flag tells a pass asked for by someone, true, from the regular one, false. Only the
    // regular one begins with a dry run, as the pass tests show.
    stockage::Bilan passer(bool demande) {
        return essais_service::demarrer(*runtime, stockage::passer(essai->appli, demande)).get();
    }
    void liberer() {
        essais_service::demarrer(*runtime, bibliotheque::liberer_maintenant(essai->appli)).get();
    }
    fs::path donnee(std::string_view nom) const { return essai->donnees() / nom; }
    std::vector<fs::path> quarantaines() const {
        std::vector<fs::path> v;
        std::error_code ec;
        // With the error code, a folder that does not exist yet gives an empty list instead of an
        // exception. An empty list thus also means that nothing was ever moved.
        for (const auto& e : fs::directory_iterator(donnee("liberes"), ec)) {
            v.push_back(e.path());
        }
        return v;
    }

    soutien::DossierTemporaire maison;
    soutien::Environnement env;
    Compte compte;
    std::unique_ptr<soutien::AppliEssai> essai;
    std::unique_ptr<socle::Runtime> runtime;
    std::string projet;
    fs::path dossier;
};

// --- One project ---

TEST_F(Economiseur, UnProjetIdentiqueVaEnQuarantaineDelieEtOublie) {
    lier(projet, dossier);
    const auto a = publier(dossier / "Set.als", "set");
    const auto b = publier(dossier / "Samples" / "kick.wav", "kick!");
    // Thumbs.db is unknown to the registry, yet it does not hold the project back here. It moves
    // along and its 9 bytes count in the total of 17, but it is not one of the 2 files.
    ecrire(dossier / "Thumbs.db", "vignettes");

    const auto fait = verifier();
    ASSERT_TRUE(fait) << fait.error();
    EXPECT_EQ(*fait, (Liberation{2, 3 + 5 + 9}));
    EXPECT_FALSE(fs::exists(dossier));
    const auto q = quarantaines();
    ASSERT_EQ(q.size(), 1U);
    EXPECT_TRUE(q[0].filename().string().ends_with("-" + projet));
    EXPECT_EQ(lire_tout(q[0] / "Samples" / "kick.wav"), "kick!");
    EXPECT_FALSE(bibliotheque::lire_liens(essai->appli).contains(projet));
    EXPECT_FALSE(registre::contient_chemin(*registre::lire(essai->appli), dossier));

    // The whole file can be parsed as one value because a single move wrote a single line. That
    // line keeps the time, both paths and the service ids of the files.
    const auto ligne = json::parse(lire_tout(donnee("liberes.jsonl")));
    EXPECT_EQ(ligne["de"], dossier.string());
    EXPECT_EQ(ligne["vers"], q[0].string());
    EXPECT_EQ(ligne["octets"], 17);
    EXPECT_EQ(ligne["projet"], projet);
    std::vector<std::string> fichiers = ligne["fichiers"];
    std::ranges::sort(fichiers);
    std::vector<std::string> attendus{a, b};
    std::ranges::sort(attendus);
    EXPECT_EQ(fichiers, attendus);
    // The quarantine folder's name is made of the time in the move line and the project's id, so
    // the line and the folder can be matched.
    EXPECT_EQ(fmt::format("{}-{}", ligne["quand"].get<std::uint64_t>(), projet),
              q[0].filename().string());
}

TEST_F(Economiseur, CeQuiNEstPasIdentiqueGardeLeProjet) {
    struct Cas {
        const char* nom;
        std::function<void(const fs::path&)> preparer;
    };
    // The cases share one refusal. An empty folder, or one with system files only, has nothing
    // that proves a copy on the service, so it is kept as well. The fingerprint in capitals shows
    // that the comparison is by exact text, and the last case writes a second byte after
    // publishing one.
    const std::vector<Cas> cas = {
        {"vide", [](const fs::path&) {}},
        {"seulement des fichiers système",
         [](const fs::path& d) {
             ecrire(d / ".DS_Store", "x");
             ecrire(d / "desktop.ini", "y");
         }},
        {"un fichier inconnu du registre",
         [this](const fs::path& d) {
             publier(d / "a.wav", "a");
             ecrire(d / "b.wav", "b");
         }},
        {"un fichier jeté sur le site",
         [this](const fs::path& d) {
             publier(d / "a.wav", "a", {{"deleted_at", "2024-03-01T00:00:00.000000+00:00"}});
         }},
        {"une empreinte en capitales",
         [this](const fs::path& d) {
             std::string e = soutien::sha256("a");
             std::ranges::transform(e, e.begin(), [](char c) { return std::toupper(c); });
             publier(d / "a.wav", "a", {}, e);
         }},
        {"une autre taille",
         [this](const fs::path& d) {
             publier(d / "a.wav", "a", {}, {});
             ecrire(d / "a.wav", "ab");
         }},
    };
    for (std::size_t i = 0; i < cas.size(); ++i) {
        // Each case has a folder of its own because the refused one stays on disk. The project is
        // linked again to the new folder each time.
        const fs::path d = maison.chemin() / "VELK" / fmt::format("cas{}", i);
        fs::create_directories(d);
        lier(projet, d);
        cas[i].preparer(d);
        const auto r = verifier(projet, d);
        ASSERT_FALSE(r) << cas[i].nom;
        EXPECT_EQ(r.error(), "un fichier n'est pas identique sur VELK") << cas[i].nom;
        EXPECT_TRUE(fs::exists(d)) << cas[i].nom;
    }
    EXPECT_TRUE(quarantaines().empty());
    EXPECT_FALSE(fs::exists(donnee("liberes.jsonl")));
}

TEST_F(Economiseur, SansVersionCouranteLaVersionUnEstComparee) {
    lier(projet, dossier);
    // publier always creates version 1, so the file row without a current version still has one to
    // compare with.
    publier(dossier / "a.wav", "a", {{"current_version", nullptr}});
    const auto r = verifier();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->fichiers, 1U);
}

TEST_F(Economiseur, QuaranteEtUnFichiersSontLusEnDeuxFois) {
    std::vector<std::string> ids;
    for (int i = 0; i < 41; ++i) {
        ids.push_back(fmt::format("{:02}", i));
    }
    // Batches hold at most 40 ids and keep their order, so 41 ids give one batch of 40 and one
    // with just the last. The real check then counts 41 files, which shows that the second batch's
    // answer is used too.
    const auto decoupe = stockage::lots(ids);
    ASSERT_EQ(decoupe.size(), 2U);
    EXPECT_EQ(decoupe[0].size(), 40U);
    EXPECT_EQ(decoupe[1], std::vector<std::string>{"40"});

    lier(projet, dossier);
    for (int i = 0; i < 41; ++i) {
        publier(dossier / fmt::format("s{:02}.wav", i), fmt::format("son {}", i));
    }
    const auto r = verifier();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->fichiers, 41U);
}

TEST_F(Economiseur, UnFichierTouchéOuAjoutéAprèsLeParcoursGardeLeProjet) {
    // Each change comes between the listing and the move. The first alters only the time, from 10
    // days old to 3, the second adds a file the listing has not seen, and the third makes the file
    // longer.
    struct Cas {
        const char* nom;
        std::function<void(const fs::path&)> pendant;
    } cas[] = {
        {"touché", [](const fs::path& d) { dater(d / "a.wav", 3 * JOUR); }},
        {"ajouté", [](const fs::path& d) { ecrire(d / "Samples" / "nouveau.wav", "n"); }},
        {"agrandi", [](const fs::path& d) { std::ofstream(d / "a.wav", std::ios::app) << "plus"; }},
    };
    for (const auto& c : cas) {
        // The folder is rebuilt for each case, as the changes of the one before are still in it.
        // The file is dated before the hook is installed, so the listing sees the old time.
        fs::remove_all(dossier);
        lier(projet, dossier);
        publier(dossier / "a.wav", "a");
        dater(dossier / "a.wav", 10 * JOUR);
        apres_parcours(c.pendant);
        const auto r = verifier();
        ASSERT_FALSE(r) << c.nom;
        EXPECT_EQ(r.error(), "un fichier a changé pendant la vérification") << c.nom;
        EXPECT_TRUE(fs::exists(dossier / "a.wav"));
        EXPECT_TRUE(bibliotheque::lire_liens(essai->appli).contains(projet));
    }
    publier(dossier / "a.wav", "a");
    // A file that vanishes gets a message of its own, different from that of a file that changed.
    // Its loss must not pass for a folder whose remaining files are all in order.
    apres_parcours([](const fs::path& d) { fs::remove(d / "a.wav"); });
    EXPECT_EQ(verifier().error(), "un fichier a disparu pendant la vérification");
    EXPECT_TRUE(quarantaines().empty());
}

TEST_F(Economiseur, UnFichierTenuParUnAutreProgrammeGardeLeProjetJusquAuBout) {
    lier(projet, dossier);
    publier(dossier / "Set.als", "set");
    publier(dossier / "Samples" / "kick.wav", "kick!");
    {
        soutien::FichierTenu live(dossier / "Set.als");
        EXPECT_EQ(verifier().error(), "ouvert dans un logiciel");
    }
    // Taken by a program while the service is asked: still kept, nothing changed.
    std::optional<soutien::FichierTenu> tardif;
    // Here the file is free at the first look and taken only after the listing. The refusal shows
    // that open files are looked for again before the move, and the lines below that links,
    // registry and move file are still untouched.
    apres_parcours([&](const fs::path& d) { tardif.emplace(d / "Samples" / "kick.wav"); });
    EXPECT_EQ(verifier().error(), "ouvert dans un logiciel");
    EXPECT_TRUE(fs::exists(dossier / "Set.als"));
    EXPECT_TRUE(bibliotheque::lire_liens(essai->appli).contains(projet));
    EXPECT_TRUE(registre::contient_chemin(*registre::lire(essai->appli), dossier));
    EXPECT_FALSE(fs::exists(donnee("liberes.jsonl")));
    // Once the program lets go, the project leaves.
    tardif.reset();
    // The hook must be removed too: it would take the file again during the next check, just after
    // the line above let it go.
    stockage::essai::regler({});
    EXPECT_TRUE(verifier());
    EXPECT_EQ(quarantaines().size(), 1U);
}

TEST_F(Economiseur, UneOuvertureOuUnVerrouVenusPendantLaVerificationGardentLeProjet) {
    lier(projet, dossier);
    publier(dossier / "a.wav", "a");
    // Declared outside the cases, so the mark set by the hook still exists when the check goes on
    // after the hook returns.
    std::optional<ouvrir::MarqueOuverture> marque;
    struct Cas {
        const char* nom;
        std::function<void()> pendant;
        std::function<void()> apres;
    } cas[] = {
        {"ouverture en cours", [&] { marque.emplace(projet); }, [&] { marque.reset(); }},
        {"verrou tenu ici", [&] { verrou::noter_tenu(projet, true); },
         [&] { verrou::noter_tenu(projet, false); }},
        // Last: the record stays.
        {"ouverture notée", [&] { ouvrir::noter_ouverture(essai->appli, projet); }, [] {}},
    };
    for (const auto& c : cas) {
        apres_parcours([&](const fs::path&) { c.pendant(); });
        const auto r = verifier();
        // The mark or lock is released before the assertions, because a failed ASSERT leaves the
        // test at once and would otherwise leave the global lock set.
        c.apres();
        ASSERT_FALSE(r) << c.nom;
        EXPECT_EQ(r.error(), "ouvert dans un logiciel") << c.nom;
        EXPECT_TRUE(fs::exists(dossier / "a.wav")) << c.nom;
        EXPECT_TRUE(bibliotheque::lire_liens(essai->appli).contains(projet)) << c.nom;
    }
    EXPECT_FALSE(fs::exists(donnee("liberes.jsonl")));
}

TEST_F(Economiseur, UnFichierRecritALaMemeTailleDansLaSecondeGardeLeProjet) {
    lier(projet, dossier);
    publier(dossier / "a.wav", "avant");
    dater(dossier / "a.wav", 10 * JOUR);
    apres_parcours([](const fs::path& d) {
        const fs::path f = d / "a.wav";
        const auto avant = fs::last_write_time(f);
        // Both texts have five bytes, so the size gives nothing away. Only the modification time
        // can show the rewriting.
        ecrire(f, "apres");
        // The same second, another nanosecond.
        const auto seconde = std::chrono::floor<std::chrono::seconds>(avant);
        const auto reste = avant - seconde;
        // The time moves by one nanosecond without leaving its second. At an exact second, taking
        // one away would fall into the second before, so one is added instead. A comparison in
        // whole seconds would see no change and would move a file whose new content is not on the
        // service.
        fs::last_write_time(f, reste > std::chrono::nanoseconds(0)
                                   ? avant - std::chrono::nanoseconds(1)
                                   : avant + std::chrono::nanoseconds(1));
    });
    const auto r = verifier();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "un fichier a changé pendant la vérification");
    EXPECT_EQ(lire_tout(dossier / "a.wav"), "apres");
    EXPECT_TRUE(quarantaines().empty());
}

TEST_F(Economiseur, LeRegistreQuiOublieLeProjetEstEcritAussitot) {
    lier(projet, dossier);
    publier(dossier / "a.wav", "a");
    ASSERT_TRUE(verifier());
    // The registry is read from its file and not from memory. If the program stopped right after
    // the move, the next start would otherwise find entries for a folder that is gone.
    const auto ecrit = registre::decoder(lire_tout(donnee("dossier.json")));
    ASSERT_TRUE(ecrit) << ecrit.error();
    EXPECT_FALSE(registre::contient_chemin(*ecrit, dossier));
}

TEST_F(Economiseur, UnDossierPartiNeRevientNiAuxLiensNiAuRegistre) {
    lier(projet, dossier);
    publier(dossier / "Samples" / "a.wav", "a");
    // Another hand took the folder away just before the rename.
    stockage::essai::Reglages r;
    // The fake rename deletes the folder and then reports that it does not exist. The usual
    // undoing would put back the link and the registry entries, but with no folder left they would
    // point at nothing, so they must stay cleared.
    r.renommer = [](const fs::path& de, const fs::path&) {
        fs::remove_all(de);
        return std::make_error_code(std::errc::no_such_file_or_directory);
    };
    stockage::essai::regler(std::move(r));
    ASSERT_FALSE(verifier());
    EXPECT_FALSE(bibliotheque::lire_liens(essai->appli).contains(projet));
    EXPECT_FALSE(registre::contient_chemin(*registre::lire(essai->appli), dossier));
}

TEST_F(Economiseur, DeuxPassagesEnsembleLiberentChaqueProjetUneFois) {
    ASSERT_TRUE(stockage::ecrire_reglages(essai->appli, {true, 30, 0, 0}));
    std::vector<fs::path> dossiers;
    for (const char* nom : {"Un", "Deux", "Trois"}) {
        const std::string id = nouveau_projet(s(), compte, nom);
        const fs::path d = maison.chemin() / "VELK" / nom;
        fs::create_directories(d);
        lier(id, d);
        publier(d / "a.wav", nom, {}, {}, &id);
        // 40 days makes the file old enough for the settings written above, so both passes find
        // the same three projects to move.
        dater(d / "a.wav", 40 * JOUR);
        dossiers.push_back(d);
    }
    // Both passes are started before either is waited for, so they can overlap.
    auto premier = essais_service::demarrer(*runtime, stockage::passer(essai->appli, true));
    auto second = essais_service::demarrer(*runtime, stockage::passer(essai->appli, true));
    const auto a = premier.get();
    const auto b = second.get();
    // How the three projects are shared between the two passes is left open; only the sum is
    // fixed. The journal check at the end shows that neither pass reported as kept a project that
    // the other had taken.
    EXPECT_EQ(a.projets + b.projets, 3U);
    EXPECT_EQ(quarantaines().size(), 3U);
    const auto registre = registre::lire(essai->appli);
    for (const auto& d : dossiers) {
        EXPECT_FALSE(fs::exists(d));
        EXPECT_FALSE(registre::contient_chemin(*registre, d)) << d;
    }
    EXPECT_TRUE(bibliotheque::lire_liens(essai->appli).empty());
    EXPECT_EQ(soutien::occurrences(essai->journal(), "reste sur ce poste"), 0U);
}

TEST_F(Economiseur, LesEnvoisEnAttenteOuEnCoursGardentLeProjet) {
    lier(projet, dossier);
    publier(dossier / "a.wav", "a");
    using envois::EtatTache;
    const std::pair<EtatTache, bool> cas[] = {
        {EtatTache::attente, true},
        {EtatTache::encours, true},
        {EtatTache::repere, false},
        {EtatTache::echec, false},
    };
    for (const auto& [etat, garde] : cas) {
        {
            auto& file = essai->appli.etat<envois::File>();
            // The queue is shared with the application's tasks. The lock ends with the block,
            // before the check that has to look at this same queue.
            std::lock_guard verrou(file.verrou);
            file.taches.clear();
            envois::Tache t;
            t.id = "t";
            t.projet = projet;
            t.etat = etat;
            file.taches.push_back(t);
        }
        // The rename is refused so that every case starts again from the same folder.
        renommage_refuse();
        const auto r = verifier();
        ASSERT_FALSE(r);
        // The refused rename makes the check fail in all four cases, so the reason decides. A
        // waiting or running task stops the check early with its own message; with the two other
        // states it goes on as far as the rename.
        EXPECT_EQ(r.error() == "un envoi est en cours", garde) << r.error();
    }
}

TEST_F(Economiseur, UnAutreProjetDedansGardeLeProjetMaisPasSonPropreDossier) {
    lier(projet, dossier);
    publier(dossier / "a.wav", "a");
    // Only the registry knows this inner folder; nothing is created on disk. The refusal therefore
    // comes from the registry's links, and forgetting what lies under that path is enough to lift
    // it. The project's own link to its folder does not count as another project.
    registre::lier_dossier(essai->appli, dossier / "x" / "Autre", "autre-projet");
    EXPECT_EQ(verifier().error(), "un autre projet est rangé dedans");
    registre::oublier_sous(essai->appli, dossier / "x");
    EXPECT_TRUE(verifier());
}

TEST_F(Economiseur, UnRenommageRefuseRemetLienEtRegistre) {
    lier(projet, dossier);
    const auto id = publier(dossier / "Samples" / "a.wav", "a");
    registre::lier_dossier(essai->appli, dossier, projet);
    renommage_refuse();
    const auto r = verifier();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::make_error_code(std::errc::permission_denied).message());
    EXPECT_TRUE(fs::exists(dossier / "Samples" / "a.wav"));
    // The link and the registry entries are cleared before the rename is tried, so a refusal has
    // to restore them. The file must get back its former service id, not merely some entry, or it
    // would no longer be followed as the same file.
    EXPECT_EQ(bibliotheque::dossier_lie(essai->appli, projet), dossier);
    const auto registre = registre::lire(essai->appli);
    EXPECT_EQ(registre->projets.at(dossier.string()), projet);
    EXPECT_EQ(registre->fichiers.at((dossier / "Samples" / "a.wav").string()).fichier, id);
    // The move line stays, pointing at a quarantine that does not exist.
    const auto ligne = json::parse(lire_tout(donnee("liberes.jsonl")));
    EXPECT_FALSE(fs::exists(ligne["vers"].get<std::string>()));
}

TEST_F(Economiseur, UnAutreDisqueEstRefuseAvantToutChangement) {
    lier(projet, dossier);
    publier(dossier / "a.wav", "a");
    stockage::essai::Reglages r;
    // A rename works only within one volume. The test makes the two places look separate and
    // checks that the refusal comes before the move line is written or a link is undone.
    r.meme_volume = [](const fs::path&, const fs::path&) { return false; };
    stockage::essai::regler(std::move(r));
    EXPECT_EQ(verifier().error(), "pas sur le même disque que les données de VELK");
    EXPECT_FALSE(fs::exists(donnee("liberes.jsonl")));
    EXPECT_TRUE(bibliotheque::lire_liens(essai->appli).contains(projet));
    EXPECT_TRUE(registre::contient_chemin(*registre::lire(essai->appli), dossier));
}

TEST_F(Economiseur, UneLigneDeDeplacementNonEcriteGardeLeProjet) {
    lier(projet, dossier);
    publier(dossier / "a.wav", "a");
    const fs::path journal = donnee("liberes.jsonl");
    // The move line comes before the rename. If it cannot be written the move stops there, since a
    // quarantine without its line would have no record of where it came from or which files it
    // holds.
    disque::refuser_ecriture_pour_essai(
        [journal](const fs::path& p) -> std::optional<std::error_code> {
            if (p == journal) {
                return std::make_error_code(std::errc::read_only_file_system);
            }
            return std::nullopt;
        });
    const auto r = verifier();
    // The refusal is lifted before the first assertion, because a failed ASSERT would leave it in
    // force for the tests that follow.
    disque::refuser_ecriture_pour_essai({});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::make_error_code(std::errc::read_only_file_system).message());
    EXPECT_TRUE(fs::exists(dossier / "a.wav"));
    EXPECT_TRUE(bibliotheque::lire_liens(essai->appli).contains(projet));
    EXPECT_TRUE(registre::contient_chemin(*registre::lire(essai->appli), dossier));
    EXPECT_TRUE(quarantaines().empty());
}

TEST_F(Economiseur, UnIdentifiantQuiNEstPasCeluiDuSiteNeDevientPasUnNomDeDossier) {
    // The id becomes part of the quarantine folder's name, so slashes and double dots in it would
    // lead elsewhere. The published file belongs to the real project, which leaves the id as the
    // only thing wrong.
    const std::string mauvais = "../../x";
    lier(mauvais, dossier);
    publier(dossier / "a.wav", "a", {}, {}, &projet);
    EXPECT_EQ(verifier(mauvais, dossier).error(), "identifiant invalide");
    EXPECT_TRUE(fs::exists(dossier / "a.wav"));
}

// --- The pass ---

TEST_F(Economiseur, LePremierPassageMinuteEstABlancLeSuivantReel) {
    lier(projet, dossier);
    publier(dossier / "a.wav", "a");
    dater(dossier / "a.wav", 40 * JOUR);
    ASSERT_TRUE(stockage::ecrire_reglages(essai->appli, {true, 30, 0, 0}));
    // A request is waiting too, for a project with no folder here. The dry run must leave it as it
    // is, and the real pass then logs it and removes the file.
    ecrire(donnee("stockage-commande.json"), R"({"projets": ["inconnu"]})");

    EXPECT_EQ(passer(false), (stockage::Bilan{}));
    EXPECT_TRUE(fs::exists(dossier / "a.wav"));
    // This report is also the sign that the dry run has been done. While it is missing, a regular
    // pass only lists what it would move; once it exists, as in the tests that write an empty one,
    // the pass is real.
    const auto rapport = json::parse(lire_tout(donnee("stockage-premier-passage.json")));
    ASSERT_EQ(rapport.size(), 1U);
    EXPECT_EQ(rapport[0]["dossier"], dossier.string());
    EXPECT_EQ(rapport[0]["octets"], 1);
    EXPECT_EQ(lire_tout(donnee("stockage-commande.json")), R"({"projets": ["inconnu"]})");
    EXPECT_NE(essai->journal().find(fmt::format(
                  "stockage, à blanc : 1 projet(s) sur 1 repasseraient en ligne seulement (0 Mo), "
                  "rien ne bouge ce coup-ci : {}",
                  dossier.string())),
              std::string::npos);

    EXPECT_EQ(passer(false), (stockage::Bilan{1, 1}));
    EXPECT_FALSE(fs::exists(dossier));
    EXPECT_FALSE(fs::exists(donnee("stockage-commande.json")));
    const auto journal = essai->journal();
    EXPECT_NE(journal.find("stockage, demande : inconnu sans dossier sur ce poste"),
              std::string::npos);
    EXPECT_NE(journal.find(fmt::format("stockage : « {} » repasse en ligne seulement (1 fichiers "
                                       "identiques sur VELK, 0 Mo, en quarantaine un jour)",
                                       dossier.string())),
              std::string::npos);
    EXPECT_NE(
        journal.find("stockage : 1 projet(s) en ligne seulement (0 Mo), 0 Mo rendus au disque"),
        std::string::npos);
}

// Nothing to choose: the dry run says so, rather than end its line on an empty list.
TEST_F(Economiseur, UnPassageABlancSansRienAChoisirLeDit) {
    lier(projet, dossier);
    // The file has just been written and is too recent to be chosen. The expected text includes
    // the end of the line, so nothing may follow the sentence.
    publier(dossier / "a.wav", "a");
    ASSERT_TRUE(stockage::ecrire_reglages(essai->appli, {true, 30, 0, 0}));
    EXPECT_EQ(passer(false), (stockage::Bilan{}));
    EXPECT_TRUE(fs::exists(dossier / "a.wav"));
    EXPECT_NE(essai->journal().find("stockage, à blanc : aucun des 1 projet(s) ne repasserait en "
                                    "ligne seulement, rien ne bouge ce coup-ci\n"),
              std::string::npos)
        << essai->journal();
}

TEST_F(Economiseur, UnPassageDemandeEstReelEtNePoseAucunTemoin) {
    lier(projet, dossier);
    publier(dossier / "a.wav", "a");
    dater(dossier / "a.wav", 40 * JOUR);
    ASSERT_TRUE(stockage::ecrire_reglages(essai->appli, {true, 30, 0, 0}));
    EXPECT_EQ(passer(true), (stockage::Bilan{1, 1}));
    // The requested pass leaves no sign behind, so the first regular pass after it would still be
    // a dry run.
    EXPECT_FALSE(fs::exists(donnee("stockage-premier-passage.json")));
    EXPECT_EQ(quarantaines().size(), 1U);
}

TEST_F(Economiseur, LesQuarantainesFinissentApresUnJourQuandLeSiteTientTout) {
    // Wall time frozen, so that "a day ago" means the same second to the test and to the pass.
    socle::horloge::Manuelle horloge(socle::horloge::mur());
    const std::uint64_t maintenant = temps::maintenant();
    ecrire(donnee("stockage-premier-passage.json"), "[]");
    const fs::path liberes = donnee("liberes");
    // These two files lie outside the quarantines and serve only for their ids. The pass asks the
    // service about the ids in a move line, not about the files in the quarantine folder.
    const auto vivant = publier(maison.chemin() / "v.wav", "v");
    const auto jete = publier(maison.chemin() / "j.wav", "j",
                              {{"deleted_at", "2024-03-01T00:00:00.000000+00:00"}});
    struct Cas {
        std::string nom;
        std::uint64_t age;
        std::vector<std::string> fichiers;
        bool efface;
    };
    // The limit is inclusive: one second short of a day stays, exactly a day goes. A line with no
    // files has nothing to confirm and goes, an id listed twice must not look like a missing file,
    // and one file thrown away on the service is enough to keep the whole quarantine.
    const std::vector<Cas> cas = {
        {"pas encore", JOUR - 1, {vivant}, false},
        {"un jour", JOUR, {vivant}, true},
        {"vide", 2 * JOUR, {}, true},
        {"deux fois le même", 2 * JOUR, {vivant, vivant}, true},
        {"jeté depuis", 2 * JOUR, {vivant, jete}, false},
        // A name that is not UTF-8 is found again by its bytes, its look-alike left alone.
        {"caf\xE9", 2 * JOUR, {vivant}, true},
    };
    // The two names differ by one byte, and neither is valid UTF-8. If such bytes were replaced by
    // a common sign, both would read the same and the wrong folder could be erased.
    ecrire(liberes / "caf\xE8" / "f.wav", "12345");
    std::string lignes;
    for (const auto& c : cas) {
        const fs::path vers = liberes / c.nom;
        ecrire(vers / "f.wav", "12345");
        lignes +=
            stockage::ligne_deplacement("/ailleurs", c.fichiers, 5, projet, maintenant - c.age,
                                        chemins::texte_fidele(vers.native()));
    }
    // Outside "liberes", or climbing out of it: never erased.
    const fs::path dehors = maison.chemin() / "dehors";
    ecrire(dehors / "f.wav", "x");
    lignes +=
        stockage::ligne_deplacement("/a", {}, 1, projet, maintenant - 2 * JOUR, dehors.string());
    // This path starts with the quarantine folder and then climbs out of it, so comparing the
    // beginning of the text would not be enough to refuse it.
    lignes += stockage::ligne_deplacement("/a", {}, 1, projet, maintenant - 2 * JOUR,
                                          (liberes / ".." / ".." / "dehors").string());
    // A line cut in the middle of a character, with no line end. It has to be skipped without
    // losing the lines before it.
    lignes += "{\"cass\xC3";
    ecrire(donnee("liberes.jsonl"), lignes);

    // The saver switched off still ends quarantines.
    ASSERT_TRUE(stockage::ecrire_reglages(essai->appli, {false, 30, 0, 5}));
    // Ended quarantines are not part of the result, which stays empty although four folders are
    // erased.
    EXPECT_EQ(passer(false), (stockage::Bilan{}));
    for (const auto& c : cas) {
        EXPECT_EQ(fs::exists(liberes / c.nom), !c.efface) << c.nom;
    }
    EXPECT_TRUE(fs::exists(dehors / "f.wav"));
    EXPECT_TRUE(fs::exists(liberes / "caf\xE8" / "f.wav"));
    const auto journal = essai->journal();
    EXPECT_NE(journal.find(fmt::format("stockage : « {} » reste en quarantaine (le site ne tient "
                                       "plus tous ses fichiers, ou n'a pas répondu)",
                                       (liberes / "jeté depuis").string())),
              std::string::npos);
    EXPECT_NE(
        journal.find("stockage : 0 projet(s) en ligne seulement (0 Mo), 0 Mo rendus au disque"),
        std::string::npos);
    // Each erasure is a line of its own, after the torn one.
    const auto texte = lire_tout(donnee("liberes.jsonl"));
    // The 13 line ends are those of the 6 cases, the 2 paths outside, 1 added to close the torn
    // line, and 4 erasures. Without that closing one, the first erasure would be glued to the torn
    // text and could not be read back.
    EXPECT_EQ(std::ranges::count(texte, '\n'), static_cast<long>(cas.size() + 2 + 1 + 4));
    EXPECT_NE(texte.find(fmt::format(R"({{"efface":"{}","octets":5,"quand":{}}})",
                                     (liberes / "vide").string(), maintenant)),
              std::string::npos);

    // The one that stays is logged again at the next pass; nothing moved: no summary line.
    passer(false);
    // Both lines come from the quarantine with the thrown-away file. The one a second short of a
    // day is still too young under the frozen clock and is passed over in silence.
    EXPECT_EQ(soutien::occurrences(essai->journal(), "reste en quarantaine"), 2U);
    EXPECT_EQ(soutien::occurrences(essai->journal(), "Mo rendus au disque"), 1U);
}

TEST_F(Economiseur, LaDemandeGardeCeQuiResteEtOublieLeReste) {
    ecrire(donnee("stockage-premier-passage.json"), "[]");
    // The automatic saver is off, yet the request is carried out: it does not depend on that
    // switch.
    ASSERT_TRUE(stockage::ecrire_reglages(essai->appli, {false, 30, 0, 5}));
    lier(projet, dossier);
    publier(dossier / "a.wav", "a");
    const std::string autre = nouveau_projet(s(), compte, "Gardé");
    const fs::path garde = maison.chemin() / "VELK" / "Gardé";
    fs::create_directories(garde);
    lier(autre, garde);
    ecrire(garde / "inconnu.wav", "?");
    ecrire(donnee("stockage-commande.json"),
           json({{"projets", {projet, 3, autre, "sans-dossier"}}}).dump());

    EXPECT_EQ(passer(false), (stockage::Bilan{1, 1}));
    EXPECT_FALSE(fs::exists(dossier));
    // Only the project that was refused stays in the request, since it may succeed later. The one
    // that moved, the number that is not an id, and the project without a folder are dropped.
    EXPECT_EQ(lire_tout(donnee("stockage-commande.json")), json({{"projets", {autre}}}).dump());
    const auto journal = essai->journal();
    EXPECT_NE(journal.find(fmt::format("stockage, demande : « {} » reste sur ce poste (un fichier "
                                       "n'est pas identique sur VELK)",
                                       garde.string())),
              std::string::npos);
    EXPECT_NE(journal.find("stockage, demande : sans-dossier sans dossier sur ce poste"),
              std::string::npos);

    fs::remove(garde / "inconnu.wav");
    publier(garde / "a.wav", "a", {}, {}, &autre);
    EXPECT_EQ(passer(false).projets, 1U);
    // The request file goes once nothing is left in it, after the unknown file was replaced by a
    // published one.
    EXPECT_FALSE(fs::exists(donnee("stockage-commande.json")));
}

// --- The library freeing ---

TEST_F(Economiseur, LaLiberationRendAuSiteCeQuiEstIdentiqueEtOublieDepuisQuinzeJours) {
    // The clock is frozen so that the ages around the 14-day limit stay exact however long the
    // test takes to reach the freeing.
    socle::horloge::Manuelle horloge(socle::horloge::mur());
    const std::uint64_t maintenant = temps::maintenant();
    auto date_exacte = [](const fs::path& p, std::uint64_t secondes) {
        fs::last_write_time(p, fs::file_time_type::clock::from_sys(
                                   std::chrono::sys_seconds(std::chrono::seconds(secondes))));
    };
    struct Cas {
        std::string nom;
        std::function<void(const fs::path&, const std::string&)> preparer;
        std::optional<std::string> reste;
    };
    // Kept outside the cases because the file must still be held when the freeing runs, long after
    // the preparing function has returned.
    std::vector<std::unique_ptr<soutien::FichierTenu>> tenus;
    // 14 days are 1,209,600 seconds: a file touched exactly then keeps its project, one second
    // more lets it go. Files in Live's info folder may be recent without holding the project back.
    // Unlike the check of a single project, the freeing does not pass over an unknown Thumbs.db.
    const std::vector<Cas> cas = {
        {"rendu", [](const fs::path&, const std::string&) {}, std::nullopt},
        {"infos de Live récentes",
         [&](const fs::path& d, const std::string& id) {
             publier(d / "Ableton Project Info" / "Project8_1.cfg", "cfg", {}, {}, &id);
         },
         std::nullopt},
        {"touché il y a quatorze jours pile",
         [&](const fs::path& d, const std::string&) {
             date_exacte(d / "a.wav", maintenant - 1'209'600);
         },
         "touché depuis moins de 14 jours"},
        {"touché une seconde plus tôt",
         [&](const fs::path& d, const std::string&) {
             date_exacte(d / "a.wav", maintenant - 1'209'601);
         },
         std::nullopt},
        {"Thumbs.db inconnu",
         [](const fs::path& d, const std::string&) {
             ecrire(d / "Thumbs.db", "t");
             dater(d / "Thumbs.db", 30 * JOUR);
         },
         "un fichier n'est pas identique sur VELK"},
        {"illisible",
         [](const fs::path& d, const std::string&) {
             ecrire(d / "Samples" / "illisible.wav", "i");
             dater(d / "Samples" / "illisible.wav", 30 * JOUR);
         },
         "lecture du dossier : Permission denied"},
        {"tenu par un autre programme",
         [&](const fs::path& d, const std::string&) {
             tenus.push_back(std::make_unique<soutien::FichierTenu>(d / "a.wav"));
         },
         "Live l'a ouvert"},
    };
    std::vector<std::string> ids;
    std::vector<fs::path> dossiers;
    for (const auto& c : cas) {
        const std::string id = nouveau_projet(s(), compte, c.nom);
        const fs::path d = maison.chemin() / "VELK" / c.nom;
        fs::create_directories(d);
        lier(id, d);
        publier(d / "a.wav", "a", {}, {}, &id);
        dater(d / "a.wav", 30 * JOUR);
        // Runs after the common dating, so a case can give a.wav another age or leave a new file
        // recent.
        c.preparer(d, id);
        ids.push_back(id);
        dossiers.push_back(d);
    }
    ids.push_back("sans-lien");
    ecrire(donnee("liberer-bibliotheque.json"), json({{"projets", ids}}).dump());
    plateforme::Remplacements r;
    // The refusal is simulated for this one name rather than set through the file's permissions,
    // which would not stop a test run as root.
    r.refus_examen = [](const fs::path& p) -> std::optional<std::error_code> {
        if (p.filename() == "illisible.wav") {
            return std::make_error_code(std::errc::permission_denied);
        }
        return std::nullopt;
    };
    plateforme::PoseRemplacements pose(std::move(r));
    liberer();

    const auto fait = json::parse(lire_tout(donnee("liberer-bibliotheque.fait.json")));
    // The id without a link leaves no entry in the result, so the entries match the cases one for
    // one and in the same order.
    ASSERT_EQ(fait.size(), cas.size());
    std::uint64_t rendus = 0;
    for (std::size_t i = 0; i < cas.size(); ++i) {
        EXPECT_EQ(fait[i]["projet"], ids[i]) << cas[i].nom;
        EXPECT_EQ(fait[i]["dossier"], dossiers[i].string()) << cas[i].nom;
        if (cas[i].reste) {
            EXPECT_EQ(fait[i].value("reste", ""), *cas[i].reste) << cas[i].nom;
            EXPECT_TRUE(fs::exists(dossiers[i])) << cas[i].nom;
        } else {
            EXPECT_FALSE(fait[i].contains("reste")) << cas[i].nom << " " << fait[i].dump();
            EXPECT_EQ(fait[i]["fichiers"], i == 1 ? 2 : 1) << cas[i].nom;
            EXPECT_FALSE(fs::exists(dossiers[i])) << cas[i].nom;
            EXPECT_FALSE(bibliotheque::lire_liens(essai->appli).contains(ids[i]));
            ++rendus;
        }
    }
    // The second project frees 1 byte of a.wav and 3 of the file in Live's info folder.
    EXPECT_EQ(fait[1]["parti"], 4);
    EXPECT_NE(essai->journal().find(fmt::format(
                  "bibliothèque : {} projet(s) identiques sur VELK rendus au site, 0 Mo libérés "
                  "(liberer-bibliotheque.fait.json)",
                  rendus)),
              std::string::npos);

    // Done once: the result file stops every later run.
    const auto avant = lire_tout(donnee("liberer-bibliotheque.fait.json"));
    liberer();
    EXPECT_EQ(lire_tout(donnee("liberer-bibliotheque.fait.json")), avant);
    EXPECT_EQ(soutien::occurrences(essai->journal(), "rendus au site"), 1U);
}

TEST_F(Economiseur, UnLienQuiNePeutSeDefaireLaisseLaLiberationSuivreLeProjet) {
    lier(projet, dossier);
    const auto id = publier(dossier / "a.wav", "a");
    dater(dossier / "a.wav", 30 * JOUR);
    ecrire(donnee("liberer-bibliotheque.json"), json({{"projets", {projet}}}).dump());
    disque::refuser_ecriture_pour_essai([](const fs::path& p) -> std::optional<std::error_code> {
        // Writing the library's links is what fails here, so the freeing cannot undo the link. It
        // has to keep the folder and restore what it had already removed from the registry.
        if (p.filename().string().starts_with("bibliotheque-liens")) {
            return std::make_error_code(std::errc::read_only_file_system);
        }
        return std::nullopt;
    });
    liberer();
    // Lifted before the checks and for the next tests, as this refusal is global too.
    disque::refuser_ecriture_pour_essai({});
    const auto fait = json::parse(lire_tout(donnee("liberer-bibliotheque.fait.json")));
    ASSERT_EQ(fait.size(), 1U);
    EXPECT_TRUE(fait[0].contains("reste")) << fait.dump();
    EXPECT_TRUE(fs::exists(dossier / "a.wav"));
    // Still followed: its registry entries came back.
    const auto registre = registre::lire(essai->appli);
    EXPECT_EQ(registre->projets.at(dossier.string()), projet);
    EXPECT_EQ(registre->fichiers.at((dossier / "a.wav").string()).fichier, id);
}

TEST_F(Economiseur, LaLiberationSansProjetsEcritUnTableauVide) {
    ecrire(donnee("liberer-bibliotheque.json"), R"({"projets": []})");
    liberer();
    // The empty array is written even with nothing to do, because the existence of this file is
    // what marks the freeing as done.
    EXPECT_EQ(lire_tout(donnee("liberer-bibliotheque.fait.json")), "[]");
    EXPECT_NE(essai->journal().find("bibliothèque : 0 projet(s) identiques sur VELK rendus au "
                                    "site, 0 Mo libérés (liberer-bibliotheque.fait.json)"),
              std::string::npos);
}

TEST_F(Economiseur, LiveAvecUnSetInconnuArreteLaLiberationAvantToutProjet) {
    lier(projet, dossier);
    publier(dossier / "a.wav", "a");
    dater(dossier / "a.wav", 30 * JOUR);
    ecrire(donnee("liberer-bibliotheque.json"), json({{"projets", {projet}}}).dump());
    plateforme::Remplacements r;
    // Live appears to be running and no set is known for it, so any project might be the open one.
    // The freeing stops as a whole instead of judging each folder.
    r.noms_de_processus = [] { return std::optional<std::vector<std::string>>({"Live"}); };
    {
        plateforme::PoseRemplacements pose(std::move(r));
        liberer();
    }
    // No result file is written in this case, otherwise the freeing would count as done. The
    // replacement ends with the block above, so the next call no longer sees Live and frees the
    // project.
    EXPECT_FALSE(fs::exists(donnee("liberer-bibliotheque.fait.json")));
    EXPECT_TRUE(fs::exists(dossier / "a.wav"));
    // The next start tries again.
    liberer();
    EXPECT_FALSE(fs::exists(dossier));
}

} // namespace
} // namespace velk::essais
