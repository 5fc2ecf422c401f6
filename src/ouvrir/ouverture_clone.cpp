// Copies of another local folder of a project into its new place, before anything is downloaded.

#include "ouvrir/ouverture.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "etat/chemins.hpp"
#include "etat/journal.hpp"
#include "ouvrir/ouverture_parcours.hpp"
#include "ouvrir/ouvrir.hpp"
#include "socle/tampon_lecture.hpp"

namespace velk::ouvrir {

namespace fs = std::filesystem;

namespace {

class Descripteur {
public:
    explicit Descripteur(int fd) : fd_(fd) {}
    ~Descripteur() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Descripteur(const Descripteur&) = delete;
    Descripteur& operator=(const Descripteur&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

bool copier_contenu(int source, int cible, std::uint64_t taille) {
    std::uint64_t reste = taille;
    bool noyau = true;
    std::optional<socle::TamponLecture> tampon;
    while (true) {
        if (noyau) {
            const auto n = ::copy_file_range(source, nullptr, cible, nullptr,
                                             std::max<std::uint64_t>(reste, 1u << 20), 0);
            if (n > 0) {
                reste -= std::min<std::uint64_t>(reste, static_cast<std::uint64_t>(n));
                continue;
            }
            if (n == 0) {
                return true;
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL) {
                return false;
            }
            noyau = false; // a file system the kernel cannot copy within: plain reads
            tampon.emplace(std::size_t{1} << 20);
        }
        const auto lu = ::read(source, tampon->data(), tampon->size());
        if (lu == 0) {
            return true;
        }
        if (lu < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        for (ssize_t ecrit = 0; ecrit < lu;) {
            const auto n =
                ::write(cible, tampon->data() + ecrit, static_cast<std::size_t>(lu - ecrit));
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return false;
            }
            ecrit += n;
        }
    }
}

// Copies one regular file to a target that must not exist yet (created exclusively, so a file
// that appears meanwhile is never replaced), then gives it the source's times.
bool copier_fichier(const fs::path& source, const fs::path& cible) {
    const Descripteur entree(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (entree.get() < 0) {
        return false;
    }
    struct stat s {};
    if (::fstat(entree.get(), &s) != 0 || !S_ISREG(s.st_mode)) {
        return false;
    }
    const Descripteur sortie(::open(
        cible.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, s.st_mode & 0777));
    if (sortie.get() < 0) {
        return false;
    }
    const std::array<struct timespec, 2> temps = {s.st_atim, s.st_mtim};
    if (!copier_contenu(entree.get(), sortie.get(), static_cast<std::uint64_t>(s.st_size)) ||
        ::futimens(sortie.get(), temps.data()) != 0) {
        ::unlink(cible.c_str()); // ours: created exclusively above
        return false;
    }
    return true;
}

bool est_dossier_reel(const fs::path& chemin) {
    struct stat s {};
    return ::lstat(chemin.c_str(), &s) == 0 && S_ISDIR(s.st_mode);
}

bool finit_par(std::string_view nom, std::string_view fin) {
    return nom.size() >= fin.size() && nom.substr(nom.size() - fin.size()) == fin;
}

} // namespace

Clonage cloner_depuis_ailleurs(app::Appli& appli, const std::string& projet,
                               const fs::path& dossier) {
    Clonage bilan;
    const auto registre = registre::lire(appli);
    struct Candidat {
        fs::path chemin;
        bool vide;
    };
    std::vector<Candidat> candidats;
    for (const auto& [texte, id] : registre->projets) {
        if (id != projet) {
            continue;
        }
        fs::path chemin(texte);
        if (chemins::commence_par(chemin, dossier) || chemins::commence_par(dossier, chemin) ||
            !est_dossier_reel(chemin)) {
            continue;
        }
        const bool vide = dossier_vide(chemin);
        candidats.push_back({std::move(chemin), vide});
    }
    if (candidats.empty()) {
        return bilan;
    }
    const auto source =
        std::ranges::min_element(candidats, [](const Candidat& a, const Candidat& b) {
            if (a.vide != b.vide) {
                return !a.vide;
            }
            return chemins::comparer(a.chemin, b.chemin) < 0;
        })->chemin;
    bilan.source = source;

    parcourir_sans_liens(source, [&](const fs::path& chemin, std::string_view nom,
                                     const struct stat& s) {
        if (!S_ISREG(s.st_mode) || finit_par(nom, ".velkpart") || finit_par(nom, ".velknouveau")) {
            return; // links, devices, and downloads not finished or set aside
        }
        const auto relatif = chemin.lexically_relative(source);
        if (relatif.empty() || *relatif.begin() == "..") {
            return;
        }
        const fs::path cible = dossier / relatif;
        struct stat deja {};
        if (::stat(cible.c_str(), &deja) == 0) {
            return;
        }
        std::error_code erreur;
        fs::create_directories(cible.parent_path(), erreur);
        if (erreur || !copier_fichier(chemin, cible)) {
            return;
        }
        if (const auto fiche = registre->fichiers.find(registre::cle_de(chemin));
            fiche != registre->fichiers.end()) {
            registre::noter_fiche(appli, cible, fiche->second);
        }
        ++bilan.fichiers;
        bilan.octets += static_cast<std::uint64_t>(s.st_size);
    });
    registre::appliquer_en_attente(appli);
    journal::noter(
        appli, fmt::format("ouvrir : {} fichier(s) ({} Mo) clonés depuis « {} », rien ne "
                           "redescend pour eux",
                           bilan.fichiers, bilan.octets / 1'000'000, chemins::texte_de(source)));
    return bilan;
}

} // namespace velk::ouvrir
