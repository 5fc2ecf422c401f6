/*
 * Exercises the sending of one file to the site, from sorting it by kind to closing the upload.
 * The DepotAides tests call helpers directly; the DepotRequetes tests feed hand-made replies to
 * depot::requete or run the request functions against the local server held by Site. The reply to
 * ouvrir_envoi picks one of three ways: nothing to send, one simple request, or chunks that go
 * through ouvrir_morceau, envoyer_morceau and finir_envoi. Failures come back as French sentences
 * that other helpers parse again, so their exact wording is part of the contract.
 */
#include "envois/depot.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "etat/json.hpp"
#include "socle/http.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/executer.hpp"
#include "soutien/serveur_essai.hpp"

namespace velk {
namespace {

using nlohmann::json;
using std::filesystem::path;

TEST(DepotAides, NatureDuFichier) {
    // The folder can outweigh the extension: a .wav under SAMPLES or Recorded belongs to the
    // session, while the same kind of file under Sons is a track. Case is ignored in both parts,
    // and the last extension decides, so kick.wav.asd is not taken for audio.
    const std::vector<std::pair<std::string, std::string>> cas = {
        {"/p/SAMPLES/kick.wav", "session"}, {"/p/Recorded/prise.wav", "session"},
        {"/p/Sons/KICK.WAV", "piste"},      {"/p/air.mid", "session"},
        {"/p/morceau.als", "session"},      {"/p/clip.mov", "visuel"},
        {"/p/LISEZMOI", "autre"},           {"/p/kick.wav.asd", "session"},
    };
    for (const auto& [chemin, nature] : cas) {
        EXPECT_EQ(depot::nature_fichier(chemin), nature) << chemin;
    }
}

TEST(DepotAides, TextesDErreur) {
    // Numbers start at 1, and a received number above the total, here 9 out of 5, is ignored.
    EXPECT_EQ(depot::morceaux_manquants(5, {2, 4, 9}), (std::vector<std::uint64_t>{1, 3, 5}));
    EXPECT_TRUE(depot::morceaux_manquants(0, {}).empty());
    // The wait travels inside the sentence: lire_refus writes 17 into it and delai_du_message
    // reads it back. The sentence about full storage also ends with 17 s but gives no wait, so
    // changing the wording on one side breaks the other.
    const auto occupe = depot::lire_refus(503, json{{"retryAfter", 17}});
    EXPECT_EQ(depot::delai_du_message(occupe), 17u);
    EXPECT_EQ(depot::delai_du_message("Refusé par le site (503). Le stockage est plein, nouvel "
                                      "essai dans 17 s."),
              std::nullopt);
    EXPECT_TRUE(depot::erreur_passagere(depot::lire_refus(502, json::object())));
    EXPECT_FALSE(depot::erreur_passagere(depot::lire_refus(409, json::object())));
    // The status alone does not settle it: of two 409 replies, the one whose error text speaks of
    // the project is a project refusal.
    EXPECT_FALSE(depot::projet_refuse(depot::lire_refus(409, json{{"error", "conflit"}})));
    EXPECT_TRUE(depot::projet_refuse(depot::lire_refus(409, json{{"error", "projet à part"}})));
    // Here too the quoted text counts as well as the 404, since another message under the same
    // status does not match.
    EXPECT_TRUE(depot::erreur_introuvable("Refusé par le site (404). \"Fichier introuvable\""));
    EXPECT_FALSE(depot::erreur_introuvable("Refusé par le site (404). \"autre\""));
}

TEST(DepotAides, MorceauEtFichierInchange) {
    soutien::DossierTemporaire tmp;
    std::string cent(100, 'a');
    // The last five of the 100 bytes differ from the rest, so a read from a wrong offset would
    // show.
    cent.replace(95, 5, "vwxyz");
    const auto f = tmp.ecrire("f.bin", cent);
    EXPECT_EQ(depot::lire_morceau(f, 95, 5), "vwxyz");
    // Ten bytes from offset 95 would end at 105, past the 100 there are: the result is an error,
    // not the five bytes available.
    const auto court = depot::lire_morceau(f, 95, 10);
    ASSERT_FALSE(court);
    EXPECT_TRUE(court.error().starts_with("Le fichier a changé pendant l'envoi : "));
    EXPECT_TRUE(
        depot::lire_morceau(tmp / "absent", 0, 1).error().starts_with("Lecture impossible"));
    // The chunk left for the HTTP client to read: the same range, the same sentences.
    const auto tranche = depot::ouvrir_morceau(f, 95, 5);
    ASSERT_TRUE(tranche) << tranche.error();
    EXPECT_EQ(tranche->debut, 95u);
    EXPECT_EQ(tranche->longueur, 5u);
    EXPECT_TRUE(tranche->ouvert);
    // One byte too many is enough: 95 + 6 = 101 in a file of 100 bytes, and this is noticed on
    // opening, before anything is sent.
    EXPECT_EQ(depot::ouvrir_morceau(f, 95, 6).error(),
              "Le fichier a changé pendant l'envoi : fin du fichier atteinte avant la fin du "
              "morceau");
    // An empty range may start exactly at the end, offset 100, but not beyond it, so 101 is
    // refused even with length 0.
    EXPECT_TRUE(depot::ouvrir_morceau(f, 101, 0).error().starts_with(
        "Le fichier a changé pendant l'envoi : "));
    EXPECT_TRUE(depot::ouvrir_morceau(f, 100, 0));
    EXPECT_TRUE(
        depot::ouvrir_morceau(tmp / "absent", 0, 1).error().starts_with("Lecture impossible : "));

    depot::FichierADeposer d;
    d.sha256 = "abc";
    d.octets = 100;
    // The pair must be present and here equals the last two arguments. A description without
    // "octets" is accepted on its hash, but one that gives 99 against 100 is refused.
    const std::pair<std::uint64_t, std::uint64_t> lu{100, 7};
    EXPECT_TRUE(depot::fichier_inchange(json{{"sha256", "abc"}}, d, lu, 100, 7));
    EXPECT_FALSE(depot::fichier_inchange(json{{"sha256", "abc"}, {"octets", 99}}, d, lu, 100, 7));
    EXPECT_FALSE(depot::fichier_inchange(json{{"sha256", "abc"}}, d, std::nullopt, 100, 7));

    // A file does not count as its own double. The second son.wav has other content but the same
    // name and the same 5 bytes, and that is enough for a match.
    const auto seul = tmp.ecrire("arbre/a/son.wav", "12345");
    EXPECT_FALSE(depot::double_ailleurs(seul, tmp / "arbre"));
    tmp.ecrire("arbre/b/c/son.wav", "abcde");
    EXPECT_TRUE(depot::double_ailleurs(seul, tmp / "arbre"));
}

// Builds a reply by hand, so that depot::requete can be checked without a server.
socle::http::Reponse reponse(int statut, std::string corps, socle::http::Entetes entetes = {}) {
    socle::http::Reponse r;
    r.statut = statut;
    r.corps = std::move(corps);
    r.entetes = std::move(entetes);
    return r;
}

TEST(DepotRequetes, LectureDesReponses) {
    const auto html = depot::requete(reponse(503, "\n\n<!DOCTYPE html><html>x</html>"));
    ASSERT_TRUE(html);
    // No Retry-After header was given, yet the wait is filled in with 10, which lire_refus then
    // puts in its sentence.
    EXPECT_EQ(html->second, (json{{"texte", "page HTML : sans titre"}, {"retryAfter", 10}}));
    EXPECT_EQ(depot::lire_refus(html->first, html->second),
              "Refusé par le site (503). Le stockage est occupé, nouvel essai dans 10 s.");
    // The date form of Retry-After is not interpreted: like a value with a stray control
    // character, it falls back to 10 seconds.
    const std::vector<std::pair<std::string, int>> attentes = {
        {"0", 1}, {"500", 120}, {"Wed, 21 Oct 2015 07:28:00 GMT", 10}, {"x\x01", 10}};
    for (const auto& [entete, attente] : attentes) {
        const auto r = depot::requete(reponse(503, "{}", {{"Retry-After", entete}}));
        EXPECT_EQ(r->second.at("retryAfter"), attente) << entete;
    }
    // A JSON body that is not an object is kept as it is, without a wait.
    EXPECT_EQ(depot::requete(reponse(503, "[1]"))->second, json::array({1}));
    socle::http::ErreurHttp coupure;
    coupure.message = "Connection reset";
    EXPECT_EQ(depot::requete(std::unexpected(coupure)).error(),
              "La connexion s'est interrompue : Connection reset");

    // A 413 has its own default sentence, used when the error is not text. A text under "erreur"
    // replaces it whole, without the "Refusé par le site" prefix that a 400 gets.
    EXPECT_EQ(depot::lire_refus(413, json{{"error", 5}}), "L'espace de stockage est plein.");
    EXPECT_EQ(depot::lire_refus(413, json{{"erreur", "Quota atteint"}}), "Quota atteint");
    EXPECT_EQ(depot::lire_refus(400, json{{"error", "nom vide"}}),
              "Refusé par le site (400). \"nom vide\"");
    EXPECT_EQ(depot::lire_refus(401, json::object()),
              "La session a expiré pendant l'envoi : VELK la renouvelle et relance.");

    // Bytes are encoded one by one, so é becomes two groups. Letters, digits and - . _ ~ stay as
    // they are; the slash is encoded too, which keeps it from splitting a path or query.
    EXPECT_EQ(depot::encoder_pourcent("é a-Z.9_~/"), "%C3%A9%20a-Z.9_~%2F");
    // A chunk number may come bare, under "n" or under "numero". Numbers written as text and
    // negative ones are skipped without failing the list, which leaves 3, 4 and 5.
    const auto morceaux =
        json::parse(R"([3, {"n": 4}, {"numero": 5}, {"n": "6"}, "7", {"n": -1}])");
    std::vector<std::uint64_t> numeros;
    for (const auto& e : morceaux) {
        if (auto n = depot::numero_de_morceau(e)) {
            numeros.push_back(*n);
        }
    }
    EXPECT_EQ(numeros, (std::vector<std::uint64_t>{3, 4, 5}));
}

// A fake site whose "/init" reply each case sets.
struct Site {
    // Members are built before this body runs, so the server already has an address to put in the
    // context.
    Site() { contexte = {serveur.adresse(), "projet-1", "jeton"}; }
    soutien::ServeurEssai serveur;
    depot::ContexteDepot contexte;
    // The 3 bytes matter to the cases below: they fix which chunk counts are right, such as 3
    // chunks of 1 byte or 1 chunk of 4.
    depot::FichierADeposer fichier{.nom = "été 1.wav",
                                   .octets = 3,
                                   .sha256 = "abc",
                                   .nature = "piste",
                                   .modifie_le = 1700000000,
                                   .file_id = std::nullopt,
                                   .dossier_id = "d-1",
                                   .plusieurs_places = false,
                                   .repere = std::nullopt};
};

TEST(DepotRequetes, OuvertureSelonLaReponse) {
    Site site;
    struct Cas {
        int statut;
        std::string corps;
        std::string attendu; // the error, or "rien", "simple", "morceaux <taille> <liste>"
    };
    // A chunk may hold up to 67,108,864 bytes (64 MiB); one byte more is refused, and so is 0. A
    // size of -4 is not usable as an unsigned number and gives way to 8,388,608, for which 1 chunk
    // covers the 3 bytes. The list keeps the site's order, 2 then 1, even though 2 is above the
    // total. Error replies carry the route and the raw body at the end of the sentence.
    const std::vector<Cas> cas = {
        {200, "<html><title>Oups</title></html>", "Le site n'a pas ouvert d'envoi."},
        {200, R"({"aEnvoyer":false,"simple":true})", "rien"},
        {200, R"({"simple":true})", "simple"},
        {200, R"({"envoiId":"e","tailleMorceau":0})",
         "Le site demande des morceaux de 0 octets : refusé."},
        {200, R"({"envoiId":"e","tailleMorceau":67108865,"morceauxTotal":2})",
         "Le site demande des morceaux de 67108865 octets : refusé."},
        {200, R"({"envoiId":"e","tailleMorceau":67108864,"morceauxTotal":1})",
         "morceaux 67108864 "},
        {200, R"({"envoiId":"e","tailleMorceau":-4,"morceauxTotal":1,"morceaux":[2,{"n":1}]})",
         "morceaux 8388608 2,1,"},
        // The count must be the file's 3 bytes in chunks of that size: never a list to fill
        // memory with.
        {200, R"({"envoiId":"e","tailleMorceau":4,"morceauxTotal":1000000000000})",
         "Le site demande des morceaux de 4 octets : refusé."},
        {200, R"({"envoiId":"e","tailleMorceau":1,"morceauxTotal":2})",
         "Le site demande des morceaux de 1 octets : refusé."},
        {200, R"({"envoiId":"e","tailleMorceau":1,"morceauxTotal":3})", "morceaux 1 "},
        {200, R"({"envoiId":"e"})", "Le site n'a pas dit combien de morceaux."},
        {400, R"({"error":"nom vide"})",
         R"(Refusé par le site (400). "nom vide" [POST /init, réponse : {"error":"nom vide"}])"},
        {409, R"({"manquants":[1]})",
         R"(Refusé par le site (409).  [POST /init, réponse : {"manquants":[1]}])"},
    };
    for (const auto& c : cas) {
        // Sets the reply again for the same route, so each case must finish before the next one
        // starts.
        site.serveur.repondre("POST", "/api/depot/projet-1/init", c.statut, c.corps,
                              {{"Content-Type", "application/json"}});
        const auto r = soutien::executer(depot::ouvrir_envoi(site.contexte, site.fichier));
        // The outcome is flattened to one string, so a single comparison covers the error, the
        // kind of reply, the chunk size and the list.
        std::string vu;
        if (!r) {
            vu = r.error();
        } else if (r->genre == depot::ReponseInit::Genre::rien_a_envoyer) {
            vu = "rien";
        } else if (r->genre == depot::ReponseInit::Genre::envoi_simple) {
            vu = "simple";
        } else {
            vu = fmt::format("morceaux {} ", r->taille_morceau);
            for (auto n : r->morceaux) {
                vu += fmt::format("{},", n);
            }
        }
        EXPECT_EQ(vu, c.attendu) << c.corps;
    }
    // The file is the same in each case, so the last request stands for the others. The unset
    // file_id leaves no key in the body, not even a null one.
    const auto recue = site.serveur.requetes().back();
    EXPECT_EQ(recue.entete("Authorization"), "Bearer jeton");
    EXPECT_EQ(json::parse(recue.corps), (json{{"nom", "été 1.wav"},
                                              {"octets", 3},
                                              {"sha256", "abc"},
                                              {"nature", "piste"},
                                              {"dossierId", "d-1"},
                                              {"modifieLe", 1700000000}}));
}

TEST(DepotAides, LaDecoupeDemandeeCouvreLeFichierEnAuPlusDixMilleMorceaux) {
    struct Cas {
        std::uint64_t taille, taille_morceau, total;
        bool accepte;
    };
    // The total must be the size divided by the chunk size, rounded up: 14 bytes by 4 make 4
    // chunks, so 3 and 5 are refused, and an empty file takes 0. At most 10,000 chunks are
    // accepted. In the last case the count is right, 2^38 chunks, but far above that limit.
    const std::vector<Cas> cas = {
        {14, 4, 4, true},
        {16, 4, 4, true},
        {0, 4, 0, true},
        {14, 4, 3, false},
        {14, 4, 5, false},
        {14, 4, 0, false},
        {14, 0, 0, false},
        {14, 67'108'865, 1, false},
        {67'108'864, 67'108'864, 1, true},
        {10'000, 1, 10'000, true},
        // As many chunks as the file has bytes would be a list no storage completes.
        {10'001, 1, 10'001, false},
        {~0ULL, 67'108'864, ~0ULL / 67'108'864 + 1, false},
    };
    for (const auto& c : cas) {
        const auto refus = depot::refus_morceaux(c.taille, c.taille_morceau, c.total);
        // An empty result means accepted; otherwise it holds the sentence to show, which names the
        // chunk size even when the count is at fault.
        EXPECT_EQ(!refus, c.accepte) << c.taille << " " << c.taille_morceau << " " << c.total;
        if (refus) {
            EXPECT_EQ(*refus, fmt::format("Le site demande des morceaux de {} octets : refusé.",
                                          c.taille_morceau));
        }
    }
}

TEST(DepotRequetes, EnvoiSimpleMorceauEtFin) {
    Site site;
    site.serveur.repondre("POST", "/api/depot/projet-1", 200, R"({"fileId":"f"})");
    site.serveur.repondre("PUT", "/api/depot/projet-1/morceau", 200, "ok");
    // At the closing step a 409 is an answer, not an error: the call succeeds with fini at false.
    // This body has no list of missing chunks, so manquants stays empty.
    site.serveur.repondre("POST", "/api/depot/projet-1/fin", 409, R"({"autre":1})");
    EXPECT_EQ(soutien::executer(depot::envoi_simple(site.contexte, site.fichier, "xyz")),
              (json{{"fileId", "f"}}));
    // The site answers "ok", which is not JSON, and the chunk still counts as sent. The identifier
    // has a space and a slash to exercise the encoding of the query.
    EXPECT_TRUE(soutien::executer(depot::envoyer_morceau(site.contexte, "e 1/2", 3, "ab")));
    const auto fin = soutien::executer(depot::finir_envoi(site.contexte, "e"));
    ASSERT_TRUE(fin);
    EXPECT_FALSE(fin->fini);
    EXPECT_TRUE(fin->manquants.empty());

    const auto r = site.serveur.requetes();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].corps, "xyz");
    // httplib decodes header values; the raw form is checked through encoder_pourcent above.
    EXPECT_EQ(r[0].entete("x-nom-fichier"), "été 1.wav");
    EXPECT_EQ(r[0].entete("x-enregistrer"), "1");
    EXPECT_EQ(r[0].entete("x-modifie-le"), "1700000000");
    EXPECT_EQ(r[0].entete("x-dossier-id"), "d-1");
    // Without a file_id the header is left out rather than sent empty.
    EXPECT_FALSE(r[0].entetes.contains("x-file-id"));
    EXPECT_EQ(r[1].requete, "envoi=e%201%2F2&n=3");
}

TEST(DepotRequetes, UnMorceauLuEnRouteVaEntierOuSArreteAvecLeFichier) {
    Site site;
    site.serveur.repondre("PUT", "/api/depot/projet-1/morceau", 200, "{}");
    soutien::DossierTemporaire tmp;
    const auto f = tmp.ecrire("f.bin", "aaaabbbbcc");
    // Offset 4 and length 6 cover "bbbbcc", the rest of the 10 bytes, so a body sent from the
    // start of the file would be seen.
    auto tranche = depot::ouvrir_morceau(f, 4, 6);
    ASSERT_TRUE(tranche) << tranche.error();
    // What is sent is the file opened for the chunk, whatever its path names meanwhile.
    std::filesystem::remove(f);
    EXPECT_TRUE(soutien::executer(depot::envoyer_morceau(site.contexte, "e", 2, *tranche)));
    ASSERT_EQ(site.serveur.requetes().size(), 1u);
    EXPECT_EQ(site.serveur.requetes()[0].corps, "bbbbcc");
    EXPECT_EQ(site.serveur.requetes()[0].entete("Authorization"), "Bearer jeton");
    EXPECT_EQ(site.serveur.requetes()[0].entete("Content-Type"), "application/octet-stream");

    // A file cut shorter after the chunk was opened: the chunk is not sent short, and the
    // sentence says the file changed, not that the connection broke.
    const auto g = tmp.ecrire("g.bin", "aaaabbbbcc");
    auto coupee = depot::ouvrir_morceau(g, 4, 6);
    ASSERT_TRUE(coupee) << coupee.error();
    // The chunk was to span offsets 4 to 9; cut at 7 bytes, the file has only 3 of the 6 left.
    std::filesystem::resize_file(g, 7);
    const auto issue = soutien::executer(depot::envoyer_morceau(site.contexte, "e", 2, *coupee));
    ASSERT_FALSE(issue);
    EXPECT_EQ(issue.error(), "Le fichier a changé pendant l'envoi : fin du fichier atteinte "
                             "avant la fin du morceau");
    // The count is still the one from the first half: the server recorded no request for the cut
    // chunk.
    EXPECT_EQ(site.serveur.requetes().size(), 1u);
}

TEST(DepotRequetes, IdentifiantsHorsFormeRefusesSansRequete) {
    Site site;
    auto contexte = site.contexte;
    // The project becomes a segment of the request path, where dots and a slash would lead to
    // another route.
    contexte.projet = "../admin";
    const auto projet = soutien::executer(depot::ouvrir_envoi(contexte, site.fichier));
    ASSERT_FALSE(projet);
    EXPECT_TRUE(projet.error().starts_with("Identifiant de projet refusé")) << projet.error();
    auto fichier = site.fichier;
    // The identifier is meant for a header, where a line break would begin a second one. The call
    // fails before anything reaches the server.
    fichier.file_id = "f\r\nX-Injecte: 1";
    EXPECT_FALSE(soutien::executer(depot::envoi_simple(site.contexte, fichier, "x")));
    EXPECT_TRUE(site.serveur.requetes().empty());
    // An empty result means the identifier is accepted; the usual UUID form passes.
    EXPECT_EQ(depot::identifiant_refuse("projet", "3f1c2d9e-0b7a-4c1e-9d2f-1a2b3c4d5e6f"),
              std::nullopt);
}

} // namespace
} // namespace velk
