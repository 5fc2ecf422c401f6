#pragma once
// Inside the page commands: the table of the 59 commands, the argument readers, the serving of
// one call in its form, and the commands' bodies. For src/commandes/ and its tests only.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "commandes/commandes.hpp"
#include "socle/resultat.hpp"

namespace velk::main {
struct ProjetListe;
}
namespace velk::miroir {
struct EtatMiroir;
}
namespace velk::registre {
struct Registre;
}
namespace velk::importation {
struct PlanImport;
}
namespace velk::service {
struct ProjetDuSite;
}

namespace velk::commandes {

using plateforme::ReponseCommande;

// --- The table ---

enum class Genre : std::uint8_t { texte, drapeau, u32, objet };

struct Argument {
    std::string_view cle;
    Genre genre = Genre::texte;
    bool optionnel = false; // absent or null: not given
    // A further check of a structured value, whose text is the argument error's detail.
    Resultat<void> (*controle)(const nlohmann::json& valeur) = nullptr;
};

// Inline and synchronous bodies run on the thread that delivers the call; tasks on the shell's
// run time.
enum class Forme : std::uint8_t { en_ligne, synchrone, tache };

// What a call from the main window "principale" gets: the command's work (aucune), the refusal
// text as error (refuse), or the command's empty reply with nothing done (ignore).
enum class Garde : std::uint8_t { aucune, refuse, ignore };

// Starts a task; the shell's run time in the program, a test's own elsewhere. It may throw when
// the task cannot be started.
using Lanceur = std::function<void(boost::asio::awaitable<void>)>;

// One call as a body sees it: its arguments have been read and are of their kinds.
struct Appel {
    app::Appli* appli = nullptr;
    plateforme::Invocation invocation;
    nlohmann::json arguments = nlohmann::json::object();
    Lanceur lancer; // for the tasks a body leaves running behind it

    app::Appli& app() const { return *appli; }
    // Accessors of the arguments the row declares; an optional one not given reads as nothing.
    std::string texte(std::string_view cle) const;
    std::optional<std::string> texte_si(std::string_view cle) const;
    bool drapeau(std::string_view cle) const;
    std::optional<bool> drapeau_si(std::string_view cle) const;
    std::uint32_t u32(std::string_view cle) const;
    const nlohmann::json& valeur(std::string_view cle) const; // null when not given
};

using CorpsDirect = ReponseCommande (*)(Appel& appel);
using CorpsTache = boost::asio::awaitable<ReponseCommande> (*)(Appel appel);

struct Ligne {
    std::string_view nom;
    std::vector<Argument> arguments; // read in this order, before the guard
    Forme forme = Forme::synchrone;
    Garde garde = Garde::aucune;
    std::string_view reponse_vide = "null"; // the reply of a call the guard ignores
    // The body: `direct` for the inline and synchronous forms, `tache` for tasks. A row without
    // one is not built yet, and its name is not handled.
    CorpsDirect direct = nullptr;
    CorpsTache tache = nullptr;

    bool cablee() const { return forme == Forme::tache ? tache != nullptr : direct != nullptr; }
};

// The 59 rows, in the byte order of their names.
const std::vector<Ligne>& lignes();
// The row of exactly that name (byte for byte, nothing trimmed), or nothing. Allocates nothing.
const Ligne* trouver(std::string_view nom);

// --- Arguments ---

// "invalid args `{cle}` for command `{commande}`: {detail}".
std::string erreur_argument(std::string_view cle, std::string_view commande,
                            std::string_view detail);
// The value of one argument checked against its kind: a text, a flag, an unsigned 32-bit
// integer, or an object (or array) for the structured one. Nothing for an optional argument
// absent or null. A required one missing gives the missing-key text, a value of another kind
// the JSON reader's description, both inside `erreur_argument`. Arguments that are not an
// object hold no key.
Resultat<std::optional<nlohmann::json>>
lire_argument(std::string_view commande, const Argument& argument, const nlohmann::json& arguments);

// --- Serving ---

// Serves one call of that row: reads its arguments, applies its guard and runs its body in the
// row's form, the task form through `lancer`. The responder is settled exactly once: with the
// body's reply, with the panic text when the body throws (the panic line goes to the journal),
// and, for a task destroyed before its end (the run time stopped), with a text saying so.
void servir(const Ligne& ligne, app::Appli& appli, const plateforme::Invocation& invocation,
            const plateforme::RepondeurCommande& repondeur, const Lanceur& lancer,
            std::source_location lieu = std::source_location::current());

bool distribuer(app::Appli& appli, const plateforme::Invocation& invocation,
                const plateforme::RepondeurCommande& repondeur, const Lanceur& lancer);
plateforme::GestionnaireCommande gestionnaire(app::Appli& appli, Lanceur lancer);

// The compact JSON text of a reply (invalid UTF-8 replaced).
std::string json_reponse(const nlohmann::json& valeur);
inline constexpr std::string_view NUL = "null";

// --- Bodies ---

// Commands served by the dispatcher itself.
ReponseCommande file(Appel& appel);
ReponseCommande version(Appel& appel);
ReponseCommande relancer(Appel& appel);
ReponseCommande place_etat(Appel& appel);
ReponseCommande etat_reseau(Appel& appel);
ReponseCommande erreur_panneau(Appel& appel);
ReponseCommande demarrage_automatique(Appel& appel);
ReponseCommande nouvelles(Appel& appel);

// The journal line of `erreur_panneau`'s text: its first 500 characters, every control character
// and line or paragraph separator made a space, so that a page writes exactly one line.
std::string ligne_du_panneau(std::string_view texte);

// Session, link, start-up and welcome.
boost::asio::awaitable<ReponseCommande> etat_session(Appel appel);
boost::asio::awaitable<ReponseCommande> essayer_notification(Appel appel);
ReponseCommande ouvrir_lien(Appel& appel);
ReponseCommande demarrage_actif(Appel& appel);
ReponseCommande accueil(Appel& appel);
ReponseCommande accueil_vu(Appel& appel);

// The address `ouvrir_lien` sends the main window to, or nothing: a `lien` beginning with "http"
// as it is, any other as a path of the site; only an https address of the site's own host and
// port is kept.
std::optional<std::string> adresse_du_lien(std::string_view lien, std::string_view adresse_site);

// Activities and the folders they follow.
boost::asio::awaitable<ReponseCommande> activites(Appel appel);
boost::asio::awaitable<ReponseCommande> activite_arbre(Appel appel);
boost::asio::awaitable<ReponseCommande> activite_choisir(Appel appel);
boost::asio::awaitable<ReponseCommande> activite_descendre(Appel appel);
boost::asio::awaitable<ReponseCommande> activite_etat(Appel appel);
boost::asio::awaitable<ReponseCommande> activite_monter(Appel appel);
boost::asio::awaitable<ReponseCommande> activite_oublier(Appel appel);
// Lays out the project's folders here, then shows its folder in the file manager.
boost::asio::awaitable<ReponseCommande> dossier_ouvrir(Appel appel);

// A local file's versions.
boost::asio::awaitable<ReponseCommande> versions_choisir(Appel appel);
boost::asio::awaitable<ReponseCommande> version_restaurer(Appel appel);
ReponseCommande activite_finder(Appel& appel);

// Updates.
ReponseCommande maj_disponible(Appel& appel);
boost::asio::awaitable<ReponseCommande> maj_installer(Appel appel);

// The folder pickers: the chosen folder as a JSON text, or null when the user cancelled, the
// answer was no folder of this computer, or the dialog failed (said in the journal).
using ChoixDeDossier = std::optional<std::string> (*)(app::Appli& appli);
boost::asio::awaitable<ReponseCommande> repondre_dossier_choisi(app::Appli& appli,
                                                                ChoixDeDossier choisir);

// The watched folders.
ReponseCommande veilles(Appel& appel);
boost::asio::awaitable<ReponseCommande> choisir_dossier(Appel appel);
boost::asio::awaitable<ReponseCommande> veiller(Appel appel);
boost::asio::awaitable<ReponseCommande> surveiller_import(Appel appel);
ReponseCommande cesser_veille(Appel& appel);

// The import plan.
boost::asio::awaitable<ReponseCommande> import_choisir(Appel appel);
boost::asio::awaitable<ReponseCommande> import_lire(Appel appel);
ReponseCommande import_plan(Appel& appel);
ReponseCommande import_ajuster(Appel& appel);
boost::asio::awaitable<ReponseCommande> import_valider(Appel appel);

// How a folder becomes a plan (`importation::lire_dossier` in the program), on the blocking pool.
using LecteurPlan = std::function<importation::PlanImport(app::Appli&, const std::filesystem::path&,
                                                          std::span<const service::ProjetDuSite>)>;
// The work of `import_lire`: a folder that is none is refused before anything else; the user's
// projects when they can be listed, none otherwise; the reading between its two journal lines;
// then the plan replaces the current one, goes to the pages and is the reply. A reading that
// throws is "Lecture interrompue : {}" and leaves the current plan as it was.
boost::asio::awaitable<ReponseCommande> lire_plan(app::Appli& appli, std::string racine,
                                                  LecteurPlan lire);

// The project list, keeping a project on this computer, and the mirror's progress.
boost::asio::awaitable<ReponseCommande> liste_projets(Appel appel);
boost::asio::awaitable<ReponseCommande> garder_sur_le_mac(Appel appel);
ReponseCommande miroir_etat(Appel& appel);
// The sentence of the last disk and service comparison, null without a readable report.
ReponseCommande canari_phrase(Appel& appel);

// The projects as the pages read them: {"id","titre","dossier"} each, in this order.
std::string json_projets(const std::vector<main::ProjetListe>& projets);
// The folder of the project that the keeping marks: among the registry's existing folders of
// that project, one with files before an empty one, then the smaller path in byte order.
std::optional<std::filesystem::path> dossier_a_garder(const registre::Registre& registre,
                                                      std::string_view projet);
// Where the keeping finds the application bundle and the shared container of the file-manager
// extension: the running program's in the command (here none, so that route never runs).
struct LieuxGarder {
    std::optional<std::filesystem::path> paquet;
    std::optional<std::filesystem::path> conteneur;
};
// The command's work once its arguments are read and its window admitted.
boost::asio::awaitable<ReponseCommande> garder_projet(app::Appli& appli, std::string projet,
                                                      bool oui, LieuxGarder lieux);
// The reply of `miroir_etat` for these states: the first stop's sentence, else the sums over the
// running or unfinished ones, else null.
ReponseCommande reponse_miroir(const std::vector<miroir::EtatMiroir>& etats);

// Per-project automatic import: every project's switch, and one switch set.
boost::asio::awaitable<ReponseCommande> reglages_import(Appel appel);
boost::asio::awaitable<ReponseCommande> regler_import(Appel appel);

// The storage saver's box: its state, and its settings as the panel sets them.
boost::asio::awaitable<ReponseCommande> stockage_etat(Appel appel);
boost::asio::awaitable<ReponseCommande> stockage_passer(Appel appel);
ReponseCommande stockage_regler(Appel& appel);
// The check of `stockage_regler`'s argument: settings the saver can read.
Resultat<void> controler_reglages(const nlohmann::json& valeur);
// The renders page: the render state, the render choices, and new renders refused.
ReponseCommande rendus_etat(Appel& appel);
ReponseCommande rendus_feu_vert(Appel& appel);
ReponseCommande rendus_stop(Appel& appel);
ReponseCommande rendus_essai(Appel& appel);
ReponseCommande rendus_ajouter(Appel& appel);
ReponseCommande rendus_choisir(Appel& appel);
ReponseCommande rendus_live(Appel& appel);
ReponseCommande rendus_reessayer(Appel& appel);
ReponseCommande rendus_en_retard(Appel& appel);
boost::asio::awaitable<ReponseCommande> rendus_file(Appel appel);

// The upload queue.
ReponseCommande retirer(Appel& appel);
ReponseCommande nettoyer(Appel& appel);
ReponseCommande envoyer_reperes(Appel& appel);

} // namespace velk::commandes
