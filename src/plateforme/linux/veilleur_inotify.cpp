// Recursive folder watch on inotify: one watch per folder, added for folders as they appear.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "plateforme/remplacements.hpp"
#include "plateforme/veilleur.hpp"
#include "socle/nom_fil.hpp"

namespace velk::plateforme {

namespace {

namespace fs = std::filesystem;
using horloge = std::chrono::steady_clock;

constexpr std::uint32_t MASQUE = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                 IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF |
                                 IN_MOVE_SELF | IN_EXCL_UNLINK | IN_ONLYDIR;

// The two halves of a rename come one after the other; a lone first half means the item left the
// watched folders.
constexpr auto ATTENTE_MOITIE = std::chrono::milliseconds(20);
constexpr auto AGE_MAX_MOITIE = std::chrono::milliseconds(100);

bool sous_texte(std::string_view c, std::string_view b) {
    if (c.size() < b.size() || c.compare(0, b.size(), b) != 0) {
        return false;
    }
    return c.size() == b.size() || b.ends_with('/') || c[b.size()] == '/';
}

bool sous(const fs::path& chemin, const fs::path& base) {
    return sous_texte(chemin.native(), base.native());
}

ErreurVeille erreur_ajout(int code, const fs::path& chemin) {
    if (code == ENOSPC) {
        return {ErreurVeille::Genre::limite_atteinte,
                "limite du système atteinte : trop de dossiers veillés", chemin};
    }
    return {ErreurVeille::Genre::autre,
            fmt::format("dossier impossible à veiller ({})", std::strerror(code)), chemin};
}

// "/a/b/" and "/a/./b" name the root "/a/b".
fs::path normal(const fs::path& chemin) {
    auto n = chemin.lexically_normal();
    if (!n.has_filename() && n.has_parent_path() && n != n.root_path()) {
        n = n.parent_path();
    }
    return n;
}

struct Racine {
    fs::path chemin;
    bool recursif = true;
};

struct Moitie {
    fs::path chemin;
    bool dossier = false;
    horloge::time_point quand;
    int wd = -1; // the watch of the folder it left, and its name there
    std::string nom;
};

// A watched folder: the watch of the folder that holds it and its name there, or, for a root and
// for a folder whose holder has no watch, its whole path. A path is rebuilt from its holders when
// an event names it, so that a watch costs its name rather than its path.
struct Surveille {
    int wd = -1;
    int parent = -1;
    int enfants = 0;         // the entries whose holder it is
    std::uint32_t debut = 0; // its name in the table's names
    std::uint32_t longueur = 0;
};

// The watched folders by watch, in one array sorted by watch (the system numbers new watches
// upwards, so they are added at the end) with their names one after the other in one text: a
// watch costs its entry and its name, without a node or a text of its own. A forgotten entry
// stays in place, marked, until they are a third of the array.
class TableSurveilles {
public:
    Surveille* trouver(int wd) {
        const auto it = place(wd);
        return it != entrees_.end() && it->wd == wd && it->parent != MORT ? &*it : nullptr;
    }
    const Surveille* trouver(int wd) const {
        return const_cast<TableSurveilles*>(this)->trouver(wd);
    }
    bool contient(int wd) const { return trouver(wd) != nullptr; }

    // The entry of `wd`, made (without a holder or a name) when there was none; true when made.
    // Moves the other entries: no pointer to one stays valid.
    std::pair<Surveille*, bool> poser(int wd) {
        auto it = place(wd);
        if (it != entrees_.end() && it->wd == wd) {
            if (it->parent != MORT) {
                return {&*it, false};
            }
            --morts_;
        } else {
            it = entrees_.insert(it, Surveille{});
        }
        *it = Surveille{};
        it->wd = wd;
        return {&*it, true};
    }

    void oter(Surveille& s) {
        noms_morts_ += s.longueur;
        s.parent = MORT;
        s.longueur = 0;
        ++morts_;
        if (morts_ > 64 && morts_ * 3 > entrees_.size()) {
            std::erase_if(entrees_, [](const Surveille& e) { return e.parent == MORT; });
            morts_ = 0;
        }
    }

    // A view into the table: valid until the next `nommer`.
    std::string_view nom(const Surveille& s) const { return {noms_.data() + s.debut, s.longueur}; }

    // `texte` must not be a view into the table.
    void nommer(Surveille& s, std::string_view texte) {
        if (texte.size() <= s.longueur) {
            noms_morts_ += s.longueur - texte.size();
            std::copy(texte.begin(), texte.end(), noms_.begin() + s.debut);
            s.longueur = static_cast<std::uint32_t>(texte.size());
            return;
        }
        noms_morts_ += s.longueur;
        s.longueur = 0;
        if (noms_morts_ > 4096 && noms_morts_ * 2 > noms_.size()) {
            tasser_noms();
        }
        s.debut = static_cast<std::uint32_t>(noms_.size());
        s.longueur = static_cast<std::uint32_t>(texte.size());
        noms_.append(texte);
    }

    // Calls `f(Surveille&)` for each entry in use.
    template <class F> void pour_chaque(const F& f) {
        for (auto& e : entrees_) {
            if (e.parent != MORT) {
                f(e);
            }
        }
    }
    template <class F> void pour_chaque(const F& f) const {
        for (const auto& e : entrees_) {
            if (e.parent != MORT) {
                f(e);
            }
        }
    }

private:
    static constexpr int MORT = -2;

    std::vector<Surveille>::iterator place(int wd) {
        if (entrees_.empty() || entrees_.back().wd < wd) {
            return entrees_.end();
        }
        return std::lower_bound(entrees_.begin(), entrees_.end(), wd,
                                [](const Surveille& e, int w) { return e.wd < w; });
    }

    void tasser_noms() {
        std::string tasses;
        tasses.reserve(noms_.size() - noms_morts_);
        for (auto& e : entrees_) {
            if (e.parent != MORT && e.longueur > 0) {
                const auto debut = static_cast<std::uint32_t>(tasses.size());
                tasses.append(noms_, e.debut, e.longueur);
                e.debut = debut;
            }
        }
        noms_ = std::move(tasses);
        noms_morts_ = 0;
    }

    std::vector<Surveille> entrees_;
    std::size_t morts_ = 0;
    std::string noms_;
    std::size_t noms_morts_ = 0;
};

// More levels than any path can hold: a chain this long is a loop.
constexpr int PROFONDEUR_MAX = 4096;

class VeilleurInotify : public Veilleur {
public:
    VeilleurInotify(int inotify, int arret, std::shared_ptr<FileVeille> file)
        : inotify_(inotify), arret_(arret), file_(std::move(file)) {
        fil_ = std::thread([this] {
            socle::nommer_fil("velk-inotify");
            boucle();
        });
    }

    ~VeilleurInotify() override { arreter(); }

    std::expected<void, ErreurVeille> veiller(const fs::path& demande, bool recursif,
                                              bool en_partie) override {
        const auto racine = normal(demande);
        std::error_code ec;
        if (!fs::is_directory(racine, ec)) {
            return std::unexpected(
                ErreurVeille{ErreurVeille::Genre::autre, "dossier introuvable", racine});
        }
        std::lock_guard verrou(m_);
        if (arrete_) {
            return std::unexpected(
                ErreurVeille{ErreurVeille::Genre::autre, "veilleur arrêté", racine});
        }
        for (const auto& r : racines_) {
            if (r.chemin == racine && r.recursif == recursif) {
                return {};
            }
        }
        std::vector<int> ajoutes;
        // The root itself may be a link to a folder; below it, links are never followed.
        const int wd = inotify_add_watch(inotify_, racine.c_str(), MASQUE);
        if (wd < 0) {
            return std::unexpected(erreur_ajout(errno, racine));
        }
        const bool nouveau = !par_wd_.contient(wd);
        poser(wd, -1, racine.native());
        if (nouveau) {
            ajoutes.push_back(wd);
        }
        if (recursif) {
            std::optional<ErreurVeille> echec;
            ajouter_sous_dossiers(racine, wd, ajoutes, nullptr, echec);
            if (echec && en_partie && echec->genre == ErreurVeille::Genre::limite_atteinte) {
                // The caller knows the rest is not watched and says so.
                racines_.push_back({racine, recursif});
                return std::unexpected(*echec);
            }
            if (echec) {
                // A root watched in part would miss changes silently: all or nothing.
                for (int w : ajoutes) {
                    inotify_rm_watch(inotify_, w);
                }
                oter(ajoutes);
                return std::unexpected(*echec);
            }
        }
        racines_.push_back({racine, recursif});
        return {};
    }

    void cesser(const fs::path& racine) override {
        std::lock_guard verrou(m_);
        const auto r = normal(racine);
        std::erase_if(racines_, [&](const Racine& x) { return x.chemin == r; });
        oublier_sous(r);
    }

    std::vector<fs::path> racines() const override {
        std::lock_guard verrou(m_);
        std::vector<fs::path> r;
        for (const auto& x : racines_) {
            r.push_back(x.chemin);
        }
        return r;
    }

    void arreter() override {
        {
            std::lock_guard verrou(m_);
            if (arrete_) {
                return;
            }
            arrete_ = true;
        }
        const std::uint64_t un = 1;
        [[maybe_unused]] const auto ecrit = write(arret_, &un, sizeof un);
        if (fil_.joinable()) {
            fil_.join();
        }
        ::close(inotify_);
        ::close(arret_);
        file_->fermer();
    }

private:
    // Under m_. Is a folder below a root that watches everything under it?
    bool couvert_recursif(const fs::path& chemin) const {
        for (const auto& r : racines_) {
            if (r.recursif && sous(chemin, r.chemin)) {
                return true;
            }
        }
        return false;
    }

    bool couvert(const fs::path& chemin) const {
        for (const auto& r : racines_) {
            if (r.chemin == chemin || (r.recursif && sous(chemin, r.chemin))) {
                return true;
            }
        }
        return false;
    }

    // Under m_. The path of a watched folder, empty for a watch it does not know.
    std::string chemin_de(int wd) const {
        // Its length first, then its names from the end, each in its place.
        std::size_t longueur = 0;
        int profondeur = 0;
        for (const auto* e = par_wd_.trouver(wd);; ++profondeur) {
            if (e == nullptr || profondeur > PROFONDEUR_MAX) {
                return {};
            }
            longueur += e->longueur;
            if (e->parent < 0) {
                break;
            }
            e = par_wd_.trouver(e->parent);
            if (e != nullptr && !par_wd_.nom(*e).ends_with('/')) {
                ++longueur;
            }
        }
        std::string chemin(longueur, '/');
        auto fin = chemin.end();
        for (const auto* e = par_wd_.trouver(wd);;) {
            const auto nom = par_wd_.nom(*e);
            fin = std::copy_backward(nom.begin(), nom.end(), fin);
            if (e->parent < 0) {
                break;
            }
            e = par_wd_.trouver(e->parent);
            if (!par_wd_.nom(*e).ends_with('/')) {
                --fin; // the separator, already there
            }
        }
        return chemin;
    }

    // Under m_. Is `wd` `ancetre` or below it?
    bool descend_de(int wd, int ancetre) const {
        for (int profondeur = 0; wd >= 0 && profondeur <= PROFONDEUR_MAX; ++profondeur) {
            if (wd == ancetre) {
                return true;
            }
            const auto* e = par_wd_.trouver(wd);
            if (e == nullptr) {
                return false;
            }
            wd = e->parent;
        }
        return true;
    }

    // Under m_. The watch `wd` names `nom` in the folder of the watch `parent` (a whole path
    // when `parent` is -1).
    void poser(int wd, int parent, std::string nom) {
        if (const auto* present = par_wd_.trouver(wd)) {
            if (parent >= 0 && descend_de(parent, wd)) {
                return; // the folder seen again below itself (mounted inside itself)
            }
            if (auto* ancien = par_wd_.trouver(present->parent)) {
                --ancien->enfants;
            }
        }
        const bool tenant_connu = parent >= 0 && par_wd_.contient(parent);
        auto* s = par_wd_.poser(wd).first;
        s->parent = -1;
        if (tenant_connu) {
            s->parent = parent;
            par_wd_.nommer(*s, nom);
            par_wd_.trouver(parent)->enfants += 1;
        } else {
            par_wd_.nommer(*s, nom);
        }
    }

    // Under m_. Forgets the watches `partants` (removed from the system by the caller); those
    // that stay below one of them keep their path, written out whole.
    void oter(const std::vector<int>& partants) {
        const std::unordered_set<int> part(partants.begin(), partants.end());
        std::vector<std::pair<int, std::string>> orphelins;
        const bool tenants = std::any_of(partants.begin(), partants.end(), [&](int w) {
            const auto* e = par_wd_.trouver(w);
            return e != nullptr && e->enfants > 0;
        });
        if (tenants) {
            par_wd_.pour_chaque([&](const Surveille& e) {
                if (e.parent >= 0 && part.contains(e.parent) && !part.contains(e.wd)) {
                    orphelins.emplace_back(e.wd, chemin_de(e.wd));
                }
            });
        }
        for (int w : part) {
            auto* e = par_wd_.trouver(w);
            if (e == nullptr) {
                continue;
            }
            if (e->parent >= 0 && !part.contains(e->parent)) {
                if (auto* tenant = par_wd_.trouver(e->parent)) {
                    --tenant->enfants;
                }
            }
            par_wd_.oter(*e);
        }
        for (auto& [wd, chemin] : orphelins) {
            auto* e = par_wd_.trouver(wd);
            e->parent = -1;
            par_wd_.nommer(*e, chemin);
        }
    }

    // Under m_. Removes from the system and forgets the watches whose path `partir` gives.
    template <class F> void retirer_si(const F& partir) {
        std::vector<int> partants;
        par_wd_.pour_chaque([&](const Surveille& e) {
            if (partir(chemin_de(e.wd))) {
                partants.push_back(e.wd);
            }
        });
        for (int w : partants) {
            inotify_rm_watch(inotify_, w);
        }
        oter(partants);
    }

    // Under m_. Watches every folder below `dossier` (whose watch is `wd_dossier`, -1 when it
    // has none); with `nouveautes`, also reports what is already in it, which was created before
    // its watch existed. A folder that cannot be opened, or an entry whose kind cannot be read,
    // is left out; links are never followed; depth first, in listing order.
    void ajouter_sous_dossiers(const fs::path& dossier, int wd_dossier, std::vector<int>& ajoutes,
                               std::vector<ChangementFichier>* nouveautes,
                               std::optional<ErreurVeille>& echec) {
        struct AOuvrir {
            std::string chemin;
            int wd;
        };
        std::vector<AOuvrir> a_ouvrir{{dossier.native(), wd_dossier}};
        std::vector<AOuvrir> sous_dossiers;
        while (!a_ouvrir.empty()) {
            const AOuvrir tenant = std::move(a_ouvrir.back());
            a_ouvrir.pop_back();
            DIR* flux = ::opendir(tenant.chemin.c_str());
            if (flux == nullptr) {
                continue; // gone or unreadable: its siblings are still walked
            }
            sous_dossiers.clear();
            std::string chemin = tenant.chemin;
            if (!chemin.ends_with('/')) {
                chemin += '/';
            }
            const std::size_t base = chemin.size();
            while (const dirent* e = ::readdir(flux)) {
                const std::string_view nom = e->d_name;
                if (nom == "." || nom == "..") {
                    continue;
                }
                bool est_dossier = e->d_type == DT_DIR;
                if (e->d_type == DT_UNKNOWN) {
                    struct stat etat {};
                    if (::fstatat(::dirfd(flux), e->d_name, &etat, AT_SYMLINK_NOFOLLOW) != 0) {
                        continue;
                    }
                    est_dossier = S_ISDIR(etat.st_mode);
                }
                chemin.resize(base);
                chemin += nom;
                if (nouveautes != nullptr) {
                    nouveautes->push_back(
                        {GenreChangement::creation, {fs::path(chemin)}, est_dossier});
                }
                if (!est_dossier) {
                    continue;
                }
                const int wd = inotify_add_watch(inotify_, chemin.c_str(), MASQUE | IN_DONT_FOLLOW);
                if (wd < 0) {
                    // A folder gone meanwhile, or one that cannot be read, is left out; the
                    // limit ends the walk.
                    if (errno == ENOSPC) {
                        echec = erreur_ajout(errno, fs::path(chemin));
                        ::closedir(flux);
                        return;
                    }
                    sous_dossiers.push_back({chemin, -1});
                    continue;
                }
                if (!par_wd_.contient(wd)) {
                    ajoutes.push_back(wd);
                }
                if (tenant.wd >= 0) {
                    poser(wd, tenant.wd, std::string(nom));
                } else {
                    poser(wd, -1, chemin);
                }
                sous_dossiers.push_back({chemin, wd});
            }
            ::closedir(flux);
            // Depth first, in listing order.
            a_ouvrir.insert(a_ouvrir.end(), std::make_move_iterator(sous_dossiers.rbegin()),
                            std::make_move_iterator(sous_dossiers.rend()));
        }
    }

    // Under m_. A folder moved from `ancien` (the name `nom_depart` in the folder of the watch
    // `wd_depart`) to `nouveau` (`nom_arrivee` in that of `wd_arrivee`): what is below it
    // follows its holder; what keeps a whole path has it rewritten.
    void renommer_surveilles(const fs::path& ancien, const fs::path& nouveau, int wd_depart,
                             std::string_view nom_depart, int wd_arrivee,
                             std::string_view nom_arrivee) {
        const bool depart_connu = par_wd_.contient(wd_depart);
        const bool arrivee_connue = par_wd_.contient(wd_arrivee);
        int deplace = -1;
        par_wd_.pour_chaque([&](Surveille& e) {
            if (depart_connu && e.parent == wd_depart && par_wd_.nom(e) == nom_depart) {
                deplace = e.wd;
            } else if (e.parent < 0 && sous_texte(par_wd_.nom(e), ancien.native())) {
                auto chemin = nouveau / fs::path(par_wd_.nom(e)).lexically_relative(ancien);
                if (chemin.filename() == ".") {
                    chemin = chemin.parent_path();
                }
                par_wd_.nommer(e, chemin.native());
            }
        });
        if (deplace < 0) {
            return;
        }
        par_wd_.trouver(wd_depart)->enfants -= 1;
        auto* e = par_wd_.trouver(deplace);
        if (arrivee_connue && !descend_de(wd_arrivee, deplace)) {
            e->parent = wd_arrivee;
            par_wd_.nommer(*e, nom_arrivee);
            par_wd_.trouver(wd_arrivee)->enfants += 1;
        } else {
            e->parent = -1;
            par_wd_.nommer(*e, nouveau.native());
        }
    }

    // Under m_. Drops the watches below `dossier` that no root asks for any more.
    void oublier_sous(const fs::path& dossier) {
        retirer_si([&](const std::string& chemin) {
            return sous_texte(chemin, dossier.native()) && !couvert(fs::path(chemin));
        });
    }

    void pousser(EvenementVeille e) { file_->pousser(std::move(e)); }

    // Under m_. Halves of renames whose other half did not come: the item left the folders.
    void vider_moities(bool toutes) {
        const auto maintenant = horloge::now();
        for (auto it = moities_.begin(); it != moities_.end();) {
            if (!toutes && maintenant - it->second.quand < AGE_MAX_MOITIE) {
                ++it;
                continue;
            }
            ChangementFichier c{GenreChangement::renommage,
                                {it->second.chemin},
                                it->second.dossier,
                                SensRenommage::depart};
            if (it->second.dossier) {
                // Its watches would report under a path that no longer holds it.
                const auto& parti = it->second.chemin.native();
                retirer_si([&](const std::string& chemin) { return sous_texte(chemin, parti); });
            }
            pousser(std::move(c));
            it = moities_.erase(it);
        }
    }

    // Under m_.
    void traiter(const inotify_event& e) {
        if ((e.mask & IN_Q_OVERFLOW) != 0) {
            pousser(ErreurVeille{ErreurVeille::Genre::debordement,
                                 "trop de changements à la fois : des événements sont perdus",
                                 std::nullopt});
            return;
        }
        if (!par_wd_.contient(e.wd)) {
            return;
        }
        if ((e.mask & IN_IGNORED) != 0) {
            oter({e.wd});
            return;
        }
        const fs::path base = chemin_de(e.wd);
        const bool est_dossier = (e.mask & IN_ISDIR) != 0;
        const fs::path chemin = e.len > 0 ? base / e.name : base;

        if ((e.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0) {
            const bool racine = std::any_of(racines_.begin(), racines_.end(),
                                            [&](const Racine& r) { return r.chemin == base; });
            if (racine) {
                pousser(ErreurVeille{ErreurVeille::Genre::racine_perdue,
                                     "dossier veillé supprimé ou déplacé", base});
                std::erase_if(racines_, [&](const Racine& r) { return r.chemin == base; });
                oublier_sous(base);
            }
            return;
        }
        if ((e.mask & IN_CREATE) != 0) {
            pousser(ChangementFichier{GenreChangement::creation, {chemin}, est_dossier});
            if (est_dossier && couvert_recursif(chemin)) {
                ajouter_dossier(chemin, e.wd, e.name, true);
            }
            return;
        }
        if ((e.mask & IN_DELETE) != 0) {
            pousser(ChangementFichier{GenreChangement::suppression, {chemin}, est_dossier});
            return;
        }
        if ((e.mask & IN_MOVED_FROM) != 0) {
            moities_[e.cookie] = {chemin, est_dossier, horloge::now(), e.wd, e.name};
            return;
        }
        if ((e.mask & IN_MOVED_TO) != 0) {
            auto m = moities_.find(e.cookie);
            if (m != moities_.end()) {
                const auto ancien = m->second.chemin;
                const int wd_depart = m->second.wd;
                const std::string nom_depart = std::move(m->second.nom);
                moities_.erase(m);
                if (est_dossier) {
                    renommer_surveilles(ancien, chemin, wd_depart, nom_depart, e.wd, e.name);
                }
                pousser(ChangementFichier{GenreChangement::renommage,
                                          {ancien, chemin},
                                          est_dossier,
                                          SensRenommage::les_deux});
                if (est_dossier && couvert_recursif(chemin)) {
                    // Its files now have other paths, and it may come from a part that was not
                    // watched recursively: watched all through, what it holds is reported.
                    ajouter_dossier(chemin, e.wd, e.name, true);
                } else if (est_dossier) {
                    oublier_sous(chemin);
                }
                return;
            }
            pousser(ChangementFichier{
                GenreChangement::renommage, {chemin}, est_dossier, SensRenommage::arrivee});
            if (est_dossier && couvert_recursif(chemin)) {
                // Moved in from outside: what it holds was never reported.
                ajouter_dossier(chemin, e.wd, e.name, true);
            }
            return;
        }
        if ((e.mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) != 0) {
            pousser(ChangementFichier{GenreChangement::modification, {chemin}, est_dossier});
        }
    }

    // Under m_. A folder that appeared below a recursive root: its watch, those of its folders,
    // and (for a new one or one moved in) what it holds, made before they existed. It is `nom` in
    // the folder of the watch `parent`.
    void ajouter_dossier(const fs::path& dossier, int parent, std::string_view nom,
                         bool signaler_contenu) {
        const int wd = inotify_add_watch(inotify_, dossier.c_str(), MASQUE | IN_DONT_FOLLOW);
        if (wd < 0) {
            if (errno != ENOENT && errno != ENOTDIR) {
                pousser(erreur_ajout(errno, dossier));
            }
            return;
        }
        poser(wd, parent, std::string(nom));
        std::vector<int> ajoutes;
        std::vector<ChangementFichier> nouveautes;
        std::optional<ErreurVeille> echec;
        ajouter_sous_dossiers(dossier, wd, ajoutes, signaler_contenu ? &nouveautes : nullptr,
                              echec);
        for (auto& n : nouveautes) {
            pousser(std::move(n));
        }
        if (echec) {
            pousser(*echec);
        }
    }

    void boucle() {
        alignas(inotify_event) char tampon[64 * 1024];
        for (;;) {
            bool attente_moities = false;
            {
                std::lock_guard verrou(m_);
                attente_moities = !moities_.empty();
            }
            pollfd attentes[2] = {{inotify_, POLLIN, 0}, {arret_, POLLIN, 0}};
            const int delai = attente_moities ? static_cast<int>(ATTENTE_MOITIE.count()) : 1000;
            const int n = poll(attentes, 2, delai);
            if (n < 0 && errno != EINTR) {
                return;
            }
            if (attentes[1].revents != 0) {
                return;
            }
            std::lock_guard verrou(m_);
            if (n == 0) {
                vider_moities(true);
                continue;
            }
            if ((attentes[0].revents & POLLIN) == 0) {
                continue;
            }
            for (;;) {
                const ssize_t lu = ::read(inotify_, tampon, sizeof tampon);
                if (lu <= 0) {
                    break;
                }
                for (ssize_t p = 0; p < lu;) {
                    const auto* e = reinterpret_cast<const inotify_event*>(tampon + p);
                    traiter(*e);
                    p += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                }
            }
            vider_moities(false);
        }
    }

    int inotify_;
    int arret_;
    std::shared_ptr<FileVeille> file_;
    mutable std::mutex m_;
    bool arrete_ = false;
    std::vector<Racine> racines_;
    TableSurveilles par_wd_;
    std::map<std::uint32_t, Moitie> moities_;
    std::thread fil_;
};

} // namespace

std::expected<std::unique_ptr<Veilleur>, ErreurVeille>
creer_veilleur(std::shared_ptr<FileVeille> file) {
    if (auto r = remplacements_actifs(); r && r->creer_veilleur) {
        auto veilleur = r->creer_veilleur(std::move(file));
        if (!veilleur) {
            // A test's factory that gives nothing stands for the system's refusal.
            return std::unexpected(ErreurVeille{
                ErreurVeille::Genre::limite_atteinte,
                fmt::format("veille des dossiers impossible ({})", std::strerror(EMFILE)),
                std::nullopt});
        }
        return veilleur;
    }
    const int inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify < 0) {
        const int e = errno;
        return std::unexpected(ErreurVeille{
            e == EMFILE ? ErreurVeille::Genre::limite_atteinte : ErreurVeille::Genre::autre,
            fmt::format("veille des dossiers impossible ({})", std::strerror(e)), std::nullopt});
    }
    const int arret = eventfd(0, EFD_CLOEXEC);
    if (arret < 0) {
        const int e = errno;
        ::close(inotify);
        return std::unexpected(ErreurVeille{
            ErreurVeille::Genre::autre,
            fmt::format("veille des dossiers impossible ({})", std::strerror(e)), std::nullopt});
    }
    return std::unique_ptr<Veilleur>(new VeilleurInotify(inotify, arret, std::move(file)));
}

} // namespace velk::plateforme
