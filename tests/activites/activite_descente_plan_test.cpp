// The plan of a project brought down, on a temporary folder, and the conflict stamp.

#include "activites/descente_projet.hpp"

#include <ctime>

#include <gtest/gtest.h>

#include "etat/empreinte.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/environnement.hpp"

namespace velk::activite {
namespace {

namespace fs = std::filesystem;
using G = GenreDescente;

// The stamp is handed to the planner as text, so the expected names do not depend on the time of
// the run.
constexpr std::string_view QUAND = "2025-03-07 14h05";

// A registry entry of the case: for a local name, the service file it records, its version and
// whether its fingerprint is the one of the local file ("=") or another one.
struct Note {
    // The local name, relative to the project's folder. It need not exist on disk, which is how a
    // file deleted here is described.
    std::string nom;
    std::string fichier;
    std::uint32_t version;
    bool meme_empreinte;
};

struct Attendu {
    std::string chemin; // relative to the project's folder
    G genre;
};

// One situation: what is on disk, what the registry remembers and what the site lists. The
// expected entries stand in the same order as the site's files.
struct Cas {
    const char* titre;
    std::vector<std::string> locaux;   // files on disk, each holding its own name
    std::vector<std::string> dossiers; // folders on disk
    std::vector<Note> notes;
    std::vector<FichierSite> site;
    std::vector<Attendu> attendus;
};

// Fills only the fields these cases use and leaves the others of FichierSite at their defaults.
FichierSite site(std::string id, std::string nom, std::int32_t version,
                 std::optional<std::string> sous = std::nullopt) {
    FichierSite f;
    f.id = std::move(id);
    f.nom = std::move(nom);
    f.version = version;
    f.sous_dossier = std::move(sous);
    return f;
}

// The stamp goes before the extension. The constant must stay above the table, which copies it
// while the file's globals are being initialised in order.
const std::string CONFLIT = "Basse (conflit, 2025-03-07 14h05).wav";

// With a matching fingerprint the version decides: recorded 2 against 3 on the site is replaced in
// place, 3 against 3 is already here. A different fingerprint sends the site's copy aside even at
// equal versions, as does a local file that the registry does not know or ties to another id.
// Taken conflict names are numbered from (2), so with the plain one and (2) present the next is
// (3).
const Cas CAS[] = {
    {"rien ici", {}, {}, {}, {site("f1", "Basse.wav", 2)}, {{"Basse.wav", G::a_sa_place}}},
    {"inconnu du registre",
     {"Basse.wav"},
     {},
     {},
     {site("f1", "Basse.wav", 1)},
     {{CONFLIT, G::a_cote}}},
    {"noms de conflit pris",
     {"Basse.wav", CONFLIT, "Basse (conflit, 2025-03-07 14h05) (2).wav"},
     {},
     {},
     {site("f1", "Basse.wav", 1)},
     {{"Basse (conflit, 2025-03-07 14h05) (3).wav", G::a_cote}}},
    {"sans extension",
     {"Notes"},
     {},
     {},
     {site("f1", "Notes", 1)},
     {{"Notes (conflit, 2025-03-07 14h05)", G::a_cote}}},
    {"noté pour un autre fichier",
     {"Basse.wav"},
     {},
     {{"Basse.wav", "f9", 1, true}},
     {site("f1", "Basse.wav", 1)},
     {{CONFLIT, G::a_cote}}},
    {"déjà là",
     {"Basse.wav"},
     {},
     {{"Basse.wav", "f1", 3, true}},
     {site("f1", "Basse.wav", 3)},
     {{"Basse.wav", G::deja_la}}},
    {"même empreinte, version plus basse",
     {"Basse.wav"},
     {},
     {{"Basse.wav", "f1", 2, true}},
     {site("f1", "Basse.wav", 3)},
     {{"Basse.wav", G::a_sa_place}}},
    {"changé ici",
     {"Basse.wav"},
     {},
     {{"Basse.wav", "f1", 3, false}},
     {site("f1", "Basse.wav", 3)},
     {{CONFLIT, G::a_cote}}},
    {"effacé ici",
     {},
     {},
     {{"Basse.wav", "f1", 2, true}},
     {site("f1", "Basse.wav", 5)},
     {{"Basse.wav", G::a_sa_place}}},
    {"deux fichiers du site, un nom local",
     {},
     {},
     {},
     {site("f1", "Basse.wav", 1), site("f2", "Basse.wav", 1)},
     {{"Basse.wav", G::a_sa_place}, {CONFLIT, G::a_cote}}},
    {"sous-dossiers, noms vides sautés",
     {},
     {},
     {},
     {site("f1", "Basse.wav", 1, "Prises//Jour 1/")},
     {{"Prises/Jour 1/Basse.wav", G::a_sa_place}}},
    // A folder at the place has no fingerprint: the versions decide.
    {"illisible, version plus haute",
     {},
     {"Basse.wav"},
     {{"Basse.wav", "f1", 1, true}},
     {site("f1", "Basse.wav", 2)},
     {{CONFLIT, G::a_cote}}},
    {"illisible, même version",
     {},
     {"Basse.wav"},
     {{"Basse.wav", "f1", 2, true}},
     {site("f1", "Basse.wav", 2)},
     {{"Basse.wav", G::deja_la}}},
};

TEST(PlanDescente, ChaqueCas) {
    for (const auto& cas : CAS) {
        SCOPED_TRACE(cas.titre);
        soutien::DossierTemporaire t;
        const fs::path projet = t / "Projet";
        fs::create_directories(projet);
        for (const auto& nom : cas.locaux) {
            // The content is the name itself, so the length of the name is also the file size
            // given to the fingerprint below.
            t.ecrire(projet / nom, nom);
        }
        for (const auto& nom : cas.dossiers) {
            fs::create_directories(projet / nom);
        }
        registre::Registre copie;
        for (const auto& n : cas.notes) {
            registre::Fiche fiche;
            fiche.fichier = n.fichier;
            fiche.version = n.version;
            // With no readable file at the place, as for a deleted file or a folder, the
            // fingerprint falls back to empty text. The string of repeated letters stands for a
            // fingerprint that does not match the local file.
            fiche.empreinte = n.meme_empreinte
                                  ? empreinte::calculer(projet / n.nom, n.nom.size()).value_or("")
                                  : std::string(64, 'a');
            copie.fichiers.emplace(registre::cle_de(projet / n.nom), fiche);
        }
        const auto plan = plan_descente(projet, cas.site, copie, QUAND);
        // This has to stop the test on a mismatch, because the loop uses the same index in the
        // plan, the site's files and the expected entries.
        ASSERT_EQ(plan.size(), cas.attendus.size());
        for (std::size_t i = 0; i < plan.size(); ++i) {
            EXPECT_EQ(plan[i].fichier, cas.site[i].id);
            // The site's version is signed and the plan's is not, hence the cast; the table holds
            // only positive versions.
            EXPECT_EQ(plan[i].version, static_cast<std::uint32_t>(cas.site[i].version));
            EXPECT_EQ(plan[i].chemin, projet / cas.attendus[i].chemin) << i;
            EXPECT_EQ(plan[i].genre, cas.attendus[i].genre) << i;
        }
    }
}

TEST(HorodatageConflit, HeureLocaleDeParisDeChaqueCoteDuChangementEtUtcSansFuseau) {
    soutien::Environnement env;
    const auto a = [](std::time_t t) { return std::chrono::system_clock::from_time_t(t); };
    // Each change of TZ is followed by tzset, which makes the C library read the variable again.
    // The last pair does the same after the test's own values are withdrawn.
    env.poser("TZ", "Europe/Paris");
    ::tzset();
    EXPECT_EQ(horodatage_conflit(a(1741352700)), "2025-03-07 14h05"); // 13:05 UTC, winter
    EXPECT_EQ(horodatage_conflit(a(1751371200)), "2025-07-01 14h00"); // 12:00 UTC, summer
    env.poser("TZ", "UTC0");
    ::tzset();
    // The same instant as the winter case above: 14h05 in Paris, one hour ahead, becomes 13h05 in
    // UTC.
    EXPECT_EQ(horodatage_conflit(a(1741352700)), "2025-03-07 13h05");
    env.poser("TZ", nullptr);
    ::tzset();
}

TEST(BilanDescente, ClesDansLOrdre) {
    // The text is compared as it stands, so the order of the keys counts as well as their values.
    // Sorting them by name would put conflits first and fail.
    EXPECT_EQ(json_bilan(BilanDescente{1, 2, 3, 40}),
              R"({"recus":1,"conflits":2,"sautes":3,"octets":40})");
}

} // namespace
} // namespace velk::activite
