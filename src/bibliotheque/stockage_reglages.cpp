// The storage saver's settings: their strict reading from "stockage.json" or from a page's
// argument, their ranges, their text and file forms, and their replacement on disk.

#include "bibliotheque/stockage.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "etat/chemins.hpp"
#include "etat/disque.hpp"
#include "etat/json.hpp"

namespace velk::stockage {

std::string texte_reglages(const Reglages& r) {
    return fmt::format("Reglages {{ actif: {}, delai_jours: {}, limite_go: {}, derniers: {} }}",
                       r.actif, r.delai_jours, r.limite_go, r.derniers);
}

// Brings out-of-range values to the nearest bound instead of refusing them: a delay of 0 becomes
// 1, 400 becomes 365, and 80 for derniers becomes 50. Only delai_jours has a lower bound above
// zero.
Reglages borner(Reglages r) {
    r.derniers = std::min<std::uint32_t>(r.derniers, 50);
    r.delai_jours = r.delai_jours == 0 ? 1 : std::min<std::uint32_t>(r.delai_jours, 365);
    r.limite_go = std::min<std::uint32_t>(r.limite_go, 100'000);
    return r;
}

// Ranges are not applied here but left to borner. An absent field keeps the default of Reglages,
// while one field of the wrong kind fails the whole value with that field's error.
Resultat<Reglages> reglages_de(const nlohmann::json& valeur) {
    auto lu = json::Enregistrement::lire(valeur, "Reglages",
                                         {"actif", "delai_jours", "limite_go", "derniers"});
    if (!lu) {
        return Echec(std::move(lu.error()));
    }
    Reglages r;
    if (const auto* actif = lu->champ("actif")) {
        auto b = json::lire_booleen(*actif);
        if (!b) {
            return Echec(std::move(b.error()));
        }
        r.actif = *b;
    }
    // Each name is paired with the member it fills. The list's type is deduced from its elements,
    // so the three members must share one type.
    for (auto [nom, cible] :
         {std::pair{"delai_jours", &r.delai_jours}, std::pair{"limite_go", &r.limite_go},
          std::pair{"derniers", &r.derniers}}) {
        if (const auto* v = lu->champ(nom)) {
            auto n = json::lire_u32(*v);
            if (!n) {
                return Echec(std::move(n.error()));
            }
            *cible = *n;
        }
    }
    return r;
}

namespace {

// The file's settings as they stand, or nothing for a text that is not one sound value.
std::optional<Reglages> lire_texte(std::string_view texte) {
    if (json::octet_nul(texte)) {
        return std::nullopt;
    }
    const auto valeur = json::lire_strict(texte);
    if (!valeur) {
        return std::nullopt;
    }
    auto r = reglages_de(*valeur);
    return r ? std::optional<Reglages>(*r) : std::nullopt;
}

} // namespace

// Text that does not read as settings gives the defaults as a whole, never a mix of defaults and
// values read.
Reglages lire_reglages(std::string_view texte) {
    const auto lu = lire_texte(texte);
    return lu ? borner(*lu) : Reglages{};
}

Reglages lire_reglages(app::Appli& appli) {
    const auto chemin = chemins::fichier_donnees_sans_creer(appli, FICHIER_REGLAGES);
    if (!chemin) {
        return {};
    }
    const auto lecture = disque::lire_fichier(*chemin);
    if (lecture.issue != disque::Lecture::Issue::lu) {
        return {};
    }
    return lire_reglages(lecture.octets);
}

std::string json_reglages(const Reglages& r) {
    // ordered_json keeps the order of insertion; plain json would sort the keys and put derniers
    // before limite_go.
    nlohmann::ordered_json objet;
    objet["actif"] = r.actif;
    objet["delai_jours"] = r.delai_jours;
    objet["limite_go"] = r.limite_go;
    objet["derniers"] = r.derniers;
    return objet.dump(2);
}

Resultat<void> ecrire_reglages(app::Appli& appli, const Reglages& reglages) {
    const auto chemin = chemins::fichier_donnees_sans_creer(appli, FICHIER_REGLAGES);
    if (!chemin) {
        return Echec("Dossier des données introuvable.");
    }
    // A damaged file is kept aside before it is replaced, as every state file is.
    const auto avant = disque::lire_fichier(*chemin);
    // An absent file is not damage. lire_texte is asked instead of lire_reglages because the
    // latter turns unsound text into defaults, which would hide the damage.
    const bool endommage = avant.issue == disque::Lecture::Issue::illisible ||
                           (avant.issue == disque::Lecture::Issue::lu && !lire_texte(avant.octets));
    // When the damaged file cannot be kept aside, the write is given up rather than replacing it.
    if (endommage && !disque::garder_illisible(appli, *chemin)) {
        return Echec(std::string("L'écriture sur le disque a échoué."));
    }
    // Values are written as given; lire_reglages applies the ranges when they are read back.
    const auto issue = disque::ecrire_atomique(*chemin, json_reglages(reglages));
    disque::suivre_ecriture(appli, "stockage", *chemin, issue);
    if (!issue) {
        return Echec(issue.error().message());
    }
    return {};
}

} // namespace velk::stockage
