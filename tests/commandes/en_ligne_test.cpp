// The commands served inside the dispatcher, and the queue's records as the pages receive them.

#include <gtest/gtest.h>

#include "alertes/alertes.hpp"
#include "envois/envois_file.hpp"
#include "etat/chemins.hpp"
#include "miroir/place_liberee.hpp"
#include "panneau_essai.hpp"
#include "plateforme/remplacements.hpp"
#include "service/reseau.hpp"
#include "soutien/executer.hpp"

namespace velk {
namespace {

using namespace essais_commandes;
using envois::EtatTache;
using envois::Tache;

// The tests send a command name and JSON arguments to a panel and compare the reply, accepted or
// refused, with an exact text. They then look at what the command left behind: the state held by
// the application, the files in its data folder, the events sent to the pages and the journal.
// Queue entries are built here with fixed values, so that the expected JSON can be written out by
// hand. Outside conditions such as free space, time and desktop failures are replaced or provoked
// by the test itself.
Tache tache(std::string id, EtatTache etat) {
    Tache t;
    t.id = std::move(id);
    t.chemin = "/home/ana/" + t.id + ".wav";
    t.nom = t.id + ".wav";
    t.taille = 10;
    t.projet = "p";
    t.projet_titre = "Projet";
    t.etat = etat;
    return t;
}

TEST(Enregistrements, TachesEcritesOctetPourOctet) {
    EXPECT_EQ(envois::json_taches({}), "[]");
    auto t = tache("t1", EtatTache::encours);
    // The name gathers the characters that matter to the encoder: the quotes, the newline and 0x1f
    // must be escaped, while 0x7f, the slash and the accented letter must come out as they are.
    t.nom = "Dé \"1\"\n\x7f\x1f\t/";
    // The largest 64-bit value, 2^64 - 1, must be printed digit for digit; a passage through a
    // double would round it. The attempts below do the same for 32 bits with 4294967295, which
    // must not turn into -1.
    t.taille = 18446744073709551615U;
    t.envoye = 5;
    t.essais = 4294967295U;
    auto u = tache("t2", EtatTache::repere);
    u.message = "refusé";
    u.depuis = 1700000000;
    // The open upload has its own size, 20, unlike the 10 of the entry, so a mix-up of the two
    // fields would show in the text.
    u.envoi = envois::EnvoiOuvert{"r2/a", "e-1", 8388608, 20, 1699999999};
    u.fichier_id = "f";
    u.chemin_r2 = "r2/a";
    u.empreinte = "ab";
    u.dossier_id = "d";
    EXPECT_EQ(envois::json_taches({t, u}),
              "[{\"id\":\"t1\",\"chemin\":\"/home/ana/t1.wav\",\"nom\":\"Dé "
              "\\\"1\\\"\\n\x7f\\u001f\\t/\","
              "\"taille\":18446744073709551615,\"projet\":\"p\",\"projet_titre\":\"Projet\","
              "\"etat\":\"encours\",\"envoye\":5,\"message\":null,\"essais\":4294967295,"
              "\"depuis\":null,\"envoi\":null,\"fichier_id\":null,\"chemin_r2\":null,"
              "\"empreinte\":null,\"dossier_id\":null},"
              "{\"id\":\"t2\",\"chemin\":\"/home/ana/t2.wav\",\"nom\":\"t2.wav\",\"taille\":10,"
              "\"projet\":\"p\",\"projet_titre\":\"Projet\",\"etat\":\"repere\",\"envoye\":0,"
              "\"message\":\"refusé\",\"essais\":0,\"depuis\":1700000000,"
              "\"envoi\":{\"chemin\":\"r2/a\",\"envoi_id\":\"e-1\",\"taille_morceau\":8388608,"
              "\"taille\":20,\"modifie\":1699999999},\"fichier_id\":\"f\",\"chemin_r2\":\"r2/a\","
              "\"empreinte\":\"ab\",\"dossier_id\":\"d\"}]");
}

TEST(EnLigne, FileVersionEtRelance) {
    Panneau p;
    EXPECT_EQ(p.panneau("file"), ok("[]"));
    auto echec = tache("t1", EtatTache::echec);
    echec.essais = 5;
    echec.envoye = 4;
    echec.message = "refusé";
    echec.envoi = envois::EnvoiOuvert{"r2/a", "e-1", 4, 10, 7};
    // Filling the state directly writes no file and sends no event, so whatever is found further
    // down comes from the commands.
    p.appli.etat<envois::File>().taches = {echec, tache("t2", EtatTache::fait)};
    EXPECT_EQ(p.panneau("file"), ok(envois::json_taches(p.appli.etat<envois::File>().taches)));
    EXPECT_EQ(p.panneau("version"), ok("\"1.6.12\""));

    // An unknown entry: nothing written, nothing announced.
    EXPECT_EQ(p.panneau("relancer", R"({"id":"T1"})"), ok("null"));
    // "T1" differs from the queued "t1" only by its case, so identifiers are compared exactly.
    EXPECT_FALSE(std::filesystem::exists(p.donnees() / "envois.json"));
    EXPECT_TRUE(p.coquille.evenements().empty());
    EXPECT_EQ(p.panneau("relancer", R"({"id":42})"),
              refus("invalid args `id` for command `relancer`: invalid type: integer `42`, "
                    "expected a string"));

    // A failed entry goes back to waiting with its attempts, sent bytes and message cleared, as if
    // it had never been tried, except for the upload already open.
    EXPECT_EQ(p.panneau("relancer", R"({"id":"t1"})"), ok("null"));
    const auto t = p.appli.etat<envois::File>().taches.front();
    EXPECT_EQ(t.etat, EtatTache::attente);
    EXPECT_EQ(t.essais, 0U);
    EXPECT_EQ(t.envoye, 0U);
    EXPECT_FALSE(t.message);
    EXPECT_EQ(t.envoi, echec.envoi); // the open chunked upload is resumed, not restarted
    EXPECT_TRUE(std::filesystem::exists(p.donnees() / "envois.json"));
    // One event in total: neither the unknown identifier nor the badly typed one announced
    // anything.
    EXPECT_EQ(p.evenements(envois::EVENEMENT_FILE).size(), 1U);
}

TEST(EnLigne, PlaceLibreEtLiberee) {
    Panneau p;
    std::vector<std::filesystem::path> demandes;
    plateforme::Remplacements r;
    // The replacement notes the path it is asked about and answers a fixed number of bytes. It
    // refers to the vector above, which is declared before the holder of the replacement and so
    // outlives it.
    r.espace_libre = [&](const std::filesystem::path& chemin) -> std::uint64_t {
        demandes.push_back(chemin);
        return 1'234'567'890;
    };
    plateforme::PoseRemplacements pose(std::move(r));

    // The space pass never ran.
    EXPECT_EQ(p.panneau("place_etat"),
              ok(R"({"liberes":0,"libres":1234567890,"phrase":"0,0 Go libérés, 1,2 Go libres"})"));
    // Stops here if no path was noted, since the next line reads the first one. A single request
    // also shows that one reply measures the disk once.
    ASSERT_EQ(demandes.size(), 1U);
    EXPECT_EQ(demandes[0], chemins::dossier_personnel().value_or("/"));

    // Amounts are shown in units of 10^9 bytes with one decimal and a comma: 52000000000 reads
    // 52,0 and 1234567890 reads 1,2.
    p.dossier.ecrire("place-liberee.json", R"({"octets":52000000000})");
    EXPECT_EQ(
        p.panneau("place_etat"),
        ok(R"({"liberes":52000000000,"libres":1234567890,"phrase":"52,0 Go libérés, 1,2 Go libres"})"));
    // Only a whole, non-negative number in an object counts. The last text needs its explicit
    // length of 14: twelve bytes of valid JSON, a NUL and an x. Without the length the string
    // would end at the NUL and be a valid record.
    for (const std::string& illisible :
         std::vector<std::string>{R"({"octets":-5})", R"({"octets":"12"})", R"({"octets":1.5})",
                                  "{", "[]", std::string("{\"octets\":5}\0x", 14)}) {
        p.dossier.ecrire("place-liberee.json", illisible);
        EXPECT_FALSE(miroir::place_liberee(p.appli)) << illisible;
    }
    app::Appli sans_donnees(std::nullopt);
    EXPECT_FALSE(miroir::place_liberee(sans_donnees));
}

TEST(EnLigne, EtatDuReseauDesLaPremiereSecondeDeCoupure) {
    // Time moves only when the test advances it, so the seconds below are exact.
    socle::horloge::Manuelle manuelle;
    Panneau p;
    EXPECT_EQ(p.panneau("etat_reseau"), ok(R"({"en_ligne":true,"coupe_depuis":null})"));
    reseau::perdu(p.appli);
    manuelle.avancer(std::chrono::milliseconds(999));
    EXPECT_EQ(p.panneau("etat_reseau"), ok(R"({"en_ligne":false,"coupe_depuis":0})"));
    // Seconds are cut, not rounded: 999 ms gave 0, and 41.999 s in total gives 41.
    manuelle.avancer(std::chrono::seconds(41));
    EXPECT_EQ(p.panneau("etat_reseau"), ok(R"({"en_ligne":false,"coupe_depuis":41})"));
}

TEST(EnLigne, ErreurDuPanneauTientSurUneLigne) {
    Panneau p;
    std::string long_texte;
    // 600 letters of two bytes make 1200 bytes, more than the 1000 that are kept.
    for (int i = 0; i < 600; ++i) {
        long_texte += "é";
    }
    EXPECT_EQ(p.panneau("erreur_panneau", nlohmann::json{{"texte", long_texte}}.dump()),
              ok("null"));
    const auto ligne = commandes::ligne_du_panneau(long_texte);
    EXPECT_EQ(ligne, long_texte.substr(0, 1000)); // 500 letters of two bytes, none cut in two
    EXPECT_EQ(p.lignes("erreur du panneau : " + ligne + "\n"), 1U);

    // A page cannot write a line of its own: breaks and other controls become spaces.
    const std::string forge = "a\nb\r\n31/02 25:61:61 échec : faux\x7f\u0085\u2028\u2029\tz";
    EXPECT_EQ(p.panneau("erreur_panneau", nlohmann::json{{"texte", forge}}.dump()), ok("null"));
    // A control gives one space whatever its length in bytes: the line break after "a" gives one,
    // the pair after "b" two, and the five characters before "z" give five, although U+2028 and
    // U+2029 take three bytes each.
    EXPECT_EQ(p.lignes("erreur du panneau : a b  31/02 25:61:61 échec : faux" +
                       std::string(5, ' ') + "z\n"),
              1U);
    EXPECT_EQ(p.lignes("\n31/02"), 0U);
    // Ordinary characters of several bytes must survive the cleaning unchanged.
    EXPECT_EQ(commandes::ligne_du_panneau("€ çà"), "€ çà");
}

TEST(EnLigne, BanniereDEssai) {
    Panneau p;
    EXPECT_EQ(p.panneau("essayer_notification"), ok("true"));
    ASSERT_EQ(p.coquille.notifications().size(), 1U);
    EXPECT_EQ(p.coquille.notifications()[0].titre, "VELK");
    EXPECT_EQ(p.coquille.notifications()[0].corps,
              "Les notifications fonctionnent. VELK te préviendra ici.");
    EXPECT_EQ(p.lignes("bannière d'essai posée"), 1U);
    // Refused at once, or accepted and then not shown (no notification service answers): the
    // panel is told false, never a success.
    p.coquille.echouer("notifier", "notifications refusées");
    EXPECT_EQ(p.panneau("essayer_notification"), ok("false"));
    // The first failure was used up by the call above. This one therefore gets past the posting
    // and fails at the display, which the two different reasons in the journal confirm.
    p.coquille.echouer("afficher_notification", "aucun service ne répond");
    EXPECT_EQ(p.panneau("essayer_notification"), ok("false"));
    // Still the single line of the first call: success is noted only when the banner was really
    // shown.
    EXPECT_EQ(p.lignes("bannière d'essai posée"), 1U);
    EXPECT_EQ(p.lignes("bannière d'essai non affichée : notifications refusées"), 1U);
    EXPECT_EQ(p.lignes("bannière d'essai non affichée : aucun service ne répond"), 1U);
}

TEST(EnLigne, DemarrageALOuvertureDeSession) {
    Panneau p;
    EXPECT_EQ(p.panneau("demarrage_actif"), ok("false"));
    EXPECT_EQ(p.panneau("demarrage_automatique", R"({"actif":true})"), ok("true"));
    EXPECT_EQ(p.panneau("demarrage_actif"), ok("true"));
    EXPECT_EQ(p.lignes("lancement à l'ouverture de session : oui"), 1U);

    p.coquille.echouer("regler_demarrage_auto", "autostart en lecture seule");
    EXPECT_EQ(p.panneau("demarrage_automatique", R"({"actif":false})"),
              refus("Le PC n'a pas accepté le changement."));
    EXPECT_EQ(p.lignes("lancement à l'ouverture de session refusé : autostart en lecture seule"),
              1U);
    // The colon right after "session" leaves out the refusal line, so only the first, accepted
    // change is counted.
    EXPECT_EQ(p.lignes("lancement à l'ouverture de session : "), 1U);
    EXPECT_EQ(p.panneau("demarrage_actif"), ok("true"));

    // The entry written, but the system cannot say: counted as off; so is a failed read.
    p.coquille.echouer("demarrage_auto", "illisible", 2);
    // The failure is set for two reads: the one made here after writing, and the one of the
    // question below. The reply is thus the state read back, not the value that was asked for.
    EXPECT_EQ(p.panneau("demarrage_automatique", R"({"actif":true})"), ok("false"));
    EXPECT_EQ(p.lignes("lancement à l'ouverture de session : non"), 1U);
    EXPECT_EQ(p.panneau("demarrage_actif"), ok("false"));
}

// The panel's list of recent notifications: empty at start, then what was announced.
TEST(EnLigne, NouvellesRecentes) {
    Panneau p;
    EXPECT_EQ(p.panneau("nouvelles"), ok("[]"));
    // The announcement is run to its end before the list is read. The missing body must appear as
    // null, not be left out.
    soutien::executer(
        alertes::annoncer(p.appli, {{"a", "t", "Titre", std::nullopt, "https://l", "q"}}));
    EXPECT_EQ(
        p.panneau("nouvelles"),
        ok(R"([{"id":"a","type":"t","titre":"Titre","corps":null,"lien":"https://l","quand":"q"}])"));
}

} // namespace
} // namespace velk
