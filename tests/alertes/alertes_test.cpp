/*
 * Checks how notifications are announced: read from JSON, sorted into known and new, shown as
 * banners, listed as recent, sent to the page as an event and remembered in a state file. Most
 * tests run the coroutine annoncer to its end on a test application, then read the fake shell's
 * banners and events, the journal and the file. The ids already announced decide what is new, and
 * recharger brings them back from the file, so it comes before the first announcement of a
 * restarted application. The poll's marker is moved separately, by avancer_repere.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "alertes/alertes.hpp"
#include "socle/horloge.hpp"
#include "socle/runtime.hpp"
#include "soutien/appli_essai.hpp"
#include "soutien/attendre.hpp"
#include "soutien/executer.hpp"

namespace velk::alertes {
namespace {

namespace fs = std::filesystem;

// The title is built from the id, so a banner tells which notification it came from. The id is
// copied, not moved, because the title still reads it. Passing nullopt as corps makes a
// notification without a body.
Notification notif(std::string id, std::string quand = "2026-01-01T10:00:00Z",
                   std::optional<std::string> corps = "corps") {
    return {id, "commentaire", "Titre " + id, std::move(corps), std::nullopt, std::move(quand)};
}

// The ids are consecutive from depuis; the minutes wrap at 60 to stay valid, so n60 has the time
// of n0 but is still a distinct notification.
std::vector<Notification> lot(int depuis, int nombre) {
    std::vector<Notification> l;
    for (int i = depuis; i < depuis + nombre; ++i) {
        l.push_back(notif(fmt::format("n{}", i), fmt::format("2026-01-01T10:{:02}:00Z", i % 60)));
    }
    return l;
}

// Binary mode keeps the bytes as they are for the exact comparisons. A file that cannot be opened
// gives an empty string.
std::string lire(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Counts since the application was created, so a test that announces twice compares with an
// earlier count.
int evenements(const soutien::AppliEssai& e, std::string_view nom) {
    int n = 0;
    for (const auto& ev : e.coquille.evenements()) {
        n += ev.nom == nom;
    }
    return n;
}

// The id and the title are required as strings: a missing title, a numeric id or an array refuses
// the whole entry. Other fields are forgiving: a numeric type becomes empty and a null body
// becomes no body.
TEST(LireNotification, ChampsManquantsOuNonTextes) {
    const auto ok = lire_notification(nlohmann::json::parse(
        R"({"id":"a","title":"T","type":3,"body":null,"link":"l","created_at":"x"})"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->type, "");
    EXPECT_FALSE(ok->corps);
    EXPECT_EQ(ok->lien, "l");
    EXPECT_EQ(ok->cree_le, "x");
    EXPECT_FALSE(lire_notification(nlohmann::json::parse(R"({"id":"a"})")));
    EXPECT_FALSE(lire_notification(nlohmann::json::parse(R"({"id":1,"title":"T"})")));
    EXPECT_FALSE(lire_notification(nlohmann::json::parse(R"(["a","T"])")));
}

// Comparing text rather than parsed JSON pins the member order, and a missing body must be written
// as null, not left out. The names differ from those lire_notification reads: "title" comes in,
// "titre" goes out.
TEST(JsonNouvelles, OrdreDesMembresEtNuls) {
    EXPECT_EQ(json_nouvelles({}), "[]");
    Notification n{"i", "t", "T", std::nullopt, "https://l", "q"};
    EXPECT_EQ(json_nouvelles({n}),
              R"([{"id":"i","type":"t","titre":"T","corps":null,"lien":"https://l","quand":"q"}])");
}

// One table of calls of `annoncer`, each on a fresh application, after an optional first call.
TEST(Annoncer, TableDesCas) {
    struct Cas {
        std::string nom;
        // Left empty, the first call is skipped.
        std::vector<Notification> avant;
        std::vector<Notification> lot;
        std::vector<std::pair<std::string, std::string>> bannieres; // title, body
        // Zero selects the checks that the second call left no trace: no journal line, no event,
        // no state file created.
        std::size_t nouvelles_ajoutees;
    };
    // Up to three new notifications get a banner each; four are replaced by one banner that gives
    // the count. An id repeated within a batch counts once, and a missing body becomes an empty
    // banner text.
    const std::vector<Cas> cas = {
        {"vide", {}, {}, {}, 0},
        {"déjà connues", {notif("a"), notif("b")}, {notif("b"), notif("a")}, {}, 0},
        {"trois",
         {},
         lot(0, 3),
         {{"Titre n0", "corps"}, {"Titre n1", "corps"}, {"Titre n2", "corps"}},
         3},
        {"quatre", {}, lot(0, 4), {{"VELK", "4 nouvelles notifications."}}, 4},
        {"deux fois le même id", {}, {notif("x"), notif("x")}, {{"Titre x", "corps"}}, 1},
        {"sans corps", {}, {notif("s", "q", std::nullopt)}, {{"Titre s", ""}}, 1},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        soutien::AppliEssai e;
        if (!c.avant.empty()) {
            soutien::executer(annoncer(e.appli, c.avant));
        }
        // Taken after the optional first call, which in the "déjà connues" case has already left
        // banners, an event and a state file.
        const auto notifications_avant = e.coquille.notifications().size();
        const auto nouvelles_avant = evenements(e, EVENEMENT_NOUVELLES);
        const auto journal_avant = e.journal();
        const auto fichier_avant = fs::exists(e.donnees() / FICHIER_ETAT);
        soutien::executer(annoncer(e.appli, c.lot));
        const auto notes = e.coquille.notifications();
        std::vector<std::pair<std::string, std::string>> vues;
        for (auto i = notifications_avant; i < notes.size(); ++i) {
            vues.emplace_back(notes[i].titre, notes[i].corps);
        }
        EXPECT_EQ(vues, c.bannieres);
        if (c.nouvelles_ajoutees == 0) {
            EXPECT_EQ(e.journal(), journal_avant);
            EXPECT_EQ(evenements(e, EVENEMENT_NOUVELLES), nouvelles_avant);
            EXPECT_EQ(fs::exists(e.donnees() / FICHIER_ETAT), fichier_avant);
        } else {
            // One event per call, however many are new: "trois" shows three banners but adds one
            // event.
            EXPECT_EQ(evenements(e, EVENEMENT_NOUVELLES), nouvelles_avant + 1);
            // The two counts differ once banners are grouped: "quatre" logs 4 new and 1 banner.
            EXPECT_NE(e.journal().find(fmt::format("{} nouvelle(s), {} bannière(s) posée(s) : ",
                                                   c.nouvelles_ajoutees, c.bannieres.size())),
                      std::string::npos);
        }
    }
}

// The 301 ids n0 to n300 exceed the limit of 300 by one. The oldest sits at the front and is
// dropped, so n0 counts as new when it comes again.
TEST(Annoncer, TroisCentUnIdsOublientLePremier) {
    soutien::AppliEssai e;
    soutien::executer(annoncer(e.appli, lot(0, 301)));
    {
        // The lock ends with this block, before annoncer works on the same list again.
        auto& etat = e.appli.etat<Alertes>();
        std::lock_guard v(etat.verrou_annonces);
        ASSERT_EQ(etat.annonces.size(), ANNONCES_MAX);
        EXPECT_EQ(etat.annonces.front(), "n1");
    }
    const auto avant = e.coquille.notifications().size();
    soutien::executer(annoncer(e.appli, {notif("n0")}));
    EXPECT_EQ(e.coquille.notifications().size(), avant + 1);
}

// A batch keeps its own order and is cut at its end: of n0 to n34, n0 to n29 remain.
TEST(Annoncer, LotDeTrenteCinqGardeLesTrentePremiers) {
    soutien::AppliEssai e;
    soutien::executer(annoncer(e.appli, lot(0, 35)));
    const auto r = recentes(e.appli);
    ASSERT_EQ(r.size(), RECENTES_MAX);
    EXPECT_EQ(r.front().id, "n0");
    EXPECT_EQ(r.back().id, "n29");
    // The next batch goes in front.
    soutien::executer(annoncer(e.appli, {notif("z")}));
    EXPECT_EQ(recentes(e.appli).front().id, "z");
    // The payload of "nouvelles" is the whole recent list; "corps" null without body.
    soutien::executer(annoncer(e.appli, {notif("sans", "q", std::nullopt)}));
    const auto dernier = e.coquille.evenements();
    // The loop runs to the end without a break, so this holds the payload of the latest event. Had
    // there been none, parsing the empty text would throw and fail the test.
    std::string charge;
    for (const auto& ev : dernier) {
        if (ev.nom == EVENEMENT_NOUVELLES) {
            charge = ev.charge;
        }
    }
    const auto liste = nlohmann::json::parse(charge);
    // Two more were announced since, yet the list stays at its limit.
    ASSERT_EQ(liste.size(), RECENTES_MAX);
    EXPECT_EQ(liste[0]["id"], "sans");
    EXPECT_TRUE(liste[0]["corps"].is_null());
}

// Announcing leaves the poll's marker alone (a notification pushed ahead of an unseen one must
// not carry the marker past it); a poll moves it forward only.
TEST(Annoncer, SeulLeReleveAvanceLeRepere) {
    soutien::AppliEssai e;
    soutien::executer(annoncer(e.appli, {notif("a", "2026-02-01T00:00:00Z")}));
    auto& etat = e.appli.etat<Alertes>();
    {
        std::lock_guard v(etat.verrou_dernier_vu);
        EXPECT_FALSE(etat.dernier_vu);
    }
    // The greatest of the given times becomes the marker, and the empty one does no harm. The
    // result tells whether the marker moved.
    EXPECT_TRUE(avancer_repere(e.appli, {"2026-02-01T00:00:00Z", ""}));
    // An older one, a proper prefix (the smaller) or an equal one does not move it.
    EXPECT_FALSE(avancer_repere(e.appli, {"2026-01-01T00:00:00Z"}));
    // Times are compared as text: without its final Z the first is shorter, hence smaller, and the
    // second equals the marker.
    EXPECT_FALSE(avancer_repere(e.appli, {"2026-02-01T00:00:00", "2026-02-01T00:00:00Z"}));
    std::lock_guard v(etat.verrou_dernier_vu);
    EXPECT_EQ(etat.dernier_vu, "2026-02-01T00:00:00Z");
}

TEST(Annoncer, BannieresToutesRefusees) {
    soutien::AppliEssai e;
    e.coquille.echouer("notifier", "pas de démon", 1);
    e.coquille.echouer("afficher_notification", "refus tardif", -1);
    soutien::executer(annoncer(e.appli, lot(0, 2)));
    const auto j = e.journal();
    EXPECT_NE(j.find("bannière REFUSÉE par le système : pas de démon — les nouvelles restent dans "
                     "le panneau"),
              std::string::npos);
    // One refusal text is logged, although neither of the two banners counts as shown.
    EXPECT_EQ(j.find("refus tardif"), std::string::npos);
    // The types are listed once per notification, refused banners included.
    EXPECT_NE(j.find("2 nouvelle(s), 0 bannière(s) posée(s) : commentaire, commentaire"),
              std::string::npos);
    // Still remembered and listed.
    EXPECT_EQ(recentes(e.appli).size(), 2u);
    EXPECT_EQ(evenements(e, EVENEMENT_NOUVELLES), 1);
}

TEST(Annoncer, LesBannieresAttendentLeurReponseSansTenirDeFil) {
    using namespace std::chrono_literals;
    socle::horloge::Manuelle horloge;
    soutien::AppliEssai e;
    e.coquille.retenir_notifications(true);
    std::atomic<bool> fini{false};
    std::atomic<bool> autre{false};
    // A coroutine lambda reaches its captures through the closure object, so the closure is kept
    // in a named variable that outlives the run.
    auto annonce = [&]() -> boost::asio::awaitable<void> {
        co_await annoncer(e.appli, lot(0, 3));
        fini = true;
    };
    auto sonde = [&]() -> boost::asio::awaitable<void> {
        autre = true;
        co_return;
    };
    // One worker only: a banner holding it would keep every other task out.
    auto runtime = [] {
        socle::Runtime::Options o;
        o.nom = "essai-annonces";
        o.fils = 1;
        return std::make_unique<socle::Runtime>(o);
    }();
    runtime->lancer(annonce());
    // All three banners are out before any answer, so they are not awaited one after the other.
    ASSERT_TRUE(soutien::attendre_que([&] { return e.coquille.notifications().size() == 3; }));
    // The clock may move only once the announcement sleeps on it; time advanced earlier would not
    // count towards its limit.
    ASSERT_TRUE(horloge.attendre_dormeurs(1));
    // This can run only if the single worker is free while the announcement waits.
    runtime->lancer(sonde());
    ASSERT_TRUE(soutien::attendre_que([&] { return autre.load(); }));
    EXPECT_FALSE(fini.load());

    // One shown, one refused, the third never answered: it counts as shown once 5 s are over.
    ASSERT_TRUE(e.coquille.repondre_notification());
    ASSERT_TRUE(e.coquille.repondre_notification("refus tardif"));
    // One second short of the limit: the announcement must still be asleep.
    horloge.avancer(4s);
    ASSERT_TRUE(horloge.attendre_dormeurs(1));
    EXPECT_FALSE(fini.load());
    horloge.avancer(1s);
    ASSERT_TRUE(soutien::attendre_que([&] { return fini.load(); }));
    const auto j = e.journal();
    EXPECT_NE(j.find("bannière REFUSÉE par le système : refus tardif"), std::string::npos);
    // Three sent less one refused makes two, the unanswered one included.
    EXPECT_NE(j.find("3 nouvelle(s), 2 bannière(s) posée(s) : "), std::string::npos);
    runtime.reset();
}

TEST(Annoncer, QuestionDeDemarrageUneFoisEtPasApresRelance) {
    soutien::DossierTemporaire dossier;
    {
        soutien::AppliEssai e;
        soutien::executer(annoncer(e.appli, {notif("a")}));
        soutien::executer(annoncer(e.appli, {notif("b")}));
        EXPECT_EQ(evenements(e, EVENEMENT_PROPOSER_DEMARRAGE), 1);
        // The copied state file stands for what a restart finds.
        fs::copy_file(e.donnees() / FICHIER_ETAT, dossier.chemin() / FICHIER_ETAT);
    }
    soutien::AppliEssai e;
    fs::copy_file(dossier.chemin() / FICHIER_ETAT, e.donnees() / FICHIER_ETAT);
    // Must precede the announcements: without it the new application knows no id and would ask the
    // question again.
    recharger(e.appli);
    soutien::executer(annoncer(e.appli, {notif("c")}));
    EXPECT_EQ(evenements(e, EVENEMENT_PROPOSER_DEMARRAGE), 0);
    // Known ids survive the restart.
    soutien::executer(annoncer(e.appli, {notif("a")}));
    // The one banner is that of "c"; "a" was known from the file.
    EXPECT_EQ(e.coquille.notifications().size(), 1u);
}

TEST(FichierEtat, OctetPourOctet) {
    soutien::AppliEssai e;
    // Sets the marker first, since announcing does not; the later of the two times is the one
    // written.
    EXPECT_TRUE(avancer_repere(e.appli, {"2026-01-01T10:00:00Z", "2026-01-01T09:00:00Z"}));
    soutien::executer(annoncer(
        e.appli, {notif("a", "2026-01-01T10:00:00Z"), notif("b", "2026-01-01T09:00:00Z")}));
    // Pins the exact layout: member order, two-space indent, no final newline.
    EXPECT_EQ(lire(e.donnees() / FICHIER_ETAT), "{\n"
                                                "  \"dernier_vu\": \"2026-01-01T10:00:00Z\",\n"
                                                "  \"annonces\": [\n"
                                                "    \"a\",\n"
                                                "    \"b\"\n"
                                                "  ],\n"
                                                "  \"question_posee\": true\n"
                                                "}");
    EXPECT_EQ(texte_etat({}), "{\n  \"dernier_vu\": null,\n  \"annonces\": [],\n  "
                              "\"question_posee\": false\n}");
    EXPECT_FALSE(fs::exists(e.donnees() / "alertes.json.ecriture"));
}

TEST(FichierEtat, Chargements) {
    // Two forms are accepted: an object, in which dernier_vu alone may be missing, or an array of
    // the three values in that order. Repeated keys, wrong types, text after the end, blank or
    // cut-off input refuse the whole file, shown here by an empty attendu.
    struct Cas {
        std::string texte;
        std::optional<EtatFichier> attendu;
    } cas[] = {
        {R"({"dernier_vu":"v","annonces":["a","b"],"question_posee":true})",
         EtatFichier{"v", {"a", "b"}, true}},
        {R"(  ["v",["a"],false])", EtatFichier{"v", {"a"}, false}},
        {R"([null,[],true])", EtatFichier{std::nullopt, {}, true}},
        {R"({"annonces":[],"question_posee":false})", EtatFichier{std::nullopt, {}, false}},
        {R"({"dernier_vu":"v","question_posee":false})", std::nullopt},
        {R"({"dernier_vu":"v","annonces":[]})", std::nullopt},
        {R"({"annonces":[],"annonces":[],"question_posee":false})", std::nullopt},
        {R"({"annonces":[1],"question_posee":false})", std::nullopt},
        {R"({"annonces":[],"question_posee":"oui"})", std::nullopt},
        {R"({"annonces":[],"question_posee":false} x)", std::nullopt},
        {"  \n", std::nullopt},
        {R"({"dernier_vu":"v","annonces":[],"question_posee":fa)", std::nullopt},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.texte);
        const auto lu = lire_etat(c.texte);
        // Stops on a mismatch, so that the expected value is not dereferenced when there is none.
        ASSERT_EQ(lu.has_value(), c.attendu.has_value());
        if (lu) {
            EXPECT_EQ(*lu, *c.attendu);
        }
    }
    // A repeated key also refuses the file at load: the state stays empty.
    soutien::AppliEssai e;
    {
        // The block closes the stream, which puts the text on disk before recharger reads it.
        std::ofstream f(e.donnees() / FICHIER_ETAT);
        f << R"({"dernier_vu":"v","dernier_vu":"w","annonces":["a"],"question_posee":true})";
    }
    recharger(e.appli);
    auto& etat = e.appli.etat<Alertes>();
    std::lock_guard v(etat.verrou_dernier_vu);
    EXPECT_FALSE(etat.dernier_vu);
}

TEST(FichierEtat, UnRechargementGardeLesTroisCentsPlusRecents) {
    soutien::AppliEssai e;
    {
        EtatFichier trop;
        // Five over the limit: the reload drops n0 to n4 from the front, where the oldest are.
        for (int i = 0; i < 305; ++i) {
            trop.annonces.push_back(fmt::format("n{}", i));
        }
        std::ofstream f(e.donnees() / FICHIER_ETAT);
        f << texte_etat(trop);
    }
    recharger(e.appli);
    {
        auto& etat = e.appli.etat<Alertes>();
        std::lock_guard v(etat.verrou_annonces);
        ASSERT_EQ(etat.annonces.size(), ANNONCES_MAX);
        EXPECT_EQ(etat.annonces.front(), "n5");
        EXPECT_EQ(etat.annonces.back(), "n304");
    }
    // A forgotten id is announced again; a kept one is not.
    const auto avant = e.coquille.notifications().size();
    soutien::executer(annoncer(e.appli, {notif("n304")}));
    EXPECT_EQ(e.coquille.notifications().size(), avant);
    soutien::executer(annoncer(e.appli, {notif("n4")}));
    EXPECT_EQ(e.coquille.notifications().size(), avant + 1);
}

TEST(FichierEtat, UnFichierAbimeEstGardeAvantLaPremiereEcriture) {
    soutien::AppliEssai e;
    // Cut off after a comma, so the load refuses it even though its first members look complete.
    const std::string abime = R"({"dernier_vu":"2026-01-01T00:00:00Z","annonces":["a"],)";
    {
        std::ofstream f(e.donnees() / FICHIER_ETAT);
        f << abime;
    }
    recharger(e.appli);
    soutien::executer(annoncer(e.appli, {notif("a")}));
    // The damaged bytes are kept unchanged under another name, while the state file itself becomes
    // readable again with the first announcement.
    EXPECT_EQ(lire(e.donnees() / "alertes.json.illisible"), abime);
    EXPECT_TRUE(lire_etat(lire(e.donnees() / FICHIER_ETAT)).has_value());
}

} // namespace
} // namespace velk::alertes
