// Sending a project up and the state of one project, against a fake site that serves both the
// hosted database of one activity and the deposit routes, and stores what is deposited.

#include "activites/montee.hpp"

#include <atomic>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include "commandes/panneau_essai.hpp"
#include "etat/empreinte.hpp"
#include "etat/json.hpp"
#include "etat/registre.hpp"
#include "etat/registre_essai.hpp"
#include "service/config.hpp"
#include "socle/fichiers_plateforme.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/ecrivain_essai.hpp"
#include "soutien/serveur_essai.hpp"
#include "veille/importation.hpp"

namespace velk::activite {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

const std::string ORG = "0a000000-0000-4000-8000-000000000001";
const std::string PROJET = "0b000000-0000-4000-8000-000000000001";
const std::string AUTRE = "0b000000-0000-4000-8000-000000000002";
// Same order as the identifiers in the projects route: TITRES[0] belongs to PROJET and TITRES[1]
// to AUTRE. The titles are also the folder names under "Suivi", so a file written in "Brume"
// belongs to PROJET.
const std::string TITRES[] = {"Brume", "Ardoise"};

// A row as the files table returns it, with versions 1 to `version` listed. They share one size
// and carry a null fingerprint: fichier_site("f-con", "c-con.wav", 2, 3) lists versions 1 and 2,
// both of 3 bytes.
json fichier_site(const std::string& id, const std::string& nom, int version,
                  std::uint64_t taille) {
    json versions = json::array();
    for (int v = 1; v <= version; ++v) {
        versions.push_back({{"version_no", v}, {"size_bytes", taille}, {"empreinte", nullptr}});
    }
    return {{"id", id},
            {"name", nom},
            {"folder_id", nullptr},
            {"current_version", version},
            {"file_versions", versions}};
}

using soutien::dater;
using soutien::Ecrivain;

// The site and the database base domain both point at the same port, so one fake server answers
// the table reads and the deposit routes.
soutien::OptionsAppliEssai options(const soutien::ServeurEssai& serveur) {
    auto o = essais_service::options_site(fmt::format("https://localhost:{}", serveur.port()));
    o.reglages.domaine_base = fmt::format("localhost:{}", serveur.port());
    return o;
}

using Script = std::function<void(const json& init, httplib::Response&)>;

// One activity with two service projects, "Brume" and "Ardoise", followed in a folder of this
// computer. A deposit becomes a file of the project (a new version when the opening named one).
struct Site {
    // The certificate covers both hosts in use: "localhost" for the site and "abc.localhost" for
    // the database of project "abc". It is declared before `essai` because members are initialised
    // in that order and options() needs the server's port.
    soutien::ServeurEssai serveur{
        soutien::AutoriteEssai::principale().emettre({"abc.localhost", "localhost"}, {})};
    essais_commandes::Panneau essai{options(serveur)};
    soutien::DossierTemporaire temporaire;
    const fs::path sons = temporaire / "Suivi";

    // Guards what the server's handlers and the event listeners share with the test: rows,
    // scripts, openings, events and the deposit counters. The two hooks below are called without
    // holding it, so a hook may wait while other requests are still served.
    std::mutex verrou;
    std::map<std::string, std::vector<json>> fichiers; // project -> rows of files
    std::deque<Script> scripts;                        // answers of the next openings
    std::vector<json> inits;
    std::vector<std::pair<std::string, json>> evenements;
    std::function<void()> pendant_depot;  // runs inside each single-request deposit
    std::function<void()> avant_fichiers; // runs before each read of a project's files
    std::atomic<int> fichiers_lus = 0;
    int deposes_en_cours = 0;
    // Highest number of single-request deposits seen in progress together; it stays at 1 when
    // deposits follow one another.
    int deposes_max = 0;
    int numero = 0;

    Site() {
        registre::essai::Reglages r;
        r.refuser_fil = true;
        registre::essai::regler(essai.appli, r);
        // The project name "abc" has to agree with the cookie name "sb-abc-auth-token" below and
        // with the certificate's host name.
        essai.appli.etat<config::Cle>().paire = config::CleGardee{"abc", "cle"};
        essai.coquille.ajouter_cookie(essais_service::cookie(
            "sb-abc-auth-token", essais_service::valeur_session(essais_service::jeton_pour(7200)),
            "localhost"));
        // oublier_arbre() takes no application, so the kept trees do not belong to one Site. As
        // each Site uses the same two identifiers, a tree left by an earlier test could otherwise
        // answer for this one.
        oublier_arbre(PROJET);
        oublier_arbre(AUTRE);
        fs::create_directories(sons);
        essai.dossier.ecrire("activites.json", json{{ORG, sons.string()}}.dump());
        for (const auto nom : {EVENEMENT_MONTEE, EVENEMENT_MONTEE_OCTETS, EVENEMENT_ETAT}) {
            essai.coquille.ecouter(std::string(nom), [this, nom](const std::string& charge) {
                std::lock_guard v(verrou);
                evenements.emplace_back(nom, json::parse(charge));
            });
        }
        serveur.repondre("GET", "/rest/v1/organization_members", 200,
                         json::array({{{"org_id", ORG},
                                       {"role", "membre"},
                                       {"organizations", {{"id", ORG}, {"name", "Label"}}}}})
                             .dump());
        serveur.route("GET", "/rest/v1/projects", [this](const auto& q, auto& rep) {
            json lignes = json::array();
            const std::string ids[] = {PROJET, AUTRE};
            for (int i = 0; i < 2; ++i) {
                // The leading "&" makes the search match a whole parameter name: "org_id=eq.…"
                // contains "id=eq." but not "&id=eq.", so a filter on the activity still lists
                // both projects. An id filter keeps the matching project, or gives an empty list
                // for an unknown one.
                const std::string requete = "&" + q.requete;
                if (requete.find("&id=eq.") != std::string::npos &&
                    requete.find("&id=eq." + ids[i]) == std::string::npos) {
                    continue;
                }
                lignes.push_back({{"id", ids[i]},
                                  {"org_id", ORG},
                                  {"title", TITRES[i]},
                                  {"created_at", "2024-01-01T00:00:00Z"},
                                  {"organizations", {{"name", "Label"}}}});
            }
            rep.set_content(lignes.dump(), "application/json");
        });
        serveur.repondre("GET", "/rest/v1/file_folders", 200, "[]");
        serveur.route("GET", "/rest/v1/files", [this](const auto& q, auto& rep) {
            // Counted before the hook runs, so a test can see that a read has arrived while the
            // hook still holds back its answer.
            ++fichiers_lus;
            if (avant_fichiers) {
                avant_fichiers();
            }
            json lignes = json::array();
            std::lock_guard v(verrou);
            // The rows are served for the first page; a read at a further offset gets an empty
            // array, which marks the end of the list.
            if (q.requete.find("offset=0") != std::string::npos) {
                for (const auto& [projet, rangs] : fichiers) {
                    if (q.requete.find("eq." + projet) != std::string::npos) {
                        lignes = rangs;
                    }
                }
            }
            rep.set_content(lignes.dump(), "application/json");
        });
        serveur.route("POST", "/api/depot/([^/]+)/init", [this](const auto& q, auto& rep) {
            Script script;
            json init = json::parse(q.corps);
            {
                std::lock_guard v(verrou);
                inits.push_back(init);
                if (!scripts.empty()) {
                    script = std::move(scripts.front());
                    scripts.pop_front();
                }
            }
            // An empty Script still uses up its turn in the queue and falls through to the default
            // answer. That is how script({}) lets the first opening succeed and aims the next
            // script at the second one. The script runs after the lock is released.
            if (script) {
                script(init, rep);
            } else {
                rep.set_content(R"({"simple":true})", "application/json");
            }
        });
        serveur.route("POST", "/api/depot/([^/]+)", [this](const auto& q, auto& rep) {
            {
                std::lock_guard v(verrou);
                deposes_max = std::max(deposes_max, ++deposes_en_cours);
            }
            if (pendant_depot) {
                pendant_depot();
            }
            std::lock_guard v(verrou);
            --deposes_en_cours;
            // The deposit is matched with the latest opening, whatever its project. This holds as
            // long as an opening and its deposit are not interleaved with those of another file.
            rep.set_content(stocker(q.captures.at(0), inits.back()).dump(), "application/json");
        });
        // Chunks are acknowledged without being kept: the row is made at "fin" from the name, size
        // and fingerprint announced in the opening.
        serveur.route("PUT", "/api/depot/([^/]+)/morceau",
                      [](const auto&, auto& rep) { rep.set_content("{}", "application/json"); });
        serveur.route("POST", "/api/depot/([^/]+)/fin", [this](const auto& q, auto& rep) {
            std::lock_guard v(verrou);
            rep.set_content(stocker(q.captures.at(0), inits.back()).dump(), "application/json");
        });
    }

    // The deposit as the service records it; under `verrou`.
    json stocker(const std::string& projet, const json& init) {
        auto& rangs = fichiers[projet];
        std::string id = init.value("fileId", "");
        int version = 1;
        // A known fileId raises that row's version, so f-con at version 2 becomes 3. An absent,
        // empty or unknown one makes a new row named f-1, f-2 and so on. The fingerprint sent back
        // is the announced one, which is what confirms the upload.
        auto rang = std::find_if(rangs.begin(), rangs.end(),
                                 [&](const json& r) { return !id.empty() && r["id"] == id; });
        if (rang != rangs.end()) {
            version = (*rang)["current_version"].get<int>() + 1;
            *rang = fichier_site(id, init["nom"], version, init["octets"]);
        } else {
            id = fmt::format("f-{}", ++numero);
            rangs.push_back(fichier_site(id, init["nom"], 1, init["octets"]));
        }
        return {{"fileId", id},
                {"version", version},
                {"sha256", init["sha256"]},
                {"octets", init["octets"]}};
    }

    void script(Script s) {
        std::lock_guard v(verrou);
        scripts.push_back(std::move(s));
    }
    void service(const std::string& projet, json rang) {
        std::lock_guard v(verrou);
        fichiers[projet].push_back(std::move(rang));
    }

    // A file of the project's folder, last written ten minutes ago.
    fs::path ecrire(const std::string& nom, const std::string& contenu,
                    const std::string& projet = "Brume") {
        const auto f = temporaire.ecrire(fs::path("Suivi") / projet / nom, contenu);
        dater(f, std::chrono::system_clock::now() - 10min);
        return f;
    }
    // The registry knows the file as version `version` of `id`, with another content.
    void connu(const fs::path& f, const std::string& id, std::uint32_t version) {
        // The snapshot is left as it is: the change goes into a copy, and fusionner() receives
        // both. The fingerprint "ancienne", the size 1 and the time 1 do not fit the file on disk,
        // so it counts as changed here. The version then decides: equal to the service's it is a
        // modification, lower it is a conflict.
        const auto vu = registre::lire(essai.appli);
        registre::Registre copie;
        copie.projets = vu->projets;
        copie.fichiers = vu->fichiers;
        copie.fichiers[f.string()] = {id, PROJET, version, "ancienne", 1, 1, "poste"};
        registre::fusionner(essai.appli, vu, std::move(copie));
    }
    std::optional<registre::Fiche> fiche(const fs::path& f) {
        const auto vu = registre::lire(essai.appli);
        const auto it = vu->fichiers.find(f.string());
        return it == vu->fichiers.end() ? std::nullopt : std::optional(it->second);
    }

    // Starts the task and returns its future at once, so a test can have several calls under way
    // or act while one runs. monter() and etat() below wait for the result instead.
    template <class T> std::future<T> lancer(boost::asio::awaitable<T> tache) {
        return essais_service::demarrer(*essai.runtime, std::move(tache));
    }
    Resultat<BilanMontee> monter() { return lancer(monter_projet(essai.appli, ORG, PROJET)).get(); }
    Resultat<json> etat(const std::string& projet = PROJET) {
        return lancer(etat_projet(essai.appli, projet)).get();
    }

    std::vector<std::string> noms_evenements() {
        std::lock_guard v(verrou);
        std::vector<std::string> n;
        for (const auto& [nom, charge] : evenements) {
            // The state event is kept by name alone, the others with their content. nlohmann::json
            // sorts object keys, hence "fait", "projet", "total" in the expected texts whatever
            // the order they were sent in.
            n.push_back(nom == EVENEMENT_ETAT ? nom : fmt::format("{} {}", nom, charge.dump()));
        }
        return n;
    }
    std::size_t lectures(const std::string& table) {
        std::size_t n = 0;
        for (const auto& q : serveur.requetes()) {
            n += q.chemin == "/rest/v1/" + table;
        }
        return n;
    }
};

TEST(LigneAMonter, SelonLEtatEtLeFichierDeLaLigne) {
    using E = EtatFichierActivite;
    const std::optional<std::string> ici = "/s/a.wav";
    const std::optional<std::string> f = "f-1";
    struct Cas {
        E etat;
        std::optional<std::string> chemin, fichier;
        std::optional<FichierAMonter> attendu;
    };
    // A line goes up when it has a path here and its state is to send, modified or in conflict.
    // The last two must also name the service file they replace: modified without one gives
    // nothing, and neither does a line to send without a path.
    const Cas cas[] = {
        {E::a_envoyer, ici, std::nullopt, FichierAMonter{"/s/a.wav", "a.wav", std::nullopt}},
        {E::modifie, ici, f, FichierAMonter{"/s/a.wav", "a.wav", f}},
        {E::conflit, ici, f, FichierAMonter{"/s/a.wav", "a.wav", f}},
        {E::modifie, ici, std::nullopt, std::nullopt},
        {E::a_envoyer, std::nullopt, std::nullopt, std::nullopt},
        {E::suivi, ici, f, std::nullopt},
        {E::envoye, ici, f, std::nullopt},
        {E::a_recevoir, ici, f, std::nullopt},
        {E::hors_site, ici, f, std::nullopt},
    };
    for (const auto& c : cas) {
        FichierActivite l;
        l.nom = "a.wav";
        l.chemin = c.chemin;
        l.fichier = c.fichier;
        l.etat = c.etat;
        EXPECT_EQ(ligne_a_monter(l), c.attendu) << nom_etat(c.etat);
    }
}

TEST(MonterProjet, NeufModifieEtEnConflitPuisPlusRienAEnvoyer) {
    Site s;
    const auto neuf = s.ecrire("a-neuf.wav", "neuf");
    const auto modifie = s.ecrire("b-mod.wav", "modifie ici");
    const auto conflit = s.ecrire("c-con.wav", "en conflit");
    // Both sides know version 1 of f-mod, so the local change is a plain modification. For f-con
    // the registry knows 1 and the service is at 2, which makes a conflict.
    s.service(PROJET, fichier_site("f-mod", "b-mod.wav", 1, 3));
    s.service(PROJET, fichier_site("f-con", "c-con.wav", 2, 3));
    s.connu(modifie, "f-mod", 1);
    s.connu(conflit, "f-con", 1);

    auto bilan = s.monter();
    ASSERT_TRUE(bilan) << bilan.error();
    // One new file and two versions; the bytes are the contents' lengths, "neuf" 4, "modifie ici"
    // 11 and "en conflit" 10, 25 together.
    EXPECT_EQ(*bilan, (BilanMontee{1, 2, 4 + 11 + 10}));
    EXPECT_EQ(json_bilan(*bilan), R"({"nouveaux":1,"versions":2,"octets":25})");
    ASSERT_EQ(s.inits.size(), 3U);
    EXPECT_FALSE(s.inits[0].contains("fileId"));
    EXPECT_EQ(s.inits[1]["fileId"], "f-mod");
    EXPECT_EQ(s.inits[2]["fileId"], "f-con");
    EXPECT_EQ(s.inits[0]["nature"], "piste");

    // Versions come from the service's answer, not from adding one to the registry's: f-con was
    // known here as 1 and ends at 3, because the service already held 2. The zero before "poste"
    // is a placeholder, filled in the loop with the file's real modification time.
    const std::pair<fs::path, registre::Fiche> attendus[] = {
        {neuf, {"f-1", PROJET, 1, *empreinte::calculer(neuf, 4), 4, 0, "poste"}},
        {modifie, {"f-mod", PROJET, 2, *empreinte::calculer(modifie, 11), 11, 0, "poste"}},
        {conflit, {"f-con", PROJET, 3, *empreinte::calculer(conflit, 10), 10, 0, "poste"}},
    };
    for (auto [chemin, attendu] : attendus) {
        attendu.modifie = *depot::modifie_le(chemin);
        EXPECT_EQ(s.fiche(chemin), attendu) << chemin;
        EXPECT_TRUE(importation::est_importe(s.essai.appli, attendu.empreinte)) << chemin;
    }
    // One progress event per file, then a single state event at the end. These files go up in one
    // request, so no "montee-octets" event appears.
    EXPECT_EQ(
        s.noms_evenements(),
        (std::vector<std::string>{R"(montee {"fait":1,"projet":")" + PROJET + R"(","total":3})",
                                  R"(montee {"fait":2,"projet":")" + PROJET + R"(","total":3})",
                                  R"(montee {"fait":3,"projet":")" + PROJET + R"(","total":3})",
                                  "velk-bureau-etat"}));
    EXPECT_EQ(s.essai.lignes("« a-neuf.wav » déposé : {\"fileId\":\"f-1\""), 1U);
    EXPECT_EQ(s.essai.lignes(
                  fmt::format("montée projet {} : 1 neuf(s), 2 version(s) — 25 octets", PROJET)),
              1U);

    // Everything is on the service now: nothing is sent, logged or emitted.
    const auto journal = s.essai.journal();
    bilan = s.monter();
    ASSERT_TRUE(bilan) << bilan.error();
    EXPECT_EQ(*bilan, BilanMontee{});
    EXPECT_EQ(s.inits.size(), 3U);
    EXPECT_EQ(s.evenements.size(), 4U);
    EXPECT_EQ(s.essai.journal(), journal);
}

TEST(MonterProjet, MorceauxRepriseVersionDisparueEtFichierChangePendantLEnvoi) {
    Site s;
    const auto gros = s.ecrire("a-gros.wav", std::string(10, 'x'));
    const auto disparu = s.ecrire("b-disparu.wav", "version");
    const auto change = s.ecrire("c-change.wav", "change");
    s.service(PROJET, fichier_site("f-parti", "b-disparu.wav", 1, 3));
    s.connu(disparu, "f-parti", 1);
    // Chunks of 4 bytes, the first already held by the service.
    s.script([](const json&, httplib::Response& r) {
        // Ten bytes in chunks of 4 make three: 4, 4 and 2. With chunk 1 held and 4 bytes received,
        // the upload resumes at byte 4 with chunk 2.
        r.set_content(R"({"envoiId":"e-1","tailleMorceau":4,"morceauxTotal":3,"recu":4,)"
                      R"("morceaux":[1]})",
                      "application/json");
    });
    s.script([](const json&, httplib::Response& r) {
        r.status = 404;
        r.set_content(R"({"error":"Fichier introuvable"})", "application/json");
    });
    int depots = 0;
    // This hook sees single-request deposits alone. The big file goes through the chunk routes and
    // the 404 ends an opening without a deposit, so the first call is b-disparu.wav and the second
    // c-change.wav, which grows by one byte while it is being sent.
    s.pendant_depot = [&] {
        if (++depots == 2) {
            std::ofstream(change, std::ios::app) << "!";
        }
    };

    auto bilan = s.monter();
    ASSERT_TRUE(bilan) << bilan.error();
    // a-gros.wav and c-change.wav are new. b-disparu.wav still counts as a version, although the
    // service had lost its file and stored it under a new identifier. The bytes are 10 + 7: the
    // file changed during its deposit adds none, in line with the size 0 in its record.
    EXPECT_EQ(*bilan, (BilanMontee{2, 1, 10 + 7}));
    // Four openings for three files: after the 404 on f-parti, the same file is opened again
    // without a fileId. As a-gros.wav took f-1, it becomes f-2.
    ASSERT_EQ(s.inits.size(), 4U);
    EXPECT_EQ(s.inits[1]["fileId"], "f-parti");
    EXPECT_FALSE(s.inits[2].contains("fileId"));
    EXPECT_EQ(s.fiche(disparu)->fichier, "f-2");
    const auto fiche = s.fiche(change);
    ASSERT_TRUE(fiche);
    // The deposit is recorded, but with a zero size and time, so the record does not pass for a
    // description of the 7 bytes now on disk.
    EXPECT_EQ(fiche->taille, 0U);
    EXPECT_EQ(fiche->modifie, 0U);
    EXPECT_EQ(s.essai.lignes("« a-gros.wav » reprend à l'octet 4 : 1 morceaux sur 3 déjà reçus "
                             "par le site"),
              1U);
    const auto noms = s.noms_evenements();
    ASSERT_GE(noms.size(), 3U);
    // Progress counts the chunk already held: chunk 2 ends at byte 8 and chunk 3 at byte 10. No
    // event is sent for chunk 1, and the file's "montee" event follows its last chunk.
    EXPECT_EQ(noms[0], R"(montee-octets {"envoye":8,"n":2,"nom":"a-gros.wav","octets":10})");
    EXPECT_EQ(noms[1], R"(montee-octets {"envoye":10,"n":3,"nom":"a-gros.wav","octets":10})");
    EXPECT_TRUE(noms[2].starts_with("montee {\"fait\":1,"));
}

TEST(MonterProjet, ReponsesSansIdentifiantOuSansVersion) {
    Site s;
    const auto sans_id = s.ecrire("a.wav", "a");
    const auto sans_version = s.ecrire("b.wav", "b");
    const auto reponse = [](json corps) {
        return [corps](const json& init, httplib::Response& r) {
            json c = corps;
            // The answer has to repeat the announced fingerprint, or the upload would count as
            // failed. With aEnvoyer false it is complete at the opening and no deposit follows.
            c["sha256"] = init["sha256"];
            c["aEnvoyer"] = false;
            r.set_content(c.dump(), "application/json");
        };
    };
    s.script(reponse({{"fileId", ""}, {"version", 4}}));
    s.script(reponse({{"fileId", "f-9"}, {"version", -2}}));

    auto bilan = s.monter();
    ASSERT_TRUE(bilan) << bilan.error();
    // Both files count, 1 + 1 bytes. Without an identifier there is nothing to record, so a.wav
    // gets neither a registry entry nor an import mark; a version below 1 is recorded as 1 for
    // b.wav.
    EXPECT_EQ(*bilan, (BilanMontee{2, 0, 2}));
    EXPECT_FALSE(s.fiche(sans_id));
    EXPECT_FALSE(importation::est_importe(s.essai.appli, *empreinte::calculer(sans_id, 1)));
    ASSERT_TRUE(s.fiche(sans_version));
    EXPECT_EQ(s.fiche(sans_version)->version, 1U);
}

TEST(MonterProjet, UneReponseDUneAutreEmpreinteNeCompteNiNeNoteLEnvoi) {
    Site s;
    const auto premier = s.ecrire("a.wav", "a");
    const auto second = s.ecrire("b.wav", "b");
    s.script({});
    const std::string autre(64, '0');
    s.script([&](const json&, httplib::Response& r) {
        r.set_content(
            json{{"fileId", "f-9"}, {"version", 1}, {"sha256", autre}, {"aEnvoyer", false}}.dump(),
            "application/json");
    });
    auto bilan = s.monter();
    ASSERT_FALSE(bilan);
    EXPECT_EQ(bilan.error(), "Le site n'a pas confirmé l'envoi de « b.wav ».");
    EXPECT_TRUE(s.fiche(premier));
    EXPECT_FALSE(s.fiche(second));
    EXPECT_FALSE(importation::est_importe(s.essai.appli, *empreinte::calculer(second, 1)));
    EXPECT_EQ(s.essai.lignes("« b.wav » : le site a gardé l'empreinte " + autre + " au lieu de " +
                             std::string(s.inits[1]["sha256"]) + ", l'envoi compte comme raté"),
              1U);
    EXPECT_EQ(s.essai.lignes("« b.wav » déposé"), 0U);
    EXPECT_EQ(s.essai.lignes("neuf(s)"), 0U);

    // Sent again, it goes as a new version of the service file that holds the wrong content.
    bilan = s.monter();
    ASSERT_TRUE(bilan) << bilan.error();
    ASSERT_EQ(s.inits.size(), 3U);
    // The fake site's rows contain no f-9 and the registry has no entry for b.wav, so this
    // identifier can only come from the refused answer of the first run. Three openings in total
    // also show that a.wav was not sent again.
    EXPECT_EQ(s.inits[2]["fileId"], "f-9");
    EXPECT_TRUE(s.fiche(second));
}

TEST(MonterProjet, LeDeuxiemeDeTroisEchoueEtLaCommandeLeNoteEtLeRaccourcit) {
    Site s;
    const auto premier = s.ecrire("a.wav", "a");
    const auto second = s.ecrire("b.wav", "b");
    s.ecrire("c.wav", "c");
    s.script({});
    s.script([](const json&, httplib::Response& r) {
        r.status = 403;
        r.set_content(R"({"error":"non"})", "application/json");
    });

    const auto reponse =
        s.essai.panneau("activite_monter", json{{"org", ORG}, {"projet", PROJET}}.dump());
    ASSERT_FALSE(reponse);
    // The caller gets the short sentence, while the log line checked next adds the failed request
    // in brackets.
    EXPECT_EQ(reponse.error(), "Ce projet ne t'est pas ouvert.");
    EXPECT_EQ(s.essai.lignes(
                  fmt::format("montée projet {} : Ce projet ne t'est pas ouvert. [POST ", PROJET)),
              1U);
    // The run stops at the first failure: c.wav is never opened. What went up before it stays
    // recorded, and the one event is a.wav's progress, with neither a state event nor a summary
    // line.
    EXPECT_EQ(s.inits.size(), 2U);
    EXPECT_TRUE(s.fiche(premier));
    EXPECT_FALSE(s.fiche(second));
    EXPECT_EQ(s.essai.lignes("neuf(s)"), 0U);
    EXPECT_EQ(s.noms_evenements().size(), 1U);

    // The site's own window is refused before anything is done.
    EXPECT_EQ(s.essai.site("activite_monter", json{{"org", ORG}, {"projet", PROJET}}.dump()),
              essais_commandes::refus(essais_commandes::REFUS_SITE));
    EXPECT_EQ(s.inits.size(), 2U);
}

TEST(MonterProjet, ProjetHorsDeLActivite) {
    Site s;
    // A well-formed identifier that the site's project list does not contain, so the refusal
    // concerns membership of the activity and not the shape of the text.
    auto r = s.lancer(monter_projet(s.essai.appli, ORG, "0b000000-0000-4000-8000-00000000000f"));
    EXPECT_EQ(r.get(), Resultat<BilanMontee>(Echec(std::string(PROJET_HORS_ACTIVITE))));
}

TEST(MonterProjet, DeuxAppelsPourUnProjetDeposentChaqueCheminLUnApresLAutre) {
    Site s;
    s.ecrire("a.wav", "a");
    // The first deposit waits until the second call has read the project's files too.
    std::atomic<bool> a_retenir = true;
    s.pendant_depot = [&] {
        // exchange() returns the old value and clears it in one step, so the wait happens in one
        // deposit and the later one passes straight through.
        if (a_retenir.exchange(false)) {
            essais_service::attendre_que([&] { return s.lectures("files") >= 2; });
        }
    };
    auto premier = s.lancer(monter_projet(s.essai.appli, ORG, PROJET));
    auto second = s.lancer(monter_projet(s.essai.appli, ORG, PROJET));
    ASSERT_TRUE(premier.get());
    ASSERT_TRUE(second.get());
    ASSERT_EQ(s.inits.size(), 2U);
    EXPECT_FALSE(s.inits[0].contains("fileId"));
    // The second call sends the same path again, now as a version of f-1, the identifier given by
    // the first call's deposit. With deposes_max at 1, the two deposits did not overlap.
    EXPECT_EQ(s.inits[1]["fileId"], "f-1");
    EXPECT_EQ(s.deposes_max, 1);
}

TEST(MonterProjet, UnFichierTenuOuvertEnEcritureAttendPuisArreteLaCourse) {
    const auto depart = std::chrono::system_clock::now();
    socle::horloge::Manuelle manuelle(depart);
    Site s;
    const auto libre = s.ecrire("a.wav", "a");
    const auto tenu = s.ecrire("b.wav", "b");
    Ecrivain ecrivain(tenu);
    // The test means nothing unless the platform reports the open writer, so it stops here if the
    // probe does not see it.
    ASSERT_TRUE(essais_service::attendre_que([&] { return plateforme::ouvert_en_ecriture(tenu); }))
        << "the read-lease probe cannot see the writer here";
    dater(tenu, depart - 10s);
    auto r = s.lancer(monter_projet(s.essai.appli, ORG, PROJET));
    // Written again every minute by its holder: still not ready after 1,800 s.
    essais_service::conduire(
        manuelle, [&] { return essais_service::pret(r); }, 60s, 1,
        [&](int) { dater(tenu, socle::horloge::mur() + 60s - 10s); });
    // 60 s − 10 s sets the file's time 50 s ahead of the clock, which makes it 10 s old once the
    // next one-minute step has passed. The file therefore looks freshly written throughout.
    EXPECT_EQ(r.get(), Resultat<BilanMontee>(Echec(std::string("« b.wav » est encore en cours "
                                                               "d'écriture."))));
    EXPECT_TRUE(s.fiche(libre));
    // The held file makes the run fail before its opening is sent; a.wav, sent earlier, keeps its
    // record.
    EXPECT_EQ(s.inits.size(), 1U);
}

// --- The state of one project ---

TEST(ReponseEtat, OctetPourOctet) {
    // Without a followed project the answer has the same five keys, with null, empty and false
    // values, so a reader need not test for their presence.
    EXPECT_EQ(
        reponse_etat("p", nullptr).dump(),
        R"({"chemin":null,"comptes":{},"fichiers":{},"locaux":[],"projet":"p","suivi":false})");
    ProjetActivite p;
    p.id = "p";
    p.present = true;
    p.chemin = "/s/Brume";
    // Two copies share f-1, one followed and one modified. The counts take both, but "fichiers"
    // has one entry per service file and shows "modifie". The file without an identifier cannot
    // appear there and goes to "locaux" with its name, subfolder and state.
    FichierActivite a{
        "a.wav", std::nullopt, "/s/Brume/a.wav", "f-1", "suivi", 1, EtatFichierActivite::suivi};
    FichierActivite b{"b.wav",   "Stems", "/s/Brume/Stems/b.wav",      "f-1",
                      "modifié", 1,       EtatFichierActivite::modifie};
    FichierActivite c{"c.wav",     "Stems", "/s/Brume/Stems/c.wav",        std::nullopt,
                      "à envoyer", 1,       EtatFichierActivite::a_envoyer};
    p.fichiers = {a, b, c};
    p.comptes = compter_par_etat(p.fichiers);
    EXPECT_EQ(reponse_etat("p", &p).dump(),
              R"({"chemin":"/s/Brume","comptes":{"a_envoyer":1,"modifie":1,"suivi":1},)"
              R"("fichiers":{"f-1":"modifie"},)"
              R"("locaux":[{"etat":"a_envoyer","nom":"c.wav","sous_dossier":"Stems"}],)"
              R"("projet":"p","suivi":true})");
}

TEST(EtatProjet, DeuxDemandesUnSeulArbreEtUneTroisiemeAttendLeVerrou) {
    Site s;
    s.ecrire("a.wav", "a");
    s.ecrire("z.wav", "z", "Ardoise");
    // The files of the first tree come only once all three requests are in.
    std::atomic<bool> ouvert = false;
    s.avant_fichiers = [&] { essais_service::attendre_que([&] { return ouvert.load(); }); };
    auto a = s.lancer(etat_projet(s.essai.appli, PROJET));
    auto b = s.lancer(etat_projet(s.essai.appli, PROJET));
    auto c = s.lancer(etat_projet(s.essai.appli, AUTRE));
    // Three listings of the project, two of the first tree's activity; the other two requests
    // make no tree of their own while it runs.
    ASSERT_TRUE(essais_service::attendre_que(
        [&] { return s.lectures("projects") >= 3 + 2 && s.fichiers_lus >= 1; }));
    // Waits 300 ms for something that must not happen: a sixth project listing or a second folder
    // read would mean that another tree had started beside the first.
    EXPECT_FALSE(essais_service::attendre_que(
        [&] { return s.lectures("projects") > 5 || s.lectures("file_folders") > 1; }, 300ms));
    EXPECT_EQ(s.fichiers_lus, 1);
    // Has to come before the first get(): the tree that `a` waits for is itself held back by this
    // flag.
    ouvert = true;
    const auto ra = a.get();
    ASSERT_TRUE(ra) << ra.error();
    EXPECT_EQ(b.get(), ra);
    const auto rc = c.get();
    ASSERT_TRUE(rc) << rc.error();
    EXPECT_EQ((*ra)["locaux"].size(), 1U);
    EXPECT_EQ((*rc)["locaux"][0]["nom"], "z.wav");
    // One files read for Brume, shared by the first two requests, and one for Ardoise once its
    // turn came.
    EXPECT_EQ(s.fichiers_lus, 2);

    // Reused within 60 s; after this program's own upload, computed afresh.
    ASSERT_TRUE(s.etat());
    EXPECT_EQ(s.fichiers_lus, 2);
    ASSERT_TRUE(s.monter()); // its tree reads both projects' files
    EXPECT_EQ(s.fichiers_lus, 4);
    const auto apres = s.etat();
    ASSERT_TRUE(apres);
    // The upload's own tree took the count from 2 to 4. The fifth read shows that the tree kept
    // from before the upload is no longer used, although less than 60 s may have passed.
    EXPECT_EQ(s.fichiers_lus, 5);
    EXPECT_EQ((*apres)["fichiers"], json({{"f-1", "envoye"}}));
}

TEST(EtatProjet, UnArbreSertCinquanteNeufSecondesPleines) {
    socle::horloge::Manuelle manuelle;
    Site s;
    s.ecrire("a.wav", "a");
    ASSERT_TRUE(s.etat());
    manuelle.avancer(59'999ms);
    ASSERT_TRUE(s.etat());
    EXPECT_EQ(s.fichiers_lus, 1);
    // 59,999 ms + 1 ms is exactly 60 s, and at that age the tree is already too old: the limit
    // itself is excluded.
    manuelle.avancer(1ms);
    ASSERT_TRUE(s.etat());
    EXPECT_EQ(s.fichiers_lus, 2);
}

TEST(EtatProjet, SansDossierSuiviOuAvecUnIdentifiantHorsForme) {
    Site s;
    // Replaces the folder list written by the Site constructor, so the project exists on the
    // service but is followed nowhere on this computer.
    s.essai.dossier.ecrire("activites.json", "{}");
    auto r = s.etat();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, reponse_etat(PROJET, nullptr));
    // Without a followed folder the answer needs no tree, so files, folders and memberships are
    // left unread.
    EXPECT_EQ(s.lectures("files") + s.lectures("file_folders") + s.lectures("organization_members"),
              0U);

    const auto avant = s.serveur.requetes().size();
    EXPECT_EQ(s.etat("a&b"), Resultat<json>(Echec(std::string(PROJET_HORS_LISTE))));
    EXPECT_EQ(s.etat("0b000000-0000-4000-8000-00000000000f"),
              Resultat<json>(Echec(std::string(PROJET_HORS_LISTE))));
    // One request for two refusals: "a&b", whose "&" would start a new query parameter, is turned
    // down before anything is sent, while the well-formed identifier has to be looked up once.
    EXPECT_EQ(s.serveur.requetes().size(), avant + 1);
}

} // namespace
} // namespace velk::activite
