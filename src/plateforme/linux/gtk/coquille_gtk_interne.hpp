#pragma once
// The GTK shell's class, shared by its source files only (GTK and WebKit types).

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include "plateforme/coquille.hpp"
#include "plateforme/linux/gtk/coquille_gtk.hpp"

namespace velk::plateforme::gtk {

// A web view's own record of the files dragged over it.
struct Glissement {
    bool dedans = false; // a drag of files is over the view
    bool depose = false; // the files were dropped; their list is on its way
    bool liste_demandee = false;
    std::uint64_t tour = 0; // tells a stale "leave" from the one that ends the drag
};

class CoquilleGtk;

// A tray icon: the indicator, its menu and the items by id.
struct BarreGtk {
    CoquilleGtk* coquille = nullptr;
    ReglagesBarre reglages;
    AppIndicator* indicateur = nullptr;
    GtkWidget* menu = nullptr;
    std::map<std::string, GtkWidget*, std::less<>> elements;
    std::map<std::string, gulong, std::less<>> signaux; // "activate" handlers, blocked on changes
    // Whether a tray host shows the indicator. Without one the program goes on, iconless.
    bool connectee = false;
    bool absence_notee = false;
    guint delai_connexion = 0; // the source that notes a host still missing after a while
};

// Notifications leave from a thread of their own: showing one is a synchronous call on the
// session bus, which waits for the bus's time limit when a service holds the name but does not
// answer. The thread holds this state, so it may outlive the shell.
struct EnvoiNotifications;

// Owns the sender's state for the shell; when the shell goes, the thread is told to stop and
// forgets the shell.
struct GardeNotifications {
    explicit GardeNotifications(CoquilleGtk* coquille);
    ~GardeNotifications();
    GardeNotifications(const GardeNotifications&) = delete;
    GardeNotifications& operator=(const GardeNotifications&) = delete;
    std::shared_ptr<EnvoiNotifications> envoi;
};

struct FenetreGtk {
    CoquilleGtk* coquille = nullptr;
    std::string etiquette;
    ReglagesFenetre reglages;
    GtkWidget* fenetre = nullptr;
    WebKitWebView* vue = nullptr;
    WebKitUserContentManager* contenu = nullptr;
    std::vector<RappelFenetre> rappels;
    bool minimisee = false;
    bool montree = false; // shown at least once (show_all done)
    // Events wait while the page loads, and go out once it has loaded.
    bool page_prete = false;
    std::deque<std::pair<std::string, std::string>> evenements_en_attente; // name, payload (JSON)
    // The address the navigation handler let through when the page asked for it, so that the
    // response of that same load does not ask again.
    std::string derniere_permise;
    Glissement glisser;
    // TLS allowances already tried for this window's loads (host + certificate) and how many
    // times, so that a certificate that stays refused is not retried in a loop.
    std::map<std::string, int, std::less<>> tls_essayes;
    // The load under way failed: its end is no finished page, and the page shown stays.
    bool chargement_echoue = false;
    // Loads begun in the view so far. A load the shell starts later on its own (a retry) first
    // checks that none began meanwhile: it must not cancel one the user or the page started.
    std::uint64_t chargements = 0;
    // A page of the program's own to load again once the load under way has ended (cutting
    // that load short would leave it never finished), and the count of loads when it was asked.
    std::string a_recharger;
    std::uint64_t tour_a_recharger = 0;
    // The shell has just asked for the same page again; then whether the load under way is
    // that one.
    bool relance_demandee = false;
    bool relance_en_cours = false;
    // The address the shell itself last asked the view to load.
    std::string demandee;
    // The address last asked for again after the network dropped its load, and how many times
    // in a row; cleared once a page loads.
    std::string adresse_relancee;
    int relances = 0;
};

class CoquilleGtk final : public Coquille {
public:
    CoquilleGtk(ReglagesCoquille reglages, OptionsGtk options);
    ~CoquilleGtk() override;

    // --- Run ---
    FinExecution executer(std::function<Resultat<void>()> preparer) override;
    void quitter(int code) override;
    void relancer() override;
    void executer_sur_boucle(std::function<void()> tache) override;
    bool sur_boucle() const override;

    // --- Windows ---
    Resultat<void> creer_fenetre(const ReglagesFenetre& reglages) override;
    bool fenetre_existe(std::string_view etiquette) const override;
    std::vector<std::string> fenetres() const override;
    Resultat<void> montrer(std::string_view etiquette) override;
    Resultat<void> cacher(std::string_view etiquette) override;
    Resultat<void> restaurer(std::string_view etiquette) override;
    Resultat<void> donner_focus(std::string_view etiquette) override;
    Resultat<bool> est_visible(std::string_view etiquette) const override;
    Resultat<bool> est_minimisee(std::string_view etiquette) const override;
    Resultat<bool> a_le_focus(std::string_view etiquette) const override;
    Resultat<void> fermer(std::string_view etiquette) override;
    Resultat<void> detruire(std::string_view etiquette) override;
    Resultat<void> naviguer(std::string_view etiquette, std::string_view adresse) override;
    Resultat<void> recharger(std::string_view etiquette) override;
    Resultat<std::string> adresse_courante(std::string_view etiquette) const override;
    void evaluer_script(std::string_view etiquette, std::string script,
                        std::function<void(Resultat<std::string>)> rappel) override;
    Resultat<void> sur_evenement_fenetre(std::string_view etiquette, RappelFenetre rappel) override;

    Resultat<void> emettre_vers(std::string_view etiquette, std::string_view nom,
                                std::string_view charge) override;

    // --- Cookies ---
    void lire_cookies(std::string_view etiquette, std::optional<std::string> adresse,
                      std::function<void(Resultat<std::vector<Cookie>>)> rappel) override;
    void poser_cookie(std::string_view etiquette, Cookie cookie,
                      std::function<void(Resultat<void>)> rappel) override;

    // --- Tray ---
    Resultat<void> creer_barre(const ReglagesBarre& reglages) override;
    bool barre_existe(std::string_view id) const override;
    Resultat<void> modifier_entree(std::string_view id_barre, std::string_view id_entree,
                                   const ModificationEntree& modification) override;
    Resultat<void> regler_infobulle(std::string_view id_barre,
                                    std::optional<std::string> texte) override;
    Resultat<void> regler_titre_barre(std::string_view id_barre,
                                      std::optional<std::string> texte) override;

    // --- Dialogs ---
    void demander(Message message, std::function<void(ReponseMessage)> rappel) override;
    void
    choisir_fichiers(ChoixFichiers choix,
                     std::function<void(std::optional<std::vector<CheminChoisi>>)> rappel) override;
    void ramener_dialogues() override;
    void choisir_dossier(ChoixDossier choix,
                         std::function<void(std::optional<CheminChoisi>)> rappel) override;

    // --- System ---
    Resultat<void> notifier(const Notification& notification) override;
    ResultatOuverture ouvrir_adresse(std::string_view adresse) override;
    ResultatOuverture ouvrir_chemin(const std::filesystem::path& chemin) override;
    ResultatOuverture montrer_element(const std::filesystem::path& chemin) override;
    Resultat<void> regler_demarrage_auto(bool actif) override;
    Resultat<bool> demarrage_auto() const override;
    Resultat<std::string> version_moteur_web() const override;
    bool dessine_les_pages() const override { return true; }
    std::optional<bool> zone_de_notification() const override;

protected:
    Resultat<void> emettre_aux_pages(std::string_view nom, std::string_view charge) override;

public:
    // --- For the shell's own source files (loop thread) ---
    FenetreGtk* trouver(std::string_view etiquette);
    FenetreGtk* trouver_vue(WebKitWebView* vue);
    void signaler_fenetre(FenetreGtk& f, EvenementFenetre evenement);
    void demande_fermeture(FenetreGtk& f);
    // `signaler`: the window's handlers hear of it; `quitter_si_derniere`: the loop ends with 0
    // when no window is left.
    void detruire_fenetre(const std::string& etiquette, bool signaler,
                          bool quitter_si_derniere = true);
    void page_commencee(FenetreGtk& f);
    void page_terminee(FenetreGtk& f);
    bool decider_navigation(FenetreGtk& f, WebKitPolicyDecision* decision,
                            WebKitPolicyDecisionType type);
    void nouvelle_fenetre_demandee(FenetreGtk& f, const std::string& adresse);
    bool erreur_tls(FenetreGtk& f, const char* adresse, GTlsCertificate* certificat);
    // A failed top-level load: true when the page shown stays, false for WebKit's error page.
    bool echec_pris_en_charge(FenetreGtk& f, const std::string& adresse, const GError* erreur);
    bool echec_chargement(FenetreGtk& f, WebKitLoadEvent etape, const char* adresse,
                          const GError* erreur);
    // Loads `adresse` in the window later on the loop, unless another load began in it since
    // `tour` (its count of loads then) or the window is gone.
    void relancer_si_rien_depuis(const FenetreGtk& f, std::uint64_t tour, std::string adresse,
                                 std::string_view pourquoi);
    // A resource of a page (a fetch, an image) refused for its certificate: allowed for the
    // next requests when the extra roots vouch for it. One of the program's own pages is then
    // loaded again, once, so that its first request goes through instead of its next retry.
    void erreur_tls_ressource(WebKitWebView* vue, const char* adresse, GTlsCertificate* certificat);
    void message_page(FenetreGtk& f, JSCValue* valeur, WebKitScriptMessageReply* reponse);
    void requete_schema(WebKitURISchemeRequest* requete);
    void requete_ressource(WebKitURISchemeRequest* requete);
    void glisser_mouvement(FenetreGtk& f, GdkDragContext* contexte, int x, int y, guint temps);
    void glisser_sortie(FenetreGtk& f);
    void glisser_depot(FenetreGtk& f, GdkDragContext* contexte, int x, int y, guint temps);
    void glisser_donnees(FenetreGtk& f, GdkDragContext* contexte, int x, int y,
                         GtkSelectionData* donnees, guint temps);
    void garder_etat(FenetreGtk& f);

    // Runs `f` on the loop thread and waits for it: inline on the loop thread, else carried to
    // the loop; `si_arretee` when the loop does not run (and will not run the request).
    template <class T> T sur_la_boucle(std::function<T()> f, T si_arretee) const;
    void sur_la_boucle_sans_attendre(std::function<void()> f) const;

private:
    // The tooltip or the title of a tray icon (both end up in the indicator's title).
    Resultat<void> regler_texte_barre(std::string_view id_barre,
                                      std::optional<std::string> ReglagesBarre::*champ,
                                      std::optional<std::string> texte);
    bool sur_fil_principal() const;
    void preparer_contexte();
    // Where the page of a window may receive events: the rules' "listen" grant for it.
    bool page_admise(const FenetreGtk& f, const std::string& adresse) const;
    void livrer_evenement(FenetreGtk& f, const std::string& nom_json, const std::string& charge);
    void finir_execution();
    void noter_etiquettes();

    OptionsGtk options_;
    std::thread::id fil_principal_;
    std::optional<std::string> echec_affichage_; // no display: why

    // Loop state, shared with other threads.
    mutable std::mutex m_;
    bool en_cours_ = false;
    std::optional<int> sortie_;
    bool relance_ = false;
    std::set<std::string, std::less<>> etiquettes_; // labels of the open windows
    std::set<std::string, std::less<>> barres_;     // ids of the tray icons

    // Loop thread only.
    GMainLoop* boucle_ = nullptr;
    WebKitWebContext* contexte_ = nullptr;
    WebKitWebsiteDataManager* donnees_ = nullptr;
    GTlsDatabase* autorites_ = nullptr;
    // The host a certificate is allowed for when the extra roots vouch for it for `adresse`.
    std::optional<std::string> hote_approuve(const char* adresse, GTlsCertificate* certificat);
    std::map<std::string, std::unique_ptr<FenetreGtk>, std::less<>> fenetres_;

    std::map<std::string, std::unique_ptr<BarreGtk>, std::less<>> barres_gtk_;
    // Where notices for the program's journal go: the first tray icon's receiver. Notices met
    // before it wait for it.
    std::function<void(const std::string&)> avis_;
    std::vector<std::string> avis_en_attente_;
    bool echec_notification_note_ = false;
    // -1 while not told yet, then 1 or 0: whether a notification area shows the icon. Read by
    // page commands off the loop.
    std::atomic<int> zone_{-1};
    // Declared last: its thread may still call back while the members above are in place.
    GardeNotifications notifications_{this};

public:
    // For the tray and dialog sources (loop thread).
    GtkWindow* parent_dialogues();
    void detruire_barres();
    void aviser(std::string texte);
    void noter_absence_hote(BarreGtk& barre);
    void noter_zone(bool presente);
    void noter_echec_notification(const std::string& raison);
};

// A closure run once on the main loop.
void sur_boucle_gtk(std::function<void()> f, int priorite = G_PRIORITY_DEFAULT);

// A debug line of the shell's own (GLib log domain "velk-coquille", shown when G_MESSAGES_DEBUG
// names it), its addresses' secrets masked as the journal masks them.
void noter_debogage(std::string_view texte);

template <class T> T CoquilleGtk::sur_la_boucle(std::function<T()> f, T si_arretee) const {
    if (sur_fil_principal()) {
        return f();
    }
    {
        std::lock_guard verrou(m_);
        if (!en_cours_) {
            return si_arretee;
        }
    }
    auto promesse = std::make_shared<std::promise<T>>();
    auto futur = promesse->get_future();
    sur_boucle_gtk([f = std::move(f), promesse] {
        try {
            promesse->set_value(f());
        } catch (...) {
            promesse->set_exception(std::current_exception());
        }
    });
    try {
        return futur.get();
    } catch (const std::future_error&) {
        return si_arretee;
    }
}

} // namespace velk::plateforme::gtk
