#include "veille/reglages.hpp"

#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "etat/journal.hpp"
#include "miroir/miroir.hpp"

namespace velk::reglages {

namespace {

using Table = std::unordered_map<std::string, ReglagesProjet>;

struct TableReglages {
    std::mutex verrou;
    std::optional<Table> projets;
};
TableReglages& TABLE() {
    static TableReglages t;
    return t;
}

struct EchecsLecture {
    std::mutex verrou;
    std::unordered_map<std::string, std::string> derniers;
};
EchecsLecture& ECHECS() {
    static EchecsLecture e;
    return e;
}

const char* mot(bool oui) {
    return oui ? "rétablie" : "coupée";
}

} // namespace

std::unordered_map<std::string, ReglagesProjet> lire_lignes(const nlohmann::json& valeur) {
    Table lignes;
    if (!valeur.is_array()) {
        return lignes;
    }
    for (const auto& ligne : valeur) {
        if (!ligne.is_object()) {
            continue;
        }
        const auto projet = ligne.find("projet");
        if (projet == ligne.end() || !projet->is_string()) {
            continue;
        }
        ReglagesProjet entree;
        const auto import = ligne.find("importAuto");
        entree.import_auto =
            !(import != ligne.end() && import->is_boolean() && !import->get<bool>());
        const auto demande = ligne.find("reessayerDemandeLe");
        if (demande != ligne.end() && demande->is_string()) {
            entree.reessayer_demande_le = demande->get<std::string>();
        }
        lignes[projet->get<std::string>()] = std::move(entree);
    }
    return lignes;
}

boost::asio::awaitable<std::optional<std::string>> lire_activite(app::Appli& appli,
                                                                 std::string org) {
    auto contexte = co_await miroir::contexte_rest(appli);
    if (!contexte) {
        co_return contexte.error();
    }
    auto appel = miroir::rpc(*contexte, "bureau_reglages_projets", nlohmann::json{{"p_org", org}});
    auto reponse = co_await std::move(appel);
    if (!reponse) {
        co_return reponse.error();
    }
    auto lignes = lire_lignes(*reponse);

    auto& table = TABLE();
    const std::scoped_lock verrou(table.verrou);
    if (!table.projets) {
        table.projets.emplace();
    }
    for (auto& [projet, entree] : lignes) {
        auto& projets = *table.projets;
        const auto connu = projets.find(projet);
        if (connu != projets.end() && connu->second.import_auto != entree.import_auto) {
            journal::noter(appli,
                           fmt::format("réglages : importation automatique {} pour le projet {}",
                                       mot(entree.import_auto), projet));
        }
        projets[projet] = std::move(entree);
    }
    co_return std::nullopt;
}

void noter_lecture(app::Appli& appli, const std::string& org,
                   const std::optional<std::string>& echec) {
    auto& echecs = ECHECS();
    const std::scoped_lock verrou(echecs.verrou);
    if (!echec) {
        echecs.derniers.erase(org);
        return;
    }
    const auto dernier = echecs.derniers.find(org);
    if (dernier != echecs.derniers.end() && dernier->second == *echec) {
        return;
    }
    echecs.derniers[org] = *echec;
    journal::noter(appli, fmt::format("réglages : lecture impossible ({})", *echec));
}

bool import_auto(std::string_view projet) {
    auto& table = TABLE();
    const std::scoped_lock verrou(table.verrou);
    if (!table.projets) {
        return true;
    }
    const auto entree = table.projets->find(std::string(projet));
    return entree == table.projets->end() || entree->second.import_auto;
}

std::vector<std::string> projets_a_reessayer() {
    auto& table = TABLE();
    const std::scoped_lock verrou(table.verrou);
    std::vector<std::string> projets;
    if (table.projets) {
        for (const auto& [projet, entree] : *table.projets) {
            if (entree.reessayer_demande_le) {
                projets.push_back(projet);
            }
        }
    }
    return projets;
}

bool table_presente() {
    auto& table = TABLE();
    const std::scoped_lock verrou(table.verrou);
    return table.projets.has_value();
}

void poser_import_auto(const std::string& projet, bool oui) {
    auto& table = TABLE();
    const std::scoped_lock verrou(table.verrou);
    if (!table.projets) {
        table.projets.emplace();
    }
    (*table.projets)[projet].import_auto = oui;
}

void oublier_reglages() {
    {
        auto& table = TABLE();
        const std::scoped_lock verrou(table.verrou);
        table.projets.reset();
    }
    auto& echecs = ECHECS();
    const std::scoped_lock verrou(echecs.verrou);
    echecs.derniers.clear();
}

} // namespace velk::reglages
