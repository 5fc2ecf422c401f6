// The folder watcher's rounds and the notes it leaves in `recents`.

#include "veille/guet.hpp"

#include <variant>

#include <fmt/format.h>

#include "etat/chemins.hpp"
#include "etat/journal.hpp"
#include "etat/texte.hpp"
#include "noyau/appli.hpp"
#include "socle/parcours.hpp"
#include "veille/veille.hpp"

namespace velk::veille {

namespace fs = std::filesystem;
using plateforme::ErreurVeille;

namespace {

// Under the lock of `recents`. A path whose text is not valid UTF-8 is left out: its key and
// the queue entry made from it could not name the file again.
void noter_sous_verrou(Veilles& etat, const fs::path& chemin) {
    const auto& texte = chemin.native();
    if (!texte::est_utf8(texte)) {
        return;
    }
    etat.recents.try_emplace(texte, FichierRecent{std::nullopt, socle::horloge::maintenant()});
}

} // namespace

void noter_recent(app::Appli& appli, const fs::path& chemin) {
    auto& etat = appli.etat<Veilles>();
    std::lock_guard verrou(etat.verrou_recents);
    noter_sous_verrou(etat, chemin);
}

void reperer_existants(app::Appli& appli, const fs::path& dossier) {
    auto& etat = appli.etat<Veilles>();
    std::lock_guard verrou(etat.verrou_recents);
    // An entry that cannot be read is skipped, the walk goes on.
    socle::parcourir(dossier, [&](const fs::path& chemin, fs::file_type type) {
        if (type != fs::file_type::directory && type != fs::file_type::symlink &&
            fichier_a_veiller(chemin)) {
            noter_sous_verrou(etat, chemin);
        }
        return true;
    });
}

Guet::Guet(app::Appli& appli, std::unique_ptr<plateforme::Veilleur> veilleur,
           std::shared_ptr<plateforme::FileVeille> file, Prise prise)
    : appli_(appli), veilleur_(std::move(veilleur)), file_(std::move(file)),
      prise_(std::move(prise)), prochaine_prise_(socle::horloge::maintenant()) {}

Guet::~Guet() {
    veilleur_->arreter();
}

void Guet::tour() {
    suivre_la_liste();
    lire_evenements();
    const auto maintenant = socle::horloge::maintenant();
    if (maintenant >= prochaine_prise_) {
        prochaine_prise_ = maintenant + PERIODE_PRISE;
        prise_(appli_);
    }
}

void Guet::suivre_la_liste() {
    std::set<std::string> voulus;
    for (auto& v : liste(appli_)) {
        voulus.insert(std::move(v.dossier));
    }
    for (const auto& dossier : voulus) {
        if (actifs_.contains(dossier)) {
            continue;
        }
        auto veille = veilleur_->veiller(fs::path(dossier), true);
        if (!veille) {
            // Tried again at every round, said once per reason: an unplugged drive would
            // otherwise write three lines a second and push the journal's history out.
            auto& dit = en_attente_[dossier];
            if (dit != veille.error().message) {
                dit = veille.error().message;
                journal::noter(appli_, fmt::format("veille en attente sur « {} » : {}",
                                                   chemins::texte_de(fs::path(dossier)),
                                                   veille.error().message));
            }
            continue;
        }
        actifs_.insert(dossier);
        en_attente_.erase(dossier);
        journal::noter(
            appli_, fmt::format("veille active sur « {} »", chemins::texte_de(fs::path(dossier))));
        reperer_existants(appli_, fs::path(dossier));
    }
    for (auto it = actifs_.begin(); it != actifs_.end();) {
        if (voulus.contains(*it)) {
            ++it;
            continue;
        }
        veilleur_->cesser(fs::path(*it));
        it = actifs_.erase(it);
    }
    std::erase_if(en_attente_, [&](const auto& e) { return !voulus.contains(e.first); });
}

void Guet::lire_evenements() {
    const auto echeance = socle::horloge::maintenant() + FENETRE_EVENEMENTS;
    while (socle::horloge::maintenant() < echeance) {
        auto attente = file_->attendre_jusqu_a(echeance);
        if (std::holds_alternative<plateforme::FileVeille::Delai>(attente)) {
            return;
        }
        if (std::holds_alternative<plateforme::FileVeille::Fermee>(attente)) {
            return; // the watcher stopped: the thread is asked to end
        }
        auto& evenement = std::get<plateforme::EvenementVeille>(attente);
        if (auto* erreur = std::get_if<ErreurVeille>(&evenement)) {
            traiter_erreur(*erreur);
            continue;
        }
        const auto& changement = std::get<plateforme::ChangementFichier>(evenement);
        if (changement.genre == plateforme::GenreChangement::suppression) {
            continue;
        }
        for (const auto& chemin : changement.chemins) {
            std::error_code ec;
            if (fs::is_regular_file(chemin, ec) && fichier_a_veiller(chemin)) {
                noter_recent(appli_, chemin);
            }
        }
    }
}

void Guet::traiter_erreur(const ErreurVeille& erreur) {
    switch (erreur.genre) {
    case ErreurVeille::Genre::debordement:
        // Events were lost: every folder is walked again, `vus` keeps what was handed on.
        for (const auto& dossier : actifs_) {
            reperer_existants(appli_, fs::path(dossier));
        }
        return;
    case ErreurVeille::Genre::racine_perdue:
        // The folder was deleted or unmounted: the next rounds watch it again once it is back,
        // with its scan.
        if (erreur.chemin) {
            std::erase_if(actifs_, [&](const std::string& dossier) {
                return chemins::meme_chemin(fs::path(dossier), *erreur.chemin);
            });
        }
        return;
    case ErreurVeille::Genre::limite_atteinte:
        // A folder that appeared below a watched one could not be watched: that watched folder
        // misses changes, so it counts as not watched and the rounds try it again.
        if (erreur.chemin) {
            for (auto it = actifs_.begin(); it != actifs_.end(); ++it) {
                if (chemins::commence_par(*erreur.chemin, fs::path(*it))) {
                    veilleur_->cesser(fs::path(*it));
                    actifs_.erase(it);
                    break;
                }
            }
        }
        return;
    case ErreurVeille::Genre::autre:
        return;
    }
}

} // namespace velk::veille
