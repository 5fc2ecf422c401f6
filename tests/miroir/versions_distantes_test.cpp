/*
 * Checks which files brought back from the service may be given back to the cloud: those whose
 * current version on the service is identical to the local copy. The first test feeds rows
 * straight to the index of versions. The others write local files with their links, let a local
 * server answer from the rows in `service`, and record the ids asked for in `lots` and the files
 * given back in `rendus`. The replacement that gives files back must be in place before a pass,
 * otherwise the pass asks nothing.
 */
#include "miroir/versions_distantes.hpp"

#include <algorithm>
#include <cctype>
#include <regex>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "etat/json.hpp"
#include "etat/registre.hpp"
#include "miroir/etat_miroir.hpp"
#include "miroir/faits.hpp"
#include "miroir/rapatries.hpp"
#include "plateforme/remplacements.hpp"
#include "soutien/appli_essai.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/empreinte_essai.hpp"
#include "soutien/executer.hpp"
#include "soutien/serveur_essai.hpp"

namespace velk::miroir {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string uuid(int n) {
    return fmt::format("00000000-0000-4000-8000-{:012d}", n);
}

// A live row whose current version is 2. Version 1 is a decoy with size 1 and hash "x", so code
// that took the first entry would find a mismatch. Tests that alter the current version reach it
// at index 1 of `file_versions`.
json ligne(const std::string& id, std::uint64_t taille, const std::string& empreinte) {
    return {{"id", id},
            {"current_version", 2},
            {"deleted_at", nullptr},
            {"file_versions",
             {{{"version_no", 1}, {"size_bytes", 1}, {"contenu_sha256", "x"}},
              {{"version_no", 2}, {"size_bytes", taille}, {"contenu_sha256", empreinte}}}}};
}

// Each row has its own id, so the result shows which rows were dropped: one bad row is skipped
// without losing the others.
TEST(IndexVersions, SeuleLaVersionCouranteUtilisableEntre) {
    const std::vector<json> lignes = {
        ligne("a", 4, "aa"),
        // No "current_version", or one that is not a non-negative integer: version 1.
        {{"id", "b"},
         {"file_versions", {{{"version_no", 1}, {"size_bytes", 5}, {"contenu_sha256", "bb"}}}}},
        {{"id", "c"},
         {"current_version", -2},
         {"file_versions", {{{"version_no", 1}, {"size_bytes", 6}, {"contenu_sha256", "cc"}}}}},
        // The current version is missing from the list.
        {{"id", "d"},
         {"current_version", 3},
         {"file_versions", {{{"version_no", 1}, {"size_bytes", 6}, {"contenu_sha256", "dd"}}}}},
        // Deleted.
        {{"id", "e"},
         {"deleted_at", "2026-01-01"},
         {"file_versions", {{{"version_no", 1}, {"size_bytes", 6}, {"contenu_sha256", "ee"}}}}},
        // Unusable members.
        {{"id", 7},
         {"file_versions", {{{"version_no", 1}, {"size_bytes", 6}, {"contenu_sha256", "ff"}}}}},
        {{"id", "g"},
         {"file_versions", {{{"version_no", 1}, {"size_bytes", -6}, {"contenu_sha256", "gg"}}}}},
        {{"id", "h"},
         {"file_versions", {{{"version_no", 1}, {"size_bytes", 6}, {"contenu_sha256", nullptr}}}}},
        {{"id", "i"}, {"file_versions", "pas une liste"}},
        // Of two entries for the current version, the first.
        {{"id", "j"},
         {"file_versions",
          {{{"version_no", 1}, {"size_bytes", 8}, {"contenu_sha256", "j1"}},
           {{"version_no", 1}, {"size_bytes", 9}, {"contenu_sha256", "j2"}}}}},
    };
    // Row a gives size 4 and "aa" from version 2, not the decoy of version 1. Row c falls back
    // from -2 to version 1, while d, which asks for a version 3 it does not list, gets no fallback
    // and is dropped.
    EXPECT_EQ(
        index_versions(lignes),
        (IndexVersions{{"a", {4, "aa"}}, {"b", {5, "bb"}}, {"c", {6, "cc"}}, {"j", {8, "j1"}}}));
}

// Files brought back under a mirrored root, linked by the mirror journal, and a stand-in "files"
// table that answers with the rows of `service`.
class VersionsDistantes : public ::testing::Test {
protected:
    // The list of brought-back files is forgotten around each test, so that files noted by one do
    // not become candidates in the next.
    void SetUp() override {
        oublier_rapatries();
        serveur.route("GET", "/rest/v1/files", [this](const auto& q, httplib::Response& r) {
            // Picks the ids out of the query by their form, so the answer does not depend on how
            // the filter around them is written. They keep the order in which they were asked.
            static const std::regex motif(
                "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
            std::vector<std::string> ids;
            for (std::sregex_iterator i(q.requete.begin(), q.requete.end(), motif), fin; i != fin;
                 ++i) {
                ids.push_back(i->str());
            }
            // Recorded before the failure is decided, so a lot that fails still counts as asked.
            lots.push_back(ids);
            // Lots are numbered from 1 here because the current one has just been added; the
            // default 0 therefore matches none.
            if (lots.size() == lot_en_echec) {
                r.status = 503;
                return;
            }
            json lignes = json::array();
            for (const auto& id : ids) {
                // An id without a row is left out of the answer, with no error, as a filtered
                // query on a table would do.
                if (service.contains(id)) {
                    lignes.push_back(service[id]);
                }
            }
            r.set_content(lignes.dump(), "application/json");
        });
    }
    void TearDown() override { oublier_rapatries(); }

    // A brought-back file linked to `id`; the service holds it identical unless told otherwise.
    fs::path rapatrie(const std::string& relatif, const std::string& id, bool au_service = true) {
        // The content includes the path, so files at different paths have different hashes and a
        // row cannot match the wrong file.
        const auto chemin = local.ecrire(relatif, "contenu de " + relatif);
        // The whole list is written again at each call, which keeps the links of the files added
        // before. The link and the note that the file was brought back are separate records, and a
        // candidate needs both.
        faits.push_back({chemin.string(), fs::file_size(chemin), 0, id});
        ecrire_faits(essai, faits);
        noter_rapatrie(essai, chemin);
        if (au_service) {
            service[id] =
                ligne(id, fs::file_size(chemin), soutien::sha256("contenu de " + relatif));
        }
        return chemin;
    }
    std::uint64_t passer() { return soutien::executer(versions_distantes(essai, contexte)); }
    // Stands in for the platform call: it notes the path and reports success, leaving the file on
    // disk. `passer` counts these successes.
    plateforme::Remplacements nuage() {
        plateforme::Remplacements r;
        r.rendre_au_nuage = [this](const fs::path& chemin) {
            rendus.push_back(chemin);
            return true;
        };
        return r;
    }

    soutien::AppliEssai essai;
    soutien::DossierTemporaire local;
    soutien::ServeurEssai serveur;
    // Built from the server's address, so `serveur` must stay declared above it: members are
    // initialised in the order of their declaration.
    ContexteRest contexte{serveur.adresse("/rest/v1"), "cle", "jeton", 0, serveur.adresse()};
    std::vector<Fait> faits;
    json service = json::object();
    std::vector<std::vector<std::string>> lots;
    std::size_t lot_en_echec = 0;
    std::vector<fs::path> rendus;
};

// 85 files make lots of 40, 40 and 5. The second fails, so 40 + 5 = 45 are given back, and the
// third lot is still asked after the failure.
TEST_F(VersionsDistantes, LotsDeQuaranteEtUnLotEnEchecNeRetireQueLeSien) {
    for (int i = 0; i < 85; ++i) {
        rapatrie(fmt::format("Clients/P{}/f.wav", i), uuid(i));
    }
    // Without a way to give files back, nothing is asked, counted or written.
    EXPECT_EQ(passer(), 0U);
    EXPECT_TRUE(lots.empty());
    EXPECT_EQ(essai.journal().find("rendus au nuage"), std::string::npos);

    // The pass above asked nothing, so `lots` is still empty and 2 means the second lot of the
    // next pass.
    lot_en_echec = 2;
    const plateforme::PoseRemplacements pose(nuage());
    EXPECT_EQ(passer(), 45U);
    ASSERT_EQ(lots.size(), 3U);
    EXPECT_EQ(lots[0].size(), 40U);
    EXPECT_EQ(lots[1].size(), 40U);
    EXPECT_EQ(lots[2].size(), 5U);
    EXPECT_EQ(rendus.size(), 45U);
    EXPECT_NE(essai.journal().find(
                  "miroir : 45 fichier(s) déjà montés et identiques sur le site, rendus au nuage"),
              std::string::npos);
}

// One file meets every condition and each of the others misses one, so a count of 1 shows that
// each condition is checked.
TEST_F(VersionsDistantes, SeulUnFichierIdentiqueEtLieEstRendu) {
    const auto bon = rapatrie("C/P/bon.wav", uuid(1));
    rapatrie("C/P/majuscules.wav", uuid(2));
    // A reference into the row, so the assignment below changes what the server answers. The hash
    // keeps its value but is in capitals: the comparison is exact and the file stays.
    auto& empreinte = service[uuid(2)]["file_versions"][1]["contenu_sha256"];
    std::string majuscules = empreinte;
    std::ranges::transform(majuscules, majuscules.begin(),
                           [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    empreinte = majuscules;
    rapatrie("C/P/taille.wav", uuid(3));
    service[uuid(3)]["file_versions"][1]["size_bytes"] = 1;
    rapatrie("C/P/supprime.wav", uuid(4));
    service[uuid(4)]["deleted_at"] = "2026-02-01";
    rapatrie("C/P/pas-un-id.wav", "pas-un-identifiant");
    rapatrie("C/P/vide.wav", "vide");
    // The link and the note remain while the file itself is gone from the disk.
    fs::remove(rapatrie("C/P/parti.wav", uuid(5)));
    // Linked but never brought back.
    const auto ici = local.ecrire("C/P/ici.wav", "ici");
    faits.push_back({ici.string(), 3, 0, uuid(6)});
    ecrire_faits(essai, faits);

    const plateforme::PoseRemplacements pose(nuage());
    EXPECT_EQ(passer(), 1U);
    EXPECT_EQ(rendus, std::vector<fs::path>{bon});
    ASSERT_EQ(lots.size(), 1U);
    // Files 2, 3 and 4 are asked for because their difference shows only in the service's answer.
    // Files 5 and 6 are ruled out locally, one missing from the disk and one not noted as brought
    // back.
    EXPECT_EQ(lots[0], (std::vector<std::string>{uuid(1), uuid(2), uuid(3), uuid(4)}));
}

// While Live has a set open, the files of that set's project must stay on disk. If the open set is
// unknown, every file is kept; if Live is absent, all three are candidates.
TEST_F(VersionsDistantes, LiveEcarteLeProjetDeSonSetOuTout) {
    // No link at all: nothing asked.
    {
        const plateforme::PoseRemplacements pose(nuage());
        EXPECT_EQ(passer(), 0U);
        EXPECT_TRUE(lots.empty());
    }

    // The mirrored root is what lets a path be cut into root, folder and project: with
    // Clients/Demo/Demo.als open, everything under Clients/Demo is held back.
    EtatMiroir etat;
    etat.org = "org-1";
    etat.racine = local.chemin().string();
    etat.actif = true;
    enregistrer_etat(essai, etat);
    (void)registre::lire(essai);
    // Solo sits directly under the root, one level too high for the folder and project rule, so
    // its registry entry is what marks it as a project.
    ASSERT_TRUE(registre::modifier(essai, [&](registre::Registre& r) {
        r.projets[(local / "Solo").string()] = uuid(90);
        return true;
    }));
    const auto demo = rapatrie("Clients/Demo/Audio/voix.wav", uuid(1));
    const auto autre = rapatrie("Clients/Autre/voix.wav", uuid(2));
    const auto solo = rapatrie("Solo/voix.wav", uuid(3));

    // Inside a project under the root (root, folder, project) or a registered project folder.
    EXPECT_EQ(candidats_au_nuage(essai, live::Ouvert{(local / "Clients/Demo/Demo.als").string()}),
              (std::vector<CandidatNuage>{{autre, uuid(2)}, {solo, uuid(3)}}));
    // With the set of Solo open, its own file drops out and the two projects under Clients become
    // candidates again.
    EXPECT_EQ(candidats_au_nuage(essai, live::Ouvert{(local / "Solo/Solo.als").string()}),
              (std::vector<CandidatNuage>{{demo, uuid(1)}, {autre, uuid(2)}}));
    EXPECT_EQ(candidats_au_nuage(essai, live::Absent{}).size(), 3U);
    EXPECT_TRUE(candidats_au_nuage(essai, live::Inconnu{}).empty());

    // Live runs and its set cannot be told: no request at all.
    plateforme::Remplacements r = nuage();
    // A process named "Live" is reported with nothing to tell which set it has open, which puts
    // the pass in the unknown case tested just above.
    r.noms_de_processus = [] { return std::optional<std::vector<std::string>>{{"Live"}}; };
    const plateforme::PoseRemplacements pose(r);
    EXPECT_EQ(passer(), 0U);
    EXPECT_TRUE(lots.empty());
}

} // namespace
} // namespace velk::miroir
