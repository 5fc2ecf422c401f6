/*
 * Sends generated bytes to the local service over HTTP and checks what it stores, registers and
 * refuses. Three upload paths are covered: one request, numbered pieces sent to the site, and
 * numbered parts sent to signed addresses. The stored object is compared by SHA-256, and often
 * byte for byte, with what was sent. Most tests share one service and get their own account and
 * project, while the restart test runs a service of its own. Faults are planted through the
 * control routes and cleared before each test.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "outils_service.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/empreinte_essai.hpp"

namespace velk::essais {
namespace {

using soutien::sha256;

// Repeatable pseudo-random bytes: the same size and seed give the same content, and another seed
// gives content of the same size with another fingerprint. Each draw is cut to one byte, so zero
// bytes and line breaks can occur, as in real audio.
std::string octets(std::size_t n, unsigned graine) {
    std::mt19937 g(graine);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(g());
    return s;
}

// Reads the file without any line ending conversion. A file that cannot be opened gives an empty
// string, so the comparison with the expected content fails.
std::string lire(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// 8 MiB, the piece size the service announces for the uploads below. Tests cut their content with
// it and check that the service gives the same figure.
constexpr std::size_t MORCEAU = 8'388'608;

// The fixture gives each test a new account with a project of its own, and wraps the requests that
// several tests repeat.
class Depot : public SuiteServiceLocal<Depot> {
protected:
    void SetUp() override {
        // Cleared at the start, so a fault left in place by the test before cannot reach this one.
        s().controle("DELETE", "pannes");
        const auto nom = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Test names are unique within the suite, so the emails are too.
        compte_ = nouveau_compte(s(), fmt::format("{}@velk.test", nom));
        projet_ = nouveau_projet(s(), compte_, "Projet d'essai");
    }
    // The complete header, ready to be put in a request's list.
    std::string bearer() const { return "Authorization: Bearer " + compte_.jeton; }

    fs::path fichier(const std::string& nom, const std::string& contenu) const {
        return dossier_->ecrire(nom, contenu);
    }
    // Looks a stored object up by its path, through the control route and not the user's own
    // access. Gives null when there is none.
    json objet(const std::string& chemin) const {
        for (const auto& o : s().controle("GET", "objets"))
            if (o["chemin"] == chemin)
                return o;
        return nullptr;
    }
    // One route serves the whole multipart upload, and the "action" field of the body picks the
    // step: "ouvrir", "recus", "morceaux" or "terminer".
    Reponse morceaux(const json& corps) const {
        return s().json_vers("POST", s().site("/api/depot-morceaux"), corps, {bearer()});
    }

    Compte compte_;
    std::string projet_;
};

TEST_F(Depot, UnDepotDUnBlocGardeLObjetAvecSonEmpreinteEtSeRattache) {
    const auto contenu = octets(300'000, 1);
    const auto chemin_local = fichier("Démo 1.wav", contenu);
    // The queue's single request authenticates with the site's cookies only.
    const auto session = s().controle("POST", "jetons", {{"utilisateur", compte_.id}});
    std::string cookie = "Cookie: ";
    // The cookies are joined into a single header, each followed by "; ", and no bearer token is
    // sent with the upload.
    for (const auto& c : session["cookies"])
        cookie += c.get<std::string>() + "; ";
    const auto r =
        s().envoyer({"POST",
                     s().site("/api/depot/" + projet_),
                     {cookie, "Content-Type: audio/wav", "x-nom-fichier: D%C3%A9mo%201.wav"},
                     std::nullopt,
                     chemin_local});
    ASSERT_EQ(r.statut, 200) << r.corps;
    const auto chemin = r.js()["chemin"].get<std::string>();
    EXPECT_TRUE(chemin.starts_with(projet_ + "/"));
    EXPECT_TRUE(chemin.ends_with("/Démo 1.wav"));

    const auto o = objet(chemin);
    ASSERT_TRUE(o.is_object());
    // The fingerprint was computed by the service, and the file on its disk is read back as well,
    // so both the record and the bytes are verified.
    EXPECT_EQ(o["sha256"], sha256(contenu));
    EXPECT_EQ(o["projet"], projet_);
    EXPECT_EQ(o["octets"], contenu.size());
    EXPECT_EQ(lire(o["fichier"].get<std::string>()), contenu);

    // The upload alone stores an object. This second call is what makes it a file of the project,
    // naming the object by its path and repeating its size.
    const json fiche = {{"p_empreinte", "abc"},   {"p_folder", nullptr},     {"p_kind", "audio"},
                        {"p_name", "Démo 1.wav"}, {"p_path", chemin},        {"p_project", projet_},
                        {"p_provider", "r2"},     {"p_size", contenu.size()}};
    auto faux = fiche;
    // The object holds 300,000 bytes, so announcing 12 is refused. This comes before the right
    // registration, and the single version expected at the end shows that it left nothing behind.
    faux["p_size"] = 12;
    EXPECT_EQ(s().rest("POST", "rpc/register_file", compte_.jeton, faux).statut, 400);
    const auto inscrit = s().rest("POST", "rpc/register_file", compte_.jeton, fiche);
    ASSERT_EQ(inscrit.statut, 200) << inscrit.corps;
    const auto id = inscrit.js()["id"].get<std::string>();
    // Sent again after a lost reply, the registration names the same file.
    EXPECT_EQ(s().rest("POST", "rpc/register_file", compte_.jeton, fiche).js()["id"], id);
    const auto fichiers = s().rest("GET",
                                   "files?select=name,current_version,file_versions(size_bytes,"
                                   "contenu_sha256,empreinte)&id=eq." +
                                       id,
                                   compte_.jeton);
    // After one refusal and two accepted calls there is still version 1 alone, with the SHA-256
    // known to the service and the "abc" given by the caller.
    EXPECT_EQ(
        fichiers.js(),
        json::parse(fmt::format(
            R"([{{"name":"Démo 1.wav","current_version":1,"file_versions":[{{"size_bytes":300000,"contenu_sha256":"{}","empreinte":"abc"}}]}}])",
            sha256(contenu))));
}

TEST_F(Depot, LeDepotDirectInscritUneVersionPuisNeRedemandeRien) {
    const auto contenu = octets(5000, 2);
    const auto sha = sha256(contenu);
    // The opening announces name, size and fingerprint before any byte is sent, which lets the
    // service answer that it already has the content.
    const json init = {
        {"nom", "kick.wav"}, {"octets", contenu.size()}, {"sha256", sha}, {"nature", "piste"}};
    const auto ouvert =
        s().json_vers("POST", s().site("/api/depot/" + projet_ + "/init"), init, {bearer()});
    ASSERT_EQ(ouvert.statut, 200);
    // 5,000 bytes fit in one request, hence "simple". The whole answer is compared, so an extra
    // field would fail the test too.
    EXPECT_EQ(ouvert.js(), json({{"aEnvoyer", true}, {"simple", true}}));

    // With "x-enregistrer: 1" the upload and the registration are done in one request, and the
    // answer carries the file's id and version.
    const auto envoye =
        s().envoyer({"POST",
                     s().site("/api/depot/" + projet_),
                     {bearer(), "Content-Type: application/octet-stream", "x-nom-fichier: kick.wav",
                      "x-enregistrer: 1", "x-nature: piste", "x-modifie-le: 1700000000"},
                     contenu,
                     std::nullopt});
    ASSERT_EQ(envoye.statut, 200) << envoye.corps;
    const auto fiche = envoye.js();
    EXPECT_EQ(fiche["sha256"], sha);
    EXPECT_EQ(fiche["octets"], contenu.size());
    EXPECT_EQ(fiche["version"], 1);
    EXPECT_EQ(objet(fiche["chemin"])["sha256"], sha);

    // The same announcement again: the fingerprint is known, so nothing has to be sent and the
    // answer names the existing file.
    const auto encore =
        s().json_vers("POST", s().site("/api/depot/" + projet_ + "/init"), init, {bearer()});
    EXPECT_EQ(encore.js()["aEnvoyer"], false);
    EXPECT_EQ(encore.js()["fileId"], fiche["fileId"]);

    // Bytes that differ from the announced fingerprint are refused and nothing is recorded.
    const auto autre = octets(5000, 3);
    auto annonce = init;
    // Seed 4 is announced and seed 3 is sent, both 5,000 bytes long, so the fingerprint alone can
    // give the mismatch away.
    annonce["sha256"] = sha256(octets(5000, 4));
    s().json_vers("POST", s().site("/api/depot/" + projet_ + "/init"), annonce, {bearer()});
    const auto menti = s().envoyer({"POST",
                                    s().site("/api/depot/" + projet_),
                                    {bearer(), "x-nom-fichier: kick.wav", "x-enregistrer: 1"},
                                    autre,
                                    std::nullopt});
    EXPECT_EQ(menti.statut, 422);
    // Still the one version of the first upload.
    EXPECT_EQ(
        s().rest("GET",
                 "file_versions?select=version_no&file_id=eq." + fiche["fileId"].get<std::string>(),
                 compte_.jeton)
            .js()
            .size(),
        1u);
}

TEST_F(Depot, LeDepotEnMorceauxDitCeQuiManqueEtReprendOuIlEnEtait) {
    // 2 x 8,388,608 + 1,234 = 16,778,450 bytes, which makes two full pieces and a third of 1,234
    // bytes.
    const auto contenu = octets(2 * MORCEAU + 1234, 5);
    const auto sha = sha256(contenu);
    const json init = {
        {"nom", "session.als"}, {"octets", contenu.size()}, {"sha256", sha}, {"nature", "session"}};
    const auto route = s().site("/api/depot/" + projet_);
    const auto ouvert = s().json_vers("POST", route + "/init", init, {bearer()}).js();
    ASSERT_EQ(ouvert["simple"], false);
    EXPECT_EQ(ouvert["tailleMorceau"], MORCEAU);
    EXPECT_EQ(ouvert["morceauxTotal"], 3);
    const auto envoi = ouvert["envoiId"].get<std::string>();
    // Pieces are numbered from 1. For n = 3 the cut starts at 16,777,216, and substr() stops at
    // the end of the content, giving the last 1,234 bytes.
    const auto mettre = [&](int n) {
        return s().envoyer({"PUT",
                            fmt::format("{}/morceau?envoi={}&n={}", route, envoi, n),
                            {bearer(), "Content-Type: application/octet-stream"},
                            contenu.substr((n - 1) * MORCEAU, MORCEAU),
                            std::nullopt});
    };
    EXPECT_EQ(mettre(1).statut, 200);
    // The third piece is sent before the second, leaving a hole in the middle that a plain count
    // of bytes from the start could not describe.
    EXPECT_EQ(mettre(3).statut, 200);
    const auto fin = s().json_vers("POST", route + "/fin", {{"envoiId", envoi}}, {bearer()});
    // Closing too early names the missing piece and leaves the upload open for it.
    EXPECT_EQ(fin.statut, 409);
    EXPECT_EQ(fin.js()["manquants"], json::array({2}));

    // Asked again, the same upload comes back with what the storage already holds.
    const auto repris = s().json_vers("POST", route + "/init", init, {bearer()}).js();
    // The same announcement finds the same upload by its content, so a program that lost its state
    // can go on with it.
    EXPECT_EQ(repris["envoiId"], envoi);
    EXPECT_EQ(repris["morceaux"], json::array({1, 3}));
    // Pieces 1 and 3 add up to 8,388,608 + 1,234 = 8,389,842 bytes.
    EXPECT_EQ(repris["recu"], MORCEAU + 1234);
    // Three bytes where a full piece is due are refused, and the right piece 2 is still accepted
    // afterwards.
    const auto trop_court = s().envoyer({"PUT",
                                         fmt::format("{}/morceau?envoi={}&n=2", route, envoi),
                                         {bearer()},
                                         std::string("abc"),
                                         std::nullopt});
    EXPECT_EQ(trop_court.statut, 400);
    EXPECT_EQ(mettre(2).statut, 200);

    const auto fini = s().json_vers("POST", route + "/fin", {{"envoiId", envoi}}, {bearer()});
    ASSERT_EQ(fini.statut, 200) << fini.corps;
    EXPECT_EQ(fini.js()["sha256"], sha);
    EXPECT_EQ(fini.js()["octets"], contenu.size());
    const auto o = objet(fini.js()["chemin"]);
    EXPECT_EQ(o["sha256"], sha);
    // The pieces arrived in the order 1, 3, 2, so a matching fingerprint proves that they were
    // assembled by number.
    EXPECT_EQ(sha256(lire(o["fichier"].get<std::string>())), sha);
}

TEST_F(Depot, LEnvoiEnMorceauxDeLaFilePasseParDesAdressesSignees) {
    const auto contenu = octets(2 * MORCEAU + 777, 6);
    const auto chemin_local = fichier("grand.wav", contenu);
    const auto ouvert = morceaux({{"action", "ouvrir"},
                                  {"projetId", projet_},
                                  {"octets", contenu.size()},
                                  {"nom", "grand.wav"},
                                  {"type", "audio/wav"}});
    ASSERT_EQ(ouvert.statut, 200) << ouvert.corps;
    // The project, path and upload id identify the upload at each later step. The requests below
    // start from this and change the action.
    const json envoi = {{"projetId", projet_},
                        {"chemin", ouvert.js()["chemin"]},
                        {"envoiId", ouvert.js()["envoiId"]}};
    EXPECT_EQ(ouvert.js()["tailleMorceau"], MORCEAU);
    auto demande = envoi;
    demande["action"] = "recus";
    // A newly opened upload has received nothing, and the answer is an empty list, not an absent
    // field.
    EXPECT_EQ(morceaux(demande).js(), json({{"recus", json::array()}}));

    demande["action"] = "morceaux";
    // Signed addresses are asked for by part number, and one request can ask for several.
    demande["numeros"] = {1, 2, 3};
    const auto signees = morceaux(demande).js()["urls"];
    ASSERT_EQ(signees.size(), 3u);
    for (const auto& u : signees) {
        const auto n = u["numero"].get<std::size_t>();
        const auto url = u["url"].get<std::string>();
        EXPECT_NE(url.find("?X-Amz-"), std::string::npos);
        auto falsifiee = url;
        // Changes the last character of the address to another one, which is enough to make the
        // signature wrong.
        falsifiee.back() = falsifiee.back() == '0' ? '1' : '0';
        const auto morceau = contenu.substr((n - 1) * MORCEAU, MORCEAU);
        // The PUT requests carry no token, so the address is the whole authorisation. The altered
        // one is tried first with the very bytes that the right one then delivers.
        EXPECT_EQ(s().envoyer({"PUT", falsifiee, {}, morceau, std::nullopt}).statut, 403);
        EXPECT_EQ(s().envoyer({"PUT", url, {}, morceau, std::nullopt}).statut, 200);
    }
    demande.erase("numeros");
    demande["action"] = "recus";
    // The three accepted parts are all listed as received.
    EXPECT_EQ(morceaux(demande).js()["recus"].size(), 3u);
    demande["action"] = "morceaux";
    // Nine numbers in one request are refused where three were accepted, although each of them
    // names a part of this upload.
    demande["numeros"] = {1, 2, 3, 1, 2, 3, 1, 2, 3};
    EXPECT_EQ(morceaux(demande).statut, 400);

    demande.erase("numeros");
    demande["action"] = "terminer";
    const auto fin = morceaux(demande);
    ASSERT_EQ(fin.statut, 200) << fin.corps;
    EXPECT_EQ(fin.js()["octets"], contenu.size());
    // The path given at the opening is the final one, so the caller can rely on it from the start.
    EXPECT_EQ(fin.js()["chemin"], envoi["chemin"]);
    const auto o = objet(envoi["chemin"]);
    EXPECT_EQ(o["sha256"], sha256(contenu));
    EXPECT_EQ(o["projet"], projet_);
    EXPECT_EQ(sha256(lire(o["fichier"].get<std::string>())), sha256(contenu));

    // Past 10,000 parts of 8 MiB the chunks grow, up to the 64 MiB the program accepts.
    const auto ouvrir = [&](std::int64_t taille) {
        return morceaux({{"action", "ouvrir"},
                         {"projetId", projet_},
                         {"octets", taille},
                         {"nom", "énorme.wav"},
                         {"type", "audio/wav"}});
    };
    // 100 GiB in 8 MiB parts would take 12,800 of them. Spread over 10,000 they need 10.24 MiB
    // each, rounded up to 11 MiB, which gives 9,310 parts.
    EXPECT_EQ(ouvrir(100LL << 30).js()["tailleMorceau"], 11LL << 20);
    // 1 TiB over 10,000 parts would need about 105 MiB each, above the 64 MiB limit, so the
    // opening is refused.
    EXPECT_EQ(ouvrir(1LL << 40).statut, 413);
}

TEST_F(Depot, UnStockageOccupeRepond503AvecSonDelai) {
    // The fault covers two requests, so the loop uses it up and the third identical request
    // succeeds.
    s().controle("PUT", "pannes", {{"stockage_occupe", {{"retry_after", 7}, {"fois", 2}}}});
    const Requete envoi{"POST",
                        s().site("/api/depot/" + projet_),
                        {bearer(), "x-nom-fichier: a.wav"},
                        std::string("abc"),
                        std::nullopt};
    for (int i = 0; i < 2; ++i) {
        const auto r = s().envoyer(envoi);
        EXPECT_EQ(r.statut, 503);
        // The delay is given twice, as text in the standard header and as a number in the body,
        // and the two must agree.
        EXPECT_EQ(r.entete("retry-after"), "7");
        EXPECT_EQ(r.js()["retryAfter"], 7);
    }
    EXPECT_EQ(s().envoyer(envoi).statut, 200);
    s().controle("PUT", "pannes", {{"stockage_occupe", {{"retry_after", 3}}}});
    // The multipart route reports a busy storage as well, even for an opening that gives neither
    // size nor name.
    EXPECT_EQ(morceaux({{"action", "ouvrir"}, {"projetId", projet_}}).statut, 503);
}

TEST_F(Depot, UneConnexionCoupeeEnRouteNeLaisseAucunObjet) {
    // Objects of earlier tests are still on the service, so the count is compared with its
    // starting value and not with zero.
    const auto avant = s().controle("GET", "objets").size();
    // The connection is cut after 100,000 of the 3,000,000 bytes, well inside the body, when the
    // service has received part of a file.
    s().controle("PUT", "pannes",
                 {{"couper", {{"route", "/api/depot/"}, {"apres_octets", 100'000}, {"fois", 1}}}});
    const auto chemin_local = fichier("coupe.wav", octets(3'000'000, 7));
    const auto r = s().envoyer({"POST",
                                s().site("/api/depot/" + projet_),
                                {bearer(), "x-nom-fichier: coupe.wav"},
                                std::nullopt,
                                chemin_local});
    // The client sees a transport error and no final status, which it must treat as an unknown
    // outcome and not as a refusal.
    EXPECT_NE(r.transport, CURLE_OK);
    EXPECT_LT(r.statut, 200); // at most the interim "100 Continue"
    EXPECT_EQ(s().controle("GET", "objets").size(), avant);
    // The cut was for one request: the next one goes through.
    EXPECT_EQ(s().envoyer({"POST",
                           s().site("/api/depot/" + projet_),
                           {bearer(), "x-nom-fichier: coupe.wav"},
                           std::nullopt,
                           chemin_local})
                  .statut,
              200);
}

TEST_F(Depot, LeServiceRefuseLeProjetDAutruiEtLeStockagePlein) {
    const auto autre = nouveau_compte(s(), "autre-depot@velk.test");
    // Sixty-four hexadecimal digits have the form of a SHA-256. No content is sent in this test,
    // so it is not compared with anything.
    const json init = {
        {"nom", "a.wav"}, {"octets", 10}, {"sha256", std::string(64, 'a')}, {"nature", "piste"}};
    // The token is valid but its account is not a member of the project, hence 403. The database
    // function called directly gives the same refusal as the site.
    const auto interdit = s().json_vers("POST", s().site("/api/depot/" + projet_ + "/init"), init,
                                        {"Authorization: Bearer " + autre.jeton});
    EXPECT_EQ(interdit.statut, 403);
    EXPECT_EQ(interdit.js()["error"], "Ce projet ne t'est pas ouvert.");
    EXPECT_EQ(s().rest("POST", "rpc/depot_autorise", autre.jeton,
                       json{{"p_projet", projet_}, {"p_octets", 1}})
                  .statut,
              403);

    // A quota of 1,000 bytes on an activity with no content yet makes the limit easy to reach from
    // both sides.
    const auto org = s().controle("POST", "activites",
                                  {{"nom", "Petit label"},
                                   {"membres", {{{"utilisateur", compte_.id}}}},
                                   {"quota_octets", 1000}})["id"]
                         .get<std::string>();
    const auto petit = nouveau_projet(s(), compte_, "Serré", org);
    // The quota is inclusive: 1,001 bytes are refused and 1,000 accepted. A full storage is an
    // ordinary answer with "ok" at false here, not an HTTP error.
    EXPECT_EQ(s().rest("POST", "rpc/depot_autorise", compte_.jeton,
                       json{{"p_projet", petit}, {"p_octets", 1001}})
                  .js()["ok"],
              false);
    EXPECT_EQ(s().rest("POST", "rpc/depot_autorise", compte_.jeton,
                       json{{"p_projet", petit}, {"p_octets", 1000}})
                  .js()["ok"],
              true);
    auto gros = init;
    // On the site the same limit becomes a 413 at the opening, before any byte is sent.
    gros["octets"] = 5000;
    const auto plein =
        s().json_vers("POST", s().site("/api/depot/" + petit + "/init"), gros, {bearer()});
    EXPECT_EQ(plein.statut, 413);
    EXPECT_EQ(plein.js()["error"], "L'espace de stockage est plein.");

    auto inconnu = init;
    // Well formed but matching no file, so the answer is about a missing file and not about a
    // malformed id.
    inconnu["fileId"] = "00000000-0000-4000-8000-000000000000";
    const auto introuvable =
        s().json_vers("POST", s().site("/api/depot/" + projet_ + "/init"), inconnu, {bearer()});
    EXPECT_EQ(introuvable.statut, 404);
    EXPECT_EQ(introuvable.js()["error"], "Fichier introuvable");
}

TEST_F(Depot, LaLectureSigneeRendLeContenuEtSesIntervalles) {
    const auto contenu = octets(1000, 8);
    const auto fiche = s().envoyer({"POST",
                                    s().site("/api/depot/" + projet_),
                                    {bearer(), "x-nom-fichier: lu.wav", "x-enregistrer: 1"},
                                    contenu,
                                    std::nullopt})
                           .js();
    const auto lecture = s().json_vers("POST", s().site("/api/lire-fichier"),
                                       {{"fileId", fiche["fileId"]}}, {bearer()});
    ASSERT_EQ(lecture.statut, 200) << lecture.corps;
    // The address is read without a token: like the signed upload addresses, it carries its own
    // authorisation.
    const auto url = lecture.js()["url"].get<std::string>();
    EXPECT_EQ(s().get(url).corps, contenu);
    // From byte 990 to the end of 1,000 bytes leaves the last 10, and the 206 status marks a
    // partial answer.
    const auto partie = s().get(url, {"Range: bytes=990-"});
    EXPECT_EQ(partie.statut, 206);
    EXPECT_EQ(partie.corps, contenu.substr(990));
    // One character added to the end is enough to break the signature.
    EXPECT_EQ(s().get(url + "0").statut, 403);
    const auto autre = nouveau_compte(s(), "lecteur@velk.test");
    // An account outside the project gets 404, as if the file did not exist, where the upload
    // route answered 403.
    EXPECT_EQ(s().json_vers("POST", s().site("/api/lire-fichier"), {{"fileId", fiche["fileId"]}},
                            {"Authorization: Bearer " + autre.jeton})
                  .statut,
              404);
}

TEST_F(Depot, LeVerrouDUnProjetSuitSonDetenteur) {
    const auto b = nouveau_compte(s(), "poste-b@velk.test");
    // Both accounts belong to the activity, so a refusal below comes from the lock and not from
    // their rights.
    const auto org =
        s().controle("POST", "activites",
                     {{"nom", "Studio partagé"},
                      {"membres", {{{"utilisateur", compte_.id}}, {{"utilisateur", b.id}}}}})["id"]
            .get<std::string>();
    const auto projet = s().controle("POST", "projets", {{"titre", "À deux"}, {"org", org}})["id"]
                            .get<std::string>();
    const auto route = s().site("/api/lock/" + projet);
    // One route per project, where the method gives the operation: POST takes the lock, PUT
    // confirms it for its holder, DELETE releases it.
    const auto verrou = [&](const Compte& c, const std::string& methode, const json& corps) {
        return s().json_vers(methode, route, corps, {"Authorization: Bearer " + c.jeton});
    };
    const auto pris =
        verrou(compte_, "POST", {{"appareil", "Poste A"}, {"logiciel", "Ableton Live"}});
    ASSERT_EQ(pris.statut, 200) << pris.corps;
    EXPECT_EQ(pris.js()["pris"], true);

    const auto ailleurs = verrou(b, "POST", {{"appareil", "Poste B"}, {"logiciel", "Reaper"}});
    // The refusal tells the second member who holds the lock, with what program and since when, as
    // the holder gave them. The start time equals the one in the holder's own answer.
    EXPECT_EQ(ailleurs.statut, 409);
    EXPECT_EQ(ailleurs.js()["pris"], false);
    EXPECT_EQ(ailleurs.js()["par"], "Poste A");
    EXPECT_EQ(ailleurs.js()["logiciel"], "Ableton Live");
    EXPECT_EQ(ailleurs.js()["depuis"], pris.js()["depuis"]);
    // A PUT from someone who does not hold the lock is refused and does not take it over, as the
    // holder's PUT just after shows.
    EXPECT_EQ(verrou(b, "PUT", json::object()).statut, 409);
    EXPECT_EQ(verrou(compte_, "PUT", json::object()).statut, 200);

    EXPECT_EQ(verrou(compte_, "DELETE", json::object()).statut, 204);
    // Once released, the lock is free at once for the other member.
    EXPECT_EQ(verrou(b, "POST", {{"appareil", "Poste B"}, {"logiciel", "Reaper"}}).js()["pris"],
              true);
    const auto dehors = nouveau_compte(s(), "dehors@velk.test");
    // The lock is held by the second member at this point, yet an outsider gets 404 and not 409,
    // so nothing about the holder comes out.
    EXPECT_EQ(verrou(dehors, "POST", {{"appareil", "X"}, {"logiciel", "Y"}}).statut, 404);
}

// Runs outside the fixture because it stops and restarts its service, which the tests sharing one
// could not bear.
TEST(DepotRedemarrage, UnRedemarrageGardeLesLignesLesObjetsEtLesJetons) {
    // Declared before the service, so the data folder is removed after the service object is gone.
    soutien::DossierTemporaire dossier;
    // Without the test authority: the service makes its own at its first start and keeps it.
    ServiceLocal s(dossier.chemin() / "donnees", {"--controle"}, false);
    const auto c = nouveau_compte(s, "persistant@velk.test");
    const auto projet = nouveau_projet(s, c, "Toujours là");
    const auto contenu = octets(40'000, 9);
    const auto fiche = s.envoyer({"POST",
                                  s.site("/api/depot/" + projet),
                                  {"Authorization: Bearer " + c.jeton, "x-nom-fichier: reste.wav",
                                   "x-enregistrer: 1"},
                                  contenu,
                                  std::nullopt})
                           .js();
    ASSERT_TRUE(fiche.contains("fileId"));
    const auto ac = lire(dossier.chemin() / "donnees/ac.pem");
    // The authority on disk must be the service's own, otherwise finding it unchanged after the
    // restart would prove nothing.
    EXPECT_NE(ac, soutien::AutoriteEssai::principale().pem());
    const auto cle = s.cle_anon();

    s.arreter();
    // A clean stop is checked before the restart, so that what is found afterwards was kept
    // through an orderly shutdown.
    EXPECT_TRUE(s.fin_propre()) << s.journal();
    s.demarrer();

    EXPECT_EQ(lire(dossier.chemin() / "donnees/ac.pem"), ac);
    // A client configured with this key before the restart can go on using it.
    EXPECT_EQ(s.cle_anon(), cle);
    // The token was issued before the restart, so the 200 also shows that the service still
    // recognises its earlier tokens.
    const auto projets = s.rest("GET", "projects?select=id,title&id=eq." + projet, c.jeton);
    ASSERT_EQ(projets.statut, 200) << projets.corps;
    EXPECT_EQ(projets.js(),
              json::parse(fmt::format(R"([{{"id":"{}","title":"Toujours là"}}])", projet)));
    const auto versions = s.rest("GET",
                                 "file_versions?select=contenu_sha256,storage_path&file_id=eq." +
                                     fiche["fileId"].get<std::string>(),
                                 c.jeton)
                              .js();
    ASSERT_EQ(versions.size(), 1u);
    // The version kept its fingerprint, and its storage path is then used to find the object
    // itself.
    EXPECT_EQ(versions[0]["contenu_sha256"], sha256(contenu));
    // Without this flag, an object absent from the list would leave the loop without a single
    // check and the test would pass.
    bool trouve = false;
    for (const auto& o : s.controle("GET", "objets"))
        if (o["chemin"] == versions[0]["storage_path"]) {
            trouve = true;
            // The bytes are read from the service's disk, so the content survived along with the
            // row that describes it.
            EXPECT_EQ(lire(o["fichier"].get<std::string>()), contenu);
        }
    EXPECT_TRUE(trouve);
    s.arreter();
    EXPECT_TRUE(s.fin_propre()) << s.journal();
}

} // namespace
} // namespace velk::essais
