/*
 * Reads, replaces and appends to files, and copies a damaged one aside. A replacement goes through
 * a ".ecriture" neighbour that is written, flushed, closed and only then renamed over the target,
 * with one mutex per target held from start to end; garder_illisible saves its copies the same
 * way. Reads and writes first ask a refusal function that tests can set, and system errors come
 * back as std::error_code in the system category. Appending and writing in place take no target
 * mutex and do not flush.
 */
#include "etat/disque.hpp"

#include <cerrno>
#include <cstdio>
#include <fmt/format.h>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "etat/journal.hpp"
#include "socle/systeme.hpp"

namespace velk::disque {

namespace fs = std::filesystem;

namespace {

// The system category lets a code compare equal to std::errc conditions, as the missing-file tests
// in lire_fichier and garder_illisible need.
std::error_code erreur_systeme(int code) {
    return {code, std::system_category()};
}

// The platform's codes are the system's own: given in the system category, as always here.
std::error_code erreur_systeme(const std::error_code& erreur) {
    return erreur_systeme(erreur.value());
}

using plateforme::Descripteur;
using plateforme::Ouverture;

// Write only, created or emptied, the user's alone (0600).
Ouverture remplacement() {
    Ouverture o;
    o.acces = Ouverture::Acces::ecriture;
    o.creer = true;
    o.tronquer = true;
    o.droits = 0600;
    return o;
}

// One mutex per target, so that two writers of one state file never share its ".ecriture"
// file. Entries go away with their last user.
std::shared_ptr<std::mutex> verrou_de(const fs::path& cible) {
    // Never destroyed: state files may still be written while the program shuts down.
    static auto* garde = new std::mutex;
    // Weak pointers, so that the map alone keeps no mutex alive; expired entries are swept once
    // more than 256 entries have gathered.
    static auto* verrous = new std::unordered_map<std::string, std::weak_ptr<std::mutex>>;

    std::error_code ec;
    fs::path absolu = fs::absolute(cible, ec);
    // Relative and absolute spellings must give one key: from /a, "x/../f" and "/a/f" both give
    // "/a/f". Symbolic links are not resolved.
    const std::string cle =
        ec ? cible.lexically_normal().string() : absolu.lexically_normal().string();

    std::lock_guard verrou(*garde);
    if (verrous->size() > 256) {
        std::erase_if(*verrous, [](const auto& e) { return e.second.expired(); });
    }
    auto& place = (*verrous)[cle];
    // A new or expired entry locks to null and gets a fresh mutex; garde is still held, so two
    // callers cannot each create one for the same key.
    auto mutex = place.lock();
    if (!mutex) {
        mutex = std::make_shared<std::mutex>();
        place = mutex;
    }
    return mutex;
}

std::expected<void, std::error_code> tout_ecrire(const Descripteur& fd, std::string_view octets) {
    if (auto ecrit = fd.ecrire(octets); !ecrit) {
        return std::unexpected(erreur_systeme(ecrit.error()));
    }
    return {};
}

// A failed close can be the first report of a failed write on some file systems.
void fermer(Descripteur& fd, std::expected<void, std::error_code>& ecrit) {
    // The first error wins: a close that fails after a failed write does not replace the write's
    // code.
    if (auto ferme = fd.fermer(); !ferme && ecrit) {
        ecrit = std::unexpected(erreur_systeme(ferme.error()));
    }
}

using Refus = std::function<std::optional<std::error_code>(const fs::path&)>;

struct Seam {
    std::mutex verrou;
    Refus refus;
};
Seam& seam_lecture() {
    static auto* seam = new Seam;
    return *seam;
}
Seam& seam_ecriture() {
    static auto* seam = new Seam;
    return *seam;
}
// The refusal runs under the seam's mutex, so it must not set the refusal of the same seam: that
// would lock the mutex twice.
std::optional<std::error_code> refus_de(Seam& seam, const fs::path& chemin) {
    std::lock_guard verrou(seam.verrou);
    return seam.refus ? seam.refus(chemin) : std::nullopt;
}

// The caller must hold the target's mutex. It is not taken here because ecrire_atomique keeps it
// until after the rename, and a std::mutex cannot be locked twice by one thread.
std::expected<fs::path, std::error_code> temporaire_sans_verrou(const fs::path& cible,
                                                                std::string_view octets) {
    if (auto refus = refus_de(seam_ecriture(), cible)) {
        return std::unexpected(*refus);
    }
    fs::path temporaire = cible;
    temporaire += ".ecriture";
    // State files hold the user's session, queue and folders: the user's alone, whatever the
    // umask. The rename keeps the mode.
    auto fd = Descripteur::ouvrir(temporaire, remplacement());
    if (!fd) {
        return std::unexpected(erreur_systeme(fd.error()));
    }
    auto ecrit = tout_ecrire(*fd, octets);
    if (ecrit) {
        // Flushed before any rename: otherwise the new name could reach the disk ahead of the
        // bytes, and a power cut could leave an empty or partial state file.
        if (auto synchronise = fd->synchroniser(); !synchronise) {
            ecrit = std::unexpected(erreur_systeme(synchronise.error()));
        }
    }
    fermer(*fd, ecrit);
    if (!ecrit) {
        // A part of the content (a full disk) is worth nothing and only takes room.
        std::remove(temporaire.c_str());
        return std::unexpected(ecrit.error());
    }
    return temporaire;
}

// The rename itself is only durable once the folder's entry is on the disk too. The write has
// succeeded by then, so a failure here is not reported.
void synchroniser_dossier(const fs::path& cible) {
    fs::path dossier = cible.parent_path();
    // A bare name such as "f" has no parent path; its folder is the current one.
    if (dossier.empty()) {
        dossier = ".";
    }
    (void)plateforme::synchroniser_dossier(dossier);
}

// Reads up to 64 KiB at a time until a read gives zero bytes, so the size is not needed
// beforehand. An error midway drops what was read: callers get the whole content or a code.
std::expected<std::string, std::error_code> lire_tout(const fs::path& chemin) {
    if (auto refus = refus_de(seam_lecture(), chemin)) {
        return std::unexpected(*refus);
    }
    const auto fd = Descripteur::ouvrir(chemin);
    if (!fd) {
        return std::unexpected(erreur_systeme(fd.error()));
    }
    std::string contenu;
    char tampon[65536];
    for (;;) {
        const auto n = fd->lire(tampon, sizeof tampon);
        if (!n) {
            return std::unexpected(erreur_systeme(n.error()));
        }
        if (*n == 0) {
            break;
        }
        contenu.append(tampon, *n);
    }
    return contenu;
}

bool vide_ou_blanc(std::string_view octets) {
    return octets.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

constexpr int COPIES_GARDEES = 20;

// Rank 1 has no number: "f" gives "f.illisible", then rank 2 gives "f.illisible.2".
fs::path nom_de_copie(const fs::path& chemin, int rang) {
    fs::path copie = chemin;
    copie += ".illisible";
    if (rang > 1) {
        copie += fmt::format(".{}", rang);
    }
    return copie;
}

} // namespace

std::expected<fs::path, std::error_code> ecrire_temporaire(const fs::path& cible,
                                                           std::string_view octets) {
    const auto mutex = verrou_de(cible);
    std::lock_guard verrou(*mutex);
    return temporaire_sans_verrou(cible, octets);
}

std::expected<void, std::error_code> ecrire_atomique(const fs::path& cible,
                                                     std::string_view octets) {
    // Declared before the guard, so destroyed after it: the shared pointer must outlive the lock,
    // as the map holds only a weak one.
    const auto mutex = verrou_de(cible);
    std::lock_guard verrou(*mutex);
    auto temporaire = temporaire_sans_verrou(cible, octets);
    if (!temporaire) {
        return std::unexpected(temporaire.error());
    }
    if (std::rename(temporaire->c_str(), cible.c_str()) != 0) {
        // Saved at once, since std::remove may change errno.
        const int code = errno;
        // The next write starts again from the state in memory: the copy is of no use.
        std::remove(temporaire->c_str());
        return std::unexpected(erreur_systeme(code));
    }
    synchroniser_dossier(cible);
    return {};
}

std::expected<int, std::error_code> ouvrir_ajout(const fs::path& chemin) {
    if (auto refus = refus_de(seam_ecriture(), chemin)) {
        return std::unexpected(*refus);
    }
    Ouverture o;
    o.acces = Ouverture::Acces::lecture_ecriture;
    o.ajout = true;
    o.creer = true;
    o.droits = 0600;
    auto fd = Descripteur::ouvrir(chemin, o);
    if (!fd) {
        return std::unexpected(erreur_systeme(fd.error()));
    }
    return fd->relacher();
}

std::expected<void, std::error_code> ajouter(const fs::path& chemin, std::string_view octets) {
    const auto fd = ouvrir_ajout(chemin);
    if (!fd) {
        return std::unexpected(fd.error());
    }
    // Takes back ownership of the raw descriptor, so that fermer can close it and report a failed
    // close.
    auto ouvert = Descripteur::adopter(*fd);
    auto ecrit = tout_ecrire(ouvert, octets);
    fermer(ouvert, ecrit);
    return ecrit;
}

std::expected<void, std::error_code> ecrire_en_place(const fs::path& cible,
                                                     std::string_view octets) {
    if (auto refus = refus_de(seam_ecriture(), cible)) {
        return std::unexpected(*refus);
    }
    auto fd = Descripteur::ouvrir(cible, remplacement());
    if (!fd) {
        return std::unexpected(erreur_systeme(fd.error()));
    }
    auto ecrit = tout_ecrire(*fd, octets);
    fermer(*fd, ecrit);
    return ecrit;
}

Lecture lire_fichier(const fs::path& chemin) {
    auto contenu = lire_tout(chemin);
    if (contenu) {
        return {Lecture::Issue::lu, std::move(*contenu), {}};
    }
    // Only this code means absent: a path that runs through a regular file, for example, fails
    // with another code and is illisible.
    if (contenu.error() == std::errc::no_such_file_or_directory) {
        return {};
    }
    return {Lecture::Issue::illisible, {}, contenu.error()};
}

void refuser_lecture_pour_essai(Refus refus) {
    auto& seam = seam_lecture();
    std::lock_guard verrou(seam.verrou);
    seam.refus = std::move(refus);
}

void refuser_ecriture_pour_essai(Refus refus) {
    auto& seam = seam_ecriture();
    std::lock_guard verrou(seam.verrou);
    seam.refus = std::move(refus);
}

bool garder_illisible(app::Appli& appli, const fs::path& chemin) {
    // Two owners keeping damaged files at once must not pick the same free name.
    static auto* garde = new std::mutex;
    std::lock_guard verrou(*garde);

    const std::string nom = chemin.filename().string();
    auto contenu = lire_tout(chemin);
    if (!contenu) {
        if (contenu.error() == std::errc::no_such_file_or_directory) {
            return true;
        }
        journal::noter(appli, fmt::format("disque : « {} » illisible, impossible d'en garder une "
                                          "copie : {}",
                                          nom, contenu.error().message()));
        return false;
    }
    if (vide_ou_blanc(*contenu)) {
        return true;
    }

    fs::path copie;
    // Stops at the first free name, or returns if a copy already holds the same bytes. With
    // "f.illisible" and "f.illisible.2" holding other bytes, rank 3 is used; if no rank is free,
    // copie is left at rank 20, which the write then replaces.
    for (int rang = 1; rang <= COPIES_GARDEES; ++rang) {
        copie = nom_de_copie(chemin, rang);
        std::error_code ec;
        // symlink_status does not follow links, so a dangling link counts as a taken name.
        if (!fs::exists(fs::symlink_status(copie, ec))) {
            break;
        }
        if (auto deja = lire_tout(copie); deja && *deja == *contenu) {
            return true;
        }
    }
    if (auto ecrit = ecrire_atomique(copie, *contenu); !ecrit) {
        journal::noter(appli, fmt::format("disque : « {} » illisible, impossible d'en garder une "
                                          "copie : {}",
                                          nom, ecrit.error().message()));
        return false;
    }
    journal::noter(appli, fmt::format("disque : « {} » illisible, copie gardée sous « {} »", nom,
                                      copie.filename().string()));
    return true;
}

} // namespace velk::disque
