// The GTK shell's dealings with the desktop: dialogs, notifications, the tray icon, opening
// things with the system, autostart and the engine's version.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <libnotify/notify.h>

#include "plateforme/entrees_bureau.hpp"
#include "plateforme/linux/erreur_bus.hpp"
#include "plateforme/linux/gtk/coquille_gtk_interne.hpp"
#include "plateforme/linux/ouvrir.hpp"
#include "plateforme/processus.hpp"
#include "velk/reglages_construction.hpp"

namespace velk::plateforme::gtk {

namespace {

// Runs a callback handed in by the rest of the program. An empty one means nobody wants the answer
// and is skipped, so callers need no test of their own. The GTK handlers below are entered from C
// frames, which an exception must not cross; that is why they call back through here.
template <class F, class... A> void appeler(const F& f, A&&... a) {
    if (!f) {
        return;
    }
    try {
        f(std::forward<A>(a)...);
    } catch (...) {
        // Sound: a handler reports its own failures; it must not take the loop down.
    }
}

GtkMessageType type_message(GenreMessage g) {
    switch (g) {
    case GenreMessage::avertissement:
        return GTK_MESSAGE_WARNING;
    case GenreMessage::erreur:
        return GTK_MESSAGE_ERROR;
    case GenreMessage::information:
        // There is no default case, so the compiler can point out a kind left out here.
        // Information, and a value outside the enumeration, end at the plain INFO type below.
        break;
    }
    return GTK_MESSAGE_INFO;
}

// Carries the caller's callback through the void pointer of the "response" signal. demander
// allocates it and sur_reponse_message takes it back and frees it.
struct MessageOuvert {
    std::function<void(ReponseMessage)> rappel;
};

void sur_reponse_message(GtkDialog* dialogue, gint reponse, gpointer d) {
    std::unique_ptr<MessageOuvert> m(static_cast<MessageOuvert*>(d));
    // The data is freed when this function returns, so the handler must be gone before anything
    // can emit "response" on this dialog again.
    g_signal_handlers_disconnect_by_data(dialogue, d);
    ReponseMessage r;
    // Button responses are the indexes given by demander, 0 to 2. GTK's own responses are
    // negative: closing the window gives GTK_RESPONSE_DELETE_EVENT, -4, and bouton then keeps its
    // initial value.
    if (reponse >= 0) {
        r.bouton = static_cast<std::size_t>(reponse);
    }
    // The dialog goes before the callback runs, so a callback that opens another dialog does not
    // find this one still on screen.
    gtk_widget_destroy(GTK_WIDGET(dialogue));
    appeler(m->rappel, r);
}

// Turns the selection into values that outlive the picker: a path where the file has a local one,
// otherwise its URI. A file with neither is left out.
std::vector<CheminChoisi> choix_de(GtkFileChooser* selecteur) {
    std::vector<CheminChoisi> r;
    GSList* fichiers = gtk_file_chooser_get_files(selecteur);
    for (GSList* i = fichiers; i != nullptr; i = i->next) {
        GFile* f = G_FILE(i->data);
        if (char* chemin = g_file_get_path(f)) {
            r.emplace_back(std::filesystem::path(chemin));
            g_free(chemin);
        } else if (char* uri = g_file_get_uri(f)) {
            r.emplace_back(AdresseChoisie{uri});
            g_free(uri);
        }
    }
    // GTK hands over both the list and a reference on each file, so both are released here.
    g_slist_free_full(fichiers, g_object_unref);
    return r;
}

// Serves both pickers: choisir_fichiers fills the first callback and choisir_dossier the second.
// sur_reponse_selecteur tells them apart by whether fichiers is set.
struct SelecteurOuvert {
    std::function<void(std::optional<std::vector<CheminChoisi>>)> fichiers;
    std::function<void(std::optional<CheminChoisi>)> dossier;
};

void sur_reponse_selecteur(GtkNativeDialog* dialogue, gint reponse, gpointer d) {
    std::unique_ptr<SelecteurOuvert> s(static_cast<SelecteurOuvert*>(d));
    // Stays empty on any response other than accept, so the caller can tell a dismissed picker
    // from an accepted one.
    std::optional<std::vector<CheminChoisi>> choix;
    if (reponse == GTK_RESPONSE_ACCEPT) {
        choix = choix_de(GTK_FILE_CHOOSER(dialogue));
    }
    // A native dialog is no widget that a parent destroys: this drops the reference kept since its
    // creation. The choice has to be read before this point.
    g_object_unref(dialogue);
    if (s->fichiers) {
        appeler(s->fichiers, std::move(choix));
    } else if (choix && !choix->empty()) {
        appeler(s->dossier, std::optional<CheminChoisi>(std::move(choix->front())));
    } else {
        appeler(s->dossier, std::optional<CheminChoisi>{});
    }
}

GtkWidget* entree_gtk(const EntreeMenu& e) {
    switch (e.genre) {
    case GenreEntree::separateur:
        return gtk_separator_menu_item_new();
    case GenreEntree::case_a_cocher: {
        GtkWidget* w = gtk_check_menu_item_new_with_label(e.texte.c_str());
        // The check is set before creer_barre connects "activate", so building a checked entry
        // does not look like a click by the user.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), e.coche);
        return w;
    }
    case GenreEntree::element:
        break;
    }
    return gtk_menu_item_new_with_label(e.texte.c_str());
}

// What a menu entry needs to report a click. It holds the bar's id, not a pointer to the bar, and
// the bar is looked up again at each click. The signal's closure owns this object and deletes it.
struct ActivationMenu {
    CoquilleGtk* coquille;
    std::string id_barre;
    std::string id_entree;
};

} // namespace

// --- Dialogs ---

GtkWindow* CoquilleGtk::parent_dialogues() {
    // The active window comes first, so that a dialog opens over the one in use. Failing that, the
    // first visible window in the map's order will do, and with none visible the dialog has no
    // parent.
    for (auto& [e, f] : fenetres_) {
        if (gtk_widget_get_visible(f->fenetre) && gtk_window_is_active(GTK_WINDOW(f->fenetre))) {
            return GTK_WINDOW(f->fenetre);
        }
    }
    for (auto& [e, f] : fenetres_) {
        if (gtk_widget_get_visible(f->fenetre)) {
            return GTK_WINDOW(f->fenetre);
        }
    }
    return nullptr;
}

void CoquilleGtk::demander(Message message, std::function<void(ReponseMessage)> rappel) {
    sur_la_boucle_sans_attendre([this, message = std::move(message),
                                 rappel = std::move(rappel)]() mutable {
        // The text goes through "%s" because GTK takes a printf format here: a message such as
        // "100 %s" must appear as written and not read a missing argument.
        GtkWidget* d = gtk_message_dialog_new(parent_dialogues(), GTK_DIALOG_DESTROY_WITH_PARENT,
                                              type_message(message.genre), GTK_BUTTONS_NONE, "%s",
                                              message.texte.c_str());
        gtk_window_set_title(GTK_WINDOW(d), message.titre.c_str());
        auto boutons = message.boutons;
        // A message without buttons would leave nothing to press, so it gets a single OK, which
        // answers with index 0.
        if (boutons.empty()) {
            boutons.emplace_back("OK");
        }
        // The index doubles as the GTK response, which sur_reponse_message turns back into bouton.
        // Of four labels the first three get responses 0, 1 and 2, and the fourth is not shown.
        for (std::size_t i = 0; i < boutons.size() && i < 3; ++i) {
            gtk_dialog_add_button(GTK_DIALOG(d), boutons[i].c_str(), static_cast<gint>(i));
        }
        gtk_dialog_set_default_response(GTK_DIALOG(d), 0);
        g_signal_connect(d, "response", G_CALLBACK(sur_reponse_message),
                         new MessageOuvert{std::move(rappel)});
        gtk_window_present(GTK_WINDOW(d));
    });
}

void CoquilleGtk::choisir_fichiers(
    ChoixFichiers choix, std::function<void(std::optional<std::vector<CheminChoisi>>)> rappel) {
    sur_la_boucle_sans_attendre(
        [this, choix = std::move(choix), rappel = std::move(rappel)]() mutable {
            // Unlike a widget, this object is owned by its creator. The local pointer is not
            // stored anywhere: the reference lives on until sur_reponse_selecteur releases it.
            GtkFileChooserNative* d =
                gtk_file_chooser_native_new(choix.titre.c_str(), parent_dialogues(),
                                            GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
            GtkFileChooser* s = GTK_FILE_CHOOSER(d);
            gtk_file_chooser_set_select_multiple(s, choix.plusieurs);
            if (choix.dossier_depart) {
                gtk_file_chooser_set_current_folder(s, choix.dossier_depart->c_str());
            }
            for (const auto& filtre : choix.filtres) {
                GtkFileFilter* g = gtk_file_filter_new();
                gtk_file_filter_set_name(g, filtre.nom.c_str());
                for (const auto& ext : filtre.extensions) {
                    // Patterns are case-sensitive; the user's files are not.
                    std::string motif = "*.";
                    // Each ASCII letter becomes a two-letter class and other characters are
                    // copied: "png" gives "*.[pP][nN][gG]" and "mp4" gives "*.[mM][pP]4". The
                    // extension is expected without its dot, which is already in the prefix.
                    for (char c : ext) {
                        if (g_ascii_isalpha(c)) {
                            motif += '[';
                            motif += g_ascii_tolower(c);
                            motif += g_ascii_toupper(c);
                            motif += ']';
                        } else {
                            motif += c;
                        }
                    }
                    gtk_file_filter_add_pattern(g, motif.c_str());
                }
                // The chooser takes ownership of the filter, so it is not released here.
                gtk_file_chooser_add_filter(s, g);
            }
            g_signal_connect(d, "response", G_CALLBACK(sur_reponse_selecteur),
                             (new SelecteurOuvert{std::move(rappel), nullptr}));
            gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
        });
}

void CoquilleGtk::ramener_dialogues() {
    sur_la_boucle_sans_attendre([] {
        // A picker of this process (GTK's own, when no portal shows it) is one of its toplevels.
        GList* fenetres = gtk_window_list_toplevels();
        for (GList* f = fenetres; f != nullptr; f = f->next) {
            auto* w = static_cast<GtkWidget*>(f->data);
            if ((GTK_IS_FILE_CHOOSER_DIALOG(w) || GTK_IS_MESSAGE_DIALOG(w)) &&
                gtk_widget_get_visible(w)) {
                gtk_window_present(GTK_WINDOW(w));
            }
        }
        // The widgets in the list are borrowed from GTK; the list alone is ours to free.
        g_list_free(fenetres);
    });
}

void CoquilleGtk::choisir_dossier(ChoixDossier choix,
                                  std::function<void(std::optional<CheminChoisi>)> rappel) {
    sur_la_boucle_sans_attendre([this, choix = std::move(choix),
                                 rappel = std::move(rappel)]() mutable {
        GtkFileChooserNative* d =
            gtk_file_chooser_native_new(choix.titre.c_str(), parent_dialogues(),
                                        GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
        if (choix.dossier_depart) {
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), choix.dossier_depart->c_str());
        }
        // Leaving fichiers empty is what makes the shared response handler take the single-folder
        // branch.
        g_signal_connect(d, "response", G_CALLBACK(sur_reponse_selecteur),
                         (new SelecteurOuvert{nullptr, std::move(rappel)}));
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
    });
}

// --- Notifications ---

struct EnvoiNotifications {
    // Guards the fields below, which the shell and the sending thread share. The whole structure
    // is held by shared_ptr, so it outlives the shell as long as the detached thread or a queued
    // failure report still uses it.
    std::mutex verrou;
    std::condition_variable signal;
    // Waiting notifications, oldest first. The one being sent has already left the queue.
    std::deque<Notification> file;
    // Set once the thread has started and not reset, so one shell has at most one sending thread.
    bool fil_lance = false;
    // Tells the thread to end. Whatever is still queued at that moment is not sent.
    bool arret = false;
    CoquilleGtk* coquille = nullptr; // nothing once the shell is gone
};

namespace {

// More than this waiting means the service is stuck: later ones are refused, not piled up.
constexpr std::size_t NOTIFICATIONS_EN_ATTENTE_MAX = 16;

// Carries a failure from the sending thread to the GTK loop, where the shell's state may be
// touched. A report that runs after the shell has gone finds a null pointer and does nothing.
void signaler_echec(const std::shared_ptr<EnvoiNotifications>& envoi, std::string raison) {
    sur_boucle_gtk([envoi, raison = std::move(raison)] {
        CoquilleGtk* coquille = nullptr;
        {
            // The lock covers the read alone. noter_echec_notification can reach the program's own
            // callback, and if that called notifier with this mutex still held, the thread would
            // deadlock on it.
            std::lock_guard verrou(envoi->verrou);
            coquille = envoi->coquille;
        }
        // The shell is released on this same thread, so it cannot go while this runs.
        if (coquille != nullptr) {
            coquille->noter_echec_notification(raison);
        }
    });
}

// Sends one notification and waits for the service's reply, which is why it runs on the sending
// thread. Returns nothing on success, otherwise a sentence saying what failed.
std::optional<std::string> montrer_notification(const Notification& n) {
    NotifyNotification* notif =
        notify_notification_new(n.titre.c_str(), n.corps.c_str(), construction::IDENTIFIANT);
    GError* erreur = nullptr;
    const bool ok = notify_notification_show(notif, &erreur) != FALSE;
    // The bus delivers the notification's own signals on the main loop: it is released there.
    g_idle_add(
        [](gpointer d) -> gboolean {
            g_object_unref(d);
            return G_SOURCE_REMOVE;
        },
        notif);
    if (ok) {
        return std::nullopt;
    }
    // The sentence is built before the error it reads from is freed.
    std::string texte = phrase_echec_bus(erreur, "service de notification");
    g_clear_error(&erreur);
    return texte;
}

// Body of the sending thread: wait, take one, send it, report. The shared_ptr is taken by value so
// that the state stays alive after the shell's guard has dropped its own copy.
void envoyer_notifications(std::shared_ptr<EnvoiNotifications> envoi) {
    // Empty until the first notification, then the result of notify_init, which is tried a single
    // time. If it fails, later notifications on this thread fail at once with the same phrase.
    std::optional<bool> pret;
    for (;;) {
        Notification n;
        {
            // This block ends before the bus call, so a slow service does not make notifier wait
            // for the lock.
            std::unique_lock verrou(envoi->verrou);
            // The condition is tested before sleeping and after each wake-up, so a notification
            // queued before the thread got here is not missed and a spurious wake-up does no harm.
            envoi->signal.wait(verrou, [&] { return envoi->arret || !envoi->file.empty(); });
            // Tested before the queue is touched: on shutdown the thread leaves without taking
            // anything more.
            if (envoi->arret) {
                return;
            }
            n = std::move(envoi->file.front());
            envoi->file.pop_front();
        }
        if (!pret) {
            pret = notify_init("VELK") != FALSE;
        }
        std::optional<std::string> echec;
        if (!*pret) {
            echec = phrase_echec_bus(EchecBus::autre, {}, "service de notification");
        } else {
            echec = montrer_notification(n);
        }
        // Called on this thread and not on the GTK loop, after success as well as failure; an
        // empty value means the notification was shown. It must come before the text is moved away
        // below.
        if (n.issue) {
            n.issue(echec);
        }
        if (echec) {
            signaler_echec(envoi, std::move(*echec));
        }
    }
}

} // namespace

GardeNotifications::GardeNotifications(CoquilleGtk* coquille)
    : envoi(std::make_shared<EnvoiNotifications>()) {
    envoi->coquille = coquille;
}

// Cuts the sending thread loose without waiting for it. The pointer and the stop flag change under
// one lock, so the thread sees both or neither, and failure reports that run later find no shell.
GardeNotifications::~GardeNotifications() {
    {
        std::lock_guard verrou(envoi->verrou);
        envoi->coquille = nullptr;
        envoi->arret = true;
        envoi->file.clear();
    }
    envoi->signal.notify_all();
}

// Success means queued, not shown. The outcome comes later through the notification's issue
// callback, and the first failure also through aviser.
Resultat<void> CoquilleGtk::notifier(const Notification& notification) {
    auto& envoi = notifications_.envoi;
    std::lock_guard verrou(envoi->verrou);
    // The notification in the thread's hands is not counted. With one stuck on the bus and 16
    // queued, the next is refused.
    if (envoi->file.size() >= NOTIFICATIONS_EN_ATTENTE_MAX) {
        return Echec("le service de notifications ne répond pas");
    }
    // Started on first use, with the lock held: the new thread waits at its own lock until this
    // function returns, and by then the notification is in the queue. If the thread cannot start,
    // nothing is queued and the flag stays false, so the next call tries again.
    if (!envoi->fil_lance) {
        try {
            // Detached: a call stuck on the bus must not hold up the end of the program.
            std::thread(envoyer_notifications, envoi).detach();
        } catch (const std::system_error& e) {
            return Echec(e.what());
        }
        envoi->fil_lance = true;
    }
    envoi->file.push_back(notification);
    envoi->signal.notify_one();
    return {};
}

// A desktop without a notification service fails each time, so the first failure alone is told.
void CoquilleGtk::noter_echec_notification(const std::string& raison) {
    if (echec_notification_note_) {
        return;
    }
    echec_notification_note_ = true;
    aviser(fmt::format("notification non affichée : {}", raison));
}

// Without a listener the text is kept, and creer_barre passes it on once a bar has brought one.
void CoquilleGtk::aviser(std::string texte) {
    if (!avis_) {
        avis_en_attente_.push_back(std::move(texte));
        return;
    }
    appeler(avis_, texte);
}

// --- Tray icon ---

namespace {

// Status icons here have no tooltip: the indicator's title carries its text, else the title.
const char* titre_indicateur(const ReglagesBarre& r) {
    // A tooltip that is set wins even when it is empty. The returned pointer belongs to r and is
    // good only while that string is left unchanged.
    if (r.infobulle) {
        return r.infobulle->c_str();
    }
    return r.titre ? r.titre->c_str() : "";
}

// With no tray host the indicator stays hidden; the host may still come later.
constexpr guint DELAI_HOTE_S = 2;

// Follows the tray host as it comes and goes, for as long as the bar exists.
void sur_connexion_indicateur(AppIndicator*, gboolean connectee, gpointer d) {
    auto* b = static_cast<BarreGtk*>(d);
    b->connectee = connectee != FALSE;
    b->coquille->noter_zone(b->connectee);
    if (!b->connectee) {
        b->coquille->noter_absence_hote(*b);
    }
}

gboolean sur_delai_connexion(gpointer d) {
    auto* b = static_cast<BarreGtk*>(d);
    // Returning G_SOURCE_REMOVE ends this timer, so its id is cleared first: detruire_barres would
    // otherwise try to remove a source that no longer exists.
    b->delai_connexion = 0;
    if (!b->connectee) {
        b->coquille->noter_absence_hote(*b);
    }
    return G_SOURCE_REMOVE;
}

} // namespace

void CoquilleGtk::noter_zone(bool presente) {
    zone_.store(presente ? 1 : 0);
}

// Three answers: present, absent, or nothing while it is not yet known. noter_zone stores only 1
// or 0, so a negative value means that no result has been noted.
std::optional<bool> CoquilleGtk::zone_de_notification() const {
    const int zone = zone_.load();
    if (zone < 0) {
        return std::nullopt;
    }
    return zone == 1;
}

// The zone's state is updated on each call, but the notice goes out once per bar, even if the host
// disappears several times or the delay and the signal both report it.
void CoquilleGtk::noter_absence_hote(BarreGtk& barre) {
    noter_zone(false);
    if (barre.absence_notee) {
        return;
    }
    barre.absence_notee = true;
    aviser(fmt::format("barre : aucune zone de notification ne répond, l'icône « {} » n'est pas "
                       "affichée",
                       barre.reglages.id));
}

void CoquilleGtk::detruire_barres() {
    for (auto& [id, b] : barres_gtk_) {
        // The timer and the signal handler hold a raw pointer to the bar, so both must be removed
        // before barres_gtk_.clear() frees it.
        if (b->delai_connexion != 0) {
            g_source_remove(b->delai_connexion);
        }
        if (b->indicateur != nullptr) {
            g_signal_handlers_disconnect_by_data(b->indicateur, b.get());
            app_indicator_set_status(b->indicateur, APP_INDICATOR_STATUS_PASSIVE);
            g_object_unref(b->indicateur);
        }
        if (b->menu != nullptr) {
            gtk_widget_destroy(b->menu);
        }
    }
    barres_gtk_.clear();
    // barres_ is the copy of the ids that barre_existe reads under this lock; barres_gtk_ is not
    // covered by it.
    std::lock_guard verrou(m_);
    barres_.clear();
}

Resultat<void> CoquilleGtk::creer_barre(const ReglagesBarre& reglages) {
    return sur_la_boucle<Resultat<void>>(
        [this, r = reglages]() -> Resultat<void> {
            // The id is the key in both maps and in the menu's click data, so an empty one is
            // refused just like a duplicate.
            if (r.id.empty() || barres_gtk_.contains(r.id)) {
                return Echec(fmt::format("une icône « {} » existe déjà", r.id));
            }
            auto b = std::make_unique<BarreGtk>();
            b->coquille = this;
            b->reglages = r;
            // Without an icon file the program's identifier is used as the icon's name.
            const std::string icone = r.icone ? r.icone->string() : construction::IDENTIFIANT;
            b->indicateur = app_indicator_new(r.id.c_str(), icone.c_str(),
                                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
            if (b->indicateur == nullptr) {
                return Echec("l'icône de la zone de notification n'a pas pu être créée");
            }
            app_indicator_set_title(b->indicateur, titre_indicateur(r));
            b->menu = gtk_menu_new();
            // A new menu has a floating reference; sinking it gives the bar a reference of its
            // own, so that the pointer stays good independently of the indicator.
            g_object_ref_sink(b->menu);
            for (const auto& e : r.menu) {
                GtkWidget* w = entree_gtk(e);
                gtk_widget_set_sensitive(w, e.actif);
                gtk_menu_shell_append(GTK_MENU_SHELL(b->menu), w);
                if (e.visible) {
                    gtk_widget_show(w);
                } else {
                    // Kept, so that its text and check can change, but never shown.
                    gtk_widget_set_no_show_all(w, TRUE);
                    gtk_widget_hide(w);
                }
                // Separators and entries without an id get no handler and are not recorded, so
                // modifier_entree cannot find them.
                if (!e.id.empty() && e.genre != GenreEntree::separateur) {
                    auto* a = new ActivationMenu{this, r.id, e.id};
                    const gulong s = g_signal_connect_data(
                        w, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer d) {
                            auto* act = static_cast<ActivationMenu*>(d);
                            auto it = act->coquille->barres_gtk_.find(act->id_barre);
                            if (it != act->coquille->barres_gtk_.end()) {
                                appeler(it->second->reglages.sur_menu, act->id_entree);
                            }
                        }),
                        a, +[](gpointer d, GClosure*) { delete static_cast<ActivationMenu*>(d); },
                        GConnectFlags{});
                    b->elements[e.id] = w;
                    // The handler's number is kept under the same key as the widget, so that
                    // modifier_entree can silence it while it changes a check.
                    b->signaux[e.id] = s;
                }
            }
            app_indicator_set_menu(b->indicateur, GTK_MENU(b->menu));
            if (r.entree_secondaire) {
                // An id that matches no recorded entry is ignored, and the icon simply has no
                // secondary action.
                if (auto w = b->elements.find(*r.entree_secondaire); w != b->elements.end()) {
                    app_indicator_set_secondary_activate_target(b->indicateur, w->second);
                }
            }
            // The first bar that brings a notice callback supplies it for the whole shell; those
            // of later bars are not used.
            if (r.sur_avis && !avis_) {
                avis_ = r.sur_avis;
            }
            // Connected before the indicator is made active, so that the first connection change
            // is heard. The raw pointer stays valid when the unique_ptr moves into the map below,
            // since the bar itself does not move.
            g_signal_connect(b->indicateur, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                             G_CALLBACK(sur_connexion_indicateur), b.get());
            b->delai_connexion = g_timeout_add_seconds(DELAI_HOTE_S, sur_delai_connexion, b.get());
            app_indicator_set_status(b->indicateur, APP_INDICATOR_STATUS_ACTIVE);
            barres_gtk_.emplace(r.id, std::move(b));
            {
                std::lock_guard verrou(m_);
                barres_.insert(r.id);
            }
            // Notices met before anyone listened.
            auto en_attente = std::move(avis_en_attente_);
            avis_en_attente_.clear();
            // Goes over a local copy because aviser puts a text back in avis_en_attente_ when
            // there is still no listener; looping over the member itself would then grow it while
            // it is being read.
            for (auto& a : en_attente) {
                aviser(std::move(a));
            }
            return {};
        },
        Echec("la coquille ne tourne pas"));
}

// Reads the set of ids under its lock instead of going through the GTK loop, so it does not wait
// for the loop.
bool CoquilleGtk::barre_existe(std::string_view id) const {
    std::lock_guard verrou(m_);
    return barres_.contains(id);
}

Resultat<void> CoquilleGtk::modifier_entree(std::string_view id_barre, std::string_view id_entree,
                                            const ModificationEntree& modification) {
    return sur_la_boucle<Resultat<void>>(
        [this, ib = std::string(id_barre), ie = std::string(id_entree),
         m = modification]() -> Resultat<void> {
            auto it = barres_gtk_.find(ib);
            if (it == barres_gtk_.end()) {
                return Echec(fmt::format("icône introuvable : {}", ib));
            }
            auto& b = *it->second;
            auto w = b.elements.find(ie);
            if (w == b.elements.end()) {
                return Echec(fmt::format("entrée de menu introuvable : {}", ie));
            }
            // Fields left empty in the modification keep their present value, here and in the
            // stored settings below.
            if (m.texte) {
                gtk_menu_item_set_label(GTK_MENU_ITEM(w->second), m.texte->c_str());
            }
            if (m.actif) {
                gtk_widget_set_sensitive(w->second, *m.actif);
            }
            if (m.coche && GTK_IS_CHECK_MENU_ITEM(w->second)) {
                // Setting the check emits "activate"; a change from the program is no choice of
                // the user's.
                const gulong s = b.signaux[ie];
                g_signal_handler_block(w->second, s);
                gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w->second), *m.coche);
                g_signal_handler_unblock(w->second, s);
            }
            // The stored settings follow the widget, so that reglages goes on describing the menu
            // as it is now.
            for (auto& e : b.reglages.menu) {
                if (e.id == ie) {
                    if (m.texte) {
                        e.texte = *m.texte;
                    }
                    if (m.actif) {
                        e.actif = *m.actif;
                    }
                    if (m.coche) {
                        e.coche = *m.coche;
                    }
                }
            }
            return {};
        },
        Echec("la coquille ne tourne pas"));
}

// The field to change comes as a pointer to member, so tooltip and title share one path. With
// title "VELK" and tooltip "3 messages" the indicator shows the tooltip; clearing the tooltip with
// an empty optional brings "VELK" back.
Resultat<void> CoquilleGtk::regler_texte_barre(std::string_view id_barre,
                                               std::optional<std::string> ReglagesBarre::*champ,
                                               std::optional<std::string> texte) {
    return sur_la_boucle<Resultat<void>>(
        [this, ib = std::string(id_barre), champ, texte = std::move(texte)]() -> Resultat<void> {
            auto it = barres_gtk_.find(ib);
            if (it == barres_gtk_.end()) {
                return Echec(fmt::format("icône introuvable : {}", ib));
            }
            auto& b = *it->second;
            b.reglages.*champ = texte;
            // Tooltip and title share the indicator's one title.
            app_indicator_set_title(b.indicateur, titre_indicateur(b.reglages));
            return {};
        },
        Echec("la coquille ne tourne pas"));
}

Resultat<void> CoquilleGtk::regler_infobulle(std::string_view id_barre,
                                             std::optional<std::string> texte) {
    return regler_texte_barre(id_barre, &ReglagesBarre::infobulle, std::move(texte));
}

Resultat<void> CoquilleGtk::regler_titre_barre(std::string_view id_barre,
                                               std::optional<std::string> texte) {
    return regler_texte_barre(id_barre, &ReglagesBarre::titre, std::move(texte));
}

// --- The system ---

ResultatOuverture CoquilleGtk::ouvrir_adresse(std::string_view adresse) {
    return ouvrir_adresse_systeme(adresse);
}

ResultatOuverture CoquilleGtk::ouvrir_chemin(const std::filesystem::path& chemin) {
    return ouvrir_chemin_systeme(chemin);
}

ResultatOuverture CoquilleGtk::montrer_element(const std::filesystem::path& chemin) {
    return montrer_element_systeme(chemin);
}

namespace {
// Builds the description of the autostart entry for both writing and reading it, so the two look
// for the same identifier and program. Fails when the program's own path is unknown.
Resultat<ReglagesEntrees> reglages_entrees() {
    auto exe = chemin_executable();
    if (!exe) {
        return Echec("le chemin du programme est introuvable");
    }
    ReglagesEntrees r;
    r.identifiant = construction::IDENTIFIANT;
    r.executable = *exe;
    r.environnement = reglages_du_lancement();
    return r;
}
} // namespace

Resultat<void> CoquilleGtk::regler_demarrage_auto(bool actif) {
    auto r = reglages_entrees();
    if (!r) {
        return Echec(r.error());
    }
    // The namespace is spelled out because the method of the same name hides the free function
    // here.
    auto fait = plateforme::regler_demarrage_auto(*r, actif);
    if (!fait) {
        return Echec(fait.error().message());
    }
    return {};
}

Resultat<bool> CoquilleGtk::demarrage_auto() const {
    auto r = reglages_entrees();
    if (!r) {
        return Echec(r.error());
    }
    return demarrage_auto_actif(*r);
}

// These functions ask the WebKit library loaded at run time, where the header macros would give
// the version built against. The result has the form "2.44.1".
Resultat<std::string> CoquilleGtk::version_moteur_web() const {
    return fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                       webkit_get_micro_version());
}

} // namespace velk::plateforme::gtk
