// Bringing a project down from the stand-in service, signed in as the demo account: its tree
// read from the database, its files through signed read addresses, a download cut in the
// middle or refused its range, and a partial file left by an older version.

#include <gtest/gtest.h>

#include <algorithm>

#include "activites/lecture_reprise.hpp"
#include "etat/registre.hpp"
#include "outils_service.hpp"
#include "ouvrir/descente.hpp"
#include "ouvrir/ouvrir.hpp"
#include "programme_local.hpp"
#include "service/dossier.hpp"
#include "service/outils_service.hpp"
#include "service/session_valide.hpp"
#include "socle/horloge.hpp"
#include "socle/runtime.hpp"
#include "soutien/disque_ample.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/empreinte_essai.hpp"
#include "soutien/executer.hpp"

namespace velk::essais {
namespace {

using namespace std::chrono_literals;
using soutien::DossierTemporaire;

// Text bytes (the control route takes them in JSON), different for each seed.
std::string motif(std::size_t n, char graine) {
    std::string s;
    s.reserve(n);
    // A round adds nine characters: the seed, seven digits and a space. For n = 1234 the loop
    // stops after 138 rounds at 1242 characters, and the resize cuts the last eight. The running
    // number makes a block that lands at the wrong offset show up in a comparison.
    for (std::size_t i = 0; s.size() < n; ++i) {
        s += fmt::format("{}{:07} ", graine, i);
    }
    s.resize(n);
    return s;
}

// The service is started once for the suite, while the project, the application, the clock and the
// run time belong to a single test. Whatever a test leaves set on the service, such as a planned
// fault, is therefore still there for the next one.
class DescenteServiceLocal : public SuiteServiceLocal<DescenteServiceLocal> {
protected:
    plateforme::PoseRemplacements disque{soutien::disque_ample()};

    static void SetUpTestSuite() { demarrer_service({"--controle", "--demo"}); }

    // The order matters: the project needs the activity's id, and the sign-in needs the
    // application. A fatal failure here keeps the test body from running.
    void SetUp() override {
        org = activite_demo(s());
        ASSERT_FALSE(org.empty());
        projet = s().controle("POST", "projets", {{"titre", "Descente"}, {"org", org}})["id"];
        essai = appli_sur(s());
        ASSERT_NO_FATAL_FAILURE(connecter_demo(s(), *essai));
        (void)registre::lire(essai->appli);
    }
    // The run time goes first, since its tasks work on the application held by essai.
    void TearDown() override { runtime.reset(); }

    json poser(const std::string& nom, const std::string& contenu, json en_plus = json::object()) {
        json corps = {{"projet", projet}, {"nom", nom}, {"contenu", contenu}};
        // Keys in en_plus are added to the body or replace those above: "dossier" files the new
        // entry in a folder, "fichier" adds a version to an existing file.
        corps.update(en_plus);
        return s().controle("POST", "fichiers", corps);
    }
    descente::ArbreDistant arbre() {
        auto acces = soutien::executer(dossier::session_et_cle(essai->appli, "L'ouverture"));
        EXPECT_TRUE(acces) << acces.error();
        auto lu = soutien::executer(descente::arbres_distants(essai->appli, *acces, projet));
        EXPECT_TRUE(lu) << lu.error();
        // A failed read gives an empty tree, so the size assertion in the calling test stops it
        // before an entry is used.
        return lu ? *lu : descente::ArbreDistant{};
    }
    session::Session session() {
        // This local s hides the fixture's s(), so the service can't be reached by that name in
        // here.
        auto s = soutien::executer(main::session_valide(essai->appli, 30));
        EXPECT_TRUE(s);
        return s.value_or(session::Session{});
    }
    // Runs a task on the background run time; the waits between attempts pass by hand.
    template <class T> T mener(boost::asio::awaitable<T> tache) {
        // Made at the first call and kept, so later downloads in the same test share one run time.
        if (!runtime) {
            runtime = std::make_unique<socle::Runtime>(essais_service::options_runtime());
        }
        auto fin = essais_service::demarrer(*runtime, std::move(tache));
        EXPECT_GE(essais_service::conduire(
                      manuelle, [&] { return essais_service::pret(fin); }, 1s),
                  0)
            << essai->journal() << s().journal();
        return fin.get();
    }
    std::size_t occurrences(std::string_view motif) const {
        const auto texte = essai->journal();
        std::size_t n = 0;
        // The search restarts one character after a match, so overlapping matches count too. The
        // parameter also hides the motif() function.
        for (auto p = texte.find(motif); p != std::string::npos; p = texte.find(motif, p + 1)) {
            ++n;
        }
        return n;
    }

    DossierTemporaire local;
    std::string org;
    std::string projet;
    socle::horloge::Manuelle manuelle;
    std::unique_ptr<soutien::AppliEssai> essai;
    std::unique_ptr<socle::Runtime> runtime; // stops before the application goes
};

TEST_F(DescenteServiceLocal, LArbreDuSiteDescendDansSesDossiersEtSeNoteAuRegistre) {
    const std::string dossier_id = "d0000000-0000-4000-8000-0000000000d1";
    // The folder row is written first because the upload of Kick.wav names it by this id.
    s().controle("POST", "lignes",
                 {{"table", "file_folders"},
                  {"lignes", {{{"id", dossier_id}, {"project_id", projet}, {"name", "Pistes"}}}}});
    const auto kick = motif(300'000, 'k');
    const auto notes = motif(1'234, 'n');
    const auto f_kick = poser("Kick.wav", kick, {{"dossier", dossier_id}})["fileId"];
    const auto f_notes = poser("Notes.txt", notes)["fileId"];

    const auto lu = arbre();
    ASSERT_EQ(lu.size(), 2U);
    std::vector<descente::FichierADescendre> liste;
    std::unordered_map<std::string, std::int32_t> versions;
    for (const auto& f : lu) {
        SCOPED_TRACE(f.nom);
        // Entries are told apart by id, so the test doesn't depend on the order of the tree.
        const bool est_kick = f.id == f_kick;
        EXPECT_EQ(f.nom, est_kick ? "Kick.wav" : "Notes.txt");
        EXPECT_EQ(f.dossiers,
                  est_kick ? std::vector<std::string>{"Pistes"} : std::vector<std::string>{});
        EXPECT_EQ(f.taille, est_kick ? kick.size() : notes.size());
        EXPECT_EQ(f.empreinte, soutien::sha256(est_kick ? kick : notes));
        EXPECT_EQ(f.version, 1);
        // The local path is rebuilt from the folder names: Kick.wav goes to Descente/Pistes, while
        // Notes.txt, with no folder, sits directly in Descente.
        auto destination = local.chemin() / "Descente";
        for (const auto& d : f.dossiers) {
            destination /= d;
        }
        liste.push_back({f.id, destination / f.nom, f.taille, f.empreinte});
        versions[f.id] = f.version;
    }
    const auto r =
        mener(ouvrir::descendre_fichiers(liste, essai->appli, projet, projet, versions, true));
    ASSERT_TRUE(r) << r.error() << essai->journal();
    // Comparing inside EXPECT_TRUE keeps a failure from printing both 300,000-byte contents.
    EXPECT_TRUE(DossierTemporaire::lire(local / "Descente" / "Pistes" / "Kick.wav") == kick);
    EXPECT_TRUE(DossierTemporaire::lire(local / "Descente" / "Notes.txt") == notes);
    const auto registre = registre::lire(essai->appli);
    // The register is looked up by a key made from the local path; at() throws if the download
    // left no entry, which fails the test.
    const auto fiche =
        registre->fichiers.at(registre::cle_de(local / "Descente" / "Pistes" / "Kick.wav"));
    EXPECT_EQ(fiche.fichier, f_kick);
    EXPECT_EQ(fiche.projet, projet);
    EXPECT_EQ(fiche.taille, kick.size());
    EXPECT_EQ(fiche.origine, "site");
    const auto evenements = essai->coquille.evenements();
    EXPECT_EQ(std::count_if(evenements.begin(), evenements.end(),
                            [](const auto& e) { return e.nom == ouvrir::EVENEMENT_OUVERTURE; }),
              3);

    // The storage serves a range with 206 and its Content-Range.
    const auto adresse = soutien::executer(
        activite::adresse_de_lecture(essai->appli, session(), f_notes.get<std::string>()));
    ASSERT_TRUE(adresse) << adresse.error();
    const auto plage = s().get(*adresse, {"Range: bytes=1000-"});
    EXPECT_EQ(plage.statut, 206);
    // Offsets count from zero and the end is included: 1000 to 1233 is the last 234 bytes of 1234.
    EXPECT_EQ(plage.entete("Content-Range"), "bytes 1000-1233/1234");
    EXPECT_EQ(plage.corps, notes.substr(1000));
}

TEST_F(DescenteServiceLocal, UneCoupureEtUnePlageIgnoreeFinissentSurLeBonFichier) {
    const auto contenu = motif(3'000'000, 'c');
    const std::string fichier = poser("Longue prise.wav", contenu)["fileId"];
    const auto destination = local / "Longue prise.wav";

    // The storage cuts the body once 1 MB has gone: the next attempt asks for the rest.
    s().controle(
        "PUT", "pannes",
        {{"couper", {{"route", "/stockage/objet"}, {"apres_octets", 1'000'000}, {"fois", 1}}}});
    auto r = mener(descente::telecharger_fichier(essai->appli, session(), fichier, destination));
    ASSERT_TRUE(r) << r.error() << essai->journal();
    EXPECT_EQ(*r, contenu.size());
    EXPECT_TRUE(DossierTemporaire::lire(destination) == contenu);
    // The cut comes at 1,000,000 bytes, just under one Mio (1,048,576), so the whole number logged
    // is 0. The count is taken before the second download adds to the same journal.
    EXPECT_EQ(occurrences("reprise d'une descente à 0 Mio"), 1U) << essai->journal();

    // A storage that answers a range with the whole object: the partial goes, all comes again.
    fs::remove(destination);
    // These 500 bytes are a correct beginning, so the download has something to resume. Appending
    // the whole object to them would give 3,000,500 bytes.
    local.ecrire("Longue prise.wav.velkpart", contenu.substr(0, 500));
    s().controle("PUT", "pannes", {{"couper", nullptr}, {"ignorer_plage", {{"fois", 1}}}});
    r = mener(descente::telecharger_fichier(essai->appli, session(), fichier, destination));
    ASSERT_TRUE(r) << r.error() << essai->journal();
    EXPECT_EQ(*r, contenu.size());
    EXPECT_TRUE(DossierTemporaire::lire(destination) == contenu);
    EXPECT_FALSE(fs::exists(local / "Longue prise.wav.velkpart"));
    // The counter fell from 1 to 0, which shows that a range was really asked for and ignored;
    // without this, a plain full download would pass as well.
    EXPECT_EQ(s().controle("GET", "pannes")["ignorer_plage"]["fois"], 0);
    // The service outlives this test, so its faults are cleared for the next.
    s().controle("DELETE", "pannes");
}

TEST_F(DescenteServiceLocal, UnPartielDeLAncienneVersionFinitEnVersionCourante) {
    const auto ancienne = motif(2'000'000, 'a');
    // Continuing the old partial would give 1,000,000 'a' bytes and 1,100,000 'b' bytes: exactly
    // the new length of 2,100,000. Only the content tells the mix from the right file.
    const auto nouvelle = motif(2'100'000, 'b');
    const std::string fichier = poser("Basse.wav", ancienne)["fileId"];
    // A download of the first version was cut at 1 MB; then the file changed on the service.
    local.ecrire("Descente/Basse.wav.velkpart", ancienne.substr(0, 1'000'000));
    EXPECT_EQ(poser("Basse.wav", nouvelle, {{"fichier", fichier}})["version"], 2);

    const auto lu = arbre();
    // Two uploads under one id make a single entry, carrying the latest version.
    ASSERT_EQ(lu.size(), 1U);
    EXPECT_EQ(lu[0].version, 2);
    const auto destination = local / "Descente" / "Basse.wav";
    const auto r = mener(ouvrir::descendre_fichiers(
        {{fichier, destination, lu[0].taille, lu[0].empreinte}}, essai->appli, projet, projet,
        {{fichier, lu[0].version}}, false));
    ASSERT_TRUE(r) << r.error() << essai->journal();
    EXPECT_TRUE(DossierTemporaire::lire(destination) == nouvelle);
    EXPECT_EQ(occurrences("repris d'une autre version"), 1U) << essai->journal();
    // The register must hold the version passed with the download, not that of the partial.
    EXPECT_EQ(registre::lire(essai->appli)->fichiers.at(registre::cle_de(destination)).version, 2U);
}

} // namespace
} // namespace velk::essais
