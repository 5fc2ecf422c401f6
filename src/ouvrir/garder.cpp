/*
 * Records the choice to keep a project in two separate places: a JSON list in the shared container
 * and a mark file in the project's folder. The list is read, changed and rewritten whole under a
 * process-wide lock; the companion program is run only after that lock is released, and its
 * trimmed output is the result. The mark is handled without that lock: setting it is followed by a
 * walk of the folder, removing it by a climb through the parent folders in search of another mark.
 */
#include "ouvrir/garder.hpp"

#include "etat/chemins.hpp"
#include "etat/disque.hpp"
#include "etat/erreurs.hpp"
#include "etat/paquet.hpp"
#include "etat/texte.hpp"
#include "plateforme/processus.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <mutex>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace velk::main {

namespace {

constexpr std::string_view COMPAGNON = "Contents/MacOS/velk-fichiers-domaine";

// Two ticks at once would otherwise each rewrite the list from the same reading.
std::mutex& verrou_garder() {
    static std::mutex verrou;
    return verrou;
}

std::vector<std::string> lire_liste(const fs::path& chemin) {
    std::vector<std::string> liste;
    const auto lecture = disque::lire_fichier(chemin);
    if (lecture.issue != disque::Lecture::Issue::lu) {
        return liste;
    }
    // The last argument makes invalid JSON give a discarded value instead of an exception; it is
    // not an array, so the list comes back empty.
    const auto valeur = nlohmann::json::parse(lecture.octets, nullptr, false);
    if (!valeur.is_array()) {
        return liste;
    }
    for (const auto& entree : valeur) {
        if (!entree.is_string()) {
            return {};
        }
        liste.push_back(entree.get<std::string>());
    }
    return liste;
}

// The number of components, the root "/" counting as two like a drive and its root.
std::size_t profondeur(const fs::path& chemin) {
    const auto n = chemins::composants(chemin).size();
    return chemin.is_absolute() ? n + 1 : n;
}

} // namespace

Resultat<std::string> garder_pour_extension(std::string_view projet, bool garder) {
    return garder_pour_extension(projet, garder, fichiers::conteneur_groupe(),
                                 fichiers::paquet_application());
}

Resultat<std::string> garder_pour_extension(std::string_view projet, bool garder,
                                            const std::optional<fs::path>& conteneur,
                                            const std::optional<fs::path>& paquet) {
    if (!conteneur) {
        return Echec("pas de dossier personnel");
    }
    {
        std::lock_guard verrou(verrou_garder());
        const fs::path chemin = *conteneur / FICHIER_GARDER;
        auto liste = lire_liste(chemin);
        const std::string entree = fmt::format("p:{}", projet);
        // Erasing before appending keeps a single entry however often the project is kept. When it
        // is no longer kept, the erase alone does the work.
        std::erase(liste, entree);
        if (garder) {
            liste.push_back(entree);
        }
        std::error_code ec;
        fs::create_directories(*conteneur, ec);
        if (ec) {
            return Echec(ec.message());
        }
        if (auto ecrit = disque::ecrire_atomique(chemin, nlohmann::json(liste).dump()); !ecrit) {
            return Echec(ecrit.error().message());
        }
    }
    // The list is already written here, so a failure from this point on leaves the recorded choice
    // in place.
    std::error_code ec;
    if (!paquet || !fs::exists(*paquet / COMPAGNON, ec)) {
        return Echec("pas d'emplacement VELK");
    }
    plateforme::Commande commande;
    commande.programme = (*paquet / COMPAGNON).string();
    commande.arguments = {"--signaler"};
    auto sortie = plateforme::executer_commande(commande);
    if (!sortie) {
        return Echec(sortie.error().message());
    }
    return std::string(texte::rogner(texte::utf8_lossy(sortie->sortie)));
}

Resultat<void> poser_marque_garder(app::Appli& appli, const fs::path& dossier, bool garder) {
    const fs::path marque = dossier / MARQUE_GARDER;
    std::error_code ec;
    if (garder) {
        if (auto pose = disque::ecrire_atomique(marque, ""); !pose) {
            return Echec(erreurs::disque(appli, pose.error()));
        }
        // One visit of every entry, so that each file is at hand on this computer.
        for (fs::recursive_directory_iterator
                 it(dossier, fs::directory_options::skip_permission_denied, ec),
             fin;
             !ec && it != fin; it.increment(ec)) {
        }
        // An error during the walk ends it but does not fail the call, since the mark is already
        // set.
        return {};
    }
    // symlink_status also sees a mark that is a dangling link. If the mark vanishes between the
    // test and the removal, remove returns false without an error, which counts as success.
    if (fs::exists(fs::symlink_status(marque, ec)) && !fs::remove(marque, ec) && ec) {
        return Echec(erreurs::disque(appli, ec));
    }
    // The climb starts at the parent. With the root counting as two, "/a/b/c" has 5 components and
    // is looked at, while "/a/b" has 4 and ends it.
    for (fs::path haut = dossier.parent_path(); profondeur(haut) >= 5 && haut.has_relative_path();
         haut = haut.parent_path()) {
        if (fs::exists(fs::symlink_status(haut / MARQUE_GARDER, ec))) {
            return Echec(
                fmt::format("Son dossier « {} » est gardé sur {} : c'est lui qu'il faut décocher.",
                            chemins::texte_de(haut.filename()), "ce PC"));
        }
    }
    return {};
}

} // namespace velk::main
