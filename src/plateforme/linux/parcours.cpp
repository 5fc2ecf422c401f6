// The no-link walk on Linux: one directory stream open at a time, each entry's kind from the
// listing when the file system gives it, and one fstatat per file relative to its open folder
// (no path resolution from the root for each file).

#include "plateforme/parcours.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace velk::plateforme {

namespace {

std::atomic<bool> CROCHET_POSE{false};
std::mutex VERROU_CROCHET;
std::function<void(const std::filesystem::path&)>& crochet() {
    static std::function<void(const std::filesystem::path&)> c;
    return c;
}

void avant_lecture(const std::string& chemin) {
    if (!CROCHET_POSE.load(std::memory_order_acquire)) {
        return;
    }
    std::function<void(const std::filesystem::path&)> c;
    {
        const std::scoped_lock v(VERROU_CROCHET);
        c = crochet();
    }
    if (c) {
        c(std::filesystem::path(chemin));
    }
}

GenreArbre genre_de(mode_t mode) {
    if (S_ISREG(mode)) {
        return GenreArbre::fichier;
    }
    if (S_ISDIR(mode)) {
        return GenreArbre::dossier;
    }
    if (S_ISLNK(mode)) {
        return GenreArbre::lien;
    }
    return GenreArbre::autre;
}

void remplir(EntreeArbre& entree, const struct stat& s) {
    entree.genre = genre_de(s.st_mode);
    entree.lue = true;
    entree.taille = s.st_size > 0 ? static_cast<std::uint64_t>(s.st_size) : 0;
    entree.modifie = static_cast<std::int64_t>(s.st_mtim.tv_sec);
}

struct FermerDossier {
    void operator()(DIR* d) const { ::closedir(d); }
};

// Lists one folder: visits its entries and gives the paths of its sub-folders.
void lister(const std::string& dossier, const VisiteArbre& visite, std::vector<std::string>& pile) {
    const int fd = ::open(dossier.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    const std::unique_ptr<DIR, FermerDossier> flux(::fdopendir(fd));
    if (!flux) {
        ::close(fd);
        return;
    }
    std::string chemin = dossier;
    if (chemin.empty() || chemin.back() != '/') {
        chemin.push_back('/');
    }
    const std::size_t base = chemin.size();
    while (const dirent* e = ::readdir(flux.get())) {
        const char* nom = e->d_name;
        if (nom[0] == '.' && (nom[1] == '\0' || (nom[1] == '.' && nom[2] == '\0'))) {
            continue;
        }
        chemin.resize(base);
        chemin.append(nom);
        EntreeArbre entree;
        entree.chemin = chemin;
        entree.nom = std::string_view(chemin).substr(base);
        switch (e->d_type) {
        case DT_DIR:
            entree.genre = GenreArbre::dossier;
            break;
        case DT_LNK:
            entree.genre = GenreArbre::lien;
            break;
        default: {
            // Files, other kinds, and entries whose kind the listing does not give: one lstat.
            entree.genre = e->d_type == DT_REG ? GenreArbre::fichier : GenreArbre::autre;
            avant_lecture(chemin);
            struct stat s {};
            if (::fstatat(::dirfd(flux.get()), nom, &s, AT_SYMLINK_NOFOLLOW) == 0) {
                remplir(entree, s);
            } else if (e->d_type == DT_UNKNOWN) {
                // Neither listed nor readable: nothing tells what it is, so it adds nothing.
                continue;
            }
            break;
        }
        }
        visite(entree);
        if (entree.genre == GenreArbre::dossier) {
            pile.push_back(chemin);
        }
    }
}

} // namespace

void parcourir_arbre(const std::filesystem::path& racine, const VisiteArbre& visite) {
    const std::string texte = racine.native();
    struct stat s {};
    if (texte.empty() || ::lstat(texte.c_str(), &s) != 0) {
        return;
    }
    EntreeArbre tete;
    tete.chemin = texte;
    const auto barre = texte.find_last_of('/');
    tete.nom = barre == std::string::npos ? std::string_view(texte)
                                          : std::string_view(texte).substr(barre + 1);
    remplir(tete, s);
    visite(tete);
    if (tete.genre != GenreArbre::dossier) {
        return;
    }
    std::vector<std::string> pile{texte};
    while (!pile.empty()) {
        std::string dossier = std::move(pile.back());
        pile.pop_back();
        lister(dossier, visite, pile);
    }
}

void pendant_parcours_pour_essai(std::function<void(const std::filesystem::path&)> c) {
    const std::scoped_lock v(VERROU_CROCHET);
    CROCHET_POSE.store(static_cast<bool>(c), std::memory_order_release);
    crochet() = std::move(c);
}

} // namespace velk::plateforme
