// The storage saver's view of the library: folder sizes, the inventory of the linked projects
// with their last use, and the choice of those to free.

#include "bibliotheque/stockage.hpp"

#include <algorithm>
#include <functional>
#include <system_error>
#include <unordered_set>

#include "bibliotheque/racine.hpp"
#include "etat/chemins.hpp"
#include "live/live.hpp"
#include "miroir/garde.hpp"
#include "miroir/journal_live.hpp"
#include "ouvrir/ouvrir.hpp"
#include "plateforme/parcours.hpp"

namespace velk::stockage {

namespace fs = std::filesystem;
using plateforme::EntreeArbre;
using plateforme::GenreArbre;

namespace {

// Live's own folder inside a project: what lies there says nothing of the user's last use.
constexpr std::string_view MARQUEUR_LIVE = "Ableton Project Info";

// Matches the name as a whole path component, at any depth: "/a/Ableton Project Info/x" is inside,
// "/a/Ableton Project Info 2/x" is not, because a space follows the name instead of a "/" or the
// end.
bool dans_le_marqueur_live(const EntreeArbre& entree) {
    if (entree.nom == MARQUEUR_LIVE) {
        return true;
    }
    // Every component of an absolute path follows a "/".
    const std::string_view chemin = entree.chemin;
    for (auto place = chemin.find(MARQUEUR_LIVE); place != std::string_view::npos;
         place = chemin.find(MARQUEUR_LIVE, place + 1)) {
        const std::size_t fin = place + MARQUEUR_LIVE.size();
        if (place > 0 && chemin[place - 1] == '/' && (fin == chemin.size() || chemin[fin] == '/')) {
            return true;
        }
    }
    return false;
}

// Sum that stops at the maximum instead of wrapping to a small total; the test subtracts, so it
// cannot overflow itself.
std::uint64_t plus(std::uint64_t a, std::uint64_t b) {
    return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

} // namespace

bool fichier_ignore(std::string_view nom) {
    using namespace std::string_view_literals;
    return nom == "Icon\r"sv || nom == "desktop.ini"sv || nom == ".DS_Store"sv ||
           nom == "Thumbs.db"sv;
}

std::uint64_t taille_fichier(const fs::path& chemin) {
    std::error_code ec;
    const auto taille = fs::file_size(chemin, ec);
    // On failure `file_size` returns the largest value of its type, which would swamp a total if
    // it were passed on.
    return ec ? 0 : static_cast<std::uint64_t>(taille);
}

std::uint64_t taille_arbre(const fs::path& dossier) {
    std::uint64_t total = 0;
    // A regular file's lstat is its metadata with links followed, so the walk's own reading
    // stands for `taille_fichier`.
    plateforme::parcourir_arbre(dossier, [&total](const EntreeArbre& e) {
        if (e.genre != GenreArbre::dossier && e.genre != GenreArbre::lien && e.lue) {
            total = plus(total, e.taille);
        }
    });
    return total;
}

std::vector<ProjetLocal> inventaire(app::Appli& appli) {
    return inventaire(appli, miroir::derniers_sets_live());
}

std::vector<ProjetLocal> inventaire(app::Appli& appli,
                                    const std::vector<miroir::DocumentCharge>& documents) {
    std::vector<ProjetLocal> projets;
    const auto racine = bibliotheque::racine();
    if (!racine) {
        return projets;
    }
    const auto ouvertures = ouvrir::lire_ouvertures(appli);
    const auto liens = bibliotheque::lire_liens(appli);
    for (const auto& [projet, dossier] : liens) {
        const fs::path chemin(dossier);
        std::error_code ec;
        // A link outside the library root is left out here, so the saver can never choose its
        // folder. The error code keeps an unreadable path from throwing: it is skipped like a
        // missing one.
        if (!chemins::commence_par(chemin, *racine) || !fs::is_directory(chemin, ec)) {
            continue;
        }
        ProjetLocal p{projet, dossier, 0, 0, false};
        // The last use is the latest of three sources: the recorded opening, the newest file date
        // in the folder and the documents Live loaded from it. If none tells, it stays 0, which
        // `choisir` takes for the oldest of all.
        if (auto o = ouvertures.find(projet); o != ouvertures.end()) {
            p.dernier = o->second;
        }
        plateforme::parcourir_arbre(chemin, [&p](const EntreeArbre& e) {
            if (e.genre != GenreArbre::fichier) {
                return;
            }
            p.octets = plus(p.octets, e.taille);
            // The size is added before this test: system files and Live's own folder take up room
            // but do not tell a use. A negative date must stop here, as the cast below would make
            // it a huge one and the project would look freshly used.
            if (!e.lue || fichier_ignore(e.nom) || dans_le_marqueur_live(e) || e.modifie < 0) {
                return;
            }
            p.dernier = std::max(p.dernier, static_cast<std::uint64_t>(e.modifie));
        });
        for (const auto& document : documents) {
            if (document.quand > 0 && live::chemin_sous(fs::path(document.chemin), chemin)) {
                p.dernier = std::max(p.dernier, static_cast<std::uint64_t>(document.quand));
            }
        }
        p.garde = miroir::est_garde_sur_le_mac(chemin);
        projets.push_back(std::move(p));
    }
    return projets;
}

// Works on two orders of the same projects: most recent first to find the protected ones, then
// oldest first to free the others until the budget is met.
std::vector<std::string> choisir(const std::vector<ProjetLocal>& projets, const Reglages& reglages,
                                 std::uint64_t maintenant) {
    std::vector<std::string> choisis;
    if (!reglages.actif) {
        return choisis;
    }
    std::vector<const ProjetLocal*> ordre;
    ordre.reserve(projets.size());
    for (const auto& p : projets) {
        ordre.push_back(&p);
    }
    std::ranges::stable_sort(ordre, std::greater<>{}, &ProjetLocal::dernier);
    std::unordered_set<std::string_view> recents;
    // With no more projects than `derniers`, all of them are protected and nothing is chosen, even
    // over budget.
    const std::size_t n = std::min<std::size_t>(reglages.derniers, ordre.size());
    for (std::size_t i = 0; i < n; ++i) {
        recents.insert(ordre[i]->projet);
    }

    std::vector<const ProjetLocal*> candidats;
    std::uint64_t total = 0;
    for (const auto& p : projets) {
        // Kept and recent projects weigh on the budget too, though they cannot be freed, so the
        // total may still exceed it once every candidate is chosen.
        total = plus(total, p.octets);
        if (!p.garde && !recents.contains(p.projet)) {
            candidats.push_back(&p);
        }
    }
    std::ranges::stable_sort(candidats, std::less<>{}, &ProjetLocal::dernier);

    const std::uint64_t delai = std::uint64_t{reglages.delai_jours} * JOUR;
    const std::uint64_t budget = std::uint64_t{reglages.limite_go} * GIGAOCTET;
    for (const ProjetLocal* p : candidats) {
        // A last use ahead of the clock gives 0 idle seconds; the unsigned subtraction would
        // otherwise wrap to a huge idle time and free the project.
        const std::uint64_t repos = maintenant > p->dernier ? maintenant - p->dernier : 0;
        const bool au_dela = reglages.limite_go != 0 && total > budget;
        // With a budget of 10 GB, a delay of 30 days and 18 GB in all, take candidates of 6, 5 and
        // 4 GB idle for 40, 10 and 5 days. The first goes by its delay (12 GB left), the second by
        // the budget (7 GB left), and the third stays.
        if (repos >= delai || (au_dela && repos >= JOUR)) {
            choisis.push_back(p->projet);
            total = total > p->octets ? total - p->octets : 0;
        }
    }
    return choisis;
}

} // namespace velk::stockage
