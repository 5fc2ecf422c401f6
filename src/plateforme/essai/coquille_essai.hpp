#pragma once
// The headless shell: no window, no display. It keeps a model of what it was asked (windows,
// scripts, events, notifications, the tray menu, dialogs, opened addresses, exit requests) and
// lets a test inject what a user or a page would do: window and tray events, navigations, scheme
// requests, page commands, dialog answers, cookies and failures.
//
// Without a running loop (a test that never calls `executer`), injected events run their
// handlers at once on the test's thread, and answers come back inside the call; tasks given to
// `executer_sur_boucle` wait for `traiter_taches`. Once `executer` runs (`--sans-fenetre`), the
// loop runs them all, and an injection from another thread waits until the loop has handled it.
// Programmatic navigations (`naviguer`, `recharger`) only update the model: the navigation
// handler sees the navigations a test injects.

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "plateforme/coquille.hpp"
#include "plateforme/etat_fenetres.hpp"

namespace velk::plateforme::essai {

struct OptionsEssai {
    // Where the state of windows built with `garder_etat` is saved and restored.
    std::optional<std::filesystem::path> fichier_etats_fenetres;
    // A dialog asked while no scripted answer waits: false answers at once as closed or
    // cancelled; true keeps it open until the test gives an answer.
    bool retenir_dialogues = false;
};

struct FenetreEssai {
    ReglagesFenetre reglages;
    bool visible = true;
    bool minimisee = false;
    bool focus = false;
    std::string adresse;               // the page shown
    std::vector<std::string> adresses; // every page it was given, in order
    int rechargements = 0;
    std::vector<std::string> scripts; // evaluated, in order
    // Installed at document start in the top frame, in the order a web view would run them:
    // the site's origin, the page global's scripts, then the window's own.
    std::vector<std::string> scripts_document;
    std::optional<EtatFenetre> etat_restaure;
    std::vector<RappelFenetre> rappels;
};

struct EvenementEmis {
    std::optional<std::string> fenetre; // nothing: to every window
    std::string nom;
    std::string charge;
    bool operator==(const EvenementEmis&) const = default;
};

struct DialogueDemande {
    enum class Genre { message, fichiers, dossier };
    Genre genre = Genre::message;
    Message message;
    ChoixFichiers fichiers;
    ChoixDossier dossier;
};

class CoquilleEssai : public Coquille {
public:
    explicit CoquilleEssai(ReglagesCoquille reglages = {}, OptionsEssai options = {});
    ~CoquilleEssai() override;

    // --- Coquille ---
    FinExecution executer(std::function<Resultat<void>()> preparer) override;
    void quitter(int code) override;
    void relancer() override;
    void executer_sur_boucle(std::function<void()> tache) override;
    bool sur_boucle() const override;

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

    void lire_cookies(std::string_view etiquette, std::optional<std::string> adresse,
                      std::function<void(Resultat<std::vector<Cookie>>)> rappel) override;
    void poser_cookie(std::string_view etiquette, Cookie cookie,
                      std::function<void(Resultat<void>)> rappel) override;

    Resultat<void> creer_barre(const ReglagesBarre& reglages) override;
    bool barre_existe(std::string_view id) const override;
    Resultat<void> modifier_entree(std::string_view id_barre, std::string_view id_entree,
                                   const ModificationEntree& modification) override;
    Resultat<void> regler_infobulle(std::string_view id_barre,
                                    std::optional<std::string> texte) override;
    Resultat<void> regler_titre_barre(std::string_view id_barre,
                                      std::optional<std::string> texte) override;

    void demander(Message message, std::function<void(ReponseMessage)> rappel) override;
    void
    choisir_fichiers(ChoixFichiers choix,
                     std::function<void(std::optional<std::vector<CheminChoisi>>)> rappel) override;
    void ramener_dialogues() override;
    void choisir_dossier(ChoixDossier choix,
                         std::function<void(std::optional<CheminChoisi>)> rappel) override;

    Resultat<void> notifier(const Notification& notification) override;
    ResultatOuverture ouvrir_adresse(std::string_view adresse) override;
    ResultatOuverture ouvrir_chemin(const std::filesystem::path& chemin) override;
    ResultatOuverture montrer_element(const std::filesystem::path& chemin) override;
    Resultat<void> regler_demarrage_auto(bool actif) override;
    Resultat<bool> demarrage_auto() const override;
    Resultat<std::string> version_moteur_web() const override;
    bool dessine_les_pages() const override;

    // --- What it was asked ---
    std::optional<FenetreEssai> fenetre(std::string_view etiquette) const;
    std::vector<std::string> fenetres_detruites() const;
    std::vector<EvenementEmis> evenements() const;
    std::vector<Notification> notifications() const;
    // While held, the system's answer to each accepted notification (shown or not) waits for
    // `repondre_notification` instead of coming at once.
    void retenir_notifications(bool retenir);
    // Gives the oldest held notification its answer (nothing: shown); false when none waits.
    bool repondre_notification(std::optional<std::string> echec = std::nullopt);
    std::optional<ReglagesBarre> barre(std::string_view id) const; // menu as it stands now
    std::optional<EntreeMenu> entree(std::string_view id_barre, std::string_view id_entree) const;
    std::vector<DialogueDemande> dialogues() const;
    std::vector<std::string> adresses_ouvertes() const;
    std::vector<std::filesystem::path> chemins_ouverts() const;
    std::vector<std::filesystem::path> elements_montres() const;
    std::vector<int> sorties_demandees() const;
    int relances_demandees() const;
    std::vector<Cookie> cookies() const;

    // --- What a test makes happen ---

    // A window event (focus, drag and drop); its handlers run and the model follows (a focus
    // event sets the window's focus). Gives the event as the handlers left it.
    EvenementFenetre injecter_evenement(std::string_view etiquette, EvenementFenetre evenement);
    // A top-frame navigation asked by the page: the window's handler decides; when it lets the
    // navigation happen, the window shows the address and reports its load. Gives the decision.
    bool injecter_navigation(std::string_view etiquette, std::string adresse);
    void injecter_nouvelle_fenetre(std::string_view etiquette, std::string adresse);
    void injecter_chargement(std::string_view etiquette, ChargementPage chargement);
    void injecter_menu(std::string_view id_barre, std::string id_entree);
    void injecter_icone(std::string_view id_barre, EvenementIcone evenement);
    // A request of a page of `fenetre` to a registered scheme. The future holds the answer, or
    // nothing when the request was ended unanswered (or no handler serves its scheme).
    std::future<std::optional<ReponseSchema>> injecter_requete(RequeteSchema requete);
    // A page command from the page the window shows now.
    std::future<ReponseCommande> injecter_commande(std::string_view etiquette, std::string commande,
                                                   std::string arguments = "{}");
    // Settable window state (shown, minimized, focused) as a user would leave it.
    void regler_fenetre(std::string_view etiquette, std::optional<bool> visible,
                        std::optional<bool> minimisee, std::optional<bool> focus);

    // Scripted dialog answers, used in order by the dialogs of their kind.
    void repondre_message(ReponseMessage reponse);
    void repondre_fichiers(std::optional<std::vector<CheminChoisi>> reponse);
    void repondre_dossier(std::optional<CheminChoisi> reponse);
    std::size_t dialogues_en_attente() const;
    // How many times the open dialogs were brought forward.
    std::size_t dialogues_ramenes() const;

    // The cookie store, shared by all windows.
    void ajouter_cookie(Cookie cookie);
    // The result of scripts evaluated in windows; by default "null".
    void regler_evaluation(std::function<Resultat<std::string>(const std::string& etiquette,
                                                               const std::string& script)>
                               evaluation);

    void regler_version_moteur_web(std::string version);
    // Whether the shell reports that it draws its pages (it never does; tests say it does).
    void regler_dessin(bool dessine);

    // Makes the next `fois` calls of the member named `operation` ("creer_fenetre", "notifier",
    // "creer_barre", "modifier_entree", "emettre", "ouvrir_adresse", "lire_cookies", ...) fail
    // with `message`; `fois` < 0: every call. "choisir_dossier" throws std::runtime_error.
    // `operation` is an operation's name ("notifier"), or "afficher_notification": a notification
    // accepted and then not shown.
    void echouer(std::string operation, std::string message = "échec simulé", int fois = 1);

    // Runs the tasks waiting for the loop, on the calling thread, as the loop would.
    std::size_t traiter_taches();

protected:
    Resultat<void> emettre_aux_pages(std::string_view nom, std::string_view charge) override;

private:
    std::optional<std::string> echec(std::string_view operation) const;
    // Runs `f` where the loop would: at once when no loop runs or on the loop; otherwise on the
    // loop, waiting for it.
    void sur_la_boucle(std::function<void()> f);
    // Gives an answer to the program: at once when no loop runs, else from the loop.
    void rendre(std::function<void()> f);
    void detruire_fenetre(const std::string& etiquette, bool signaler);
    void servir_dialogues();

    struct DialogueOuvert {
        DialogueDemande::Genre genre;
        std::function<void(ReponseMessage)> message;
        std::function<void(std::optional<std::vector<CheminChoisi>>)> fichiers;
        std::function<void(std::optional<CheminChoisi>)> dossier;
    };

    OptionsEssai options_;
    mutable std::mutex m_;
    std::condition_variable signal_;
    std::deque<std::function<void()>> taches_;
    bool en_cours_ = false;
    std::optional<int> sortie_;
    bool relance_ = false;
    std::thread::id fil_boucle_;

    std::map<std::string, FenetreEssai, std::less<>> fenetres_;
    std::vector<std::string> detruites_;
    std::vector<EvenementEmis> evenements_;
    std::vector<Notification> notifications_;
    bool notifications_retenues_ = false;
    std::deque<std::function<void(std::optional<std::string>)>> issues_retenues_;
    std::map<std::string, ReglagesBarre, std::less<>> barres_;
    std::vector<DialogueDemande> dialogues_;
    std::deque<DialogueOuvert> ouverts_;
    std::size_t ramenes_ = 0;
    std::deque<ReponseMessage> reponses_messages_;
    std::deque<std::optional<std::vector<CheminChoisi>>> reponses_fichiers_;
    std::deque<std::optional<CheminChoisi>> reponses_dossiers_;
    std::vector<std::string> adresses_ouvertes_;
    std::vector<std::filesystem::path> chemins_ouverts_;
    std::vector<std::filesystem::path> elements_montres_;
    std::vector<int> sorties_demandees_;
    int relances_ = 0;
    bool demarrage_auto_ = false;
    std::string version_moteur_web_ = "essai";
    bool dessine_ = false;
    std::vector<Cookie> cookies_;
    std::function<Resultat<std::string>(const std::string&, const std::string&)> evaluation_;
    mutable std::map<std::string, std::pair<std::string, int>, std::less<>> echecs_;
};

} // namespace velk::plateforme::essai
