/*
 * Holds the toolkit-independent half of the shell: the single-use answer objects, the tests and
 * construction of internal addresses, the registry of handlers, and the blocking forms of the
 * asynchronous calls. Handlers are stored in one shared state behind a mutex; to run them, the
 * code copies them out under the lock and calls the copies after releasing it, so a handler may
 * register, forget or emit in its turn. A page command goes through the address test and the
 * access rules before its handler, and is answered through a responder that settles once. The
 * blocking helpers turn a callback into a future and wait on it from a thread other than the
 * loop's.
 */
#include "plateforme/coquille.hpp"

#include <future>
#include <map>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "etat/texte.hpp"

namespace velk::plateforme {

namespace {

// A callback that throws must not take the shell's loop down with it; the program's handlers
// report their own failures.
template <class F, class... A> void appeler_sans_lever(const F& f, A&&... a) {
    // Unset callbacks are an ordinary case here, for instance a lookup that found no handler, so
    // they are skipped quietly.
    if (!f) {
        return;
    }
    try {
        f(std::forward<A>(a)...);
    } catch (...) {
        // Sound: see above; the shell has no journal of its own to say more.
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------

const std::string* RequeteSchema::entete(std::string_view nom) const {
    // Gives a pointer into the request's own header list, so it is valid only while the request
    // lives and its headers are unchanged. Null means no such header, whereas a header with an
    // empty value gives a pointer to an empty string.
    for (const auto& e : entetes) {
        if (texte::egal_sans_casse_ascii(e.nom, nom)) {
            return &e.valeur;
        }
    }
    return nullptr;
}

struct Repondeur::Etat {
    std::mutex verrou;
    bool fait = false;
    std::function<void(std::optional<ReponseSchema>)> fin;

    // Runs when the last copy of the responder goes, so no other thread can still hold this state
    // and the lock is not needed. An exception leaving a destructor would end the program, hence
    // the guarded call.
    ~Etat() {
        if (!fait) {
            appeler_sans_lever(fin, std::nullopt);
        }
    }
};

Repondeur::Repondeur(std::function<void(std::optional<ReponseSchema>)> fin)
    : etat_(std::make_shared<Etat>()) {
    etat_->fin = std::move(fin);
}

bool Repondeur::repondre(ReponseSchema reponse) const {
    std::function<void(std::optional<ReponseSchema>)> fin;
    {
        std::lock_guard verrou(etat_->verrou);
        if (etat_->fait) {
            return false;
        }
        etat_->fait = true;
        // The callback is moved out under the lock and called after it, so it may itself ask
        // `repondu` or try to answer again without deadlock. What it captured is also freed after
        // this one call, not when the last copy of the responder goes.
        fin = std::move(etat_->fin);
    }
    appeler_sans_lever(fin, std::optional<ReponseSchema>(std::move(reponse)));
    // True means this answer was the one taken, even if the callback threw while handling it.
    return true;
}

bool Repondeur::repondu() const {
    std::lock_guard verrou(etat_->verrou);
    return etat_->fait;
}

struct RepondeurCommande::Etat {
    std::mutex verrou;
    bool fait = false;
    std::function<void(std::optional<ReponseCommande>)> fin;

    ~Etat() {
        if (!fait) {
            appeler_sans_lever(fin, std::nullopt);
        }
    }

    // The one exit for `resoudre` and `rejeter`: whichever comes first settles the call, and a
    // `rejeter` after a `resoudre` returns false and its text is dropped.
    bool finir(ReponseCommande reponse) {
        std::function<void(std::optional<ReponseCommande>)> f;
        {
            std::lock_guard v(verrou);
            if (fait) {
                return false;
            }
            fait = true;
            f = std::move(fin);
        }
        appeler_sans_lever(f, std::optional<ReponseCommande>(std::move(reponse)));
        return true;
    }
};

RepondeurCommande::RepondeurCommande(std::function<void(std::optional<ReponseCommande>)> fin)
    : etat_(std::make_shared<Etat>()) {
    etat_->fin = std::move(fin);
}

bool RepondeurCommande::resoudre(std::string json) const {
    return etat_->finir(std::move(json));
}

bool RepondeurCommande::rejeter(std::string message) const {
    // Reply and error are both plain strings, so `std::unexpected` is what marks this one as a
    // rejection.
    return etat_->finir(std::unexpected(std::move(message)));
}

bool RepondeurCommande::repondu() const {
    std::lock_guard verrou(etat_->verrou);
    return etat_->fait;
}

// ---------------------------------------------------------------------------------------------

bool est_adresse_interne(std::string_view adresse) {
    if (adresse.size() < ORIGINE_INTERNE.size() ||
        !texte::egal_sans_casse_ascii(adresse.substr(0, ORIGINE_INTERNE.size()), ORIGINE_INTERNE)) {
        return false;
    }
    // "velk-interface://localhost.example/" is another host, not ours.
    const auto reste = adresse.substr(ORIGINE_INTERNE.size());
    return reste.empty() || reste.front() == '/' || reste.front() == '?' || reste.front() == '#';
}

std::string adresse_interne(std::string_view chemin) {
    while (!chemin.empty() && chemin.front() == '/') {
        chemin.remove_prefix(1);
    }
    return fmt::format("{}/{}", ORIGINE_INTERNE, chemin);
}

// ---------------------------------------------------------------------------------------------

struct Coquille::Commun {
    mutable std::mutex verrou;
    ReglagesCoquille reglages;
    std::vector<std::function<void(const EvenementExecution&)>> execution;
    // Keyed by listener number; as the numbers grow, walking the map follows the order of
    // registration.
    std::map<std::uint64_t, std::pair<std::string, std::function<void(const std::string&)>>>
        ecoutes;
    std::uint64_t prochaine_ecoute = 1;
    std::map<std::string, GestionnaireSchema> schemas;
    GestionnaireCommande commande;
    ControleAcces controle;
    FournisseurRessources ressources;
    std::function<void(const Lancement&)> seconde;
    // Filled only while `seconde` is empty, and emptied when `sur_seconde_instance` is called.
    std::vector<Lancement> secondes_en_attente;
};

Coquille::Coquille(ReglagesCoquille reglages) : commun_(std::make_unique<Commun>()) {
    commun_->reglages = std::move(reglages);
}

// Defined here because destroying the `unique_ptr` needs the complete `Commun`, which the header
// only declares.
Coquille::~Coquille() = default;

void Coquille::sur_execution(std::function<void(const EvenementExecution&)> rappel) {
    std::lock_guard verrou(commun_->verrou);
    commun_->execution.push_back(std::move(rappel));
}

void Coquille::signaler_execution(const EvenementExecution& evenement) {
    std::vector<std::function<void(const EvenementExecution&)>> rappels;
    {
        std::lock_guard verrou(commun_->verrou);
        rappels = commun_->execution;
    }
    for (const auto& r : rappels) {
        appeler_sans_lever(r, evenement);
    }
}

Resultat<void> Coquille::emettre(std::string_view nom, std::string_view charge) {
    // The pages come first, and their result is the one returned. A failure there does not keep
    // the program's own listeners from being called.
    auto resultat = emettre_aux_pages(nom, charge);
    std::vector<std::function<void(const std::string&)>> rappels;
    {
        std::lock_guard verrou(commun_->verrou);
        for (const auto& [id, ecoute] : commun_->ecoutes) {
            if (ecoute.first == nom) {
                // Working on copies means that a listener forgotten while this emission runs may
                // still receive it once.
                rappels.push_back(ecoute.second);
            }
        }
    }
    const std::string texte(charge);
    for (const auto& r : rappels) {
        appeler_sans_lever(r, texte);
    }
    return resultat;
}

std::uint64_t Coquille::ecouter(std::string nom, std::function<void(const std::string&)> rappel) {
    std::lock_guard verrou(commun_->verrou);
    const auto id = commun_->prochaine_ecoute++;
    commun_->ecoutes.emplace(id, std::pair{std::move(nom), std::move(rappel)});
    return id;
}

void Coquille::oublier(std::uint64_t ecoute) {
    std::lock_guard verrou(commun_->verrou);
    commun_->ecoutes.erase(ecoute);
}

void Coquille::sur_schema(std::string schema, GestionnaireSchema gestionnaire) {
    std::lock_guard verrou(commun_->verrou);
    // Stored in lower case and looked up the same way, so "Media" and "MEDIA" are one entry.
    // Registering a scheme again replaces its handler.
    commun_->schemas[texte::minuscules_ascii(schema)] = std::move(gestionnaire);
}

GestionnaireSchema Coquille::gestionnaire_schema(std::string_view schema) const {
    std::lock_guard verrou(commun_->verrou);
    auto it = commun_->schemas.find(texte::minuscules_ascii(schema));
    return it == commun_->schemas.end() ? GestionnaireSchema{} : it->second;
}

std::vector<std::string> Coquille::schemas() const {
    std::lock_guard verrou(commun_->verrou);
    std::vector<std::string> r;
    for (const auto& [nom, g] : commun_->schemas) {
        r.push_back(nom);
    }
    return r;
}

void Coquille::sur_commande(GestionnaireCommande gestionnaire, ControleAcces controle) {
    std::lock_guard verrou(commun_->verrou);
    // Handler and rules change under the same lock, and `invoquer` reads both under one lock, so a
    // call never meets a new handler with old rules.
    commun_->commande = std::move(gestionnaire);
    commun_->controle = std::move(controle);
}

void Coquille::invoquer(Invocation invocation, RepondeurCommande repondeur) {
    GestionnaireCommande gestionnaire;
    ControleAcces controle;
    {
        std::lock_guard verrou(commun_->verrou);
        gestionnaire = commun_->commande;
        controle = commun_->controle;
    }
    // The page is asked for nothing: only the web view's own address counts, so that a remote
    // page (or one that navigated away meanwhile) never reaches the program's commands.
    bool admise = est_adresse_interne(invocation.adresse_page);
    // Without access rules, being an internal page is enough. With them, a rule that throws counts
    // as a refusal.
    if (admise && controle) {
        try {
            admise = controle(invocation);
        } catch (...) {
            admise = false;
        }
    }
    // Refusal is decided before looking for the handler, so an outside page gets "not allowed"
    // even when no handler is registered.
    if (!admise) {
        repondeur.rejeter(fmt::format("Command {} not allowed by ACL", invocation.commande));
        return;
    }
    if (!gestionnaire) {
        repondeur.rejeter(fmt::format("Command {} not found", invocation.commande));
        return;
    }
    // The handler gets a copy of the responder and may keep it to answer later. If it throws or
    // returns without keeping or using it, the call ends unanswered once the last copy is gone.
    appeler_sans_lever(gestionnaire, std::move(invocation), repondeur);
}

ControleAcces Coquille::controle_acces() const {
    std::lock_guard verrou(commun_->verrou);
    return commun_->controle;
}

void Coquille::sur_ressources(FournisseurRessources fournisseur) {
    std::lock_guard verrou(commun_->verrou);
    commun_->ressources = std::move(fournisseur);
}

FournisseurRessources Coquille::ressources() const {
    std::lock_guard verrou(commun_->verrou);
    return commun_->ressources;
}

const ReglagesCoquille& Coquille::reglages_coquille() const {
    // Read without the lock: the settings are written only in the constructor, so the reference
    // holds for the shell's lifetime.
    return commun_->reglages;
}

void Coquille::sur_seconde_instance(std::function<void(const Lancement&)> rappel) {
    std::vector<Lancement> en_attente;
    {
        std::lock_guard verrou(commun_->verrou);
        commun_->seconde = std::move(rappel);
        en_attente.swap(commun_->secondes_en_attente);
    }
    for (auto& l : en_attente) {
        // Called after the lock is released, since `seconde_instance` takes it again. If the
        // handler given is empty, the launches simply go back to waiting.
        seconde_instance(std::move(l));
    }
}

void Coquille::seconde_instance(Lancement lancement) {
    {
        std::lock_guard verrou(commun_->verrou);
        // A launch that arrives before the handler is registered waits for it.
        if (!commun_->seconde) {
            commun_->secondes_en_attente.push_back(std::move(lancement));
            return;
        }
    }
    executer_sur_boucle([this, l = std::move(lancement)] {
        std::function<void(const Lancement&)> rappel;
        {
            std::lock_guard verrou(commun_->verrou);
            // The handler is read again when the task runs, so one replaced in the meantime
            // receives the launch. The task captures `this`, so the shell must outlive it.
            rappel = commun_->seconde;
        }
        appeler_sans_lever(rappel, l);
    });
}

// ---------------------------------------------------------------------------------------------

namespace {

void refuser_sur_boucle(const Coquille& coquille) {
    if (coquille.sur_boucle()) {
        throw std::logic_error("blocking shell call made on the shell's loop thread");
    }
}

// Waits for the answer without a time limit. When the callback and its copies are destroyed
// uncalled, the promise breaks and `get` throws `future_error`, which becomes `si_abandon`; a
// callback kept but never called keeps the thread waiting.
template <class T> T attendre(std::future<T> f, T si_abandon) {
    try {
        return f.get();
    } catch (const std::future_error&) {
        // The shell dropped the callback without answering (it is shutting down).
        return si_abandon;
    }
}

} // namespace

ReponseMessage attendre_message(Coquille& coquille, Message message) {
    // Checked before anything is asked, so a wrong call throws without opening a dialog.
    refuser_sur_boucle(coquille);
    // `std::function` needs a copyable callable and a promise can only be moved, hence the shared
    // pointer. The shell must call the callback at most once: a second `set_value` would throw.
    auto promesse = std::make_shared<std::promise<ReponseMessage>>();
    auto f = promesse->get_future();
    coquille.demander(std::move(message),
                      [promesse](ReponseMessage r) { promesse->set_value(std::move(r)); });
    return attendre(std::move(f), ReponseMessage{});
}

std::optional<std::vector<CheminChoisi>> attendre_fichiers(Coquille& coquille,
                                                           ChoixFichiers choix) {
    refuser_sur_boucle(coquille);
    using T = std::optional<std::vector<CheminChoisi>>;
    auto promesse = std::make_shared<std::promise<T>>();
    auto f = promesse->get_future();
    coquille.choisir_fichiers(std::move(choix),
                              [promesse](T r) { promesse->set_value(std::move(r)); });
    // An abandoned request gives an empty optional, which the caller cannot tell from a cancelled
    // choice.
    return attendre(std::move(f), T{});
}

std::optional<CheminChoisi> attendre_dossier(Coquille& coquille, ChoixDossier choix) {
    refuser_sur_boucle(coquille);
    using T = std::optional<CheminChoisi>;
    auto promesse = std::make_shared<std::promise<T>>();
    auto f = promesse->get_future();
    coquille.choisir_dossier(std::move(choix),
                             [promesse](T r) { promesse->set_value(std::move(r)); });
    return attendre(std::move(f), T{});
}

Resultat<std::vector<Cookie>> attendre_cookies(Coquille& coquille, std::string_view etiquette,
                                               std::optional<std::string> adresse) {
    refuser_sur_boucle(coquille);
    using T = Resultat<std::vector<Cookie>>;
    auto promesse = std::make_shared<std::promise<T>>();
    auto f = promesse->get_future();
    coquille.lire_cookies(etiquette, std::move(adresse),
                          [promesse](T r) { promesse->set_value(std::move(r)); });
    // Here abandonment is a failure with its own text, so it is not mistaken for an empty cookie
    // store.
    return attendre(std::move(f), T{Echec("coquille arrêtée")});
}

Resultat<std::string> attendre_script(Coquille& coquille, std::string_view etiquette,
                                      std::string script) {
    refuser_sur_boucle(coquille);
    using T = Resultat<std::string>;
    auto promesse = std::make_shared<std::promise<T>>();
    auto f = promesse->get_future();
    coquille.evaluer_script(etiquette, std::move(script),
                            [promesse](T r) { promesse->set_value(std::move(r)); });
    return attendre(std::move(f), T{Echec("coquille arrêtée")});
}

} // namespace velk::plateforme
