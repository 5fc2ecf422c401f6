// The failure journal, the freed-space total and the time as text.

#include "miroir/journaux.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <numeric>

#include "etat/chemins.hpp"
#include "etat/disque.hpp"
#include "etat/journal.hpp"
#include "etat/temps.hpp"
#include "miroir/lignes_jsonl.hpp"
#include "miroir/ordre_passe.hpp"
#include "miroir/place_liberee.hpp"
#include "miroir/rapatries.hpp"
#include "miroir/rest.hpp"
#include "noyau/appli.hpp"

namespace velk::miroir {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t RAISON_MAX = 300;

} // namespace

std::string ligne_echec(const EchecMiroir& echec) {
    // nlohmann::json keeps its keys in byte order, the order of the line.
    const nlohmann::json valeur = {{"chemin", echec.chemin}, {"icloud", echec.icloud},
                                   {"projet", echec.projet}, {"quand", echec.quand},
                                   {"raison", echec.raison}, {"taille", echec.taille}};
    // An indent of -1 keeps the object on one line, and line feeds inside strings come out
    // escaped, so a record never spans two lines. The replace handler turns invalid UTF-8 into the
    // replacement character; the default one would throw.
    return valeur.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

void noter_echec(app::Appli& appli, const FichierMiroir& fichier, std::string_view erreur) {
    const auto& dossier = appli.dossier_donnees();
    if (!dossier) {
        return;
    }
    EchecMiroir echec;
    echec.chemin = chemins::texte_fidele(fichier.chemin.native());
    echec.icloud = fichier.nuage;
    // The slash stays even when the folder is empty, as in `cle_de_ligne`, so that the failure
    // names the same key as its upload-state line.
    echec.projet = fichier.dossier + "/" + fichier.projet;
    echec.quand = maintenant_texte();
    // Cutting first could leave half a token at the end, which the masking might no longer
    // recognise.
    echec.raison = premiers_caracteres(journal::caviarder(erreur), RAISON_MAX);
    echec.taille = fichier.taille;
    const fs::path journal = *dossier / FICHIER_ECHECS;
    disque::suivre_ecriture(appli, "miroir", journal, ajouter_ligne(journal, ligne_echec(echec)));
}

void ajouter_place_liberee(app::Appli& appli, std::uint64_t octets) {
    const auto chemin = chemin_place_liberee(appli);
    if (!chemin) {
        return;
    }
    const std::uint64_t avant = place_liberee(appli).value_or(0);
    // The sum stops at the maximum instead of wrapping: with a total 5 below UINT64_MAX, adding 10
    // gives UINT64_MAX, not 4.
    const std::uint64_t total = octets > UINT64_MAX - avant ? UINT64_MAX : avant + octets;
    disque::ecrire_suivi(appli, "miroir", *chemin, nlohmann::json{{"octets", total}}.dump());
}

std::vector<FichierMiroir> trier_fichiers(app::Appli& appli, std::vector<FichierMiroir> fichiers) {
    std::vector<CleOrdre> cles;
    cles.reserve(fichiers.size());
    std::lock_guard verrou(RAPATRIES.verrou);
    const auto& rapatries = rapatries_sous_verrou(appli);
    for (const FichierMiroir& f : fichiers) {
        // An empty folder adds no leading slash: project "P" with sub-folder "x" gives "P/x", and
        // "A/P/x" under folder "A".
        std::string dossier = f.dossier.empty() ? f.projet : f.dossier + "/" + f.projet;
        for (const std::string& sous : f.sous_dossiers) {
            dossier += '/';
            dossier += sous;
        }
        cles.push_back(cle_d_ordre(rapatries, f.chemin, dossier, f.nom, f.nature));
    }
    // Indices are sorted rather than files, so each key is computed once and `cles[i]` keeps
    // matching `fichiers[i]`.
    std::vector<std::size_t> ordre(fichiers.size());
    std::iota(ordre.begin(), ordre.end(), std::size_t{0});
    std::stable_sort(ordre.begin(), ordre.end(),
                     [&](std::size_t a, std::size_t b) { return cles[a] < cles[b]; });
    std::vector<FichierMiroir> tries;
    tries.reserve(fichiers.size());
    for (const std::size_t i : ordre) {
        // Each index occurs once in `ordre`, so no file is moved from twice.
        tries.push_back(std::move(fichiers[i]));
    }
    return tries;
}

std::string maintenant_texte() {
    return std::to_string(temps::maintenant());
}

} // namespace velk::miroir
