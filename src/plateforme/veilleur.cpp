#include "plateforme/veilleur.hpp"

namespace velk::plateforme {

void FileVeille::pousser(EvenementVeille evenement) {
    {
        std::lock_guard verrou(verrou_);
        if (fermee_) {
            return;
        }
        evenements_.push_back(std::move(evenement));
    }
    signal_.notify_one();
}

void FileVeille::fermer() {
    {
        std::lock_guard verrou(verrou_);
        fermee_ = true;
    }
    signal_.notify_all();
}

bool FileVeille::fermee() const {
    std::lock_guard verrou(verrou_);
    return fermee_;
}

FileVeille::Attente FileVeille::attendre(std::chrono::milliseconds delai) {
    std::unique_lock verrou(verrou_);
    signal_.wait_for(verrou, delai, [this] { return !evenements_.empty() || fermee_; });
    return issue_attente();
}

FileVeille::Attente FileVeille::attendre_jusqu_a(socle::horloge::Instant echeance) {
    std::unique_lock verrou(verrou_);
    socle::horloge::attendre_condition(verrou, signal_, echeance,
                                       [this] { return !evenements_.empty() || fermee_; });
    return issue_attente();
}

FileVeille::Attente FileVeille::issue_attente() {
    if (!evenements_.empty()) {
        auto e = std::move(evenements_.front());
        evenements_.pop_front();
        return e;
    }
    if (fermee_) {
        return Fermee{};
    }
    return Delai{};
}

std::optional<EvenementVeille> FileVeille::prendre() {
    std::lock_guard verrou(verrou_);
    if (evenements_.empty()) {
        return std::nullopt;
    }
    auto e = std::move(evenements_.front());
    evenements_.pop_front();
    return e;
}

} // namespace velk::plateforme
