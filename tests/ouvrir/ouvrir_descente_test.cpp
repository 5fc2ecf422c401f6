// Bringing a project's files down before it opens, against a fake site and storage: six at a
// time, the free-space floor, the registry records, the first failure, the progress event.

#include "ouvrir/ouvrir.hpp"

#include <condition_variable>
#include <mutex>
#include <set>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "etat/empreinte.hpp"
#include "etat/registre.hpp"
#include "ouvrir/descente.hpp"
#include "plateforme/remplacements.hpp"
#include "service/outils_service.hpp"
#include "socle/horloge.hpp"
#include "soutien/disque_ample.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/serveur_essai.hpp"

namespace velk::ouvrir {
namespace {

using namespace std::chrono_literals;
using essais_service::AppliService;
using nlohmann::json;
using soutien::DossierTemporaire;
using soutien::RequeteRecue;
namespace fs = std::filesystem;

const std::string PROJET = "11111111-2222-4333-8444-555555555555";

// The site's read route and a storage whose objects may be held back mid-body until released.
struct Descente : ::testing::Test {
    plateforme::PoseRemplacements disque{soutien::disque_ample()};
    soutien::ServeurEssai serveur;
    AppliService essai{
        essais_service::options_site(fmt::format("https://localhost:{}", serveur.port()))};
    DossierTemporaire dossier;
    socle::Runtime runtime{essais_service::options_runtime()};

    std::mutex verrou;
    std::condition_variable signal;
    std::map<std::string, std::string> contenus;
    std::set<std::string> retenus; // held after half their body until released
    std::set<std::string> absents; // the read route answers 404
    std::vector<std::string> commences;
    // Runs before the read route answers for a file.
    std::function<void(const std::string&)> avant_adresse;
    std::size_t en_cours = 0;
    std::size_t en_cours_max = 0;

    void SetUp() override {
        essai.coquille.ajouter_cookie(essais_service::cookie(
            "sb-abc-auth-token", essais_service::valeur_session(essais_service::jeton_pour(3'000)),
            "localhost"));
        (void)registre::lire(essai.appli);
        serveur.route(
            "POST", "/api/lire-fichier", [this](const RequeteRecue& q, httplib::Response& r) {
                const auto id = json::parse(q.corps).at("fileId").get<std::string>();
                if (avant_adresse) {
                    avant_adresse(id);
                }
                {
                    std::lock_guard v(verrou);
                    if (absents.contains(id)) {
                        r.status = 404;
                        return;
                    }
                }
                r.set_content(
                    json{{"url", fmt::format("https://localhost:{}/objet/{}", serveur.port(), id)}}
                        .dump(),
                    "application/json");
            });
        serveur.route("GET", "/objet/(.+)", [this](const RequeteRecue& q, httplib::Response& r) {
            const auto id = q.captures.at(0);
            std::string contenu;
            {
                std::lock_guard v(verrou);
                contenu = contenus.at(id);
                commences.push_back(id);
                en_cours_max = std::max(en_cours_max, ++en_cours);
            }
            signal.notify_all();
            r.set_content_provider(
                contenu.size(), "application/octet-stream",
                [this, id, contenu](std::size_t deja, std::size_t longueur,
                                    httplib::DataSink& puits) {
                    const auto moitie = contenu.size() / 2;
                    if (deja >= moitie) {
                        std::unique_lock v(verrou);
                        signal.wait_for(v, 20s, [&] { return !retenus.contains(id); });
                    }
                    const auto n = deja < moitie ? std::min(longueur, moitie - deja) : longueur;
                    return puits.write(contenu.data() + deja, n);
                },
                [this](bool) {
                    {
                        std::lock_guard v(verrou);
                        --en_cours;
                    }
                    signal.notify_all();
                });
        });
    }
    void TearDown() override { liberer_tout(); }

    descente::FichierADescendre ajouter(const std::string& id, std::string contenu,
                                        std::optional<std::uint64_t> taille = std::nullopt) {
        std::lock_guard v(verrou);
        const auto n = contenu.size();
        contenus[id] = std::move(contenu);
        return {id, dossier / "Projet" / (id + ".wav"), taille.value_or(n), ""};
    }
    void retenir(const std::string& id) {
        std::lock_guard v(verrou);
        retenus.insert(id);
    }
    void liberer(const std::string& id) {
        {
            std::lock_guard v(verrou);
            retenus.erase(id);
        }
        signal.notify_all();
    }
    void liberer_tout() {
        {
            std::lock_guard v(verrou);
            retenus.clear();
        }
        signal.notify_all();
    }
    bool attendre_commences(std::size_t n) {
        std::unique_lock v(verrou);
        return signal.wait_for(v, 20s, [&] { return commences.size() >= n; });
    }
    std::future<Resultat<void>> lancer(std::vector<descente::FichierADescendre> fichiers,
                                       std::unordered_map<std::string, std::int32_t> versions = {},
                                       bool annoncer = true) {
        return essais_service::demarrer(
            runtime, descendre_fichiers(std::move(fichiers), essai.appli, "annonce-1", PROJET,
                                        std::move(versions), annoncer));
    }
    Resultat<void> attendre(std::future<Resultat<void>>& f) {
        if (!soutien::attendre_que([&] { return essais_service::pret(f); })) {
            liberer_tout();
            ADD_FAILURE() << "la descente ne finit pas";
        }
        return f.get();
    }
    std::vector<json> annonces() const {
        std::vector<json> r;
        for (const auto& e : essai.evenements(EVENEMENT_OUVERTURE)) {
            r.push_back(json::parse(e.charge));
        }
        return r;
    }
};

TEST_F(Descente, LesFichiersDescendusSontNotesAvecLeursVersionsEtLaProgressionSuit) {
    const auto a = ajouter("fa", std::string(1000, 'a'));
    // The list's size is the service's; the record takes what was written.
    const auto b = ajouter("fb", std::string(2500, 'b'), 10);
    const auto c = ajouter("fc", std::string(300, 'c'));
    auto f = lancer({a, b, c}, {{"fa", 4}, {"fb", 2}});
    ASSERT_TRUE(attendre(f));

    const auto registre = registre::lire(essai.appli);
    for (const auto& [fichier, version, taille] :
         {std::tuple{a, 4U, 1000U}, std::tuple{b, 2U, 2500U}, std::tuple{c, 1U, 300U}}) {
        SCOPED_TRACE(fichier.fichier);
        EXPECT_EQ(DossierTemporaire::lire(fichier.destination), contenus[fichier.fichier]);
        EXPECT_FALSE(fs::exists(descente::chemin_partiel(fichier.destination)));
        const auto it = registre->fichiers.find(registre::cle_de(fichier.destination));
        ASSERT_NE(it, registre->fichiers.end());
        struct stat etat {};
        ASSERT_EQ(::stat(fichier.destination.c_str(), &etat), 0);
        EXPECT_EQ(it->second,
                  (registre::Fiche{fichier.fichier, PROJET, version,
                                   *empreinte::calculer(fichier.destination, taille), taille,
                                   static_cast<std::uint64_t>(etat.st_mtim.tv_sec), "site"}));
    }

    const auto vues = annonces();
    ASSERT_EQ(vues.size(), 4U);
    EXPECT_EQ(vues.front(), (json{{"id", "annonce-1"},
                                  {"etape", "descente"},
                                  {"fait", 0},
                                  {"total", 3},
                                  {"octets", 0},
                                  {"octets_total", 1310},
                                  {"reste", 1310},
                                  {"secondes", nullptr}}));
    EXPECT_EQ(vues.back()["fait"], 3);
    EXPECT_EQ(vues.back()["octets"], 3800);
    EXPECT_EQ(vues.back()["reste"], 0);
    const auto journal = essai.journal();
    EXPECT_NE(journal.find("ouvrir : 3 fichier(s) du site à télécharger pour le projet " + PROJET +
                           " (0 Mo)"),
              std::string::npos)
        << journal;
    EXPECT_NE(journal.find("ouvrir : 3 fichier(s) descendu(s) en "), std::string::npos) << journal;
}

TEST_F(Descente, TreizeFichiersEnGardentSixEnVolDansLOrdreDeLaListe) {
    std::vector<descente::FichierADescendre> fichiers;
    for (int i = 0; i < 13; ++i) {
        const auto id = fmt::format("f{:02}", i);
        fichiers.push_back(ajouter(id, std::string(4000, static_cast<char>('a' + i))));
        retenir(id);
    }
    auto f = lancer(fichiers, {}, false);
    ASSERT_TRUE(attendre_commences(6));
    {
        std::lock_guard v(verrou);
        EXPECT_EQ(std::set<std::string>(commences.begin(), commences.end()),
                  (std::set<std::string>{"f00", "f01", "f02", "f03", "f04", "f05"}));
    }
    EXPECT_EQ(serveur.requetes().size(), 12U); // six addresses, six reads: nothing more
    liberer("f03");
    ASSERT_TRUE(attendre_commences(7));
    {
        std::lock_guard v(verrou);
        EXPECT_EQ(commences.back(), "f06");
    }
    liberer_tout();
    ASSERT_TRUE(attendre(f));
    EXPECT_EQ(en_cours_max, 6U);
    EXPECT_EQ(commences.size(), 13U);
    EXPECT_TRUE(annonces().empty());
}

TEST_F(Descente, LePlancherDeQuinzeGoSeTesteUneFoisAvantTout) {
    plateforme::Remplacements libre;
    libre.espace_libre = [](const fs::path&) { return std::uint64_t{20'000'000'000}; };
    plateforme::PoseRemplacements pose(std::move(libre));
    struct Cas {
        std::uint64_t total;
        bool passe;
    };
    for (const auto& c : {Cas{5'000'000'001, false}, Cas{5'000'000'000, true}}) {
        SCOPED_TRACE(c.total);
        const auto avant = serveur.requetes().size();
        auto f = lancer({ajouter("f1", "son", c.total)});
        const auto r = attendre(f);
        if (c.passe) {
            EXPECT_TRUE(r) << r.error();
            EXPECT_EQ(serveur.requetes().size(), avant + 2);
        } else {
            EXPECT_EQ(r.error(), "Ce projet pèse 5.0 Go, et il resterait moins de 15 Go libres "
                                 "sur ce PC : libère de la place, puis réessaie.");
            EXPECT_EQ(serveur.requetes().size(), avant);
        }
    }
}

TEST_F(Descente, UnEchecPendantQueDeuxTournentLesArreteEtNAppliquePasLaFile) {
    // Queued before the call: it stays queued when the call fails.
    registre::noter_fichier(essai.appli, dossier / "autre.wav", "f-autre", PROJET, 1, "", 1, 1,
                            "site");
    const auto a = ajouter("fa", std::string(200'000, 'a'));
    const auto b = ajouter("fb", std::string(200'000, 'b'));
    const auto c = ajouter("fc", "jamais");
    retenir("fa");
    retenir("fb");
    {
        std::lock_guard v(verrou);
        absents.insert("fc");
    }
    const auto moitie_ecrite = [](const descente::FichierADescendre& f) {
        std::error_code e;
        const auto n = fs::file_size(descente::chemin_partiel(f.destination), e);
        return !e && n >= 100'000;
    };
    // The third one fails once the first two have half their bytes on the disk.
    avant_adresse = [&](const std::string& id) {
        if (id == "fc") {
            EXPECT_TRUE(
                soutien::attendre_que([&] { return moitie_ecrite(a) && moitie_ecrite(b); }));
        }
    };
    auto f = lancer({a, b, c});
    const auto r = attendre(f);
    EXPECT_EQ(r.error(), "Le site ne sait pas encore servir les pistes à l'application.");
    // Cancelled while still held: the call did not wait for them to finish.
    {
        std::lock_guard v(verrou);
        EXPECT_EQ(retenus.size(), 2U);
    }
    liberer_tout();
    // The others stopped where they stood; the next call resumes their partial files.
    for (const auto& fichier : {a, b}) {
        EXPECT_FALSE(fs::exists(fichier.destination));
        EXPECT_TRUE(moitie_ecrite(fichier));
    }
    EXPECT_FALSE(
        registre::lire(essai.appli)->fichiers.contains(registre::cle_de(dossier / "autre.wav")));
    EXPECT_EQ(essai.journal().find("descendu(s)"), std::string::npos);
}

TEST_F(Descente, UneListeVideReussitSansSessionEtSansRienDemander) {
    essai.coquille.ajouter_cookie(essais_service::cookie("sb-abc-auth-token", "", "localhost"));
    auto vide = lancer({});
    EXPECT_TRUE(attendre(vide));
    EXPECT_EQ(essai.journal().find("ouvrir : "), std::string::npos);
    auto sans_session = lancer({ajouter("f1", "son")});
    EXPECT_EQ(attendre(sans_session).error(), "Connecte-toi dans la fenêtre VELK.");
    EXPECT_TRUE(serveur.requetes().empty());
}

TEST(AnnonceOuverture, ResteEtSecondesAuRythmeMoyen) {
    soutien::AppliEssai essai;
    socle::horloge::Manuelle manuelle;
    const auto debut = socle::horloge::maintenant();
    manuelle.avancer(10s);
    struct Cas {
        std::uint64_t octets, octets_total;
        std::optional<socle::horloge::Instant> debut;
        json reste, secondes;
    };
    for (const auto& c :
         {Cas{1000, 3000, debut, 2000, 20}, Cas{0, 3000, debut, 3000, nullptr},
          Cas{4000, 3000, debut, 0, 0}, Cas{1000, 3000, std::nullopt, 2000, nullptr},
          Cas{1, 3001, debut, 3000, 30'000}}) {
        annoncer_ouverture(essai.appli, "p", "descente", 1, 2, c.octets, c.octets_total, c.debut);
        const auto e = essai.coquille.evenements().back();
        EXPECT_EQ(e.nom, "velk-bureau-ouverture");
        EXPECT_FALSE(e.fenetre); // to every window
        EXPECT_EQ(json::parse(e.charge), (json{{"id", "p"},
                                               {"etape", "descente"},
                                               {"fait", 1},
                                               {"total", 2},
                                               {"octets", c.octets},
                                               {"octets_total", c.octets_total},
                                               {"reste", c.reste},
                                               {"secondes", c.secondes}}))
            << c.octets;
    }
}

} // namespace
} // namespace velk::ouvrir
