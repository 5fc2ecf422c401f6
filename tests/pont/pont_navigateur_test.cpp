/*
 * Sends whole requests to the browser route and checks the reply, the address given to the fake
 * shell and the journal together. A body passes three gates in turn: it parses as JSON, its url is
 * text holding an absolute address, and that address is a YouTube video. Past them the address is
 * opened and the reply is an empty 204; a refusal is a 400 that opens nothing and writes no
 * navigation line. Each table row gets a new bridge, so its counts belong to that request alone.
 */
#include <gtest/gtest.h>

#include "outils_pont.hpp"

namespace velk::pont {
namespace {

using essais_pont::demande;
using essais_pont::Pont;

constexpr const char* ADRESSE = "velk-bureau://localhost/navigateur";

TEST(RouteDuNavigateur, SeuleUneVideoPartDansLeNavigateur) {
    struct Cas {
        std::string corps;
        int statut;
        std::string reponse;
        std::string ouverte; // "" when nothing may be opened
    };
    // For text that does not parse whole, such as an empty body or a good object followed by x.
    // "[]" does parse, so it is refused one gate later, for having no url.
    const std::string ILLISIBLE = R"({"erreur":"Corps illisible : un objet JSON est attendu."})";
    const std::string PAS_URL = R"({"erreur":"url : l'adresse d'une vidéo YouTube."})";
    // For addresses that parse but are no video: another host, the ftp scheme, or an id of ten
    // characters where the accepted rows have eleven.
    const std::string PAS_VIDEO =
        R"({"erreur":"Seule une vidéo YouTube peut partir dans le navigateur."})";
    // With url given twice the last one counts, so the shorts address is dropped for the live one.
    // Scheme and host come out in lower case; id, query and fragment keep their bytes.
    const std::vector<Cas> cas = {
        {"", 400, ILLISIBLE, ""},
        {R"({"url":"https://youtu.be/dQw4w9WgXcQ"} x)", 400, ILLISIBLE, ""},
        {"[]", 400, PAS_URL, ""},
        {R"({"url":12})", 400, PAS_URL, ""},
        {R"({"url":"pas une adresse"})", 400, PAS_URL, ""},
        {R"({"url":"//youtu.be/dQw4w9WgXcQ"})", 400, PAS_URL, ""},
        {R"({"url":"https://www.youtube.com/watch?v=dQw4w9WgXc"})", 400, PAS_VIDEO, ""},
        {R"({"url":"ftp://www.youtube.com/watch?v=dQw4w9WgXcQ"})", 400, PAS_VIDEO, ""},
        {R"({"url":"https://velk.fr/watch?v=dQw4w9WgXcQ"})", 400, PAS_VIDEO, ""},
        // The whole address goes, query included, as the URL parser normalises it.
        {R"({"url":"https://youtu.be/dQw4w9WgXcQ?t=42&si=x%2Fy%26z%3D1"})", 204, "",
         "https://youtu.be/dQw4w9WgXcQ?t=42&si=x%2Fy%26z%3D1"},
        {R"({"url":"HTTPS://WWW.YouTube.COM/watch?v=dQw4w9WgXcQ#t=3"})", 204, "",
         "https://www.youtube.com/watch?v=dQw4w9WgXcQ#t=3"},
        {R"({"url":"https://music.youtube.com/shorts/dQw4w9WgXcQ","url":"https://m.youtube.com/live/dQw4w9WgXcQ"})",
         204, "", "https://m.youtube.com/live/dQw4w9WgXcQ"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.corps);
        Pont p;
        const auto r = p.envoyer(demande("POST", ADRESSE, essais_pont::SITE, c.corps));
        EXPECT_EQ(r.statut, c.statut);
        EXPECT_EQ(r.corps, c.reponse);
        const auto ouvertes = p.essai.coquille.adresses_ouvertes();
        if (c.ouverte.empty()) {
            EXPECT_TRUE(ouvertes.empty());
            EXPECT_EQ(p.lignes("navigation :"), 0U);
        } else {
            // Comparing the whole list also catches an address opened twice.
            EXPECT_EQ(ouvertes, std::vector<std::string>{c.ouverte});
            EXPECT_EQ(p.lignes("navigation :"), 1U);
        }
    }
}

TEST(RouteDuNavigateur, LeJournalEtUnNavigateurQuiNeSOuvrePas) {
    Pont p;
    const std::string corps = R"({"url":"https://youtu.be/dQw4w9WgXcQ?t=42"})";
    (void)p.envoyer(demande("POST", ADRESSE, essais_pont::SITE, corps));
    EXPECT_EQ(p.lignes("navigation : https://youtu.be/dQw4w9WgXcQ part dans le navigateur (le "
                       "lecteur du site la joue déjà)"),
              1U);
    EXPECT_EQ(p.lignes("pont : POST navigateur depuis https://velk.fr → 204 (0 octets)"), 1U);

    // The shell's own reason ends up in the sentence sent to the page, after the colon, with 500
    // instead of 400 because the request itself was good.
    p.essai.coquille.echouer("ouvrir_adresse", "aucun navigateur");
    const auto r = p.envoyer(demande("POST", ADRESSE, essais_pont::SITE, corps));
    EXPECT_EQ(r.statut, 500);
    EXPECT_EQ(r.corps, R"({"erreur":"Le navigateur n'a pas pu s'ouvrir : aucun navigateur"})");
}

} // namespace
} // namespace velk::pont
