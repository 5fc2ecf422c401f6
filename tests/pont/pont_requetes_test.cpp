/*
 * Pins down what surrounds every route of the bridge: how an address becomes segments, who may
 * ask, which headers go out and what reaches the journal. For a request, the paint signal and the
 * preflight are settled first, then the origin, then the method, and only then the path, so a
 * request with several faults is answered for the earliest. The table sends whole requests through
 * one bridge, while other tests call segments, repondre and refuser directly. Replies are compared
 * as exact bytes, which makes key order and header order part of the contract.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "outils_pont.hpp"
#include "pont/pont.hpp"

namespace velk::pont {
namespace {

using essais_pont::entete;
using essais_pont::Pont;
using essais_pont::SITE;
using plateforme::ReponseSchema;

// Lower case on purpose for the comparisons below; dropping its first character or adding one
// takes it out of the UUID form.
const std::string ID = "0f8b6c2e-3a41-4d5e-9b7c-1a2b3c4d5e6f";
const std::string VERSION = R"({"application":"1.6.12","pont":10})";
const std::string INCONNUE = R"({"erreur":"Le pont VELK ne connaît pas cette demande."})";
const std::string METHODE = R"({"erreur":"Le pont VELK ne répond qu'aux lectures."})";
const std::string ORIGINE = R"({"erreur":"Le pont VELK n'est offert qu'à velk.fr."})";
// Differs from INCONNUE though both are 404: here the route and the identifier's form were
// accepted, and only the queue had no such entry.
const std::string HORS_FILE = R"({"erreur":"Cet envoi n'est plus dans la file."})";
const std::string RENDUS = R"({"erreur":"Les rendus automatiques sont mis de côté."})";

// A path that itself starts with a slash gives "localhost//version/", which the table uses to show
// that empty segments are dropped.
std::string adresse(std::string_view chemin) {
    return "velk-bureau://localhost/" + std::string(chemin);
}

// The flag cors says whether the reply names the site as allowed origin. It stays true on 404 and
// 405 for the site, so the page can read why it was refused, and is false on each 403.
TEST(CadreDuPont, UneDemandeDonneLeStatutLesEntetesEtLeCorpsDeSaRegle) {
    struct Cas {
        std::string methode;
        std::string adresse;
        std::optional<std::string> origine;
        int statut;
        bool cors;
        std::string corps;
    };
    // No Origin header at all, which is a different case from the empty origin tested further
    // down; both get 403 on version.
    const std::optional<std::string> sans;
    const std::string autre = "https://autre.fr";
    // The order of checks shows in pairs: PUT from another origin is 403 and not 405, and DELETE
    // on an unknown path is 405 and not 404. GET on "Peint" without an origin is 403, since only
    // the exact spelling skips the origin check.
    const std::vector<Cas> cas = {
        // The preflight, on any path, for the site only.
        {"OPTIONS", adresse("version"), SITE, 204, true, ""},
        {"OPTIONS", adresse("pas/une/route/connue"), SITE, 204, true, ""},
        {"OPTIONS", adresse("version"), autre, 403, false, ORIGINE},
        {"OPTIONS", adresse("envois/pause"), sans, 403, false, ORIGINE},
        // The paint signal: a GET of exactly "peint", whatever the origin.
        {"GET", adresse("peint"), sans, 204, false, ""},
        {"GET", adresse("peint"), autre, 204, false, ""},
        {"POST", adresse("peint"), SITE, 404, true, INCONNUE},
        {"GET", adresse("Peint"), SITE, 404, true, INCONNUE},
        {"GET", adresse("Peint"), sans, 403, false, ORIGINE},
        // One path, several spellings.
        {"GET", adresse("version"), SITE, 200, true, VERSION},
        {"GET", adresse("/version/"), SITE, 200, true, VERSION},
        {"GET", adresse("version?x=1#y"), SITE, 200, true, VERSION},
        {"GET", "velk-bureau://version", SITE, 200, true, VERSION},
        {"GET", "velk-bureau://LocalHost/version", SITE, 200, true, VERSION},
        {"GET", "velk-bureau://Velk-Bureau.localhost/version", SITE, 200, true, VERSION},
        {"get", adresse("version"), SITE, 200, true, VERSION},
        {"GET", "velk-bureau:version", SITE, 404, true, INCONNUE},
        {"GET", adresse(""), SITE, 404, true, INCONNUE},
        // Identifiers: the UUID form only; the queue compares them byte for byte.
        {"POST", adresse("envois/reessayer/" + ID), SITE, 404, true, HORS_FILE},
        {"POST", adresse("envois/reessayer/0F8B6C2E-3A41-4D5E-9B7C-1A2B3C4D5E6F"), SITE, 404, true,
         HORS_FILE},
        {"POST", adresse("envois/reessayer/" + ID.substr(1)), SITE, 404, true, INCONNUE},
        {"POST", adresse("envois/reessayer/" + ID + "0"), SITE, 404, true, INCONNUE},
        {"POST", adresse("envois/reessayer/0f8b6c2e3-a41-4d5e-9b7c-1a2b3c4d5e6f"), SITE, 404, true,
         INCONNUE},
        {"POST", adresse("envois/reessayer/0f8b6c2e-3a41-4d5e-9b7c-1a2b3c4d5e6g"), SITE, 404, true,
         INCONNUE},
        {"POST", adresse("envois/reessayer/" + ID + "/x"), SITE, 404, true, INCONNUE},
        // Methods.
        {"POST", adresse("version"), SITE, 405, true, METHODE},
        {"GET", adresse("envois/pause"), SITE, 405, true, METHODE},
        {"PUT", adresse("version"), SITE, 405, true, METHODE},
        {"DELETE", adresse("pas/connue"), SITE, 405, true, METHODE},
        {"PUT", adresse("version"), autre, 403, false, ORIGINE},
        // Origins: byte for byte, and only printable bytes are an origin at all.
        {"GET", adresse("version"), std::string(SITE) + "/", 403, false, ORIGINE},
        {"GET", adresse("version"), "https://VELK.fr", 403, false, ORIGINE},
        {"GET", adresse("version"), std::string(SITE) + "\t", 403, false, ORIGINE},
        {"GET", adresse("version"), "https://velk.fr\xC3\xA9", 403, false, ORIGINE},
        {"GET", adresse("version"), "", 403, false, ORIGINE},
        // Decoded segments: "%2F" stays inside its segment, bytes that are not UTF-8 match
        // nothing.
        {"GET", adresse("vers%69on"), SITE, 200, true, VERSION},
        {"POST", adresse("envois%2Fpause"), SITE, 404, true, INCONNUE},
        {"GET", adresse("version%FF"), SITE, 404, true, INCONNUE},
        {"POST", adresse("rendus/%FF"), SITE, 404, true, INCONNUE},
        // Renders are set aside; routes not served by this build stay unknown.
        {"GET", adresse("rendus"), SITE, 404, true, RENDUS},
        {"POST", adresse("rendus/" + ID), SITE, 404, true, RENDUS},
        {"POST", adresse("rendus/pas-un-projet"), SITE, 404, true, INCONNUE},
        {"GET", adresse("pas-une-route"), SITE, 404, true, INCONNUE},
    };
    // One bridge serves the whole table. Its queue stays empty, which is why a well-formed
    // identifier gets HORS_FILE.
    Pont p;
    for (const auto& c : cas) {
        SCOPED_TRACE(c.methode + " " + c.adresse + " depuis " + c.origine.value_or("(rien)"));
        // Each request carries the body "{}", reads and refusals included, so a body alone must
        // not change these answers.
        const auto r = p.envoyer(essais_pont::demande(c.methode, c.adresse, c.origine, "{}"));
        EXPECT_EQ(r.statut, c.statut);
        EXPECT_EQ(r.corps, c.corps);
        EXPECT_EQ(entete(r, "Access-Control-Allow-Origin"),
                  c.cors ? std::optional<std::string>(SITE) : std::nullopt);
        // An empty body must come without a Content-Type; the 204 replies rely on this.
        EXPECT_EQ(entete(r, "Content-Type").has_value(), !c.corps.empty());
        // These two are expected on refusals as well. Without Vary, a cache could give one
        // origin's answer to another.
        EXPECT_EQ(entete(r, "Cache-Control"), "no-store");
        EXPECT_EQ(entete(r, "Vary"), "Origin");
    }
}

TEST(CadreDuPont, LaVersionEtLePreflightOctetPourOctet) {
    Pont p;
    const auto version = p.envoyer(essais_pont::demande("GET", adresse("version")));
    EXPECT_EQ(version.statut, 200);
    EXPECT_EQ(version.corps, VERSION);
    // Compared position by position, so a header that is added, missing or moved fails the test.
    const std::vector<plateforme::Entete> attendues = {
        {"Cache-Control", "no-store"},
        {"Vary", "Origin"},
        {"Access-Control-Allow-Origin", SITE},
        {"Access-Control-Allow-Methods", "GET, POST"},
        {"Access-Control-Allow-Headers", "Content-Type"},
        {"Access-Control-Max-Age", "600"},
        {"Content-Type", "application/json; charset=utf-8"},
    };
    ASSERT_EQ(version.entetes.size(), attendues.size());
    for (std::size_t i = 0; i < attendues.size(); ++i) {
        EXPECT_EQ(version.entetes[i].nom, attendues[i].nom);
        EXPECT_EQ(version.entetes[i].valeur, attendues[i].valeur);
    }
    const auto preflight = p.envoyer(essais_pont::demande("OPTIONS", adresse("envois/pause")));
    // One header fewer than version, because a preflight has no body and so no Content-Type; that
    // leaves Max-Age as the last one.
    ASSERT_EQ(preflight.entetes.size(), attendues.size() - 1);
    EXPECT_EQ(preflight.entetes.back().nom, "Access-Control-Max-Age");
    // The site's origin as configured, port included; the refusal names its host alone.
    soutien::OptionsAppliEssai o;
    // The port counts in the allowed origin, since browsers compare scheme, host and port
    // together.
    o.reglages.adresse_site = "https://localhost:8443";
    soutien::AppliEssai local(o);
    EXPECT_EQ(phrase_origine(local.appli), "Le pont VELK n'est offert qu'à localhost.");
    // The last argument asks for the cross-origin headers; the missing value stands for a reply
    // without a body.
    EXPECT_EQ(entete(repondre(local.appli, 200, std::nullopt, true), "Access-Control-Allow-Origin"),
              "https://localhost:8443");
}

// Sorting by bytes puts capitals before lower case and accented letters last: "B" is 0x42, "b" is
// 0x62 and "é" starts with 0xC3. Likewise "_" (0x5F) comes before "a" (0x61).
TEST(CadreDuPont, LesClesSortentDansLOrdreDesOctetsEtUnTexteIllisibleDonne500) {
    soutien::AppliEssai essai(essais_pont::options_site());
    nlohmann::json v;
    v["z"] = 1;
    v["a"]["é"] = true;
    v["a"]["b"] = nullptr;
    v["a"]["B"] = "x";
    v["_"] = nlohmann::json::array({nlohmann::json{{"y", 2}, {"x", 1}}});
    EXPECT_EQ(repondre(essai.appli, 200, v, true).corps,
              R"({"_":[{"x":1,"y":2}],"a":{"B":"x","b":null,"é":true},"z":1})");
    // A reply that cannot be written is a failure, never an empty success.
    const auto r = refuser(essai.appli, 404, "\xFF", true);
    // The byte 0xFF can't occur in UTF-8, so the JSON writer refuses it. The requested 404 is
    // given up for a bare 500 without even the cross-origin headers.
    EXPECT_EQ(r.statut, 500);
    EXPECT_TRUE(r.entetes.empty());
    EXPECT_TRUE(r.corps.empty());
}

// The query and fragment are cut off first, then the path is split on slashes, and only then is
// each piece decoded. Decoding earlier would let "%2F" create a new segment.
TEST(CadreDuPont, LesSegmentsDUneAdresse) {
    using V = std::vector<std::string>;
    EXPECT_EQ(segments("velk-bureau://localhost//etat/%C3%A9t%C3%A9/?a=b/c#d/e"),
              (V{"etat", "été"}));
    // Three outcomes of decoding: "%2F" becomes a slash inside its segment, "%FF" is not UTF-8 and
    // gives an empty text that keeps its place, and incomplete escapes stay as written.
    EXPECT_EQ(segments("velk-bureau://localhost/%2F/%FF/%zz%4"), (V{"/", "", "%zz%4"}));
    EXPECT_EQ(segments("velk-bureau://etat/x"), (V{"etat", "x"}));
    EXPECT_EQ(segments("https://VELK-BUREAU.LOCALHOST/version"), (V{"version"}));
    // Only the host position is dropped when it reads localhost; the same word later in the path
    // is an ordinary segment.
    EXPECT_EQ(segments("velk-bureau://hote/localhost/x"), (V{"hote", "localhost", "x"}));
    EXPECT_EQ(segments("velk-bureau://localhost/localhost"), (V{"localhost"}));
    // Without "://" there is nothing to split, which explains the 404 for "velk-bureau:version" in
    // the table.
    EXPECT_EQ(segments("velk-bureau:/version"), V{});
    // The "://" inside the query must not be mistaken for the one after the scheme.
    EXPECT_EQ(segments("velk-bureau://localhost/version?x=://y"), V{"version"});
    EXPECT_EQ(segments("velk-bureau://"), V{});
}

TEST(JournalDuPont, UneLigneParCommandeEtRefusPasPourLesLecturesReussies) {
    Pont p;
    EXPECT_EQ(p.envoyer(essais_pont::demande("POST", adresse("envois/pause?a=%C3%A9#f"))).statut,
              200);
    // The query is written decoded, set apart by a blank. The size counts body bytes:
    // {"suspendu":true} is 17.
    EXPECT_EQ(p.lignes("pont : POST envois/pause ?a=é depuis https://velk.fr → 200 (17 octets)"),
              1U);
    // Successful reads with the exact method "GET" are not journaled; anything else is.
    (void)p.envoyer(essais_pont::demande("GET", adresse("version")));
    (void)p.envoyer(essais_pont::demande("GET", adresse("peint")));
    EXPECT_EQ(p.lignes("version depuis"), 0U);
    EXPECT_EQ(p.lignes("peint"), 0U);
    (void)p.envoyer(essais_pont::demande("get", adresse("version")));
    // The route accepts "get", but the exemption for reads compares the method exactly, so this
    // success is written down.
    EXPECT_EQ(p.lignes("pont : get version depuis https://velk.fr → 200 (34 octets)"), 1U);
    (void)p.envoyer(essais_pont::demande("GET", adresse("rendus?x=%FF"), "https://velk.fr\x01"));
    // An origin holding a control byte is logged as none, and a query that does not decode leaves
    // just its question mark. The 53 bytes include two for "à".
    EXPECT_EQ(p.lignes("pont : GET rendus ? depuis (sans origine) → 403 (53 octets)"), 1U);
    (void)p.envoyer(essais_pont::demande("OPTIONS", adresse("a/b/c/d")));
    EXPECT_EQ(p.lignes("pont : OPTIONS a/b/c/d depuis https://velk.fr → 204 (0 octets)"), 1U);

    // Decoded line breaks cannot make a request look like more journal lines.
    const auto avant = p.essai.journal();
    (void)p.envoyer(essais_pont::demande(
        "GET", adresse("x%0D%0A01/01 00:00:00 erreur : faux?y=%0Apanique : faux"), "https://a.fr"));
    // Keeps only what this request added, relying on the journal growing at its end.
    const auto apres = p.essai.journal().substr(avant.size());
    // The carriage return and the line feed each become one blank, hence the two blanks after "x"
    // in the expected text.
    EXPECT_EQ(std::count(apres.begin(), apres.end(), '\n'), 1) << apres;
    EXPECT_NE(apres.find("pont : GET x  01/01 00:00:00 erreur : faux ?y= panique : faux depuis"),
              std::string::npos)
        << apres;
}

TEST(JournalDuPont, LePremierRenduEstNoteUneSeuleFois) {
    Pont p;
    // The flag is global to the process and earlier requests for peint may have set it, so it must
    // be cleared before counting.
    affichage::PREMIER_RENDU.store(false);
    std::vector<std::future<std::optional<ReponseSchema>>> envois;
    for (int i = 0; i < 8; ++i) {
        // All eight requests are launched before the first is awaited, so they can overlap. The
        // flag has to be tested and set in one atomic step, or two of them could both write the
        // line.
        envois.push_back(p.lancer(essais_pont::demande("GET", adresse("peint"), std::nullopt)));
    }
    for (auto& f : envois) {
        EXPECT_EQ(p.attendre(std::move(f)).statut, 204);
    }
    EXPECT_TRUE(affichage::PREMIER_RENDU.load());
    EXPECT_EQ(p.lignes("affichage : premier rendu de la page"), 1U);
}

} // namespace
} // namespace velk::pont
