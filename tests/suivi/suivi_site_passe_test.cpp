// The follower of the site's journal against a fake database and temporary trees: the cursor,
// what each event becomes on disk, the trash folder and the task's times.

#include <gtest/gtest.h>

#include <atomic>
#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "activites/activite.hpp"
#include "etat/noms.hpp"
#include "etat/registre.hpp"
#include "miroir/etat_miroir.hpp"
#include "plateforme/entree_disque.hpp"
#include "plateforme/essai/corbeille_essai.hpp"
#include "plateforme/remplacements.hpp"
#include "service/base_signee.hpp"
#include "service/dossier.hpp"
#include "service/reseau.hpp"
#include "socle/horloge.hpp"
#include "socle/runtime.hpp"
#include "soutien/attendre.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/environnement.hpp"
#include "soutien/executer.hpp"
#include "suivi/rangement_passe.hpp"
#include "suivi/suivi_site.hpp"

namespace velk::suivi_site {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string ORG = "aaaaaaaa-bbbb-4ccc-8ddd-000000000001";
std::string uuid(int genre, int n) {
    return fmt::format("{:08x}-2222-4333-8444-{:012d}", genre, n);
}
std::string projet(int n) {
    return uuid(1, n);
}
std::string fichier(int n) {
    return uuid(2, n);
}

std::size_t occurrences(const std::string& texte, std::string_view motif) {
    std::size_t n = 0;
    for (auto p = texte.find(motif); p != std::string::npos; p = texte.find(motif, p + 1)) {
        ++n;
    }
    return n;
}

struct SuiviDuSite : ::testing::Test, essais_service::BaseSignee {
    soutien::DossierTemporaire tmp;
    soutien::Environnement env;
    fs::path suivi = tmp / "suivi";
    std::optional<plateforme::PoseRemplacements> pose;
    std::uint64_t dernier = 0;
    json evenements = json::array();
    std::map<std::string, std::string> arbres; // project to its file_folders rows
    std::string fichiers_vivants = "[]";
    std::map<std::string, std::string> fichiers_du_projet; // the adoption's reads, by project
    std::string projets_vivants = "[]";
    std::string projets_de_l_org = "[]";

    SuiviDuSite() {
        rangement::oublier_memoires_pour_essai();
        env.poser("HOME", (tmp / "maison").c_str());
        live(false);
        base.route(
            "GET", "/rest/v1/evenements_projet", [this](const auto& q, httplib::Response& r) {
                const bool dernier_seul = q.requete.find("order=id.desc") != std::string::npos;
                r.set_content(dernier_seul ? json::array({{{"id", dernier}}}).dump()
                                           : evenements.dump(),
                              "application/json");
            });
        base.route("GET", "/rest/v1/file_folders", [this](const auto& q, httplib::Response& r) {
            std::smatch m;
            std::regex_search(q.requete, m, std::regex("project_id=eq\\.([-0-9a-f]+)"));
            const auto it = arbres.find(m[1].str());
            r.set_content(it == arbres.end() ? "[]" : it->second, "application/json");
        });
        base.route("GET", "/rest/v1/files", [this](const auto& q, httplib::Response& r) {
            std::smatch m;
            if (std::regex_search(q.requete, m, std::regex("project_id=eq\\.([-0-9a-f]+)"))) {
                const auto it = fichiers_du_projet.find(m[1].str());
                r.set_content(it == fichiers_du_projet.end() ? "[]" : it->second,
                              "application/json");
                return;
            }
            r.set_content(fichiers_vivants, "application/json");
        });
        base.route("GET", "/rest/v1/projects", [this](const auto& q, httplib::Response& r) {
            const bool de_l_org = q.requete.find("org_id=") != std::string::npos;
            r.set_content(de_l_org ? projets_de_l_org : projets_vivants, "application/json");
        });
        base.repondre("GET", "/rest/v1/project_folders", 200, "[]");
    }
    ~SuiviDuSite() override { rangement::oublier_memoires_pour_essai(); }

    // Live runs with a set that cannot be told (every folder counts as open), or does not run.
    void live(bool ouvert) {
        plateforme::Remplacements doubles;
        doubles.corbeille = std::make_shared<plateforme::essai::CorbeilleEssai>(tmp / "corbeille");
        doubles.noms_de_processus = [ouvert] {
            return ouvert ? std::vector<std::string>{"Live"} : std::vector<std::string>{};
        };
        pose.reset();
        pose.emplace(std::move(doubles));
    }

    fs::path chemin_curseur() { return *chemin_etat(essai.appli, ORG); }
    void curseur(std::uint64_t n) { ASSERT_TRUE(ecrire_curseur(chemin_curseur(), Curseur{n})); }
    std::optional<std::uint64_t> curseur_lu() {
        const auto c = lire_curseur(chemin_curseur());
        return c ? std::optional(c->curseur) : std::nullopt;
    }
    // An event after the others; the newest id follows.
    void evenement(std::string objet, std::string action, std::optional<std::string> projet_id,
                   std::string objet_id, json avant = nullptr, json apres = nullptr) {
        dernier = 100 + evenements.size();
        evenements.push_back({{"id", dernier},
                              {"project_id", projet_id ? json(*projet_id) : json(nullptr)},
                              {"objet", objet},
                              {"objet_id", objet_id},
                              {"action", action},
                              {"avant", avant},
                              {"apres", apres}});
    }
    void projet_ici(const fs::path& relatif, const std::string& id) {
        tmp.ecrire((fs::path("suivi") / relatif / ".garde").string(), "");
        registre::lier_dossier(essai.appli, suivi / relatif, id);
    }
    // A file sent from here and not changed since: the registry has its size and time.
    void fichier_ici(const fs::path& chemin, const std::string& id, const std::string& p) {
        std::uint64_t modifie = 0;
        if (chemins_dans_tmp(chemin)) {
            tmp.ecrire(fs::relative(chemin, tmp.chemin()).string(), "son");
            modifie = plateforme::examiner_entree(chemin)->modifie;
        }
        registre::noter_fichier(essai.appli, chemin, id, p, 1, "", 3, modifie, "poste");
        registre::appliquer_en_attente(essai.appli);
    }
    bool chemins_dans_tmp(const fs::path& chemin) const {
        return chemin.string().starts_with(tmp.chemin().string());
    }
    std::size_t requetes_a(std::string_view table) const {
        std::size_t n = 0;
        for (const auto& q : base.requetes()) {
            n += q.chemin == fmt::format("/rest/v1/{}", table);
        }
        return n;
    }
    Resultat<std::uint64_t> passer() {
        return soutien::executer(passe_activite(essai.appli, ORG, suivi));
    }
    std::size_t emis() const { return essai.evenements("velk-bureau-activites").size(); }
};

TEST_F(SuiviDuSite, UnPremierDepartNoteLeJournalEtNAppliqueRien) {
    for (const std::uint64_t plus_recent : {0U, 57U}) {
        fs::remove(chemin_curseur());
        dernier = plus_recent;
        evenements = json::array({{{"id", 50}, {"objet", "projet"}, {"action", "sortie"}}});
        const auto r = passer();
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, 0U);
        EXPECT_EQ(curseur_lu(), plus_recent);
        EXPECT_EQ(
            occurrences(essai.journal(),
                        fmt::format("suivi du site : départ au journal n° {}\n", plus_recent)),
            1U);
    }
    EXPECT_EQ(requetes_a("projects"), 0U); // no adoption, no proposal

    // A cursor at or past the newest: one row asked, nothing read.
    const auto avant = base.requetes().size();
    curseur(57);
    ASSERT_TRUE(passer());
    curseur(90);
    ASSERT_TRUE(passer());
    EXPECT_EQ(base.requetes().size(), avant + 2);
    EXPECT_EQ(curseur_lu(), 90U);
}

// A folder renamed on the site and, in the same batch, a file of it renamed: the second event
// finds the file where the first put it. No adoption for these.
TEST_F(SuiviDuSite, RenommagesRejouesDansLOrdreAvecLesCartesRefaites) {
    curseur(99);
    projet_ici("en cours/Demo", projet(1));
    fichier_ici(suivi / "en cours/Demo/Brouillons/a.wav", fichier(1), projet(1));
    arbres[projet(1)] = R"([{"id":"d1","parent_id":null,"name":"Final"}])";
    evenement("dossier", "renomme", projet(1), "d1", {{"nom", "Brouillons"}});
    evenement("fichier", "renomme", projet(1), fichier(1), nullptr, {{"nom", "b.wav"}});
    const auto r = passer();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, 2U);
    EXPECT_TRUE(fs::exists(suivi / "en cours/Demo/Final/b.wav"));
    EXPECT_FALSE(fs::exists(suivi / "en cours/Demo/Brouillons"));
    const auto reg = registre::lire(essai.appli);
    EXPECT_TRUE(reg->fichiers.contains(registre::cle_de(suivi / "en cours/Demo/Final/b.wav")));
    EXPECT_EQ(curseur_lu(), dernier);
    EXPECT_EQ(requetes_a("projects"), 0U);
    EXPECT_EQ(emis(), 1U);
    const auto journal = essai.journal();
    EXPECT_EQ(occurrences(journal, "suivi du site : « " +
                                       (suivi / "en cours/Demo/Brouillons").string() + " » → « " +
                                       (suivi / "en cours/Demo/Final").string() + " »"),
              1U);

    // The same batch read again (a cursor that could not be written): nothing left to do, no
    // event.
    curseur(99);
    ASSERT_EQ(passer(), 0U);
    EXPECT_EQ(emis(), 1U);
}

TEST_F(SuiviDuSite, UnNomSousSamplesResteEtUnCheminHorsDuSuiviEstLaisse) {
    curseur(99);
    projet_ici("en cours/Demo", projet(1));
    fichier_ici(suivi / "en cours/Demo/Samples/kick.wav", fichier(1), projet(1));
    fichier_ici(suivi / "en cours/Demo/samples/hat.wav", fichier(2), projet(1));
    fichier_ici(tmp / "ailleurs/snare.wav", fichier(3), projet(1));
    evenement("fichier", "renomme", projet(1), fichier(1), nullptr, {{"nom", "Kick 2.wav"}});
    evenement("fichier", "renomme", projet(1), fichier(2), nullptr, {{"nom", "Hat 2.wav"}});
    evenement("fichier", "renomme", projet(1), fichier(3), nullptr, {{"nom", "Snare 2.wav"}});
    ASSERT_EQ(passer(), 1U);
    EXPECT_TRUE(fs::exists(suivi / "en cours/Demo/Samples/kick.wav"));
    EXPECT_TRUE(fs::exists(suivi / "en cours/Demo/samples/Hat 2.wav"));
    EXPECT_TRUE(fs::exists(tmp / "ailleurs/snare.wav"));
    EXPECT_EQ(occurrences(essai.journal(), "suivi du site : « " +
                                               (tmp / "ailleurs/snare.wav").string() +
                                               " » hors du dossier suivi, laissé"),
              1U);
    EXPECT_EQ(curseur_lu(), dernier);
}

// A folder open in Live stops the batch in front of its event: the cursor stays on the event
// before, and later events wait too, even for other folders.
TEST_F(SuiviDuSite, UnDossierOuvertDansLiveArreteLeLot) {
    curseur(99);
    projet_ici("en cours/Demo", projet(1));
    tmp.ecrire("suivi/en cours/Demo/Brouillons/a.wav", "x");
    arbres[projet(1)] = R"([{"id":"d1","parent_id":null,"name":"Final"},
                            {"id":"d2","parent_id":null,"name":"Neuf"},
                            {"id":"d3","parent_id":null,"name":"Autre"}])";
    evenement("dossier", "cree", projet(1), "d2");
    evenement("dossier", "renomme", projet(1), "d1", {{"nom", "Brouillons"}});
    evenement("dossier", "cree", projet(1), "d3");
    live(true);
    ASSERT_EQ(passer(), 1U);
    EXPECT_TRUE(fs::is_directory(suivi / "en cours/Demo/Neuf"));
    EXPECT_TRUE(fs::exists(suivi / "en cours/Demo/Brouillons/a.wav"));
    EXPECT_FALSE(fs::exists(suivi / "en cours/Demo/Autre"));
    EXPECT_EQ(curseur_lu(), 100U);
    EXPECT_EQ(occurrences(essai.journal(), "attend, ce dossier est ouvert ou en cours d'ouverture"),
              1U);

    live(false);
    ASSERT_EQ(passer(), 2U);
    EXPECT_TRUE(fs::exists(suivi / "en cours/Demo/Final/a.wav"));
    EXPECT_TRUE(fs::is_directory(suivi / "en cours/Demo/Autre"));
    EXPECT_EQ(curseur_lu(), dernier);
}

// Failures before the loop leave the cursor where it was, and the whole batch for later.
TEST_F(SuiviDuSite, UnEchecAvantLaBoucleNeBougePasLeCurseur) {
    curseur(99);
    projet_ici("en cours/Demo", projet(1));
    evenement("projet", "deplace", projet(1), projet(1));
    base.repondre("GET", "/rest/v1/projects", 500, "panne");
    ASSERT_EQ(passer(), 0U);
    EXPECT_EQ(occurrences(essai.journal(), "suivi du site : adoption reportée ("), 1U);
    EXPECT_EQ(curseur_lu(), 99U);

    evenements = json::array();
    dernier = 0;
    evenement("dossier", "cree", projet(1), "d1");
    base.repondre("GET", "/rest/v1/file_folders", 500, "panne");
    const auto arbre = passer();
    ASSERT_FALSE(arbre);
    EXPECT_EQ(arbre.error(), dossier::SITE_EN_PANNE);
    EXPECT_EQ(curseur_lu(), 99U);

    reseau::perdu(essai.appli);
    const auto hors_ligne = passer();
    ASSERT_FALSE(hors_ligne);
    EXPECT_EQ(hors_ligne.error(), "Pas de réseau. Le suivi du site au retour.");
    EXPECT_EQ(curseur_lu(), 99U);
}

// A project that changed folder on the site: one announced move and a proposal; its folder is
// the tidying's to move.
TEST_F(SuiviDuSite, UnProjetDeplaceSurLeSiteAnnonceUnDeplacement) {
    curseur(99);
    projet_ici("en cours/Demo", projet(1));
    evenement("projet", "deplace", projet(1), projet(1));
    const auto annonces = rangement::DEPLACEMENTS_ANNONCES().load();
    const auto avant = requetes_a("project_folders");
    ASSERT_EQ(passer(), 0U);
    EXPECT_EQ(rangement::DEPLACEMENTS_ANNONCES().load(), annonces + 1);
    EXPECT_GT(requetes_a("project_folders"), avant); // the proposal's dry run read the tree
    EXPECT_TRUE(fs::is_directory(suivi / "en cours/Demo"));
    EXPECT_EQ(curseur_lu(), dernier);
    EXPECT_EQ(emis(), 0U);
}

// A file of a project that the adoption linked in this very pass keeps its place: the site's
// move of it is the tidying's to settle.
TEST_F(SuiviDuSite, UnFichierDUnProjetAdopteAuPassageResteEnPlace) {
    curseur(99);
    const auto vieux = projet(1);
    const auto remix = projet(2);
    projet_ici("en cours/Album", vieux);
    tmp.ecrire("suivi/en cours/Album/vieux.als", "x");
    tmp.ecrire("suivi/en cours/Album/Remix/set.als", "x");
    fichier_ici(suivi / "en cours/Album/Remix/son.wav", fichier(1), vieux);
    projets_de_l_org =
        json::array({{{"id", vieux}, {"title", "Album"}}, {{"id", remix}, {"title", "Remix"}}})
            .dump();
    fichiers_du_projet[vieux] = json::array({{{"id", fichier(9)}}}).dump();
    fichiers_du_projet[remix] = json::array({{{"id", fichier(1)}}}).dump();
    projets_vivants = json::array({{{"id", vieux}}}).dump();
    arbres[remix] = R"([{"id":"d1","parent_id":null,"name":"Stems"}])";
    evenement("fichier", "deplace", remix, fichier(1), {{"folderId", nullptr}},
              {{"folderId", "d1"}, {"nom", "son.wav"}});
    ASSERT_EQ(passer(), 0U);
    const auto reg = registre::lire(essai.appli);
    EXPECT_EQ(reg->projets.at(registre::cle_de(suivi / "en cours/Album/Remix")), remix);
    EXPECT_TRUE(fs::exists(suivi / "en cours/Album/Remix/son.wav"));
    EXPECT_FALSE(fs::exists(suivi / "en cours/Album/Remix/Stems"));
    EXPECT_EQ(curseur_lu(), dernier);

    // Without the adoption (the project was linked before), the same move is made.
    curseur(99);
    ASSERT_EQ(passer(), 1U);
    EXPECT_TRUE(fs::exists(suivi / "en cours/Album/Remix/Stems/son.wav"));
}

// The followed folder away during a rename, a move and a new folder: nothing is made on the
// disk, the cursor stays, the journal says it once; an empty folder left where the disk was
// mounted counts as away. Back, the three are applied from the cursor.
TEST_F(SuiviDuSite, LeDossierSuiviAbsentGardeLesEvenementsPourSonRetour) {
    curseur(99);
    projet_ici("en cours/Demo", projet(1));
    fichier_ici(suivi / "en cours/Demo/a.wav", fichier(1), projet(1));
    fichier_ici(suivi / "en cours/Demo/c.wav", fichier(2), projet(1));
    arbres[projet(1)] = R"([{"id":"d1","parent_id":null,"name":"Stems"},
                            {"id":"d2","parent_id":null,"name":"Neuf"}])";
    evenement("fichier", "renomme", projet(1), fichier(1), nullptr, {{"nom", "b.wav"}});
    evenement("fichier", "deplace", projet(1), fichier(2), {{"folderId", nullptr}},
              {{"folderId", "d1"}, {"nom", "c.wav"}});
    evenement("dossier", "cree", projet(1), "d2");

    const fs::path ailleurs = tmp / "debranche";
    fs::rename(suivi, ailleurs);
    const std::string ligne = "suivi du site : dossier suivi « " + suivi.string() + " » ";
    for (int fois = 0; fois < 2; ++fois) {
        ASSERT_EQ(passer(), 0U);
        EXPECT_FALSE(fs::exists(suivi));
        EXPECT_EQ(curseur_lu(), 99U);
    }
    fs::create_directory(suivi); // the empty mount point
    ASSERT_EQ(passer(), 0U);
    EXPECT_TRUE(fs::is_empty(suivi));
    EXPECT_EQ(curseur_lu(), 99U);
    EXPECT_EQ(occurrences(essai.journal(), ligne), 1U);
    EXPECT_EQ(requetes_a("file_folders"), 0U);

    fs::remove(suivi);
    fs::rename(ailleurs, suivi);
    ASSERT_EQ(passer(), 3U);
    EXPECT_TRUE(fs::exists(suivi / "en cours/Demo/b.wav"));
    EXPECT_TRUE(fs::exists(suivi / "en cours/Demo/Stems/c.wav"));
    EXPECT_TRUE(fs::is_directory(suivi / "en cours/Demo/Neuf"));
    EXPECT_EQ(curseur_lu(), dernier);

    // Away again: said again, once.
    fs::rename(suivi, ailleurs);
    curseur(99);
    ASSERT_EQ(passer(), 0U);
    EXPECT_EQ(occurrences(essai.journal(), ligne), 2U);
    EXPECT_FALSE(fs::exists(suivi));
}

// The disk unplugged while the pass waits for the site: the event in hand is not applied, and
// the download asked by an earlier event does not build the followed folder again; both are read
// again at its return.
TEST_F(SuiviDuSite, LeDossierSuiviPartiPendantLaPasseNEstPasRefait) {
    curseur(99);
    projet_ici("en cours/Demo", projet(1));
    fichier_ici(suivi / "en cours/Demo/Vieux/a.wav", fichier(1), projet(1));
    evenement("projet", "sortie", projet(1), projet(1));
    evenement("projet", "cree", std::nullopt, projet(2));
    evenement("dossier", "supprime", projet(1), "d9", {{"nom", "Vieux"}});
    const fs::path ailleurs = tmp / "debranche";
    std::atomic<bool> debrancher = true;
    base.route("GET", "/rest/v1/files", [&](const auto& q, httplib::Response& r) {
        if (q.requete.find("id=in.") != std::string::npos && debrancher.exchange(false)) {
            fs::rename(suivi, ailleurs);
        }
        r.set_content("[]", "application/json");
    });
    arbres[projet(1)] = R"([{"id":"d0","parent_id":null,"name":"Autre"}])";
    const auto annonces = rangement::DEPLACEMENTS_ANNONCES().load();
    ASSERT_EQ(passer(), 0U);
    EXPECT_FALSE(fs::exists(suivi));
    EXPECT_EQ(curseur_lu(), 99U);
    EXPECT_EQ(rangement::DEPLACEMENTS_ANNONCES().load(), annonces);

    fs::rename(ailleurs, suivi);
    const auto retour = passer();
    ASSERT_TRUE(retour) << retour.error();
    EXPECT_GE(*retour, 1U);
    EXPECT_TRUE(fs::exists(suivi / "_Corbeille VELK/en cours/Demo/Vieux/a.wav"));
    EXPECT_EQ(curseur_lu(), dernier);
}

// Of two registry paths of one file, the one inside the followed folder is the one the site's
// rename applies to, even when the other is smaller in byte order.
TEST_F(SuiviDuSite, UnFichierEnregistreDeuxFoisSuitLeCheminDuDossierSuivi) {
    curseur(99);
    projet_ici("en cours/Demo", projet(1));
    fichier_ici(tmp / "a/x.wav", fichier(1), projet(1));
    fichier_ici(suivi / "en cours/Demo/x.wav", fichier(1), projet(1));
    evenement("fichier", "renomme", projet(1), fichier(1), nullptr, {{"nom", "y.wav"}});
    ASSERT_EQ(passer(), 1U);
    EXPECT_TRUE(fs::exists(suivi / "en cours/Demo/y.wav"));
    EXPECT_TRUE(fs::exists(tmp / "a/x.wav"));
    EXPECT_EQ(occurrences(essai.journal(), "hors du dossier suivi"), 0U);
}

// --- Items trashed on the site ---

TEST_F(SuiviDuSite, UnProjetJeteVaALaCorbeilleSaufSiSesFichiersViventAilleurs) {
    curseur(99);
    projet_ici("en cours/Demo", projet(1));
    fichier_ici(suivi / "en cours/Demo/a.wav", fichier(1), projet(1));
    fichier_ici(suivi / "en cours/Demo/b.wav", fichier(2), projet(1));
    evenement("projet", "supprime", projet(1), projet(1));
    // Both files moved on the site into a live project: the folder stays.
    fichiers_vivants = json::array({{{"id", fichier(1)}, {"project_id", projet(2)}},
                                    {{"id", fichier(2)}, {"project_id", projet(2)}}})
                           .dump();
    projets_vivants = json::array({{{"id", projet(2)}}}).dump();
    ASSERT_EQ(passer(), 0U);
    EXPECT_TRUE(fs::exists(suivi / "en cours/Demo/a.wav"));
    EXPECT_EQ(
        occurrences(essai.journal(), "« " + (suivi / "en cours/Demo").string() +
                                         " » gardé, 2 de ses fichiers vivent encore sur le site"),
        1U);
    EXPECT_EQ(curseur_lu(), dernier);

    // Trashed again, its files now only in itself or in a deleted project: the folder goes.
    curseur(99);
    fichiers_vivants = json::array({{{"id", fichier(1)}, {"project_id", projet(1)}},
                                    {{"id", fichier(2)}, {"project_id", projet(3)}}})
                           .dump();
    projets_vivants = "[]";
    ASSERT_EQ(passer(), 1U);
    EXPECT_TRUE(fs::exists(suivi / "_Corbeille VELK/en cours/Demo/a.wav"));
    EXPECT_FALSE(fs::exists(suivi / "en cours/Demo"));
    const auto reg = registre::lire(essai.appli);
    EXPECT_TRUE(reg->projets.empty());
    EXPECT_TRUE(reg->fichiers.empty());
    EXPECT_EQ(occurrences(essai.journal(),
                          "suivi du site : 1 élément(s) mis à la corbeille sur le "
                          "site rangés dans « _Corbeille VELK » (rien de supprimé)"),
              1U);
    EXPECT_EQ(emis(), 1U);
}

// What was changed here since it was sent, or never sent, is not set aside by a trash on the
// site: a single file stays with its line, and a trashed folder goes without such files.
TEST_F(SuiviDuSite, UnFichierModifieIciApresSonEnvoiResteEnPlace) {
    curseur(99);
    const fs::path demo = suivi / "en cours/Demo";
    projet_ici("en cours/Demo", projet(1));
    fichier_ici(demo / "a.wav", fichier(1), projet(1));
    fichier_ici(demo / "b.wav", fichier(2), projet(1));
    fichier_ici(demo / "Sons/d.wav", fichier(3), projet(1));
    fichier_ici(demo / "Vieux/e.wav", fichier(4), projet(1));
    fichier_ici(demo / "Sons/g.wav", fichier(5), projet(1));
    tmp.ecrire("suivi/en cours/Demo/b.wav", "son retouché ici");
    tmp.ecrire("suivi/en cours/Demo/Sons/c.wav", "jamais envoyé");
    // The same size, another time.
    fs::last_write_time(demo / "Sons/g.wav", fs::last_write_time(demo / "Sons/g.wav") + 1h);
    evenement("fichier", "supprime", projet(1), fichier(1));
    evenement("fichier", "supprime", projet(1), fichier(2));
    ASSERT_EQ(passer(), 1U);
    const fs::path corbeille = suivi / "_Corbeille VELK/en cours/Demo";
    EXPECT_TRUE(fs::exists(corbeille / "a.wav"));
    EXPECT_EQ(soutien::DossierTemporaire::lire(demo / "b.wav"), "son retouché ici");
    const auto laisse = [&](const fs::path& f) {
        return occurrences(essai.journal(), "suivi du site : « " + f.string() +
                                                " » modifié ici depuis son envoi, laissé\n");
    };
    EXPECT_EQ(laisse(demo / "b.wav"), 1U);

    // The whole project trashed: its folder goes, but for the three files of this computer.
    // (The fake journal gives the earlier events again: b.wav is said once more for them.)
    evenement("projet", "supprime", projet(1), projet(1));
    ASSERT_EQ(passer(), 1U);
    const fs::path seconde = suivi / "_Corbeille VELK/en cours/Demo (2)";
    EXPECT_TRUE(fs::exists(seconde / "Sons/d.wav"));
    EXPECT_TRUE(fs::exists(seconde / "Vieux/e.wav"));
    EXPECT_TRUE(fs::exists(seconde / ".garde"));
    EXPECT_FALSE(fs::exists(demo / "Vieux"));
    EXPECT_FALSE(fs::exists(demo / "Sons/d.wav"));
    EXPECT_EQ(soutien::DossierTemporaire::lire(demo / "b.wav"), "son retouché ici");
    EXPECT_EQ(soutien::DossierTemporaire::lire(demo / "Sons/c.wav"), "jamais envoyé");
    EXPECT_TRUE(fs::exists(demo / "Sons/g.wav"));
    EXPECT_EQ(laisse(demo / "b.wav"), 3U);
    EXPECT_EQ(laisse(demo / "Sons/c.wav"), 1U);
    EXPECT_EQ(laisse(demo / "Sons/g.wav"), 1U);
    const auto reg = registre::lire(essai.appli);
    EXPECT_TRUE(reg->fichiers.contains(registre::cle_de(demo / "b.wav")));
    EXPECT_FALSE(reg->fichiers.contains(registre::cle_de(demo / "Sons/d.wav")));
    EXPECT_EQ(curseur_lu(), dernier);
}

// A trash on the site of a file this computer keeps outside the followed folder: it stays, and
// the journal says it is not in the followed folder.
TEST_F(SuiviDuSite, UnFichierJeteHorsDuDossierSuiviResteEnPlace) {
    curseur(99);
    projet_ici("en cours/Demo", projet(1));
    fichier_ici(tmp / "ailleurs/x.wav", fichier(1), projet(1));
    evenement("fichier", "supprime", projet(1), fichier(1));
    ASSERT_EQ(passer(), 0U);
    EXPECT_TRUE(fs::exists(tmp / "ailleurs/x.wav"));
    EXPECT_EQ(occurrences(essai.journal(), "suivi du site : « " +
                                               (tmp / "ailleurs/x.wav").string() +
                                               " » n'est pas dans le dossier suivi\n"),
              1U);
}

TEST_F(SuiviDuSite, SansReponseDuSiteLeDossierAttendLePassageSuivant) {
    curseur(99);
    projet_ici("en cours/Demo", projet(1));
    fichier_ici(suivi / "en cours/Demo/a.wav", fichier(1), projet(1));
    evenement("projet", "supprime", projet(1), projet(1));
    base.repondre("GET", "/rest/v1/files", 500, "panne");
    ASSERT_EQ(passer(), 0U);
    EXPECT_TRUE(fs::exists(suivi / "en cours/Demo/a.wav"));
    EXPECT_EQ(curseur_lu(), 99U);
    EXPECT_EQ(occurrences(essai.journal(), "le site ne dit pas où sont ses fichiers"), 1U);
}

// Identifiers are asked 100 at a time; a folder without known files and a single file need no
// request at all.
TEST_F(SuiviDuSite, LaVerificationParPaquetsDeCent) {
    const fs::path demo = suivi / "en cours/Demo";
    for (int i = 0; i < 101; ++i) {
        fichier_ici(demo / fmt::format("s{}.wav", i), fichier(i), projet(1));
    }
    registre::noter_fichier(essai.appli, demo / "odd.wav", "1,2)", projet(1), 1, "", 1, 0, "poste");
    registre::appliquer_en_attente(essai.appli);
    EvenementProjet e{1, projet(1), "projet", projet(1), "supprime", nullptr, nullptr};
    auto acces = soutien::executer(dossier::session_et_cle(essai.appli, "x"));
    ASSERT_TRUE(acces);
    EXPECT_EQ(soutien::executer(verifier_garde(essai.appli, *acces, demo, e)),
              Verification(RienAilleurs{}));
    EXPECT_EQ(requetes_a("files"), 2U);
    for (const auto& q : base.requetes()) {
        EXPECT_EQ(q.requete.find("1%2C2"), std::string::npos) << q.requete;
    }
    EXPECT_EQ(requetes_a("projects"), 0U);

    tmp.ecrire("suivi/Vide/x.txt", "x");
    EXPECT_EQ(soutien::executer(verifier_garde(essai.appli, *acces, suivi / "Vide", e)),
              Verification(RienAilleurs{}));
    EXPECT_EQ(requetes_a("files"), 2U);

    // A single file trashed on the site: no question.
    curseur(99);
    projet_ici("en cours/Demo", projet(1));
    evenement("fichier", "supprime", projet(1), fichier(5));
    ASSERT_EQ(passer(), 1U);
    EXPECT_TRUE(fs::exists(suivi / "_Corbeille VELK/en cours/Demo/s5.wav"));
    EXPECT_EQ(requetes_a("files"), 2U);
}

TEST_F(SuiviDuSite, LesPlacesDeLaCorbeilleSontNumerotees) {
    Liens liens{{(suivi / "Albums/Demo/a.wav").string(), fichier(1)}};
    for (const auto* attendu : {"Albums/Demo", "Albums/Demo (2)", "Albums/Demo (3)"}) {
        fichier_ici(suivi / "Albums/Demo/a.wav", fichier(1), projet(1));
        const auto fait = mettre_a_la_corbeille(essai.appli, suivi, suivi / "Albums/Demo", liens);
        ASSERT_TRUE(fait) << fait.error();
        EXPECT_EQ(*fait, suivi / "_Corbeille VELK" / attendu);
        EXPECT_TRUE(fs::exists(*fait / "a.wav"));
    }
    EXPECT_EQ(liens.at((suivi / "_Corbeille VELK/Albums/Demo (3)/a.wav").string()), fichier(1));
    tmp.ecrire("suivi/Kick.wav", "x");
    tmp.ecrire("suivi/_Corbeille VELK/Kick.wav", "y");
    EXPECT_EQ(place_dans_la_corbeille(suivi, suivi / "Kick.wav"),
              suivi / "_Corbeille VELK/Kick (2).wav");
    // A dangling link takes a place.
    fs::create_symlink(tmp / "nulle part", suivi / "_Corbeille VELK/Kick (2).wav");
    EXPECT_EQ(place_dans_la_corbeille(suivi, suivi / "Kick.wav"),
              suivi / "_Corbeille VELK/Kick (3).wav");

    tmp.ecrire("ailleurs/x.wav", "x");
    EXPECT_FALSE(mettre_a_la_corbeille(essai.appli, suivi, tmp / "ailleurs/x.wav", liens));
    EXPECT_FALSE(mettre_a_la_corbeille(essai.appli, suivi, suivi, liens));
    EXPECT_TRUE(fs::exists(tmp / "ailleurs/x.wav"));
    EXPECT_EQ(occurrences(essai.journal(), "suivi du site : « " +
                                               (tmp / "ailleurs/x.wav").string() +
                                               " » n'est pas dans le dossier suivi"),
              1U);
}

// --- Lookups and the task ---

TEST(SuiviDuSiteAides, CheminDUnDossierDuSiteEtDeclencheurDAdoption) {
    ArbresDossiers arbres{{"p", {{"a", {std::nullopt, "Albums"}}, {"b", {"a", "Démo/1"}}}},
                          {"vide", {}}};
    EXPECT_EQ(chemin_du_dossier(arbres, "p", std::nullopt), fs::path());
    EXPECT_EQ(chemin_du_dossier(arbres, "p", "b"), fs::path("Albums") / noms::chemin_sur("Démo/1"));
    EXPECT_EQ(chemin_du_dossier(arbres, "p", "z"), std::nullopt);
    EXPECT_EQ(chemin_du_dossier(arbres, "vide", std::nullopt), std::nullopt);
    EXPECT_EQ(chemin_du_dossier(arbres, "q", std::nullopt), std::nullopt);
    ArbreDossiers profond;
    for (int i = 0; i < 65; ++i) {
        profond[std::to_string(i)] = {i ? std::optional(std::to_string(i - 1)) : std::nullopt, "d"};
    }
    ArbresDossiers loin{{"p", profond}};
    EXPECT_TRUE(chemin_du_dossier(loin, "p", "63"));
    EXPECT_EQ(chemin_du_dossier(loin, "p", "64"), std::nullopt);

    const auto e = [](std::string objet, std::string action) {
        return EvenementProjet{1, std::nullopt, std::move(objet), "", std::move(action), {}, {}};
    };
    for (const auto& [objet, action, attendu] :
         std::vector<std::tuple<std::string, std::string, bool>>{{"projet", "renomme", true},
                                                                 {"fichier", "deplace", true},
                                                                 {"dossier", "supprime", true},
                                                                 {"fichier", "renomme", false},
                                                                 {"dossier", "efface", false},
                                                                 {"Projet", "cree", false}}) {
        EXPECT_EQ(appelle_adoption({e("fichier", "renomme"), e(objet, action)}), attendu)
            << objet << " " << action;
    }

    const fs::path racine = "/m/Suivi";
    const Liens liens{{"/m/Suivi/a.wav", "f1"}, {"/m/Suivi/v.wav", "vide"}};
    EXPECT_EQ(fichier_a_chemin(liens, racine, "/m/suivi/a.wav"), "f1");
    EXPECT_EQ(fichier_a_chemin(liens, racine, "/m/Suivi/v.wav"), std::nullopt);
    EXPECT_EQ(fichier_a_chemin({}, racine, "/m/Suivi/a.wav"), std::nullopt);
}

// On hand-moved time: the first pass 45 s after start, the next 30 s after the end of a cycle;
// a state switched off by a clean pass is still followed while its activity follows the folder.
TEST_F(SuiviDuSite, LaTacheQuaranteCinqPuisTrenteSecondes) {
    socle::horloge::Manuelle manuelle;
    socle::Runtime runtime(essais_service::options_runtime());
    // Switched off by a clean pass, but still on the folder its activity follows: followed.
    // Another one switched off, its folder no longer the activity's: not followed.
    const std::string oublie = "aaaaaaaa-bbbb-4ccc-8ddd-000000000002";
    for (const auto& org : {ORG, oublie}) {
        miroir::EtatMiroir etat;
        etat.org = org;
        etat.racine = suivi.string();
        etat.actif = false;
        miroir::enregistrer_etat(essai.appli, etat);
    }
    ASSERT_TRUE(activite::ecrire_dossiers_suivis(essai.appli, {{ORG, suivi.string()}}));
    auto fin = essais_service::demarrer(runtime, suivre_le_site(essai.appli));
    ASSERT_TRUE(manuelle.attendre_dormeurs(1));
    manuelle.avancer(44s);
    EXPECT_EQ(requetes_a("evenements_projet"), 0U);
    manuelle.avancer(1s);
    ASSERT_TRUE(soutien::attendre_que([&] { return curseur_lu().has_value(); }));
    ASSERT_TRUE(manuelle.attendre_dormeurs(1));
    EXPECT_EQ(requetes_a("evenements_projet"), 1U);
    manuelle.avancer(29s);
    EXPECT_EQ(requetes_a("evenements_projet"), 1U);
    manuelle.avancer(1s);
    ASSERT_TRUE(soutien::attendre_que([&] { return requetes_a("evenements_projet") == 2U; }));
    ASSERT_TRUE(manuelle.attendre_dormeurs(1));
    EXPECT_FALSE(fs::exists(*chemin_etat(essai.appli, oublie)));
}

} // namespace
} // namespace velk::suivi_site
