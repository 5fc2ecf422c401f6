// What the opening routes decide with: the software the site expects, the imposed session, the
// registered copy of a starred session, and the coded refusals.

#include "pont/pont_ouvrir.hpp"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "etat/chemins.hpp"
#include "etat/json.hpp"
#include "live/logiciels.hpp"
#include "pont/pont.hpp"
#include "socle/systeme.hpp"

namespace velk::pont {

namespace fs = std::filesystem;

namespace {

// Turns what the site, the registry and the imposed-sessions text say into decisions for an
// opening, and turns an opening's refusal sentence into a coded reply. Lookups answer with nothing
// when input is missing or malformed, so the caller can fall back to its next choice. The refusal
// codes are recovered by matching the French wording that `ouvrir_dans_logiciel` produces, so the
// two must change together.
constexpr std::string_view DEBUT_REFUS = "Ce projet est un projet ";

bool fichier_existant(const fs::path& chemin) {
    const auto fiche = plateforme::examiner(chemin);
    return fiche && fiche->fichier();
}

} // namespace

// Nothing is not an error for the opening: it then skips the comparison with the expected program.
std::optional<std::string> logiciel_demande(std::string_view corps) {
    const auto valeur = json::lire_souple(corps);
    if (valeur.is_discarded()) {
        return std::nullopt;
    }
    return json::texte(valeur, "logiciel");
}

std::optional<fs::path> session_imposee(std::string_view texte, std::string_view projet) {
    const auto valeur = json::lire_souple(texte);
    if (!valeur.is_object()) {
        return std::nullopt;
    }
    // One value that is not a text voids the whole object: {"a": "/x", "b": 3} imposes nothing,
    // even for "a". This check is also what lets `get_ref` below bind without throwing.
    if (!std::ranges::all_of(valeur, [](const nlohmann::json& v) { return v.is_string(); })) {
        return std::nullopt;
    }
    const auto entree = valeur.find(std::string(projet));
    if (entree == valeur.end()) {
        return std::nullopt;
    }
    fs::path chemin(entree->get_ref<const std::string&>());
    if (chemin.empty() || !fichier_existant(chemin)) {
        return std::nullopt;
    }
    return chemin;
}

std::optional<fs::path> fichiers_de_session(const registre::Fichiers& fichiers,
                                            std::string_view fichier, const fs::path& dossier) {
    std::vector<fs::path> gardes;
    for (const auto& [texte, fiche] : fichiers) {
        if (fiche.fichier != fichier) {
            continue;
        }
        fs::path chemin(texte);
        if (!chemins::commence_par(chemin, dossier) ||
            logiciels::par_extension(chemin) == nullptr) {
            continue;
        }
        // Existence is enough here, whatever the kind of entry, whereas an imposed session must be
        // a file. The disk is consulted last, after the tests on the registry's own data.
        if (!plateforme::examiner(chemin)) {
            continue;
        }
        gardes.push_back(std::move(chemin));
    }
    if (gardes.empty()) {
        return std::nullopt;
    }
    // min_element needs a non-empty range, hence the return above. Choosing by path order makes
    // the result independent of the map's order.
    return *std::ranges::min_element(
        gardes, [](const fs::path& a, const fs::path& b) { return chemins::comparer(a, b) < 0; });
}

bool dossier_avec_session(const registre::Registre& registre, std::string_view projet) {
    // Folders are the keys and project ids the values, so one project may have several folders;
    // one without a session does not end the search.
    for (const auto& [dossier, id] : registre.projets) {
        if (id == projet && logiciels::session_recente(fs::path(dossier))) {
            return true;
        }
    }
    return false;
}

bool erreur_autre_logiciel(std::string_view phrase) {
    // The prefix is 24 bytes long with its final space, so "> 23" is the same bound as the prefix
    // itself.
    return phrase.size() > 23 && phrase.starts_with(DEBUT_REFUS) &&
           phrase.find(" : il s'ouvre dans ") != std::string_view::npos;
}

std::optional<std::string> logiciel_absent(std::string_view phrase) {
    if (phrase.size() < DEBUT_REFUS.size() || !phrase.starts_with(DEBUT_REFUS)) {
        return std::nullopt;
    }
    // In "Ce projet est un projet Live, et Live n'est pas installé", the search starts at 24 and
    // finds ", et " at 28, so the four bytes between give "Live". The +5 below skips ", et "
    // itself.
    const auto et = phrase.find(", et ", DEBUT_REFUS.size());
    if (et == std::string_view::npos ||
        phrase.substr(et + 5).find("n'est pas installé") == std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(phrase.substr(DEBUT_REFUS.size(), et - DEBUT_REFUS.size()));
}

plateforme::ReponseSchema refus_d_ouverture(const app::Appli& appli, const std::string& phrase) {
    // Tested first, so a sentence matching both shapes is answered as another program.
    if (erreur_autre_logiciel(phrase)) {
        return repondre(appli, 409, nlohmann::json{{"code", "autre_logiciel"}, {"erreur", phrase}},
                        true);
    }
    if (const auto nom = logiciel_absent(phrase)) {
        return repondre(appli, 424,
                        nlohmann::json{{"code", "logiciel_absent"},
                                       {"erreur", phrase},
                                       {"logiciel", *nom},
                                       {"proposer", nlohmann::json::array({"pistes", "exports"})}},
                        true);
    }
    return refuser(appli, 409, phrase, true);
}

} // namespace velk::pont
