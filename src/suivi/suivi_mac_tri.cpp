// Sorting one batch of local changes: what vanished, what is new, what changed, and which new
// file is a vanished one under another name or in another folder.

#include "suivi/suivi_mac.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "etat/chemins.hpp"
#include "etat/empreinte.hpp"
#include "etat/journal.hpp"
#include "etat/noms_fabriques.hpp"
#include "etat/texte.hpp"
#include "miroir/aides.hpp"
#include "miroir/faits.hpp"
#include "miroir/noms_ignores.hpp"
#include "plateforme/entree_disque.hpp"
#include "suivi/rangement_retenue.hpp"
#include "suivi/suivi_mac_revoir.hpp"

namespace velk::suivi_mac {

namespace fs = std::filesystem;
using plateforme::EntreeDisque;

namespace {

constexpr auto SEUIL_LENTEUR = std::chrono::milliseconds(2000);

double secondes_depuis(socle::horloge::Instant debut) {
    return std::chrono::duration<double>(socle::horloge::maintenant() - debut).count();
}

bool absent(const std::error_code& ec) {
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

using Entree = const std::pair<const std::string, registre::Fiche>;

// The latest record of each path of the mirror journal that still links a file: what the mirror
// put on the service there, and the size and time the file had then.
struct FaitConnu {
    std::uint64_t taille = 0;
    std::uint64_t modifie = 0;
    std::string fichier;
};
using FaitsConnus = std::unordered_map<std::string, FaitConnu>;

FaitsConnus faits_connus(app::Appli& appli) {
    const miroir::ListeFaits liste = miroir::lire_faits(appli);
    FaitsConnus faits;
    for (const miroir::Fait& fait : *liste) {
        if (miroir::est_delie(fait)) {
            faits.erase(fait.chemin);
        } else {
            faits.insert_or_assign(fait.chemin, FaitConnu{fait.taille, fait.modifie, fait.fichier});
        }
    }
    return faits;
}

// A file of the batch that is on the service as the mirror just recorded it, at the size and
// time it has now: where a vanished file may have gone when the mirror's pass uploaded it as a
// new file before the batch was sorted.
struct DejaMonte {
    fs::path chemin;
    std::uint64_t taille = 0;
    std::uint64_t modifie = 0;
    std::string fichier;
    std::optional<std::string> empreinte; // computed only when a vanished file has its size
};

// The snapshot's file keys in byte order: the keys at or under a folder, and the entries of one
// folder, are then ranges instead of a walk through the whole map for every path.
class IndexCles {
public:
    explicit IndexCles(const registre::Fichiers& fichiers) {
        cles_.reserve(fichiers.size());
        for (const auto& e : fichiers) {
            cles_.push_back(&e);
        }
        std::sort(cles_.begin(), cles_.end(),
                  [](Entree* a, Entree* b) { return a->first < b->first; });
    }

    // `dossier` itself (when it is a key), then the keys below it, in byte order.
    template <class F> void sous(std::string_view dossier, F&& f) const {
        const auto propre = sans_separateur_final(dossier);
        const auto exact = premier_pas_avant(propre);
        if (exact != cles_.end() && (*exact)->first == propre) {
            if (!f(**exact)) {
                return;
            }
        }
        const auto prefixe = std::string(propre) + '/';
        for (auto it = premier_pas_avant(prefixe); it != cles_.end(); ++it) {
            if (!std::string_view((*it)->first).starts_with(prefixe)) {
                break;
            }
            if (!f(**it)) {
                return;
            }
        }
    }

    bool quelque_chose_sous(std::string_view dossier) const {
        bool trouve = false;
        sous(dossier, [&](Entree&) {
            trouve = true;
            return false;
        });
        return trouve;
    }

    // The keys that lie directly in `dossier`.
    template <class F> void dans(std::string_view dossier, F&& f) const {
        const auto prefixe = std::string(sans_separateur_final(dossier)) + '/';
        for (auto it = premier_pas_avant(prefixe); it != cles_.end(); ++it) {
            const std::string_view cle = (*it)->first;
            if (!cle.starts_with(prefixe)) {
                break;
            }
            if (cle.find('/', prefixe.size()) == std::string_view::npos && !f(**it)) {
                return;
            }
        }
    }

private:
    static std::string_view sans_separateur_final(std::string_view t) {
        while (t.size() > 1 && t.back() == '/') {
            t.remove_suffix(1);
        }
        return t;
    }
    std::vector<Entree*>::const_iterator premier_pas_avant(std::string_view cle) const {
        return std::lower_bound(cles_.begin(), cles_.end(), cle,
                                [](Entree* e, std::string_view c) { return e->first < c; });
    }

    std::vector<Entree*> cles_;
};

struct Tri {
    app::Appli& appli;
    const fs::path& racine;
    const registre::Registre& registre;
    const IndexCles& index;
    const FaitsConnus& faits;
    std::unordered_set<std::string> vus;
    std::vector<Disparu> disparus;
    std::vector<Nouveau> nouveaux;
    std::vector<fs::path> modifies;
    std::size_t elements_parcourus = 0;
    std::vector<DejaMonte> deja_montes;
    // Per folder a new file came to, its registered keys by folded name (composed, lower case),
    // in byte order: each folder's keys are folded once per batch, not once per new file.
    std::unordered_map<std::string, std::unordered_map<std::string, std::vector<Entree*>>> plies;

    const std::vector<Entree*>* meme_nom_plie(const std::string& parent, std::string_view nom) {
        auto [it, neuf] = plies.try_emplace(parent);
        if (neuf) {
            const auto prefixe = parent.size() + 1;
            index.dans(parent, [&](Entree& e) {
                const std::string_view a_soi = std::string_view(e.first).substr(prefixe);
                it->second[texte::minuscules(texte::composer(a_soi))].push_back(&e);
                return true;
            });
        }
        const auto trouve = it->second.find(texte::minuscules(texte::composer(nom)));
        return trouve == it->second.end() ? nullptr : &trouve->second;
    }

    // A record of the mirror journal counts only while the file there is as it was recorded.
    const FaitConnu* fait_a_jour(const std::string& texte, const EntreeDisque& etat) const {
        const auto it = faits.find(texte);
        if (it == faits.end() || it->second.taille != etat.taille ||
            it->second.modifie != etat.modifie) {
            return nullptr;
        }
        return &it->second;
    }

    // A registered file, there as the registry knows it: one the mirror just uploaded (one
    // version, sent from here, its journal record the same file) may be where a vanished file
    // went.
    void enregistre_inchange(const fs::path& f, Entree& e, const EntreeDisque& etat) {
        const auto& fiche = e.second;
        if (fiche.origine != "poste" || fiche.version > 1 || fiche.fichier.empty()) {
            return;
        }
        const FaitConnu* fait = fait_a_jour(e.first, etat);
        if (fait == nullptr || fait->fichier != fiche.fichier) {
            return;
        }
        deja_montes.push_back(
            {f, etat.taille, etat.modifie, fiche.fichier,
             fiche.empreinte.empty() ? std::nullopt : std::optional(fiche.empreinte)});
    }

    void noter_illisible(const fs::path& chemin, const std::error_code& ec) {
        journal::noter(appli,
                       fmt::format("suivi du Mac : « {} » n'a pas pu être examiné ({}), laissé",
                                   chemins::texte_de(chemin), ec.message()));
    }

    static Disparu disparu(Entree& e) {
        return {fs::path(e.first), e.second.fichier, e.second.empreinte, e.second.taille};
    }

    // P vanished: every key at or under it that is not there either.
    void disparition(const fs::path& p) {
        const auto texte = registre::cle_de(p);
        index.sous(texte, [&](Entree& e) {
            if (!vus.insert(e.first).second) {
                return true;
            }
            // Another key is gone only by its own look at the disk: P's says nothing of a
            // name that merely reads like it.
            if (e.first != p.native()) {
                const auto etat = plateforme::examiner_entree(fs::path(e.first));
                if (etat) {
                    return true;
                }
                if (!absent(etat.error())) {
                    noter_illisible(fs::path(e.first), etat.error());
                    return true;
                }
            }
            disparus.push_back(disparu(e));
            return true;
        });
    }

    // The registered files under the folder P, which is there, that are not: each is vanished.
    // Those that are there are left to the walk.
    void disparus_sous(const fs::path& p) {
        const auto texte = registre::cle_de(p);
        index.sous(texte, [&](Entree& e) {
            if (e.first == texte || vus.contains(e.first)) {
                return true;
            }
            const auto etat = plateforme::examiner_entree(fs::path(e.first));
            if (etat) {
                if (etat->genre == EntreeDisque::Genre::fichier &&
                    etat->taille == e.second.taille && etat->modifie == e.second.modifie) {
                    enregistre_inchange(fs::path(e.first), e, *etat);
                }
                return true;
            }
            if (!absent(etat.error())) {
                noter_illisible(fs::path(e.first), etat.error());
                return true;
            }
            vus.insert(e.first);
            disparus.push_back(disparu(e));
            return true;
        });
    }

    // A registered file of the same folder that this new file replaces by a change of letter
    // case or of composition only. The names only point at the candidate: it is gone when its
    // own path is not there, never because a listing of its folder misses it (a folder one may
    // search but not list misses everything) nor because another name reads like it. The key is
    // then marked seen: the old path also comes as vanished, and it must give one `Disparu`, not
    // two.
    void changement_de_casse(const fs::path& f, const std::string& texte) {
        if (!f.has_parent_path()) {
            return;
        }
        std::string parent = registre::cle_de(f.parent_path());
        while (parent.size() > 1 && parent.back() == '/') {
            parent.pop_back();
        }
        if (!std::string_view(texte).starts_with(parent + '/')) {
            return; // no key of that folder can read like it
        }
        // The folded names only narrow the keys to look at; the comparison of the whole paths
        // decides, as before.
        const auto* proches =
            meme_nom_plie(parent, std::string_view(texte).substr(parent.size() + 1));
        if (proches == nullptr) {
            return;
        }
        for (Entree* cle : *proches) {
            Entree& e = *cle;
            if (e.first == texte || vus.contains(e.first) || !texte::meme_nom(e.first, texte)) {
                continue;
            }
            const auto etat = plateforme::examiner_entree(fs::path(e.first));
            if (etat || !absent(etat.error())) {
                continue;
            }
            vus.insert(e.first);
            disparus.push_back(disparu(e));
            return;
        }
    }

    void examiner_fichier(const fs::path& f, const EntreeDisque& etat) {
        auto texte = registre::cle_de(f);
        if (!vus.insert(texte).second) {
            return;
        }
        if (const auto it = registre.fichiers.find(texte); it != registre.fichiers.end()) {
            if (it->second.taille != etat.taille || it->second.modifie != etat.modifie) {
                modifies.push_back(f);
            } else {
                enregistre_inchange(f, *it, etat);
            }
            return;
        }
        if (const FaitConnu* fait = fait_a_jour(texte, etat)) {
            if (!fait->fichier.empty() && fait->fichier != "vide") {
                deja_montes.push_back({f, etat.taille, etat.modifie, fait->fichier, std::nullopt});
            }
            return;
        }
        changement_de_casse(f, texte);
        auto empreinte = empreinte::calculer(f, etat.taille);
        nouveaux.push_back({f, etat.taille, empreinte.value_or(std::string()), etat.modifie});
    }

    void parcourir(const fs::path& depart) {
        std::vector<fs::path> pile{depart};
        while (!pile.empty()) {
            const fs::path q = std::move(pile.back());
            pile.pop_back();
            ++elements_parcourus;
            const auto etat = plateforme::examiner_entree(q);
            if (!etat) {
                continue;
            }
            if (etat->genre == EntreeDisque::Genre::dossier) {
                std::error_code ec;
                fs::directory_iterator it(q, ec);
                for (const fs::directory_iterator fin; !ec && it != fin; it.increment(ec)) {
                    if (!nom_a_ignorer(it->path())) {
                        pile.push_back(it->path());
                    }
                }
                // What a folder that cannot be listed holds is unknown for this batch: nothing
                // in it is gone or new for want of a listing, its files count only as paths of
                // their own.
                if (ec && !absent(ec)) {
                    noter_illisible(q, ec);
                }
            } else if (etat->genre != EntreeDisque::Genre::lien && etat->taille != 0) {
                examiner_fichier(q, *etat);
            }
        }
    }

    void classer(const fs::path& p) {
        if (!chemins::commence_par(p, racine) || nom_a_ignorer(p)) {
            return;
        }
        const auto etat = plateforme::examiner_entree(p);
        if (!etat) {
            if (absent(etat.error())) {
                disparition(p);
            } else {
                // An unreadable path is no deletion: it is left for a later batch.
                noter_illisible(p, etat.error());
            }
            return;
        }
        // A folder renamed or moved away and another made under its old name come as the two
        // folders only, never as the files that went with the first one nor as those made in
        // the second before its watch began: the registered files under it that are not there
        // any more are vanished, and what it holds now is walked like a new folder's.
        if (etat->genre == EntreeDisque::Genre::dossier &&
            index.quelque_chose_sous(registre::cle_de(p))) {
            disparus_sous(p);
        }
        parcourir(p);
    }
};

// The new files of the batch with a fingerprint, by content, and within a content by folder
// (compared as `chemins::meme_chemin` does, component by component), by folder and name and by
// name, each group in the order found. A group keeps the place of its first free file, which only
// moves forward as files are paired: the pairing's choice costs no scan of the others.
class Candidats {
public:
    Candidats(const std::vector<Nouveau>& nouveaux, const std::vector<bool>& apparie)
        : apparie_(apparie) {
        for (std::size_t i = 0; i < nouveaux.size(); ++i) {
            const auto& n = nouveaux[i];
            if (n.empreinte.empty()) {
                continue;
            }
            const auto contenu = cle_contenu(n.taille, n.empreinte);
            const auto dossier = cle_dossier(n.chemin);
            const std::string nom = n.chemin.filename().native();
            tous_[contenu].indices.push_back(i);
            par_dossier_[contenu + '\0' + dossier].indices.push_back(i);
            par_place_[contenu + '\0' + dossier + '\0' + nom].indices.push_back(i);
            par_nom_[contenu + '\0' + nom].indices.push_back(i);
        }
    }

    // The new file that the vanished file `d` (with a fingerprint) pairs with, if any.
    std::optional<std::size_t> choisir(const Disparu& d) {
        const auto contenu = cle_contenu(d.taille, d.empreinte);
        if (!tous_.contains(contenu)) {
            return std::nullopt;
        }
        const auto dossier = cle_dossier(d.chemin);
        const std::string nom = d.chemin.filename().native();
        if (auto i = premier_libre(par_place_, contenu + '\0' + dossier + '\0' + nom)) {
            return i;
        }
        if (auto i = premier_libre(par_dossier_, contenu + '\0' + dossier)) {
            return i;
        }
        if (auto i = premier_libre(par_nom_, contenu + '\0' + nom)) {
            return i;
        }
        return premier_libre(tous_, contenu);
    }

private:
    struct Groupe {
        std::vector<std::size_t> indices;
        std::size_t premier = 0;
    };
    using Groupes = std::unordered_map<std::string, Groupe>;

    static std::string cle_contenu(std::uint64_t taille, const std::string& empreinte) {
        return fmt::format("{}:{}", taille, empreinte);
    }
    // The components of the file's folder, each ended by a NUL, which no component holds.
    static std::string cle_dossier(const fs::path& chemin) {
        std::string cle;
        const auto dossier = chemin.parent_path();
        for (const auto c : chemins::composants(dossier)) {
            cle.append(c);
            cle.push_back('\0');
        }
        return cle;
    }

    std::optional<std::size_t> premier_libre(Groupes& groupes, const std::string& cle) {
        const auto it = groupes.find(cle);
        if (it == groupes.end()) {
            return std::nullopt;
        }
        auto& g = it->second;
        while (g.premier < g.indices.size() && apparie_[g.indices[g.premier]]) {
            ++g.premier;
        }
        if (g.premier == g.indices.size()) {
            return std::nullopt;
        }
        return g.indices[g.premier];
    }

    const std::vector<bool>& apparie_;
    Groupes tous_;
    Groupes par_dossier_;
    Groupes par_place_;
    Groupes par_nom_;
};

// Rank of a new place against the old one, as the pairing ranks: same folder first, then same
// name.
int rang_de_place(const fs::path& ancien, const fs::path& nouveau) {
    const bool autre_dossier = !chemins::meme_chemin(nouveau.parent_path(), ancien.parent_path());
    const bool autre_nom = nouveau.filename().native() != ancien.filename().native();
    return (autre_dossier ? 2 : 0) + (autre_nom ? 1 : 0);
}

// The deletions that are moves the mirror already uploaded: a vanished file with a fingerprint,
// and a file of the batch of its size, last-write second (a move keeps it) and fingerprint that
// the mirror just put on the service as another service file of the same project, which no other
// registered path stands for.
void reprendre_deja_montes(TriLot& lot, std::vector<DejaMonte>& deja) {
    if (deja.empty() || lot.disparus.empty()) {
        return;
    }
    std::unordered_set<std::uint64_t> tailles;
    for (const auto& d : lot.disparus) {
        if (!d.empreinte.empty() && !d.fichier.empty()) {
            tailles.insert(d.taille);
        }
    }
    std::erase_if(deja, [&tailles](const DejaMonte& c) { return !tailles.contains(c.taille); });
    if (deja.empty()) {
        return;
    }
    const registre::Registre& registre = *lot.registre;
    std::unordered_map<std::string, std::size_t> usages;
    for (const auto& c : deja) {
        usages.emplace(c.fichier, 0);
    }
    for (const auto& [cle, fiche] : registre.fichiers) {
        if (const auto it = usages.find(fiche.fichier); it != usages.end()) {
            ++it->second;
        }
    }
    std::vector<bool> pris(deja.size(), false);
    std::vector<Disparu> restants;
    for (auto& d : lot.disparus) {
        std::optional<std::size_t> choisi;
        const auto fiche = registre.fichiers.find(registre::cle_de(d.chemin));
        if (!d.empreinte.empty() && !d.fichier.empty() && fiche != registre.fichiers.end()) {
            const auto projet = projet_du_chemin(registre.projets, d.chemin);
            int meilleur = 4;
            for (std::size_t i = 0; projet && i < deja.size(); ++i) {
                auto& c = deja[i];
                if (pris[i] || c.taille != d.taille || c.modifie != fiche->second.modifie ||
                    c.fichier == d.fichier) {
                    continue;
                }
                // The mirror's file stands for this path alone (a registered one, for itself).
                const bool enregistre = registre.fichiers.contains(registre::cle_de(c.chemin));
                if (usages[c.fichier] != (enregistre ? 1U : 0U)) {
                    continue;
                }
                const auto la = projet_du_chemin(registre.projets, c.chemin);
                if (!la || la->second != projet->second) {
                    continue;
                }
                if (!c.empreinte) {
                    c.empreinte = empreinte::calculer(c.chemin, c.taille).value_or(std::string());
                }
                if (c.empreinte->empty() || *c.empreinte != d.empreinte) {
                    continue;
                }
                const int rang = rang_de_place(d.chemin, c.chemin);
                if (rang < meilleur) {
                    meilleur = rang;
                    choisi = i;
                }
            }
        }
        if (!choisi) {
            restants.push_back(std::move(d));
            continue;
        }
        pris[*choisi] = true;
        lot.reprises.push_back(
            {{d.fichier, d.chemin, deja[*choisi].chemin}, deja[*choisi].fichier});
    }
    lot.disparus = std::move(restants);
}

} // namespace

bool nom_a_ignorer(const fs::path& chemin) {
    auto nom = chemins::nom_fichier(chemin);
    // A name that is not UTF-8 is tested as its text, invalid bytes replaced: the marks looked
    // for (a leading ".", "._", ".velkpart", ...) are plain ASCII, which that text keeps.
    if (nom.empty() && !texte::est_utf8(chemin.filename().native())) {
        nom = chemins::texte_de(chemin.filename());
    }
    if (miroir::nom_a_ignorer(nom)) {
        return true;
    }
    if (rendu::chemin_fabrique(chemin)) {
        return true;
    }
    return !nom.empty() && nom.front() == '.';
}

TriLot trier_lot(app::Appli& appli, const fs::path& racine, const std::vector<fs::path>& chemins,
                 socle::horloge::Instant debut) {
    TriLot lot;
    lot.chemins = chemins.size();
    lot.registre = registre::lire(appli);
    lot.racine = racine;
    if (const auto raison = racine_illisible(racine, lot.registre.get())) {
        lot.racine_illisible = true;
        journal::noter(appli, fmt::format("suivi du Mac : dossier suivi « {} » illisible ({}), "
                                          "lot de {} chemins laissé",
                                          chemins::texte_de(racine), *raison, chemins.size()));
        return lot;
    }
    const FaitsConnus faits = faits_connus(appli);
    if (socle::horloge::maintenant() - debut > SEUIL_LENTEUR) {
        journal::noter(appli, fmt::format("lenteur : suivi du Mac, lecture du registre et des "
                                          "faits {:.1f} s ({} chemins)",
                                          secondes_depuis(debut), chemins.size()));
    }

    const IndexCles index(lot.registre->fichiers);
    Tri tri{appli, racine, *lot.registre, index, faits, {}, {}, {}, {}, 0, {}, {}};
    for (const auto& p : chemins) {
        // What the program itself moves there right now is not the user's doing.
        if (!rangement::chemin_retenu(p)) {
            tri.classer(p);
        }
    }
    lot.elements_parcourus = tri.elements_parcourus;
    if (socle::horloge::maintenant() - debut > SEUIL_LENTEUR) {
        journal::noter(appli,
                       fmt::format("lenteur : suivi du Mac, tri de {} chemins ({} éléments "
                                   "parcourus) {:.1f} s",
                                   chemins.size(), tri.elements_parcourus, secondes_depuis(debut)));
    }

    // Pairing: a vanished file takes the first free new file of its content (size, fingerprint)
    // in the order found, same folder and name first, then same folder, then same name.
    std::vector<bool> apparie(tri.nouveaux.size(), false);
    Candidats candidats(tri.nouveaux, apparie);
    for (auto& d : tri.disparus) {
        const std::optional<std::size_t> choisi =
            d.empreinte.empty() ? std::nullopt : candidats.choisir(d);
        if (!choisi) {
            lot.disparus.push_back(std::move(d));
            continue;
        }
        apparie[*choisi] = true;
        const auto& n = tri.nouveaux[*choisi];
        lot.paires.push_back({d.fichier, d.chemin, n.chemin, std::pair{n.taille, n.modifie}});
    }
    for (std::size_t i = 0; i < tri.nouveaux.size(); ++i) {
        if (!apparie[i]) {
            lot.nouveaux.push_back(std::move(tri.nouveaux[i]));
        }
    }
    lot.modifies = std::move(tri.modifies);
    reprendre_deja_montes(lot, tri.deja_montes);
    return lot;
}

} // namespace velk::suivi_mac
