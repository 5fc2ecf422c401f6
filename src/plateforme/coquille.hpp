#pragma once
// The desktop shell as the program sees it: windows and their web views, events to pages, the
// web views' cookies, custom schemes, page commands, the tray, dialogs, notifications, opening
// things with the system, autostart, deep links, the single-instance hand-over, and the run of
// the event loop.
//
// Two implementations exist: the GTK/WebKitGTK desktop shell (linux/gtk/) and the headless shell
// (essai/), which the tests and `velk-bureau --sans-fenetre` run on. This header stays free of
// GTK, Asio and JSON: payloads travel as serialized JSON text.
//
// Threads. The shell has one loop thread (the main thread for GTK). Unless a member says
// otherwise, every member may be called from any thread: the implementation carries the request
// to its loop and, for members that return a value, waits there for the answer. Callbacks that
// the program registers (handlers of windows, the tray, schemes, commands, run events, dialog
// answers, cookie answers) are called on the loop thread. The blocking helpers at the end of this
// file must not be called on the loop thread. Never hold a lock that a handler may need while
// calling a member that waits for the loop.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "plateforme/lancement.hpp"
#include "socle/resultat.hpp"

namespace velk::plateforme {

// Origin under which the shell serves the program's own pages (the embedded assets).
inline constexpr std::string_view ORIGINE_INTERNE = "velk-interface://localhost";
// The event a deep link is announced with, its payload the JSON list of links.
inline constexpr std::string_view EVENEMENT_LIEN_PROFOND = "deep-link://new-url";

// ---------------------------------------------------------------------------------------------
// Windows and web views

// What a window shows: one of the program's own pages (an asset path such as "ouverture.html",
// served under ORIGINE_INTERNE) or an outside address.
struct Page {
    enum class Genre { interne, externe };
    Genre genre = Genre::interne;
    std::string texte;

    static Page interne(std::string chemin) { return {Genre::interne, std::move(chemin)}; }
    static Page externe(std::string adresse) { return {Genre::externe, std::move(adresse)}; }
};

struct Taille {
    double largeur = 0;
    double hauteur = 0;
};

struct Couleur {
    std::uint8_t rouge = 0;
    std::uint8_t vert = 0;
    std::uint8_t bleu = 0;
    std::uint8_t alpha = 255;
};

struct ChargementPage {
    enum class Etape { debut, fin };
    Etape etape = Etape::debut;
    std::string adresse;
    // The shell loaded the page it showed once more by itself (after accepting a certificate,
    // or after the network dropped the load): no new page for the user.
    bool relance = false;
};

struct ReglagesFenetre {
    std::string etiquette; // unique among the open windows
    Page page;
    std::string titre;
    bool theme_sombre = false;
    std::optional<Taille> taille;         // inner size, logical pixels
    std::optional<Taille> taille_minimum; // inner size, logical pixels
    std::optional<Couleur> fond;          // window and web view background
    std::optional<std::string> agent_utilisateur;
    // Scripts run in the top frame of every document, before the page's own scripts, in order.
    std::vector<std::string> scripts_initiaux;
    bool sans_gpu = false;     // draw the web view without the graphics processor
    bool prendre_focus = true; // false: shown without taking the keyboard focus
    bool visible = true;
    bool garder_etat = false; // size and place saved at close and restored at creation

    // Page loads of the top frame.
    std::function<void(const ChargementPage&)> sur_chargement;
    // A top-frame load that failed (neither replaced by another nor stopped), with the address
    // and the reason (a French phrase, never the web view's own English text). True: the handler
    // takes the window elsewhere and the shell shows no error page of its own. Unset, or false: the
    // shell's error page says what failed.
    std::function<bool(const std::string& adresse, const std::string& raison)> sur_echec_chargement;
    // Top-frame navigations, before they start: true lets the navigation happen. Unset: all go.
    std::function<bool(const std::string& adresse)> sur_navigation;
    // A page asked for a new window. The shell never creates one; the handler decides the rest.
    std::function<void(const std::string& adresse)> sur_nouvelle_fenetre;
};

struct Position {
    double x = 0;
    double y = 0;
};

enum class GenreEvenementFenetre { focus, glisser, fermeture_demandee, detruite };
enum class EtapeGlisser { entree, survol, depot, sortie };

// One event of a window. Handlers of one window are called in registration order with the same
// object, so that a close guard can refuse the close.
struct EvenementFenetre {
    GenreEvenementFenetre genre = GenreEvenementFenetre::focus;
    std::string fenetre;
    bool focus = false;                          // focus: the window has the keyboard focus
    EtapeGlisser glisser = EtapeGlisser::entree; // glisser
    std::vector<std::filesystem::path> chemins;  // glisser: entree and depot
    Position position;                           // glisser: entree, survol and depot
    bool refuser_fermeture = false;              // fermeture_demandee: set it to keep the window
};
using RappelFenetre = std::function<void(EvenementFenetre&)>;

// ---------------------------------------------------------------------------------------------
// Run of the event loop

enum class GenreEvenementExecution { pret, sortie_demandee, sortie };
struct EvenementExecution {
    GenreEvenementExecution genre = GenreEvenementExecution::pret;
    std::optional<int> code; // sortie_demandee and sortie: the exit code asked for, if any
};

struct FinExecution {
    int code = 0;
    bool relancer = false; // the program asked to be started again after this exit
    // The set-up hook failed with this text; `code` is then 101.
    std::optional<std::string> echec_preparation;
};

// ---------------------------------------------------------------------------------------------
// Cookies of the web views (one store for all windows)

struct Cookie {
    std::string nom;
    std::string valeur;
    std::string domaine; // "app.example" host-only, ".example" for the domain and its hosts
    std::string chemin = "/";
    std::optional<std::int64_t> expiration; // seconds since 1970; nothing for a session cookie
    bool securise = false;
    bool http_seulement = false;
    std::optional<std::string> same_site; // "Lax", "Strict", "None"
};

// ---------------------------------------------------------------------------------------------
// Custom schemes

struct Entete {
    std::string nom;
    std::string valeur;
};

struct RequeteSchema {
    std::string methode;
    std::string adresse;
    std::vector<Entete> entetes;
    std::string corps;   // bytes, empty without a body
    std::string fenetre; // label of the window whose page asked; empty when unknown

    // The first header of that name, compared without regard to ASCII case.
    const std::string* entete(std::string_view nom) const;
};

struct ReponseSchema {
    int statut = 200;
    std::vector<Entete> entetes;
    std::string corps;
};

// Single-use answer to one scheme request. Copies share one answer: the first `repondre` wins
// and later ones return false. It may be called later and from any thread. When the last copy
// goes away unanswered, the request is ended as failed.
class Repondeur {
public:
    explicit Repondeur(std::function<void(std::optional<ReponseSchema>)> fin);
    bool repondre(ReponseSchema reponse) const;
    bool repondu() const;

private:
    struct Etat;
    std::shared_ptr<Etat> etat_;
};

using GestionnaireSchema = std::function<void(RequeteSchema, Repondeur)>;

// ---------------------------------------------------------------------------------------------
// Page commands

struct Invocation {
    std::string fenetre;      // label of the window, from the web view, never from the page
    std::string adresse_page; // the web view's current address when the call arrived
    std::string commande;
    std::string arguments = "{}"; // JSON text
};

// The command's JSON reply, or the text the page's promise is rejected with.
using ReponseCommande = std::expected<std::string, std::string>;

// Single-use answer to one page command, shared like `Repondeur`. When the last copy goes away
// unanswered, the call is rejected.
class RepondeurCommande {
public:
    explicit RepondeurCommande(std::function<void(std::optional<ReponseCommande>)> fin);
    bool resoudre(std::string json) const;
    bool rejeter(std::string message) const;
    bool repondu() const;

private:
    struct Etat;
    std::shared_ptr<Etat> etat_;
};

using GestionnaireCommande = std::function<void(Invocation, RepondeurCommande)>;
// The access rules: true when the call may reach the command handler.
using ControleAcces = std::function<bool(const Invocation&)>;

// ---------------------------------------------------------------------------------------------
// Tray icon and menu

enum class GenreEntree { element, case_a_cocher, separateur };

struct EntreeMenu {
    GenreEntree genre = GenreEntree::element;
    std::string id; // empty for separators
    std::string texte;
    bool actif = true;
    bool coche = false;
    // A hidden entry is kept by the shell (its text and check can change) but not shown.
    bool visible = true;

    static EntreeMenu element(std::string id, std::string texte) {
        return {GenreEntree::element, std::move(id), std::move(texte)};
    }
    static EntreeMenu case_a_cocher(std::string id, std::string texte, bool coche) {
        EntreeMenu e{GenreEntree::case_a_cocher, std::move(id), std::move(texte)};
        e.coche = coche;
        return e;
    }
    static EntreeMenu separateur() { return {GenreEntree::separateur, {}, {}}; }
};

// A change of one menu entry; unset members stay as they are. A change never produces a menu
// event.
struct ModificationEntree {
    std::optional<std::string> texte;
    std::optional<bool> actif;
    std::optional<bool> coche;
};

enum class Bouton { gauche, droit, milieu };
enum class GenreEvenementIcone { clic, double_clic, entree, survol, sortie };

struct EvenementIcone {
    GenreEvenementIcone genre = GenreEvenementIcone::clic;
    Bouton bouton = Bouton::gauche;
    bool relache = false; // clic: the button went up
    Position position;
};

struct ReglagesBarre {
    std::string id;
    std::optional<std::string> infobulle;
    std::optional<std::string> titre;
    std::vector<EntreeMenu> menu;
    bool menu_sur_clic_gauche = false;
    std::optional<std::filesystem::path> icone; // nothing: the shell's default icon, if any
    std::function<void(const std::string& id)> sur_menu;
    std::function<void(const EvenementIcone&)> sur_icone;
    // Where the desktop gives no left click to a status icon, the entry a secondary activation
    // (a middle click) chooses instead.
    std::optional<std::string> entree_secondaire;
    // What the program's journal should hear of the tray and of the notifications (no tray host
    // answers, notifications cannot be shown); each kind at most once per run, on the loop thread.
    std::function<void(const std::string& avis)> sur_avis;
};

// ---------------------------------------------------------------------------------------------
// Dialogs

enum class GenreMessage { information, avertissement, erreur };

struct Message {
    std::string titre;
    std::string texte;
    GenreMessage genre = GenreMessage::information;
    std::vector<std::string> boutons; // 1 to 3 texts in order; empty: one button "OK"
};

struct ReponseMessage {
    std::optional<std::size_t> bouton; // index of the pressed button; nothing: closed
    bool operator==(const ReponseMessage&) const = default;
};

// A picker answer that is not a local path (a portal or a remote location may give an address).
struct AdresseChoisie {
    std::string texte;
    bool operator==(const AdresseChoisie&) const = default;
};
using CheminChoisi = std::variant<std::filesystem::path, AdresseChoisie>;

// The local path of a picker answer: a path, or a "file:" address of this computer (host empty
// or "localhost"), percent-decoded. Nothing for any other address.
std::optional<std::filesystem::path> chemin_local(const CheminChoisi& choix);

struct FiltreFichiers {
    std::string nom;
    std::vector<std::string> extensions; // without the dot
};

struct ChoixFichiers {
    std::string titre;
    bool plusieurs = false;
    std::optional<std::filesystem::path> dossier_depart;
    std::vector<FiltreFichiers> filtres;
};

struct ChoixDossier {
    std::string titre;
    std::optional<std::filesystem::path> dossier_depart;
};

// ---------------------------------------------------------------------------------------------
// Notifications, opening, single instance, embedded pages

struct Notification {
    std::string titre;
    std::string corps;
    // When `notifier` accepted it: told once, from any thread, whether the system showed it
    // (nothing) or why not. Empty: nobody asks.
    std::function<void(std::optional<std::string> echec)> issue;
};

struct EchecOuverture {
    enum class Genre { aucune_application, introuvable, refuse, autre };
    Genre genre = Genre::autre;
    std::string message; // the system's own description
};
using ResultatOuverture = std::expected<void, EchecOuverture>;

// An embedded page or file served by the shell under ORIGINE_INTERNE.
struct Ressource {
    std::string type; // content type
    std::string octets;
};
using FournisseurRessources = std::function<std::optional<Ressource>(std::string_view chemin)>;

// What the shell knows at construction.
struct ReglagesCoquille {
    std::vector<std::string> arguments;                    // this launch's argument list
    std::vector<std::string> schemas_liens{"velk-bureau"}; // schemes of the deep links
    // The service site's origin ("https://velk.fr", a port when it has one). Every web view
    // gets it first, at document start in its top frame, as the read-only page global
    // `window.__VELK_SITE__`; empty: no page gets it, and the pages that need it stay put.
    std::string origine_site;
};

// The deep links carried by an argument list: exactly two entries (the program path, then one
// argument) whose argument reads as an address of one of `schemas` (scheme case ignored).
std::optional<std::vector<std::string>>
liens_des_arguments(const std::vector<std::string>& arguments,
                    const std::vector<std::string>& schemas);

// True when `adresse` is one of the program's own pages (under ORIGINE_INTERNE).
bool est_adresse_interne(std::string_view adresse);
// The address of an embedded page ("index.html" gives "velk-interface://localhost/index.html").
std::string adresse_interne(std::string_view chemin);

// ---------------------------------------------------------------------------------------------

class Coquille {
public:
    explicit Coquille(ReglagesCoquille reglages);
    virtual ~Coquille();
    Coquille(const Coquille&) = delete;
    Coquille& operator=(const Coquille&) = delete;

    // --- Run ---

    // Runs the event loop on the calling thread until the program exits. `preparer` is called
    // once on the loop when it is ready, before the run event `pret`; its failure ends the run
    // with code 101. At the end the run events `sortie` have been delivered.
    virtual FinExecution executer(std::function<Resultat<void>()> preparer) = 0;
    // Asks the loop to end with `code`. The run events `sortie_demandee` then `sortie` follow.
    virtual void quitter(int code) = 0;
    // Asks the loop to end and the program to be started again (FinExecution::relancer).
    virtual void relancer() = 0;
    // Runs `tache` on the loop thread, later (never inside the call).
    virtual void executer_sur_boucle(std::function<void()> tache) = 0;
    // True on the loop thread while the loop runs.
    virtual bool sur_boucle() const = 0;

    // Run-event handlers, called in registration order. Register before `executer`.
    void sur_execution(std::function<void(const EvenementExecution&)> rappel);

    // --- Windows ---

    // Fails when a window with that label exists, or the shell cannot build it.
    virtual Resultat<void> creer_fenetre(const ReglagesFenetre& reglages) = 0;
    virtual bool fenetre_existe(std::string_view etiquette) const = 0;
    virtual std::vector<std::string> fenetres() const = 0;
    // Each fails when the window does not exist (any more).
    virtual Resultat<void> montrer(std::string_view etiquette) = 0;
    virtual Resultat<void> cacher(std::string_view etiquette) = 0;
    virtual Resultat<void> restaurer(std::string_view etiquette) = 0; // un-minimize
    virtual Resultat<void> donner_focus(std::string_view etiquette) = 0;
    virtual Resultat<bool> est_visible(std::string_view etiquette) const = 0;
    virtual Resultat<bool> est_minimisee(std::string_view etiquette) const = 0;
    virtual Resultat<bool> a_le_focus(std::string_view etiquette) const = 0;
    // As if the user closed the window: its handlers may refuse. When the last window closes,
    // the shell asks to exit with code 0.
    virtual Resultat<void> fermer(std::string_view etiquette) = 0;
    // Closes the window without asking its handlers.
    virtual Resultat<void> detruire(std::string_view etiquette) = 0;
    virtual Resultat<void> naviguer(std::string_view etiquette, std::string_view adresse) = 0;
    virtual Resultat<void> recharger(std::string_view etiquette) = 0;
    virtual Resultat<std::string> adresse_courante(std::string_view etiquette) const = 0;
    // Evaluates a script in the window's top frame; the answer (the result as JSON text) comes
    // on the loop thread. `rappel` may be empty.
    virtual void evaluer_script(std::string_view etiquette, std::string script,
                                std::function<void(Resultat<std::string>)> rappel = {}) = 0;
    // Adds a handler of the window's events. Fails when the window does not exist.
    virtual Resultat<void> sur_evenement_fenetre(std::string_view etiquette,
                                                 RappelFenetre rappel) = 0;

    // --- Events ---

    // Emits a named event to every window's pages and to the program's listeners (the latter on
    // the calling thread). `charge` is JSON text.
    Resultat<void> emettre(std::string_view nom, std::string_view charge);
    // Emits to the pages of one window only.
    virtual Resultat<void> emettre_vers(std::string_view etiquette, std::string_view nom,
                                        std::string_view charge) = 0;
    // The program's own listeners of events emitted with `emettre`.
    std::uint64_t ecouter(std::string nom, std::function<void(const std::string& charge)> rappel);
    void oublier(std::uint64_t ecoute);

    // --- Cookies ---

    // The cookies of the store behind the window's web view: all of them, or those a request to
    // `adresse` would carry.
    virtual void lire_cookies(std::string_view etiquette, std::optional<std::string> adresse,
                              std::function<void(Resultat<std::vector<Cookie>>)> rappel) = 0;
    virtual void poser_cookie(std::string_view etiquette, Cookie cookie,
                              std::function<void(Resultat<void>)> rappel = {}) = 0;

    // --- Schemes, commands, embedded pages (register before `executer`) ---

    // Requests of pages to `<schema>:` addresses. The handler is called on the loop thread and
    // must not block: it answers through the Repondeur, whenever and from whichever thread.
    void sur_schema(std::string schema, GestionnaireSchema gestionnaire);
    // Page commands. Only the program's own pages reach them: a call from any other page, or one
    // the access rules refuse, is rejected with "Command {} not allowed by ACL".
    void sur_commande(GestionnaireCommande gestionnaire, ControleAcces controle);
    void sur_ressources(FournisseurRessources fournisseur);

    // --- Tray ---

    virtual Resultat<void> creer_barre(const ReglagesBarre& reglages) = 0;
    virtual bool barre_existe(std::string_view id) const = 0;
    // Changes one entry (hidden ones too); fails for an unknown entry.
    virtual Resultat<void> modifier_entree(std::string_view id_barre, std::string_view id_entree,
                                           const ModificationEntree& modification) = 0;
    virtual Resultat<void> regler_infobulle(std::string_view id_barre,
                                            std::optional<std::string> texte) = 0;
    virtual Resultat<void> regler_titre_barre(std::string_view id_barre,
                                              std::optional<std::string> texte) = 0;

    // --- Dialogs (the answer comes on the loop thread) ---

    virtual void demander(Message message, std::function<void(ReponseMessage)> rappel) = 0;
    virtual void
    choisir_fichiers(ChoixFichiers choix,
                     std::function<void(std::optional<std::vector<CheminChoisi>>)> rappel) = 0;
    // Brings the program's open dialogs (a folder picker above all) in front of the user; nothing
    // where the shell has none to bring.
    virtual void ramener_dialogues() {}
    virtual void choisir_dossier(ChoixDossier choix,
                                 std::function<void(std::optional<CheminChoisi>)> rappel) = 0;

    // --- Notifications and the system ---

    // Fails with the system's refusal text.
    virtual Resultat<void> notifier(const Notification& notification) = 0;
    virtual ResultatOuverture ouvrir_adresse(std::string_view adresse) = 0;
    virtual ResultatOuverture ouvrir_chemin(const std::filesystem::path& chemin) = 0;
    // Shows the item selected in its folder in the file manager.
    virtual ResultatOuverture montrer_element(const std::filesystem::path& chemin) = 0;
    virtual Resultat<void> regler_demarrage_auto(bool actif) = 0;
    virtual Resultat<bool> demarrage_auto() const = 0;
    // The version of the web view engine ("2.50.6"), or why it cannot be found.
    virtual Resultat<std::string> version_moteur_web() const = 0;
    // True when the windows' pages are really drawn, so that a page can paint: false on the
    // headless shell.
    virtual bool dessine_les_pages() const = 0;
    // Whether a notification area shows the tray's icon: nothing while it cannot be told yet
    // (or on a shell without one), false once none answered.
    virtual std::optional<bool> zone_de_notification() const { return std::nullopt; }

    // --- Deep links and single instance ---

    // The deep links this launch carried.
    std::optional<std::vector<std::string>> liens_de_depart() const;
    // A later launch's argument list: when it carries a deep link, that becomes the current
    // link and is emitted as EVENEMENT_LIEN_PROFOND. True when a link was announced.
    bool transmettre_liens(const std::vector<std::string>& arguments);
    // The handler of a second launch of the program, called on the loop thread.
    void sur_seconde_instance(std::function<void(const Lancement&)> rappel);
    // Hands a second launch to that handler (from the single-instance listener's thread).
    void seconde_instance(Lancement lancement);

protected:
    // For implementations.
    virtual Resultat<void> emettre_aux_pages(std::string_view nom, std::string_view charge) = 0;
    void signaler_execution(const EvenementExecution& evenement);
    // Admission of a page command (own page, then the access rules), then its handler.
    void invoquer(Invocation invocation, RepondeurCommande repondeur);
    // The access rules given with `sur_commande`, or nothing: a shell serving operations of its
    // own (event listening from remote pages) decides them with these.
    ControleAcces controle_acces() const;
    // The handler of a scheme, or nothing.
    GestionnaireSchema gestionnaire_schema(std::string_view schema) const;
    std::vector<std::string> schemas() const;
    FournisseurRessources ressources() const;
    const ReglagesCoquille& reglages_coquille() const;

private:
    struct Commun;
    std::unique_ptr<Commun> commun_;
};

// ---------------------------------------------------------------------------------------------
// Blocking forms for threads that are not the loop (a blocking-pool job, a watchdog thread).
// Called on the loop thread they would wait for ever, so they throw std::logic_error there.

ReponseMessage attendre_message(Coquille& coquille, Message message);
std::optional<std::vector<CheminChoisi>> attendre_fichiers(Coquille& coquille, ChoixFichiers choix);
std::optional<CheminChoisi> attendre_dossier(Coquille& coquille, ChoixDossier choix);
// The folder dialog with that title and no start folder, waited for: the chosen folder when it
// is of this computer (a path, or a local "file:" address), nothing when cancelled or when the
// answer is an address elsewhere. Every folder picker of the program goes through it.
std::optional<std::filesystem::path> attendre_dossier_local(Coquille& coquille, std::string titre);
Resultat<std::vector<Cookie>> attendre_cookies(Coquille& coquille, std::string_view etiquette,
                                               std::optional<std::string> adresse);
Resultat<std::string> attendre_script(Coquille& coquille, std::string_view etiquette,
                                      std::string script);

} // namespace velk::plateforme
