// The GTK shell: its run loop, its windows and the events of their web views.

#include <exception>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "etat/chemins.hpp"
#include "etat/journal.hpp"
#include "plateforme/etat_fenetres.hpp"
#include "plateforme/linux/gtk/coquille_gtk_interne.hpp"
#include "plateforme/page_globale.hpp"
#include "velk/reglages_construction.hpp"

namespace velk::plateforme::gtk {

namespace {

// The shell behind a web view, for handlers connected to objects that may outlive its window.
constexpr const char* CLE_COQUILLE = "velk-coquille";

Echec introuvable(std::string_view etiquette) {
    return Echec(fmt::format("fenêtre introuvable : {}", etiquette));
}

// The fallback answer that creer_fenetre and the pour_fenetre members hand to sur_la_boucle.
Echec arretee() {
    return Echec("la coquille ne tourne pas");
}

// Runs a callback that may be empty and drops whatever it returns. Arguments are forwarded, so an
// event passed as an lvalue can be written by the handler; demande_fermeture depends on this to
// read the refusal back.
template <class F, class... A> void appeler(const F& f, A&&... a) {
    if (!f) {
        return;
    }
    try {
        f(std::forward<A>(a)...);
    } catch (...) {
        // A handler reports its own failures; it must not take the loop down.
    }
}

// GTK is set up once per process; the first attempt's outcome holds for every shell.
const std::optional<std::string>& initialiser_gtk() {
    // nullopt means GTK is ready. On failure the text shows both variables, with an unset one left
    // blank: "DISPLAY=:0, WAYLAND_DISPLAY=" when the first alone is set.
    static const std::optional<std::string> echec = []() -> std::optional<std::string> {
        if (gtk_init_check(nullptr, nullptr)) {
            return std::nullopt;
        }
        const char* x = g_getenv("DISPLAY");
        const char* w = g_getenv("WAYLAND_DISPLAY");
        return fmt::format("aucun affichage n'a pu être ouvert (DISPLAY={}, WAYLAND_DISPLAY={})",
                           x ? x : "", w ? w : "");
    }();
    return echec;
}

// Wayland does not let a client read or choose its place on the screen, so creer_fenetre and
// garder_etat handle window positions only when this returns true.
bool affichage_x11() {
    GdkDisplay* d = gdk_display_get_default();
    return d != nullptr && g_str_has_prefix(G_OBJECT_TYPE_NAME(d), "GdkX11");
}

// An empty path means there is nowhere to keep window states; creer_fenetre and garder_etat both
// test for it before they read or write.
std::filesystem::path fichier_etats(const OptionsGtk& options) {
    if (options.fichier_etats_fenetres) {
        return *options.fichier_etats_fenetres;
    }
    auto dossier = chemins::dossier_donnees_plateforme(construction::IDENTIFIANT);
    return dossier ? *dossier / FICHIER_ETATS_FENETRES : std::filesystem::path{};
}

void poser_fond(GtkWidget* fenetre, const Couleur& c) {
    GtkCssProvider* css = gtk_css_provider_new();
    // CSS wants alpha between 0 and 1: 255 becomes 1.000 and 128 becomes 0.502. fmt ignores the
    // locale here, so the decimal sign stays a point even under a French locale, where a comma
    // would break the rule.
    const auto texte = fmt::format("window {{ background-color: rgba({},{},{},{:.3f}); }}", c.rouge,
                                   c.vert, c.bleu, c.alpha / 255.0);
    gtk_css_provider_load_from_data(css, texte.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(fenetre), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The style context holds its own reference to the provider, so dropping ours leaves the style
    // in place for as long as the window lives.
    g_object_unref(css);
}

// --- Signal trampolines: the window record is the user data ---

gboolean sur_suppression(GtkWidget*, GdkEvent*, gpointer d) {
    auto* f = static_cast<FenetreGtk*>(d);
    // This call may destroy the window and free `*f`, so nothing may read `f` after it.
    f->coquille->demande_fermeture(*f);
    return TRUE; // the shell destroys the window itself once its handlers agree
}

void sur_actif(GObject*, GParamSpec*, gpointer d) {
    auto* f = static_cast<FenetreGtk*>(d);
    EvenementFenetre e;
    e.genre = GenreEvenementFenetre::focus;
    e.focus = gtk_window_is_active(GTK_WINDOW(f->fenetre)) != FALSE;
    f->coquille->signaler_fenetre(*f, std::move(e));
}

gboolean sur_etat_fenetre(GtkWidget*, GdkEventWindowState* e, gpointer d) {
    auto* f = static_cast<FenetreGtk*>(d);
    // Keeps the last state GTK announced, for est_minimisee and donner_focus to read. Returning
    // FALSE lets the other handlers of the event run.
    f->minimisee = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    return FALSE;
}

const char* nom_etape(WebKitLoadEvent evenement) {
    switch (evenement) {
    case WEBKIT_LOAD_STARTED:
        return "commencé";
    case WEBKIT_LOAD_REDIRECTED:
        return "redirigé";
    case WEBKIT_LOAD_COMMITTED:
        return "engagé";
    case WEBKIT_LOAD_FINISHED:
        return "terminé";
    }
    return "?";
}

void sur_chargement(WebKitWebView* vue, WebKitLoadEvent evenement, gpointer d) {
    auto* f = static_cast<FenetreGtk*>(d);
    const char* uri = webkit_web_view_get_uri(vue);
    noter_debogage(
        fmt::format("{} : chargement {} : {}", f->etiquette, nom_etape(evenement), uri ? uri : ""));
    // Redirections and commits are merely logged. WebKit also sends FINISHED after a failed load,
    // which is why page_terminee has to look at chargement_echoue before it reports a loaded page.
    if (evenement == WEBKIT_LOAD_STARTED) {
        f->coquille->page_commencee(*f);
    } else if (evenement == WEBKIT_LOAD_FINISHED) {
        f->coquille->page_terminee(*f);
    }
}

gboolean sur_decision(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                      gpointer d) {
    auto* f = static_cast<FenetreGtk*>(d);
    // TRUE tells WebKit that the shell has settled the decision itself; FALSE leaves it to
    // WebKit's default handling.
    return f->coquille->decider_navigation(*f, decision, type) ? TRUE : FALSE;
}

GtkWidget* sur_creation(WebKitWebView*, WebKitNavigationAction* action, gpointer d) {
    auto* f = static_cast<FenetreGtk*>(d);
    WebKitURIRequest* requete = webkit_navigation_action_get_request(action);
    const char* adresse = requete ? webkit_uri_request_get_uri(requete) : nullptr;
    // The address goes to the handler of the window that asked, as an empty string when the action
    // carries no request.
    f->coquille->nouvelle_fenetre_demandee(*f, adresse ? adresse : "");
    return nullptr; // never a new window
}

gboolean sur_erreur_tls(WebKitWebView*, gchar* adresse, GTlsCertificate* certificat,
                        GTlsCertificateFlags drapeaux, gpointer d) {
    auto* f = static_cast<FenetreGtk*>(d);
    noter_debogage(fmt::format("{} : certificat refusé (0x{:x}) : {}", f->etiquette,
                               static_cast<unsigned>(drapeaux), adresse ? adresse : ""));
    // Set before the shell handles the error, so that the FINISHED event of this load is not
    // reported by page_terminee as a page that arrived.
    f->chargement_echoue = true;
    return f->coquille->erreur_tls(*f, adresse, certificat) ? TRUE : FALSE;
}

// Connected to the view, so that a resource that outlives it calls nobody.
void sur_ressource_tls(WebKitWebResource* ressource, GTlsCertificate* certificat,
                       GTlsCertificateFlags, gpointer vue) {
    // The user data here is the view, not a window record, so the shell is read from the pointer
    // that creer_fenetre stored on the view.
    auto* coquille = static_cast<CoquilleGtk*>(g_object_get_data(G_OBJECT(vue), CLE_COQUILLE));
    if (coquille != nullptr) {
        coquille->erreur_tls_ressource(WEBKIT_WEB_VIEW(vue), webkit_web_resource_get_uri(ressource),
                                       certificat);
    }
}

void sur_ressource(WebKitWebView* vue, WebKitWebResource* ressource, WebKitURIRequest*, gpointer) {
    // The TLS failure of a subresource is emitted by the resource itself, so the handler is
    // connected anew for each resource that starts loading.
    g_signal_connect_object(ressource, "failed-with-tls-errors", G_CALLBACK(sur_ressource_tls), vue,
                            static_cast<GConnectFlags>(0));
}

gboolean sur_echec_chargement(WebKitWebView*, WebKitLoadEvent evenement, gchar* adresse,
                              GError* erreur, gpointer d) {
    auto* f = static_cast<FenetreGtk*>(d);
    return f->coquille->echec_chargement(*f, evenement, adresse, erreur) ? TRUE : FALSE;
}

gboolean sur_message(WebKitUserContentManager*, JSCValue* valeur, WebKitScriptMessageReply* reponse,
                     gpointer d) {
    auto* f = static_cast<FenetreGtk*>(d);
    f->coquille->message_page(*f, valeur, reponse);
    // TRUE marks the message as handled; the answer itself travels through `reponse`, which
    // message_page received.
    return TRUE;
}

gboolean sur_glisser_mouvement(GtkWidget*, GdkDragContext* contexte, gint x, gint y, guint temps,
                               gpointer d) {
    auto* f = static_cast<FenetreGtk*>(d);
    // The list holds nothing but URI targets, so a drag that offers plain text alone finds no
    // match and gives GDK_NONE. The list is built for this one call and released before either
    // return.
    GtkTargetList* cibles = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_uri_targets(cibles, 0);
    const bool fichiers =
        gtk_drag_dest_find_target(GTK_WIDGET(f->vue), contexte, cibles) != GDK_NONE;
    gtk_target_list_unref(cibles);
    if (!fichiers) {
        return FALSE; // text and links dragged inside the page stay the page's
    }
    f->coquille->glisser_mouvement(*f, contexte, x, y, temps);
    return TRUE;
}

void sur_glisser_sortie(GtkWidget*, GdkDragContext*, guint, gpointer d) {
    auto* f = static_cast<FenetreGtk*>(d);
    // A drag the shell has not marked as inside was left to the page, so its leaving is not
    // reported either.
    if (f->glisser.dedans) {
        f->coquille->glisser_sortie(*f);
    }
}

gboolean sur_glisser_depot(GtkWidget*, GdkDragContext* contexte, gint x, gint y, guint temps,
                           gpointer d) {
    auto* f = static_cast<FenetreGtk*>(d);
    // Returning FALSE leaves the drop to the web view's own handling, as with a motion the shell
    // did not take.
    if (!f->glisser.dedans) {
        return FALSE;
    }
    f->coquille->glisser_depot(*f, contexte, x, y, temps);
    return TRUE;
}

void sur_glisser_donnees(GtkWidget* vue, GdkDragContext* contexte, gint x, gint y,
                         GtkSelectionData* donnees, guint, guint temps, gpointer d) {
    auto* f = static_cast<FenetreGtk*>(d);
    // Data the shell did not request belongs to a drop handled by the page. Returning before the
    // emission is stopped lets the web view's own handler receive it.
    if (!f->glisser.liste_demandee) {
        return;
    }
    // The list was asked for by us; the web view must not take it as a drop of its own.
    g_signal_stop_emission_by_name(vue, "drag-data-received");
    f->coquille->glisser_donnees(*f, contexte, x, y, donnees, temps);
}

} // namespace

void noter_debogage(std::string_view texte) {
    constexpr const char* DOMAINE = "velk-coquille";
    // Asked first, so that a line nobody will see costs neither the caviarder pass nor a copy.
    if (g_log_writer_default_would_drop(G_LOG_LEVEL_DEBUG, DOMAINE)) {
        return;
    }
    const std::string ligne = journal::caviarder(texte);
    // The text is an argument and not the format, because addresses contain percent signs: "%20"
    // in a format string would be read as a conversion.
    g_log(DOMAINE, G_LOG_LEVEL_DEBUG, "%s", ligne.c_str());
}

void sur_boucle_gtk(std::function<void()> f, int priorite) {
    // The function lives on the heap because the call returns before it runs. The idle source owns
    // the box, and its destroy notify deletes it once the source is removed, whether the function
    // returned or threw.
    auto* boite = new std::function<void()>(std::move(f));
    // GLib accepts idle sources from any thread, which makes this the way onto the loop for other
    // threads. On the loop's own thread it defers the work to a later turn instead of running it
    // inside the caller.
    g_idle_add_full(
        priorite,
        [](gpointer d) -> gboolean {
            try {
                (*static_cast<std::function<void()>*>(d))();
            } catch (...) {
                // Sound: the program's own work on the loop reports its failures; an escaped
                // one must not take the loop down.
            }
            return G_SOURCE_REMOVE;
        },
        boite, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

std::unique_ptr<Coquille> creer_coquille(ReglagesCoquille reglages) {
    return creer_coquille(std::move(reglages), OptionsGtk{});
}

std::unique_ptr<Coquille> creer_coquille(ReglagesCoquille reglages, OptionsGtk options) {
    return std::make_unique<CoquilleGtk>(std::move(reglages), std::move(options));
}

// ---------------------------------------------------------------------------------------------

CoquilleGtk::CoquilleGtk(ReglagesCoquille reglages, OptionsGtk options)
    : Coquille(std::move(reglages)), options_(std::move(options)),
      fil_principal_(std::this_thread::get_id()), echec_affichage_(initialiser_gtk()) {}

CoquilleGtk::~CoquilleGtk() {
    if (!sur_fil_principal()) {
        return; // GTK objects cannot be released off their thread; the process is ending
    }
    // The labels are copied first because detruire_fenetre erases from fenetres_, which would
    // invalidate an iterator over the map.
    std::vector<std::string> restantes;
    for (const auto& [etiquette, f] : fenetres_) {
        restantes.push_back(etiquette);
    }
    for (const auto& e : restantes) {
        // No handler is told and no exit is requested: the shell itself is going away. Windows go
        // before contexte_, since their views were built on it.
        detruire_fenetre(e, false, false);
    }
    detruire_barres();
    if (autorites_ != nullptr) {
        g_object_unref(autorites_);
    }
    if (contexte_ != nullptr) {
        g_object_unref(contexte_);
    }
    if (donnees_ != nullptr) {
        g_object_unref(donnees_);
    }
    // What other threads queued for this shell runs now, while the shell still exists.
    for (int i = 0; i < 10000 && g_main_context_pending(nullptr); ++i) {
        g_main_context_iteration(nullptr, FALSE);
    }
}

bool CoquilleGtk::sur_fil_principal() const {
    return std::this_thread::get_id() == fil_principal_;
}

void CoquilleGtk::sur_la_boucle_sans_attendre(std::function<void()> f) const {
    // On the main thread `f` runs at once, before this returns, whether or not the loop is
    // running. It runs without m_ held, so it may itself call members that take that lock.
    if (sur_fil_principal()) {
        f();
        return;
    }
    {
        std::lock_guard verrou(m_);
        if (!en_cours_) {
            return; // dropped: callbacks held by `f` see their answer abandoned
        }
    }
    // Queued after the lock is released. The caller does not wait, so whatever `f` needs must be
    // held inside it by value.
    sur_boucle_gtk(std::move(f));
}

// --- Run ---

FinExecution CoquilleGtk::executer(std::function<Resultat<void>()> preparer) {
    if (!sur_fil_principal()) {
        return FinExecution{101, false, "la coquille GTK tourne sur le fil qui l'a créée"};
    }
    if (echec_affichage_) {
        return FinExecution{101, false, *echec_affichage_};
    }
    {
        // Set before the loop starts, so that a quitter or relancer called while `preparer` runs
        // is accepted. Clearing the exit code and the restart flag keeps an earlier run from
        // deciding this one.
        std::lock_guard verrou(m_);
        en_cours_ = true;
        sortie_.reset();
        relance_ = false;
    }
    boucle_ = g_main_loop_new(nullptr, FALSE);
    std::optional<std::string> echec;
    // Preparation runs as the loop's own work, so the windows it creates and the tasks it queues
    // find a loop already turning. `echec` can be captured by reference because this function
    // stays on the stack while the loop runs.
    sur_boucle_gtk([this, &echec, preparer = std::move(preparer)] {
        Resultat<void> pret;
        try {
            // An empty `preparer` counts as success, and the shell goes straight on to `pret`.
            pret = preparer ? preparer() : Resultat<void>{};
        } catch (const std::exception& e) {
            pret = Echec(e.what());
        }
        if (!pret) {
            echec = pret.error();
            // The loop is stopped directly and not through quitter: no exit code is recorded, and
            // a set `echec` makes the code after the loop skip the exit events and the saving of
            // window states.
            g_main_loop_quit(boucle_);
            return;
        }
        signaler_execution({GenreEvenementExecution::pret, std::nullopt});
    });
    g_main_loop_run(boucle_);

    int code = 0;
    bool relance = false;
    {
        std::lock_guard verrou(m_);
        // A loop that ended without a recorded code counts as 0. Both values are read under the
        // lock because other threads can still call quitter or relancer.
        code = sortie_.value_or(0);
        relance = relance_;
    }
    if (!echec) {
        // Both exit events go out while en_cours_ is still true, so sur_boucle answers true inside
        // their handlers. Window states are saved after them and catch a change a handler makes to
        // a window.
        signaler_execution({GenreEvenementExecution::sortie_demandee, code});
        signaler_execution({GenreEvenementExecution::sortie, code});
        for (auto& [etiquette, f] : fenetres_) {
            garder_etat(*f);
        }
    }
    {
        std::lock_guard verrou(m_);
        // Cleared before the drain below: from here on sur_la_boucle_sans_attendre drops calls
        // from other threads, so the drain deals with work that was already on its way.
        en_cours_ = false;
        sortie_.reset();
        relance_ = false;
    }
    // Calls that other threads carried to the loop before it ended get their answer.
    for (int i = 0; i < 10000 && g_main_context_pending(nullptr); ++i) {
        g_main_context_iteration(nullptr, FALSE);
    }
    // The loop object is kept until the drain is over, because a task left by quitter may still
    // call g_main_loop_quit on it. That task tests for null, which covers one that runs later
    // still.
    g_main_loop_unref(boucle_);
    boucle_ = nullptr;
    if (echec) {
        return FinExecution{101, false, std::move(echec)};
    }
    return FinExecution{code, relance, std::nullopt};
}

void CoquilleGtk::quitter(int code) {
    {
        std::lock_guard verrou(m_);
        if (!en_cours_) {
            return;
        }
        // The first code wins: quitter(3) followed by quitter(0) ends with 3. This also keeps a
        // chosen code when destroying the last window calls quitter(0) afterwards.
        if (!sortie_) {
            sortie_ = code;
        }
    }
    // The quit is carried to the loop because boucle_ belongs to the main thread and m_ does not
    // guard it. It also cannot come too early: GLib forgets a quit made before g_main_loop_run has
    // begun.
    sur_boucle_gtk([this] {
        if (boucle_ != nullptr) {
            g_main_loop_quit(boucle_);
        }
    });
}

void CoquilleGtk::relancer() {
    {
        std::lock_guard verrou(m_);
        if (!en_cours_) {
            return;
        }
        // The flag stands apart from the code: relancer after quitter(3) still gives code 3, now
        // with a restart. The lock is released before quitter is called, because quitter takes it
        // again.
        relance_ = true;
    }
    quitter(0);
}

void CoquilleGtk::executer_sur_boucle(std::function<void()> tache) {
    // Unlike sur_la_boucle_sans_attendre, this queues even on the main thread and does not ask
    // whether the loop is running; a task given early waits until the loop turns.
    sur_boucle_gtk(std::move(tache));
}

bool CoquilleGtk::sur_boucle() const {
    // The thread is compared first, so other threads get their answer without taking the lock. On
    // the main thread the result is true between the start of executer and the end of its exit
    // events.
    if (!sur_fil_principal()) {
        return false;
    }
    std::lock_guard verrou(m_);
    return en_cours_;
}

// --- Windows ---

FenetreGtk* CoquilleGtk::trouver(std::string_view etiquette) {
    // The returned pointer holds only until that window is destroyed. Deferred work therefore
    // keeps the label and looks the window up again when it runs.
    auto it = fenetres_.find(etiquette);
    return it == fenetres_.end() ? nullptr : it->second.get();
}

FenetreGtk* CoquilleGtk::trouver_vue(WebKitWebView* vue) {
    for (auto& [e, f] : fenetres_) {
        if (f->vue == vue) {
            return f.get();
        }
    }
    return nullptr;
}

void CoquilleGtk::noter_etiquettes() {
    // Rebuilds the copy of the labels that fenetre_existe and fenetres read under the lock from
    // any thread, while fenetres_ itself stays with the loop. It must run after each insertion or
    // removal, or those two answer from an old list.
    std::set<std::string, std::less<>> etiquettes;
    for (const auto& [e, f] : fenetres_) {
        etiquettes.insert(e);
    }
    std::lock_guard verrou(m_);
    etiquettes_ = std::move(etiquettes);
}

Resultat<void> CoquilleGtk::creer_fenetre(const ReglagesFenetre& reglages) {
    // The settings are copied because the work may run on the loop for a caller on another thread.
    // The order matters: scripts and message handler, then the view, then the window with its
    // size, then the signals, then the record in the map, and the first load last.
    return sur_la_boucle<Resultat<void>>(
        [this, r = reglages]() -> Resultat<void> {
            if (echec_affichage_) {
                return Echec(*echec_affichage_);
            }
            // Labels are the keys of fenetres_. A second record under the same label would not be
            // inserted by the emplace below, and the signals already connected would point to a
            // record about to be freed.
            if (r.etiquette.empty() || trouver(r.etiquette) != nullptr) {
                return Echec(fmt::format("une fenêtre « {} » existe déjà", r.etiquette));
            }
            preparer_contexte();
            if (contexte_ == nullptr) {
                return Echec("le moteur web n'a pas pu être préparé");
            }
            auto f = std::make_unique<FenetreGtk>();
            f->coquille = this;
            f->etiquette = r.etiquette;
            f->reglages = r;

            // Scripts and the page global's message handler, before the view exists. The
            // site's origin comes first: every later script and the page may rely on it.
            f->contenu = webkit_user_content_manager_new();
            if (const auto& origine = reglages_coquille().origine_site; !origine.empty()) {
                const std::string texte = plateforme::script_site(origine);
                WebKitUserScript* script = webkit_user_script_new(
                    texte.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
                webkit_user_content_manager_add_script(f->contenu, script);
                webkit_user_script_unref(script);
            }
            for (const auto& s : plateforme::scripts_page_globale()) {
                // These copies provide the null-terminated text the C API needs. An empty world
                // name puts the script among the page's own scripts; a named world shares the
                // document but keeps its JavaScript globals apart from the page's.
                const std::string monde(s.monde);
                const std::string texte(s.texte);
                WebKitUserScript* script =
                    monde.empty()
                        ? webkit_user_script_new(
                              texte.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr)
                        : webkit_user_script_new_for_world(
                              texte.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, monde.c_str(), nullptr,
                              nullptr);
                webkit_user_content_manager_add_script(f->contenu, script);
                webkit_user_script_unref(script);
            }
            for (const auto& texte : r.scripts_initiaux) {
                // Added last, in the order given, so they start after the scripts above. Like
                // those, they are injected in the top frame alone and not in embedded frames.
                WebKitUserScript* script = webkit_user_script_new(
                    texte.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
                webkit_user_content_manager_add_script(f->contenu, script);
                webkit_user_script_unref(script);
            }
            const std::string gestionnaire(plateforme::GESTIONNAIRE_COQUILLE);
            const std::string monde(plateforme::MONDE_COQUILLE);
            // Connected before the handler is registered, since a message can arrive as soon as
            // registration is done. The part after "::" limits the signal to messages sent to this
            // one handler.
            g_signal_connect(f->contenu,
                             ("script-message-with-reply-received::" + gestionnaire).c_str(),
                             G_CALLBACK(sur_message), f.get());
            webkit_user_content_manager_register_script_message_handler_with_reply(
                f->contenu, gestionnaire.c_str(), monde.c_str());

            // Both properties can be set only at construction, hence g_object_new. The new view
            // carries a floating reference that the window takes over in gtk_container_add, so
            // f->vue is a borrowed pointer.
            f->vue = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", contexte_,
                                                  "user-content-manager", f->contenu, nullptr));
            WebKitSettings* reglages_vue = webkit_web_view_get_settings(f->vue);
            if (r.agent_utilisateur) {
                webkit_settings_set_user_agent(reglages_vue, r.agent_utilisateur->c_str());
            }
            if (r.sans_gpu) {
                webkit_settings_set_hardware_acceleration_policy(
                    reglages_vue, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
            }
            webkit_settings_set_enable_developer_extras(reglages_vue, FALSE);
            // Scripts cannot open windows without a user gesture; requests that still come through
            // reach sur_creation, which opens none.
            webkit_settings_set_javascript_can_open_windows_automatically(reglages_vue, FALSE);
            if (r.fond) {
                // Channels from 0 to 255 are scaled to the range 0 to 1 that GdkRGBA uses: 51
                // becomes 0.2. poser_fond gives the window behind the view the same colour.
                const GdkRGBA c{r.fond->rouge / 255.0, r.fond->vert / 255.0, r.fond->bleu / 255.0,
                                r.fond->alpha / 255.0};
                webkit_web_view_set_background_color(f->vue, &c);
            }

            f->fenetre = gtk_window_new(GTK_WINDOW_TOPLEVEL);
            GtkWindow* w = GTK_WINDOW(f->fenetre);
            gtk_window_set_title(w, r.titre.c_str());
            if (r.theme_sombre) {
                // GTK 3 has no theme per window: the preference is the program's.
                g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE,
                             nullptr);
            }
            std::optional<EtatFenetre> etat;
            if (r.garder_etat) {
                const auto fichier = fichier_etats(options_);
                if (!fichier.empty()) {
                    auto etats = lire_etats_fenetres(fichier);
                    if (auto it = etats.find(r.etiquette); it != etats.end()) {
                        etat = it->second;
                    }
                }
            }
            // A saved state takes precedence over the requested size. The saved size is set even
            // for a maximized window, so that leaving the maximized state has a size to return to.
            if (etat) {
                gtk_window_set_default_size(w, static_cast<int>(etat->largeur),
                                            static_cast<int>(etat->hauteur));
                // Both coordinates are needed. garder_etat leaves them out for a maximized window,
                // so such a window comes back maximized without being moved first.
                if (etat->x && etat->y && affichage_x11()) {
                    gtk_window_move(w, static_cast<int>(*etat->x), static_cast<int>(*etat->y));
                }
                if (etat->maximisee) {
                    gtk_window_maximize(w);
                }
            } else if (r.taille) {
                gtk_window_set_default_size(w, static_cast<int>(r.taille->largeur),
                                            static_cast<int>(r.taille->hauteur));
            }
            // Applied after a saved size and independent of it, so a state stored under a smaller
            // minimum does not open the window below the present one.
            if (r.taille_minimum) {
                GdkGeometry g{};
                g.min_width = static_cast<int>(r.taille_minimum->largeur);
                g.min_height = static_cast<int>(r.taille_minimum->hauteur);
                gtk_window_set_geometry_hints(w, nullptr, &g, GDK_HINT_MIN_SIZE);
            }
            if (r.fond) {
                poser_fond(f->fenetre, *r.fond);
            }
            if (!r.prendre_focus) {
                gtk_window_set_focus_on_map(w, FALSE);
            }
            gtk_container_add(GTK_CONTAINER(f->fenetre), GTK_WIDGET(f->vue));

            // The handlers receive the record's address. Moving the unique_ptr into the map does
            // not move the record, so `p` stays valid, and detruire_fenetre disconnects by this
            // same pointer.
            FenetreGtk* p = f.get();
            g_signal_connect(f->fenetre, "delete-event", G_CALLBACK(sur_suppression), p);
            g_signal_connect(f->fenetre, "notify::is-active", G_CALLBACK(sur_actif), p);
            g_signal_connect(f->fenetre, "window-state-event", G_CALLBACK(sur_etat_fenetre), p);
            g_signal_connect(f->vue, "load-changed", G_CALLBACK(sur_chargement), p);
            g_signal_connect(f->vue, "load-failed", G_CALLBACK(sur_echec_chargement), p);
            g_signal_connect(f->vue, "decide-policy", G_CALLBACK(sur_decision), p);
            g_signal_connect(f->vue, "create", G_CALLBACK(sur_creation), p);
            g_signal_connect(f->vue, "load-failed-with-tls-errors", G_CALLBACK(sur_erreur_tls), p);
            g_object_set_data(G_OBJECT(f->vue), CLE_COQUILLE, this);
            // Connected without the record: its handler finds the shell through the pointer stored
            // on the view just above.
            g_signal_connect(f->vue, "resource-load-started", G_CALLBACK(sur_ressource), nullptr);
            g_signal_connect(f->vue, "drag-motion", G_CALLBACK(sur_glisser_mouvement), p);
            g_signal_connect(f->vue, "drag-leave", G_CALLBACK(sur_glisser_sortie), p);
            g_signal_connect(f->vue, "drag-drop", G_CALLBACK(sur_glisser_depot), p);
            g_signal_connect(f->vue, "drag-data-received", G_CALLBACK(sur_glisser_donnees), p);

            // The record enters the map before the window is shown or the page loaded, so a
            // handler set off by either finds it through trouver. `f` is empty from here on, hence
            // `p`.
            fenetres_.emplace(r.etiquette, std::move(f));
            noter_etiquettes();

            // A window created hidden still loads its page below. `montree` stays false, which
            // tells montrer to show the contents too and garder_etat to save nothing.
            if (r.visible) {
                gtk_widget_show_all(p->fenetre);
                p->montree = true;
                if (r.prendre_focus) {
                    gtk_window_present(w);
                    gtk_widget_grab_focus(GTK_WIDGET(p->vue));
                }
            }
            const auto adresse =
                r.page.genre == Page::Genre::interne ? adresse_interne(r.page.texte) : r.page.texte;
            noter_debogage(fmt::format("{} : première page demandée : {}", p->etiquette, adresse));
            // Noted before the load begins, because echec_chargement compares the failed address
            // with it to recognize a load the shell asked for.
            p->demandee = adresse;
            webkit_web_view_load_uri(p->vue, adresse.c_str());
            return {};
        },
        arretee());
}

bool CoquilleGtk::fenetre_existe(std::string_view etiquette) const {
    // Reads the copied labels instead of fenetres_, so a thread outside the loop can ask without
    // waiting for the loop.
    std::lock_guard verrou(m_);
    return etiquettes_.contains(etiquette);
}

std::vector<std::string> CoquilleGtk::fenetres() const {
    std::lock_guard verrou(m_);
    return {etiquettes_.begin(), etiquettes_.end()};
}

void CoquilleGtk::signaler_fenetre(FenetreGtk& f, EvenementFenetre evenement) {
    evenement.fenetre = f.etiquette;
    const auto rappels = f.rappels; // a handler may add another, or close the window
    // The loop uses the copied handlers and the event alone, never `f`, which an earlier handler
    // may have destroyed. A handler added during delivery first hears the next event.
    for (const auto& r : rappels) {
        appeler(r, evenement);
    }
}

void CoquilleGtk::demande_fermeture(FenetreGtk& f) {
    // The label is copied because a handler may destroy the window itself. detruire_fenetre then
    // finds no such label and returns without doing anything.
    const std::string etiquette = f.etiquette;
    EvenementFenetre e;
    e.genre = GenreEvenementFenetre::fermeture_demandee;
    e.fenetre = etiquette;
    const auto rappels = f.rappels;
    // The handlers share one event, passed by reference, so refuser_fermeture is read once they
    // have all run, with the value the last writer left.
    for (const auto& r : rappels) {
        appeler(r, e);
    }
    if (!e.refuser_fermeture) {
        detruire_fenetre(etiquette, true);
    }
}

void CoquilleGtk::detruire_fenetre(const std::string& etiquette, bool signaler,
                                   bool quitter_si_derniere) {
    auto it = fenetres_.find(etiquette);
    if (it == fenetres_.end()) {
        return;
    }
    // The record leaves the map before anything is torn down, so handlers called from here on see
    // the window as gone and a nested call for the same label does nothing. The local pointer
    // keeps the record alive until the end of this function.
    std::unique_ptr<FenetreGtk> f = std::move(it->second);
    fenetres_.erase(it);
    noter_etiquettes();
    // The size and position are read from GTK, so this has to come before gtk_widget_destroy.
    garder_etat(*f);
    // Disconnecting first keeps the signals GTK and WebKit emit during destruction from reaching
    // the shell through this record.
    g_signal_handlers_disconnect_by_data(f->fenetre, f.get());
    g_signal_handlers_disconnect_by_data(f->vue, f.get());
    g_signal_handlers_disconnect_by_data(f->contenu, f.get());
    gtk_widget_destroy(f->fenetre);
    g_object_unref(f->contenu);
    if (signaler) {
        EvenementFenetre e;
        e.genre = GenreEvenementFenetre::detruite;
        e.fenetre = etiquette;
        // Sent once the widgets are destroyed. The handlers can run from the record's own list
        // because they can no longer reach it through the map to add to it.
        for (const auto& r : f->rappels) {
            appeler(r, e);
        }
    }
    // Tested after the handlers: if one of them opened a new window, the map is not empty and the
    // program goes on.
    if (quitter_si_derniere && fenetres_.empty()) {
        quitter(0);
    }
}

void CoquilleGtk::garder_etat(FenetreGtk& f) {
    // A window that was never shown has no size the user has seen, so its earlier saved state is
    // left untouched.
    if (!f.reglages.garder_etat || f.fenetre == nullptr || !f.montree) {
        return;
    }
    const auto fichier = fichier_etats(options_);
    if (fichier.empty()) {
        return;
    }
    GtkWindow* w = GTK_WINDOW(f.fenetre);
    EtatFenetre etat;
    etat.maximisee = gtk_window_is_maximized(w) != FALSE;
    if (etat.maximisee) {
        // The maximized size says nothing of the size to come back to.
        auto avant = lire_etats_fenetres(fichier);
        if (auto it = avant.find(f.etiquette); it != avant.end()) {
            etat.largeur = it->second.largeur;
            etat.hauteur = it->second.hauteur;
        } else if (f.reglages.taille) {
            etat.largeur = f.reglages.taille->largeur;
            etat.hauteur = f.reglages.taille->hauteur;
        }
    } else {
        int l = 0;
        int h = 0;
        // GTK leaves out the decorations it does not draw itself, and this is the size
        // gtk_window_set_default_size expects, so saving and restoring do not make the window grow
        // at every start.
        gtk_window_get_size(w, &l, &h);
        etat.largeur = l;
        etat.hauteur = h;
        if (affichage_x11()) {
            int x = 0;
            int y = 0;
            gtk_window_get_position(w, &x, &y);
            etat.x = x;
            etat.y = y;
        }
    }
    // Without a usable size nothing is written, and an earlier entry in the file stays as it was.
    if (etat.largeur > 0 && etat.hauteur > 0) {
        // Sound: a place not saved only costs the window its place at the next start; the
        // shell has no journal, its debug log says it.
        if (auto fait = enregistrer_etat_fenetre(fichier, f.etiquette, etat); !fait) {
            noter_debogage(fmt::format("état de la fenêtre « {} » non enregistré : {}", f.etiquette,
                                       fait.error().message()));
        }
    }
}

namespace {
// A member that acts on one window: on the loop, or "not found".
template <class T, class F>
T pour_fenetre(const CoquilleGtk& c, std::string_view etiquette, F action, T si_arretee) {
    // The label is copied because the caller's view may not last until the loop runs the work. T
    // has to accept an Echec, which carries the "not found" answer back.
    return c.sur_la_boucle<T>(
        [&c, e = std::string(etiquette), action]() -> T {
            // The const_cast lets const queries such as est_visible share this path with the
            // members that change a window; the constness they promise rests on their action.
            auto* f = const_cast<CoquilleGtk&>(c).trouver(e);
            if (f == nullptr) {
                return introuvable(e);
            }
            return action(*f);
        },
        std::move(si_arretee));
}
} // namespace

Resultat<void> CoquilleGtk::montrer(std::string_view etiquette) {
    return pour_fenetre<Resultat<void>>(
        *this, etiquette,
        [](FenetreGtk& f) -> Resultat<void> {
            // The first showing must use show_all, since the web view inside has not been made
            // visible yet. Later on the window alone was hidden, and showing it is enough.
            if (!f.montree) {
                gtk_widget_show_all(f.fenetre);
                f.montree = true;
            } else {
                gtk_widget_show(f.fenetre);
            }
            return {};
        },
        arretee());
}

Resultat<void> CoquilleGtk::cacher(std::string_view etiquette) {
    return pour_fenetre<Resultat<void>>(
        *this, etiquette,
        [](FenetreGtk& f) -> Resultat<void> {
            // Hiding touches the window alone: the view and its page remain, and `montree` stays
            // true, so the state is still saved when the window goes.
            gtk_widget_hide(f.fenetre);
            return {};
        },
        arretee());
}

Resultat<void> CoquilleGtk::restaurer(std::string_view etiquette) {
    return pour_fenetre<Resultat<void>>(
        *this, etiquette,
        [](FenetreGtk& f) -> Resultat<void> {
            gtk_window_deiconify(GTK_WINDOW(f.fenetre));
            return {};
        },
        arretee());
}

Resultat<void> CoquilleGtk::donner_focus(std::string_view etiquette) {
    return pour_fenetre<Resultat<void>>(
        *this, etiquette,
        [](FenetreGtk& f) -> Resultat<void> {
            // A hidden or minimized window is left as it is: presenting it would show it.
            if (gtk_widget_get_visible(f.fenetre) && !f.minimisee) {
                gtk_window_present(GTK_WINDOW(f.fenetre));
                gtk_widget_grab_focus(GTK_WIDGET(f.vue));
            }
            return {};
        },
        arretee());
}

Resultat<bool> CoquilleGtk::est_visible(std::string_view etiquette) const {
    return pour_fenetre<Resultat<bool>>(
        *this, etiquette,
        [](FenetreGtk& f) -> Resultat<bool> { return gtk_widget_get_visible(f.fenetre) != FALSE; },
        arretee());
}

Resultat<bool> CoquilleGtk::est_minimisee(std::string_view etiquette) const {
    return pour_fenetre<Resultat<bool>>(
        *this, etiquette, [](FenetreGtk& f) -> Resultat<bool> { return f.minimisee; }, arretee());
}

Resultat<bool> CoquilleGtk::a_le_focus(std::string_view etiquette) const {
    return pour_fenetre<Resultat<bool>>(
        *this, etiquette,
        [](FenetreGtk& f) -> Resultat<bool> {
            return gtk_window_is_active(GTK_WINDOW(f.fenetre)) != FALSE;
        },
        arretee());
}

Resultat<void> CoquilleGtk::fermer(std::string_view etiquette) {
    return pour_fenetre<Resultat<void>>(
        *this, etiquette,
        [](FenetreGtk& f) -> Resultat<void> {
            // Takes the same path as the window's close button, so a handler may refuse. The
            // result says that the window was found, not that it closed.
            f.coquille->demande_fermeture(f);
            return {};
        },
        arretee());
}

Resultat<void> CoquilleGtk::detruire(std::string_view etiquette) {
    return pour_fenetre<Resultat<void>>(
        *this, etiquette,
        [](FenetreGtk& f) -> Resultat<void> {
            // No handler is asked here, unlike fermer. The label is copied because
            // detruire_fenetre takes it by reference while it destroys the record that holds it.
            const std::string e = f.etiquette;
            f.coquille->detruire_fenetre(e, true);
            return {};
        },
        arretee());
}

Resultat<void> CoquilleGtk::naviguer(std::string_view etiquette, std::string_view adresse) {
    return pour_fenetre<Resultat<void>>(
        *this, etiquette,
        [a = std::string(adresse)](FenetreGtk& f) -> Resultat<void> {
            // Later on the loop: the caller may be inside a navigation decision of this view.
            sur_boucle_gtk([c = f.coquille, e = f.etiquette, a] {
                // Looked up again by label, since the window may have closed between the call and
                // this turn of the loop. The success returned earlier meant just that the window
                // existed; a failed load shows up through the load signals.
                if (auto* g = c->trouver(e)) {
                    noter_debogage(fmt::format("{} : navigation demandée : {}", e, a));
                    g->demandee = a;
                    webkit_web_view_load_uri(g->vue, a.c_str());
                }
            });
            return {};
        },
        arretee());
}

Resultat<void> CoquilleGtk::recharger(std::string_view etiquette) {
    return pour_fenetre<Resultat<void>>(
        *this, etiquette,
        [](FenetreGtk& f) -> Resultat<void> {
            sur_boucle_gtk([c = f.coquille, e = f.etiquette] {
                if (auto* g = c->trouver(e)) {
                    const char* uri = webkit_web_view_get_uri(g->vue);
                    noter_debogage(
                        fmt::format("{} : rechargement demandé : {}", e, uri ? uri : ""));
                    // The current address becomes the requested one, so a reload dropped by the
                    // network can be retried like any load of the shell's own. With no page yet it
                    // is empty, which echec_chargement never matches.
                    g->demandee = uri ? uri : "";
                    webkit_web_view_reload(g->vue);
                }
            });
            return {};
        },
        arretee());
}

Resultat<std::string> CoquilleGtk::adresse_courante(std::string_view etiquette) const {
    return pour_fenetre<Resultat<std::string>>(
        *this, etiquette,
        [](FenetreGtk& f) -> Resultat<std::string> {
            const char* uri = webkit_web_view_get_uri(f.vue);
            // The view owns the string and may change it at the next load, so the caller gets a
            // copy.
            return std::string(uri ? uri : "");
        },
        arretee());
}

namespace {
// Carries the callback through WebKit's asynchronous call: evaluer_script allocates it, and
// fin_evaluation takes it back and frees it.
struct EvaluationEnCours {
    std::function<void(Resultat<std::string>)> rappel;
};

void fin_evaluation(GObject* objet, GAsyncResult* resultat, gpointer d) {
    // Ownership is taken first, so the box is freed on both paths, even when the callback throws.
    std::unique_ptr<EvaluationEnCours> e(static_cast<EvaluationEnCours*>(d));
    GError* erreur = nullptr;
    JSCValue* valeur =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(objet), resultat, &erreur);
    if (valeur == nullptr) {
        // The message is copied before g_error_free releases it.
        std::string texte = erreur ? erreur->message : "échec de l'évaluation";
        if (erreur) {
            g_error_free(erreur);
        }
        appeler(e->rappel, Resultat<std::string>(Echec(std::move(texte))));
        return;
    }
    char* json = jsc_value_to_json(valeur, 0);
    // The caller receives JSON text and not the bare value: the script 1 + 1 gives 2, while a
    // string arrives with its quotes. When no JSON text can be made, the answer is "null".
    std::string texte = json ? json : "null";
    g_free(json);
    g_object_unref(valeur);
    appeler(e->rappel, Resultat<std::string>(std::move(texte)));
}
} // namespace

void CoquilleGtk::evaluer_script(std::string_view etiquette, std::string script,
                                 std::function<void(Resultat<std::string>)> rappel) {
    sur_la_boucle_sans_attendre([this, e = std::string(etiquette), script = std::move(script),
                                 rappel = std::move(rappel)]() mutable {
        auto* f = trouver(e);
        if (f == nullptr) {
            if (rappel) {
                // The failure is delivered on a later turn, so the callback is not run inside
                // evaluer_script even when the caller is on the main thread.
                sur_boucle_gtk([rappel = std::move(rappel), e] { rappel(introuvable(e)); });
            }
            return;
        }
        auto* en_cours = new EvaluationEnCours{std::move(rappel)};
        // The length in bytes is given, so the script need not end at its first null character.
        // The null world name means the page's own world, where the script sees the page's
        // globals.
        webkit_web_view_evaluate_javascript(f->vue, script.c_str(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, fin_evaluation, en_cours);
    });
}

Resultat<void> CoquilleGtk::sur_evenement_fenetre(std::string_view etiquette,
                                                  RappelFenetre rappel) {
    return pour_fenetre<Resultat<void>>(
        *this, etiquette,
        [rappel = std::move(rappel)](FenetreGtk& f) -> Resultat<void> {
            // The handler lives in the window's record and goes with it. One added during a
            // delivery is not called for that event, because deliveries made by signaler_fenetre
            // and demande_fermeture walk a copy.
            f.rappels.push_back(rappel);
            return {};
        },
        arretee());
}

// --- Page loads ---

void CoquilleGtk::page_commencee(FenetreGtk& f) {
    // The count numbers the loads of this window; relancer_si_rien_depuis compares it to learn
    // whether another load has started since it was asked.
    ++f.chargements;
    f.page_prete = false;
    f.chargement_echoue = false;
    const char* uri = webkit_web_view_get_uri(f.vue);
    // The mark left by relancer_si_rien_depuis is consumed by the next load to start, so a later
    // navigation is not taken for a retry. The moved value follows this load and is reported again
    // at its end.
    f.relance_en_cours = std::exchange(f.relance_demandee, false);
    appeler(f.reglages.sur_chargement,
            ChargementPage{ChargementPage::Etape::debut, uri ? uri : "", f.relance_en_cours});
}

void CoquilleGtk::page_terminee(FenetreGtk& f) {
    // Set after a failed load as well: the view then still holds a page, and the events waiting
    // for it are delivered below.
    f.page_prete = true;
    if (!f.a_recharger.empty()) {
        // The address is taken out as it is passed, so one accepted certificate leads to one
        // reload. The recorded load number cancels it if the user has gone elsewhere meanwhile.
        relancer_si_rien_depuis(f, f.tour_a_recharger, std::exchange(f.a_recharger, {}),
                                "après un certificat accepté");
    }
    // Copy first: delivering may run page scripts, never this shell's state, but stay safe.
    auto attente = std::move(f.evenements_en_attente);
    f.evenements_en_attente.clear();
    for (const auto& [nom, charge] : attente) {
        livrer_evenement(f, nom, charge);
    }
    if (std::exchange(f.chargement_echoue, false)) {
        return; // the view still shows the page it had: nothing new has loaded
    }
    // A page that really arrived clears the retry count, so a later dropped load of the same
    // address gets its full number of attempts again.
    f.adresse_relancee.clear();
    f.relances = 0;
    const char* uri = webkit_web_view_get_uri(f.vue);
    appeler(f.reglages.sur_chargement, ChargementPage{ChargementPage::Etape::fin, uri ? uri : "",
                                                      std::exchange(f.relance_en_cours, false)});
}

namespace {

// What a failed load says, in the program's words: WebKit's own text is English.
std::string raison_chargement(const GError* erreur) {
    if (erreur == nullptr) {
        return "le chargement a échoué";
    }
    // Domains are compared before codes because each domain numbers its errors by itself; the same
    // code means different things in two of them.
    if (erreur->domain == G_RESOLVER_ERROR) {
        return "le nom du serveur est introuvable";
    }
    if (erreur->domain == G_TLS_ERROR) {
        return "la connexion sécurisée a été refusée";
    }
    if (erreur->domain == G_IO_ERROR) {
        switch (erreur->code) {
        case G_IO_ERROR_CONNECTION_REFUSED:
            return "la connexion a été refusée";
        case G_IO_ERROR_TIMED_OUT:
            return "le délai d'attente est dépassé";
        case G_IO_ERROR_HOST_UNREACHABLE:
        case G_IO_ERROR_NETWORK_UNREACHABLE:
            return "le réseau ne mène pas au serveur";
        case G_IO_ERROR_CONNECTION_CLOSED: // also the broken pipe
            return "la connexion a été coupée";
        case G_IO_ERROR_CANCELLED:
            return "le chargement a été interrompu";
        default:
            return "la connexion a échoué";
        }
    }
    if (erreur->domain == WEBKIT_NETWORK_ERROR) {
        switch (erreur->code) {
        case WEBKIT_NETWORK_ERROR_CANCELLED:
            return "le chargement a été interrompu";
        case WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST:
            return "la page est introuvable";
        case WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL:
            return "le protocole de l'adresse n'est pas pris en charge";
        default:
            return "la connexion a échoué";
        }
    }
    if (erreur->domain == WEBKIT_POLICY_ERROR) {
        return "la vue web a refusé la page";
    }
    // Any other domain is named with its code, so an unforeseen failure can still be told apart in
    // a report.
    return fmt::format("le chargement a échoué (code {} {})", g_quark_to_string(erreur->domain),
                       erreur->code);
}

} // namespace

bool CoquilleGtk::echec_pris_en_charge(FenetreGtk& f, const std::string& adresse,
                                       const GError* erreur) {
    if (!f.reglages.sur_echec_chargement) {
        return false;
    }
    try {
        // True means the handler has dealt with the failure and WebKit shows no error page; false
        // lets WebKit show its own. The handler gets the French reason, not WebKit's message.
        return f.reglages.sur_echec_chargement(adresse, raison_chargement(erreur));
    } catch (...) {
        // The error page then says what failed.
        return false;
    }
}

bool CoquilleGtk::echec_chargement(FenetreGtk& f, WebKitLoadEvent etape, const char* adresse,
                                   const GError* erreur) {
    const std::string a = adresse ? adresse : "";
    noter_debogage(fmt::format("{} : chargement en échec ({}) : {} {} « {} » : {}", f.etiquette,
                               nom_etape(etape), erreur ? g_quark_to_string(erreur->domain) : "?",
                               erreur ? erreur->code : 0, erreur ? erreur->message : "", a));
    // Set for cancelled loads too, so that the FINISHED event which follows does not report a page
    // or clear the retry count.
    f.chargement_echoue = true;
    // Replaced by a newer load, or stopped: the page shown stays as it is, whatever the user
    // was doing in it, with no error page over it; the newer load, if any, takes its place.
    if (erreur == nullptr ||
        g_error_matches(erreur, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) {
        // True keeps WebKit's error page away after a cancellation. Without an error there is
        // nothing to judge, and false leaves the case to WebKit.
        return erreur != nullptr;
    }
    if (!g_error_matches(erreur, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        // A real failure: the window's handler may take it elsewhere, else WebKit's error page
        // says which.
        return echec_pris_en_charge(f, a, erreur);
    }
    // The network layer dropped the load without anyone asking for it. WebKit connects to the
    // server of every page the shell asks for ahead of the load itself; when that early
    // connection meets a certificate not allowed yet, it cancels the connection the load was
    // waiting for, and nothing is said of the certificate. Such a load of the shell's own is
    // asked for again, a few times at most; past that, WebKit's error page tells the user that
    // the page did not come. Any other load cancelled this way leaves the page as it is.
    constexpr int RELANCES_MAX = 3;
    // WebKit gives "https://host/" for "https://host". The program's own schemes are left out:
    // asking one of them again would run its handler again.
    const bool demandee = !a.empty() && (a == f.demandee || a == f.demandee + "/");
    const bool reseau = a.starts_with("https://") || a.starts_with("http://");
    // Only a load dropped before any of its content was committed is retried; one cancelled later
    // has already begun to replace the page.
    if (etape != WEBKIT_LOAD_STARTED || !demandee || !reseau) {
        return true;
    }
    // The count belongs to one address, so a failure at another address starts again from 0.
    if (f.adresse_relancee != a) {
        f.adresse_relancee = a;
        f.relances = 0;
    }
    // The first three dropped loads raise the count to 1, 2 and 3 and are asked for again. The
    // fourth finds 3 and goes to the window's handler or WebKit's error page.
    if (f.relances >= RELANCES_MAX) {
        return echec_pris_en_charge(f, a, erreur);
    }
    ++f.relances;
    // The present load number goes along: if this was load 7 and the user starts load 8 before the
    // task runs, the retry is given up.
    relancer_si_rien_depuis(f, f.chargements, a, "après une annulation du réseau");
    return true;
}

void CoquilleGtk::relancer_si_rien_depuis(const FenetreGtk& f, std::uint64_t tour,
                                          std::string adresse, std::string_view pourquoi) {
    // Later on the loop, once the failed load has ended: a load started inside its failure
    // signal races with that load's own end.
    sur_boucle_gtk([this, e = f.etiquette, tour, a = std::move(adresse),
                    p = std::string(pourquoi)] {
        // The task holds the label and not the record, because the window may close before it
        // runs.
        auto* g = trouver(e);
        if (g == nullptr) {
            return;
        }
        if (g->chargements != tour) {
            noter_debogage(
                fmt::format("{} : pas redemandé {}, un autre chargement a commencé : {}", e, p, a));
            return;
        }
        noter_debogage(fmt::format("{} : redemandé {} : {}", e, p, a));
        // Noted again so that another drop of this load still counts as the shell's own and can
        // use its remaining retries. The mark on the next line makes page_commencee report the
        // load as a retry.
        g->demandee = a;
        g->relance_demandee = true;
        webkit_web_view_load_uri(g->vue, a.c_str());
    });
}

void CoquilleGtk::nouvelle_fenetre_demandee(FenetreGtk& f, const std::string& adresse) {
    // The shell opens nothing itself; without a handler the request is simply dropped.
    appeler(f.reglages.sur_nouvelle_fenetre, adresse);
}

} // namespace velk::plateforme::gtk
