// Project folders renamed or moved whole inside a followed folder: the batch shows each of their
// files vanished from the old folder and new, with the same content, at the same place inside
// another folder. The project is relinked to that folder (registry and mirror journal), renamed
// on the site when the folder's name changed, and the batch goes on with the files where they
// are now, so that nothing of it is read as a file leaving its project.

#include "suivi/suivi_mac.hpp"

#include <map>
#include <set>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "etat/chemins.hpp"
#include "etat/journal.hpp"
#include "live/logiciels.hpp"
#include "miroir/aides.hpp"
#include "miroir/faits.hpp"
#include "miroir/rest.hpp"
#include "noyau/appli.hpp"
#include "plateforme/entree_disque.hpp"
#include "socle/runtime.hpp"
#include "suivi/suivi_mac_lots_sauves.hpp"
#include "suivi/suivi_mac_revoir.hpp"
#include "veille/importation.hpp"

namespace velk::suivi_mac {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using nlohmann::json;

namespace {

bool existe_sans_suivre(const fs::path& chemin) {
    std::error_code e;
    return fs::exists(fs::symlink_status(chemin, e));
}

bool est_un_dossier(const fs::path& chemin) {
    std::error_code e;
    return fs::is_directory(fs::symlink_status(chemin, e));
}

// The folder that `nouveau` lies in at the same inner place as `ancien` in `dossier`: `nouveau`
// without the components that follow `dossier` in `ancien`; nothing when they differ.
std::optional<fs::path> dossier_homologue(const fs::path& dossier, const fs::path& ancien,
                                          const fs::path& nouveau) {
    const auto du_dossier = chemins::composants(dossier);
    const auto de_l_ancien = chemins::composants(ancien);
    const auto du_nouveau = chemins::composants(nouveau);
    if (de_l_ancien.size() <= du_dossier.size()) {
        return std::nullopt;
    }
    const std::size_t interieur = de_l_ancien.size() - du_dossier.size();
    if (du_nouveau.size() <= interieur) {
        return std::nullopt;
    }
    const std::size_t base = du_nouveau.size() - interieur;
    for (std::size_t i = 0; i < interieur; ++i) {
        if (du_nouveau[base + i] != de_l_ancien[du_dossier.size() + i]) {
            return std::nullopt;
        }
    }
    fs::path resultat;
    for (std::size_t i = 0; i < base; ++i) {
        resultat /= fs::path(std::string(du_nouveau[i]));
    }
    return resultat;
}

std::optional<fs::path> changer(const fs::path& ancien, const fs::path& nouveau,
                                const fs::path& chemin) {
    auto cle = registre::changer_prefixe(ancien, nouveau, registre::cle_de(chemin));
    if (!cle) {
        return std::nullopt;
    }
    return fs::path(std::move(*cle));
}

// The folder's name is the project's title on this computer: a new name is the user's new
// title (a move alone changes nothing there). A refusal is said; the link holds all the same.
asio::awaitable<void> renommer_comme_le_dossier(app::Appli& appli, miroir::ContexteRest contexte,
                                                DossierDeplace d) {
    const auto titre_avant = importation::cle_de_titre(chemins::nom_fichier(d.ancien));
    const auto titre = importation::cle_de_titre(chemins::nom_fichier(d.nouveau));
    if (titre.empty() || titre == titre_avant) {
        co_return;
    }
    json corps = {{"p_project", d.projet}, {"p_titre", titre}};
    auto appel = miroir::rpc(std::move(contexte), "renommer_projet", std::move(corps));
    if (auto reponse = co_await std::move(appel); !reponse) {
        journal::noter(appli, fmt::format("suivi du Mac : « {} » garde son titre sur le site ({})",
                                          chemins::texte_de(d.nouveau), reponse.error()));
    } else {
        journal::noter(appli,
                       fmt::format("suivi du Mac : projet renommé « {} » sur le site", titre));
    }
}

// A folder move that waits for the next batch: nothing of the batch under either folder is
// replayed now. Their paths, to put back with the folders.
std::vector<fs::path> sortir_du_lot(TriLot& tri, const DossierDeplace& d) {
    std::vector<fs::path> sortis;
    const auto dedans = [&d](const fs::path& chemin) {
        return chemins::commence_par(chemin, d.ancien) || chemins::commence_par(chemin, d.nouveau);
    };
    const auto sortir = [&](const fs::path& chemin) {
        if (!dedans(chemin)) {
            return false;
        }
        sortis.push_back(chemin);
        return true;
    };
    const auto sortir_paire = [&](const Paire& paire) {
        const bool a = sortir(paire.ancien);
        const bool n = sortir(paire.nouveau);
        if (a != n) {
            sortis.push_back(a ? paire.nouveau : paire.ancien);
        }
        return a || n;
    };
    std::erase_if(tri.paires, sortir_paire);
    std::erase_if(tri.reprises, [&](const Reprise& r) { return sortir_paire(r.paire); });
    std::erase_if(tri.disparus, [&](const Disparu& x) { return sortir(x.chemin); });
    std::erase_if(tri.nouveaux, [&](const Nouveau& x) { return sortir(x.chemin); });
    std::erase_if(tri.modifies, sortir);
    return sortis;
}

} // namespace

std::vector<DossierDeplace> dossiers_deplaces(const TriLot& tri) {
    std::vector<DossierDeplace> trouves;
    if (!tri.registre) {
        return trouves;
    }
    const auto& projets = tri.registre->projets;
    std::set<fs::path> vus; // old folders settled
    for (const auto& paire : tri.paires) {
        const auto avant = projet_du_chemin(projets, paire.ancien);
        if (!avant || vus.contains(avant->first)) {
            continue;
        }
        // A folder still there was not moved; its pairs are the files' own.
        if (existe_sans_suivre(avant->first)) {
            vus.insert(avant->first);
            continue;
        }
        const auto vers = dossier_homologue(avant->first, paire.ancien, paire.nouveau);
        if (!vers || chemins::commence_par(*vers, avant->first) ||
            chemins::commence_par(avant->first, *vers) || !est_un_dossier(*vers)) {
            continue; // maybe a later pair of the same folder shows where it went
        }
        // A folder that already stands for a project (this one or another) is not taken over.
        if (projet_du_chemin(projets, *vers)) {
            continue;
        }
        const bool deja = std::ranges::any_of(trouves, [&](const DossierDeplace& d) {
            return chemins::meme_chemin(d.nouveau, *vers);
        });
        if (deja) {
            continue;
        }
        vus.insert(avant->first);
        trouves.push_back({avant->first, *vers, avant->second});
    }
    return trouves;
}

asio::awaitable<registre::Projets>
suivre_dossiers_deplaces(app::Appli& appli, miroir::ContexteRest contexte, TriLot& tri) {
    registre::Projets projets;
    if (tri.registre) {
        projets = tri.registre->projets;
    }
    const auto trouves = dossiers_deplaces(tri);
    if (trouves.empty()) {
        co_return projets;
    }
    // What the registry knew under each old folder, under its new key.
    std::unordered_map<std::string, registre::Fiche> rekeyes;
    std::vector<DossierDeplace> deplaces;
    for (const auto& d : trouves) {
        // The disk looked at again: a folder back, moved on or moved a moment ago waits.
        if (!revoir_dossier(appli, d.ancien, d.nouveau)) {
            reporter(appli, sortir_du_lot(tri, d));
            continue;
        }
        deplaces.push_back(d);
        for (const auto& [cle, fiche] : tri.registre->fichiers) {
            if (auto nouvelle = registre::changer_prefixe(d.ancien, d.nouveau, cle)) {
                rekeyes.insert_or_assign(std::move(*nouvelle), fiche);
            }
        }
        registre::deplacer(appli, d.ancien, d.nouveau);
        auto ecriture = ecrire_registre_maintenant(appli);
        co_await std::move(ecriture);
        miroir::renommer_faits(appli, d.ancien, d.nouveau);
        if (const auto lien = projets.find(registre::cle_de(d.ancien)); lien != projets.end()) {
            projets.erase(lien);
        }
        projets.insert_or_assign(registre::cle_de(d.nouveau), d.projet);
        journal::noter(appli,
                       fmt::format("suivi du Mac : dossier de projet « {} » → « {} », "
                                   "lien suivi",
                                   chemins::texte_de(d.ancien), chemins::texte_de(d.nouveau)));

        auto renommage = renommer_comme_le_dossier(appli, contexte, d);
        co_await std::move(renommage);
    }

    const auto deplace = [&](const fs::path& chemin) -> std::optional<fs::path> {
        for (const auto& d : deplaces) {
            if (auto nouveau = changer(d.ancien, d.nouveau, chemin)) {
                return nouveau;
            }
        }
        return std::nullopt;
    };
    // Pairs that only followed their folder are done; the others are the files' own renames
    // and moves inside the moved folder.
    std::erase_if(tri.paires, [&](Paire& paire) {
        auto ancien = deplace(paire.ancien);
        if (!ancien) {
            return false;
        }
        if (chemins::meme_chemin(*ancien, paire.nouveau)) {
            return true;
        }
        paire.ancien = std::move(*ancien);
        return false;
    });
    // A vanished file found at its place in the new folder did not vanish.
    std::erase_if(tri.disparus, [&](Disparu& disparu) {
        auto chemin = deplace(disparu.chemin);
        if (!chemin) {
            return false;
        }
        if (existe_sans_suivre(*chemin)) {
            return true;
        }
        disparu.chemin = std::move(*chemin);
        return false;
    });
    // A "new" file that the registry now holds in the new folder is that file, changed or not.
    std::erase_if(tri.nouveaux, [&](const Nouveau& nouveau) {
        const auto fiche = rekeyes.find(registre::cle_de(nouveau.chemin));
        if (fiche == rekeyes.end()) {
            return false;
        }
        if (fiche->second.taille != nouveau.taille ||
            (!nouveau.empreinte.empty() && !fiche->second.empreinte.empty() &&
             fiche->second.empreinte != nouveau.empreinte)) {
            tri.modifies.push_back(nouveau.chemin);
        }
        return true;
    });
    co_return projets;
}

} // namespace velk::suivi_mac

namespace velk::suivi_mac {

namespace {

// One file the registry records under a project folder that is gone.
struct Attendu {
    std::size_t dossier = 0;             // index of the gone folder
    std::vector<std::string> composants; // its path inside that folder
};

} // namespace

std::vector<DossierDeplace> retrouver_dossiers(app::Appli& appli, const fs::path& racine,
                                               const std::optional<std::string>& projet) {
    std::vector<DossierDeplace> retrouves;
    const auto registre = registre::lire(appli);
    std::vector<std::pair<fs::path, std::string>> partis;
    for (const auto& [texte, id] : registre->projets) {
        const fs::path dossier(texte);
        if ((projet && id != *projet) || !chemins::commence_par(dossier, racine) ||
            chemins::meme_chemin(dossier, racine) || existe_sans_suivre(dossier)) {
            continue;
        }
        partis.emplace_back(dossier, id);
    }
    if (partis.empty()) {
        return retrouves;
    }
    // Name and size of each recorded file of those folders -> where it stood in its folder.
    std::multimap<std::pair<std::string, std::uint64_t>, Attendu> attendus;
    for (const auto& [cle, fiche] : registre->fichiers) {
        const fs::path chemin(cle);
        for (std::size_t i = 0; i < partis.size(); ++i) {
            if (!chemins::commence_par(chemin, partis[i].first) ||
                chemins::meme_chemin(chemin, partis[i].first)) {
                continue;
            }
            Attendu a{i, {}};
            const auto tous = chemins::composants(chemin);
            for (std::size_t k = chemins::composants(partis[i].first).size(); k < tous.size();
                 ++k) {
                a.composants.emplace_back(tous[k]);
            }
            attendus.emplace(std::pair{chemins::nom_fichier(chemin), fiche.taille}, std::move(a));
            break;
        }
    }
    if (attendus.empty()) {
        return retrouves;
    }
    // One walk of the followed folder: each file met that stands where a recorded file stood,
    // relative to some folder, votes for that folder.
    struct Voix {
        std::size_t nombre = 0;
        bool session = false; // a session file of the project stands there
    };
    std::map<std::pair<std::size_t, fs::path>, Voix> voix;
    std::vector<std::size_t> notes(partis.size(), 0);
    for (const auto& [cle, a] : attendus) {
        ++notes[a.dossier];
    }
    std::error_code erreur;
    fs::recursive_directory_iterator it(racine, fs::directory_options::skip_permission_denied,
                                        erreur);
    for (; !erreur && it != fs::recursive_directory_iterator(); it.increment(erreur)) {
        const auto& entree = *it;
        if (nom_a_ignorer(entree.path())) {
            if (entree.is_directory(erreur)) {
                it.disable_recursion_pending();
            }
            erreur.clear();
            continue;
        }
        std::error_code e;
        if (!entree.is_regular_file(e) || entree.is_symlink(e)) {
            continue;
        }
        const auto taille = entree.file_size(e);
        if (e) {
            continue;
        }
        const auto [debut, fin] =
            attendus.equal_range(std::pair{chemins::nom_fichier(entree.path()), taille});
        for (auto a = debut; a != fin; ++a) {
            const auto ici = chemins::composants(entree.path());
            const auto& dedans = a->second.composants;
            if (ici.size() <= dedans.size()) {
                continue;
            }
            const std::size_t base = ici.size() - dedans.size();
            bool meme = true;
            for (std::size_t k = 0; k < dedans.size() && meme; ++k) {
                meme = ici[base + k] == dedans[k];
            }
            if (!meme) {
                continue;
            }
            fs::path dossier;
            for (std::size_t k = 0; k < base; ++k) {
                dossier /= fs::path(std::string(ici[k]));
            }
            auto& v = voix[{a->second.dossier, dossier}];
            ++v.nombre;
            v.session =
                v.session || logiciels::entree_de_session(entree.path().filename().native());
        }
    }
    // For each gone folder, the folder holding most of its recorded files in place, that no
    // registered project holds and no other gone folder takes. Some files may have been deleted
    // since: a folder holding fewer than half of them must hold the project's session file (a
    // sample shared by several projects alone proves nothing).
    std::vector<fs::path> pris;
    for (std::size_t i = 0; i < partis.size(); ++i) {
        std::optional<fs::path> meilleur;
        std::size_t plus = 0;
        for (const auto& [cle, v] : voix) {
            const auto n = v.nombre;
            if (cle.first != i || n <= plus || (n * 2 < notes[i] && !v.session)) {
                continue;
            }
            const auto& dossier = cle.second;
            if (!chemins::commence_par(dossier, racine) || chemins::meme_chemin(dossier, racine) ||
                projet_du_chemin(registre->projets, dossier) ||
                std::ranges::any_of(pris, [&](const fs::path& p) {
                    return chemins::commence_par(dossier, p) || chemins::commence_par(p, dossier);
                })) {
                continue;
            }
            meilleur = dossier;
            plus = n;
        }
        if (!meilleur) {
            continue;
        }
        pris.push_back(*meilleur);
        retrouves.push_back({partis[i].first, *meilleur, partis[i].second});
    }
    for (const auto& d : retrouves) {
        registre::deplacer(appli, d.ancien, d.nouveau);
        miroir::renommer_faits(appli, d.ancien, d.nouveau);
        journal::noter(appli,
                       fmt::format("suivi du Mac : dossier de projet « {} » retrouvé en "
                                   "« {} », relié",
                                   chemins::texte_de(d.ancien), chemins::texte_de(d.nouveau)));
    }
    return retrouves;
}

} // namespace velk::suivi_mac

namespace velk::suivi_mac {

asio::awaitable<void> renommer_retrouves(app::Appli& appli, miroir::ContexteRest contexte,
                                         std::vector<DossierDeplace> retrouves) {
    for (const auto& d : retrouves) {
        // Looked at again just before the title goes: the folder found may have moved on while
        // the service was reached. A folder that changed again is followed by its own next move.
        const auto nouveau = plateforme::examiner_entree(d.nouveau);
        if (!nouveau || nouveau->genre != plateforme::EntreeDisque::Genre::dossier ||
            presence(d.ancien) != Presence::absent) {
            journal::noter(appli, fmt::format("suivi du Mac : « {} » a encore changé, son titre "
                                              "sur le site est laissé",
                                              chemins::texte_de(d.nouveau)));
            continue;
        }
        auto renommage = renommer_comme_le_dossier(appli, contexte, d);
        co_await std::move(renommage);
    }
}

asio::awaitable<void> relier_dossiers_retrouves(app::Appli& appli, fs::path racine,
                                                std::optional<std::string> projet) {
    auto recherche = socle::bloquant(
        [&appli, racine, projet] { return retrouver_dossiers(appli, racine, projet); });
    const auto retrouves = co_await std::move(recherche);
    bool renomme = false;
    for (const auto& d : retrouves) {
        renomme = renomme || importation::cle_de_titre(chemins::nom_fichier(d.ancien)) !=
                                 importation::cle_de_titre(chemins::nom_fichier(d.nouveau));
    }
    if (!renomme) {
        co_return;
    }
    auto demande = miroir::contexte_rest(appli);
    auto contexte = co_await std::move(demande);
    if (!contexte) {
        journal::noter(appli, fmt::format("suivi du Mac : titres des dossiers retrouvés laissés "
                                          "sur le site ({})",
                                          contexte.error()));
        co_return;
    }
    auto renommages = renommer_retrouves(appli, std::move(*contexte), retrouves);
    co_await std::move(renommages);
}

} // namespace velk::suivi_mac
