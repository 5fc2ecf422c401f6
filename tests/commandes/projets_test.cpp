// The panel's project list, keeping a project on this computer, and the mirror's progress.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "etat/registre.hpp"
#include "miroir/etat_miroir.hpp"
#include "ouvrir/garder.hpp"
#include "panneau_essai.hpp"
#include "service/config.hpp"
#include "service/reseau.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/ecriture_refusee.hpp"
#include "soutien/serveur_essai.hpp"

namespace velk {
namespace {

using namespace essais_commandes;
namespace fs = std::filesystem;
using Json = nlohmann::json;

const std::string BASE_INJOIGNABLE =
    "VELK n'a pas pu joindre la base. Reconnecte-toi dans la fenêtre, puis réessaie.";
// Percent-encoded as sent: %2C is a comma, %21 an exclamation mark, %28 and %29 parentheses. The
// second sort key, id, settles equal dates so that rows keep one order from page to page. The
// offset comes last, which lets the fixture read it as whatever follows this prefix.
const std::string REQUETE_SANS_OFFSET =
    "select=id%2Ctitle%2Cproject_folders%21projects_folder_id_fkey%28name%29"
    "&deleted_at=is.null&order=updated_at.desc%2Cid&limit=1000&offset=";

// Differs from the "ancienne" key set in SetUp, so the apikey of a request tells whether it was
// sent before or after a renewal.
std::string cle_anon() {
    return essais_service::jeton({{"role", "anon"}, {"ref", "abc"}});
}

// The site and the hosted database on one fake server; the table "projects" holds `nombre`
// rows, served by offset, and `reponses` scripts the status of the next requests.
struct ListeProjets : ::testing::Test {
    // One certificate covers both names, since the same server plays the site at localhost and the
    // database at abc.localhost.
    soutien::ServeurEssai serveur{soutien::AutoriteEssai::principale().emettre(
        {"abc.localhost", "localhost"}, {"127.0.0.1"})};
    std::unique_ptr<Panneau> p;
    // Written by the test and read by the route's handler on a server thread, hence atomic; the
    // scripted replies are guarded by the mutex instead.
    std::atomic<std::size_t> nombre{0};
    std::mutex verrou;
    std::vector<std::pair<int, std::string>> reponses; // status and body, taken first to last

    void SetUp() override {
        auto o = essais_service::options_site(serveur.adresse().replace(8, 9, "localhost"));
        o.reglages.domaine_base = fmt::format("localhost:{}", serveur.port());
        p = std::make_unique<Panneau>(std::move(o));
        // With a key already in memory, the first table request carries "ancienne"; the
        // config-bureau route above it matters when that key is refused.
        p->appli.etat<config::Cle>().paire = config::CleGardee{"abc", "ancienne"};
        serveur.repondre("GET", "/api/config-bureau", 200, Json{{"anonKey", cle_anon()}}.dump());
        serveur.route("GET", "/rest/v1/projects",
                      [this](const soutien::RequeteRecue& q, httplib::Response& r) {
                          {
                              std::lock_guard l(verrou);
                              // Scripted replies go first, one per request, and once they run out
                              // the handler falls back to generated rows. The copy is taken before
                              // the erase, which would destroy the front element.
                              if (!reponses.empty()) {
                                  auto [statut, corps] = reponses.front();
                                  reponses.erase(reponses.begin());
                                  r.status = statut;
                                  r.set_content(corps, "application/json");
                                  return;
                              }
                          }
                          // Relies on offset being the last parameter: the text after the final
                          // equals sign is the number.
                          const auto debut = std::stoul(q.requete.substr(q.requete.rfind('=') + 1));
                          Json page = Json::array();
                          // Serves at most 1000 rows from the offset. With 2500 rows, offset 2000
                          // gives p2000 to p2499; with 1000 rows, offset 1000 gives an empty
                          // array.
                          for (std::size_t i = debut; i < nombre && i < debut + 1000; ++i) {
                              page.push_back({{"id", fmt::format("p{}", i)},
                                              {"title", "Titre"},
                                              {"project_folders", nullptr}});
                          }
                          r.set_content(page.dump(), "application/json");
                      });
    }
    // The application goes first. Left to member destruction, the mutex and the scripted replies
    // would go before it, while a request could still be using them.
    void TearDown() override { p.reset(); }

    // The session of the site at "localhost".
    void connecter() {
        p->coquille.ajouter_cookie(essais_service::cookie(
            "sb-abc-auth-token", essais_service::valeur_session(essais_service::jeton_pour(3'000)),
            "localhost"));
    }
    void deconnecter() {
        // Same name and domain as the cookie set by connecter, so this one takes its place.
        p->coquille.ajouter_cookie(essais_service::cookie("sb-abc-auth-token", "", "localhost"));
    }
    void scripter(std::vector<std::pair<int, std::string>> r) {
        // Replaces the whole queue, so replies left over from an earlier case don't leak into the
        // next one.
        std::lock_guard l(verrou);
        reponses = std::move(r);
    }
    // The requests to the table, each as its offset and its "apikey".
    std::vector<std::pair<std::string, std::string>> pages() const {
        std::vector<std::pair<std::string, std::string>> r;
        for (const auto& q : serveur.requetes()) {
            if (q.chemin == "/rest/v1/projects") {
                // The fixed part of the query is checked here, so a test that reads the pages also
                // verifies the columns, filter, order and limit of every table request so far.
                EXPECT_EQ(q.requete.substr(0, REQUETE_SANS_OFFSET.size()), REQUETE_SANS_OFFSET);
                r.emplace_back(q.requete.substr(REQUETE_SANS_OFFSET.size()), q.entete("apikey"));
            }
        }
        return r;
    }
    std::size_t projets_recus(const ReponseCommande& reponse) {
        return reponse ? Json::parse(*reponse).size() : 0;
    }
};

TEST_F(ListeProjets, LesPagesDeMilleSuiventLeNombreDeLignesRecues) {
    connecter();
    struct Cas {
        std::size_t nombre;
        std::vector<std::string> offsets;
    };
    // A full page calls for another request and a short one ends the list. 0 rows: one request.
    // 1000 rows: a second request, which comes back empty. 2500 rows: pages of 1000, 1000 and 500,
    // and the last one stops the loop.
    for (const auto& c :
         std::vector<Cas>{{0, {"0"}}, {1000, {"0", "1000"}}, {2500, {"0", "1000", "2000"}}}) {
        nombre = c.nombre;
        const auto avant = pages().size();
        const auto reponse = p->panneau("liste_projets");
        EXPECT_EQ(projets_recus(reponse), c.nombre) << (reponse ? *reponse : reponse.error());
        auto vues = pages();
        // The server keeps the requests of the earlier cases too; dropping the first `avant`
        // entries leaves those of this case.
        vues.erase(vues.begin(), vues.begin() + static_cast<std::ptrdiff_t>(avant));
        std::vector<std::string> offsets;
        for (const auto& [offset, cle] : vues) {
            offsets.push_back(offset);
            EXPECT_EQ(cle, "ancienne");
        }
        EXPECT_EQ(offsets, c.offsets) << c.nombre;
    }
    const auto requete = serveur.requetes().back();
    EXPECT_EQ(requete.entete("Authorization").substr(0, 7), "Bearer ");
}

TEST_F(ListeProjets, LesLignesDeviennentDesProjetsDansLOrdreDuService) {
    connecter();
    // Four rows become three projects: the one without an id is dropped, a null title and an
    // absent one both give "Sans titre", and an absent folder gives null. Four is fewer than 1000,
    // so no second page is asked and the script needs a single reply.
    scripter({{200, R"([{"id":"b","title":null,"project_folders":{"name":"Démos"}},
                        {"id":"a","project_folders":null},
                        {"title":"sans identifiant"},
                        {"id":"c","title":"Nuit \"1\""}])"}});
    // Keys in their declared order; the page of the site gets the same list.
    EXPECT_EQ(p->site("liste_projets"), ok(R"([{"id":"b","titre":"Sans titre","dossier":"Démos"},)"
                                           R"({"id":"a","titre":"Sans titre","dossier":null},)"
                                           R"({"id":"c","titre":"Nuit \"1\"","dossier":null}])"));
}

TEST_F(ListeProjets, UnRefusDeLaCleLaRenouvelleEtRedemandeLaMemePage) {
    connecter();
    // Puts the old key on disk as well, so that the final check proves the file was rewritten and
    // not just the key in memory.
    p->dossier.ecrire("config.json", R"({"reference":"abc","cle":"ancienne"})");
    nombre = 1500;
    // The first page is served, the second refused once.
    serveur.route("GET", "/rest/v1/projects",
                  [this, refus = std::make_shared<std::atomic<int>>(0)](
                      const soutien::RequeteRecue& q, httplib::Response& r) {
                      const bool seconde = q.requete.ends_with("offset=1000");
                      // The counter is shared by copies of the handler. The first request for
                      // offset 1000 sees 0 and gets the 401; the repeat sees 1 and is served.
                      if (seconde && (*refus)++ == 0) {
                          r.status = 401;
                          return;
                      }
                      Json page = Json::array();
                      // Rows 0 to 999, then 1000 to 1499: the second page is short, which ends the
                      // list at 1500.
                      for (std::size_t i = seconde ? 1000 : 0; i < (seconde ? 1500U : 1000U); ++i) {
                          page.push_back({{"id", fmt::format("p{}", i)}});
                      }
                      r.set_content(page.dump(), "application/json");
                  });
    EXPECT_EQ(projets_recus(p->panneau("liste_projets")), 1500U);
    // The renewal resumes where it was refused: offset 1000 is asked again with the new key, and
    // offset 0 is not asked a second time.
    EXPECT_EQ(pages(), (std::vector<std::pair<std::string, std::string>>{
                           {"0", "ancienne"}, {"1000", "ancienne"}, {"1000", cle_anon()}}));
    // The new key is the one kept, in memory and in config.json written again.
    EXPECT_EQ(p->appli.etat<config::Cle>().paire->cle, cle_anon());
    EXPECT_NE(soutien::DossierTemporaire::lire(p->dossier / "config.json").find(cle_anon()),
              std::string::npos);
}

TEST_F(ListeProjets, LesEchecsSontLesPhrasesDeLaListe) {
    connecter();
    struct Cas {
        const char* nom;
        std::vector<std::pair<int, std::string>> reponses;
        std::size_t requetes;
    };
    // Two refusals of the key cost two requests, because the first leads to a renewal and one
    // retry and the second gives up. A 500 isn't retried. The last two cases answer 200 with a
    // body that is not an array of rows, and end in the same sentence.
    for (const auto& c : std::vector<Cas>{
             {"deux 401", {{401, ""}, {401, ""}}, 2},
             {"500", {{500, "[]"}}, 1},
             {"pas un tableau", {{200, R"({"id":"p"})"}}, 1},
             {"pas du JSON", {{200, "<html>"}}, 1},
         }) {
        scripter(c.reponses);
        const auto avant = pages().size();
        EXPECT_EQ(p->panneau("liste_projets"), refus(BASE_INJOIGNABLE)) << c.nom;
        EXPECT_EQ(pages().size() - avant, c.requetes) << c.nom;
    }

    // Counts the requests to every route, not just the table, so the two checks below also rule
    // out a call to the site.
    const auto avant = serveur.requetes().size();
    deconnecter();
    EXPECT_EQ(p->panneau("liste_projets"),
              refus("Connecte-toi dans la fenêtre VELK pour voir tes projets."));
    EXPECT_EQ(serveur.requetes().size(), avant);

    // Marked cut: neither the session nor the table is asked.
    connecter();
    reseau::perdu(p->appli);
    EXPECT_EQ(p->panneau("liste_projets"),
              refus("Pas de réseau. Tes projets s'afficheront au retour."));
    EXPECT_EQ(serveur.requetes().size(), avant);
}

TEST_F(ListeProjets, UnServeurQuiCoupeMarqueLeReseauCoupe) {
    connecter();
    // Unlike the 500 above, where the service did answer, a dropped connection marks the
    // application offline and gives the network sentence.
    serveur.couper("GET", "/rest/v1/projects");
    EXPECT_EQ(p->panneau("liste_projets"),
              refus("Pas de réseau. Tes projets s'afficheront au retour."));
    EXPECT_FALSE(reseau::en_ligne(p->appli));
}

// --- Keeping a project on this computer ---

const std::string PROJET = "11111111-2222-4333-8444-555555555555";
const std::string SANS_DOSSIER = "Ce projet n'a pas de dossier sur ce PC.";

TEST(DossierAGarder, UnDossierPleinPuisLePlusPetitCheminEnOctets) {
    soutien::DossierTemporaire tmp;
    // A folder holding nothing but .DS_Store counts as empty, so it ranks behind one with real
    // files even though its name sorts first.
    tmp.ecrire("a-vide/.DS_Store", "");
    tmp.ecrire("b-plein/son.wav", "s");
    // Its name extends "Chanson", and a prefix sorts before the longer name. Both come before
    // "b-plein" in byte order, since an uppercase C (0x43) is below a lowercase b (0x62).
    tmp.ecrire("Chanson-bis/son.wav", "s");
    tmp.ecrire("Chanson/son.wav", "s");
    // Sorts before "b-plein", so it would be chosen if the project of the link were not compared.
    tmp.ecrire("autre/son.wav", "s");
    struct Cas {
        const char* nom;
        std::vector<std::pair<std::string, std::string>> liens;
        std::optional<fs::path> attendu;
    };
    const auto t = [&](const char* n) { return (tmp / n).string(); };
    for (const auto& c : std::vector<Cas>{
             {"le plein avant le vide",
              {{t("a-vide"), PROJET}, {t("b-plein"), PROJET}},
              tmp / "b-plein"},
             {"le préfixe d'abord",
              {{t("Chanson-bis"), PROJET}, {t("Chanson"), PROJET}, {t("b-plein"), PROJET}},
              tmp / "Chanson"},
             {"les autres projets ne comptent pas",
              {{t("autre"), "22222222-2222-4333-8444-555555555555"}, {t("b-plein"), PROJET}},
              tmp / "b-plein"},
             {"un dossier disparu n'est pas candidat", {{t("disparu"), PROJET}}, std::nullopt},
             {"seul un vide", {{t("a-vide"), PROJET}, {t("disparu"), PROJET}}, tmp / "a-vide"},
         }) {
        registre::Registre r;
        // The registry is keyed by folder path with the project as value, which is how several
        // folders can belong to one project and a choice is needed.
        for (const auto& [chemin, projet] : c.liens) {
            r.projets[chemin] = projet;
        }
        EXPECT_EQ(commandes::dossier_a_garder(r, PROJET), c.attendu) << c.nom;
    }
}

struct Garder : ::testing::Test {
    std::unique_ptr<Panneau> p = std::make_unique<Panneau>();
    soutien::DossierTemporaire tmp;
    const fs::path studio = tmp / "VELK/Studio";
    const fs::path chanson = studio / "Chanson";

    void SetUp() override {
        // The folder must exist with a file in it: one missing from the disk is no candidate, and
        // the command would refuse.
        tmp.ecrire("VELK/Studio/Chanson/Samples/kick.wav", "k");
        registre::lier_dossier(p->appli, chanson, PROJET);
    }
    // Members are destroyed in reverse order, so without this the temporary folder would be
    // deleted while the application still runs.
    void TearDown() override { p.reset(); }

    ReponseCommande garder(bool oui, std::string_view fenetre = acces::FENETRE_ENVOIS) {
        return p->appeler(fenetre, "garder_sur_le_mac",
                          Json{{"projet", PROJET}, {"oui", oui}}.dump());
    }
    // The state is the presence of the mark file in the folder itself, so the tests read the disk
    // and not the command's answer.
    bool marque(const fs::path& dossier) const { return fs::exists(dossier / main::MARQUE_GARDER); }
};

TEST_F(Garder, GarderDeuxFoisPuisRendreALaRegle) {
    const std::string ligne = "garder sur ce Mac : « " + chanson.string() + " » ";
    EXPECT_EQ(garder(true), ok("null"));
    EXPECT_EQ(garder(true), ok("null"));
    EXPECT_TRUE(marque(chanson));
    // Keeping an already kept folder succeeds again and writes its line again, hence two lines for
    // one mark.
    EXPECT_EQ(p->lignes(ligne + "gardé"), 2U);
    EXPECT_EQ(garder(false), ok("null"));
    EXPECT_FALSE(marque(chanson));
    // Never kept: the same success.
    EXPECT_EQ(garder(false), ok("null"));
    EXPECT_EQ(p->lignes(ligne + "rendu à la règle de place"), 2U);
    // No bundle here: the extension's route never runs.
    EXPECT_EQ(p->lignes("emplacement VELK"), 0U);
}

TEST_F(Garder, RendreSousUnDossierGardeRetireSaMarqueEtNommeLAncetre) {
    ASSERT_EQ(garder(true), ok("null"));
    // Marks the parent by hand, as no project is linked to Studio here for the command to act on.
    tmp.ecrire("VELK/Studio/.garder-sur-le-mac", "");
    // The refusal comes after the project's own mark is removed: the folder would still be kept
    // through Studio, so the answer names that ancestor, and the line announcing the return to the
    // rule isn't written.
    EXPECT_EQ(garder(false),
              refus("Son dossier « Studio » est gardé sur ce PC : c'est lui qu'il faut décocher."));
    EXPECT_FALSE(marque(chanson));
    EXPECT_TRUE(marque(studio));
    EXPECT_EQ(p->lignes("rendu à la règle de place"), 0U);
}

TEST_F(Garder, RienNeSeFaitSansDossierNiDepuisLeSiteNiSansSesArguments) {
    const std::string autre = "22222222-2222-4333-8444-555555555555";
    // The link exists but its folder doesn't, which separates a missing folder from an unknown
    // project.
    registre::lier_dossier(p->appli, tmp / "disparu", autre);
    EXPECT_EQ(p->panneau("garder_sur_le_mac", Json{{"projet", autre}, {"oui", true}}.dump()),
              refus(SANS_DOSSIER));
    EXPECT_FALSE(fs::exists(tmp / "disparu"));

    EXPECT_EQ(garder(true, acces::FENETRE_PRINCIPALE), refus(REFUS_SITE));
    EXPECT_EQ(p->panneau("garder_sur_le_mac", R"({"oui":true})").error(),
              "invalid args `projet` for command `garder_sur_le_mac`: command garder_sur_le_mac "
              "missing required key projet");
    // A position of 0 means the error starts with this text; the detail after it is left
    // unchecked.
    EXPECT_EQ(p->panneau("garder_sur_le_mac", Json{{"projet", PROJET}, {"oui", "oui"}}.dump())
                  .error()
                  .find("invalid args `oui` for command `garder_sur_le_mac`: "),
              0U);
    EXPECT_FALSE(marque(chanson));
    EXPECT_EQ(p->lignes("garder sur ce Mac"), 0U);
}

TEST_F(Garder, UneMarqueQuiNePeutSEcrireDonneLaPhraseDuDisque) {
    // While this object lives, writing in the folder fails with a full-disk error. The command
    // must then answer with the disk sentence, leave no mark and write no success line.
    soutien::EcritureRefusee refus_ecriture(chanson, std::errc::no_space_on_device);
    EXPECT_EQ(garder(true), refus("Plus de place sur le disque."));
    EXPECT_EQ(p->lignes("disque : "), 1U);
    EXPECT_EQ(p->lignes("garder sur ce Mac"), 0U);
    EXPECT_FALSE(marque(chanson));
}

TEST_F(Garder, AvecUneExtensionLaListePartageeEstEcriteAussi) {
    const fs::path paquet = tmp / "VELK.app";
    fs::create_directories(paquet / "Contents/PlugIns/VELK Fichiers.appex");
    const fs::path conteneur = tmp / "Group Containers/VELKBUREAU.velk";
    // Stands in for the companion program: it prints its first argument, which lets the journal
    // show the option it was started with.
    const auto compagnon = tmp.ecrire("VELK.app/Contents/MacOS/velk-fichiers-domaine",
                                      "#!/bin/sh\necho \" signalé $1 \"\n");
    // The script needs the execute permission to be started as a program.
    fs::permissions(compagnon, fs::perms::owner_all);
    // Called directly, since the places of the bundle and of its container are passed as arguments
    // here; the window rules and the parsing of arguments are not involved. The coroutine is run
    // on the panel's runtime and waited for through its future.
    auto garde =
        commandes::garder_projet(p->appli, PROJET, true, commandes::LieuxGarder{paquet, conteneur});
    EXPECT_EQ(essais_service::demarrer(*p->runtime, std::move(garde)).get(), ok("null"));
    // The shared list is a JSON array in which a project is written as its id after "p:".
    EXPECT_EQ(soutien::DossierTemporaire::lire(conteneur / "garder.json"),
              "[\"p:" + PROJET + "\"]");
    EXPECT_EQ(
        p->lignes("garder sur ce Mac : emplacement VELK, projet " + PROJET + " signalé --signaler"),
        1U);
    EXPECT_TRUE(marque(chanson));

    // Its failure only shows in its line: the mark is still removed.
    fs::remove(compagnon);
    auto rendre = commandes::garder_projet(p->appli, PROJET, false,
                                           commandes::LieuxGarder{paquet, conteneur});
    EXPECT_EQ(essais_service::demarrer(*p->runtime, std::move(rendre)).get(), ok("null"));
    EXPECT_EQ(p->lignes("garder sur ce Mac : emplacement VELK, projet " + PROJET +
                        " refusé (pas d'emplacement VELK)"),
              1U);
    EXPECT_FALSE(marque(chanson));
}

// --- The mirror's progress ---

miroir::EtatMiroir etat(std::string org, bool actif, std::optional<std::string> arrete,
                        std::uint64_t faits, std::uint64_t total, std::uint64_t octets = 0,
                        std::uint64_t octets_total = 0) {
    // The root is derived from the organisation, so states with different names also have
    // different roots.
    miroir::EtatMiroir e;
    e.org = std::move(org);
    e.racine = "/sons/" + e.org;
    e.actif = actif;
    e.arrete = std::move(arrete);
    e.fichiers_faits = faits;
    e.fichiers_total = total;
    e.octets_faits = octets;
    e.octets_total = octets_total;
    return e;
}

TEST(MiroirEtat, LaPhraseDArretPuisLesSommesPuisRien) {
    struct Cas {
        const char* nom;
        std::vector<miroir::EtatMiroir> etats;
        std::string attendu;
    };
    // A stop sentence wins over the sums, even with another mirror running. Otherwise a state
    // counts if it is active or unfinished: in "deux actifs", 3 + 7 = 10 files out of 5 + 7 = 12,
    // and the inactive 2 of 2 is left out. The byte sums, 4000000030 of 4000000050, exceed a
    // signed 32-bit integer.
    for (const auto& c : std::vector<Cas>{
             {"un arrêté et un en marche",
              {etat("o1", true, std::nullopt, 1, 9), etat("o2", false, "disque plein", 2, 5)},
              R"({"phrase":"Envoi du dossier vers VELK arrêté : disque plein. Il reprendra au )"
              R"(prochain lancement."})"},
             {"inactif et fini", {etat("o1", false, std::nullopt, 5, 5)}, "null"},
             {"inactif à 3 sur 5",
              {etat("o1", false, std::nullopt, 3, 5, 30, 50)},
              R"({"faits":3,"octets":30,"octets_total":50,"total":5})"},
             {"deux actifs",
              {etat("o1", true, std::nullopt, 3, 5, 30, 50),
               etat("o2", true, std::nullopt, 7, 7, 4'000'000'000, 4'000'000'000),
               etat("o3", false, std::nullopt, 2, 2, 1, 1)},
              R"({"faits":10,"octets":4000000030,"octets_total":4000000050,"total":12})"},
             {"aucun état", {}, "null"},
         }) {
        EXPECT_EQ(commandes::reponse_miroir(c.etats), ok(c.attendu)) << c.nom;
    }
}

TEST(MiroirEtat, LaCommandeLitLesEtatsDuDossierDeDonnees) {
    Panneau p;
    EXPECT_EQ(p.panneau("miroir_etat"), ok("null"));
    // The same application answers differently on its next call, so the saved state is read at the
    // time of the command. The site's page may ask for it too.
    miroir::enregistrer_etat(p.appli, etat("o1", true, std::nullopt, 3, 5, 30, 50));
    EXPECT_EQ(p.site("miroir_etat"), ok(R"({"faits":3,"octets":30,"octets_total":50,"total":5})"));
}

} // namespace
} // namespace velk
