// Bringing a project down, against a fake site that serves one activity's hosted database, the
// read addresses and a storage of file contents.

#include "activites/descente_projet.hpp"

#include <fstream>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include "activites/montee.hpp"
#include "commandes/panneau_essai.hpp"
#include "etat/empreinte.hpp"
#include "etat/json.hpp"
#include "etat/registre.hpp"
#include "etat/registre_essai.hpp"
#include "service/config.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/serveur_essai.hpp"

namespace velk::activite {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const std::string ORG = "0a000000-0000-4000-8000-000000000001";
const std::string PROJET = "0b000000-0000-4000-8000-000000000001";

// Points both the site's address and the base domain at the local test server. The port is known
// only once that server exists.
soutien::OptionsAppliEssai options(const soutien::ServeurEssai& serveur) {
    auto o = essais_service::options_site(fmt::format("https://localhost:{}", serveur.port()));
    o.reglages.domaine_base = fmt::format("localhost:{}", serveur.port());
    return o;
}

// One activity with the project "Brume" followed in a folder of this computer; each service
// file's content is served at a read address of the same server.
struct Site {
    // The server comes before the application because the application's options read its port. Its
    // certificate covers both host names used here.
    soutien::ServeurEssai serveur{
        soutien::AutoriteEssai::principale().emettre({"abc.localhost", "localhost"}, {})};
    essais_commandes::Panneau essai{options(serveur)};
    soutien::DossierTemporaire temporaire;
    const fs::path sons = temporaire / "Suivi";
    // The path only. The constructor creates the followed folder above it but not this one, so a
    // test that needs local files makes it first.
    const fs::path projet = sons / "Brume";

    // Guards the rows, the contents and the recorded events, which the server's handlers and the
    // event listeners touch while the test waits on its own thread.
    std::mutex verrou;
    json rangs = json::array();
    std::map<std::string, std::string> contenus;
    std::vector<std::pair<std::string, json>> evenements;
    // Read without the lock, so it is set before the descent starts and left alone until it ends.
    std::function<void(const std::string&)> pendant_lecture; // runs before a content is served
    std::set<std::string> refuses;                           // files whose read fails
    bool cache_vide_a_l_annonce = false;

    Site() {
        registre::essai::Reglages r;
        r.refuser_fil = true;
        registre::essai::regler(essai.appli, r);
        // The "abc" kept here also appears in the name of the session cookie below, so the two are
        // changed together.
        essai.appli.etat<config::Cle>().paire = config::CleGardee{"abc", "cle"};
        essai.coquille.ajouter_cookie(essais_service::cookie(
            "sb-abc-auth-token", essais_service::valeur_session(essais_service::jeton_pour(7200)),
            "localhost"));
        fs::create_directories(sons);
        // A single pair whose first item is a string makes the JSON library build an object, here
        // the activity's id mapped to its folder.
        essai.dossier.ecrire("activites.json", json{{ORG, sons.string()}}.dump());
        for (const auto nom : {EVENEMENT_DESCENTE, EVENEMENT_ETAT}) {
            essai.coquille.ecouter(std::string(nom), [this, nom](const std::string& charge) {
                std::lock_guard v(verrou);
                if (nom == EVENEMENT_ETAT) {
                    // Looks at the cache at the very moment of the announcement. A listener that
                    // reloads the project then must not be served the old tree.
                    cache_vide_a_l_annonce = arbre_en_cache(PROJET) == nullptr;
                }
                evenements.emplace_back(nom, json::parse(charge));
            });
        }
        serveur.repondre("GET", "/rest/v1/organization_members", 200,
                         json::array({{{"org_id", ORG},
                                       {"role", "membre"},
                                       {"organizations", {{"id", ORG}, {"name", "Label"}}}}})
                             .dump());
        serveur.repondre("GET", "/rest/v1/projects", 200,
                         json::array({{{"id", PROJET},
                                       {"org_id", ORG},
                                       {"title", "Brume"},
                                       {"created_at", "2024-01-01T00:00:00Z"},
                                       {"organizations", {{"name", "Label"}}}}})
                             .dump());
        serveur.repondre("GET", "/rest/v1/file_folders", 200, "[]");
        serveur.repondre("GET", "/rest/v1/bookings", 200, "[]");
        serveur.repondre("GET", "/rest/v1/booking_projects", 200, "[]");
        // The rows are served for offset 0 and an empty list for later offsets, so a reader that
        // asks page after page comes to an end.
        serveur.route("GET", "/rest/v1/files", [this](const auto& q, auto& rep) {
            std::lock_guard v(verrou);
            const bool premiere = q.requete.find("offset=0") != std::string::npos;
            rep.set_content(premiere ? rangs.dump() : "[]", "application/json");
        });
        // Stands for the site's read address service: the file's id comes in, and a URL on this
        // same server comes back, handled by the route below.
        serveur.route("POST", "/api/lire-fichier", [this](const auto& q, auto& rep) {
            const std::string id = json::parse(q.corps).at("fileId").template get<std::string>();
            rep.set_content(
                json{{"url", fmt::format("https://localhost:{}/stock/{}", serveur.port(), id)}}
                    .dump(),
                "application/json");
        });
        serveur.route("GET", "/stock/(.+)", [this](const auto& q, auto& rep) {
            const std::string id = q.captures.at(0);
            // Called before the lock is taken, so that a hook can use the helpers that lock the
            // same mutex. Since the content has not been sent yet, whatever the hook does falls
            // between the plan and the placing of the file.
            if (pendant_lecture) {
                pendant_lecture(id);
            }
            std::lock_guard v(verrou);
            // The address itself was granted; it is the download of the content that fails.
            if (refuses.contains(id)) {
                rep.status = 404;
                return;
            }
            rep.set_content(contenus[id], "application/octet-stream");
        });
    }

    // Adds a file at the root of the project, with versions 1 up to the given one. They share the
    // size of the content and carry no fingerprint, so version 2 of a 13-byte text gives two
    // entries of 13 bytes.
    void service(const std::string& id, const std::string& nom, int version,
                 const std::string& contenu) {
        std::lock_guard v(verrou);
        contenus[id] = contenu;
        json versions = json::array();
        for (int n = 1; n <= version; ++n) {
            versions.push_back(
                {{"version_no", n}, {"size_bytes", contenu.size()}, {"empreinte", nullptr}});
        }
        rangs.push_back({{"id", id},
                         {"name", nom},
                         {"folder_id", nullptr},
                         {"current_version", version},
                         {"file_versions", versions}});
    }
    // The registry knows the local file as version `version` of `id`, as it is now.
    void connu(const std::string& nom, const std::string& id, std::uint32_t version) {
        const auto f = projet / nom;
        // The snapshot is left untouched and a changed copy is merged against it, which is how the
        // registry tells this edit from others.
        const auto vu = registre::lire(essai.appli);
        registre::Registre copie;
        copie.projets = vu->projets;
        copie.fichiers = vu->fichiers;
        // The file must already be there, since this call throws when it is missing. The
        // fingerprint is taken from its present content, so a later edit makes the record differ
        // from the disk.
        const auto taille = fs::file_size(f);
        copie.fichiers[f.string()] = {
            id, PROJET, version, empreinte::calculer(f, taille).value_or(""), taille, 1, "site"};
        registre::fusionner(essai.appli, vu, std::move(copie));
    }
    std::optional<registre::Fiche> fiche(const fs::path& f) {
        const auto vu = registre::lire(essai.appli);
        const auto it = vu->fichiers.find(f.string());
        return it == vu->fichiers.end() ? std::nullopt : std::optional(it->second);
    }
    Resultat<BilanDescente> descendre() {
        // Starts the task on the application's runtime and blocks the test until its result
        // arrives.
        return essais_service::demarrer(*essai.runtime, descendre_projet(essai.appli, ORG, PROJET))
            .get();
    }
    std::vector<std::string> noms_evenements() {
        std::lock_guard v(verrou);
        std::vector<std::string> n;
        for (const auto& [nom, charge] : evenements) {
            // The JSON library writes object keys in alphabetical order, so the text can be
            // compared directly: fait, then projet, then total.
            n.push_back(fmt::format("{} {}", nom, charge.dump()));
        }
        return n;
    }
    static std::string lire(const fs::path& f) { return soutien::DossierTemporaire::lire(f); }
};

const std::string QUAND_MOTIF = " (conflit, ";

// The single file of the folder whose name starts with `debut` and holds a conflict stamp.
std::optional<fs::path> copie_a_cote(const fs::path& dossier, const std::string& debut) {
    // Looks only at the folder's own entries, not deeper. A second match fails the test, since one
    // descent should leave at most one copy for a name.
    std::optional<fs::path> trouvee;
    for (const auto& e : fs::directory_iterator(dossier)) {
        const auto nom = e.path().filename().string();
        if (nom.starts_with(debut + QUAND_MOTIF)) {
            EXPECT_FALSE(trouvee) << nom;
            trouvee = e.path();
        }
    }
    return trouvee;
}

TEST(DescendreProjet, NeufDejaLaEtChangeIciPuisLAnnonceApresLOubliDuCache) {
    Site s;
    s.service("f1", "Kick.wav", 1, "kick du site");
    s.service("f2", "Basse.wav", 2, "basse du site");
    s.service("f3", "Voix.wav", 1, "voix");
    fs::create_directories(s.projet);
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // its fingerprint is taken.
    std::ofstream(s.projet / "Voix.wav") << "voix";
    s.connu("Voix.wav", "f3", 1);
    std::ofstream(s.projet / "Basse.wav") << "basse changée ici";
    s.connu("Basse.wav", "f2", 1);
    // Written after the record was made, so the fingerprint no longer matches. That is what turns
    // this file into a conflict instead of a replacement.
    std::ofstream(s.projet / "Basse.wav") << "basse changée encore";

    const auto bilan = s.descendre();
    ASSERT_TRUE(bilan) << bilan.error();
    // One received, one set aside, one already here. The bytes are those brought down in both
    // ways: 12 for Kick and 13 for Basse, 25 together.
    EXPECT_EQ(*bilan, (BilanDescente{1, 1, 1, 25}));
    EXPECT_EQ(Site::lire(s.projet / "Kick.wav"), "kick du site");
    EXPECT_EQ(Site::lire(s.projet / "Basse.wav"), "basse changée encore");
    const auto copie = copie_a_cote(s.projet, "Basse");
    ASSERT_TRUE(copie);
    EXPECT_EQ(Site::lire(*copie), "basse du site");
    // The record of the copy carries the site's id and version, so the file under its conflict
    // name is still known as version 2 of f2.
    const auto fiche = s.fiche(*copie);
    ASSERT_TRUE(fiche);
    EXPECT_EQ(fiche->fichier, "f2");
    EXPECT_EQ(fiche->version, 2u);
    EXPECT_EQ(fiche->origine, "site");
    EXPECT_EQ(fiche->taille, 13u);
    EXPECT_FALSE(fiche->empreinte.empty());
    const std::string projet = R"("projet":")" + PROJET + R"(")";
    // The total is 2 and not 3: a file already here is not counted as work. The state event comes
    // once, after the last progress event.
    EXPECT_EQ(s.noms_evenements(),
              (std::vector<std::string>{R"(descente {"fait":1,)" + projet + R"(,"total":2})",
                                        R"(descente {"fait":2,)" + projet + R"(,"total":2})",
                                        "velk-bureau-etat {" + projet + "}"}));
    EXPECT_TRUE(s.cache_vide_a_l_annonce);
}

TEST(DescendreProjet, ToutEstDejaLaSansEvenementDeDescente) {
    Site s;
    s.service("f1", "Kick.wav", 1, "kick");
    s.service("f2", "Voix.wav", 3, "voix");
    fs::create_directories(s.projet);
    std::ofstream(s.projet / "Kick.wav") << "kick";
    std::ofstream(s.projet / "Voix.wav") << "voix";
    s.connu("Kick.wav", "f1", 1);
    s.connu("Voix.wav", "f2", 3);
    const auto bilan = s.descendre();
    ASSERT_TRUE(bilan) << bilan.error();
    // With nothing to bring down there is no progress event, yet the state is still announced and
    // the journal still gets its summary line.
    EXPECT_EQ(*bilan, (BilanDescente{0, 0, 2, 0}));
    EXPECT_EQ(s.noms_evenements(),
              (std::vector<std::string>{R"(velk-bureau-etat {"projet":")" + PROJET + R"("})"}));
    EXPECT_NE(s.essai.journal().find("descente projet " + PROJET +
                                     " : 0 reçue(s), 0 en conflit, 2 déjà là — 0 octets"),
              std::string::npos);
}

TEST(DescendreProjet, UnDossierRenommeIciEstRetrouveEtRienNeDescendUneSecondeFois) {
    Site s;
    s.service("f1", "Kick.wav", 1, "kick");
    s.service("f2", "Brume.als", 1, "set");
    fs::create_directories(s.projet);
    std::ofstream(s.projet / "Kick.wav") << "kick";
    std::ofstream(s.projet / "Brume.als") << "set";
    s.connu("Kick.wav", "f1", 1);
    s.connu("Brume.als", "f2", 1);
    // Ties the folder itself to the project, besides the records of its files, so the registry
    // holds the old path in both places when the rename happens.
    registre::lier_dossier(s.essai.appli, s.projet, PROJET);
    // Renamed while the program was not watching: the registry still names the old folder.
    const auto ailleurs = s.sons / "Brume (ma version)";
    fs::rename(s.projet, ailleurs);

    const auto bilan = s.descendre();
    ASSERT_TRUE(bilan) << bilan.error();
    // Both files are recognised under the new path. Had the old path been kept, it would have been
    // created again and filled with second copies.
    EXPECT_EQ(*bilan, (BilanDescente{0, 0, 2, 0}));
    EXPECT_FALSE(fs::exists(s.projet));
    // The registry has moved to the new folder, both for the project and for the file checked
    // below.
    EXPECT_EQ(registre::lire(s.essai.appli)->projets.at(ailleurs.string()), PROJET);
    EXPECT_TRUE(s.fiche(ailleurs / "Kick.wav"));
}

TEST(DescendreProjet, UnFichierNoteAilleursIciNEstPasRecuUneSecondeFois) {
    Site s;
    s.service("f1", "Kick.wav", 1, "kick");
    s.service("f2", "Voix.wav", 1, "voix");
    fs::create_directories(s.projet / "Anciens");
    // Kept here under another place than the site's (moved by the user, the site not told yet).
    std::ofstream(s.projet / "Anciens/Kick.wav") << "kick";
    s.connu("Anciens/Kick.wav", "f1", 1);
    const auto bilan = s.descendre();
    ASSERT_TRUE(bilan) << bilan.error();
    // Kick is counted as already here thanks to its id, although the site places it at the root.
    // Only the 4 bytes of Voix come down.
    EXPECT_EQ(*bilan, (BilanDescente{1, 0, 1, 4}));
    EXPECT_FALSE(fs::exists(s.projet / "Kick.wav"));
    EXPECT_EQ(Site::lire(s.projet / "Voix.wav"), "voix");
}

TEST(DescendreProjet, LeTroisiemeDeCinqEchoueEtLesDeuxPremiersRestentNotes) {
    Site s;
    for (int i = 1; i <= 5; ++i) {
        s.service(fmt::format("f{}", i), fmt::format("P{}.wav", i), 1, fmt::format("piste {}", i));
    }
    // The files come down in the order of the list, so the refusal of the third leaves two
    // finished and two never begun.
    s.refuses.insert("f3");
    const auto bilan = s.descendre();
    ASSERT_FALSE(bilan);
    EXPECT_NE(bilan.error().find("404"), std::string::npos) << bilan.error();
    // Each file is recorded as it arrives and not at the end, so a failure keeps the work already
    // done and a new attempt can skip it.
    EXPECT_TRUE(s.fiche(s.projet / "P1.wav"));
    EXPECT_TRUE(s.fiche(s.projet / "P2.wav"));
    EXPECT_FALSE(s.fiche(s.projet / "P3.wav"));
    EXPECT_FALSE(fs::exists(s.projet / "P4.wav"));
    EXPECT_EQ(s.noms_evenements().size(), 2u); // two "descente", no announcement
    // The summary line belongs to a completed descent, so a failed one must not write it.
    EXPECT_EQ(s.essai.journal().find("descente projet"), std::string::npos);
}

TEST(DescendreProjet, CeQuiChangeOuApparaitPendantLaDescenteResteEtLaCopieArriveACote) {
    Site s;
    s.service("f1", "Basse.wav", 2, "basse v2");
    s.service("f2", "Neuf.wav", 1, "neuf du site");
    fs::create_directories(s.projet);
    std::ofstream(s.projet / "Basse.wav") << "basse v1";
    s.connu("Basse.wav", "f1", 1); // planned in place: same fingerprint, older version
    // The plan is already made when this runs. Basse was to be replaced in place and Neuf to be
    // created, and both places change just before the content arrives, so the decision has to be
    // checked again when the file is put down.
    s.pendant_lecture = [&](const std::string& id) {
        if (id == "f1") {
            std::ofstream(s.projet / "Basse.wav") << "basse éditée pendant";
        } else {
            std::ofstream(s.projet / "Neuf.wav") << "créé pendant";
        }
    };
    const auto bilan = s.descendre();
    ASSERT_TRUE(bilan) << bilan.error();
    // Both files were planned as received and end as conflicts: the tally follows what was done,
    // not what was planned.
    EXPECT_EQ(bilan->recus, 0u);
    EXPECT_EQ(bilan->conflits, 2u);
    EXPECT_EQ(Site::lire(s.projet / "Basse.wav"), "basse éditée pendant");
    EXPECT_EQ(Site::lire(s.projet / "Neuf.wav"), "créé pendant");
    const auto basse = copie_a_cote(s.projet, "Basse");
    const auto neuf = copie_a_cote(s.projet, "Neuf");
    ASSERT_TRUE(basse && neuf);
    EXPECT_EQ(Site::lire(*basse), "basse v2");
    EXPECT_EQ(Site::lire(*neuf), "neuf du site");
    ASSERT_TRUE(s.fiche(*neuf));
    // Only the copy beside it is recorded. The file created here stays unknown to the registry, so
    // it is not taken for the site's version.
    EXPECT_EQ(s.fiche(s.projet / "Neuf.wav"), std::nullopt);
}

TEST(DescendreProjet, DeuxDescentesALaFoisDonnentUneSeuleCopieJusteDeChaque) {
    Site s;
    s.service("f1", "Kick.wav", 1, "kick");
    s.service("f2", "Caisse.wav", 1, "caisse");
    // Both descents start before either result is awaited, and the project's folder does not exist
    // yet.
    auto a =
        essais_service::demarrer(*s.essai.runtime, descendre_projet(s.essai.appli, ORG, PROJET));
    auto b =
        essais_service::demarrer(*s.essai.runtime, descendre_projet(s.essai.appli, ORG, PROJET));
    const auto ra = a.get();
    const auto rb = b.get();
    ASSERT_TRUE(ra && rb);
    // Only the sums are fixed, because either descent may win. Two files and two descents give
    // four outcomes: two received and two found already here.
    EXPECT_EQ(ra->recus + rb->recus, 2u);
    EXPECT_EQ(ra->sautes + rb->sautes, 2u);
    EXPECT_EQ(ra->conflits + rb->conflits, 0u);
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(s.projet)) {
        ++n;
    }
    EXPECT_EQ(Site::lire(s.projet / "Kick.wav"), "kick");
    EXPECT_EQ(Site::lire(s.projet / "Caisse.wav"), "caisse");
    // A Backup folder may or may not be present beside the two files, so it is allowed for without
    // being required.
    EXPECT_EQ(n, 2u + (fs::exists(s.projet / "Backup") ? 1 : 0));
}

TEST(DescendreProjet, ChaqueAdresseDeLectureDemandeLaSessionDuMoment) {
    Site s;
    s.service("f1", "Kick.wav", 1, "kick");
    s.service("f2", "Caisse.wav", 1, "caisse");
    // Its lifetime differs from the one used in the fixture's cookie, which gives a different
    // token to compare.
    const std::string nouveau = essais_service::jeton_pour(3600);
    // The site's page renews the session while the first file comes down.
    s.pendant_lecture = [&](const std::string& id) {
        if (id == "f1") {
            // Uses the same cookie name and host as the fixture, so the renewed session takes the
            // place of the first one.
            s.essai.coquille.ajouter_cookie(essais_service::cookie(
                "sb-abc-auth-token", essais_service::valeur_session(nouveau), "localhost"));
        }
    };
    ASSERT_TRUE(s.descendre());
    std::vector<std::string> jetons;
    // Requests are listed in the order they arrived, so the first token goes with Kick and the
    // second with Caisse.
    for (const auto& q : s.serveur.requetes()) {
        if (q.chemin == "/api/lire-fichier") {
            jetons.push_back(q.entete("Authorization"));
        }
    }
    ASSERT_EQ(jetons.size(), 2u);
    EXPECT_NE(jetons[0], jetons[1]);
    // A token read once at the start of the descent would appear twice here and fail.
    EXPECT_EQ(jetons[1], "Bearer " + nouveau);
}

TEST(DescendreProjet, SansDossierSuivi) {
    Site s;
    // Replaces the fixture's file with an empty object, so the activity exists on the site but has
    // no folder on this computer. The descent must then return this fixed message.
    s.essai.dossier.ecrire("activites.json", "{}");
    EXPECT_EQ(s.descendre(), Resultat<BilanDescente>(Echec(std::string(SANS_DOSSIER_SUIVI))));
}

} // namespace
} // namespace velk::activite
