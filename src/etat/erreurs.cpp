/*
 * Turns system errors into short French sentences and formats disk space. The functions that take
 * the application first send the technical detail to journal::noter, then return a fixed sentence
 * without it; cause writes nothing and only returns a phrase. Error numbers are read as errno
 * values only in the system and generic categories.
 */
#include "etat/erreurs.hpp"

#include <cerrno>
#include <fmt/format.h>

#include "etat/journal.hpp"

namespace velk::erreurs {

namespace {

enum class Genre { droit, plein, autre };

// EROFS counts as a lack of rights here, so disque answers a read-only disk with the same sentence
// as EACCES, while cause tells the two apart.
Genre genre_de(const std::error_code& erreur) {
    // On Linux the system category holds errno values; some of them (EDQUOT) have no
    // portable condition to map to.
    if (erreur.category() != std::system_category() &&
        erreur.category() != std::generic_category()) {
        return Genre::autre;
    }
    switch (erreur.value()) {
    case EPERM:
    case EACCES:
    case EROFS:
        return Genre::droit;
    case ENOSPC:
    case EDQUOT:
        return Genre::plein;
    default:
        return Genre::autre;
    }
}

} // namespace

std::string cause(const std::error_code& erreur) {
    // The same number means something else in another category, so such an error skips the table:
    // value 5 gives "erreur du système 5", not the EIO phrase.
    if (erreur.category() == std::system_category() ||
        erreur.category() == std::generic_category()) {
        switch (erreur.value()) {
        case EPERM:
        case EACCES:
            return "accès refusé";
        case EROFS:
            return "disque en lecture seule";
        case ENOSPC:
        case EDQUOT:
            return "disque plein";
        case ENOENT:
            return "introuvable";
        case ENOTDIR:
            return "ce n'est pas un dossier";
        case ELOOP:
            return "trop de liens symboliques en chaîne";
        case ENAMETOOLONG:
            return "nom trop long";
        case EIO:
            return "erreur de lecture du disque";
        case EMFILE:
        case ENFILE:
            return "trop de fichiers ouverts";
        case ENOMEM:
            return "la mémoire manque";
        case EBUSY:
            return "occupé par un autre programme";
        case ENOTCONN:
        case EHOSTDOWN:
        case ETIMEDOUT:
            return "le partage réseau ne répond pas";
        default:
            break;
        }
    }
    return fmt::format("erreur du système {}", erreur.value());
}

std::string disque(app::Appli& appli, const std::error_code& erreur) {
    journal::noter(appli, fmt::format("disque : {}", erreur.message()));
    switch (genre_de(erreur)) {
    case Genre::droit:
        return "VELK n'a pas le droit d'écrire à cet endroit.";
    case Genre::plein:
        return "Plus de place sur le disque.";
    case Genre::autre:
        break;
    }
    return "L'écriture sur le disque a échoué.";
}

std::string explorateur(app::Appli& appli, std::string_view erreur) {
    journal::noter(appli, fmt::format("Finder : {}", erreur));
    return "Le gestionnaire de fichiers n'a pas pu l'ouvrir.";
}

// "refusé" is a marker journal::est_erreur looks for, so this line also goes to the error queue
// unless it ends with "on réessaie".
std::string demarrage_refuse(app::Appli& appli, std::string_view erreur) {
    journal::noter(appli, fmt::format("lancement à l'ouverture de session refusé : {}", erreur));
    return "Le PC n'a pas accepté le changement.";
}

} // namespace velk::erreurs

namespace velk::main {

namespace {

// Tenths of a decimal gigabyte, an exact half rounded up; in integers, so that no binary
// fraction moves a value across a rounding boundary.
std::string gigaoctets(std::uint64_t octets) {
    constexpr std::uint64_t DIXIEME = 100'000'000;
    // Adding half a tenth to octets before dividing could overflow, hence the separate remainder.
    // 1,250,000,000 bytes give 12 tenths and a remainder of 50,000,000, so 13 tenths: "1,3".
    const std::uint64_t dixiemes = octets / DIXIEME + (octets % DIXIEME >= DIXIEME / 2 ? 1 : 0);
    return fmt::format("{},{}", dixiemes / 10, dixiemes % 10);
}

} // namespace

Resultat<void> refuser_page_site(std::string_view etiquette) {
    if (etiquette == "principale") {
        return Echec("Cette action n'est pas offerte à la page du site.");
    }
    return {};
}

// The parameters come in the opposite order to the sentence; both are plain integers, so swapped
// arguments would compile unnoticed.
std::string phrase_place(std::uint64_t libres, std::uint64_t liberes) {
    return fmt::format("{} Go libérés, {} Go libres", gigaoctets(liberes), gigaoctets(libres));
}

} // namespace velk::main
