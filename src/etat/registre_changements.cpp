// Changes to the registry: the modification protocol, the queue of noted files, and the
// operations built on them.

#include "etat/registre_interne.hpp"
#include "etat/registre_retrait.hpp"

#include <fmt/format.h>

#include "etat/chemins.hpp"
#include "etat/dossier_vide.hpp"
#include "etat/journal.hpp"
#include "etat/noms_fabriques.hpp"
#include "noyau/appli.hpp"
#include "socle/systeme.hpp"

namespace velk::registre {

namespace fs = std::filesystem;

namespace {

// The queue is applied as soon as it holds this many records.
constexpr std::size_t TAILLE_LOT = 200;

bool existe(const fs::path& chemin) {
    return plateforme::examiner(chemin).has_value();
}

// Strips both kinds of separator: "/a/b//" gives "/a/b", and "/" gives an empty view. The result
// points into the caller's characters, which must outlive it.
std::string_view sans_separateurs_finaux(std::string_view cle) {
    while (!cle.empty() && (cle.back() == '/' || cle.back() == '\\')) {
        cle.remove_suffix(1);
    }
    return cle;
}

// The body shared by both `modifier` forms and `appliquer_en_attente`. The caller already holds
// the modification lock through `verrou`; nothing here checks that.
bool proteger(std::unique_lock<std::mutex>& verrou, app::Appli& appli,
              const std::function<bool(Registre&)>& changement) {
    Etat& etat = etat_de(appli);
    // Called for its effect: the slot must have been read before it is edited. The snapshot it
    // returns dies at the end of this statement, so it does not count as a reader in the
    // `use_count` test below.
    lire(appli);
    const auto chemin = chemins::fichier_donnees(appli, "dossier.json");
    if (!chemin) {
        return false;
    }
    // The first change of the run starts the writer; later calls get the same one back and their
    // path and journal are ignored. The lambda keeps a reference to `appli`, which must therefore
    // outlive the writer.
    const auto ecrivain = demarrer_ecrivain(
        appli, *chemin, [&appli](std::string_view ligne) { journal::noter(appli, ligne); });

    Emplacement& place = etat.emplacement;
    bool compte = false;
    {
        std::lock_guard verrou_place(place.verrou);
        if (place.etat == Emplacement::Etat::jamais_lu) {
            ecrivain->journal("registre : modification demandée avant toute lecture, ignorée");
            return false;
        }
        // Copy on write: the slot's reference is the only one exactly when no reader (nor the
        // writer, mid-serialisation) holds the snapshot, and new references are only handed
        // out under this lock.
        if (place.registre.use_count() > 1) {
            place.registre = std::make_shared<Registre>(*place.registre);
        }
        // Runs under the slot's lock, which `ecrire` also takes, so no write can pick up a
        // half-made edit. There is no rollback: answering false only skips the counter and the
        // wake-up, so a callback must answer true whenever it altered something.
        compte = changement(*place.registre);
        if (compte) {
            // Counted under the same lock as the edit, so that `ecrire` copies a snapshot and a
            // number that belong together.
            ++place.changements;
        }
    }
    if (compte) {
        reveiller(*ecrivain);
    }
    (void)verrou;
    // True means that the callback ran, not that it changed anything; `lier_dossier` relies on
    // this for a link that already exists.
    return true;
}

} // namespace

bool modifier(std::unique_lock<std::mutex>& verrou, app::Appli& appli,
              const std::function<bool(Registre&)>& changement) {
    return proteger(verrou, appli, changement);
}

// The lock is a plain `std::mutex`, so a thread that already holds it would block itself here.
bool modifier(app::Appli& appli, const std::function<bool(Registre&)>& changement) {
    std::unique_lock verrou(VERROU(appli));
    return proteger(verrou, appli, changement);
}

void noter_fiche(app::Appli& appli, const fs::path& chemin, Fiche fiche) {
    Etat& etat = etat_de(appli);
    std::size_t taille = 0;
    {
        std::lock_guard verrou(etat.verrou_attente);
        etat.en_attente.emplace_back(cle_de(chemin), std::move(fiche));
        taille = etat.en_attente.size();
    }
    // Done once the queue's lock is released, because `appliquer_en_attente` takes it again. Any
    // call may be the one that fills the batch, so callers must not hold `VERROU`. When two
    // threads both see a full queue, the second finds it empty and returns.
    if (taille >= TAILLE_LOT) {
        appliquer_en_attente(appli);
    }
}

void noter_fichier(app::Appli& appli, const fs::path& chemin, std::string fichier,
                   std::string projet, std::uint32_t version, std::string empreinte,
                   std::uint64_t taille, std::uint64_t modifie, std::string origine) {
    noter_fiche(appli, chemin,
                Fiche{std::move(fichier), std::move(projet), version, std::move(empreinte), taille,
                      modifie, std::move(origine)});
}

void appliquer_en_attente(app::Appli& appli) {
    Etat& etat = etat_de(appli);
    // Taken before the queue is emptied: otherwise a thread with a later batch could apply it
    // first, and an older record of the same path would win.
    std::unique_lock verrou(etat.verrou);
    std::vector<std::pair<std::string, Fiche>> lot;
    {
        std::lock_guard verrou_attente(etat.verrou_attente);
        // Only the swap happens under the queue's lock, so other threads can go on noting files
        // while this batch is applied.
        lot.swap(etat.en_attente);
    }
    if (lot.empty()) {
        return;
    }
    proteger(verrou, appli, [&lot](Registre& registre) {
        for (auto& [cle, fiche] : lot) {
            registre.fichiers.insert_or_assign(std::move(cle), std::move(fiche));
        }
        return true;
    });
}

bool lier_dossier(app::Appli& appli, const fs::path& dossier, std::string_view projet) {
    const std::string cle = cle_de(dossier);
    if (rendu::chemin_fabrique(dossier)) {
        journal::noter(appli, fmt::format("registre : « {} » refusé comme dossier de projet "
                                          "(exports ou rendu)",
                                          chemins::texte_de(dossier)));
        return false;
    }
    bool nouveau = false;
    const bool pris = modifier(appli, [&](Registre& registre) {
        // `try_emplace` leaves an existing entry alone, which separates three cases: a new folder,
        // the same project again (nothing to write), and another project (replaced below).
        auto [place, insere] = registre.projets.try_emplace(cle, projet);
        if (!insere) {
            if (place->second == projet) {
                return false;
            }
            place->second = projet;
        }
        nouveau = true;
        return true;
    });
    // Still false when the change was dropped, so neither the journal nor the library tree hears
    // of a link that was not stored.
    if (nouveau) {
        journal::noter(appli, fmt::format("registre : « {} » relié au projet {}",
                                          chemins::texte_de(dossier), projet));
        ARBRE_A_REFAIRE(appli).store(true);
    }
    return pris;
}

void oublier_sous(app::Appli& appli, const fs::path& dossier, bool reveiller_toujours) {
    // A record still queued under this folder would otherwise land after the forgetting and bring
    // the entry back.
    appliquer_en_attente(appli);
    // An empty path would cover every key.
    const bool rien = chemins::composants(dossier).empty();
    // Called even for an empty path, so that `reveiller_toujours` still wakes the writer.
    modifier(appli, [&](Registre& registre) {
        if (rien) {
            return reveiller_toujours;
        }
        const std::size_t avant = registre.fichiers.size() + registre.projets.size();
        std::erase_if(registre.fichiers, [&](const auto& entree) {
            return chemins::commence_par(fs::path(entree.first), dossier);
        });
        std::erase_if(registre.projets, [&](const auto& entree) {
            return chemins::commence_par(fs::path(entree.first), dossier);
        });
        // Erasing can only shrink the maps, so a smaller total proves that something went: 12
        // entries before and 11 after answers true.
        return reveiller_toujours || registre.fichiers.size() + registre.projets.size() < avant;
    });
}

// Removes exact keys only: links of subfolders and the file records below these folders stay.
void retirer_projets(std::unique_lock<std::mutex>& verrou, app::Appli& appli,
                     const std::set<std::string>& dossiers) {
    modifier(verrou, appli, [&](Registre& registre) {
        std::size_t retires = 0;
        for (const auto& dossier : dossiers) {
            retires += registre.projets.erase(dossier);
        }
        return retires > 0;
    });
}

void retirer_projets(app::Appli& appli, const std::set<std::string>& dossiers) {
    std::unique_lock verrou(VERROU(appli));
    retirer_projets(verrou, appli, dossiers);
}

void oublier_fichiers(app::Appli& appli, const std::vector<fs::path>& chemins) {
    appliquer_en_attente(appli);
    modifier(appli, [&](Registre& registre) {
        bool change = false;
        for (const auto& chemin : chemins) {
            // The erase stands to the left of `||` so that it runs for each path; the other way
            // round, the loop would stop erasing after its first hit.
            change = registre.fichiers.erase(cle_de(chemin)) > 0 || change;
        }
        return change;
    });
}

// With "/a/b" renamed to "/x", the key "/a/b/c/d" becomes "/x/c/d", "/a/b" becomes "/x", and
// "/a/bc" gives nothing because its second name differs.
std::optional<std::string> changer_prefixe(const fs::path& ancien, const fs::path& nouveau,
                                           std::string_view cle) {
    // Must stay a named variable: the components are views into its text, and the offset computed
    // below depends on that.
    const fs::path chemin{std::string(sans_separateurs_finaux(cle))};
    const auto de_la_cle = chemins::composants(chemin);
    const auto de_l_ancien = chemins::composants(ancien);
    // An empty `ancien` would match every key, and a key with fewer components cannot lie under
    // it.
    if (de_l_ancien.empty() || de_la_cle.size() < de_l_ancien.size()) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < de_l_ancien.size(); ++i) {
        if (de_la_cle[i] != de_l_ancien[i]) {
            return std::nullopt;
        }
    }
    std::string resultat = cle_de(nouveau);
    if (de_la_cle.size() > de_l_ancien.size()) {
        // The rest keeps its own separators: it runs from its first component to the end.
        const std::string& texte = chemin.native();
        // Offset of the first component after the prefix: for "/a/b/c" and the prefix "/a/b" it is
        // 5, so "c" is kept.
        const auto debut =
            static_cast<std::size_t>(de_la_cle[de_l_ancien.size()].data() - texte.data());
        // A new path already ending in "/" gets no second one: "/" and "c" give "/c".
        if (resultat.empty() || resultat.back() != '/') {
            resultat += '/';
        }
        resultat += cle_de(fs::path(texte.substr(debut)));
    }
    resultat.resize(sans_separateurs_finaux(resultat).size());
    return resultat;
}

void deplacer(app::Appli& appli, const fs::path& ancien, const fs::path& nouveau) {
    appliquer_en_attente(appli);
    modifier(appli, [&](Registre& registre) {
        // All moving entries leave their maps before any lands, so that a key moved onto the
        // old key of another moving entry (a folder moved under itself) cannot be overwritten
        // and then carried on.
        const auto deplacer_dans = [&](auto& carte) {
            using Valeur = typename std::decay_t<decltype(carte)>::mapped_type;
            // Collected first, since the map cannot be re-keyed while the loop walks it. Moving
            // "/a" to "/a/b" pairs "/a" with "/a/b", and an existing "/a/b" with "/a/b/b".
            std::vector<std::pair<std::string, std::string>> paires; // (new key, old key)
            for (const auto& [cle, valeur] : carte) {
                if (auto nouvelle = changer_prefixe(ancien, nouveau, cle)) {
                    paires.emplace_back(std::move(*nouvelle), cle);
                }
            }
            std::vector<std::pair<std::string, Valeur>> sorties;
            sorties.reserve(paires.size());
            for (auto& [nouvelle, vieille] : paires) {
                auto noeud = carte.extract(vieille);
                if (!noeud.empty()) {
                    sorties.emplace_back(std::move(nouvelle), std::move(noeud.mapped()));
                }
            }
            for (auto& [nouvelle, valeur] : sorties) {
                // A moved entry replaces whatever the registry held at its destination.
                carte.insert_or_assign(std::move(nouvelle), std::move(valeur));
            }
            return !sorties.empty();
        };
        // Two separate variables, so that both maps are processed; a direct `||` would skip the
        // projects once a file had moved.
        const bool fichiers = deplacer_dans(registre.fichiers);
        const bool projets = deplacer_dans(registre.projets);
        return fichiers || projets;
    });
}

std::vector<std::pair<std::string, Fiche>> copier_nouvelles_entrees(const Fichiers& fichiers,
                                                                    Fichiers autres) {
    std::vector<std::pair<std::string, Fiche>> copiees;
    for (auto& [cle, fiche] : autres) {
        const auto trouve = fichiers.find(cle);
        if (trouve != fichiers.end() && trouve->second == fiche) {
            continue;
        }
        // lstat: a link is an entry of the folder even when what it points to is gone.
        if (plateforme::examiner_texte(cle, plateforme::Liens::non_suivis)) {
            copiees.emplace_back(cle, std::move(fiche));
        }
    }
    return copiees;
}

// The map lookup comes first, so the disk is only asked about links that are new or differ.
// Folders the program makes are kept out here as in `lier_dossier`.
bool entree_a_fusionner(const std::string& dossier, const std::string& projet,
                        const Projets& projets,
                        const std::function<bool(const fs::path&)>& existe_sur_disque) {
    const auto trouve = projets.find(dossier);
    if (trouve != projets.end() && trouve->second == projet) {
        return false;
    }
    const fs::path chemin(dossier);
    return existe_sur_disque(chemin) && !rendu::chemin_fabrique(chemin);
}

void fusionner(app::Appli& appli, Instantane vu, Registre candidats) {
    std::vector<std::pair<std::string, std::string>> projets;
    const Registre vide;
    // Without a snapshot the comparison is with an empty registry, so all candidates count as new.
    const Registre& reference = vu ? *vu : vide;
    for (auto& [cle, projet] : candidats.projets) {
        if (entree_a_fusionner(cle, projet, reference.projets, existe)) {
            projets.emplace_back(cle, std::move(projet));
        }
    }
    auto fichiers = copier_nouvelles_entrees(reference.fichiers, std::move(candidats.fichiers));
    // Released before `modifier`, which would otherwise see one more holder and copy the whole
    // registry. `reference` must not be used after this.
    vu.reset();
    if (projets.empty() && fichiers.empty()) {
        return;
    }
    // Queued records go in first, so that they cannot later overwrite the entries merged here.
    appliquer_en_attente(appli);
    modifier(appli, [&](Registre& registre) {
        for (auto& [cle, projet] : projets) {
            registre.projets.insert_or_assign(std::move(cle), std::move(projet));
        }
        for (auto& [cle, fiche] : fichiers) {
            registre.fichiers.insert_or_assign(std::move(cle), std::move(fiche));
        }
        return true;
    });
}

std::map<std::string, fs::path> dossiers_du_projet(const Projets& projets,
                                                   std::string_view projet) {
    const std::string* choisi = nullptr;
    bool choisi_plein = false;
    for (const auto& [dossier, identifiant] : projets) {
        if (identifiant != projet) {
            continue;
        }
        const bool plein = !ouvrir::dossier_vide(fs::path(dossier));
        // The map has no useful order, so the choice must not depend on it: with "/a" empty, "/b"
        // and "/c" both filled, "/b" wins in whatever order they come.
        if (choisi == nullptr || (plein && !choisi_plein) ||
            (plein == choisi_plein && dossier < *choisi)) {
            // Pointing at the key is enough, as the map is not modified during the call.
            choisi = &dossier;
            choisi_plein = plein;
        }
    }
    std::map<std::string, fs::path> resultat;
    if (choisi != nullptr) {
        resultat.emplace(std::string(projet), fs::path(*choisi));
    }
    return resultat;
}

} // namespace velk::registre
