// Appends to the mirror's JSON-lines journals.

#include "miroir/lignes_jsonl.hpp"

#include <cerrno>
#include <string>

#include "etat/disque.hpp"
#include "etat/texte.hpp"

namespace velk::miroir {

namespace {

// The mirror's journals give their errors in the system category, as the state layer does.
std::error_code erreur_systeme(const std::error_code& erreur) {
    return {erreur.value(), std::system_category()};
}

} // namespace

std::expected<void, std::error_code> ecrire_entier(const plateforme::Descripteur& fichier,
                                                   std::string_view octets) {
    const auto n = plateforme::ecrire_en_un_appel(fichier, octets);
    if (!n) {
        return std::unexpected(erreur_systeme(n.error()));
    }
    // A short write sets no error of its own: it is a full disk.
    if (*n != octets.size()) {
        return std::unexpected(std::error_code(ENOSPC, std::system_category()));
    }
    return {};
}

bool derniere_ligne_coupee(const plateforme::Descripteur& fichier) {
    const auto fiche = fichier.examiner();
    if (!fiche || fiche->taille == 0) {
        return false;
    }
    char dernier = '\n';
    const auto n = fichier.lire_a(fiche->taille - 1, &dernier, 1);
    return n && *n == 1 && dernier != '\n';
}

std::expected<void, std::error_code> ajouter_ligne(const std::filesystem::path& chemin,
                                                   std::string_view ligne) {
    const auto fd = disque::ouvrir_ajout(chemin);
    if (!fd) {
        return std::unexpected(fd.error());
    }
    auto fichier = plateforme::Descripteur::adopter(*fd);
    std::expected<void, std::error_code> ecrit;
    if (derniere_ligne_coupee(fichier)) {
        std::string avec_saut;
        avec_saut.reserve(ligne.size() + 1);
        avec_saut += '\n';
        avec_saut += ligne;
        ecrit = ecrire_entier(fichier, avec_saut);
    } else {
        ecrit = ecrire_entier(fichier, ligne);
    }
    // The close's result is not the line's: as before, only the write counts.
    (void)fichier.fermer();
    return ecrit;
}

std::vector<std::string_view> lignes_lisibles(std::string_view octets) {
    std::vector<std::string_view> lignes;
    while (!octets.empty()) {
        const auto fin = octets.find('\n');
        std::string_view ligne = octets.substr(0, fin);
        octets.remove_prefix(fin == std::string_view::npos ? octets.size() : fin + 1);
        if (ligne.ends_with('\r')) {
            ligne.remove_suffix(1);
        }
        if (!ligne.empty() && texte::est_utf8(ligne)) {
            lignes.push_back(ligne);
        }
    }
    return lignes;
}

} // namespace velk::miroir
