// Start-up catch-up of the linked library folders: the registry brought back in line with what
// happened while the program was closed, then the folder followed and its changes sent up.

#include "bibliotheque/menage.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "envois/depot_noms.hpp"
#include "envois/etat_montee.hpp"
#include "etat/chemins.hpp"
#include "etat/empreinte.hpp"
#include "etat/journal.hpp"
#include "etat/noms_fabriques.hpp"
#include "etat/registre.hpp"
#include "etat/texte.hpp"
#include "miroir/miroir.hpp"
#include "ouvrir/montee.hpp"
#include "ouvrir/ouvrir.hpp"
#include "ouvrir/suivi_ouverture.hpp"
#include "plateforme/parcours.hpp"

namespace velk::bibliotheque {

namespace fs = std::filesystem;

bool prochain_dossier(const plateforme::EntreeArbre& entree) {
    return entree.lue && entree.genre == plateforme::GenreArbre::fichier;
}

namespace {

bool nom_a_garder(const fs::path& chemin) {
    return !rendu::chemin_fabrique(chemin) &&
           !depot::fichier_a_ignorer(chemins::nom_fichier(chemin));
}

} // namespace

bool fichier_a_garder(const fs::path& chemin) {
    if (!nom_a_garder(chemin)) {
        return false;
    }
    std::error_code ec;
    const auto taille = fs::file_size(chemin, ec);
    return !ec && taille > 0;
}

namespace {

struct Vu {
    std::uint64_t taille = 0;
    std::uint64_t modifie = 0;
};

// The plain files of the folder (path texts), with what one lstat said of them.
std::vector<std::pair<std::string, Vu>> fichiers_vus(const fs::path& dossier) {
    std::vector<std::pair<std::string, Vu>> fichiers;
    plateforme::parcourir_arbre(dossier, [&](const plateforme::EntreeArbre& entree) {
        if (prochain_dossier(entree)) {
            fichiers.emplace_back(
                std::string(entree.chemin),
                Vu{entree.taille,
                   entree.modifie < 0 ? 0 : static_cast<std::uint64_t>(entree.modifie)});
        }
    });
    return fichiers;
}

// Full Unicode lower case, with a short way for the ASCII paths that most are.
std::string minuscules(std::string_view texte) {
    if (std::all_of(texte.begin(), texte.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string r(texte);
        for (auto& c : r) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        return r;
    }
    return texte::minuscules(texte);
}

// Size and time of a file the walk did not meet (outside the folder's own tree).
std::optional<Vu> examiner(const fs::path& chemin) {
    std::error_code ec;
    const auto taille = fs::file_size(chemin, ec);
    if (ec) {
        return std::nullopt;
    }
    const auto temps = fs::last_write_time(chemin, ec);
    if (ec) {
        return std::nullopt;
    }
    const auto secondes = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::file_clock::to_sys(temps).time_since_epoch())
                              .count();
    return Vu{taille, secondes < 0 ? 0 : static_cast<std::uint64_t>(secondes)};
}

using CleFiche = std::pair<std::string_view, const registre::Fiche*>;

bool dans_base(std::string_view chemin, std::string_view base) {
    return chemin.starts_with(base) &&
           (chemin.size() == base.size() || chemin[base.size()] == '/' || base == "/");
}

// The registry's file entries grouped by the folder text before their last separator, for the
// snapshot they were grouped from: the start-up catch-up of many folders goes through the folders
// once per folder instead of through the whole registry. The views are read only while the
// caller holds that snapshot.
std::vector<CleFiche> entrees_sous(const registre::Instantane& registre, std::string_view base) {
    static std::mutex verrou;
    static std::weak_ptr<const registre::Registre> groupe_pour;
    static std::unordered_map<std::string_view, std::vector<CleFiche>> par_dossier;
    std::lock_guard garde(verrou);
    if (groupe_pour.lock() != registre) {
        par_dossier.clear();
        for (const auto& [chemin, fiche] : registre->fichiers) {
            const auto barre = chemin.rfind('/');
            if (barre != std::string::npos) {
                par_dossier[std::string_view(chemin).substr(0, barre == 0 ? 1 : barre)]
                    .emplace_back(chemin, &fiche);
            }
        }
        groupe_pour = registre;
    }
    std::vector<CleFiche> entrees;
    for (const auto& [dossier, fiches] : par_dossier) {
        if (dans_base(dossier, base)) {
            entrees.insert(entrees.end(), fiches.begin(), fiches.end());
        }
    }
    // An entry under the folder's own text lies in its parent's group (or in none).
    if (const auto meme = registre->fichiers.find(std::string(base));
        meme != registre->fichiers.end()) {
        const auto barre = meme->first.rfind('/');
        if (barre == std::string::npos ||
            !dans_base(std::string_view(meme->first).substr(0, barre == 0 ? 1 : barre), base)) {
            entrees.emplace_back(meme->first, &meme->second);
        }
    }
    return entrees;
}

} // namespace

BilanRegistre rattraper_registre(app::Appli& appli, const fs::path& dossier) {
    registre::appliquer_en_attente(appli);
    const auto registre = registre::lire(appli);

    // Keys are whole path texts: a text prefix ending at a separator is a component prefix, and
    // no path object is built per entry of the whole registry.
    std::string base = registre::cle_de(dossier);
    while (base.size() > 1 && base.back() == '/') {
        base.pop_back();
    }
    const auto entrees = entrees_sous(registre, base);
    std::unordered_map<std::string, std::vector<std::string_view>> par_casse;
    par_casse.reserve(entrees.size());
    for (const auto& entree : entrees) {
        par_casse[minuscules(entree.first)].push_back(entree.first);
    }
    std::unordered_map<std::string_view, bool> a_oublier;
    for (const auto& [cle, chemins_meme_casse] : par_casse) {
        if (chemins_meme_casse.size() < 2) {
            continue;
        }
        for (const auto& chemin : chemins_meme_casse) {
            if (!chemins::retrouver_entree(fs::path(chemin))) {
                a_oublier[chemin] = true;
            }
        }
    }

    // One lstat per file, shared by the registry check and the upload: unchanged files are never
    // read nor examined twice.
    auto fichiers = fichiers_vus(dossier);
    std::unordered_map<std::string_view, Vu> sur_disque;
    sur_disque.reserve(fichiers.size());
    for (const auto& [chemin, vu] : fichiers) {
        sur_disque.emplace(chemin, vu);
    }

    std::vector<std::string> oublies;
    std::map<std::string, std::uint64_t> redates;
    for (const auto& [chemin, fiche] : entrees) {
        std::optional<Vu> vu;
        if (const auto it = sur_disque.find(chemin); it != sur_disque.end()) {
            vu = it->second;
        } else {
            vu = examiner(fs::path(chemin));
        }
        if (!vu || a_oublier.contains(chemin)) {
            oublies.emplace_back(chemin);
            continue;
        }
        // Above this size the fingerprint leaves part of the content out: a same-size edit there
        // would be taken as unchanged. Such files go to the upload, whose full comparison records
        // identical ones without sending them.
        if (fiche->taille == vu->taille && fiche->modifie != vu->modifie &&
            !fiche->empreinte.empty() && vu->taille <= TAILLE_EMPREINTE_ENTIERE) {
            if (const auto empreinte = empreinte::calculer(fs::path(chemin), vu->taille);
                empreinte && *empreinte == fiche->empreinte) {
                redates[std::string(chemin)] = vu->modifie;
            }
        }
    }
    if (!redates.empty() || !oublies.empty()) {
        registre::modifier(appli, [&](registre::Registre& r) {
            for (const auto& [chemin, modifie] : redates) {
                if (const auto it = r.fichiers.find(chemin); it != r.fichiers.end()) {
                    it->second.modifie = modifie;
                }
            }
            for (const auto& chemin : oublies) {
                r.fichiers.erase(chemin);
            }
            return true;
        });
    }

    BilanRegistre bilan;
    bilan.redates = redates.size();
    bilan.oublies = oublies.size();
    bilan.fichiers.reserve(fichiers.size());
    bilan.tailles.reserve(fichiers.size());
    for (auto& [chemin, vu] : fichiers) {
        bilan.fichiers.emplace_back(std::move(chemin));
        bilan.tailles.push_back(vu.taille);
    }
    return bilan;
}

boost::asio::awaitable<void> rattraper(app::Appli& appli, fs::path dossier, std::string projet) {
    co_await attendre_connexion(appli);
    const auto bilan = rattraper_registre(appli, dossier);
    journal::noter(appli, fmt::format("bibliothèque : « {} » rattrapé ({} fichiers, {} inchangés "
                                      "redatés, {} fiches sans fichier oubliées)",
                                      chemins::texte_de(dossier), bilan.fichiers.size(),
                                      bilan.redates, bilan.oublies));
    ouvrir::lancer_fil_ouverture(appli, projet, dossier);

    std::uint64_t gardes = 0;
    std::uint64_t octets = 0;
    for (std::size_t i = 0; i < bilan.fichiers.size(); ++i) {
        // `fichier_a_garder`, with the size the walk already read.
        if (bilan.tailles[i] > 0 && nom_a_garder(bilan.fichiers[i])) {
            ++gardes;
            octets += bilan.tailles[i];
        }
    }
    auto [premiers, seconds] = ouvrir::hors_backup(bilan.fichiers, dossier);
    std::uint64_t tenus = 0;
    {
        auto montee = ouvrir::monter_fichier(std::move(premiers), appli, projet, dossier);
        tenus += co_await std::move(montee);
    }
    {
        auto montee = ouvrir::monter_fichier(std::move(seconds), appli, projet, dossier);
        tenus += co_await std::move(montee);
    }

    if (gardes >= 1 && tenus >= gardes) {
        auto ligne = etat_montee::ligne_en_attente(chemins::texte_de(dossier), projet);
        ligne.etat = "fini";
        ligne.fichiers = gardes;
        ligne.montes = gardes;
        ligne.octets = octets;
        ligne.octets_montes = octets;
        if (auto contexte = co_await miroir::contexte_rest(appli)) {
            miroir::Paires paires = {
                {"select", "org_id"}, {"id", "eq." + projet}, {"deleted_at", "is.null"}};
            auto lignes = co_await miroir::lire_table(*contexte, "projects", std::move(paires));
            if (lignes && !lignes->empty() && (*lignes)[0].is_object() &&
                (*lignes)[0].contains("org_id") && (*lignes)[0]["org_id"].is_string()) {
                ligne.org = (*lignes)[0]["org_id"].get<std::string>();
                etat_montee::ajouter_lignes({std::move(ligne)});
            }
        }
    }
    auto retrait = retirer_anciennes_copies(appli, projet, dossier, true);
    co_await std::move(retrait);
}

std::vector<std::pair<fs::path, std::string>> liens_a_rattraper(app::Appli& appli) {
    std::vector<std::pair<fs::path, std::string>> suivis;
    for (const auto& [projet, texte] : lire_liens(appli)) {
        const fs::path lien(texte);
        const auto registre = registre::lire(appli);
        std::optional<fs::path> disparu;
        bool enregistre = false;
        for (const auto& [dossier, son_projet] : registre->projets) {
            if (son_projet != projet) {
                continue;
            }
            const fs::path chemin(dossier);
            if (chemins::meme_chemin(chemin, lien)) {
                enregistre = true;
                continue;
            }
            std::error_code ec;
            (void)fs::symlink_status(chemin, ec);
            if (ec && !disparu) {
                disparu = chemin;
            }
        }
        if (disparu) {
            registre::deplacer(appli, *disparu, lien);
            journal::noter(appli, fmt::format("bibliothèque : fiches de « {} » reprises par « {} »",
                                              chemins::texte_de(*disparu), texte));
        } else if (!enregistre) {
            journal::noter(appli, fmt::format("bibliothèque : « {} » sans fiches au registre, pas "
                                              "suivi",
                                              texte));
            continue;
        }
        suivis.emplace_back(lien, projet);
    }
    return suivis;
}

} // namespace velk::bibliotheque
