/*
 * Plays a socket whose reads come from a queue of steps, while binds, connections and sends are
 * recorded. Callbacks are copied under the mutex and run after it is released, so they may call
 * back into the object: one run by envoyer can append the reply that a later recevoir returns.
 */
#include "plateforme/essai/socket_essai.hpp"

#include <algorithm>

namespace velk::plateforme::essai {

bool SocketEssai::lier(std::string_view hote, std::uint16_t port) {
    std::lock_guard verrou(m_);
    liaisons_.emplace_back(std::string(hote), port);
    // The attempt is recorded even when refused, and a refused bind also cancels an earlier one
    // that held.
    lie_ = !refus_;
    return lie_;
}

bool SocketEssai::connecter(std::string_view hote, std::uint16_t port) {
    std::lock_guard verrou(m_);
    connexions_.emplace_back(std::string(hote), port);
    // Reports the outcome of the last lier, so a refusal set after a bind changes nothing here
    // until the next bind.
    return lie_;
}

bool SocketEssai::envoyer(std::span<const std::uint8_t> octets) {
    std::function<void(const Octets&)> rappel;
    Octets copie(octets.begin(), octets.end());
    {
        std::lock_guard verrou(m_);
        envois_.push_back(copie);
        rappel = quand_envoi_;
    }
    if (rappel) {
        rappel(copie);
    }
    return true;
}

std::optional<std::size_t> SocketEssai::recevoir(std::span<std::uint8_t> tampon,
                                                 std::chrono::microseconds delai) {
    // Used as it stands when the script is empty. A scripted step replaces both parts, so its wait
    // may be longer than the delay asked for.
    Pas pas{std::nullopt, delai};
    std::function<void(std::chrono::microseconds)> rappel;
    {
        std::lock_guard verrou(m_);
        ++lectures_;
        if (!script_.empty()) {
            pas = std::move(script_.front());
            script_.pop_front();
        }
        rappel = quand_attente_;
    }
    // A step with no wait, the default for a datagram, does not run the callback.
    if (rappel && pas.attente.count() > 0) {
        rappel(pas.attente);
    }
    if (!pas.datagramme) {
        return std::nullopt;
    }
    // The step has already left the script, so what does not fit is lost: 1500 bytes read into a
    // buffer of 512 return 512. An empty datagram returns 0, which differs from the empty result
    // of a time-out.
    const auto n = std::min(pas.datagramme->size(), tampon.size());
    std::copy_n(pas.datagramme->begin(), n, tampon.begin());
    return n;
}

void SocketEssai::ajouter(Octets datagramme, std::chrono::microseconds attente) {
    std::lock_guard verrou(m_);
    script_.push_back(Pas{std::move(datagramme), attente});
}

void SocketEssai::ajouter_silence(std::chrono::microseconds duree) {
    std::lock_guard verrou(m_);
    script_.push_back(Pas{std::nullopt, duree});
}

void SocketEssai::quand_attente(std::function<void(std::chrono::microseconds)> rappel) {
    std::lock_guard verrou(m_);
    quand_attente_ = std::move(rappel);
}

void SocketEssai::quand_envoi(std::function<void(const Octets&)> rappel) {
    std::lock_guard verrou(m_);
    quand_envoi_ = std::move(rappel);
}

void SocketEssai::refuser_liaison(bool refus) {
    std::lock_guard verrou(m_);
    refus_ = refus;
}

std::vector<SocketEssai::Octets> SocketEssai::envois() const {
    std::lock_guard verrou(m_);
    return envois_;
}

std::vector<SocketEssai::Adresse> SocketEssai::liaisons() const {
    std::lock_guard verrou(m_);
    return liaisons_;
}

std::vector<SocketEssai::Adresse> SocketEssai::connexions() const {
    std::lock_guard verrou(m_);
    return connexions_;
}

std::size_t SocketEssai::lectures() const {
    std::lock_guard verrou(m_);
    return lectures_;
}

} // namespace velk::plateforme::essai
