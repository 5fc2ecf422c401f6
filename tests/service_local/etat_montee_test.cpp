// The upload-state report against the stand-in service, signed in as the demo account: what the
// program reports shows on the site's projects page, and the procedure refuses what a database
// would not cast.

#include <gtest/gtest.h>

#include "envois/etat_montee.hpp"
#include "miroir/recompte.hpp"
#include "programme_local.hpp"
#include "socle/horloge.hpp"
#include "socle/runtime.hpp"
#include "soutien/attendre.hpp"

namespace velk::essais {
namespace {

using namespace std::chrono_literals;
using etat_montee::Ligne;

// Checks the upload-state report at both ends: the row the service keeps in etats_montee and the
// HTML of its projects page. The first test goes through the program: lines are added, the task
// sleeps on a manual clock, the clock moves 30 s and the row appears. The second calls the
// rpc/noter_montee procedure directly with hand-made lines, which lets it send malformed ones.
// Both tests share one service and its demo data, so they record states for different projects;
// tables are read through the control endpoint, while the page and the procedure go through a real
// sign-in.
class MonteeServiceLocal : public SuiteServiceLocal<MonteeServiceLocal> {
protected:
    static void SetUpTestSuite() { demarrer_service({"--controle", "--demo"}); }

    static json projet(const std::string& titre) {
        for (const auto& p : s().controle("GET", "lignes/projects"))
            if (p["title"] == titre)
                return p;
        // Throwing ends the test with the missing title in the message; a null project would
        // otherwise fail later, on an index.
        throw std::runtime_error("pas de projet " + titre);
    }
    static json etat_de(const std::string& projet) {
        for (const auto& e : s().controle("GET", "lignes/etats_montee"))
            if (e["project_id"] == projet)
                return e;
        // Null stands for "no row yet", which the first test compares against before and after the
        // clock moves.
        return nullptr;
    }
    // The demo account signed in through the site's form: its cookies and its access token.
    static std::map<std::string, std::string> cookies_demo() {
        const auto r =
            s().envoyer({"POST",
                         s().site("/login"),
                         {"Content-Type: application/x-www-form-urlencoded"},
                         "email=" + encoder(std::string(COURRIEL_DEMO)) + "&mot_de_passe=demo-velk",
                         std::nullopt});
        return r.cookies();
    }
    static std::string page_projets() {
        return s().get(s().site("/app/projects"), {en_cookie(cookies_demo())}).corps;
    }
    static Reponse noter(const json& org, const json& lignes) {
        // The token comes from the session cookie of a fresh sign-in, so the procedure runs as an
        // ordinary user and its 403 can be tested.
        const auto jeton = session_du_cookie(cookies_demo())["access_token"].get<std::string>();
        return s().rest("POST", "rpc/noter_montee", jeton,
                        json{{"p_org", org}, {"p_lignes", lignes}});
    }
};

TEST_F(MonteeServiceLocal, CeQueLeProgrammeRapporteSeVoitSurLaPageDesProjets) {
    const auto maquette = projet("Maquette été");
    // Declaration order matters: locals are destroyed in reverse, so the runtime goes first,
    // before the appli given to its task and the clock that task sleeps on.
    socle::horloge::Manuelle manuelle;
    auto essai = appli_sur(s());
    ASSERT_NO_FATAL_FAILURE(connecter_demo(s(), *essai));
    socle::Runtime::Options o;
    o.nom = "essai-montee";
    socle::Runtime runtime(o);
    runtime.lancer(etat_montee::tache(essai->appli, miroir::recompter_dossiers));

    // Two folders of the project; the later one in key order is the project's latest state.
    auto ligne = [&](std::string dossier, std::uint64_t montes) {
        Ligne l = etat_montee::ligne_en_attente(std::move(dossier), maquette["id"]);
        l.org = maquette["org_id"];
        l.fichiers = 40;
        l.octets = 4'000;
        l.montes = montes;
        // Bytes follow from the file count, at 100 per file: 3 files give 300 and 12 give 1,200,
        // so the row shows which line was kept.
        l.octets_montes = montes * 100;
        l.etat = "en_cours";
        return l;
    };
    // The second path extends the first and therefore sorts after it. Its 12 files and 1,200 bytes
    // are what the row must hold: neither the 3 of the first line nor the sum, 15.
    etat_montee::ajouter_lignes({ligne("/home/demo/VELK/Maquette été", 3),
                                 ligne("/home/demo/VELK/Maquette été/Bounces", 12)});
    // The clock may move only once the task is asleep on it; advanced earlier, the 30 s could pass
    // before the wait begins.
    ASSERT_TRUE(manuelle.attendre_dormeurs(1));
    EXPECT_EQ(etat_de(maquette["id"]), nullptr);
    manuelle.avancer(30s);
    // The clock is manual but the request is real, so the row is polled for up to 60 s of real
    // time.
    ASSERT_TRUE(soutien::attendre_que([&] { return etat_de(maquette["id"]) != nullptr; }, 60s))
        << essai->journal();
    // Written back once the service took the lines: the file is then empty.
    ASSERT_TRUE(soutien::attendre_que([&] { return manuelle.dormeurs() == 1; }));

    const auto e = etat_de(maquette["id"]);
    EXPECT_EQ(e["org_id"], maquette["org_id"]);
    EXPECT_EQ(e["fichiers_mac"], 40);
    EXPECT_EQ(e["octets_mac"], 4'000);
    EXPECT_EQ(e["fichiers_montes"], 12);
    EXPECT_EQ(e["octets_montes"], 1'200);
    EXPECT_EQ(e["etat"], "en_cours");
    EXPECT_EQ(e["motif_pause"], nullptr);
    EXPECT_EQ(soutien::DossierTemporaire::lire(essai->donnees() / etat_montee::FICHIER), "");

    const auto page = page_projets();
    // Cuts the page from the project's title cell to the end of its table row, so a cell found
    // there belongs to that project. A missing title gives an empty string, which fails the checks
    // below.
    auto rangee = [&page](const std::string& titre) {
        const auto debut = page.find(">" + titre + "</a></td>");
        return debut == std::string::npos ? std::string()
                                          : page.substr(debut, page.find("</tr>", debut) - debut);
    };
    EXPECT_NE(page.find("<th>Sur ce PC</th>"), std::string::npos) << page;
    EXPECT_TRUE(rangee("Maquette été").contains("<td>12 / 40 fichiers, en cours</td>")) << page;
    EXPECT_TRUE(rangee("EP Brume").contains("<td>—</td>")) << page;
}

TEST_F(MonteeServiceLocal, LaProcedureGardeLeDernierEtatEtRefuseUnEnregistrementMalFait) {
    const auto live = projet("Live au Trabendo");
    const auto maquette = projet("Maquette été");
    // The valid line from which the others are derived: each variant changes or drops what it
    // needs and keeps the rest.
    const json pause = {{"projectId", live["id"]}, {"fichiersMac", 5},         {"octetsMac", 50},
                        {"fichiersMontes", 2},     {"octetsMontes", 20},       {"echecs", 0},
                        {"etat", "en_pause"},      {"motifPause", "place_mac"}};
    // A project of another activity, and one that does not exist, are passed over.
    auto ailleurs = pause;
    ailleurs["projectId"] = maquette["id"];
    auto inconnu = pause;
    inconnu["projectId"] = "00000000-0000-4000-8000-000000000000";
    auto avant = pause;
    avant["etat"] = "en_cours";
    avant["motifPause"] = nullptr;
    // Two lines name the same project and the later one wins: avant says en_cours, pause says
    // en_pause. The two skipped lines sit between them, which shows that passing over a line does
    // not stop the ones after it.
    const auto r = noter(live["org_id"], {avant, ailleurs, inconnu, pause});
    ASSERT_EQ(r.statut, 204) << r.corps;
    EXPECT_EQ(etat_de(live["id"])["etat"], "en_pause");
    EXPECT_EQ(etat_de(live["id"])["motif_pause"], "place_mac");
    std::size_t de_l_activite = 0;
    for (const auto& e : s().controle("GET", "lignes/etats_montee"))
        de_l_activite += e["org_id"] == live["org_id"] ? 1 : 0;
    // One row for four lines: the skipped ones add none here, and the repeated project is updated
    // in place.
    EXPECT_EQ(de_l_activite, 1U);
    EXPECT_NE(page_projets().find("<td>en pause (place_mac)</td>"), std::string::npos);

    struct Cas {
        std::string nom;
        json ligne;
    };
    std::vector<Cas> cas;
    // A missing key is refused even for motifPause, although avant was accepted with that key set
    // to null.
    for (const auto* cle : {"projectId", "fichiersMac", "octetsMontes", "etat", "motifPause"}) {
        auto sans = pause;
        sans.erase(cle);
        cas.push_back({std::string("sans ") + cle, sans});
    }
    // Here the key is present with an unusable value: null for the id, text or a fraction for a
    // count, a negative number, or another JSON type.
    for (const auto& [cle, valeur] :
         std::vector<std::pair<std::string, json>>{{"projectId", nullptr},
                                                   {"fichiersMac", "5"},
                                                   {"echecs", -1},
                                                   {"octetsMac", 1.5},
                                                   {"etat", 3},
                                                   {"motifPause", false}}) {
        auto autre = pause;
        autre[cle] = valeur;
        cas.push_back({cle + " " + valeur.dump(), autre});
    }
    cas.push_back({"pas un objet", json::array()});
    for (const auto& c : cas) {
        // The array is built explicitly so that the procedure receives a list of one element; the
        // "pas un objet" case thus sends a list holding an empty list.
        const auto refus = noter(live["org_id"], json::array({c.ligne}));
        EXPECT_EQ(refus.statut, 400) << c.nom << " " << refus.corps;
        // 22P02 is PostgreSQL's code for text that cannot be converted to the wanted type.
        EXPECT_EQ(refus.js()["code"], "22P02") << c.nom;
    }
    EXPECT_EQ(etat_de(live["id"])["etat"], "en_pause");

    // These refusals concern the call itself. The unknown activity gets 403 with an empty list, so
    // no line is needed to trigger it; an object in place of the list gets 400.
    EXPECT_EQ(noter("00000000-0000-4000-8000-000000000000", json::array()).statut, 403);
    EXPECT_EQ(noter(live["org_id"], json::object()).statut, 400);
}

} // namespace
} // namespace velk::essais
