// The dispatcher: the table of the 59 commands, name matching, the argument readers, the guard
// of the main window, and exactly one answer per call.

#include "commandes/commandes_interne.hpp"

#include <atomic>
#include <set>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "envois/envois_file.hpp"
#include "etat/journal.hpp"
#include "panneau_essai.hpp"

namespace velk {
namespace {

using namespace essais_commandes;
using commandes::Argument;
using commandes::Forme;
using commandes::Garde;
using commandes::Genre;
using commandes::Ligne;
using nlohmann::json;

// The command table as the pages know it: arguments as "key:kind", "?" after an optional one.
struct Attendue {
    std::string_view nom;
    std::string_view arguments;
    // Inline, synchronous and task, in that order, as decrire writes them.
    char forme; // I, S, T
    // "-" for no guard, "refuses" for an error to the main window, or "ignores" followed by the
    // JSON that window gets while nothing is done.
    std::string_view garde;
};

// Rows are compared with the real table index by index, so a new command must be inserted here at
// its sorted place. It also needs an entry in CABLEES if it has a body, and an update of the
// counts per form.
constexpr Attendue TABLE[] = {
    {"accueil", "", 'S', "-"},
    {"accueil_vu", "", 'S', "-"},
    {"activite_arbre", "org:texte recherche:texte?", 'T', "-"},
    {"activite_choisir", "org:texte", 'T', "refuses"},
    {"activite_descendre", "org:texte projet:texte", 'T', "refuses"},
    {"activite_etat", "projet:texte", 'T', "-"},
    {"activite_finder", "org:texte", 'S', "refuses"},
    {"activite_monter", "org:texte projet:texte", 'T', "refuses"},
    {"activite_oublier", "org:texte", 'T', "refuses"},
    {"activites", "", 'T', "-"},
    {"canari_phrase", "", 'S', "-"},
    {"cesser_veille", "id:texte", 'S', "ignores null"},
    {"choisir_dossier", "", 'T', "-"},
    {"demarrage_actif", "", 'S', "-"},
    {"demarrage_automatique", "actif:drapeau", 'I', "refuses"},
    {"dossier_ouvrir", "projet:texte", 'T', "-"},
    {"envoyer_reperes", "", 'S', "ignores 0"},
    {"erreur_panneau", "texte:texte", 'I', "-"},
    {"essayer_notification", "", 'T', "-"},
    {"etat_reseau", "", 'I', "-"},
    {"etat_session", "", 'T', "-"},
    {"file", "", 'I', "-"},
    {"garder_sur_le_mac", "projet:texte oui:drapeau", 'T', "refuses"},
    {"import_ajuster", "lot:texte retenu:drapeau? projet:texte? projetTitre:texte? creer:drapeau?",
     'S', "-"},
    {"import_choisir", "", 'T', "-"},
    {"import_lire", "racine:texte", 'T', "-"},
    {"import_plan", "", 'S', "-"},
    {"import_valider", "", 'T', "refuses"},
    {"liste_projets", "", 'T', "-"},
    {"maj_disponible", "", 'S', "-"},
    {"maj_installer", "", 'T', "refuses"},
    {"miroir_etat", "", 'S', "-"},
    {"nettoyer", "", 'S', "ignores null"},
    {"nouvelles", "", 'I', "-"},
    {"ouvrir_lien", "lien:texte", 'S', "-"},
    {"place_etat", "", 'I', "-"},
    {"reglages_import", "", 'T', "refuses"},
    {"regler_import", "projet:texte oui:drapeau", 'T', "refuses"},
    {"relancer", "id:texte", 'I', "ignores null"},
    {"rendus_ajouter", "als:texte projet:texte? stems:drapeau", 'S', "refuses"},
    {"rendus_choisir", "genre:texte cle:texte rendre:drapeau", 'S', "refuses"},
    {"rendus_en_retard", "", 'S', "refuses"},
    {"rendus_essai", "", 'S', "refuses"},
    {"rendus_etat", "", 'S', "refuses"},
    {"rendus_feu_vert", "oui:drapeau", 'S', "refuses"},
    {"rendus_file", "", 'T', "refuses"},
    {"rendus_live", "oui:drapeau", 'S', "refuses"},
    {"rendus_reessayer", "id:texte", 'S', "refuses"},
    {"rendus_stop", "", 'S', "refuses"},
    {"retirer", "id:texte", 'S', "ignores null"},
    {"stockage_etat", "", 'T', "-"},
    {"stockage_passer", "", 'T', "refuses"},
    {"stockage_regler", "reglages:objet", 'I', "refuses"},
    {"surveiller_import", "dossier:texte projet:texte titre:texte", 'T', "refuses"},
    {"veiller", "dossier:texte projet:texte titre:texte", 'T', "refuses"},
    {"veilles", "", 'S', "-"},
    {"version", "", 'I', "-"},
    {"version_restaurer", "chemin:texte no:u32", 'T', "-"},
    {"versions_choisir", "", 'T', "-"},
};

// The commands whose bodies are built.
const std::set<std::string_view> CABLEES = {
    "accueil",
    "accueil_vu",
    "activite_arbre",
    "activite_choisir",
    "activite_descendre",
    "activite_etat",
    "activite_finder",
    "activite_monter",
    "activite_oublier",
    "activites",
    "canari_phrase",
    "cesser_veille",
    "choisir_dossier",
    "demarrage_actif",
    "demarrage_automatique",
    "dossier_ouvrir",
    "envoyer_reperes",
    "erreur_panneau",
    "essayer_notification",
    "etat_reseau",
    "etat_session",
    "file",
    "garder_sur_le_mac",
    "import_ajuster",
    "import_choisir",
    "import_lire",
    "import_plan",
    "import_valider",
    "liste_projets",
    "maj_disponible",
    "maj_installer",
    "miroir_etat",
    "nettoyer",
    "nouvelles",
    "ouvrir_lien",
    "place_etat",
    "reglages_import",
    "regler_import",
    "relancer",
    "rendus_ajouter",
    "rendus_choisir",
    "rendus_en_retard",
    "rendus_essai",
    "rendus_etat",
    "rendus_feu_vert",
    "rendus_file",
    "rendus_live",
    "rendus_reessayer",
    "rendus_stop",
    "retirer",
    "stockage_etat",
    "stockage_passer",
    "stockage_regler",
    "surveiller_import",
    "veiller",
    "veilles",
    "version",
    "version_restaurer",
    "versions_choisir",
};

// Turns a real row into the text form of TABLE, so that one string comparison covers the name,
// arguments, form and guard, and a failure prints both rows. For example, version_restaurer gives
// "version_restaurer | chemin:texte no:u32 | T | -".
std::string decrire(const Ligne& l) {
    // Indexed by the numeric value of Genre, so the order here must follow the enum. A new kind
    // without an entry would read past the end.
    static constexpr std::string_view GENRES[] = {"texte", "drapeau", "u32", "objet"};
    std::vector<std::string> args;
    for (const auto& a : l.arguments) {
        args.push_back(fmt::format("{}:{}{}", a.cle, GENRES[static_cast<int>(a.genre)],
                                   a.optionnel ? "?" : ""));
    }
    const char forme = l.forme == Forme::en_ligne ? 'I' : l.forme == Forme::synchrone ? 'S' : 'T';
    // The empty answer matters only for the ignoring guard, so it is printed there alone: retirer
    // gives "ignores null" and envoyer_reperes gives "ignores 0".
    const std::string garde = l.garde == Garde::aucune ? "-"
                              : l.garde == Garde::refuse
                                  ? "refuses"
                                  : fmt::format("ignores {}", l.reponse_vide);
    return fmt::format("{} | {} | {} | {}", l.nom, fmt::join(args, " "), forme, garde);
}

TEST(Table, LesCinquanteNeufCommandesTellesQueLesPagesLesConnaissent) {
    const auto& lignes = commandes::lignes();
    // Fatal on purpose, because the loop uses the same index in both tables.
    ASSERT_EQ(lignes.size(), std::size(TABLE));
    for (std::size_t i = 0; i < lignes.size(); ++i) {
        const auto& a = TABLE[i];
        EXPECT_EQ(decrire(lignes[i]),
                  fmt::format("{} | {} | {} | {}", a.nom, a.arguments, a.forme, a.garde));
        // Sorted and unique: the lookup relies on it.
        if (i > 0) {
            // Strictly less, so a duplicate name fails as well as a misplaced one.
            EXPECT_LT(lignes[i - 1].nom, lignes[i].nom);
        }
        // Checked in both directions: a row that gains a body without being listed fails, and so
        // does a listed row that loses its body.
        EXPECT_EQ(lignes[i].cablee(), CABLEES.contains(lignes[i].nom)) << lignes[i].nom;
    }
    std::map<Forme, int> formes;
    for (const auto& l : lignes) {
        ++formes[l.forme];
        // Argument keys: lower camel case, single words but one.
        for (const auto& a : l.arguments) {
            EXPECT_EQ(a.cle.find('_'), std::string_view::npos) << l.nom;
        }
    }
    // The three counts add up to the whole table: 9 + 24 + 26 = 59. A command that changes form
    // moves two of them.
    EXPECT_EQ(formes[Forme::en_ligne], 9);
    EXPECT_EQ(formes[Forme::synchrone], 24);
    EXPECT_EQ(formes[Forme::tache], 26);
}

TEST(Distribuer, NomsExactsSeulsEtCommandesSansCorpsLaisseesALaCoquille) {
    Panneau p;
    // Every built command answers; near names and rows without a body get the shell's text.
    EXPECT_EQ(p.panneau("version"), ok("\"1.6.12\""));
    // Each near name breaks one possible shortcut: ignoring case, matching a prefix, trimming
    // spaces or accepting an empty name. The refusal repeats the name exactly as received, spaces
    // included.
    for (std::string nom : {"File", "files", "file ", " file", "versio", "", "inconnue"}) {
        EXPECT_EQ(p.panneau(nom), refus(fmt::format("Command {} not found", nom))) << nom;
    }
    for (const auto& l : commandes::lignes()) {
        if (!l.cablee()) {
            EXPECT_EQ(p.panneau(std::string(l.nom)),
                      refus(fmt::format("Command {} not found", l.nom)));
        }
    }
    // Not handled: the dispatcher touches nothing.
    std::atomic<int> fins{0};
    // The callback holds a reference to fins, so fins is declared first and outlives the
    // responder.
    plateforme::RepondeurCommande r([&](auto) { ++fins; });
    // Starts from an unknown name and switches to a row without a body if the table has one. The
    // check below therefore works whether or not such a row exists.
    std::string sans_corps = "inconnue";
    for (const auto& l : commandes::lignes()) {
        if (!l.cablee()) {
            sans_corps = std::string(l.nom);
            break;
        }
    }
    plateforme::Invocation i{"envois", plateforme::adresse_interne("index.html"), sans_corps, "{}"};
    // False hands the call back to the shell, so the responder must still be unanswered. Had the
    // dispatcher used it, the shell could no longer give the call its single answer.
    EXPECT_FALSE(commandes::distribuer(p.appli, i, r, p.lanceur()));
    EXPECT_FALSE(r.repondu());
}

TEST(Arguments, LecteursParGenre) {
    struct Cas {
        std::string nom;
        Argument argument;
        std::string arguments;
        // The outer level says whether reading succeeds, the inner one whether there is a value.
        // An absent or null optional argument is thus a success holding an empty inner optional,
        // which differs from the std::nullopt of an error case.
        std::optional<std::optional<json>> attendu; // nothing: an error with `erreur`
        std::string erreur;
    };
    const auto texte = Argument{"id", Genre::texte, false};
    const auto drapeau = Argument{"actif", Genre::drapeau, false};
    const auto no = Argument{"no", Genre::u32, false};
    const auto optionnel = Argument{"retenu", Genre::drapeau, true};
    const auto manque = "command c missing required key ";
    // The u32 cases sit on the limits: 4294967295 is 2^32 - 1 and passes, while one more is an
    // invalid value, as is -1. 2.5 is refused as an invalid type instead. An argument list that is
    // not an object is reported as a missing key, and the object kind takes arrays too.
    const std::vector<Cas> cas = {
        {"texte", texte, R"({"id":"é"})", std::optional<json>("é"), ""},
        {"clé absente", texte, "{}", std::nullopt, std::string(manque) + "id"},
        {"arguments qui ne sont pas un objet", texte, "[\"id\"]", std::nullopt,
         std::string(manque) + "id"},
        {"nombre pour un texte", texte, R"({"id":42})", std::nullopt,
         "invalid type: integer `42`, expected a string"},
        {"null requis", texte, R"({"id":null})", std::nullopt,
         "invalid type: null, expected a string"},
        {"texte pour un drapeau", drapeau, R"({"actif":"oui"})", std::nullopt,
         "invalid type: string \"oui\", expected a boolean"},
        {"u32 maximal", no, R"({"no":4294967295})", std::optional<json>(4294967295U), ""},
        {"u32 zéro", no, R"({"no":0})", std::optional<json>(0), ""},
        {"u32 trop grand", no, R"({"no":4294967296})", std::nullopt,
         "invalid value: integer `4294967296`, expected u32"},
        {"u32 négatif", no, R"({"no":-1})", std::nullopt,
         "invalid value: integer `-1`, expected u32"},
        {"u32 fractionnaire", no, R"({"no":2.5})", std::nullopt,
         "invalid type: floating point `2.5`, expected u32"},
        {"optionnel absent", optionnel, "{}", std::optional<json>(), ""},
        {"optionnel null", optionnel, R"({"retenu":null})", std::optional<json>(), ""},
        {"optionnel du mauvais genre", optionnel, R"({"retenu":1})", std::nullopt,
         "invalid type: integer `1`, expected a boolean"},
        {"objet",
         {"reglages", Genre::objet, false},
         R"({"reglages":[false,10]})",
         std::optional<json>(json::parse("[false,10]")),
         ""},
        {"objet d'un autre genre",
         {"reglages", Genre::objet, false},
         R"({"reglages":"x"})",
         std::nullopt,
         "invalid type: string \"x\", expected a map or a sequence"},
    };
    for (const auto& c : cas) {
        // Calls the reader directly with a made-up command name, without a table row, guard or
        // window. The name only shows up in the error text.
        const auto lu = commandes::lire_argument("c", c.argument, json::parse(c.arguments));
        if (c.attendu) {
            ASSERT_TRUE(lu) << c.nom << " : " << lu.error();
            EXPECT_EQ(*lu, *c.attendu) << c.nom;
        } else {
            ASSERT_FALSE(lu) << c.nom;
            // Cases hold only the end of each message. The prefix naming the argument and the
            // command is common to all of them and is added here.
            EXPECT_EQ(lu.error(), fmt::format("invalid args `{}` for command `c`: {}",
                                              c.argument.cle, c.erreur))
                << c.nom;
        }
    }
}

TEST(Distribuer, LaFenetrePrincipaleNeChangeRienEtLesArgumentsSontLusAvantLaGarde) {
    Panneau p;
    // A failed task with three tries gives relancer, retirer and nettoyer something to change.
    // With an empty queue, the checks below would pass even without a guard.
    envois::Tache t;
    t.id = "t1";
    t.etat = envois::EtatTache::echec;
    t.essais = 3;
    t.message = "refusé";
    p.appli.etat<envois::File>().taches = {t};
    const auto envois_json = p.donnees() / "envois.json";

    // Its local opening page reaches the dispatcher; the guard keeps it from changing anything.
    EXPECT_EQ(p.site("demarrage_automatique", R"({"actif":true})"), refus(REFUS_SITE));
    EXPECT_EQ(p.coquille.demarrage_auto(), false);
    // The ignoring guards answer with a success of the usual shape, null or 0, so the page sees no
    // error. The refusing guard above returns its sentence instead.
    EXPECT_EQ(p.site("relancer", R"({"id":"t1"})"), ok("null"));
    EXPECT_EQ(p.site("retirer", R"({"id":"t1"})"), ok("null"));
    EXPECT_EQ(p.site("nettoyer"), ok("null"));
    EXPECT_EQ(p.site("envoyer_reperes"), ok("0"));
    // The whole task is compared, so a changed state, try count or message would show. The missing
    // file then proves that the queue was not saved either.
    EXPECT_EQ(p.appli.etat<envois::File>().taches, std::vector<envois::Tache>{t});
    EXPECT_FALSE(std::filesystem::exists(envois_json));
    EXPECT_TRUE(p.coquille.evenements().empty());
    EXPECT_EQ(p.lignes("repéré"), 0U);
    EXPECT_EQ(p.lignes("lancement"), 0U);

    // An argument error comes first, to the main window too.
    EXPECT_EQ(p.site("relancer"),
              refus("invalid args `id` for command `relancer`: command relancer missing "
                    "required key id"));
    EXPECT_EQ(p.site("demarrage_automatique", R"({"actif":"oui"})"),
              refus("invalid args `actif` for command `demarrage_automatique`: invalid type: "
                    "string \"oui\", expected a boolean"));
    // Commands without a guard answer it as they answer the panel.
    EXPECT_EQ(p.site("version"), ok("\"1.6.12\""));
    // The site's own pages never reach the dispatcher at all.
    ASSERT_TRUE(p.coquille.injecter_navigation(acces::FENETRE_PRINCIPALE, "https://velk.test/app"));
    EXPECT_EQ(p.site("version"), refus("Command version not allowed by ACL"));
}

// --- Exactly one answer ---

struct Fins {
    std::mutex m;
    std::vector<std::optional<ReponseCommande>> recues;
    plateforme::RepondeurCommande repondeur() {
        return plateforme::RepondeurCommande([this](std::optional<ReponseCommande> r) {
            std::lock_guard v(m);
            recues.push_back(std::move(r));
        });
    }
    // Returns a copy made under the lock, so a test can look at the answers while a task may still
    // be adding one.
    std::vector<std::optional<ReponseCommande>> copie() {
        std::lock_guard v(m);
        return recues;
    }
};

ReponseCommande leve(commandes::Appel&) {
    throw std::runtime_error("corps cassé");
}
boost::asio::awaitable<ReponseCommande> leve_en_tache(commandes::Appel) {
    // Goes back through the executor before throwing, so the exception rises from a resumed
    // coroutine and not from the first step of its launch.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                               boost::asio::use_awaitable);
    throw std::runtime_error("tâche cassée");
}
boost::asio::awaitable<ReponseCommande> sans_fin(commandes::Appel) {
    // An hour is far longer than the test, so this body is still suspended when the runtime is
    // destroyed.
    boost::asio::steady_timer minuteur(co_await boost::asio::this_coro::executor, 1h);
    co_await minuteur.async_wait(boost::asio::use_awaitable);
    co_return std::string("null");
}

// Serves one body that throws directly and one that throws inside a task, using rows built by hand
// that are not in the table. Each must give exactly one error answer and one panic line in the
// log.
TEST(UneSeuleReponse, CorpsQuiLeveDonneSonTexteDePanique) {
    Panneau p;
    journal::RapporteurPanique rapporteur(p.appli);
    const plateforme::Invocation i{"envois", plateforme::adresse_interne("index.html"), "x", "{}"};
    Fins fins;
    {
        const Ligne directe{"x", {}, Forme::synchrone, Garde::aucune, "null", leve, nullptr};
        commandes::servir(directe, p.appli, i, fins.repondeur(), p.lanceur());
        const Ligne tache{"x", {}, Forme::tache, Garde::aucune, "null", nullptr, leve_en_tache};
        commandes::servir(tache, p.appli, i, fins.repondeur(), p.lanceur());
    }
    // The task answers from the runtime, at a moment the test does not control, so the count is
    // awaited before anything is read.
    ASSERT_TRUE(soutien::attendre_que([&] { return fins.copie().size() == 2; }));
    for (const auto& r : fins.copie()) {
        // Two conditions: an answer was given, and it is an error. Without the first, reading the
        // second would dereference an empty optional.
        ASSERT_TRUE(r && !*r);
        // The text carries the path of this source file, so moving or renaming it means changing
        // this prefix.
        EXPECT_TRUE(r->error().starts_with("panique : tests/commandes/commandes_test.cpp:"))
            << r->error();
    }
    EXPECT_NE(fins.copie()[0]->error().find("corps cassé"), std::string::npos);
    EXPECT_EQ(p.lignes("panique : "), 2U);
}

TEST(UneSeuleReponse, TacheArreteeAvecSonRuntime) {
    Panneau p;
    const plateforme::Invocation i{"envois", plateforme::adresse_interne("index.html"), "x", "{}"};
    Fins fins;
    const Ligne tache{"x", {}, Forme::tache, Garde::aucune, "null", nullptr, sans_fin};
    commandes::servir(tache, p.appli, i, fins.repondeur(), p.lanceur());
    // A second one, refused by its arguments before its body, is answered at once.
    const Ligne avec_argument{
        "y", {{"id", Genre::texte, false}}, Forme::tache, Garde::aucune, "null", nullptr, sans_fin};
    commandes::servir(avec_argument, p.appli, i, fins.repondeur(), p.lanceur());
    // One answer while two calls were served: the task of x is still waiting on its timer, so the
    // only answer can be the argument error of y.
    ASSERT_TRUE(soutien::attendre_que([&] { return fins.copie().size() == 1; }));
    EXPECT_EQ(fins.copie()[0],
              refus("invalid args `id` for command `y`: command y missing required key id"));

    // Destroying the runtime drops the suspended task. The answers are read straight afterwards
    // without waiting, so the closing answer of x must have been given by the time reset returns.
    p.runtime.reset();
    const auto recues = fins.copie();
    ASSERT_EQ(recues.size(), 2U);
    EXPECT_EQ(recues[1], refus("Command x stopped before its end"));

    // A task that cannot even be started is answered too.
    commandes::servir(tache, p.appli, i, fins.repondeur(), [](boost::asio::awaitable<void>) {
        throw std::runtime_error("pas de runtime");
    });
    ASSERT_EQ(fins.copie().size(), 3U);
    ASSERT_TRUE(fins.copie()[2] && !*fins.copie()[2]);
    EXPECT_NE(fins.copie()[2]->error().find("pas de runtime"), std::string::npos);
}

} // namespace
} // namespace velk
