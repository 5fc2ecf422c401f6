// What the opening routes decide with: the coded refusals, the software the site asks for, the
// imposed session and the registered copy of a starred one.

#include "pont/pont_ouvrir.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "etat/json.hpp"
#include "live/logiciels.hpp"
#include "ouvrir/descente.hpp"
#include "soutien/appli_essai.hpp"
#include "soutien/dossier_temporaire.hpp"

namespace velk::pont {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Recognised by the prefix "Ce projet est un projet " together with " : il s'ouvre dans ".
const std::string AUTRE = "Ce projet est un projet Ableton Live : il s'ouvre dans Ableton Live.";
// The software named in the reply is cut out of this sentence: it is what stands between the
// prefix and the first ", et ", here "FL Studio".
const std::string ABSENT =
    "Ce projet est un projet FL Studio, et FL Studio n'est pas installé sur cet ordinateur. VELK "
    "ne le convertit pas dans un autre logiciel. Tu peux récupérer ses pistes et ses exports "
    "depuis la page du projet.";

// The refusal functions get only a finished sentence, so its wording is what selects the code.
// Rewording it where it is produced would silently turn a coded reply into a plain 409 holding
// nothing but "erreur".
TEST(RefusOuverture, LeCodeSuitLaFormeDeLaPhrase) {
    struct Cas {
        std::string phrase;
        int statut;
        json corps;
    };
    const std::string prefixe = "Ce projet est un projet ";
    // Three outcomes: 409 with autre_logiciel, 424 with logiciel_absent plus the name and what to
    // propose, or a bare 409. With ", et " directly after the prefix the name is the empty text,
    // and the refusal is still coded.
    const std::vector<Cas> cas = {
        {AUTRE, 409, {{"code", "autre_logiciel"}, {"erreur", AUTRE}}},
        {ABSENT,
         424,
         {{"code", "logiciel_absent"},
          {"erreur", ABSENT},
          {"logiciel", "FL Studio"},
          {"proposer", json::array({"pistes", "exports"})}}},
        // The same shapes from elsewhere are coded the same way.
        {prefixe + "X : il s'ouvre dans Y.",
         409,
         {{"code", "autre_logiciel"}, {"erreur", prefixe + "X : il s'ouvre dans Y."}}},
        {prefixe + ", et rien n'est pas installé",
         424,
         {{"code", "logiciel_absent"},
          {"erreur", prefixe + ", et rien n'est pas installé"},
          {"logiciel", ""},
          {"proposer", json::array({"pistes", "exports"})}}},
        // ", et " must come after the prefix, and "installé" after it.
        {prefixe + "Reaper n'est pas installé, et voilà",
         409,
         {{"erreur", prefixe + "Reaper n'est pas installé, et voilà"}}},
        {"Ouvert par Léa dans Ableton Live. Il pourra être ouvert ici dès qu'il sera fermé.",
         409,
         {{"erreur",
           "Ouvert par Léa dans Ableton Live. Il pourra être ouvert ici dès qu'il sera fermé."}}},
        // 24 bytes: the prefix alone; 23: the prefix without its blank.
        {prefixe, 409, {{"erreur", prefixe}}},
        {prefixe.substr(0, 23), 409, {{"erreur", prefixe.substr(0, 23)}}},
    };
    soutien::AppliEssai essai;
    for (const auto& c : cas) {
        const auto r = refus_d_ouverture(essai.appli, c.phrase);
        EXPECT_EQ(r.statut, c.statut) << c.phrase;
        // Parsed before comparing, so this table checks keys and values but not the order they are
        // written in.
        EXPECT_EQ(json::parse(r.corps), c.corps) << c.phrase;
    }
    // Guards the rows above: the cut at 23 bytes removes just the final blank only while the
    // prefix is 24 bytes long.
    EXPECT_EQ(prefixe.size(), 24U);
    // The ending alone is not enough: "une session" in place of "un projet" breaks the prefix, so
    // no code is found.
    EXPECT_FALSE(erreur_autre_logiciel("Ce projet est une session X : il s'ouvre dans Y."));
    EXPECT_FALSE(logiciel_absent(prefixe.substr(0, 23)));
}

// The result is optional, which keeps "no software asked for" apart from a text that is merely
// blank.
TEST(LogicielDemande, SeulUnTexteSousLaCle) {
    EXPECT_EQ(logiciel_demande(R"({"logiciel": "FL Studio"})"), "FL Studio");
    // Blanks are neither trimmed nor taken as absent; a caller that needs a real name has to check
    // for that itself.
    EXPECT_EQ(logiciel_demande(R"({"logiciel": "   "})"), "   ");
    for (const char* corps :
         {"", "x", "{}", R"({"logiciel": 3})", R"(["logiciel"])", R"({"logiciel": "a"} x)"}) {
        EXPECT_FALSE(logiciel_demande(corps)) << corps;
    }
}

// The body maps keys to paths, and the path under the requested key is returned only if it leads
// to an existing file. The body is judged as a whole before that one entry is used.
TEST(SessionImposee, UnFichierExistantDansUnObjetDeTextes) {
    soutien::DossierTemporaire tmp;
    const auto set = tmp.ecrire("Chanson.als", "x");
    fs::create_directories(tmp / "Dossier.als");
    const auto lien = tmp / "lien.als";
    fs::create_symlink(set, lien);
    // Starts from an explicit object and assigns key by key, so the pairs become members and are
    // not taken for a JSON array.
    const auto texte = [](std::initializer_list<std::pair<std::string, json>> entrees) {
        json o = json::object();
        for (const auto& [k, v] : entrees) {
            o[k] = v;
        }
        return o.dump();
    };
    // The entry under q points nowhere, yet p is still accepted: only the requested path has to
    // exist.
    EXPECT_EQ(session_imposee(texte({{"p", set.string()}, {"q", "/ailleurs"}}), "p"), set);
    // A link to a file is accepted and comes back as the link's own path, not as its target.
    EXPECT_EQ(session_imposee(texte({{"p", lien.string()}}), "p"), lien);
    EXPECT_FALSE(session_imposee(texte({{"p", set.string()}}), "q"));
    EXPECT_FALSE(session_imposee(texte({{"p", (tmp / "Dossier.als").string()}}), "p"));
    EXPECT_FALSE(session_imposee(texte({{"p", (tmp / "absent.als").string()}}), "p"));
    // One value that is not text rejects the whole body, even under a key nobody asked for.
    EXPECT_FALSE(session_imposee(texte({{"p", set.string()}, {"q", 3}}), "p"));
    EXPECT_FALSE(session_imposee("[\"" + set.string() + "\"]", "p"));
    EXPECT_FALSE(session_imposee(texte({{"p", set.string()}}) + " x", "p"));
    EXPECT_FALSE(session_imposee("", "p"));
}

// Each decoy fails one condition: a is no longer on disk, hors lies outside P, the wav is not a
// session, and Autre.als belongs to G.
TEST(FichiersDeSession, LaPremiereCopieEnregistreeQuiExiste) {
    soutien::DossierTemporaire tmp;
    const auto b = tmp.ecrire("P/b/Chanson.als", "x");
    const auto a = tmp / "P/a/Chanson.als"; // registered, gone
    const auto c = tmp.ecrire("P/c/Chanson.als", "x");
    const auto hors = tmp.ecrire("Q/Chanson.als", "x");
    const auto wav = tmp.ecrire("P/0/Chanson.wav", "x");
    registre::Fichiers fichiers;
    // The registry is keyed by path, so several copies can carry the same identifier F.
    for (const auto& p : {a, b, c, hors, wav}) {
        fichiers[p.string()].fichier = "F";
    }
    fichiers[tmp.ecrire("P/0/Autre.als", "x").string()].fichier = "G";
    // By path order both files of P/0 and the lost P/a come ahead of P/b, so b wins only if each
    // of them is skipped; c would qualify too but comes later.
    EXPECT_EQ(fichiers_de_session(fichiers, "F", tmp / "P"), b);
    EXPECT_FALSE(fichiers_de_session(fichiers, "H", tmp / "P"));
}

// Decides from names alone: these distant files have folders and a name but no content to look at.
TEST(SessionsDuService, UnPaquetDeSessionCompte) {
    const auto f = [](std::vector<std::string> dossiers, std::string nom) {
        descente::FichierDistant d;
        d.dossiers = std::move(dossiers);
        d.nom = std::move(nom);
        return d;
    };
    // The extension matches in any case and at any depth, and one session among other files is
    // enough.
    EXPECT_TRUE(logiciels::contient_une_session({f({}, "a.wav"), f({"Sons"}, "Chanson.ALS")}));
    // Here the session is a folder: the file is called plain "x", and it is the .logicx folder
    // above it that counts.
    EXPECT_TRUE(logiciels::contient_une_session({f({"Chanson.logicx", "Alternatives"}, "x")}));
    // A bare ".als" has no name before its extension and does not count as a session.
    EXPECT_FALSE(logiciels::contient_une_session({f({"Sons"}, "a.wav"), f({}, ".als")}));
    EXPECT_FALSE(logiciels::contient_une_session({}));
}

TEST(DossierAvecSession, UnDossierEnregistreDuProjetQuiEnTient) {
    soutien::DossierTemporaire tmp;
    tmp.ecrire("A/notes.txt", "x");
    tmp.ecrire("B/Chanson.flp", "x");
    registre::Registre r;
    // Registered folders map to project identifiers, so one project may own several folders.
    r.projets = {{(tmp / "A").string(), "p"}, {(tmp / "B").string(), "q"}};
    EXPECT_FALSE(dossier_avec_session(r, "p"));
    EXPECT_TRUE(dossier_avec_session(r, "q"));
    // Now p owns both A and B. A still holds only notes, so the answer turns true only if the
    // search goes on past a folder without a session.
    r.projets[(tmp / "B").string()] = "p";
    EXPECT_TRUE(dossier_avec_session(r, "p"));
}

// Reading a creation request reports no error: a body or field it can't use leaves empty texts,
// and refusing them is up to the code that uses the result.
TEST(Creation, LeCorpsLuSansRefusEtCoupeA200Caracteres) {
    std::string long_titre;
    for (int i = 0; i < 250; ++i) {
        long_titre += "é";
    }
    const json corps = {{"titre", long_titre}, {"logiciel", long_titre}, {"modele", long_titre}};
    const auto lu = lire_creation(corps.dump());
    // The limit counts characters, not bytes: "é" takes two bytes in UTF-8, so 200 of the 250
    // characters make 400 bytes. A cut at 200 bytes would keep only 100 of them.
    EXPECT_EQ(lu.titre, long_titre.substr(0, 400));
    EXPECT_EQ(lu.modele, long_titre.substr(0, 400));
    // The software name is not shortened: all 500 bytes come back.
    EXPECT_EQ(lu.logiciel, long_titre);
    EXPECT_EQ(lire_creation(R"({"titre": "Nuit", "logiciel": "Reaper", "modele": "../x"})"),
              (DemandeCreation{"Nuit", "Reaper", "../x"}));
    // Text that does not parse, an array and fields of the wrong type all give the default value.
    for (const char* c : {"x", "", "[]", R"({"titre": 5, "logiciel": null, "modele": []})"}) {
        EXPECT_EQ(lire_creation(c), DemandeCreation{}) << c;
    }
}

// Failures keep their own code, status and sentence; a success is written out field by field under
// 200.
TEST(Creation, LaReponseDeLaCreationPasseTelleQuelle) {
    soutien::AppliEssai essai;
    using Issue = std::expected<ouvrir::ReponseCreation, ouvrir::EchecCreation>;
    const std::string absent =
        "Ableton Live n'est pas installé sur ce PC : installe-le, ou choisis un autre logiciel "
        "dans « Mes logiciels ».";
    struct Cas {
        Issue issue;
        int statut;
        json corps;
    };
    // A status that can't be an HTTP one is replaced by 500 while code and sentence stay: 99 and
    // 1000 are replaced, 100 passes as it is.
    const std::vector<Cas> cas = {
        {std::unexpected(ouvrir::EchecCreation{"logiciel_absent", 424, absent}),
         424,
         {{"code", "logiciel_absent"}, {"erreur", absent}}},
        {std::unexpected(ouvrir::EchecCreation{"echec", 99, "non"}),
         500,
         {{"code", "echec"}, {"erreur", "non"}}},
        {std::unexpected(ouvrir::EchecCreation{"echec", 1000, "non"}),
         500,
         {{"code", "echec"}, {"erreur", "non"}}},
        {std::unexpected(ouvrir::EchecCreation{"deja_relie", 100, "oui"}),
         100,
         {{"code", "deja_relie"}, {"erreur", "oui"}}},
        {ouvrir::ReponseCreation{"p", "Groupe/Nuit", "Nuit.als", "Ableton Live", true},
         200,
         {{"dossier", "Groupe/Nuit"},
          {"logiciel", "Ableton Live"},
          {"ouvert", true},
          {"projet", "p"},
          {"session", "Nuit.als"}}},
    };
    for (const auto& c : cas) {
        const auto r = reponse_creation(essai.appli, c.issue);
        EXPECT_EQ(r.statut, c.statut);
        EXPECT_EQ(json::parse(r.corps), c.corps);
    }
    // Keys in byte order, as every reply of the bridge.
    EXPECT_EQ(reponse_creation(essai.appli, cas.back().issue).corps,
              R"({"dossier":"Groupe/Nuit","logiciel":"Ableton Live","ouvert":true,"projet":"p",)"
              R"("session":"Nuit.als"})");
}

} // namespace
} // namespace velk::pont
