#pragma once
// A channel between tasks and threads: bounded or not, closed by either side.
//
// Copies are handles on the same channel. Values come out in the order they went in. Once
// closed, sends are refused and receivers still get what was queued, then the end.
// Tasks use the awaitable forms; dedicated threads the blocking ones, whose waits go through the
// clock seam like every other wait.

#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "socle/faute.hpp"
#include "socle/horloge.hpp"

namespace velk::socle {

// Why a timed receive came back without a value.
enum class FinAttente {
    delai, // the time ran out
    ferme, // the channel is closed and empty
};

namespace detail {

// The part of a channel that does not depend on the type of its values.
class BaseCanal {
public:
    BaseCanal();
    virtual ~BaseCanal();
    BaseCanal(const BaseCanal&) = delete;
    BaseCanal& operator=(const BaseCanal&) = delete;

    // Complete once `lisible()` (or `inscriptible()`) holds; cancellable. A signalled task that
    // was cancelled meanwhile gets operation_aborted, so that it takes nothing it would drop.
    static boost::asio::awaitable<void> attendre_lecture(std::shared_ptr<BaseCanal> canal);
    static boost::asio::awaitable<void> attendre_ecriture(std::shared_ptr<BaseCanal> canal);
    // The same with a deadline: false when the time ran out first.
    static boost::asio::awaitable<bool> attendre_lecture_jusqu_a(std::shared_ptr<BaseCanal> canal,
                                                                 horloge::Instant echeance);

    // Call without the lock, after a change.
    void signaler_lecteurs();
    void signaler_ecrivains();

    std::mutex verrou;
    std::condition_variable cv; // for blocked threads

    // Under the lock.
    virtual bool lisible() const = 0;
    virtual bool inscriptible() const = 0;

private:
    static boost::asio::awaitable<void> attendre(std::shared_ptr<BaseCanal> canal, bool lecture);

    struct Salles;
    std::unique_ptr<Salles> salles_;
};

} // namespace detail

template <class T> class Canal {
public:
    static constexpr std::size_t ILLIMITE = std::numeric_limits<std::size_t>::max();

    explicit Canal(std::size_t capacite = ILLIMITE) : etat_(std::make_shared<Etat>(capacite)) {
        if (capacite == 0) {
            throw Faute("canal de capacité nulle");
        }
    }

    // Waits for room; false when the channel is (or gets) closed, the value being dropped.
    boost::asio::awaitable<bool> envoyer(T valeur) const {
        return envoyer_(etat_, std::move(valeur));
    }
    // Never waits; moves from `valeur` only when it is accepted.
    bool essayer_envoyer(T& valeur) const {
        bool accepte = false;
        {
            std::lock_guard v(etat_->verrou);
            if (!etat_->ferme && etat_->file.size() < etat_->capacite) {
                etat_->file.push_back(std::move(valeur));
                accepte = true;
            }
        }
        if (accepte) {
            etat_->apres_ajout();
        }
        return accepte;
    }
    bool envoyer_bloquant(T valeur) const {
        {
            std::unique_lock v(etat_->verrou);
            horloge::attendre_condition(v, etat_->cv, horloge::Instant::max(),
                                        [this] { return etat_->inscriptible(); });
            if (etat_->ferme) {
                return false;
            }
            etat_->file.push_back(std::move(valeur));
        }
        etat_->apres_ajout();
        return true;
    }

    // The next value, or nothing once the channel is closed and empty.
    boost::asio::awaitable<std::optional<T>> recevoir() const { return recevoir_(etat_); }
    // The same with a time limit; a value that arrives as the time runs out is never lost.
    boost::asio::awaitable<std::expected<T, FinAttente>>
    recevoir_avant(horloge::Duree delai) const {
        return recevoir_jusqu_a_(etat_, horloge::maintenant() + delai);
    }
    boost::asio::awaitable<std::expected<T, FinAttente>>
    recevoir_jusqu_a(horloge::Instant echeance) const {
        return recevoir_jusqu_a_(etat_, echeance);
    }
    std::optional<T> essayer_recevoir() const { return etat_->prendre(); }
    std::optional<T> recevoir_bloquant() const {
        std::optional<T> valeur;
        {
            std::unique_lock v(etat_->verrou);
            horloge::attendre_condition(v, etat_->cv, horloge::Instant::max(),
                                        [this] { return etat_->lisible(); });
            valeur = etat_->extraire();
        }
        if (valeur) {
            etat_->apres_prise();
        }
        return valeur;
    }
    std::expected<T, FinAttente> recevoir_bloquant_avant(horloge::Duree delai) const {
        auto echeance = horloge::maintenant() + delai;
        std::optional<T> valeur;
        bool ferme = false;
        {
            std::unique_lock v(etat_->verrou);
            horloge::attendre_condition(v, etat_->cv, echeance,
                                        [this] { return etat_->lisible(); });
            valeur = etat_->extraire();
            ferme = etat_->ferme;
        }
        if (valeur) {
            etat_->apres_prise();
            return std::move(*valeur);
        }
        return std::unexpected(ferme ? FinAttente::ferme : FinAttente::delai);
    }

    void fermer() const {
        {
            std::lock_guard v(etat_->verrou);
            etat_->ferme = true;
        }
        etat_->apres_ajout();
        etat_->apres_prise();
    }
    bool est_ferme() const {
        std::lock_guard v(etat_->verrou);
        return etat_->ferme;
    }
    std::size_t taille() const {
        std::lock_guard v(etat_->verrou);
        return etat_->file.size();
    }

private:
    struct Etat final : detail::BaseCanal {
        explicit Etat(std::size_t c) : capacite(c) {}
        bool lisible() const override { return !file.empty() || ferme; }
        bool inscriptible() const override { return file.size() < capacite || ferme; }

        // Under the lock.
        std::optional<T> extraire() {
            if (file.empty()) {
                return std::nullopt;
            }
            std::optional<T> valeur(std::move(file.front()));
            file.pop_front();
            return valeur;
        }
        std::optional<T> prendre() {
            std::optional<T> valeur;
            {
                std::lock_guard v(verrou);
                valeur = extraire();
            }
            if (valeur) {
                apres_prise();
            }
            return valeur;
        }
        void apres_ajout() {
            cv.notify_all();
            signaler_lecteurs();
        }
        void apres_prise() {
            cv.notify_all();
            signaler_ecrivains();
        }

        const std::size_t capacite;
        std::deque<T> file;
        bool ferme = false;
    };

    static boost::asio::awaitable<bool> envoyer_(std::shared_ptr<Etat> etat, T valeur) {
        for (;;) {
            bool ferme = false;
            bool accepte = false;
            {
                std::lock_guard v(etat->verrou);
                ferme = etat->ferme;
                if (!ferme && etat->file.size() < etat->capacite) {
                    etat->file.push_back(std::move(valeur));
                    accepte = true;
                }
            }
            if (ferme) {
                co_return false;
            }
            if (accepte) {
                etat->apres_ajout();
                co_return true;
            }
            co_await detail::BaseCanal::attendre_ecriture(etat);
        }
    }

    static boost::asio::awaitable<std::optional<T>> recevoir_(std::shared_ptr<Etat> etat) {
        for (;;) {
            if (auto valeur = etat->prendre()) {
                co_return valeur;
            }
            bool ferme = false;
            {
                std::lock_guard v(etat->verrou);
                ferme = etat->ferme && etat->file.empty();
            }
            if (ferme) {
                co_return std::nullopt;
            }
            co_await detail::BaseCanal::attendre_lecture(etat);
        }
    }

    static boost::asio::awaitable<std::expected<T, FinAttente>>
    recevoir_jusqu_a_(std::shared_ptr<Etat> etat, horloge::Instant echeance) {
        for (;;) {
            if (auto valeur = etat->prendre()) {
                co_return std::move(*valeur);
            }
            bool ferme = false;
            {
                std::lock_guard v(etat->verrou);
                ferme = etat->ferme && etat->file.empty();
            }
            if (ferme) {
                co_return std::unexpected(FinAttente::ferme);
            }
            if (horloge::maintenant() >= echeance) {
                co_return std::unexpected(FinAttente::delai);
            }
            // Only the signal races the clock; the value itself is taken here, after the race.
            co_await detail::BaseCanal::attendre_lecture_jusqu_a(etat, echeance);
        }
    }

    std::shared_ptr<Etat> etat_;
};

} // namespace velk::socle
