// The render queue planner over real sets and exports under a mirror root, with the plug-in
// places empty and the measuring tool scripted.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fcntl.h>

#include <filesystem>
#include <future>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commandes/commandes_interne.hpp"
#include "live/gzip_essai.hpp"
#include "plateforme/remplacements.hpp"
#include "rendus/choix.hpp"
#include "rendus/plugins.hpp"
#include "rendus/rendu.hpp"
#include "socle/runtime.hpp"
#include "soutien/appli_essai.hpp"
#include "soutien/dossier_temporaire.hpp"

namespace velk::rendu {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Default date of the files, in seconds since 1970; the other dates are offsets from it or
// negative.
constexpr std::int64_t T0 = 1714557605;

using essai::gzip;

// Sets the access and modification dates to a whole second, so they compare exactly. A failed
// ASSERT leaves only this helper, and the calling test goes on.
void dater(const fs::path& chemin, std::int64_t secondes) {
    const timespec temps[2] = {{secondes, 0}, {secondes, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, chemin.c_str(), temps, 0), 0) << chemin;
}

std::string vst(std::string_view nom) {
    return fmt::format(R"(<VstPluginInfo Id="0"><PlugName Value="{}" /></VstPluginInfo>)", nom);
}
std::string vst3(std::string_view nom) {
    return fmt::format(R"(<Vst3PluginInfo Id="0"><Name Value="{}" /></Vst3PluginInfo>)", nom);
}

// Sets up a mirror whose root is the Musique folder, with no installed plug-in and afinfo
// answering from sortie_afinfo. A test places its sets, writes the missions and choices with
// ecrire, then asks for the queue. Measured durations outlive a fixture, so the constructor
// forgets them.
class Planificateur : public ::testing::Test {
protected:
    Planificateur()
        : pose([this] {
              plateforme::Remplacements r;
              r.executer_commande = [this](const plateforme::Commande& c)
                  -> std::expected<plateforme::SortieCommande, std::error_code> {
                  std::lock_guard verrou(mesures_verrou);
                  // The inventory's tools fail as absent, so every plug-in named in a set under
                  // test is missing.
                  if (c.programme != "afinfo") {
                      return std::unexpected(
                          std::make_error_code(std::errc::no_such_file_or_directory));
                  }
                  // Keeps the path of each file measured, so that tests can see which exports were
                  // measured and how often.
                  mesures.push_back(c.arguments.at(0));
                  plateforme::SortieCommande s;
                  s.code = 0;
                  s.sortie = sortie_afinfo;
                  return s;
              };
              return r;
          }()) {
        plugins::Lieux lieux;
        lieux.auval = "auval";
        lieux.sqlite3 = "sqlite3";
        lieux.afinfo = "afinfo";
        plugins::poser_lieux_pour_essai(lieux);
        oublier_durees_pour_essai();
        fs::create_directories(racine());
        essai.dossier.ecrire(
            "miroir.json",
            json{{"org", "a1"}, {"racine", racine().string()}, {"actif", true}}.dump());
    }
    ~Planificateur() override { plugins::poser_lieux_pour_essai(std::nullopt); }

    fs::path racine() const { return arbre / "Musique"; }
    fs::path poser(const fs::path& relatif, const std::string& contenu, std::int64_t quand = T0) {
        const auto chemin = arbre.ecrire(relatif, contenu);
        // Dated after the write, which would otherwise set the date to now.
        dater(chemin, quand);
        return chemin;
    }
    json mission(std::string id, const fs::path& als, std::string titre,
                 std::string etat = "en_attente", json extra = json::object()) {
        json m = {
            {"id", id},     {"als", als.string()}, {"titre", titre}, {"stems", false},
            {"etat", etat}, {"origine", "page"},   {"cree", 1},      {"sorties", json::array()}};
        // Fields in extra replace those above or add to them, such as projet and estime_s.
        m.update(extra);
        return m;
    }
    // Call it before the first file_des_rendus of a test: the choices are read once, and a file
    // written later would not be seen.
    void ecrire(const json& missions, const json& choix) {
        essai.dossier.ecrire(
            "rendus.json",
            json{{"feu_vert", false}, {"missions", missions}, {"maitres", json::object()}}.dump());
        essai.dossier.ecrire("rendus-choix.json", choix.dump());
    }
    // Each session entry by its id.
    static std::map<std::string, json> par_id(const json& file) {
        std::map<std::string, json> sessions;
        for (const auto& p : file["projets"]) {
            for (const auto& s : p["sessions"]) {
                sessions[s["id"]] = s;
            }
        }
        return sessions;
    }

    std::mutex mesures_verrou;
    std::vector<std::string> mesures;
    // 183.9 s is cut to 183, and the 30 s margin makes the estimate 213.
    std::string sortie_afinfo = "File: x\nestimated duration: 183.9 sec\n";
    soutien::DossierTemporaire arbre;
    soutien::AppliEssai essai;
    plateforme::PoseRemplacements pose;
};

TEST(CleDeChemin, FormeGardeeDansLesChoix) {
    // A leading slash gets a backslash before it, and a trailing slash goes, which leaves the root
    // as a lone backslash.
    EXPECT_EQ(choix::cle_de_chemin("/home/a/Set.als"), "\\/home/a/Set.als");
    // Accents are dropped whether coded as one character or as a letter and a combining mark, so
    // both spellings of a path share one key.
    EXPECT_EQ(choix::cle_de_chemin("/home/Élodie/É\xC3\xA9te\u0301.als"),
              "\\/home/Elodie/Eete.als");
    // The path is treated as text: the two dots are not resolved.
    EXPECT_EQ(choix::cle_de_chemin("a/../b/"), "a/../b");
    EXPECT_EQ(choix::cle_de_chemin("/"), "\\");
}

// Each set meets one rule or a conflict between two. A session ticked by hand passes over missing
// plug-ins (m3) and a live name (m13), but not over a project already out (m1) or an unticked one
// (m4).
TEST_F(Planificateur, ReglesDansLeurOrdre) {
    const auto r = racine();
    const auto plug =
        poser("Musique/Plug/Plug.als", gzip(vst("Serum") + vst3("Pro-Q 3") + vst("Diva")));
    const auto plug2 =
        poser("Musique/Plug2/Plug2.als", gzip(vst("Serum") + vst3("Pro-Q 3") + vst("Diva")));
    // The blanks around the folder name and the combining accent must not keep it from being
    // recognised.
    const auto sortis = poser("Musique/ SORTI\u0301S /A/A.als", gzip(vst("Serum")));
    const auto exclu = poser("Musique/Exclu/Exclu.als", gzip(""));
    const auto non = poser("Musique/Non/Non.als", gzip(""));
    const auto live = poser("Musique/Live/Morceau live.als", gzip(""));
    const auto live2 = poser("Musique/Concert Live/Set/Morceau.als", gzip(""));
    // This folder marks Concert Live as the project folder, one level above the set's own, so its
    // name makes m7 live although the set's name does not.
    fs::create_directories(arbre / "Musique/Concert Live/Ableton Project Info");
    const auto live3 = poser("Musique/Live3/Morceau live.als", gzip(""));
    const auto ok = poser("Musique/Ok/Ok.als", gzip(""));
    // Ten seconds before 1970, a date that must come out as null and not as a negative number.
    const auto ok2 = poser("Musique/Ok/Ok 2.als", gzip(""), -10);
    const auto mix = poser("Musique/Ok/Exports/mix.wav", "", T0 - 7);
    // Newer than the mix but no audio file, so it must not become the last export.
    poser("Musique/Ok/Exports/notes.txt", "", T0);
    // Outside the mirror root: the session is still queued, but its Exports folder is not
    // searched.
    const auto ailleurs = poser("Ailleurs/X/X.als", gzip(""));
    poser("Ailleurs/X/Exports/a.wav", "", T0);

    ecrire(
        json::array({
            mission("m1", sortis, "Sortis"),
            mission("m2", plug, "Plug"),
            mission("m3", plug2, "Plug2"),
            mission("m4", exclu, "Exclu", "en_attente", {{"projet", "pex"}}),
            mission("m5", non, "Non"),
            mission("m6", live, "Live"),
            mission("m7", live2, "Concert"),
            mission("m8", ok, "ok premier", "en_attente", {{"projet", "pok"}, {"estime_s", 200}}),
            mission("m9", ok, "fini", "fini", {{"projet", "pok"}}),
            mission("m10", ok2, "ok second", "en_cours", {{"projet", "pok"}}),
            mission("m11", ailleurs, "Ailleurs"),
            mission("m12", ok, "Erreur", "erreur"),
            mission("m13", live3, "Live3"),
        }),
        json{{"rendre_live", false},
             {"projets_exclus", {"pex"}},
             {"sessions",
              {{choix::cle_de_chemin(sortis), true},
               {choix::cle_de_chemin(plug2), true},
               {choix::cle_de_chemin(exclu), true},
               {choix::cle_de_chemin(non), false},
               {choix::cle_de_chemin(live3), true}}}});

    const auto file = file_des_rendus(essai.appli);
    // Of the 13 missions, m9 is finished and m12 failed; neither is listed. m10, in progress, is.
    EXPECT_EQ(file["total"], 11);
    EXPECT_EQ(file["retenues"], 5); // m3, m8, m10, m11, m13
    // m6 and m7, the two that the live rule alone holds back.
    EXPECT_EQ(file["retireesParLive"], 2);
    EXPECT_EQ(file["rendreLive"], false);
    const auto s = par_id(file);
    const std::map<std::string, std::pair<bool, json>> attendu = {
        {"m1", {false, "en attente du site (projet sorti)"}},
        {"m2", {false, "plugins manquants : Diva, Serum, Pro-Q 3"}},
        {"m3", {true, nullptr}},
        {"m4", {false, "projet décoché"}},
        {"m5", {false, "ne pas rendre"}},
        {"m6", {false, "version live"}},
        {"m7", {false, "version live"}},
        {"m8", {true, nullptr}},
        {"m10", {true, nullptr}},
        {"m11", {true, nullptr}},
        {"m13", {true, nullptr}}, // a live version checked by hand, not counted
    };
    ASSERT_EQ(s.size(), attendu.size());
    for (const auto& [id, decision] : attendu) {
        EXPECT_EQ(s.at(id)["retenue"], decision.first) << id;
        EXPECT_EQ(s.at(id)["raison"], decision.second) << id;
    }
    // A session kept by hand still lists what it lacks, by format and then by name.
    EXPECT_EQ(s.at("m3")["plugins"], json({"Diva (VST)", "Serum (VST)", "Pro-Q 3 (VST3)"}));
    EXPECT_TRUE(s.at("m6")["live"]);
    EXPECT_TRUE(s.at("m7")["live"]); // by its project folder's name
    EXPECT_FALSE(s.at("m8")["live"]);
    // Counted by display text, highest first, equal counts in byte order.
    // Set-aside sessions count too (m1's Serum).
    const json attendus = json::array({{{"nom", "Serum (VST)"}, {"sessions", 3}},
                                       {{"nom", "Diva (VST)"}, {"sessions", 2}},
                                       {{"nom", "Pro-Q 3 (VST3)"}, {"sessions", 2}}});
    EXPECT_EQ(file["pluginsManquants"], attendus);

    // Dates and estimates: from the mission, else the newest export measured plus 30 s; nothing
    // searched outside the roots.
    EXPECT_EQ(s.at("m8")["estimeS"], 200);
    EXPECT_EQ(s.at("m8")["alsModifieLe"], T0);
    EXPECT_EQ(s.at("m8")["dernierExportLe"], T0 - 7);
    EXPECT_EQ(s.at("m10")["estimeS"], 213);
    EXPECT_EQ(s.at("m10")["alsModifieLe"], nullptr); // before 1970
    EXPECT_EQ(s.at("m10")["session"], "Ok 2");
    EXPECT_EQ(s.at("m11")["dernierExportLe"], nullptr);
    EXPECT_EQ(s.at("m11")["estimeS"], nullptr);
    // m8 and m10 share this export and it is measured once. The one outside the root does not
    // appear.
    EXPECT_EQ(mesures, std::vector<std::string>{mix.string()});

    // Projects: one entry per key, titled by its first mission, sorted by title; "coche".
    std::vector<std::string> titres;
    for (const auto& p : file["projets"]) {
        titres.push_back(p["titre"]);
        if (p["cle"] == "pok") {
            EXPECT_EQ(p["sessions"].size(), 2u);
            EXPECT_EQ(p["titre"], "ok premier");
        }
        // Follows the project's own choice only: projects whose sessions are all held back for
        // another reason stay ticked.
        EXPECT_EQ(p["coche"], p["cle"] != "pex");
    }
    // The sort ignores case: by bytes, "ok premier" would come last, after Sortis.
    EXPECT_EQ(titres, (std::vector<std::string>{"Ailleurs", "Concert", "Exclu", "Live", "Live3",
                                                "Non", "ok premier", "Plug", "Plug2", "Sortis"}));
    // A mission without a project id is grouped by the folder of its set, here Ailleurs/X.
    EXPECT_EQ(file["projets"][0]["cle"], choix::cle_de_chemin(ailleurs.parent_path()));

    // A second call measures nothing again.
    (void)file_des_rendus(essai.appli);
    EXPECT_EQ(mesures.size(), 1u);
}

TEST_F(Planificateur, UneMesureRateeNEstPasRefaite) {
    sortie_afinfo = "estimated duration: beaucoup\n";
    const auto mix = poser("Musique/Ok/Exports/mix.wav", "");
    // No number follows the label, so there is no duration. That failure is remembered, and the
    // second call does not run the tool again.
    EXPECT_EQ(durees_des_exports(mix), std::nullopt);
    EXPECT_EQ(durees_des_exports(mix), std::nullopt);
    EXPECT_EQ(mesures.size(), 1u);
    // The label may stand in the middle of a line. 12.7 is cut to 12, not rounded, and a negative
    // duration becomes 0.
    EXPECT_EQ(duree_de_sortie("a\nb estimated duration: 12.7 sec: x\n"), 12u);
    EXPECT_EQ(duree_de_sortie("estimated duration: -3\n"), 0u);
    EXPECT_EQ(duree_de_sortie("estimated duration:\n"), std::nullopt);
    EXPECT_EQ(duree_de_sortie("duration: 3\n"), std::nullopt);
}

TEST_F(Planificateur, SansMissionEtParLaCommande) {
    // A finished mission leaves the queue empty, so the set's file need not exist.
    ecrire(json::array({mission("m1", racine() / "A.als", "A", "fini")}),
           json{{"rendre_live", true}});
    socle::Runtime::Options options;
    options.nom = "essai-file";
    socle::Runtime runtime(options);
    const commandes::Lanceur lancer = [&runtime](boost::asio::awaitable<void> t) {
        runtime.lancer(std::move(t));
    };
    // The same command from two windows: principale must get an error, and rendus the queue.
    for (const std::string fenetre : {"principale", "rendus"}) {
        std::promise<plateforme::ReponseCommande> promesse;
        auto futur = promesse.get_future();
        {
            plateforme::RepondeurCommande repondeur(
                [&promesse](std::optional<plateforme::ReponseCommande> reponse) {
                    // An empty reply becomes an error, so the promise gets a value in either case.
                    promesse.set_value(reponse ? std::move(*reponse)
                                               : plateforme::ReponseCommande(
                                                     std::unexpected(std::string("rien"))));
                });
            plateforme::Invocation i{fenetre, plateforme::adresse_interne("rendus.html"),
                                     "rendus_file", "{}"};
            EXPECT_TRUE(commandes::distribuer(essai.appli, i, repondeur, lancer));
        }
        // The wait has a limit so that a reply that never comes fails the test instead of blocking
        // get().
        ASSERT_EQ(futur.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        const auto reponse = futur.get();
        if (fenetre == "principale") {
            EXPECT_FALSE(reponse.has_value());
        } else {
            ASSERT_TRUE(reponse.has_value()) << reponse.error();
            // The keys come in alphabetical order, as nlohmann's default object sorts them, so the
            // whole text can be compared.
            EXPECT_EQ(*reponse, R"({"pluginsManquants":[],"projets":[],"rendreLive":true,)"
                                R"("retenues":0,"retireesParLive":0,"total":0})");
        }
    }
}

} // namespace
} // namespace velk::rendu
