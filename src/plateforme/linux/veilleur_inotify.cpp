// Recursive folder watch on inotify: one watch per folder, added for folders as they appear.

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

#include <fmt/format.h>

#include "plateforme/remplacements.hpp"
#include "plateforme/veilleur.hpp"
#include "socle/nom_fil.hpp"
#include "socle/parcours.hpp"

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
};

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
        const bool nouveau = !par_wd_.contains(wd);
        par_wd_[wd] = racine.native();
        if (nouveau) {
            ajoutes.push_back(wd);
        }
        if (recursif) {
            std::optional<ErreurVeille> echec;
            ajouter_sous_dossiers(racine, ajoutes, nullptr, echec);
            if (echec && en_partie && echec->genre == ErreurVeille::Genre::limite_atteinte) {
                // The caller knows the rest is not watched and says so.
                racines_.push_back({racine, recursif});
                return std::unexpected(*echec);
            }
            if (echec) {
                // A root watched in part would miss changes silently: all or nothing.
                for (int w : ajoutes) {
                    inotify_rm_watch(inotify_, w);
                    par_wd_.erase(w);
                }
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

    // Under m_. Watches every folder below `dossier`; with `nouveautes`, also reports what is
    // already in it, which was created before its watch existed.
    void ajouter_sous_dossiers(const fs::path& dossier, std::vector<int>& ajoutes,
                               std::vector<ChangementFichier>* nouveautes,
                               std::optional<ErreurVeille>& echec) {
        socle::parcourir(dossier, [&](const fs::path& chemin, fs::file_type type) {
            const bool est_dossier = type == fs::file_type::directory;
            if (nouveautes != nullptr) {
                nouveautes->push_back({GenreChangement::creation, {chemin}, est_dossier});
            }
            if (!est_dossier) {
                return true;
            }
            const int wd = inotify_add_watch(inotify_, chemin.c_str(), MASQUE | IN_DONT_FOLLOW);
            if (wd < 0) {
                // A folder gone meanwhile, or one that cannot be read, is left out; the limit
                // ends the walk.
                if (errno == ENOSPC) {
                    echec = erreur_ajout(errno, chemin);
                    return false;
                }
                return true;
            }
            if (!par_wd_.contains(wd)) {
                ajoutes.push_back(wd);
            }
            par_wd_[wd] = chemin.native();
            return true;
        });
    }

    void renommer_surveilles(const fs::path& ancien, const fs::path& nouveau) {
        for (auto& [wd, texte] : par_wd_) {
            if (sous_texte(texte, ancien.native())) {
                auto chemin = nouveau / fs::path(texte).lexically_relative(ancien);
                if (chemin.filename() == ".") {
                    chemin = chemin.parent_path();
                }
                texte = chemin.native();
            }
        }
    }

    // Under m_. Drops the watches below `dossier` that no root asks for any more.
    void oublier_sous(const fs::path& dossier) {
        for (auto it = par_wd_.begin(); it != par_wd_.end();) {
            if (sous_texte(it->second, dossier.native()) && !couvert(fs::path(it->second))) {
                inotify_rm_watch(inotify_, it->first);
                it = par_wd_.erase(it);
            } else {
                ++it;
            }
        }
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
                for (auto w = par_wd_.begin(); w != par_wd_.end();) {
                    if (sous_texte(w->second, it->second.chemin.native())) {
                        inotify_rm_watch(inotify_, w->first);
                        w = par_wd_.erase(w);
                    } else {
                        ++w;
                    }
                }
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
        auto it = par_wd_.find(e.wd);
        if (it == par_wd_.end()) {
            return;
        }
        const fs::path base = it->second;
        if ((e.mask & IN_IGNORED) != 0) {
            par_wd_.erase(it);
            return;
        }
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
                ajouter_dossier(chemin, true);
            }
            return;
        }
        if ((e.mask & IN_DELETE) != 0) {
            pousser(ChangementFichier{GenreChangement::suppression, {chemin}, est_dossier});
            return;
        }
        if ((e.mask & IN_MOVED_FROM) != 0) {
            moities_[e.cookie] = {chemin, est_dossier, horloge::now()};
            return;
        }
        if ((e.mask & IN_MOVED_TO) != 0) {
            auto m = moities_.find(e.cookie);
            if (m != moities_.end()) {
                const auto ancien = m->second.chemin;
                moities_.erase(m);
                if (est_dossier) {
                    renommer_surveilles(ancien, chemin);
                }
                pousser(ChangementFichier{GenreChangement::renommage,
                                          {ancien, chemin},
                                          est_dossier,
                                          SensRenommage::les_deux});
                if (est_dossier && couvert_recursif(chemin)) {
                    // Its files now have other paths, and it may come from a part that was not
                    // watched recursively: watched all through, what it holds is reported.
                    ajouter_dossier(chemin, true);
                } else if (est_dossier) {
                    oublier_sous(chemin);
                }
                return;
            }
            pousser(ChangementFichier{
                GenreChangement::renommage, {chemin}, est_dossier, SensRenommage::arrivee});
            if (est_dossier && couvert_recursif(chemin)) {
                // Moved in from outside: what it holds was never reported.
                ajouter_dossier(chemin, true);
            }
            return;
        }
        if ((e.mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) != 0) {
            pousser(ChangementFichier{GenreChangement::modification, {chemin}, est_dossier});
        }
    }

    // Under m_. A folder that appeared below a recursive root: its watch, those of its folders,
    // and (for a new one or one moved in) what it holds, made before they existed.
    void ajouter_dossier(const fs::path& dossier, bool signaler_contenu) {
        const int wd = inotify_add_watch(inotify_, dossier.c_str(), MASQUE | IN_DONT_FOLLOW);
        if (wd < 0) {
            if (errno != ENOENT && errno != ENOTDIR) {
                pousser(erreur_ajout(errno, dossier));
            }
            return;
        }
        par_wd_[wd] = dossier.native();
        std::vector<int> ajoutes;
        std::vector<ChangementFichier> nouveautes;
        std::optional<ErreurVeille> echec;
        ajouter_sous_dossiers(dossier, ajoutes, signaler_contenu ? &nouveautes : nullptr, echec);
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
    // Path texts, not paths: a path keeps a list of its components besides its text, which
    // would triple what each watch costs.
    std::unordered_map<int, std::string> par_wd_;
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
