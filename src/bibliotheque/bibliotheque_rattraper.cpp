// Start-up catch-up of the linked library folders: the registry brought back in line with what
// happened while the program was closed, then the folder followed and its changes sent up.

#include "bibliotheque/menage.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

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
#include "miroir/rest.hpp"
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

// The plain files of the folder with what one lstat said of them: the paths and sizes go to the
// catch-up's outcome as they are, the times serve the comparison.
struct FichiersVus {
    std::vector<fs::path> chemins;
    std::vector<std::uint64_t> tailles;
    std::vector<std::uint64_t> modifies;
};

FichiersVus fichiers_vus(const fs::path& dossier) {
    FichiersVus vus;
    plateforme::parcourir_arbre(dossier, [&](const plateforme::EntreeArbre& entree) {
        if (prochain_dossier(entree)) {
            vus.chemins.emplace_back(entree.chemin);
            vus.tailles.push_back(entree.taille);
            vus.modifies.push_back(entree.modifie < 0 ? 0
                                                      : static_cast<std::uint64_t>(entree.modifie));
        }
    });
    return vus;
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

bool dans_base(std::string_view chemin, std::string_view base) {
    return chemin.starts_with(base) &&
           (chemin.size() == base.size() || chemin[base.size()] == '/' || base == "/");
}

// A hash of the text once lower-cased (as `minuscules` does), without building that text for
// the ASCII paths that most are.
std::uint64_t hachage_minuscule(std::string_view texte) {
    constexpr std::size_t COURT = 256;
    if (texte.size() <= COURT && std::all_of(texte.begin(), texte.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x80;
        })) {
        std::array<char, COURT> bas{};
        for (std::size_t i = 0; i < texte.size(); ++i) {
            const char c = texte[i];
            bas[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        }
        return std::hash<std::string_view>{}(std::string_view(bas.data(), texte.size()));
    }
    return std::hash<std::string_view>{}(minuscules(texte));
}

// The paths of one folder share their start: their last bytes and their length tell them
// apart, and hashing only those spares going over the shared part for every path.
struct HachageFin {
    std::size_t operator()(std::string_view texte) const noexcept {
        const std::size_t n = std::min<std::size_t>(texte.size(), 24);
        return std::hash<std::string_view>{}(texte.substr(texte.size() - n)) ^
               (texte.size() * 0x9E37'79B9'7F4A'7C15ULL);
    }
};

// A file entry of the registry with what the catch-up compares, copied out of the registry's
// table once: the comparison of each folder then reads these side by side rather than the
// table's scattered entries.
struct EntreeRegistre {
    std::string_view chemin;
    const registre::Fiche* fiche = nullptr;
    std::uint64_t casse = 0; // `hachage_minuscule` of the path
    std::uint64_t taille = 0;
    std::uint64_t modifie = 0;
    bool empreinte = false; // the entry has a fingerprint
};

// The folder text before a key's last separator ("/" for a key right under the root).
std::optional<std::string_view> dossier_de(std::string_view chemin) {
    const auto barre = chemin.rfind('/');
    if (barre == std::string_view::npos) {
        return std::nullopt;
    }
    return chemin.substr(0, barre == 0 ? 1 : barre);
}

// The registry's file entries of one snapshot grouped by their folder text, the groups in text
// order, each group's entries side by side in one table.
struct Groupes {
    struct Groupe {
        std::string_view dossier;
        std::size_t debut = 0;
        std::size_t fin = 0;
    };
    std::weak_ptr<const registre::Registre> pour;
    std::vector<EntreeRegistre> entrees;
    std::vector<Groupe> groupes;

    void grouper(const registre::Registre& registre) {
        // One pass through the registry's table, which gives each entry its group; then the
        // groups' places in text order, and each entry put in its place.
        std::unordered_map<std::string_view, std::size_t, HachageFin> rang;
        std::vector<std::pair<EntreeRegistre, std::size_t>> lues;
        lues.reserve(registre.fichiers.size());
        groupes.clear();
        for (const auto& [chemin, fiche] : registre.fichiers) {
            const auto dossier = dossier_de(chemin);
            if (!dossier) {
                continue;
            }
            const auto [it, nouveau] = rang.try_emplace(*dossier, groupes.size());
            if (nouveau) {
                groupes.push_back({*dossier, 0, 0});
            }
            ++groupes[it->second].fin;
            lues.emplace_back(EntreeRegistre{chemin, &fiche, hachage_minuscule(chemin),
                                             fiche.taille, fiche.modifie, !fiche.empreinte.empty()},
                              it->second);
        }
        std::vector<std::size_t> ordre(groupes.size());
        for (std::size_t i = 0; i < ordre.size(); ++i) {
            ordre[i] = i;
        }
        std::sort(ordre.begin(), ordre.end(), [&](std::size_t a, std::size_t b) {
            return groupes[a].dossier < groupes[b].dossier;
        });
        std::size_t place = 0;
        for (const std::size_t g : ordre) {
            const std::size_t taille = groupes[g].fin;
            groupes[g].debut = place;
            groupes[g].fin = place;
            place += taille;
        }
        entrees.resize(place);
        for (const auto& [entree, g] : lues) {
            entrees[groupes[g].fin++] = entree;
        }
        std::vector<Groupe> tries;
        tries.reserve(groupes.size());
        for (const std::size_t g : ordre) {
            tries.push_back(groupes[g]);
        }
        groupes = std::move(tries);
    }
};

// The registry's file entries under `base`, for the snapshot they were grouped from: the
// start-up catch-up of many folders finds a folder's groups by a search (the folders under a
// text follow it in text order) instead of going through the whole registry for each. The views
// are read only while the caller holds that snapshot.
std::vector<EntreeRegistre> entrees_sous(const registre::Instantane& registre,
                                         std::string_view base) {
    static std::mutex verrou;
    static Groupes groupes;
    std::lock_guard garde(verrou);
    if (groupes.pour.lock() != registre) {
        groupes.grouper(*registre);
        groupes.pour = registre;
    }
    const auto& liste = groupes.groupes;
    const auto premier = base == "/"
                             ? liste.begin()
                             : std::lower_bound(liste.begin(), liste.end(), base,
                                                [](const Groupes::Groupe& g, std::string_view b) {
                                                    return g.dossier < b;
                                                });
    std::vector<EntreeRegistre> entrees;
    for (auto it = premier; it != liste.end() && it->dossier.starts_with(base); ++it) {
        if (dans_base(it->dossier, base)) {
            entrees.insert(entrees.end(), groupes.entrees.begin() + it->debut,
                           groupes.entrees.begin() + it->fin);
        }
    }
    // An entry under the folder's own text lies in its parent's group (or in none).
    if (const auto meme = registre->fichiers.find(std::string(base));
        meme != registre->fichiers.end()) {
        const auto dossier = dossier_de(meme->first);
        if (!dossier || !dans_base(*dossier, base)) {
            const auto& fiche = meme->second;
            entrees.push_back({meme->first, &fiche, hachage_minuscule(meme->first), fiche.taille,
                               fiche.modifie, !fiche.empreinte.empty()});
        }
    }
    return entrees;
}

// The entries that differ from another one by letter case only and whose text does not name
// what their folder holds exactly: the catch-up forgets them.
std::unordered_set<std::string_view> doublons_de_casse(const std::vector<EntreeRegistre>& entrees) {
    std::vector<std::pair<std::uint64_t, std::string_view>> hachages;
    hachages.reserve(entrees.size());
    for (const auto& entree : entrees) {
        hachages.emplace_back(entree.casse, entree.chemin);
    }
    std::sort(hachages.begin(), hachages.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::unordered_set<std::string_view> a_oublier;
    for (std::size_t i = 0; i < hachages.size();) {
        std::size_t j = i + 1;
        while (j < hachages.size() && hachages[j].first == hachages[i].first) {
            ++j;
        }
        if (j - i >= 2) {
            // Equal hashes: the texts themselves tell which are the same once lower-cased.
            std::unordered_map<std::string, std::vector<std::string_view>> par_casse;
            for (std::size_t k = i; k < j; ++k) {
                par_casse[minuscules(hachages[k].second)].push_back(hachages[k].second);
            }
            for (const auto& [cle, chemins_meme_casse] : par_casse) {
                if (chemins_meme_casse.size() < 2) {
                    continue;
                }
                for (const auto& chemin : chemins_meme_casse) {
                    if (!chemins::retrouver_entree(fs::path(chemin))) {
                        a_oublier.insert(chemin);
                    }
                }
            }
        }
        i = j;
    }
    return a_oublier;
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
    const auto a_oublier = doublons_de_casse(entrees);

    // One lstat per file, shared by the registry check and the upload: unchanged files are never
    // read nor examined twice.
    auto vus = fichiers_vus(dossier);
    std::unordered_map<std::string_view, std::size_t, HachageFin> sur_disque;
    sur_disque.reserve(vus.chemins.size());
    for (std::size_t i = 0; i < vus.chemins.size(); ++i) {
        sur_disque.emplace(vus.chemins[i].native(), i);
    }

    std::vector<std::string> oublies;
    std::map<std::string, std::uint64_t> redates;
    for (const auto& entree : entrees) {
        const std::string_view chemin = entree.chemin;
        std::optional<Vu> vu;
        if (const auto it = sur_disque.find(chemin); it != sur_disque.end()) {
            vu = Vu{vus.tailles[it->second], vus.modifies[it->second]};
        } else {
            vu = examiner(fs::path(chemin));
        }
        if (!vu || (!a_oublier.empty() && a_oublier.contains(chemin))) {
            oublies.emplace_back(chemin);
            continue;
        }
        // Above this size the fingerprint leaves part of the content out: a same-size edit there
        // would be taken as unchanged. Such files go to the upload, whose full comparison records
        // identical ones without sending them.
        if (entree.taille == vu->taille && entree.modifie != vu->modifie && entree.empreinte &&
            vu->taille <= TAILLE_EMPREINTE_ENTIERE) {
            if (const auto empreinte = empreinte::calculer(fs::path(chemin), vu->taille);
                empreinte && *empreinte == entree.fiche->empreinte) {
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
    bilan.fichiers = std::move(vus.chemins);
    bilan.tailles = std::move(vus.tailles);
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
            journal::noter(appli,
                           fmt::format("bibliothèque : fiches de « {} » reprises par « {} »",
                                       chemins::texte_de(*disparu), chemins::texte_de(lien)));
        } else if (!enregistre) {
            journal::noter(appli, fmt::format("bibliothèque : « {} » sans fiches au registre, pas "
                                              "suivi",
                                              chemins::texte_de(lien)));
            continue;
        }
        suivis.emplace_back(lien, projet);
    }
    return suivis;
}

} // namespace velk::bibliotheque
