#include "plateforme/veilleur.hpp"

namespace velk::plateforme {

namespace {

// The one path whose repeated modifications can be merged, or nothing.
const std::filesystem::path* chemin_fusionnable(const EvenementVeille& evenement) {
    const auto* c = std::get_if<ChangementFichier>(&evenement);
    if (c == nullptr || c->chemins.size() != 1 ||
        (c->genre != GenreChangement::creation && c->genre != GenreChangement::modification)) {
        return nullptr;
    }
    return &c->chemins.front();
}

} // namespace

FileVeille::FileVeille(std::size_t borne) : borne_(borne == 0 ? 1 : borne) {}

void FileVeille::pousser(EvenementVeille evenement) {
    {
        std::lock_guard verrou(verrou_);
        if (fermee_) {
            return;
        }
        const auto* fusion = chemin_fusionnable(evenement);
        if (fusion != nullptr &&
            std::get<ChangementFichier>(evenement).genre == GenreChangement::modification &&
            fusionnables_.contains(fusion->native())) {
            return; // already queued, with nothing of it after
        }
        if (evenements_.size() >= borne_) {
            if (!debordement_en_file_) {
                // One slot above the bound, so that the reader always learns of the loss.
                debordement_en_file_ = true;
                evenements_.emplace_back(
                    suivant_++, ErreurVeille{ErreurVeille::Genre::debordement,
                                             "trop de changements à la fois : des événements "
                                             "sont perdus",
                                             std::nullopt});
            }
            return;
        }
        if (auto* erreur = std::get_if<ErreurVeille>(&evenement);
            erreur != nullptr && erreur->genre == ErreurVeille::Genre::debordement) {
            if (debordement_en_file_) {
                return; // the one queued already says it
            }
            debordement_en_file_ = true;
        }
        const auto numero = suivant_++;
        if (fusion != nullptr) {
            fusionnables_[fusion->native()] = numero;
        } else if (const auto* c = std::get_if<ChangementFichier>(&evenement)) {
            for (const auto& chemin : c->chemins) {
                fusionnables_.erase(chemin.native());
            }
        }
        evenements_.emplace_back(numero, std::move(evenement));
    }
    signal_.notify_one();
}

EvenementVeille FileVeille::retirer() {
    auto [numero, e] = std::move(evenements_.front());
    evenements_.pop_front();
    if (const auto* fusion = chemin_fusionnable(e)) {
        const auto it = fusionnables_.find(fusion->native());
        if (it != fusionnables_.end() && it->second == numero) {
            fusionnables_.erase(it);
        }
    } else if (const auto* erreur = std::get_if<ErreurVeille>(&e);
               erreur != nullptr && erreur->genre == ErreurVeille::Genre::debordement) {
        debordement_en_file_ = false;
    }
    return std::move(e);
}

std::size_t FileVeille::taille() const {
    std::lock_guard verrou(verrou_);
    return evenements_.size();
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
        return retirer();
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
    return retirer();
}

} // namespace velk::plateforme
