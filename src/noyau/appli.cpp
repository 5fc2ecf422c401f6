/*
 * Reads the application's settings, runs its dedicated threads and takes them down in order, and
 * counts launches. `lancer_fil` and `a_la_fin` fill one locked record of threads and ends, which
 * the destructor empties: stop requests first, then the ends, then the joins. Launch counts go to
 * the innermost `CompteLancements` open on the calling thread, and a `PoseRefusFil` makes
 * `lancer_fil` fail as if the system had refused the thread.
 */
#include "noyau/appli.hpp"

#include <cstdlib>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "noyau/fond.hpp"
#include "noyau/lancements.hpp"
#include "noyau/runtime_coquille.hpp"
#include "socle/faute.hpp"
#include "velk/reglages_construction.hpp"

namespace velk::app {

namespace {

// One per thread, so launches made by other threads are not counted here; null while no counter is
// open, and the `noter_` functions then do nothing.
thread_local CompteLancements* COMPTE_OUVERT = nullptr;

struct Refus {
    std::mutex verrou;
    std::function<bool()> refuse;
};

// Allocated once and never freed, so the lock stays usable by threads that still run while the
// process's static objects are destroyed.
Refus& refus() {
    static auto* r = new Refus;
    return *r;
}

// A variable that is set but empty counts as unset and gives the default.
std::string variable_ou(const char* nom, const char* defaut) {
    const char* v = std::getenv(nom);
    return (v != nullptr && *v != '\0') ? std::string(v) : std::string(defaut);
}

} // namespace

// Counters nest like a stack: each remembers the one it covers and its destructor puts that one
// back. They must therefore be destroyed on the thread that made them, in reverse order. A launch
// is added to the innermost only, not to those it covers.
CompteLancements::CompteLancements() : precedent_(COMPTE_OUVERT) {
    COMPTE_OUVERT = this;
}

CompteLancements::~CompteLancements() {
    COMPTE_OUVERT = precedent_;
}

void CompteLancements::noter_tache() {
    if (COMPTE_OUVERT != nullptr) {
        ++COMPTE_OUVERT->compte_.taches;
    }
}

void CompteLancements::noter_travail() {
    if (COMPTE_OUVERT != nullptr) {
        ++COMPTE_OUVERT->compte_.travaux;
    }
}

void CompteLancements::noter_fil() {
    if (COMPTE_OUVERT != nullptr) {
        ++COMPTE_OUVERT->compte_.fils;
    }
}

// There is one slot for the whole process and no nesting: a second object replaces the first one's
// callable, and the end of either empties the slot.
PoseRefusFil::PoseRefusFil(std::function<bool()> refuse) {
    std::lock_guard v(refus().verrou);
    refus().refuse = std::move(refuse);
}

PoseRefusFil::~PoseRefusFil() {
    std::lock_guard v(refus().verrou);
    refus().refuse = nullptr;
}

// The callable runs with the lock held, so it must not start a thread through `lancer_fil` or
// create or destroy a `PoseRefusFil`: the mutex is not recursive.
bool fil_refuse() {
    std::lock_guard v(refus().verrou);
    return refus().refuse && refus().refuse();
}

Reglages Reglages::depuis_construction() {
    Reglages r;
    r.adresse_site = variable_ou("VELK_ADRESSE_SITE", construction::ADRESSE_SITE);
    // Every trailing "/" goes, so "host//" becomes "host".
    while (!r.adresse_site.empty() && r.adresse_site.back() == '/') {
        r.adresse_site.pop_back();
    }
    r.domaine_base = variable_ou("VELK_DOMAINE_BASE", construction::DOMAINE_BASE);
    r.identifiant = construction::IDENTIFIANT;
    r.version = construction::VERSION;
    r.autorite_supplementaire = variable_ou("VELK_CA", "");
    r.studio_org = variable_ou("VELK_STUDIO_ORG", construction::STUDIO_ORG);
    r.studio_nom = variable_ou("VELK_STUDIO_NOM", construction::STUDIO_NOM);
    return r;
}

// `verrou` guards all three other fields, which the destructor, `lancer_fil` and `a_la_fin` may
// touch from different threads.
struct Appli::Fils {
    std::mutex verrou;
    std::vector<std::jthread> fils;
    std::vector<std::function<void()>> fins;
    // Set once the end has run every end given to it: an end given later (a thread that starts
    // its first task while the application goes) runs at once, so that it is never left out.
    bool fins_faites = false;
};

Appli::Appli(std::optional<std::filesystem::path> donnees, Reglages reglages)
    : donnees_(std::move(donnees)), reglages_(std::move(reglages)),
      fils_(std::make_unique<Fils>()) {}

Appli::Appli(plateforme::Coquille& coquille, std::optional<std::filesystem::path> donnees,
             Reglages reglages, std::vector<std::string> arguments)
    : coquille_(&coquille), donnees_(std::move(donnees)), reglages_(std::move(reglages)),
      arguments_(std::move(arguments)), fils_(std::make_unique<Fils>()) {}

Appli::~Appli() {
    std::vector<std::jthread> fils;
    std::vector<std::function<void()>> fins;
    {
        // The lists are taken out under the lock and used without it; an end that calls `a_la_fin`
        // would otherwise block on a mutex its own thread holds.
        std::lock_guard verrou(fils_->verrou);
        fils.swap(fils_->fils);
        fins.swap(fils_->fins);
    }
    for (auto& f : fils) {
        f.request_stop();
    }
    // An end may give another one while it runs, and a thread still running may give one too.
    while (!fins.empty()) {
        for (auto& fin : fins) {
            socle::corps_protege(std::move(fin))();
        }
        fins.clear();
        std::lock_guard verrou(fils_->verrou);
        // Takes the ends given during this round. The flag is set under the same lock as this last
        // look, so no end can slip in between an empty list and the flag and be forgotten.
        fins.swap(fils_->fins);
        fils_->fins_faites = fins.empty();
    }
    {
        // Needed when no end was ever given: the loop above did not run, so the flag is still
        // false.
        std::lock_guard verrou(fils_->verrou);
        fils_->fins_faites = true;
    }
    // The jthreads join here, before the managed state they use goes.
}

void Appli::a_la_fin(std::function<void()> fin) {
    {
        std::lock_guard verrou(fils_->verrou);
        // Tested under the lock that the destructor sets it under: an end is either queued for the
        // destructor or run below, on the caller's thread and without the lock.
        if (!fils_->fins_faites) {
            fils_->fins.push_back(std::move(fin));
            return;
        }
    }
    socle::corps_protege(std::move(fin))();
}

plateforme::Coquille& Appli::coquille() const {
    if (coquille_ == nullptr) {
        throw socle::Faute("application sans coquille");
    }
    return *coquille_;
}

Resultat<std::reference_wrapper<socle::Runtime>> Appli::runtime_coquille() const {
    return main::runtime_coquille();
}

Resultat<std::reference_wrapper<socle::Runtime>> Appli::runtime_fond() const {
    return fond::runtime_de_fond();
}

Resultat<void> Appli::lancer_fil(std::function<void(std::stop_token)> corps,
                                 std::source_location lieu) {
    try {
        // Throws the error a real refusal by the system gives, so both take the same way out
        // through the catch below.
        if (fil_refuse()) {
            throw std::system_error(
                std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        std::lock_guard verrou(fils_->verrou);
        // Room first: once the thread runs, keeping its handle must not fail.
        fils_->fils.reserve(fils_->fils.size() + 1);
        fils_->fils.emplace_back([corps = std::move(corps), lieu](std::stop_token arret) mutable {
            socle::corps_protege([&corps, &arret] { corps(arret); }, lieu)();
        });
        // Reached only once the thread exists, so a refused launch is not counted; the count goes
        // to the thread that asked, not to the new one.
        CompteLancements::noter_fil();
        return {};
    } catch (const std::system_error& e) {
        return Echec(fmt::format("{} : {}", FIL_IMPOSSIBLE, e.what()));
    }
}

} // namespace velk::app
