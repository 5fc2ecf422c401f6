/*
 * Reads the time and blocks dedicated threads, either on the steady clock plus an offset or, while
 * a Manuelle lives, on an instant stored in Etat. A hand-moved wait puts a Dormeur in a map sorted
 * by deadline; avancer_jusqu_a takes the due ones out one at a time, sets the stored instant to
 * each deadline and calls reveiller. The avance lock comes before verrou, and verrou is released
 * before reveiller, because woken code reads the clock and registers again.
 */
#include "socle/horloge.hpp"

#include <atomic>
#include <map>
#include <thread>

#include "socle/faute.hpp"
#include "socle/horloge_interne.hpp"

namespace velk::socle::horloge {

namespace {

using namespace std::chrono_literals;

// How long `avancer` gives a woken dedicated thread to reach its next wait.
constexpr auto CALME_FIL = 250ms;
// While hand-moved, a thread waiting on someone else's condition variable may miss the clock's
// wake-up by this much at worst (see attendre_condition).
constexpr auto TRANCHE_CONDITION = 10ms;

struct Etat {
    std::mutex verrou;
    std::condition_variable inscriptions;
    bool actif = false;
    Instant maintenant{};
    Instant depart{};
    InstantMur mur_depart{};
    std::map<detail::Cle, std::shared_ptr<detail::Dormeur>> dormeurs;
    std::uint64_t rang = 0;
    // Serialises advances; recursive because a task woken inline may advance in turn.
    std::recursive_mutex avance;
};

// Never destroyed: dedicated threads may still read the clock while the process exits.
Etat& etat() {
    static Etat* e = new Etat;
    return *e;
}

std::atomic<bool> g_manuelle{false};
// Added to the steady clock once hand-moved time has ended, so readings never go back.
std::atomic<std::int64_t> g_decalage{0};

Instant lecture_reelle() {
    return std::chrono::steady_clock::now() + std::chrono::nanoseconds(g_decalage.load());
}

struct Calme {
    std::mutex verrou;
    std::condition_variable cv;
};
Calme& calme() {
    static Calme* c = new Calme;
    return *c;
}

// What `avancer` watches to know that a woken thread has settled again.
struct EtatFil {
    std::atomic<std::uint64_t> entrees{0};
    std::atomic<bool> fini{false};
};
// Destroyed when its thread ends, which sets fini, so an advance does not wait out CALME_FIL for a
// thread that will not sleep again. Sleepers share the EtatFil and may outlive the thread.
struct PorteurFil {
    std::shared_ptr<EtatFil> etat = std::make_shared<EtatFil>();
    ~PorteurFil() {
        etat->fini = true;
        detail::notifier_calme();
    }
};
std::shared_ptr<EtatFil> fil_courant() {
    thread_local PorteurFil porteur;
    return porteur.etat;
}
void marquer_entree() {
    if (g_manuelle.load()) {
        ++fil_courant()->entrees;
        detail::notifier_calme();
    }
}

struct DormeurFil final : detail::Dormeur {
    std::mutex verrou;
    std::condition_variable cv;
    bool reveille = false;
    bool fin = false;
    bool parti = false;
    std::condition_variable* cv_attente = nullptr;
    // Built on the waiting thread, since fil_courant() is per thread, and declared before entrees,
    // which reads it. With 4 entries so far entrees is 5: registering brings the count to 5, and
    // only 6, the next wait, counts as settled.
    std::shared_ptr<EtatFil> fil = fil_courant();
    // The thread marks its entry once registered; it has settled again once it marks the next.
    std::uint64_t entrees = fil->entrees.load() + 1;

    void reveiller(bool fin_manuelle) override {
        {
            std::lock_guard v(verrou);
            reveille = true;
            fin = fin_manuelle;
            cv.notify_all();
            // Under our lock, so that the waiter's condition variable cannot be gone yet.
            if (cv_attente != nullptr && !parti) {
                cv_attente->notify_all();
            }
        }
        // Waits with verrou released, since the woken thread needs it to leave its wait. When the
        // limit runs out the result is ignored and time moves on.
        if (!fin_manuelle) {
            detail::attendre_calme([this] { return fil->entrees.load() > entrees || fil->fini; },
                                   CALME_FIL);
        }
    }
};

bool sans_echeance(Instant echeance) {
    return echeance == Instant::max();
}

} // namespace

namespace detail {

// Tests actif and inserts under one lock, so a sleeper cannot slip in after ~Manuelle has emptied
// the map. Only inscrit fills cle; on the other two results nothing was stored and the caller must
// finish the wait itself.
Inscription inscrire(std::shared_ptr<Dormeur> dormeur, Instant echeance, Cle& cle) {
    auto& e = etat();
    {
        std::lock_guard v(e.verrou);
        if (!e.actif) {
            return Inscription::reel;
        }
        if (echeance <= e.maintenant) {
            return Inscription::echu;
        }
        // The rank keeps equal deadlines apart and in arrival order; with the deadline alone,
        // emplace would refuse the second sleeper.
        cle = Cle{echeance, e.rang++};
        e.dormeurs.emplace(cle, std::move(dormeur));
    }
    e.inscriptions.notify_all();
    return Inscription::inscrit;
}

bool retirer(const Cle& cle) {
    auto& e = etat();
    std::lock_guard v(e.verrou);
    return e.dormeurs.erase(cle) > 0;
}

// Returns the sleepers rather than dropping them here, so that their destructors run after the
// lock is released.
std::vector<std::shared_ptr<Dormeur>> retirer_contexte(const void* contexte) {
    std::vector<std::shared_ptr<Dormeur>> partis;
    auto& e = etat();
    std::lock_guard v(e.verrou);
    for (auto it = e.dormeurs.begin(); it != e.dormeurs.end();) {
        if (it->second->contexte() == contexte) {
            partis.push_back(std::move(it->second));
            it = e.dormeurs.erase(it);
        } else {
            ++it;
        }
    }
    return partis;
}

bool manuelle_active() {
    return g_manuelle.load();
}

Instant plus(Instant instant, Duree duree) {
    // Stops at Instant::max(), which sans_echeance reads as no deadline, instead of overflowing:
    // if max were 1000, 990 plus 20 would give 1000. The test subtracts because the sum itself
    // could overflow.
    if (duree > Duree::zero() && instant > Instant::max() - duree) {
        return Instant::max();
    }
    return instant + duree;
}

// Undoes the offset of lecture_reelle for calls that take true steady time: with an offset of 1800
// s, a deadline of 1910 s becomes 110 s.
std::chrono::steady_clock::time_point reel(Instant instant) {
    if (sans_echeance(instant)) {
        return instant;
    }
    return instant - std::chrono::nanoseconds(g_decalage.load());
}

void notifier_calme() {
    // The empty lock closes a gap: a waiter may have tested its condition and not yet be asleep,
    // and a notification sent then would be lost. Change the watched value before calling.
    auto& c = calme();
    { std::lock_guard v(c.verrou); }
    c.cv.notify_all();
}

// fait runs with the Calme lock held, so it must not call notifier_calme itself. False means that
// the limit, counted in real time, ran out.
bool attendre_calme(const std::function<bool()>& fait, std::chrono::milliseconds limite) {
    auto& c = calme();
    std::unique_lock v(c.verrou);
    return c.cv.wait_for(v, limite, fait);
}

} // namespace detail

Instant maintenant() {
    if (g_manuelle.load()) {
        auto& e = etat();
        std::lock_guard v(e.verrou);
        if (e.actif) {
            return e.maintenant;
        }
    }
    return lecture_reelle();
}

InstantMur mur() {
    if (g_manuelle.load()) {
        auto& e = etat();
        std::lock_guard v(e.verrou);
        if (e.actif) {
            return e.mur_depart +
                   std::chrono::duration_cast<InstantMur::duration>(e.maintenant - e.depart);
        }
    }
    return std::chrono::system_clock::now();
}

void dormir_bloquant(Duree duree) {
    dormir_bloquant_jusqu_a(detail::plus(maintenant(), duree));
}

void dormir_bloquant_jusqu_a(Instant echeance) {
    auto dormeur = std::make_shared<DormeurFil>();
    detail::Cle cle;
    switch (detail::inscrire(dormeur, echeance, cle)) {
    case detail::Inscription::echu:
        return;
    case detail::Inscription::reel:
        break;
    case detail::Inscription::inscrit: {
        // Only now: `avancer` must find this wait when it looks again.
        marquer_entree();
        std::unique_lock v(dormeur->verrou);
        dormeur->cv.wait(v, [&] { return dormeur->reveille; });
        if (!dormeur->fin) {
            return;
        }
        break;
    }
    }
    if (sans_echeance(echeance)) {
        // A thread asked to sleep forever; keep it asleep without overflowing the clock.
        std::mutex m;
        std::condition_variable jamais;
        std::unique_lock v(m);
        jamais.wait(v, [] { return false; });
    }
    std::this_thread::sleep_until(detail::reel(echeance));
}

bool attendre_condition(std::unique_lock<std::mutex>& verrou, std::condition_variable& cv,
                        Instant echeance, const std::function<bool()>& pret) {
    if (pret()) {
        return true;
    }
    if (sans_echeance(echeance)) {
        // Blocked on someone else from here on: settled, as far as `avancer` is concerned.
        marquer_entree();
        cv.wait(verrou, pret);
        return true;
    }
    auto dormeur = std::make_shared<DormeurFil>();
    dormeur->cv_attente = &cv;
    detail::Cle cle;
    switch (detail::inscrire(dormeur, echeance, cle)) {
    case detail::Inscription::echu:
        return pret();
    case detail::Inscription::reel:
        return cv.wait_until(verrou, detail::reel(echeance), pret);
    case detail::Inscription::inscrit:
        marquer_entree();
        break;
    }
    bool fin = false;
    for (;;) {
        if (pret()) {
            break;
        }
        {
            std::lock_guard v(dormeur->verrou);
            if (dormeur->reveille) {
                fin = dormeur->fin;
                break;
            }
        }
        // The clock's wake-up can slip in between the check above and this wait; the short
        // slice bounds what that costs.
        cv.wait_for(verrou, TRANCHE_CONDITION);
    }
    // Takes the sleeper out when pret ended the wait, and does nothing if the clock already had
    // it. In that case reveiller may still be running, and parti, set under its lock, keeps it off
    // cv after we return.
    detail::retirer(cle);
    {
        std::lock_guard v(dormeur->verrou);
        dormeur->parti = true;
    }
    if (fin) {
        return cv.wait_until(verrou, detail::reel(echeance), pret);
    }
    return pret();
}

bool attendre_condition_pendant(std::unique_lock<std::mutex>& verrou, std::condition_variable& cv,
                                Duree duree, const std::function<bool()>& pret) {
    return attendre_condition(verrou, cv, detail::plus(maintenant(), duree), pret);
}

Manuelle::Manuelle() : Manuelle(std::chrono::system_clock::now()) {}

Manuelle::Manuelle(InstantMur mur_depart) {
    auto& e = etat();
    std::lock_guard v(e.verrou);
    if (e.actif) {
        throw Faute("une seule horloge manuelle à la fois");
    }
    e.actif = true;
    e.maintenant = lecture_reelle();
    e.depart = e.maintenant;
    e.mur_depart = mur_depart;
    g_manuelle = true;
}

Manuelle::~Manuelle() {
    auto& e = etat();
    std::vector<std::shared_ptr<detail::Dormeur>> restants;
    {
        std::lock_guard a(e.avance);
        std::lock_guard v(e.verrou);
        // Example: started at steady 100 s and advanced 1800 s, the clock shows 1900 s; ending at
        // steady 103 s gives an offset of 1797 s, and the next reading is 1900 s again. The offset
        // never shrinks. It is stored before g_manuelle falls, because readers then use it without
        // the lock.
        auto decalage = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            e.maintenant - std::chrono::steady_clock::now())
                            .count();
        if (decalage > g_decalage.load()) {
            g_decalage = decalage;
        }
        e.actif = false;
        g_manuelle = false;
        for (auto& [cle, dormeur] : e.dormeurs) {
            restants.push_back(std::move(dormeur));
        }
        e.dormeurs.clear();
    }
    for (auto& dormeur : restants) {
        dormeur->reveiller(true);
    }
}

void Manuelle::avancer(Duree duree) {
    if (duree < Duree::zero()) {
        throw Faute("le temps ne recule pas");
    }
    Instant cible;
    {
        auto& e = etat();
        std::lock_guard v(e.verrou);
        cible = detail::plus(e.maintenant, duree);
    }
    avancer_jusqu_a(cible);
}

void Manuelle::avancer_jusqu_a(Instant cible) {
    auto& e = etat();
    std::lock_guard a(e.avance);
    // Looks at the map afresh each round, since a woken sleeper may have registered again. From 0
    // to 10, a sleeper due at 3 that then sleeps 4 more is woken at 7; if it asks for 4 again, 11
    // stays in the map and time ends at 10.
    for (;;) {
        std::shared_ptr<detail::Dormeur> suivant;
        {
            std::lock_guard v(e.verrou);
            auto it = e.dormeurs.begin();
            if (it == e.dormeurs.end() || it->first.first > cible) {
                // max keeps the clock from going back when the target is past or a task woken
                // inline has advanced beyond it.
                e.maintenant = std::max(e.maintenant, cible);
                return;
            }
            e.maintenant = std::max(e.maintenant, it->first.first);
            suivant = std::move(it->second);
            e.dormeurs.erase(it);
        }
        suivant->reveiller(false);
    }
}

std::size_t Manuelle::dormeurs() const {
    auto& e = etat();
    std::lock_guard v(e.verrou);
    return e.dormeurs.size();
}

bool Manuelle::attendre_dormeurs(std::size_t nombre, std::chrono::milliseconds limite) const {
    auto& e = etat();
    std::unique_lock v(e.verrou);
    return e.inscriptions.wait_for(v, limite, [&] { return e.dormeurs.size() >= nombre; });
}

} // namespace velk::socle::horloge
