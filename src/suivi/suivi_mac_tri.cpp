// Sorting one batch of local changes: what vanished, what is new, what changed, and which new
// file is a vanished one under another name or in another folder.

#include "suivi/suivi_mac.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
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

    // The walk from a path of the batch, whose look at the disk is already taken.
    void parcourir(const fs::path& depart, const EntreeDisque& etat_depart) {
        std::vector<fs::path> pile;
        ++elements_parcourus;
        visiter(depart, etat_depart, pile);
        while (!pile.empty()) {
            const fs::path q = std::move(pile.back());
            pile.pop_back();
            ++elements_parcourus;
            const auto etat = plateforme::examiner_entree(q);
            if (etat) {
                visiter(q, *etat, pile);
            }
        }
    }

    void visiter(const fs::path& q, const EntreeDisque& etat, std::vector<fs::path>& pile) {
        if (etat.genre == EntreeDisque::Genre::dossier) {
            std::error_code ec;
            fs::directory_iterator it(q, ec);
            for (const fs::directory_iterator fin; !ec && it != fin; it.increment(ec)) {
                if (!nom_a_ignorer(it->path())) {
                    pile.push_back(it->path());
                }
            }
            // What a folder that cannot be listed holds is unknown for this batch: nothing in
            // it is gone or new for want of a listing, its files count only as paths of their
            // own.
            if (ec && !absent(ec)) {
                noter_illisible(q, ec);
            }
        } else if (etat.genre != EntreeDisque::Genre::lien && etat.taille != 0) {
            examiner_fichier(q, etat);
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
        parcourir(p, *etat);
    }
};

// The hash of a key that hashes its own fields.
template <class Cle> struct Hache {
    std::size_t operator()(const Cle& c) const noexcept { return c.hache(); }
};
std::size_t melanger(std::size_t a, std::size_t b) {
    return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

// New places of files sorted into groups (a content, ...), each group in the order its files were
// added, to choose for an old place the earliest free one of the best rank: same folder (compared
// as `chemins::meme_chemin` does, component by component) and same name, then same folder, then
// same name, then any. Each list keeps its first free entry, which only moves forward as entries
// are taken: a choice costs no scan of the taken ones. The paths added must outlive the index.
class Places {
public:
    static constexpr std::uint32_t AUCUN = UINT32_MAX;

    explicit Places(std::size_t n) {
        for (auto& s : suivants_) {
            s.assign(n, AUCUN);
        }
    }

    void ajouter(std::uint32_t groupe, const fs::path& chemin, std::size_t indice) {
        const auto i = static_cast<std::uint32_t>(indice);
        const std::uint64_t dossier = lier(groupe, dossier_nouveau(chemin));
        const std::string_view nom = nom_de(chemin);
        allonger(tous_[groupe], suivants_[0], i);
        allonger(par_dossier_[dossier], suivants_[1], i);
        allonger(par_place_[{dossier, nom}], suivants_[2], i);
        allonger(par_nom_[{groupe, nom}], suivants_[3], i);
    }

    // `pris(i)`: the entry is taken for good; `ecarte(i)`: it may not go to this old place.
    template <class Pris, class Ecarte>
    std::optional<std::size_t> choisir(std::uint32_t groupe, const fs::path& ancien, Pris&& pris,
                                       Ecarte&& ecarte) {
        const std::string_view nom = nom_de(ancien);
        if (const auto dossier = dossier_ancien(ancien)) {
            const std::uint64_t cle = lier(groupe, *dossier);
            if (auto i = premier(par_place_, Place{cle, nom}, suivants_[2], pris, ecarte)) {
                return i;
            }
            if (auto i = premier(par_dossier_, cle, suivants_[1], pris, ecarte)) {
                return i;
            }
        }
        if (auto i = premier(par_nom_, Place{groupe, nom}, suivants_[3], pris, ecarte)) {
            return i;
        }
        return premier(tous_, groupe, suivants_[0], pris, ecarte);
    }

private:
    struct Liste {
        std::uint32_t tete = AUCUN;  // the first entry not taken (as far as known)
        std::uint32_t queue = AUCUN; // the last entry added
    };
    struct Place {
        std::uint64_t cle = 0;
        std::string_view nom;
        bool operator==(const Place&) const = default;
        std::size_t hache() const noexcept {
            return melanger(std::hash<std::uint64_t>{}(cle), std::hash<std::string_view>{}(nom));
        }
    };

    static std::uint64_t lier(std::uint32_t groupe, std::uint32_t dossier) {
        return (static_cast<std::uint64_t>(groupe) << 32U) | dossier;
    }
    // The file name as `filename()` gives it on POSIX, and the text before it, as views.
    static std::string_view nom_de(const fs::path& chemin) {
        const std::string_view t = chemin.native();
        const auto fin = t.rfind('/');
        return fin == std::string_view::npos ? t : t.substr(fin + 1);
    }
    static std::string_view avant_le_nom(const fs::path& chemin) {
        const std::string_view t = chemin.native();
        const auto fin = t.rfind('/');
        return fin == std::string_view::npos ? std::string_view() : t.substr(0, fin + 1);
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
    // A folder's number by its components, its text met before mapped to it at once.
    std::uint32_t dossier_nouveau(const fs::path& chemin) {
        const auto texte = avant_le_nom(chemin);
        if (const auto it = par_texte_.find(texte); it != par_texte_.end()) {
            return it->second;
        }
        const auto [it, neuf] = dossiers_.try_emplace(cle_dossier(chemin),
                                                      static_cast<std::uint32_t>(dossiers_.size()));
        par_texte_.emplace(texte, it->second);
        return it->second;
    }
    std::optional<std::uint32_t> dossier_ancien(const fs::path& chemin) const {
        if (const auto it = par_texte_.find(avant_le_nom(chemin)); it != par_texte_.end()) {
            return it->second;
        }
        if (const auto it = dossiers_.find(cle_dossier(chemin)); it != dossiers_.end()) {
            return it->second;
        }
        return std::nullopt; // no new place lies in that folder
    }

    static void allonger(Liste& l, std::vector<std::uint32_t>& suivants, std::uint32_t i) {
        if (l.queue == AUCUN) {
            l.tete = i;
        } else {
            suivants[l.queue] = i;
        }
        l.queue = i;
    }
    template <class Table, class Cle, class Pris, class Ecarte>
    static std::optional<std::size_t> premier(Table& table, const Cle& cle,
                                              const std::vector<std::uint32_t>& suivants,
                                              Pris& pris, Ecarte& ecarte) {
        const auto it = table.find(cle);
        if (it == table.end()) {
            return std::nullopt;
        }
        auto& l = it->second;
        while (l.tete != AUCUN && pris(l.tete)) {
            l.tete = suivants[l.tete];
        }
        for (auto i = l.tete; i != AUCUN; i = suivants[i]) {
            if (!pris(i) && !ecarte(i)) {
                return i;
            }
        }
        return std::nullopt;
    }

    std::array<std::vector<std::uint32_t>, 4> suivants_;
    std::unordered_map<std::uint32_t, Liste> tous_;
    std::unordered_map<std::uint64_t, Liste> par_dossier_;
    std::unordered_map<Place, Liste, Hache<Place>> par_place_;
    std::unordered_map<Place, Liste, Hache<Place>> par_nom_;
    std::unordered_map<std::string, std::uint32_t> dossiers_;
    std::unordered_map<std::string_view, std::uint32_t> par_texte_;
};

// A content: a size and a fingerprint.
struct Contenu {
    std::uint64_t taille = 0;
    std::string_view empreinte;
    bool operator==(const Contenu&) const = default;
    std::size_t hache() const noexcept {
        return melanger(std::hash<std::uint64_t>{}(taille),
                        std::hash<std::string_view>{}(empreinte));
    }
};

// The new files of the batch with a fingerprint that some vanished file of the batch has, by
// content, each content's files by place in the order found.
class Candidats {
public:
    Candidats(const std::vector<Nouveau>& nouveaux, const std::vector<Disparu>& disparus)
        : places_(nouveaux.size()) {
        std::unordered_set<Contenu, Hache<Contenu>> voulus;
        for (const auto& d : disparus) {
            if (!d.empreinte.empty()) {
                voulus.insert({d.taille, d.empreinte});
            }
        }
        if (voulus.empty()) {
            return;
        }
        for (std::size_t i = 0; i < nouveaux.size(); ++i) {
            const auto& n = nouveaux[i];
            const Contenu contenu{n.taille, n.empreinte};
            if (n.empreinte.empty() || !voulus.contains(contenu)) {
                continue;
            }
            const auto [it, neuf] =
                contenus_.try_emplace(contenu, static_cast<std::uint32_t>(contenus_.size()));
            places_.ajouter(it->second, n.chemin, i);
        }
    }

    // The new file that the vanished file `d` (with a fingerprint) pairs with, if any.
    std::optional<std::size_t> choisir(const Disparu& d, const std::vector<bool>& apparie) {
        const auto it = contenus_.find(Contenu{d.taille, d.empreinte});
        if (it == contenus_.end()) {
            return std::nullopt;
        }
        return places_.choisir(
            it->second, d.chemin, [&apparie](std::size_t i) { return apparie[i]; },
            [](std::size_t) { return false; });
    }

private:
    Places places_;
    std::unordered_map<Contenu, std::uint32_t, Hache<Contenu>> contenus_;
};

// Where a vanished file may have gone among the mirror's files: its size, its registered
// last-write second (a move keeps it), its project and its fingerprint.
struct Lieu {
    std::uint64_t taille = 0;
    std::uint64_t modifie = 0;
    std::string_view projet;
    std::string_view empreinte; // empty while only the first three are looked for
    bool operator==(const Lieu&) const = default;
    std::size_t hache() const noexcept {
        return melanger(
            melanger(std::hash<std::uint64_t>{}(taille), std::hash<std::uint64_t>{}(modifie)),
            melanger(std::hash<std::string_view>{}(projet),
                     std::hash<std::string_view>{}(empreinte)));
    }
};

// The deletions that are moves the mirror already uploaded: a vanished file with a fingerprint,
// and a file of the batch of its size, last-write second (a move keeps it) and fingerprint that
// the mirror just put on the service as another service file of the same project, which no other
// registered path stands for. Among several, the same folder and name first, then the same
// folder, then the same name, each time the first found.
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

    // The project of each vanished file that may be a move, and its registered second.
    std::vector<std::optional<std::string>> projets_disparus(lot.disparus.size());
    std::vector<std::uint64_t> modifies_disparus(lot.disparus.size(), 0);
    std::unordered_set<Lieu, Hache<Lieu>> voulus;
    for (std::size_t j = 0; j < lot.disparus.size(); ++j) {
        const auto& d = lot.disparus[j];
        if (d.empreinte.empty() || d.fichier.empty()) {
            continue;
        }
        const auto fiche = registre.fichiers.find(registre::cle_de(d.chemin));
        if (fiche == registre.fichiers.end()) {
            continue;
        }
        if (const auto projet = projet_du_chemin(registre.projets, d.chemin)) {
            projets_disparus[j] = projet->second;
            modifies_disparus[j] = fiche->second.modifie;
            voulus.insert({d.taille, fiche->second.modifie, *projets_disparus[j], {}});
        }
    }
    // The mirror's files that may take a vanished file's place, by where they stand. One whose
    // service file stands for another path too (a registered one: for another than itself), or
    // that lies in no project, never does; a fingerprint is computed only for a file that some
    // vanished file may be.
    std::vector<std::optional<std::string>> projets_deja(deja.size());
    Places places(deja.size());
    std::unordered_map<Lieu, std::uint32_t, Hache<Lieu>> lieux;
    for (std::size_t i = 0; i < deja.size(); ++i) {
        auto& c = deja[i];
        const bool enregistre = registre.fichiers.contains(registre::cle_de(c.chemin));
        if (usages[c.fichier] != (enregistre ? 1U : 0U)) {
            continue;
        }
        const auto la = projet_du_chemin(registre.projets, c.chemin);
        if (!la) {
            continue;
        }
        projets_deja[i] = la->second;
        if (!voulus.contains({c.taille, c.modifie, *projets_deja[i], {}})) {
            continue;
        }
        if (!c.empreinte) {
            c.empreinte = empreinte::calculer(c.chemin, c.taille).value_or(std::string());
        }
        if (c.empreinte->empty()) {
            continue;
        }
        const auto [it, neuf] =
            lieux.try_emplace(Lieu{c.taille, c.modifie, *projets_deja[i], *c.empreinte},
                              static_cast<std::uint32_t>(lieux.size()));
        places.ajouter(it->second, c.chemin, i);
    }

    std::vector<bool> pris(deja.size(), false);
    std::vector<Disparu> restants;
    for (std::size_t j = 0; j < lot.disparus.size(); ++j) {
        auto& d = lot.disparus[j];
        std::optional<std::size_t> choisi;
        if (projets_disparus[j]) {
            const auto it =
                lieux.find(Lieu{d.taille, modifies_disparus[j], *projets_disparus[j], d.empreinte});
            if (it != lieux.end()) {
                choisi = places.choisir(
                    it->second, d.chemin, [&pris](std::size_t i) { return pris[i]; },
                    [&](std::size_t i) { return deja[i].fichier == d.fichier; });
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
    Candidats candidats(tri.nouveaux, tri.disparus);
    for (auto& d : tri.disparus) {
        const std::optional<std::size_t> choisi =
            d.empreinte.empty() ? std::nullopt : candidats.choisir(d, apparie);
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
