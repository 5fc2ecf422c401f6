// The space pass: which linked projects count as unused (Live, waiting files, pending uploads,
// nested projects, skipped names, Live's log times, the keep marker), their order, and the pass
// against a stand-in "files" table with a platform that can give files back, and one that
// cannot.

#include "miroir/nuage.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "envois/envois_file.hpp"
#include "etat/registre.hpp"
#include "miroir/boucle.hpp"
#include "miroir/etat_miroir.hpp"
#include "miroir/garde.hpp"
#include "miroir/place_liberee.hpp"
#include "miroir/rattrapage.hpp"
#include "plateforme/remplacements.hpp"
#include "service/config.hpp"
#include "service/outils_service.hpp"
#include "soutien/autorite_essai.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/empreinte_essai.hpp"
#include "soutien/executer.hpp"
#include "soutien/serveur_essai.hpp"

namespace velk::miroir {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::uint64_t JOUR = 86'400;

std::uint64_t maintenant() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// UTIME_OMIT leaves the access time alone, and AT_SYMLINK_NOFOLLOW would date a link rather than
// its target. The function returns void because ASSERT_EQ leaves it with a bare return.
void dater(const fs::path& chemin, std::uint64_t quand) {
    struct timespec temps[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(quand), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, chemin.c_str(), temps, AT_SYMLINK_NOFOLLOW), 0) << chemin;
}

std::string uuid(int n) {
    return fmt::format("00000000-0000-4000-8000-{:012d}", n);
}

// A mirrored root with linked project folders; `ecrire` dates each file.
struct Racine {
    fs::path chemin() const { return dossier.chemin() / "Racine"; }
    // Only the file is dated. Its parent folders keep the time of their creation, so a project can
    // be found unused here only if folder times are left out of the judgement.
    fs::path ecrire(const std::string& relatif, const std::string& contenu, std::uint64_t quand) {
        const auto p = dossier.ecrire(fs::path("Racine") / relatif, contenu);
        dater(p, quand);
        return p;
    }
    std::string projet(const std::string& relatif) const { return (chemin() / relatif).string(); }

    soutien::DossierTemporaire dossier;
};

std::vector<std::string> noms(const std::vector<ProjetInactif>& projets) {
    std::vector<std::string> r;
    for (const auto& p : projets) {
        r.push_back(p.projet);
    }
    return r;
}

// The limit is 7 days, with files dated 30 days or 1 day ago. A and B alone are old enough and
// free of other obstacles. D is kept back by a temporary file of Live, whose recent time counts as
// use. E holds the keep marker, F has no file, G's folder does not exist and H lies outside the
// root.
TEST(ProjetsInactifs, CeQuiCompteCommeUsageEtCeQuiEcarteUnProjet) {
    const auto vieux = maintenant() - 30 * JOUR;
    const auto recent = maintenant() - JOUR;
    Racine r;
    r.ecrire("Clients/A/A.als", "set a", vieux);
    r.ecrire("Clients/A/Sous/s.wav", "imbrique", recent); // judged alone, not as A's
    r.ecrire("Clients/B/b.wav", "son b", vieux);
    r.ecrire("Clients/C/c.wav", "son c", recent);
    r.ecrire("Clients/D/d.wav", "son d", vieux);
    r.ecrire("Clients/D/Samples/AbletonTmp-1.wav", "temporaire", recent);
    r.ecrire("Clients/E/e.wav", "gardé", vieux);
    r.ecrire(std::string("Clients/E/") + std::string(MARQUEUR_GARDE), "", vieux);
    fs::create_directories(r.chemin() / "Clients/F");
    // Links are neither followed nor listed, and their own times do not count.
    r.ecrire("Ailleurs/x.wav", "hors", recent);
    fs::create_symlink(r.chemin() / "Ailleurs/x.wav", r.chemin() / "Clients/B/lien.wav");
    fs::create_directory_symlink(r.chemin() / "Ailleurs", r.chemin() / "Clients/B/Lien");
    r.ecrire("Hors/h.wav", "autre racine", vieux);
    // Keys are absolute folder paths and values are project ids. A/Sous is linked in its own
    // right, which is what removes its recent file from the judgement of A.
    const std::unordered_map<std::string, std::string> lies = {
        {r.projet("Clients/A"), "A"},
        {r.projet("Clients/A/Sous"), "Sous"},
        {r.projet("Clients/B"), "B"},
        {r.projet("Clients/C"), "C"},
        {r.projet("Clients/D"), "D"},
        {r.projet("Clients/E"), "E"},
        {r.projet("Clients/F"), "F"},
        {r.projet("Clients/Absent"), "G"},
        {(r.dossier.chemin() / "Hors").string(), "H"},
    };
    ContexteSelection base;
    base.limite = maintenant() - 7 * JOUR;
    base.live = live::Absent{};

    const auto tous = projets_inactifs(r.chemin(), lies, base);
    ASSERT_EQ(noms(tous), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(tous[0].dernier_usage, vieux);
    EXPECT_EQ(tous[0].fichiers, (std::vector<FichierProjet>{{r.chemin() / "Clients/A/A.als", 5}}));
    EXPECT_EQ(tous[1].fichiers, (std::vector<FichierProjet>{{r.chemin() / "Clients/B/b.wav", 5}}));
    // With a cutoff before every use, the nested project is judged by its own file.
    auto large = base;
    // Moving the limit to now lets C, D and Sous in, while E, F, G and H stay out: their exclusion
    // does not depend on age. The nested project is listed ahead of its parent although its use is
    // more recent, so this list is not sorted by age; ordonner does that.
    large.limite = maintenant();
    EXPECT_EQ(noms(projets_inactifs(r.chemin(), lies, large)),
              (std::vector<std::string>{"Sous", "A", "B", "C", "D"}));

    struct Cas {
        const char* nom;
        std::function<void(ContexteSelection&)> changer;
        std::vector<std::string> restent;
    };
    // Each case changes one thing in the base context and gives the projects that remain out of A
    // and B. An unknown open set rules out both, since it could belong to either, whereas a known
    // path rules out only the project containing it.
    const std::vector<Cas> cas = {
        {"Live ouvert, set inconnu", [](auto& c) { c.live = live::Inconnu{}; }, {}},
        {"Live a un set dans A",
         [&](auto& c) { c.live = live::Ouvert{r.projet("Clients/A/A.als")}; },
         {"B"}},
        {"B a des fichiers en attente ou un envoi en cours",
         [](auto& c) { c.projets_occupes = {"B"}; },
         {"A"}},
        {"Live a chargé un set de B hier",
         [&](auto& c) {
             // The set b.als was never written to disk: the load time from Live's log counts as
             // use of B by itself, through the path alone.
             c.sets_recents = {{r.projet("Clients/B/b.als"), static_cast<std::int64_t>(recent)}};
         },
         {"A"}},
        {"un set chargé il y a longtemps ne change rien",
         [&](auto& c) {
             c.sets_recents = {{r.projet("Clients/B/b.als"), static_cast<std::int64_t>(vieux)}};
         },
         {"A", "B"}},
    };
    for (const auto& c : cas) {
        // A fresh copy for each case keeps one change from leaking into the next.
        auto contexte = base;
        c.changer(contexte);
        EXPECT_EQ(noms(projets_inactifs(r.chemin(), lies, contexte)), c.restent) << c.nom;
    }
}

// Oldest use comes first, then the larger total size. At use 100, "gros" with 30 bytes precedes
// "petit" with 5 + 5 = 10. "egal" also totals 4 + 6 = 10 and stays behind "petit", as in the
// input, so neither the number of files nor the name breaks the tie.
TEST(ProjetsInactifs, LesPlusVieuxPuisLesPlusGrosDAbord) {
    auto projet = [](std::string nom, std::uint64_t usage, std::vector<std::uint64_t> tailles) {
        ProjetInactif p{fs::path("/r") / nom, nom, usage, {}};
        for (const auto t : tailles) {
            p.fichiers.push_back({p.dossier / fmt::format("{}.wav", t), t});
        }
        return p;
    };
    std::vector<ProjetInactif> projets = {
        projet("recent", 300, {1}),  projet("petit", 100, {5, 5}),     projet("gros", 100, {30}),
        projet("egal", 100, {4, 6}), projet("le-plus-vieux", 50, {1}),
    };
    ordonner(projets);
    EXPECT_EQ(noms(projets),
              (std::vector<std::string>{"le-plus-vieux", "gros", "petit", "egal", "recent"}));
}

// --- The pass against the service ---

// A signed-in user, the hosted database at abc.localhost whose "files" table answers `service`
// rows, and one activity following the mirrored root with linked projects A (oldest), B, C.
class RendreAuNuage : public ::testing::Test {
protected:
    void SetUp() override {
        essai.appli.etat<config::Cle>().paire = config::CleGardee{"abc", "cle"};
        essai.connecter(3'000);
        base.route("GET", "/rest/v1/files", [this](const auto& q, httplib::Response& rep) {
            static const std::regex motif(
                "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
            json lignes = json::array();
            for (std::sregex_iterator i(q.requete.begin(), q.requete.end(), motif), fin; i != fin;
                 ++i) {
                if (service.contains(i->str())) {
                    lignes.push_back(service[i->str()]);
                }
            }
            rep.set_content(lignes.dump(), "application/json");
        });
        {
            // The waiting table outlives each fixture, so it is emptied on both sides of a test; a
            // leftover entry would make a project look busy.
            std::lock_guard v(EN_ATTENTE.verrou);
            EN_ATTENTE.projets.clear();
        }
        const auto vieux = maintenant() - 30 * JOUR;
        // The offsets of 20 and 10 seconds are enough to fix the order A, B, C while keeping the
        // three about 30 days old.
        lier("Clients/A", uuid(100), {{"a1.wav", 1, vieux - 20}, {"a2.wav", 2, vieux - 20}});
        lier("Clients/B", uuid(200), {{"b.wav", 3, vieux - 10}});
        lier("Clients/C", uuid(300), {{"c.wav", 4, vieux}});
        // This must come after the calls to lier, which fill the registry in memory; the pass gets
        // it from the file written here.
        essai.dossier.ecrire("dossier.json", registre::encoder(registre));
        essai.dossier.ecrire("activites.json", json{{"org", r.chemin().string()}}.dump());
        EtatMiroir etat;
        etat.org = "org";
        etat.racine = r.chemin().string();
        enregistrer_etat(essai.appli, etat);
    }
    void TearDown() override {
        std::lock_guard v(EN_ATTENTE.verrou);
        EN_ATTENTE.projets.clear();
    }

    struct Fichier {
        std::string nom;
        int id;
        std::uint64_t quand;
    };
    // A linked project whose files the registry links to service files, all identical there.
    void lier(const std::string& dossier, const std::string& projet,
              const std::vector<Fichier>& fichiers) {
        registre.projets[r.projet(dossier)] = projet;
        for (const auto& f : fichiers) {
            const std::string contenu = fmt::format("contenu de {} ({})", f.nom, f.id);
            const auto chemin = r.ecrire(dossier + "/" + f.nom, contenu, f.quand);
            registre::Fiche fiche;
            fiche.fichier = uuid(f.id);
            fiche.projet = projet;
            registre.fichiers[chemin.string()] = fiche;
            service[uuid(f.id)] = {
                {"id", uuid(f.id)},
                {"current_version", 2},
                {"deleted_at", nullptr},
                {"file_versions",
                 {{{"version_no", 1}, {"size_bytes", 1}, {"contenu_sha256", "ancienne"}},
                  {{"version_no", 2},
                   {"size_bytes", contenu.size()},
                   {"contenu_sha256", soutien::sha256(contenu)}}}}};
            tailles[f.id] = contenu.size();
        }
    }
    // The platform gives back every file it is asked for; free space read in turn.
    plateforme::Remplacements nuage() {
        plateforme::Remplacements rep;
        rep.rendre_au_nuage = [this](const fs::path& chemin) {
            std::lock_guard v(verrou);
            rendus.push_back(chemin.filename().string());
            return true;
        };
        rep.espace_libre = [this](const fs::path&) {
            std::lock_guard v(verrou);
            const auto valeur = libre.front();
            // The last value is never removed, so it answers any further reading and front()
            // always has an element.
            if (libre.size() > 1) {
                libre.pop_front();
            }
            return valeur;
        };
        return rep;
    }
    RenduAuNuage passer(std::uint64_t jours = 7, bool plancher = false) {
        return soutien::executer(rendre_au_nuage(essai.appli, jours, plancher));
    }
    // Counts the requests to the "files" table, which tells a pass that stopped early from one
    // that asked and found nothing to give back.
    std::size_t lectures() const {
        std::size_t n = 0;
        for (const auto& q : base.requetes()) {
            n += q.chemin == "/rest/v1/files" ? 1 : 0;
        }
        return n;
    }

    // Must be declared before `essai`, whose initialiser reads the port of this server: members
    // are initialised in declaration order.
    soutien::ServeurEssai base{soutien::AutoriteEssai::principale().emettre({"abc.localhost"}, {})};
    essais_service::AppliService essai{[this] {
        auto o = essais_service::options_site();
        o.reglages.domaine_base = fmt::format("localhost:{}", base.port());
        return o;
    }()};
    Racine r;
    registre::Registre registre;
    json service = json::object();
    std::map<int, std::uint64_t> tailles;
    std::mutex verrou;
    std::vector<std::string> rendus;
    std::deque<std::uint64_t> libre{0};
};

// No replacement is installed here, so the platform cannot give files back. The pass must then end
// before any request, journal line or total file.
TEST_F(RendreAuNuage, SansLaFaculteDeRendreRienNEstLuNiDemande) {
    EXPECT_EQ(passer(), (RenduAuNuage{0, 0}));
    EXPECT_TRUE(base.requetes().empty());
    EXPECT_EQ(essai.journal().find("place : "), std::string::npos);
    EXPECT_FALSE(fs::exists(essai.donnees() / "place-liberee.json"));
}

TEST_F(RendreAuNuage, LesFichiersIdentiquesSontRendusEtComptes) {
    // A deleted service file, one without "current_version" (compared with its version 1), one
    // whose content differs, a file the service does not know.
    service[uuid(2)]["deleted_at"] = "2026-03-01T00:00:00Z";
    auto& b = service[uuid(3)];
    // Without "current_version" the comparison falls back to version 1. Swapping the two entries
    // and renumbering them puts the matching hash under number 1 and the stale one under 2, so
    // b.wav counts as identical only through that fallback.
    b.erase("current_version");
    std::swap(b["file_versions"][0], b["file_versions"][1]);
    b["file_versions"][0]["version_no"] = 1;
    b["file_versions"][1]["version_no"] = 2;
    service[uuid(4)]["file_versions"][1]["contenu_sha256"] = soutien::sha256("autre chose");
    // This file has no registry entry either. It is dated 40 days back so that it does not count
    // as a recent use of C.
    r.ecrire("Clients/C/inconnu.wav", "pas au service", maintenant() - 40 * JOUR);
    essai.dossier.ecrire("place-liberee.json", R"({"octets":1000})");

    const plateforme::PoseRemplacements pose(nuage());
    const auto rendu = passer(3);
    EXPECT_EQ(rendus, (std::vector<std::string>{"a1.wav", "b.wav"}));
    // a1.wav holds 21 bytes and b.wav 20, so 41 bytes are freed. The journal shows that as 0 Mo,
    // and the stored total goes from 1000 to 1041, which shows that a pass adds to the earlier
    // figure.
    EXPECT_EQ(rendu, (RenduAuNuage{2, tailles[1] + tailles[3]}));
    EXPECT_NE(essai.journal().find("place : 2 fichier(s) de projets sans usage depuis 3 j, "
                                   "identiques sur VELK, rendus au nuage (0 Mo libérés)"),
              std::string::npos)
        << essai.journal();
    EXPECT_EQ(place_liberee(essai.appli), 1000 + tailles[1] + tailles[3]);
}

TEST_F(RendreAuNuage, LesProjetsOccupesOuTropRecentsSontLaisses) {
    {
        auto& file = essai.appli.etat<envois::File>();
        std::lock_guard v(file.verrou);
        // A waiting upload makes project A busy, but a failed one does not hold B back. C is held
        // by the waiting table instead, which leaves b.wav alone.
        envois::Tache attente;
        attente.projet = uuid(100);
        attente.etat = envois::EtatTache::attente;
        envois::Tache echec;
        echec.projet = uuid(200);
        echec.etat = envois::EtatTache::echec;
        file.taches = {attente, echec};
    }
    {
        std::lock_guard v(EN_ATTENTE.verrou);
        EN_ATTENTE.projets[uuid(300)] = {{r.projet("Clients/C/c.wav"), "à monter"}};
    }
    const plateforme::PoseRemplacements pose(nuage());
    EXPECT_EQ(passer().fichiers, 1U);
    EXPECT_EQ(rendus, (std::vector<std::string>{"b.wav"}));

    // Used within the last 40 days: nothing is old enough; with 0 days everything is.
    essai.appli.etat<envois::File>().taches.clear();
    {
        std::lock_guard v(EN_ATTENTE.verrou);
        EN_ATTENTE.projets.clear();
    }
    rendus.clear();
    EXPECT_EQ(passer(40), (RenduAuNuage{0, 0}));
    EXPECT_EQ(passer(0).fichiers, 4U);
}

// With the flag, the free space is read before each project, oldest first.
TEST_F(RendreAuNuage, LePlancherEstLuAvantChaqueProjet) {
    const plateforme::PoseRemplacements pose(nuage());
    // Free space exactly at the floor is already enough, so nothing is given back and the service
    // is not even asked.
    libre = {PLANCHER_PLACE};
    EXPECT_EQ(passer(7, true), (RenduAuNuage{0, 0}));
    EXPECT_EQ(lectures(), 0U);
    // The first reading, one byte under the floor, lets A go with both its files. The second
    // reaches the floor and stops the pass before B, so the check falls between projects and not
    // between files.
    libre = {PLANCHER_PLACE - 1, PLANCHER_PLACE};
    EXPECT_EQ(passer(7, true).fichiers, 2U);
    EXPECT_EQ(rendus, (std::vector<std::string>{"a1.wav", "a2.wav"}));
    // Without it, every project.
    rendus.clear();
    EXPECT_EQ(passer(7, false).fichiers, 4U);
}

} // namespace
} // namespace velk::miroir
