#include "bibliotheque/racine.hpp"
#include "bibliotheque/infos_ableton.hpp"

#include "etat/chemins.hpp"
#include "etat/disque.hpp"
#include "etat/journal.hpp"
#include "etat/json.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <functional>

namespace velk::bibliotheque {

namespace fs = std::filesystem;

namespace {

using Carte = std::map<std::string, std::string>;

// One JSON object whose values are all texts. A repeated project keeps its last folder, as a
// map read from JSON does. A folder's bytes that are not UTF-8 come back from the escapes of
// `chemins::texte_fidele`; a file written before them reads as it stands.
Resultat<Carte> lire_carte(std::string_view octets) {
    auto valeur =
        json::lire_strict(octets, [](std::string_view pointeur) { return pointeur.empty(); });
    if (!valeur) {
        return Echec(valeur.error());
    }
    if (!valeur->is_object()) {
        return Echec(json::type_invalide(*valeur, "a map"));
    }
    Carte carte;
    for (const auto& [projet, dossier] : valeur->items()) {
        auto texte = json::lire_texte(dossier);
        if (!texte) {
            return Echec(texte.error());
        }
        carte.emplace(projet, chemins::octets_fideles(*texte));
    }
    return carte;
}

// Pretty, two spaces, raw UTF-8, "{}" when empty, no final line feed. A folder keeps its bytes
// (the escapes of `chemins::texte_fidele`): the folder is found again by them.
std::string ecrire_carte(const Carte& carte) {
    nlohmann::json objet = nlohmann::json::object();
    for (const auto& [projet, dossier] : carte) {
        objet[projet] = chemins::texte_fidele(dossier);
    }
    return objet.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Read, change and write of one of the two files under the library lock. A file that cannot be
// read or does not hold such an object is left as it is: the entries it still holds are not
// lost to an empty rewrite.
Resultat<void> modifier(app::Appli& appli, std::string_view fichier,
                        const std::function<void(Carte&)>& changer) {
    std::lock_guard verrou(VERROU_FICHIERS);
    const auto chemin = chemins::fichier_donnees(appli, fichier);
    if (!chemin) {
        return Echec("Dossier des données introuvable.");
    }
    const auto lecture = disque::lire_fichier(*chemin);
    Carte carte;
    switch (lecture.issue) {
    case disque::Lecture::Issue::absent:
        break;
    case disque::Lecture::Issue::illisible:
        return Echec(
            fmt::format("{} illisible, rien n'est récrit ({})", fichier, lecture.erreur.message()));
    case disque::Lecture::Issue::lu: {
        auto lue = lire_carte(lecture.octets);
        if (!lue) {
            return Echec(fmt::format("{} illisible, rien n'est récrit ({})", fichier, lue.error()));
        }
        carte = std::move(*lue);
        break;
    }
    }
    changer(carte);
    if (auto ecrit = disque::ecrire_atomique(*chemin, ecrire_carte(carte)); !ecrit) {
        return Echec(ecrit.error().message());
    }
    return {};
}

} // namespace

std::optional<fs::path> racine() {
    auto personnel = chemins::dossier_personnel();
    if (!personnel) {
        return std::nullopt;
    }
    return *personnel / "VELK";
}

LiensBibliotheque lire_liens(app::Appli& appli) {
    const auto chemin = chemins::fichier_donnees_sans_creer(appli, FICHIER_LIENS);
    if (!chemin) {
        return {};
    }
    const auto lecture = disque::lire_fichier(*chemin);
    if (lecture.issue != disque::Lecture::Issue::lu) {
        return {};
    }
    auto liens = lire_carte(lecture.octets);
    if (!liens) {
        return {};
    }
    std::erase_if(*liens, [](const auto& lien) {
        std::error_code ec;
        return !fs::is_directory(fs::path(lien.second), ec);
    });
    return std::move(*liens);
}

std::optional<fs::path> dossier_lie(app::Appli& appli, const std::string& projet) {
    const auto liens = lire_liens(appli);
    const auto lien = liens.find(projet);
    if (lien == liens.end()) {
        return std::nullopt;
    }
    return fs::path(lien->second);
}

void relier(app::Appli& appli, const std::string& projet, const fs::path& dossier) {
    const std::string texte = chemins::texte_de(dossier);
    const auto fait = modifier(appli, FICHIER_LIENS, [&](Carte& liens) {
        liens.insert_or_assign(projet, dossier.native());
    });
    if (!fait) {
        journal::noter(appli,
                       fmt::format("bibliothèque : « {} » pas relié ({})", texte, fait.error()));
        return;
    }
    journal::noter(appli, fmt::format("bibliothèque : « {} » gardé sur ce Mac", texte));
    poser_infos_ableton_partout(appli, dossier);
}

Resultat<void> delier(app::Appli& appli, const std::string& projet) {
    return modifier(appli, FICHIER_LIENS, [&](Carte& liens) { liens.erase(projet); });
}

void inscrire_integration(app::Appli& appli, const std::string& projet, const fs::path& dossier) {
    if (const auto bibliotheque = racine();
        bibliotheque && chemins::commence_par(dossier, *bibliotheque)) {
        return;
    }
    const std::string texte = chemins::texte_de(dossier);
    const auto fait = modifier(appli, FICHIER_INTEGRATIONS, [&](Carte& entrees) {
        entrees.insert_or_assign(projet, dossier.native());
    });
    journal::noter(
        appli, fait ? fmt::format("bibliothèque : « {} » y passera quand Live l'aura fermé", texte)
                    : fmt::format("bibliothèque : « {} » pas inscrit ({})", texte, fait.error()));
}

Integrations lire_integrations(app::Appli& appli) {
    const auto chemin = chemins::fichier_donnees_sans_creer(appli, FICHIER_INTEGRATIONS);
    if (!chemin) {
        return {};
    }
    const auto lecture = disque::lire_fichier(*chemin);
    if (lecture.issue != disque::Lecture::Issue::lu) {
        return {};
    }
    auto entrees = lire_carte(lecture.octets);
    return entrees ? std::move(*entrees) : Integrations{};
}

Resultat<void> retirer_integrations(app::Appli& appli, const Integrations& faites) {
    return modifier(appli, FICHIER_INTEGRATIONS, [&](Carte& entrees) {
        for (const auto& [projet, dossier] : faites) {
            if (const auto it = entrees.find(projet);
                it != entrees.end() && it->second == dossier) {
                entrees.erase(it);
            }
        }
    });
}

} // namespace velk::bibliotheque
