// The splits of an opening's download list, the keys a Live set names, the wait for cloud
// placeholders (through the platform seam, on hand-moved time) and the mark of openings.

#include "ouvrir/ouverture.hpp"

#include <atomic>
#include <set>

#include <gtest/gtest.h>

#include "etat/chemins.hpp"
#include "etat/texte.hpp"
#include "live/gzip_essai.hpp"
#include "ouvrir/descente.hpp"
#include "ouvrir/ouvrir.hpp"
#include "plateforme/remplacements.hpp"
#include "service/outils_service.hpp"
#include "socle/horloge.hpp"
#include "soutien/appli_essai.hpp"

namespace velk::ouvrir {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::vector<std::string> noms(const ListeDescente& l) {
    std::vector<std::string> r;
    for (const auto& f : l) {
        r.push_back(f.destination.lexically_relative("/P").string());
    }
    return r;
}

TEST(OuvertureListes, SessionsHorsDossiersPropresPuisSonsNommesParLeSet) {
    ListeDescente liste;
    for (const char* p : {"/P/Chanson.als", "/P/Backup/Chanson [1].als", "/P/Sons/Kick.wav",
                          "/P/Samples/Processed/x.als", "/P/Mix.flp", "/Ailleurs/A.als",
                          "/P/Sons/Snare.wav", "/P/notes.txt"}) {
        liste.push_back({"f", p, 1, ""});
    }
    auto [sessions, reste] = separer_sessions(liste, "/P");
    EXPECT_EQ(noms(sessions), (std::vector<std::string>{"Chanson.als", "Mix.flp"}));
    EXPECT_EQ(reste.size(), 6u);

    soutien::DossierTemporaire tmp;
    const auto set = tmp / "Chanson.als";
    tmp.ecrire("Chanson.als", essai::gzip("<FileRef><RelativePath Value=\"Sons/kick.WAV\" />"
                                          "<Path Value=\"/P/Sons/Snare.wav\" /></FileRef>"));
    const auto cles = cles_du_set(set);
    EXPECT_TRUE(cles.contains(texte::cle_nom(chemins::texte_de(tmp / "Sons/Kick.wav"))));
    // The keys of the set's folder: rebase the list there.
    ListeDescente ici;
    for (const auto& f : reste) {
        ici.push_back({f.fichier, tmp / f.destination.lexically_relative("/P"), 1, ""});
    }
    ici.push_back({"g", "/P/Sons/Snare.wav", 1, ""});
    auto [nommes, autres] = separer_nommes(ici, cles);
    ASSERT_EQ(nommes.size(), 2u);
    EXPECT_EQ(nommes[0].destination, tmp / "Sons/Kick.wav");
    EXPECT_EQ(nommes[1].destination, "/P/Sons/Snare.wav");
    EXPECT_EQ(autres.size(), 5u);

    // A set that does not read names nothing: everything but the sessions waits.
    tmp.ecrire("Abime.als", "<pas du gzip>");
    EXPECT_TRUE(cles_du_set(tmp / "Abime.als").empty());
    EXPECT_TRUE(cles_du_set(tmp / "absent.als").empty());
}

TEST(OuvertureMarque, DeuxOuverturesDuMemeProjetLeGardentDeuxFois) {
    auto compte = [] {
        auto& o = ouvertures_en_cours();
        std::lock_guard v(o.verrou);
        return std::ranges::count(o.projets, "p");
    };
    {
        auto a = marquer_ouverture("p");
        {
            auto b = marquer_ouverture("p");
            EXPECT_EQ(compte(), 2);
        }
        EXPECT_EQ(compte(), 1);
    }
    EXPECT_EQ(compte(), 0);
}

// Files the seam reports online only until the test lets them come down.
struct Icloud : ::testing::Test {
    std::mutex verrou;
    std::set<fs::path> en_ligne;
    plateforme::PoseRemplacements pose{[this] {
        plateforme::Remplacements r;
        r.seulement_en_ligne = [this](const fs::path& p) {
            std::lock_guard v(verrou);
            return en_ligne.contains(p);
        };
        return r;
    }()};
    socle::horloge::Manuelle manuelle;
    soutien::AppliEssai essai;
    socle::Runtime runtime{essais_service::options_runtime()};

    void descendre(const fs::path& p) {
        std::lock_guard v(verrou);
        en_ligne.erase(p);
    }
    Resultat<void> attendre(std::vector<Coquille> c, const std::function<void(int)>& pas) {
        auto fin = essais_service::demarrer(runtime, attendre_icloud(essai.appli, "id", c));
        EXPECT_GE(essais_service::conduire(
                      manuelle, [&] { return essais_service::pret(fin); }, 1s, 1, pas, 5'000),
                  0);
        return fin.get();
    }
};

TEST_F(Icloud, AttendTantQueCaDescendEtAbandonneApresTroisMinutesSansRien) {
    en_ligne = {"/P/a.wav", "/P/b.wav", "/P/c.wav"};
    // One file every 100 s: slow, never idle 180 s.
    auto r = attendre({{"/P/a.wav", 10}, {"/P/b.wav", 20}, {"/P/c.wav", 30}}, [&](int pas) {
        if (pas == 100) {
            descendre("/P/a.wav");
        } else if (pas == 200) {
            descendre("/P/b.wav");
        } else if (pas == 300) {
            descendre("/P/c.wav");
        }
    });
    EXPECT_TRUE(r) << r.error();
    const auto evenements = essai.coquille.evenements();
    ASSERT_FALSE(evenements.empty());
    EXPECT_NE(evenements.back().charge.find("\"etape\":\"icloud\""), std::string::npos);
    EXPECT_NE(evenements.back().charge.find("\"total\":0"), std::string::npos);

    en_ligne = {"/P/a.wav", "/P/b.wav", "/P/c.wav"};
    r = attendre({{"/P/a.wav", 10}, {"/P/b.wav", 20}, {"/P/c.wav", 30}}, [](int) {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "iCloud ne rend plus rien depuis 3 minutes (« a.wav » et 2 autres fichiers "
              "en attente) : vérifie la connexion d'iCloud, puis réessaie.");
}

} // namespace
} // namespace velk::ouvrir
