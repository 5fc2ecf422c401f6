// The follower's second look at the disk before it sends a trash, a rename or a move, what the
// watch threads tell it of recent events, and the paths it puts back for a folder's next batch.

#include "suivi/suivi_mac_revoir.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "etat/chemins.hpp"
#include "etat/journal.hpp"
#include "noyau/appli.hpp"
#include "plateforme/entree_disque.hpp"
#include "socle/horloge.hpp"
#include "suivi/suivi_mac.hpp"
#include "suivi/suivi_mac_lots_sauves.hpp"

namespace velk::suivi_mac {

namespace fs = std::filesystem;
using plateforme::EntreeDisque;

namespace {

// So many registered files under a followed folder, none of them there, is a folder that is not
// the one they were registered in.
constexpr std::size_t BEAUCOUP_DE_FICHIERS = DISJONCTEUR;

struct Revue {
    std::mutex verrou;
    // Path bytes to the instant of its last event; entries older than CALME_CHEMIN are dropped
    // as new ones come, at most once per CALME_CHEMIN.
    std::unordered_map<std::string, socle::horloge::Instant> derniers;
    socle::horloge::Instant menage{};
    // Watched folder (its bytes) to the number of its watch threads alive.
    std::map<std::string, std::size_t> guets;
    // Watched folder (its bytes) to the paths put back for its next batch.
    std::map<std::string, std::vector<fs::path>> reportes;
    std::atomic<std::size_t> en_attente{0};
};

Revue& revue(app::Appli& appli) {
    return appli.etat<Revue>();
}

void attendre_lot_suivant(app::Appli& appli, const fs::path& chemin, std::string_view raison,
                          const std::vector<fs::path>& a_reporter) {
    journal::noter(appli, fmt::format("suivi du Mac : « {} » {}, attend le lot suivant",
                                      chemins::texte_de(chemin), raison));
    reporter(appli, a_reporter);
}

// Gone, and not lately: what a vanished path must be to be acted on. The reason otherwise.
std::optional<std::string> pas_encore_parti(app::Appli& appli, const fs::path& chemin) {
    switch (presence(chemin)) {
    case Presence::la:
        return "est de nouveau là";
    case Presence::inconnu:
        return "ne peut pas être examiné";
    case Presence::absent:
        break;
    }
    if (change_recemment(appli, chemin)) {
        return fmt::format("a changé il y a moins de {} s", CALME_CHEMIN.count());
    }
    return std::nullopt;
}

} // namespace

void noter_evenement(app::Appli& appli, const fs::path& chemin) {
    auto& r = revue(appli);
    const auto maintenant = socle::horloge::maintenant();
    std::lock_guard verrou(r.verrou);
    if (maintenant - r.menage >= CALME_CHEMIN) {
        r.menage = maintenant;
        std::erase_if(r.derniers,
                      [&](const auto& e) { return maintenant - e.second >= CALME_CHEMIN; });
    }
    r.derniers.insert_or_assign(chemin.native(), maintenant);
}

bool change_recemment(app::Appli& appli, const fs::path& chemin) {
    auto& r = revue(appli);
    const auto maintenant = socle::horloge::maintenant();
    std::lock_guard verrou(r.verrou);
    if (r.derniers.empty()) {
        return false;
    }
    // A folder renamed or deleted tells only its own path, not those of the files it held.
    for (fs::path p = chemin;; p = p.parent_path()) {
        if (const auto it = r.derniers.find(p.native());
            it != r.derniers.end() && maintenant - it->second < CALME_CHEMIN) {
            return true;
        }
        if (!p.has_relative_path() || p.parent_path() == p) {
            return false;
        }
    }
}

GuetInscrit::GuetInscrit(app::Appli& appli, fs::path racine)
    : appli_(appli), cle_(racine.native()) {
    auto& r = revue(appli_);
    std::lock_guard verrou(r.verrou);
    ++r.guets[cle_];
}

GuetInscrit::~GuetInscrit() {
    auto& r = revue(appli_);
    std::lock_guard verrou(r.verrou);
    if (const auto it = r.guets.find(cle_); it != r.guets.end() && --it->second == 0) {
        r.guets.erase(it);
        // Nobody takes them any more.
        if (const auto reste = r.reportes.find(cle_); reste != r.reportes.end()) {
            r.reportes.erase(reste);
            r.en_attente.fetch_sub(1);
        }
    }
}

void reporter(app::Appli& appli, const std::vector<fs::path>& chemins) {
    auto& r = revue(appli);
    std::map<std::string, std::vector<fs::path>> par_racine;
    std::vector<fs::path> orphelins;
    {
        std::lock_guard verrou(r.verrou);
        for (const auto& chemin : chemins) {
            const std::string* meilleur = nullptr;
            for (const auto& [racine, nombre] : r.guets) {
                if ((meilleur == nullptr || racine.size() > meilleur->size()) &&
                    chemins::commence_par(chemin, fs::path(racine))) {
                    meilleur = &racine;
                }
            }
            if (meilleur == nullptr) {
                orphelins.push_back(chemin);
            } else {
                par_racine[*meilleur].push_back(chemin);
            }
        }
    }
    // Saved first: by the time the watch thread can take them, an exit no longer loses them.
    for (const auto& [racine, liste] : par_racine) {
        lot_reporte(appli, fs::path(racine), liste);
    }
    {
        std::lock_guard verrou(r.verrou);
        for (auto& [racine, liste] : par_racine) {
            // A watch thread that ended meanwhile takes nothing: the saved batches keep them for
            // the next start.
            if (!r.guets.contains(racine)) {
                continue;
            }
            auto& attente = r.reportes[racine];
            if (attente.empty()) {
                r.en_attente.fetch_add(1);
            }
            attente.insert(attente.end(), std::make_move_iterator(liste.begin()),
                           std::make_move_iterator(liste.end()));
        }
    }
    for (const auto& chemin : orphelins) {
        journal::noter(appli, fmt::format("suivi du Mac : « {} » n'est dans aucun dossier guetté, "
                                          "laissé au prochain changement",
                                          chemins::texte_de(chemin)));
    }
}

std::vector<fs::path> reprendre_reportes(app::Appli& appli, const fs::path& racine) {
    auto& r = revue(appli);
    if (r.en_attente.load() == 0) {
        return {};
    }
    std::lock_guard verrou(r.verrou);
    const auto it = r.reportes.find(racine.native());
    if (it == r.reportes.end()) {
        return {};
    }
    auto chemins = std::move(it->second);
    r.reportes.erase(it);
    r.en_attente.fetch_sub(1);
    return chemins;
}

std::size_t reportes_en_attente(app::Appli& appli) {
    return revue(appli).en_attente.load();
}

Presence presence(const fs::path& chemin) {
    const auto etat = plateforme::examiner_entree(chemin);
    if (etat) {
        return Presence::la;
    }
    const auto& ec = etat.error();
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
        return Presence::absent;
    }
    return Presence::inconnu;
}

bool revoir_disparu(app::Appli& appli, const Disparu& disparu) {
    if (const auto raison = pas_encore_parti(appli, disparu.chemin)) {
        attendre_lot_suivant(appli, disparu.chemin, *raison, {disparu.chemin});
        return false;
    }
    return true;
}

bool revoir_paire(app::Appli& appli, const Paire& paire) {
    // The old path is gone only when it is not there itself, whatever name its folder lists in
    // its place or whether it can be listed at all.
    std::optional<std::string> raison = pas_encore_parti(appli, paire.ancien);
    const fs::path* vu = &paire.ancien;
    if (!raison) {
        vu = &paire.nouveau;
        const auto etat = plateforme::examiner_entree(paire.nouveau);
        if (!etat || etat->genre != EntreeDisque::Genre::fichier) {
            raison = "n'est plus là";
        } else if (paire.vu &&
                   (etat->taille != paire.vu->first || etat->modifie != paire.vu->second)) {
            raison = "a changé depuis le tri";
        }
    }
    if (raison) {
        attendre_lot_suivant(appli, *vu, *raison, {paire.ancien, paire.nouveau});
        return false;
    }
    return true;
}

bool revoir_dossier(app::Appli& appli, const fs::path& ancien, const fs::path& nouveau) {
    const fs::path* vu = &ancien;
    auto raison = pas_encore_parti(appli, ancien);
    if (!raison) {
        vu = &nouveau;
        const auto etat = plateforme::examiner_entree(nouveau);
        if (!etat) {
            raison = "n'est plus là";
        } else if (etat->genre != EntreeDisque::Genre::dossier) {
            raison = "n'est plus un dossier";
        }
    }
    if (raison) {
        attendre_lot_suivant(appli, *vu, *raison, {ancien, nouveau});
        return false;
    }
    return true;
}

std::optional<std::string> racine_illisible(const fs::path& racine,
                                            const registre::Registre* registre) {
    const auto etat = plateforme::examiner_entree(racine);
    if (!etat) {
        return etat.error().message();
    }
    if (etat->genre != EntreeDisque::Genre::dossier) {
        std::error_code ec;
        if (etat->genre != EntreeDisque::Genre::lien || !fs::is_directory(racine, ec)) {
            return std::string("ce n'est plus un dossier");
        }
    }
    if (registre == nullptr) {
        return std::nullopt;
    }
    auto prefixe = registre::cle_de(racine);
    while (prefixe.size() > 1 && prefixe.back() == '/') {
        prefixe.pop_back();
    }
    prefixe.push_back('/');
    std::vector<const std::string*> dessous;
    for (const auto& [cle, fiche] : registre->fichiers) {
        if (std::string_view(cle).starts_with(prefixe)) {
            dessous.push_back(&cle);
        }
    }
    if (dessous.empty()) {
        return std::nullopt;
    }
    std::error_code ec;
    fs::directory_iterator it(racine, ec);
    if (ec) {
        return ec.message();
    }
    bool vide = true;
    for (const fs::directory_iterator fin; !ec && it != fin; it.increment(ec)) {
        if (!nom_a_ignorer(it->path())) {
            vide = false;
            break;
        }
    }
    if (ec) {
        return ec.message();
    }
    if (vide) {
        return fmt::format("vide alors que {} fichier(s) enregistrés y sont, disque démonté ?",
                           dessous.size());
    }
    if (dessous.size() < BEAUCOUP_DE_FICHIERS) {
        return std::nullopt;
    }
    for (const auto* cle : dessous) {
        if (presence(fs::path(*cle)) != Presence::absent) {
            return std::nullopt;
        }
    }
    return fmt::format("aucun des {} fichiers enregistrés n'y est, ce n'est plus le même dossier",
                       dessous.size());
}

} // namespace velk::suivi_mac
