#include "noyau/taches.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "noyau/appli.hpp"
#include "noyau/lancements.hpp"
#include "socle/faute.hpp"
#include "socle/horloge.hpp"
#include "socle/runtime.hpp"

namespace velk::main {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// How long a going application waits for its tasks once they are cancelled. They end at their
// next wait, so this only bounds a task stuck in something that cannot be cancelled.
constexpr auto FIN_DES_TACHES = 10s;

using Brin = asio::strand<asio::io_context::executor_type>;

// Touched only on the task's strand: a signal is not safe to emit from any other thread while
// the task runs, and the task's end is seen there too.
struct Annulation {
    asio::cancellation_signal signal;
    bool finie = false;
};

struct TacheLancee {
    Brin brin;
    std::shared_ptr<Annulation> annulation;
};

struct Commun {
    std::mutex verrou;
    std::condition_variable changement;
    bool arret = false;
    bool gardien = false;
    std::size_t en_cours = 0;
    std::vector<TacheLancee> taches;
    std::vector<std::function<void()>> liberations;
};

// Managed state object of the application: what the hook started for it.
struct TachesPreparees {
    std::shared_ptr<Commun> commun = std::make_shared<Commun>();
};

void arreter(Commun& commun) {
    std::vector<TacheLancee> taches;
    std::vector<std::function<void()>> liberations;
    {
        std::lock_guard v(commun.verrou);
        commun.arret = true;
        taches.swap(commun.taches);
        liberations.swap(commun.liberations);
    }
    for (auto& liberer : liberations) {
        liberer();
    }
    for (auto& t : taches) {
        asio::post(t.brin, [a = t.annulation] {
            if (!a->finie) {
                a->signal.emit(asio::cancellation_type::all);
            }
        });
    }
    std::unique_lock v(commun.verrou);
    (void)socle::horloge::attendre_condition_pendant(v, commun.changement, FIN_DES_TACHES,
                                                     [&commun] { return commun.en_cours == 0; });
}

// The application asks its own threads to stop and runs what it was given for its end before
// any of its state goes: that is where the tasks are ended, while the state is still whole.
void garder(app::Appli& appli, const std::shared_ptr<Commun>& commun) {
    {
        std::lock_guard v(commun->verrou);
        if (commun->gardien) {
            return;
        }
        commun->gardien = true;
    }
    appli.a_la_fin([commun] { arreter(*commun); });
}

} // namespace

void lancer_tache(app::Appli& appli, socle::Runtime& runtime, asio::awaitable<void> tache,
                  std::source_location lieu) {
    auto commun = appli.etat<TachesPreparees>().commun;
    garder(appli, commun);
    TacheLancee lancee{asio::make_strand(runtime.contexte()), std::make_shared<Annulation>()};
    {
        std::lock_guard v(commun->verrou);
        if (commun->arret) {
            return;
        }
        ++commun->en_cours;
        commun->taches.push_back(lancee);
    }
    app::CompteLancements::noter_tache();
    // Called on the strand, where co_spawn delivers the completion.
    auto fin = [commun, lieu, a = lancee.annulation](std::exception_ptr erreur) {
        a->finie = true;
        bool arret = false;
        {
            std::lock_guard v(commun->verrou);
            arret = commun->arret;
            --commun->en_cours;
            commun->changement.notify_all();
        }
        // A cancelled task ends with operation_aborted; that is how it is asked to end.
        if (erreur && !arret) {
            socle::signaler_panique(erreur, lieu);
        }
    };
    asio::co_spawn(lancee.brin, std::move(tache),
                   asio::bind_cancellation_slot(lancee.annulation->signal.slot(), std::move(fin)));
}

void lancer_travail(app::Appli& appli, socle::Runtime& runtime, std::function<void()> travail,
                    std::source_location lieu) {
    auto commun = appli.etat<TachesPreparees>().commun;
    garder(appli, commun);
    {
        std::lock_guard v(commun->verrou);
        if (commun->arret) {
            return;
        }
        ++commun->en_cours;
    }
    app::CompteLancements::noter_travail();
    asio::post(runtime.pool_bloquant(), [commun, travail = std::move(travail), lieu] {
        bool arret = false;
        {
            std::lock_guard v(commun->verrou);
            arret = commun->arret;
        }
        // Once the application is going, its handle must not be touched any more.
        if (!arret) {
            socle::corps_protege(travail, lieu)();
        }
        std::lock_guard v(commun->verrou);
        --commun->en_cours;
        commun->changement.notify_all();
    });
}

void a_l_arret(app::Appli& appli, std::function<void()> liberer) {
    auto commun = appli.etat<TachesPreparees>().commun;
    garder(appli, commun);
    std::unique_lock v(commun->verrou);
    if (commun->arret) {
        v.unlock();
        liberer();
        return;
    }
    commun->liberations.push_back(std::move(liberer));
}

} // namespace velk::main
