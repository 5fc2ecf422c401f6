/*
 * Plays the desktop shell in memory: windows, tray icons, cookies, dialogs and notifications are
 * records under the one lock m_, which tests read back as copies. Many operations first ask echec
 * for a scripted failure, then find their record and change it. Work meant for the loop goes
 * through sur_la_boucle, which waits for it, or rendre, which does not; with no loop running both
 * run it at once, so a test needs no second thread. Callbacks are taken out under m_ and called
 * once it is released, since they may call the shell again.
 */
#include "plateforme/essai/coquille_essai.hpp"

#include <stdexcept>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include "etat/texte.hpp"
#include "plateforme/page_globale.hpp"

namespace velk::plateforme::essai {

namespace {

// The shell whose queued tasks this thread is running through `traiter_taches`.
thread_local const CoquilleEssai* TRAITANT = nullptr;

// Returned as an Echec, which converts to whichever Resultat the caller answers with, so that a
// missing window reads the same from every operation.
Echec introuvable(std::string_view etiquette) {
    return Echec(fmt::format("fenêtre introuvable : {}", etiquette));
}

// The cookies a request to `adresse` would carry, by the usual domain, path and secure rules.
bool cookie_pour(const Cookie& c, std::string_view adresse) {
    // An address that does not parse as an absolute one carries no cookie; it is not an error for
    // the reader.
    auto u = boost::urls::parse_uri(adresse);
    if (!u) {
        return false;
    }
    const auto hote = texte::minuscules_ascii(u->encoded_host());
    const auto domaine = texte::minuscules_ascii(c.domaine);
    bool domaine_ok = false;
    if (!domaine.empty() && domaine.front() == '.') {
        domaine_ok = hote == domaine.substr(1) || hote.ends_with(domaine);
    } else {
        domaine_ok = hote == domaine;
    }
    if (!domaine_ok) {
        return false;
    }
    std::string chemin = u->path();
    if (chemin.empty()) {
        chemin = "/";
    }
    const auto& cp = c.chemin.empty() ? std::string("/") : c.chemin;
    // The prefix must end at a segment: "/app" covers "/app" and "/app/x" but not "/application".
    // Reading chemin[cp.size()] stays inside the string, since equality was tested first and a
    // longer string is all that is left.
    const bool chemin_ok =
        chemin == cp || (chemin.starts_with(cp) && (cp.ends_with('/') || chemin[cp.size()] == '/'));
    if (!chemin_ok) {
        return false;
    }
    // A cookie marked secure goes to https alone; the scheme is lowercased first, so "HTTPS"
    // counts too.
    return !c.securise || texte::minuscules_ascii(u->scheme()) == "https";
}

} // namespace

CoquilleEssai::CoquilleEssai(ReglagesCoquille reglages, OptionsEssai options)
    : Coquille(std::move(reglages)), options_(std::move(options)) {}

CoquilleEssai::~CoquilleEssai() = default;

// Takes m_ itself, so callers ask before they lock. Asking has an effect although the method is
// const: it uses up one of the failures that echouer counted for this operation.
std::optional<std::string> CoquilleEssai::echec(std::string_view operation) const {
    std::lock_guard verrou(m_);
    auto it = echecs_.find(operation);
    if (it == echecs_.end()) {
        return std::nullopt;
    }
    auto message = it->second.first;
    // Only a positive count runs down. With 2, the first call leaves 1, the second leaves 0 and
    // removes the entry, and the third call succeeds. A negative count is never touched, so the
    // operation fails until echouer is called with 0.
    if (it->second.second > 0 && --it->second.second == 0) {
        echecs_.erase(it);
    }
    return message;
}

void CoquilleEssai::echouer(std::string operation, std::string message, int fois) {
    std::lock_guard verrou(m_);
    // Zero withdraws a scripted failure instead of storing one. Any other count replaces the
    // message and the count set before for that operation.
    if (fois == 0) {
        echecs_.erase(operation);
        return;
    }
    echecs_[std::move(operation)] = {std::move(message), fois};
}

// --- Loop ---

FinExecution CoquilleEssai::executer(std::function<Resultat<void>()> preparer) {
    {
        // Set before the preparation runs, so that code called by it already counts as being on
        // the loop: sur_la_boucle then runs in place instead of waiting for a loop that has not
        // begun. Tasks queued before this point are kept and run after the preparation.
        std::lock_guard verrou(m_);
        en_cours_ = true;
        fil_boucle_ = std::this_thread::get_id();
        // Exit requests recorded before the run (a test without a loop) belong to no run.
        sortie_.reset();
        relance_ = false;
    }
    Resultat<void> pret;
    // An exception from the preparation becomes an ordinary failure, so both ways of failing end
    // in the same return below. No preparation at all counts as a success.
    try {
        pret = preparer ? preparer() : Resultat<void>{};
    } catch (const std::exception& e) {
        pret = Echec(e.what());
    }
    if (!pret) {
        std::deque<std::function<void()>> restantes;
        {
            std::lock_guard verrou(m_);
            en_cours_ = false;
            // Swapped out under the lock but destroyed after it: destroying a task destroys what
            // it captured, and those destructors may call the shell again. The tasks themselves
            // are dropped without being run.
            restantes.swap(taches_);
        }
        // A failed preparation ends the run before any execution event is signalled, and a restart
        // asked for meanwhile is not passed on.
        return FinExecution{101, false, pret.error()};
    }
    // Signalled once the preparation has succeeded and before the first queued task runs.
    signaler_execution({GenreEvenementExecution::pret, std::nullopt});
    int code = 0;
    for (;;) {
        std::function<void()> tache;
        {
            std::unique_lock verrou(m_);
            signal_.wait(verrou, [this] { return !taches_.empty() || sortie_.has_value(); });
            // An exit goes before the tasks still queued. If the first of three tasks calls
            // quitter(2), the other two never run and the code is 2. An exit asked for during the
            // preparation ends the loop before any task.
            if (sortie_) {
                code = *sortie_;
                break;
            }
            // Taken out under the lock and run without it, since a task may queue others or call
            // any method of the shell.
            tache = std::move(taches_.front());
            taches_.pop_front();
        }
        try {
            tache();
        } catch (...) {
            // Sound: as on the real loop, a task's failure must not take the loop down; the
            // program's tasks report their own.
        }
    }
    // Both events go out while en_cours_ is still true, so code they reach on this thread is still
    // on the loop and runs its work in place.
    signaler_execution({GenreEvenementExecution::sortie_demandee, code});
    signaler_execution({GenreEvenementExecution::sortie, code});

    // Windows still open at the end have not gone through detruire_fenetre, which saves the
    // others; their sizes are copied here under the lock and written to the file after it. The
    // windows stay in fenetres_, so a test can read them after the run.
    std::vector<std::pair<std::string, EtatFenetre>> a_garder;
    std::deque<std::function<void()>> restantes;
    bool relance = false;
    {
        std::lock_guard verrou(m_);
        for (const auto& [etiquette, f] : fenetres_) {
            if (f.reglages.garder_etat && f.reglages.taille) {
                a_garder.push_back(
                    {etiquette,
                     {f.reglages.taille->largeur, f.reglages.taille->hauteur, {}, {}, false}});
            }
        }
        en_cours_ = false;
        relance = relance_;
        // As after a failed preparation, leftover tasks are dropped outside the lock. The exit and
        // the restart are cleared in the same locked section that read them, which leaves the
        // shell ready for another run.
        restantes.swap(taches_);
        sortie_.reset();
        relance_ = false;
    }
    if (options_.fichier_etats_fenetres) {
        for (const auto& [etiquette, etat] : a_garder) {
            // Sound: as in the real shell, a place not saved only costs the next start its place.
            (void)enregistrer_etat_fenetre(*options_.fichier_etats_fenetres, etiquette, etat);
        }
    }
    return FinExecution{code, relance, std::nullopt};
}

// Each request is recorded, but only the first one decides the code: quitter(3) followed by
// quitter(0) ends the run with 3, and sorties_demandees returns both.
void CoquilleEssai::quitter(int code) {
    {
        std::lock_guard verrou(m_);
        sorties_demandees_.push_back(code);
        if (!sortie_) {
            sortie_ = code;
        }
    }
    signal_.notify_all();
}

// A restart is an exit with a mark. After quitter(3) the code stays 3 and the run still ends with
// a restart; alone, it ends with 0. It is counted in relances_ and does not appear in
// sorties_demandees.
void CoquilleEssai::relancer() {
    {
        std::lock_guard verrou(m_);
        ++relances_;
        relance_ = true;
        if (!sortie_) {
            sortie_ = 0;
        }
    }
    signal_.notify_all();
}

// Queues in all cases, even from the loop's own thread, and never waits. Without a loop the task
// stays in the queue until traiter_taches or a later run takes it.
void CoquilleEssai::executer_sur_boucle(std::function<void()> tache) {
    {
        std::lock_guard verrou(m_);
        taches_.push_back(std::move(tache));
    }
    signal_.notify_all();
}

bool CoquilleEssai::sur_boucle() const {
    // A test that pumps the queue with traiter_taches stands in for the loop on its own thread.
    // The mark is thread_local, so it needs no lock and says nothing of other threads.
    if (TRAITANT == this) {
        return true;
    }
    std::lock_guard verrou(m_);
    // fil_boucle_ keeps the last run's thread after that run ends, so it means something only
    // together with en_cours_.
    return en_cours_ && fil_boucle_ == std::this_thread::get_id();
}

// Runs what is queued, on the calling thread, and returns how many tasks were taken, those that
// threw included. Two tasks of which the first queues a third give 3. At the bound, the rest stays
// in the queue.
std::size_t CoquilleEssai::traiter_taches() {
    // The previous mark is put back at the end instead of being cleared: a task may itself pump
    // this shell or another one, and the outer call must find its own mark again.
    const auto* avant = TRAITANT;
    TRAITANT = this;
    std::size_t n = 0;
    // Tasks may queue more tasks; a bound keeps a task that requeues itself from hanging a test.
    for (; n < 100000; ++n) {
        std::function<void()> tache;
        {
            std::lock_guard verrou(m_);
            if (taches_.empty()) {
                break;
            }
            tache = std::move(taches_.front());
            taches_.pop_front();
        }
        try {
            tache();
        } catch (...) {
            // Sound: as on the real loop, a task's failure must not take the loop down; the
            // program's tasks report their own.
        }
    }
    TRAITANT = avant;
    return n;
}

// Runs f as loop work and comes back only when it is done, which is why callers can pass lambdas
// that capture their locals by reference.
void CoquilleEssai::sur_la_boucle(std::function<void()> f) {
    bool en_ligne = false;
    {
        std::lock_guard verrou(m_);
        // From the loop's own thread f must run in place: queued, it would wait for the very
        // thread that is waiting for it.
        en_ligne = !en_cours_ || TRAITANT == this || fil_boucle_ == std::this_thread::get_id();
    }
    if (en_ligne) {
        f();
        return;
    }
    // The promise is shared rather than left on this stack: the caller can wake and return while
    // set_value is still finishing on the loop's thread.
    auto fait = std::make_shared<std::promise<void>>();
    auto attente = fait->get_future();
    executer_sur_boucle([f = std::move(f), fait] {
        f();
        fait->set_value();
    });
    try {
        attente.get();
    } catch (const std::future_error&) {
        // Sound: the loop ended before it reached the task, which then never runs, as on the
        // real loop at its end.
    }
}

// Hands an answer to a callback without waiting for it. While a loop runs the callback is queued
// even when the caller is on the loop, so it comes after the asking method has returned; without a
// loop it runs before that return, and callers must bear both orders.
void CoquilleEssai::rendre(std::function<void()> f) {
    bool en_ligne = false;
    {
        std::lock_guard verrou(m_);
        en_ligne = !en_cours_;
    }
    if (en_ligne) {
        f();
    } else {
        executer_sur_boucle(std::move(f));
    }
}

// --- Windows ---

Resultat<void> CoquilleEssai::creer_fenetre(const ReglagesFenetre& reglages) {
    if (auto e = echec("creer_fenetre")) {
        return Echec(*e);
    }
    std::optional<EtatFenetre> etat;
    // The file is read before m_ is taken, so that disk work does not hold up the other threads.
    // Without a saved entry for this label, the requested size stands.
    if (reglages.garder_etat && options_.fichier_etats_fenetres) {
        auto etats = lire_etats_fenetres(*options_.fichier_etats_fenetres);
        if (auto it = etats.find(reglages.etiquette); it != etats.end()) {
            etat = it->second;
        }
    }
    std::lock_guard verrou(m_);
    // The label is the key of every later call, so an empty one is refused like one already in
    // use. Check and insertion are under the same lock: two threads cannot both create the same
    // window.
    if (reglages.etiquette.empty() || fenetres_.contains(reglages.etiquette)) {
        return Echec(fmt::format("une fenêtre « {} » existe déjà", reglages.etiquette));
    }
    FenetreEssai f;
    f.reglages = reglages;
    // scripts_document keeps the order of insertion: the site's script when an origin is set, then
    // the global page's scripts, then those the caller asked for.
    if (const auto& origine = reglages_coquille().origine_site; !origine.empty()) {
        f.scripts_document.push_back(plateforme::script_site(origine));
    }
    for (const auto& s : plateforme::scripts_page_globale()) {
        f.scripts_document.emplace_back(s.texte);
    }
    f.scripts_document.insert(f.scripts_document.end(), reglages.scripts_initiaux.begin(),
                              reglages.scripts_initiaux.end());
    f.visible = reglages.visible;
    // A window created hidden never starts with the focus, even when its settings ask for it.
    f.focus = reglages.visible && reglages.prendre_focus;
    // The page of an internal window is turned into a full address first, so adresse_courante and
    // the address given to commands have one form for both kinds of page.
    f.adresse = reglages.page.genre == Page::Genre::interne ? adresse_interne(reglages.page.texte)
                                                            : reglages.page.texte;
    f.adresses.push_back(f.adresse);
    // The saved size replaces the requested one in the settings themselves. Since closing saves
    // the size found there, a window saved at 900 by 600 and requested at 800 by 500 opens, and is
    // saved again, at 900 by 600.
    if (etat) {
        f.etat_restaure = etat;
        f.reglages.taille = Taille{etat->largeur, etat->hauteur};
    }
    // At most one window takes the focus this way; the others lose it before the new one is added.
    if (f.focus) {
        for (auto& [e, autre] : fenetres_) {
            autre.focus = false;
        }
    }
    fenetres_.emplace(reglages.etiquette, std::move(f));
    return {};
}

bool CoquilleEssai::fenetre_existe(std::string_view etiquette) const {
    std::lock_guard verrou(m_);
    return fenetres_.contains(etiquette);
}

std::vector<std::string> CoquilleEssai::fenetres() const {
    std::lock_guard verrou(m_);
    std::vector<std::string> r;
    for (const auto& [e, f] : fenetres_) {
        r.push_back(e);
    }
    return r;
}

// Showing does not give the focus and does not undo a minimized state; those are the work of
// donner_focus and restaurer.
Resultat<void> CoquilleEssai::montrer(std::string_view etiquette) {
    if (auto e = echec("montrer")) {
        return Echec(*e);
    }
    std::lock_guard verrou(m_);
    auto it = fenetres_.find(etiquette);
    if (it == fenetres_.end()) {
        return introuvable(etiquette);
    }
    it->second.visible = true;
    return {};
}

Resultat<void> CoquilleEssai::cacher(std::string_view etiquette) {
    if (auto e = echec("cacher")) {
        return Echec(*e);
    }
    std::lock_guard verrou(m_);
    auto it = fenetres_.find(etiquette);
    if (it == fenetres_.end()) {
        return introuvable(etiquette);
    }
    // The focus goes with the visibility, which keeps a hidden window from being reported as
    // focused. Showing it again does not bring the focus back.
    it->second.visible = false;
    it->second.focus = false;
    return {};
}

Resultat<void> CoquilleEssai::restaurer(std::string_view etiquette) {
    if (auto e = echec("restaurer")) {
        return Echec(*e);
    }
    std::lock_guard verrou(m_);
    auto it = fenetres_.find(etiquette);
    if (it == fenetres_.end()) {
        return introuvable(etiquette);
    }
    // Only the minimized mark changes: a hidden window stays hidden, and the focus has to be asked
    // for separately.
    it->second.minimisee = false;
    return {};
}

Resultat<void> CoquilleEssai::donner_focus(std::string_view etiquette) {
    if (auto e = echec("donner_focus")) {
        return Echec(*e);
    }
    std::lock_guard verrou(m_);
    auto it = fenetres_.find(etiquette);
    if (it == fenetres_.end()) {
        return introuvable(etiquette);
    }
    // A hidden or minimized window cannot hold the keyboard focus.
    if (it->second.visible && !it->second.minimisee) {
        // The focus is taken from the others only once this window is able to receive it.
        // Otherwise nothing changes and the call still succeeds, so a caller that needs to know
        // must ask a_le_focus.
        for (auto& [e, f] : fenetres_) {
            f.focus = false;
        }
        it->second.focus = true;
    }
    return {};
}

Resultat<bool> CoquilleEssai::est_visible(std::string_view etiquette) const {
    if (auto e = echec("est_visible")) {
        return Echec(*e);
    }
    std::lock_guard verrou(m_);
    auto it = fenetres_.find(etiquette);
    if (it == fenetres_.end()) {
        return introuvable(etiquette);
    }
    return it->second.visible;
}

Resultat<bool> CoquilleEssai::est_minimisee(std::string_view etiquette) const {
    if (auto e = echec("est_minimisee")) {
        return Echec(*e);
    }
    std::lock_guard verrou(m_);
    auto it = fenetres_.find(etiquette);
    if (it == fenetres_.end()) {
        return introuvable(etiquette);
    }
    return it->second.minimisee;
}

Resultat<bool> CoquilleEssai::a_le_focus(std::string_view etiquette) const {
    if (auto e = echec("a_le_focus")) {
        return Echec(*e);
    }
    std::lock_guard verrou(m_);
    auto it = fenetres_.find(etiquette);
    if (it == fenetres_.end()) {
        return introuvable(etiquette);
    }
    return it->second.focus;
}

// Asks for the closing as a user would: the request goes through the window's listeners, which may
// refuse it. A success therefore means that the question was put, not that the window is gone.
Resultat<void> CoquilleEssai::fermer(std::string_view etiquette) {
    if (auto e = echec("fermer")) {
        return Echec(*e);
    }
    if (!fenetre_existe(etiquette)) {
        return introuvable(etiquette);
    }
    EvenementFenetre evenement;
    evenement.genre = GenreEvenementFenetre::fermeture_demandee;
    (void)injecter_evenement(etiquette, std::move(evenement));
    return {};
}

// Removes the window without asking: no fermeture_demandee is sent and a refusal has no place
// here. The listeners only learn of it through the detruite event.
Resultat<void> CoquilleEssai::detruire(std::string_view etiquette) {
    if (auto e = echec("detruire")) {
        return Echec(*e);
    }
    if (!fenetre_existe(etiquette)) {
        return introuvable(etiquette);
    }
    const std::string label(etiquette);
    sur_la_boucle([&] { detruire_fenetre(label, true); });
    return {};
}

// Shared end of detruire and of an accepted closing. The record goes first, then the size is
// saved, then the listeners are told, then the exit is asked for. A label already gone is ignored,
// as the window may disappear between the caller's check and its turn on the loop.
void CoquilleEssai::detruire_fenetre(const std::string& etiquette, bool signaler) {
    std::vector<RappelFenetre> rappels;
    std::optional<EtatFenetre> a_garder;
    bool derniere = false;
    {
        std::lock_guard verrou(m_);
        auto it = fenetres_.find(etiquette);
        if (it == fenetres_.end()) {
            return;
        }
        const auto& r = it->second.reglages;
        if (r.garder_etat && r.taille) {
            // Only the size is known to this shell, so the other parts of the saved state are left
            // empty. A window without a size saves nothing.
            a_garder = EtatFenetre{r.taille->largeur, r.taille->hauteur, {}, {}, false};
        }
        // Moved out because the record is erased on the next line while the listeners are still to
        // be called. When they run, fenetre_existe already answers false for this label.
        rappels = std::move(it->second.rappels);
        fenetres_.erase(it);
        detruites_.push_back(etiquette);
        // Read in the same locked section as the removal, so it speaks of the windows as they were
        // at that moment.
        derniere = fenetres_.empty();
    }
    if (a_garder && options_.fichier_etats_fenetres) {
        // Sound: as in the real shell, a place not saved only costs the next start its place.
        (void)enregistrer_etat_fenetre(*options_.fichier_etats_fenetres, etiquette, *a_garder);
    }
    if (signaler) {
        EvenementFenetre e;
        e.genre = GenreEvenementFenetre::detruite;
        e.fenetre = etiquette;
        for (const auto& r : rappels) {
            if (r) {
                r(e);
            }
        }
    }
    // Losing the last window ends the program with 0. It comes after the listeners, so one that
    // calls quitter(4) on the detruite event settles the code as 4; the 0 is then only recorded.
    if (derniere) {
        quitter(0);
    }
}

Resultat<void> CoquilleEssai::naviguer(std::string_view etiquette, std::string_view adresse) {
    if (auto e = echec("naviguer")) {
        return Echec(*e);
    }
    std::lock_guard verrou(m_);
    auto it = fenetres_.find(etiquette);
    if (it == fenetres_.end()) {
        return introuvable(etiquette);
    }
    // Records the move alone: neither sur_navigation nor sur_chargement is called. A test that
    // wants the filter and the loading steps uses injecter_navigation.
    it->second.adresse = std::string(adresse);
    it->second.adresses.emplace_back(adresse);
    return {};
}

Resultat<void> CoquilleEssai::recharger(std::string_view etiquette) {
    if (auto e = echec("recharger")) {
        return Echec(*e);
    }
    std::lock_guard verrou(m_);
    auto it = fenetres_.find(etiquette);
    if (it == fenetres_.end()) {
        return introuvable(etiquette);
    }
    // A reload is only counted; the address and its history do not change, and no loading step is
    // reported.
    ++it->second.rechargements;
    return {};
}

Resultat<std::string> CoquilleEssai::adresse_courante(std::string_view etiquette) const {
    if (auto e = echec("adresse_courante")) {
        return Echec(*e);
    }
    std::lock_guard verrou(m_);
    auto it = fenetres_.find(etiquette);
    if (it == fenetres_.end()) {
        return introuvable(etiquette);
    }
    return it->second.adresse;
}

void CoquilleEssai::evaluer_script(std::string_view etiquette, std::string script,
                                   std::function<void(Resultat<std::string>)> rappel) {
    // One result is prepared on every path and handed over in a single place, so a scripted
    // failure and a missing window reach the callback like any other answer. A script that fails
    // in one of these two ways is not recorded.
    Resultat<std::string> resultat;
    if (auto e = echec("evaluer_script")) {
        resultat = Echec(*e);
    } else {
        std::function<Resultat<std::string>(const std::string&, const std::string&)> evaluation;
        {
            std::lock_guard verrou(m_);
            auto it = fenetres_.find(etiquette);
            if (it == fenetres_.end()) {
                resultat = introuvable(etiquette);
            } else {
                it->second.scripts.push_back(script);
                // Copied under the lock and called after it, because the test's function may query
                // the shell to work out its answer.
                evaluation = evaluation_;
                // The answer when no evaluation was set: the text "null", as JSON writes an absent
                // value.
                resultat = std::string("null");
            }
        }
        if (resultat && evaluation) {
            resultat = evaluation(std::string(etiquette), script);
        }
    }
    // The script is recorded and evaluated even when nobody waits for its result.
    if (rappel) {
        rendre([rappel = std::move(rappel), resultat = std::move(resultat)] { rappel(resultat); });
    }
}

Resultat<void> CoquilleEssai::sur_evenement_fenetre(std::string_view etiquette,
                                                    RappelFenetre rappel) {
    std::lock_guard verrou(m_);
    auto it = fenetres_.find(etiquette);
    if (it == fenetres_.end()) {
        return introuvable(etiquette);
    }
    // Listeners add up and are called in the order they were added; nothing here removes one
    // before its window goes.
    it->second.rappels.push_back(std::move(rappel));
    return {};
}

// --- Events ---

Resultat<void> CoquilleEssai::emettre_aux_pages(std::string_view nom, std::string_view charge) {
    // The name to script is "emettre", not the name of this method.
    if (auto e = echec("emettre")) {
        return Echec(*e);
    }
    std::lock_guard verrou(m_);
    // No label means that the event was meant for all the pages; emettre_vers stores the one it
    // aimed at. Both share one list, which keeps their order. The payload is stored as text and
    // not parsed.
    evenements_.push_back({std::nullopt, std::string(nom), std::string(charge)});
    return {};
}

Resultat<void> CoquilleEssai::emettre_vers(std::string_view etiquette, std::string_view nom,
                                           std::string_view charge) {
    if (auto e = echec("emettre_vers")) {
        return Echec(*e);
    }
    std::lock_guard verrou(m_);
    if (!fenetres_.contains(etiquette)) {
        return introuvable(etiquette);
    }
    evenements_.push_back({std::string(etiquette), std::string(nom), std::string(charge)});
    return {};
}

// --- Cookies ---

void CoquilleEssai::lire_cookies(std::string_view etiquette, std::optional<std::string> adresse,
                                 std::function<void(Resultat<std::vector<Cookie>>)> rappel) {
    Resultat<std::vector<Cookie>> resultat;
    if (auto e = echec("lire_cookies")) {
        resultat = Echec(*e);
    } else {
        std::lock_guard verrou(m_);
        // The cookies belong to the whole shell, not to one window: the label only has to name a
        // window that exists.
        if (!fenetres_.contains(etiquette)) {
            resultat = introuvable(etiquette);
        } else {
            std::vector<Cookie> choisis;
            for (const auto& c : cookies_) {
                // Without an address every cookie is returned. With one, only those a request
                // there would carry; if none fits, the answer is an empty list and not a failure.
                if (!adresse || cookie_pour(c, *adresse)) {
                    choisis.push_back(c);
                }
            }
            resultat = std::move(choisis);
        }
    }
    if (rappel) {
        rendre([rappel = std::move(rappel), resultat = std::move(resultat)] { rappel(resultat); });
    }
}

void CoquilleEssai::poser_cookie(std::string_view etiquette, Cookie cookie,
                                 std::function<void(Resultat<void>)> rappel) {
    Resultat<void> resultat;
    if (auto e = echec("poser_cookie")) {
        // Setting a cookie needs an existing window, as reading does. ajouter_cookie has no such
        // check, so a test can fill the store before any window is created.
        resultat = Echec(*e);
    } else if (!fenetre_existe(etiquette)) {
        resultat = introuvable(etiquette);
    } else {
        ajouter_cookie(std::move(cookie));
    }
    if (rappel) {
        rendre([rappel = std::move(rappel), resultat] { rappel(resultat); });
    }
}

void CoquilleEssai::ajouter_cookie(Cookie cookie) {
    std::lock_guard verrou(m_);
    // One cookie per name, domain and path, as in a browser's store.
    std::erase_if(cookies_, [&](const Cookie& c) {
        return c.nom == cookie.nom && c.domaine == cookie.domaine && c.chemin == cookie.chemin;
    });
    // A replaced cookie goes to the end of the list. The comparison is exact: "exemple.fr" and
    // ".exemple.fr" are two domains here, and both cookies stay.
    cookies_.push_back(std::move(cookie));
}

std::vector<Cookie> CoquilleEssai::cookies() const {
    std::lock_guard verrou(m_);
    return cookies_;
}

// --- Tray ---

Resultat<void> CoquilleEssai::creer_barre(const ReglagesBarre& reglages) {
    if (auto e = echec("creer_barre")) {
        return Echec(*e);
    }
    std::lock_guard verrou(m_);
    if (barres_.contains(reglages.id)) {
        return Echec(fmt::format("une icône « {} » existe déjà", reglages.id));
    }
    // The settings are copied whole, callbacks and menu included. Later changes are made in this
    // copy, so barre and entree show the present state and not the one at creation.
    barres_.emplace(reglages.id, reglages);
    return {};
}

bool CoquilleEssai::barre_existe(std::string_view id) const {
    std::lock_guard verrou(m_);
    return barres_.contains(id);
}

Resultat<void> CoquilleEssai::modifier_entree(std::string_view id_barre, std::string_view id_entree,
                                              const ModificationEntree& modification) {
    if (auto e = echec("modifier_entree")) {
        return Echec(*e);
    }
    std::lock_guard verrou(m_);
    auto it = barres_.find(id_barre);
    if (it == barres_.end()) {
        return Echec(fmt::format("icône introuvable : {}", id_barre));
    }
    for (auto& entree : it->second.menu) {
        // Entries without an id cannot be reached, even by asking for an empty id. The first entry
        // with the id is changed, and only in the fields that are set: a change holding just coche
        // leaves the text and the active state as they were.
        if (!entree.id.empty() && entree.id == id_entree) {
            if (modification.texte) {
                entree.texte = *modification.texte;
            }
            if (modification.actif) {
                entree.actif = *modification.actif;
            }
            if (modification.coche) {
                entree.coche = *modification.coche;
            }
            return {};
        }
    }
    return Echec(fmt::format("entrée de menu introuvable : {}", id_entree));
}

Resultat<void> CoquilleEssai::regler_infobulle(std::string_view id_barre,
                                               std::optional<std::string> texte) {
    if (auto e = echec("regler_infobulle")) {
        return Echec(*e);
    }
    std::lock_guard verrou(m_);
    auto it = barres_.find(id_barre);
    if (it == barres_.end()) {
        return Echec(fmt::format("icône introuvable : {}", id_barre));
    }
    // No text removes the tooltip; an empty text is stored as such. regler_titre_barre does the
    // same for the title.
    it->second.infobulle = std::move(texte);
    return {};
}

Resultat<void> CoquilleEssai::regler_titre_barre(std::string_view id_barre,
                                                 std::optional<std::string> texte) {
    if (auto e = echec("regler_titre_barre")) {
        return Echec(*e);
    }
    std::lock_guard verrou(m_);
    auto it = barres_.find(id_barre);
    if (it == barres_.end()) {
        return Echec(fmt::format("icône introuvable : {}", id_barre));
    }
    it->second.titre = std::move(texte);
    return {};
}

// --- Dialogs ---

void CoquilleEssai::demander(Message message, std::function<void(ReponseMessage)> rappel) {
    {
        // A dialog leaves two records: dialogues_ is the lasting list that a test inspects,
        // ouverts_ holds the callback until an answer is given. The three kinds of dialog share
        // both lists.
        std::lock_guard verrou(m_);
        DialogueDemande d;
        d.genre = DialogueDemande::Genre::message;
        d.message = std::move(message);
        dialogues_.push_back(std::move(d));
        DialogueOuvert o;
        o.genre = DialogueDemande::Genre::message;
        o.message = std::move(rappel);
        ouverts_.push_back(std::move(o));
    }
    // Called once the lock is released, as it takes m_ itself. When an answer was prepared in
    // advance, this call uses it at once.
    servir_dialogues();
}

void CoquilleEssai::choisir_fichiers(
    ChoixFichiers choix, std::function<void(std::optional<std::vector<CheminChoisi>>)> rappel) {
    {
        std::lock_guard verrou(m_);
        DialogueDemande d;
        d.genre = DialogueDemande::Genre::fichiers;
        d.fichiers = std::move(choix);
        dialogues_.push_back(std::move(d));
        DialogueOuvert o;
        o.genre = DialogueDemande::Genre::fichiers;
        o.fichiers = std::move(rappel);
        ouverts_.push_back(std::move(o));
    }
    servir_dialogues();
}

// Only counts the requests, even when no dialog is open; the open dialogs and their answers are
// not touched.
void CoquilleEssai::ramener_dialogues() {
    std::lock_guard verrou(m_);
    ++ramenes_;
}

std::size_t CoquilleEssai::dialogues_ramenes() const {
    std::lock_guard verrou(m_);
    return ramenes_;
}

void CoquilleEssai::choisir_dossier(ChoixDossier choix,
                                    std::function<void(std::optional<CheminChoisi>)> rappel) {
    // A dialog that cannot be built: the caller sees an exception, never an answer.
    if (auto e = echec("choisir_dossier")) {
        throw std::runtime_error(*e);
    }
    {
        std::lock_guard verrou(m_);
        DialogueDemande d;
        d.genre = DialogueDemande::Genre::dossier;
        d.dossier = std::move(choix);
        dialogues_.push_back(std::move(d));
        DialogueOuvert o;
        o.genre = DialogueDemande::Genre::dossier;
        o.dossier = std::move(rappel);
        ouverts_.push_back(std::move(o));
    }
    servir_dialogues();
}

// Pairs open dialogs with prepared answers, oldest first on both sides and each kind with its own
// queue. With a message and a folder dialog held open, repondre_dossier answers the folder and the
// message keeps waiting. It runs after every new dialog and every new answer, so either may come
// first.
void CoquilleEssai::servir_dialogues() {
    std::vector<std::function<void()>> reponses;
    {
        std::lock_guard verrou(m_);
        for (auto it = ouverts_.begin(); it != ouverts_.end();) {
            std::function<void()> r;
            switch (it->genre) {
            case DialogueDemande::Genre::message:
                if (!reponses_messages_.empty()) {
                    // The answer is copied into the closure before the queue drops it; the closure
                    // runs later, perhaps on another thread, and must not refer to the queue.
                    r = [f = it->message, a = reponses_messages_.front()] { f(a); };
                    reponses_messages_.pop_front();
                } else if (!options_.retenir_dialogues) {
                    // With no answer prepared and dialogs not held, the user is taken to have
                    // given the default one: an empty reply here, no choice for files and folders.
                    // An answer must then be prepared before the dialog opens.
                    r = [f = it->message] { f(ReponseMessage{}); };
                }
                break;
            case DialogueDemande::Genre::fichiers:
                if (!reponses_fichiers_.empty()) {
                    r = [f = it->fichiers, a = reponses_fichiers_.front()] { f(a); };
                    reponses_fichiers_.pop_front();
                } else if (!options_.retenir_dialogues) {
                    r = [f = it->fichiers] { f(std::nullopt); };
                }
                break;
            case DialogueDemande::Genre::dossier:
                if (!reponses_dossiers_.empty()) {
                    r = [f = it->dossier, a = reponses_dossiers_.front()] { f(a); };
                    reponses_dossiers_.pop_front();
                } else if (!options_.retenir_dialogues) {
                    r = [f = it->dossier] { f(std::nullopt); };
                }
                break;
            }
            if (r) {
                reponses.push_back(std::move(r));
                // Removed before its callback is called, so a dialog is answered once even if that
                // callback leads back here.
                it = ouverts_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Given after the lock is released: a callback often opens the next dialog, which takes m_ and
    // calls this method again.
    for (auto& r : reponses) {
        rendre(std::move(r));
    }
}

// An answer given while no message is open stays in its queue for the next one. Two answers in a
// row serve two messages in that order.
void CoquilleEssai::repondre_message(ReponseMessage reponse) {
    {
        std::lock_guard verrou(m_);
        reponses_messages_.push_back(reponse);
    }
    servir_dialogues();
}

void CoquilleEssai::repondre_fichiers(std::optional<std::vector<CheminChoisi>> reponse) {
    {
        std::lock_guard verrou(m_);
        reponses_fichiers_.push_back(std::move(reponse));
    }
    servir_dialogues();
}

// An empty answer is a real one, the user giving up the choice; it takes its turn in the queue
// like a path.
void CoquilleEssai::repondre_dossier(std::optional<CheminChoisi> reponse) {
    {
        std::lock_guard verrou(m_);
        reponses_dossiers_.push_back(std::move(reponse));
    }
    servir_dialogues();
}

std::size_t CoquilleEssai::dialogues_en_attente() const {
    std::lock_guard verrou(m_);
    return ouverts_.size();
}

// --- Notifications and the system ---

Resultat<void> CoquilleEssai::notifier(const Notification& notification) {
    if (auto e = echec("notifier")) {
        return Echec(*e);
    }
    {
        std::lock_guard verrou(m_);
        // Recorded before it is known whether it gets shown, so notifications also lists those
        // that are held or fail to show.
        notifications_.push_back(notification);
        if (notifications_retenues_) {
            // Held notifications that have no issue callback are left out of the queue:
            // repondre_notification counts only those that expect an answer.
            if (notification.issue) {
                issues_retenues_.push_back(notification.issue);
            }
            return {};
        }
    }
    // Accepted, then shown or not: "afficher_notification" fails the showing alone.
    if (notification.issue) {
        // Called directly on the caller's thread, before notifier returns, even while a loop runs.
        // No value means shown. Without a callback the scripted failure is not asked for, so its
        // count is not used up.
        notification.issue(echec("afficher_notification"));
    }
    return {};
}

void CoquilleEssai::retenir_notifications(bool retenir) {
    std::lock_guard verrou(m_);
    // Turning this off affects the notifications to come; those already held still wait for
    // repondre_notification.
    notifications_retenues_ = retenir;
}

bool CoquilleEssai::repondre_notification(std::optional<std::string> echec) {
    std::function<void(std::optional<std::string>)> issue;
    {
        std::lock_guard verrou(m_);
        // Nothing held: the answer is not kept for later, unlike the dialogs' answers, and false
        // tells the test so.
        if (issues_retenues_.empty()) {
            return false;
        }
        issue = std::move(issues_retenues_.front());
        issues_retenues_.pop_front();
    }
    // Taken off the queue first and called without the lock, since the callback may send another
    // notification.
    issue(std::move(echec));
    return true;
}

ResultatOuverture CoquilleEssai::ouvrir_adresse(std::string_view adresse) {
    // A scripted failure is always of the kind autre, here and in the two methods below; the other
    // kinds cannot be played through echouer.
    if (auto e = echec("ouvrir_adresse")) {
        return std::unexpected(EchecOuverture{EchecOuverture::Genre::autre, *e});
    }
    std::lock_guard verrou(m_);
    adresses_ouvertes_.emplace_back(adresse);
    return {};
}

ResultatOuverture CoquilleEssai::ouvrir_chemin(const std::filesystem::path& chemin) {
    if (auto e = echec("ouvrir_chemin")) {
        return std::unexpected(EchecOuverture{EchecOuverture::Genre::autre, *e});
    }
    std::lock_guard verrou(m_);
    // Neither this method nor montrer_element looks at the disk: a path that does not exist is
    // recorded like any other.
    chemins_ouverts_.push_back(chemin);
    return {};
}

ResultatOuverture CoquilleEssai::montrer_element(const std::filesystem::path& chemin) {
    if (auto e = echec("montrer_element")) {
        return std::unexpected(EchecOuverture{EchecOuverture::Genre::autre, *e});
    }
    std::lock_guard verrou(m_);
    elements_montres_.push_back(chemin);
    return {};
}

Resultat<void> CoquilleEssai::regler_demarrage_auto(bool actif) {
    if (auto e = echec("regler_demarrage_auto")) {
        return Echec(*e);
    }
    std::lock_guard verrou(m_);
    // Kept in memory only. Setting and reading have separate failure names, so a test can let the
    // change succeed and the reading fail.
    demarrage_auto_ = actif;
    return {};
}

Resultat<bool> CoquilleEssai::demarrage_auto() const {
    if (auto e = echec("demarrage_auto")) {
        return Echec(*e);
    }
    std::lock_guard verrou(m_);
    return demarrage_auto_;
}

Resultat<std::string> CoquilleEssai::version_moteur_web() const {
    if (auto e = echec("version_moteur_web")) {
        return Echec(*e);
    }
    std::lock_guard verrou(m_);
    return version_moteur_web_;
}

void CoquilleEssai::regler_version_moteur_web(std::string version) {
    std::lock_guard verrou(m_);
    version_moteur_web_ = std::move(version);
}

bool CoquilleEssai::dessine_les_pages() const {
    std::lock_guard verrou(m_);
    return dessine_;
}

void CoquilleEssai::regler_dessin(bool dessine) {
    std::lock_guard verrou(m_);
    dessine_ = dessine;
}

// --- Records ---

std::optional<FenetreEssai> CoquilleEssai::fenetre(std::string_view etiquette) const {
    std::lock_guard verrou(m_);
    auto it = fenetres_.find(etiquette);
    if (it == fenetres_.end()) {
        return std::nullopt;
    }
    // A copy taken at this moment: later changes to the window do not show in it. The injections
    // rely on this too, since the callbacks in the copy outlive a window destroyed meanwhile.
    return it->second;
}

std::vector<std::string> CoquilleEssai::fenetres_detruites() const {
    std::lock_guard verrou(m_);
    return detruites_;
}

std::vector<EvenementEmis> CoquilleEssai::evenements() const {
    std::lock_guard verrou(m_);
    return evenements_;
}

std::vector<Notification> CoquilleEssai::notifications() const {
    std::lock_guard verrou(m_);
    return notifications_;
}

std::optional<ReglagesBarre> CoquilleEssai::barre(std::string_view id) const {
    std::lock_guard verrou(m_);
    auto it = barres_.find(id);
    if (it == barres_.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::optional<EntreeMenu> CoquilleEssai::entree(std::string_view id_barre,
                                                std::string_view id_entree) const {
    std::lock_guard verrou(m_);
    auto it = barres_.find(id_barre);
    if (it == barres_.end()) {
        return std::nullopt;
    }
    for (const auto& e : it->second.menu) {
        // The same match as in modifier_entree, so an entry that cannot be changed for want of an
        // id cannot be read here either.
        if (!e.id.empty() && e.id == id_entree) {
            return e;
        }
    }
    return std::nullopt;
}

std::vector<DialogueDemande> CoquilleEssai::dialogues() const {
    std::lock_guard verrou(m_);
    return dialogues_;
}

std::vector<std::string> CoquilleEssai::adresses_ouvertes() const {
    std::lock_guard verrou(m_);
    return adresses_ouvertes_;
}

std::vector<std::filesystem::path> CoquilleEssai::chemins_ouverts() const {
    std::lock_guard verrou(m_);
    return chemins_ouverts_;
}

std::vector<std::filesystem::path> CoquilleEssai::elements_montres() const {
    std::lock_guard verrou(m_);
    return elements_montres_;
}

std::vector<int> CoquilleEssai::sorties_demandees() const {
    // Holds the code of every quitter, the 0 of a last window's closing included, whether or not
    // that code became the run's.
    std::lock_guard verrou(m_);
    return sorties_demandees_;
}

int CoquilleEssai::relances_demandees() const {
    std::lock_guard verrou(m_);
    return relances_;
}

void CoquilleEssai::regler_evaluation(
    std::function<Resultat<std::string>(const std::string&, const std::string&)> evaluation) {
    std::lock_guard verrou(m_);
    // Replaces the function used by evaluer_script; an empty one brings back the "null" answers.
    evaluation_ = std::move(evaluation);
}

void CoquilleEssai::regler_fenetre(std::string_view etiquette, std::optional<bool> visible,
                                   std::optional<bool> minimisee, std::optional<bool> focus) {
    // Writes the state as given, with no event and none of the usual ties: setting the focus here
    // does not take it from another window, and hiding does not clear it. A label without a window
    // is ignored.
    std::lock_guard verrou(m_);
    auto it = fenetres_.find(etiquette);
    if (it == fenetres_.end()) {
        return;
    }
    if (visible) {
        it->second.visible = *visible;
    }
    if (minimisee) {
        it->second.minimisee = *minimisee;
    }
    if (focus) {
        it->second.focus = *focus;
    }
}

// --- Injections ---

EvenementFenetre CoquilleEssai::injecter_evenement(std::string_view etiquette,
                                                   EvenementFenetre evenement) {
    // Filled in here, so listeners see the true label whatever the test put in the event.
    evenement.fenetre = std::string(etiquette);
    const std::string label(etiquette);
    sur_la_boucle([&] {
        std::vector<RappelFenetre> rappels;
        {
            std::lock_guard verrou(m_);
            auto it = fenetres_.find(label);
            if (it == fenetres_.end()) {
                return;
            }
            if (evenement.genre == GenreEvenementFenetre::focus) {
                // The record changes before the listeners are called, so one that asks a_le_focus
                // gets the new state. Gaining the focus takes it from the others; losing it clears
                // this window alone.
                if (evenement.focus) {
                    for (auto& [e, f] : fenetres_) {
                        f.focus = false;
                    }
                }
                it->second.focus = evenement.focus;
            }
            // Copied, as a listener may add another or destroy the window while the list is
            // walked. One added during the event is first called at the next.
            rappels = it->second.rappels;
        }
        for (const auto& r : rappels) {
            if (r) {
                r(evenement);
            }
        }
        // Read after all the listeners have run, so each of them sees the request even when an
        // earlier one refused it. The destruction then sends its own detruite event.
        if (evenement.genre == GenreEvenementFenetre::fermeture_demandee &&
            !evenement.refuser_fermeture) {
            detruire_fenetre(label, true);
        }
    });
    // Returned as the listeners left it, which lets a test read a refusal. When no window has the
    // label, it comes back with only the label filled in.
    return evenement;
}

bool CoquilleEssai::injecter_navigation(std::string_view etiquette, std::string adresse) {
    const std::string label(etiquette);
    bool permise = false;
    sur_la_boucle([&] {
        ReglagesFenetre reglages;
        {
            std::lock_guard verrou(m_);
            auto it = fenetres_.find(label);
            if (it == fenetres_.end()) {
                return;
            }
            // The settings are copied so that the filter can be called without the lock and
            // survives the window if it destroys it.
            reglages = it->second.reglages;
        }
        // A window without a filter lets every address through. One that does not exist leaves
        // permise false.
        permise = !reglages.sur_navigation || reglages.sur_navigation(adresse);
        if (!permise) {
            return;
        }
        {
            std::lock_guard verrou(m_);
            // Looked up again, not kept from above: the filter ran without the lock and may have
            // destroyed the window. The address is then not recorded, though the filter's yes is
            // still returned.
            auto it = fenetres_.find(label);
            if (it == fenetres_.end()) {
                return;
            }
            it->second.adresse = adresse;
            it->second.adresses.push_back(adresse);
        }
        // Both loading steps follow at once, start then end, after the new address is recorded; a
        // handler that asks adresse_courante gets the page being loaded. Other sequences are for
        // injecter_chargement.
        if (reglages.sur_chargement) {
            reglages.sur_chargement({ChargementPage::Etape::debut, adresse, false});
            reglages.sur_chargement({ChargementPage::Etape::fin, adresse, false});
        }
    });
    return permise;
}

void CoquilleEssai::injecter_nouvelle_fenetre(std::string_view etiquette, std::string adresse) {
    auto f = fenetre(etiquette);
    // Only tells the handler that a page asked for a window: none is created here. Without a
    // window or a handler nothing happens.
    if (!f || !f->reglages.sur_nouvelle_fenetre) {
        return;
    }
    sur_la_boucle([&] { f->reglages.sur_nouvelle_fenetre(adresse); });
}

void CoquilleEssai::injecter_chargement(std::string_view etiquette, ChargementPage chargement) {
    auto f = fenetre(etiquette);
    if (!f || !f->reglages.sur_chargement) {
        return;
    }
    // Passes the step on as given and leaves the recorded address alone, so a test can report a
    // load that does not match it.
    sur_la_boucle([&] { f->reglages.sur_chargement(chargement); });
}

void CoquilleEssai::injecter_menu(std::string_view id_barre, std::string id_entree) {
    auto b = barre(id_barre);
    if (!b || !b->sur_menu) {
        return;
    }
    // The id is not looked up in the menu: the handler also receives one that no entry has, or one
    // whose entry is inactive.
    sur_la_boucle([&] { b->sur_menu(id_entree); });
}

void CoquilleEssai::injecter_icone(std::string_view id_barre, EvenementIcone evenement) {
    auto b = barre(id_barre);
    if (!b || !b->sur_icone) {
        return;
    }
    // Runs from the copy of the icon's settings, as the menu does, with m_ free for what the
    // handler calls.
    sur_la_boucle([&] { b->sur_icone(evenement); });
}

std::future<std::optional<ReponseSchema>> CoquilleEssai::injecter_requete(RequeteSchema requete) {
    // Shared, because the responder's function may be copied and may answer long after this method
    // has returned, while a promise can only be moved.
    auto promesse = std::make_shared<std::promise<std::optional<ReponseSchema>>>();
    auto futur = promesse->get_future();
    const auto deux_points = requete.adresse.find(':');
    // The scheme is what stands before the first colon: "abc:def" looks up "abc". An address
    // without a colon has no handler.
    auto gestionnaire =
        deux_points == std::string::npos
            ? GestionnaireSchema{}
            : gestionnaire_schema(std::string_view(requete.adresse).substr(0, deux_points));
    if (!gestionnaire) {
        // No handler gives an empty answer at once, so a test waiting on the future does not hang.
        promesse->set_value(std::nullopt);
        return futur;
    }
    {
        // The inner block ends this responder before the future is returned; from then on only the
        // copies kept by the handler are left.
        Repondeur repondeur(
            [promesse](std::optional<ReponseSchema> r) { promesse->set_value(std::move(r)); });
        sur_la_boucle([&] { gestionnaire(std::move(requete), repondeur); });
    }
    return futur;
}

std::future<ReponseCommande> CoquilleEssai::injecter_commande(std::string_view etiquette,
                                                              std::string commande,
                                                              std::string arguments) {
    auto promesse = std::make_shared<std::promise<ReponseCommande>>();
    auto futur = promesse->get_future();
    // The command carries the address the window shows now. Asking for it also checks the window,
    // and a failure scripted for "adresse_courante" therefore fails the command as well.
    auto adresse = adresse_courante(etiquette);
    if (!adresse) {
        promesse->set_value(std::unexpected(adresse.error()));
        return futur;
    }
    Invocation invocation{std::string(etiquette), *adresse, std::move(commande),
                          std::move(arguments)};
    {
        // Copied before the invocation is moved into invoquer; the message below still needs the
        // name then.
        const auto nom = invocation.commande;
        RepondeurCommande repondeur([promesse, nom](std::optional<ReponseCommande> r) {
            // An empty answer becomes an error that names the command, so the future always holds
            // a ReponseCommande and the test can tell silence from a real reply.
            promesse->set_value(r ? std::move(*r)
                                  : ReponseCommande(std::unexpected(
                                        fmt::format("Command {} gave no answer", nom))));
        });
        sur_la_boucle([&] { invoquer(std::move(invocation), repondeur); });
    }
    return futur;
}

} // namespace velk::plateforme::essai
