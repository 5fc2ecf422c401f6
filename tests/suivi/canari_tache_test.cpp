// The daily comparison: folder lines, service counts, the merged report and what it publishes.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include <fmt/format.h>

#include "activites/activite.hpp"
#include "etat/registre.hpp"
#include "miroir/etat_miroir.hpp"
#include "plateforme/essai/corbeille_essai.hpp"
#include "plateforme/remplacements.hpp"
#include "service/base_signee.hpp"
#include "service/reseau.hpp"
#include "socle/horloge.hpp"
#include "socle/runtime.hpp"
#include "soutien/attendre.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/executer.hpp"
#include "suivi/canari.hpp"
#include "suivi/rangement_passe.hpp"

namespace velk::canari {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string ORG1 = "aaaaaaaa-bbbb-4ccc-8ddd-000000000001";
const std::string ORG2 = "aaaaaaaa-bbbb-4ccc-8ddd-000000000002";
std::string projet(int n) {
    return fmt::format("11111111-2222-4333-8444-00000000000{}", n);
}

std::size_t occurrences(const std::string& texte, std::string_view motif) {
    std::size_t n = 0;
    for (auto p = texte.find(motif); p != std::string::npos; p = texte.find(motif, p + 1)) {
        ++n;
    }
    return n;
}

// A file row of the service: its current version and the versions it lists.
std::string ligne(std::string_view id, std::optional<int> courante, std::string_view versions) {
    return fmt::format(R"({{"id":"{}",{}"file_versions":[{}]}})", id,
                       courante ? fmt::format(R"("current_version":{},)", *courante) : "",
                       versions);
}

struct Comparaison : ::testing::Test, essais_service::BaseSignee {
    soutien::DossierTemporaire tmp;
    fs::path suivi = tmp / "suivi";
    std::optional<plateforme::PoseRemplacements> pose;
    std::map<std::string, std::function<std::string(std::size_t)>> fichiers; // by project, offset
    std::string supprimes = "[]";
    std::string arbre = "[]";

    Comparaison() {
        rangement::oublier_memoires_pour_essai();
        plateforme::Remplacements doubles;
        doubles.corbeille = std::make_shared<plateforme::essai::CorbeilleEssai>(tmp / "corbeille");
        doubles.noms_de_processus = [] { return std::vector<std::string>{}; };
        pose.emplace(std::move(doubles));
        base.route("GET", "/rest/v1/projects", [this](const auto& q, httplib::Response& r) {
            const bool effaces = q.requete.find("deleted_at=not.is.null") != std::string::npos;
            r.set_content(effaces ? supprimes : arbre, "application/json");
        });
        base.repondre("GET", "/rest/v1/project_folders", 200,
                      R"([{"id":"f1","parent_id":null,"name":"Albums"}])");
        base.route("GET", "/rest/v1/files", [this](const auto& q, httplib::Response& r) {
            std::smatch m;
            std::regex_search(q.requete, m,
                              std::regex("project_id=eq\\.([-0-9a-f]+).*offset=([0-9]+)"));
            const auto it = fichiers.find(m[1].str());
            r.set_content(it == fichiers.end() ? "[]" : it->second(std::stoul(m[2].str())),
                          "application/json");
        });
    }
    ~Comparaison() override { rangement::oublier_memoires_pour_essai(); }

    void etat(const std::string& org, const fs::path& racine, bool actif) {
        miroir::EtatMiroir e;
        e.org = org;
        e.racine = racine.string();
        e.actif = actif;
        miroir::enregistrer_etat(essai.appli, e);
    }
    void projet_ici(const fs::path& relatif, const std::string& id) {
        registre::lier_dossier(essai.appli, suivi / relatif, id);
    }
    std::size_t lectures_de(const std::string& id) const {
        std::size_t n = 0;
        for (const auto& q : base.requetes()) {
            n += q.chemin == "/rest/v1/files" &&
                 q.requete.find("project_id=eq." + id) != std::string::npos;
        }
        return n;
    }
    std::string cle(const fs::path& relatif) const { return registre::cle_de(suivi / relatif); }
    Bilan passer_ici() { return soutien::executer(passer(essai.appli)); }
};

TEST_F(Comparaison, ChaqueDossierDeProjetEstCompteEtRange) {
    etat(ORG1, suivi, true);
    etat(ORG2, tmp / "absent", false); // switched off, and its root is gone: still compared
    tmp.ecrire("suivi/Vrac/Identique/a.als", "0123456789");
    projet_ici("Vrac/Identique", projet(1));
    fichiers[projet(1)] = [](std::size_t) {
        return "[" +
               ligne("f1", 2,
                     R"({"version_no":1,"size_bytes":3},{"version_no":2,"size_bytes":10})") +
               "]";
    };
    // An empty file is not counted here but is a file there; a row without a current version
    // counts its version 1, one without that version counts 0 bytes.
    tmp.ecrire("suivi/Vrac/Ecart/b.als", "12345");
    tmp.ecrire("suivi/Vrac/Ecart/vide.wav", "");
    projet_ici("Vrac/Ecart", projet(2));
    fichiers[projet(2)] = [](std::size_t) {
        return "[" + ligne("f2", std::nullopt, R"({"version_no":1,"size_bytes":5})") + "," +
               ligne("f3", 3, R"({"version_no":1,"size_bytes":9})") + "]";
    };
    // Two folders of one project: one read.
    tmp.ecrire("suivi/Vrac/Double1/c.als", "xy");
    tmp.ecrire("suivi/Vrac/Double2/c.als", "zt");
    projet_ici("Vrac/Double1", projet(3));
    projet_ici("Vrac/Double2", projet(3));
    fichiers[projet(3)] = [](std::size_t) {
        return "[" + ligne("f4", 1, R"({"version_no":1,"size_bytes":2})") + "]";
    };
    // A project deleted on the service, and a session folder the registry does not know.
    tmp.ecrire("suivi/Vrac/Supprime/d.als", "d");
    projet_ici("Vrac/Supprime", projet(4));
    supprimes = fmt::format(R"([{{"id":"{}"}},{{"id":7}}])", projet(4));
    tmp.ecrire("suivi/Vrac/Inconnu/e.als", "e");
    // Exports under "En cours" in either letter case count with their project; "_Exports"
    // without its blank, or followed by no blank, does not.
    tmp.ecrire("suivi/Vrac/Exporte/s.als", "abc");
    tmp.ecrire("suivi/En cours/_Exports A/Exporte/m1.wav", "1234");
    tmp.ecrire("suivi/en cours/_Exports B/Exporte/m2.wav", "12");
    tmp.ecrire("suivi/en cours/_Exports/Exporte/non.wav", "123456");
    tmp.ecrire("suivi/en cours/_ExportsC/Exporte/non.wav", "123456");
    projet_ici("Vrac/Exporte", projet(5));
    fichiers[projet(5)] = [](std::size_t) {
        return "[" + ligne("f5", 1, R"({"version_no":1,"size_bytes":3})") + "," +
               ligne("f6", 1, R"({"version_no":1,"size_bytes":4})") + "," +
               ligne("f7", 1, R"({"version_no":1,"size_bytes":2})") + "]";
    };
    // On the service, the first project stands in "Albums": the dry pass would move it.
    arbre = fmt::format(R"([{{"id":"{}","title":"Identique","folder_id":"f1"}}])", projet(1));

    const Bilan b = passer_ici();
    EXPECT_EQ(b.org, ORG1 + "," + ORG2);
    EXPECT_EQ(b.erreur, std::nullopt);
    EXPECT_EQ(b.identiques, 4U);
    EXPECT_EQ(b.ecarts, (std::vector<Ecart>{{cle("Vrac/Ecart"), projet(2), {1, 5}, {2, 5}}}));
    EXPECT_EQ(b.sans_projet, (std::vector<std::string>{cle("Vrac/Inconnu"), cle("Vrac/Supprime")}));
    EXPECT_EQ(b.ecarts_de_place, 1U);
    EXPECT_EQ(lectures_de(projet(3)), 1U);
    EXPECT_EQ(lectures_de(projet(4)), 0U);
    // The parameters of a service count, in their order.
    for (const auto& q : base.requetes()) {
        if (q.chemin == "/rest/v1/files" && q.requete.find(projet(1)) != std::string::npos) {
            EXPECT_EQ(q.requete, "select=id%2Ccurrent_version%2Cfile_versions%28version_no%2C"
                                 "size_bytes%29&project_id=eq." +
                                     projet(1) +
                                     "&deleted_at=is.null&order=id&limit=1000&offset=0");
        }
    }

    // Published: the report, the sentence, each difference and the event.
    EXPECT_EQ(soutien::DossierTemporaire::lire(essai.donnees() / "canari.json"), ecrire_bilan(b));
    EXPECT_EQ(lire_bilan(essai.appli), b);
    const std::string phrase =
        "1 projet ne correspond pas, 2 dossiers sans projet sur le site (4 identiques).";
    const std::string journal = essai.journal();
    EXPECT_EQ(occurrences(journal, "canari : " + phrase), 1U);
    EXPECT_EQ(occurrences(journal, "canari : écart « " + cle("Vrac/Ecart") +
                                       " » disque Compte { fichiers: 1, octets: 5 } site Compte "
                                       "{ fichiers: 2, octets: 5 }"),
              1U);
    const auto evenements = essai.evenements("canari");
    ASSERT_EQ(evenements.size(), 1U);
    EXPECT_EQ(evenements[0].charge, "\"" + phrase + "\"");
    // The proposal was asked (the headless shell's refusal moves nothing).
    EXPECT_TRUE(soutien::attendre_que([&] { return essai.coquille.dialogues().size() == 1; }));
    EXPECT_TRUE(fs::exists(suivi / "Vrac/Identique/a.als"));
}

TEST_F(Comparaison, UnePageDeMilleLignesEnFaitLireUneAutre) {
    etat(ORG1, suivi, true);
    tmp.ecrire("suivi/Vrac/Gros/a.als", "x");
    projet_ici("Vrac/Gros", projet(1));
    fichiers[projet(1)] = [](std::size_t decalage) {
        std::string lignes;
        for (std::size_t i = 0; decalage == 0 && i < 1000; ++i) {
            lignes +=
                (i ? "," : "") + ligne(std::to_string(i), 1, R"({"version_no":1,"size_bytes":1})");
        }
        return "[" + lignes + "]";
    };
    const Bilan b = passer_ici();
    ASSERT_EQ(b.ecarts.size(), 1U);
    EXPECT_EQ(b.ecarts[0].site, (Compte{1000, 1000}));
    EXPECT_EQ(lectures_de(projet(1)), 2U);
    EXPECT_EQ(pas_pu_se_faire(b), "1 projet ne correspond pas (0 identique).");
}

TEST_F(Comparaison, SansReseauLePremierTexteEtPasPuSeFaire) {
    etat(ORG1, suivi, true);
    etat(ORG2, suivi, true);
    tmp.ecrire("suivi/Vrac/P/a.als", "x");
    projet_ici("Vrac/P", projet(1));
    reseau::perdu(essai.appli);
    const Bilan b = passer_ici();
    EXPECT_EQ(b.erreur, "Pas de réseau. Le contrôle se refera au retour.");
    EXPECT_EQ(b.identiques, 0U);
    EXPECT_TRUE(b.ecarts.empty());
    EXPECT_TRUE(b.sans_projet.empty());
    const std::string journal = essai.journal();
    const auto phrase = journal.find("canari : Pas pu se faire.");
    ASSERT_NE(phrase, std::string::npos);
    EXPECT_LT(phrase, journal.find("canari : Pas de réseau. Le contrôle se refera au retour."));
    const auto evenements = essai.evenements("canari");
    ASSERT_EQ(evenements.size(), 1U);
    EXPECT_EQ(evenements[0].charge, "\"Pas pu se faire.\"");
    // A failed run is a report like any other: the next one comes a day later.
    EXPECT_FALSE(est_due(lire_bilan(essai.appli), b.quand + 86'400));
}

TEST_F(Comparaison, UnEchecDeLectureDuSiteDonneSonTexte) {
    etat(ORG1, suivi, true);
    tmp.ecrire("suivi/Vrac/P/a.als", "x");
    projet_ici("Vrac/P", projet(1));
    base.repondre("GET", "/rest/v1/files", 500, "panne");
    const Bilan b = passer_ici();
    ASSERT_TRUE(b.erreur);
    // The failed read's own sentence, on its own line after the failure sentence.
    EXPECT_EQ(occurrences(essai.journal(), "canari : " + *b.erreur + "\n"), 1U);
    EXPECT_EQ(pas_pu_se_faire(b), "Pas pu se faire.");
}

// The task, on hand-moved time: a first check a minute after start, then every ten minutes, and
// a run only for a followed activity.
TEST_F(Comparaison, LaTacheNeCompareQueDesActivitesSuivies) {
    socle::horloge::Manuelle manuelle;
    socle::Runtime runtime(essais_service::options_runtime());
    etat(ORG1, suivi, false); // a clean mirror pass switched it off
    tmp.ecrire("suivi/Vrac/P/a.als", "x");
    auto fin = essais_service::demarrer(runtime, tache(essai.appli));
    ASSERT_TRUE(manuelle.attendre_dormeurs(1));
    manuelle.avancer(60s);
    ASSERT_TRUE(manuelle.attendre_dormeurs(1));
    manuelle.avancer(600s);
    ASSERT_TRUE(manuelle.attendre_dormeurs(1));
    EXPECT_FALSE(fs::exists(essai.donnees() / "canari.json"));
    EXPECT_EQ(occurrences(essai.journal(), "canari : "), 0U);
    EXPECT_TRUE(essai.evenements("canari").empty());

    // The activity still follows that folder here: it is followed.
    ASSERT_TRUE(activite::ecrire_dossiers_suivis(essai.appli, {{ORG1, suivi.string()}}));
    manuelle.avancer(600s);
    ASSERT_TRUE(soutien::attendre_que([&] { return !essai.evenements("canari").empty(); }));
    ASSERT_TRUE(manuelle.attendre_dormeurs(1));
    EXPECT_EQ(
        occurrences(essai.journal(), "canari : 1 dossier sans projet sur le site (0 identique)."),
        1U);
    // Not due again for a day.
    manuelle.avancer(600s);
    ASSERT_TRUE(manuelle.attendre_dormeurs(1));
    EXPECT_EQ(essai.evenements("canari").size(), 1U);
}

} // namespace
} // namespace velk::canari
