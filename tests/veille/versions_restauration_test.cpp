// A local file's versions listed and an earlier one put back beside it, against a fake site that
// serves the hosted database's file rows, the read addresses and the stored contents.

#include "veille/versions_fichier.hpp"

#include <ctime>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "activites/lecture_reprise.hpp"
#include "commandes/panneau_essai.hpp"
#include "etat/json.hpp"
#include "etat/registre.hpp"
#include "etat/registre_essai.hpp"
#include "ouvrir/descente.hpp"
#include "service/config.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/environnement.hpp"
#include "soutien/serveur_essai.hpp"

namespace velk::versions {
namespace {

using nlohmann::json;
using plateforme::ReponseCommande;
namespace fs = std::filesystem;

// Both addresses carry the port of the fake site, so the server must already exist when the
// options are built.
soutien::OptionsAppliEssai options(const soutien::ServeurEssai& serveur) {
    auto o = essais_service::options_site(fmt::format("https://localhost:{}", serveur.port()));
    o.reglages.domaine_base = fmt::format("localhost:{}", serveur.port());
    return o;
}

// The offset is added to the UTC instant: 13:05Z plus 3600 s gives 14:05. In the third case 23:30
// at -01:00 is 00:30Z the next day, so day and month both roll over. A date without a time yields
// nothing, like plain text. The first string of each pair is for display, and the second, free of
// slashes and colons, goes into file names.
TEST(DatesDeVersion, DeChaqueCoteDuChangementDHeureEtTexteIllisible) {
    using P = std::pair<std::string, std::string>;
    // Paris: +1 h in winter, +2 h in summer; the offset is the caller's.
    EXPECT_EQ(dates_de_version("2025-03-07T13:05:00Z", 3600), (P{"07/03 14:05", "07-03 14h05"}));
    EXPECT_EQ(dates_de_version("2025-07-01T12:00:00.5+00:00", 7200),
              (P{"01/07 14:00", "01-07 14h00"}));
    EXPECT_EQ(dates_de_version("2025-03-31T23:30:00-01:00", 0), (P{"01/04 00:30", "01-04 00h30"}));
    EXPECT_EQ(dates_de_version("hier soir", 3600), std::nullopt);
    EXPECT_EQ(dates_de_version("2025-03-07", 3600), std::nullopt);
}

// One service file "f1" with versions 3 (current), 2 and 1, the last dated in a form that does
// not read; each version's content is "v{n}".
struct Site {
    // Declared before the panel, whose options need its port. Members are destroyed in reverse
    // order, so the panel goes first, while the server is still there.
    soutien::ServeurEssai serveur{
        soutien::AutoriteEssai::principale().emettre({"abc.localhost", "localhost"}, {})};
    essais_commandes::Panneau essai{options(serveur)};
    soutien::DossierTemporaire temporaire;
    soutien::Environnement env;
    std::mutex verrou;
    std::vector<json> lectures; // bodies of the read address requests

    Site() {
        // Local time is pinned to UTC so that the 14:05Z rows below read 14h05 on any machine.
        // tzset makes the C library take up the new value.
        env.poser("TZ", "UTC0");
        ::tzset();
        registre::essai::Reglages r;
        r.refuser_fil = true;
        registre::essai::regler(essai.appli, r);
        essai.appli.etat<config::Cle>().paire = config::CleGardee{"abc", "cle"};
        // The cookie name contains the same "abc" as the key set just above and as the
        // certificate's host name.
        essai.coquille.ajouter_cookie(essais_service::cookie(
            "sb-abc-auth-token", essais_service::valeur_session(essais_service::jeton_pour(7200)),
            "localhost"));
        // Any identifier other than f1 gets an empty array, which is how a test stands in for a
        // file that is gone from the site.
        serveur.route("GET", "/rest/v1/files", [](const auto& q, auto& rep) {
            const bool connu = q.requete.find("id=eq.f1") != std::string::npos;
            rep.set_content(connu ? R"([{"current_version":3,"deleted_at":null}])" : "[]",
                            "application/json");
        });
        // The rows are the same whichever file is asked for. Versions 3 and 2 fall within the same
        // minute, so only their number tells their names apart. Version 1 lacks a size and has an
        // unreadable date, and the last row has no usable number and must be skipped.
        serveur.repondre(
            "GET", "/rest/v1/file_versions", 200,
            json::array(
                {{{"version_no", 3}, {"size_bytes", 2}, {"created_at", "2025-03-07T14:05:00Z"}},
                 {{"version_no", 2}, {"size_bytes", 2}, {"created_at", "2025-03-07T14:05:59Z"}},
                 {{"version_no", 1}, {"created_at", "le 1er mars"}},
                 {{"version_no", "x"}}})
                .dump());
        // Each request is recorded under the lock, then answered with an address that carries the
        // number asked for: version 3 gives /stock/v3.
        serveur.route("POST", "/api/lire-fichier", [this](const auto& q, auto& rep) {
            const json corps = json::parse(q.corps);
            {
                std::lock_guard v(verrou);
                lectures.push_back(corps);
            }
            rep.set_content(json{{"url", fmt::format("https://localhost:{}/stock/v{}",
                                                     serveur.port(), corps.value("versionNo", 0))}}
                                .dump(),
                            "application/json");
        });
        // The content served is the last part of the address, so the text of a restored copy
        // proves which version was fetched.
        serveur.route("GET", "/stock/(.+)", [](const auto& q, auto& rep) {
            rep.set_content(q.captures.at(0), "application/octet-stream");
        });
    }
    ~Site() { ::tzset(); }

    // Adds or replaces the entry for one path. The snapshot is copied, changed and merged back
    // with the snapshot as its base, instead of being edited in place.
    void noter(const fs::path& f, registre::Fiche fiche) {
        const auto vu = registre::lire(essai.appli);
        registre::Registre copie;
        copie.projets = vu->projets;
        copie.fichiers = vu->fichiers;
        copie.fichiers[f.string()] = std::move(fiche);
        registre::fusionner(essai.appli, vu, std::move(copie));
    }
    // Writes a local file holding "ici" and ties it to the service file f1. Since the site serves
    // "v" and a number, "ici" later shows that the original was left alone.
    fs::path connu(const std::string& relatif) {
        const auto f = temporaire.ecrire(relatif, "ici");
        noter(f, registre::Fiche{"f1", "p", 3, "", 3, 1, "poste"});
        return f;
    }
    // Goes through the panel command as a page would: the arguments are JSON text, and the reply
    // is JSON text or an error message.
    ReponseCommande restaurer(const fs::path& f, std::uint32_t no) {
        return essai.panneau("version_restaurer", json{{"chemin", f.string()}, {"no", no}}.dump());
    }
};

TEST(VersionRestaurer, ACoteDansBackupOuSansExtensionEtJamaisDeuxFois) {
    Site s;
    const auto basse = s.connu("Sons/Basse.wav");
    const auto morceau = s.connu("Sons/Morceau.als");
    const auto notes = s.connu("Sons/Notes");
    struct Cas {
        fs::path fichier;
        std::uint32_t no;
        std::string copie;
    };
    // A .wav copy lands beside its file, while the .als one goes into a Backup folder with square
    // brackets in its name. "Notes" has no extension to keep, and the unreadable date of version 1
    // leaves an empty place after "du".
    const Cas cas[] = {
        {basse, 3, "Sons/Basse (VELK version 3 du 07-03 14h05).wav"},
        {morceau, 2, "Sons/Backup/Morceau [version 2 du 07-03 14h05].als"},
        {notes, 1, "Sons/Notes (VELK version 1 du )"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.copie);
        const auto reponse = s.restaurer(c.fichier, c.no);
        ASSERT_TRUE(reponse) << reponse.error();
        const fs::path copie = s.temporaire / c.copie;
        // The reply is the copy's path as a JSON string, quotes included.
        EXPECT_EQ(*reponse, json(copie.string()).dump());
        EXPECT_EQ(soutien::DossierTemporaire::lire(copie), fmt::format("v{}", c.no));
        EXPECT_NE(
            s.essai.journal().find(fmt::format("versions : version {} de « {} » posée en « {} »",
                                               c.no, c.fichier.string(), copie.string())),
            std::string::npos);
        EXPECT_EQ(soutien::DossierTemporaire::lire(c.fichier), "ici");
    }
    // The version number is asked for.
    ASSERT_EQ(s.lectures.size(), 3u);
    EXPECT_EQ(s.lectures[0], (json{{"fileId", "f1"}, {"versionNo", 3}}));

    // Again: refused, the first copy kept as it is, nothing asked of the site.
    const fs::path premiere = s.temporaire / cas[0].copie;
    { std::ofstream(premiere) << "copie gardée"; }
    EXPECT_EQ(s.restaurer(basse, 3), ReponseCommande(std::unexpected(std::string(DEJA_A_COTE))));
    EXPECT_EQ(soutien::DossierTemporaire::lire(premiere), "copie gardée");
    // Still three requests: the taken name is noticed before a read address is asked for.
    EXPECT_EQ(s.lectures.size(), 3u);
}

// Two restorations of one version at once: the second, finished, finds its place taken at the
// last moment; it is refused and leaves no partial file behind.
TEST(VersionRestaurer, UnePlacePriseAuDernierMomentNeLaissePasDePartiel) {
    Site s;
    const auto basse = s.connu("Sons/Basse.wav");
    const fs::path copie = s.temporaire / "Sons/Basse (VELK version 3 du 07-03 14h05).wav";
    // The hook runs just before the copy takes its final name, and fills that name at this point.
    // An earlier check for an existing copy has therefore already passed.
    activite::avant_pose_pour_essai([&](const fs::path& place) {
        if (place == copie) {
            std::ofstream(place) << "l'autre restauration";
        }
    });
    const auto reponse = s.restaurer(basse, 3);
    // Cleared before the checks: the lambda refers to the local copie, which must not be used once
    // this test has ended.
    activite::avant_pose_pour_essai({});
    EXPECT_EQ(reponse, ReponseCommande(std::unexpected(std::string(DEJA_A_COTE))));
    EXPECT_EQ(soutien::DossierTemporaire::lire(copie), "l'autre restauration");
    EXPECT_FALSE(fs::exists(descente::chemin_partiel(copie)));
    // One request was made, so this refusal came after the download had begun, unlike the one for
    // a copy that already exists.
    EXPECT_EQ(s.lectures.size(), 1u);
}

TEST(VersionRestaurer, FichierInconnuVersionAbsenteOuFichierPlusSurLeSite) {
    Site s;
    // Written to disk but never entered in the registry.
    const auto inconnu = s.temporaire.ecrire("Sons/Inconnu.wav", "x");
    EXPECT_EQ(s.restaurer(inconnu, 1), ReponseCommande(std::unexpected(std::string(INCONNU))));
    const auto basse = s.connu("Sons/Basse.wav");
    // The file is known and on the site, but no row has the number 7.
    EXPECT_EQ(s.restaurer(basse, 7),
              ReponseCommande(std::unexpected(std::string(VERSION_DISPARUE))));
    // Rebinds the same path to f9, for which the site returns no file row. Version 1 is still in
    // the version rows, so the refusal has to come from the missing file.
    s.noter(basse, registre::Fiche{"f9", "p", 1, "", 3, 1, "poste"});
    EXPECT_EQ(s.restaurer(basse, 1), ReponseCommande(std::unexpected(std::string(PLUS_SUR_VELK))));
}

TEST(VersionsChoisir, ListeAnnulationEtFichierInconnu) {
    Site s;
    const auto basse = s.connu("Sons/Basse.wav");
    s.essai.coquille.repondre_fichiers(std::vector<plateforme::CheminChoisi>{basse});
    const auto reponse = s.essai.panneau("versions_choisir");
    ASSERT_TRUE(reponse) << reponse.error();
    // The ordered type keeps the keys as written, so the text comparison also fixes their order.
    // The row without a usable number is absent, an unreadable date is shown as received, and a
    // missing size becomes 0. Version 3 is marked current because it matches current_version.
    EXPECT_EQ(*reponse, nlohmann::ordered_json::parse(R"({"chemin":")" + basse.string() +
                                                      R"(","nom":"Basse.wav","versions":[
                  {"no":3,"quand":"07/03 14:05","taille":2,"courante":true},
                  {"no":2,"quand":"07/03 14:05","taille":2,"courante":false},
                  {"no":1,"quand":"le 1er mars","taille":0,"courante":false}]})")
                            .dump());

    // Closing the file dialog without a choice is a normal reply, the JSON null, and not an error.
    s.essai.coquille.repondre_fichiers(std::nullopt);
    EXPECT_EQ(s.essai.panneau("versions_choisir"), ReponseCommande("null"));

    const auto inconnu = s.temporaire.ecrire("Sons/Inconnu.wav", "x");
    s.essai.coquille.repondre_fichiers(std::vector<plateforme::CheminChoisi>{inconnu});
    // Listing an unregistered file is refused with a different message from the one used when
    // restoring.
    EXPECT_EQ(s.essai.panneau("versions_choisir"),
              ReponseCommande(std::unexpected(std::string(INCONNU_A_MONTRER))));
}

} // namespace
} // namespace velk::versions
