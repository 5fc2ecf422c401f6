// The list of watched folders: its copy for the pages, its file veilles.json, and removal.

#include "veille/veille.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "etat/chemins.hpp"
#include "etat/disque.hpp"
#include "noyau/appli.hpp"
#include "plateforme/coquille.hpp"

namespace velk::veille {

namespace {

constexpr std::string_view FICHIER_VEILLES = "veilles.json";

// Only the quotation mark, the backslash and control characters are escaped; invalid UTF-8 in a
// folder name must not make the whole list unwritable.
void ajouter_texte(std::string_view texte, std::string& sortie) {
    sortie += nlohmann::json(std::string(texte))
                  .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

std::optional<std::filesystem::path> chemin_veilles(app::Appli& appli) {
    return chemins::fichier_donnees(appli, FICHIER_VEILLES);
}

std::vector<Veille> liste(app::Appli& appli) {
    auto& etat = appli.etat<Veilles>();
    std::lock_guard verrou(etat.verrou_veilles);
    return etat.veilles;
}

std::string liste_json(app::Appli& appli) {
    return json_veilles(liste(appli));
}

Resultat<void> enregistrer(app::Appli& appli) {
    const auto chemin = chemin_veilles(appli);
    if (!chemin) {
        return Echec("Dossier des données introuvable.");
    }
    auto& etat = appli.etat<Veilles>();
    std::lock_guard ecriture(etat.verrou_ecriture);
    if (etat.illisible_a_garder) {
        if (!disque::garder_illisible(appli, *chemin)) {
            return Echec("veilles.json abîmé n'a pas pu être mis de côté.");
        }
        etat.illisible_a_garder = false;
    }
    std::vector<Veille> veilles;
    std::vector<std::string> vus;
    {
        std::lock_guard verrou(etat.verrou_veilles);
        veilles = etat.veilles;
        std::lock_guard verrou_vus(etat.verrou_vus);
        // A seen key and a folder keep their bytes (escapes undone on loading).
        for (const auto& vu : etat.vus) {
            vus.push_back(chemins::texte_fidele(vu));
        }
    }
    // Any order of "vus" reads back the same; a sorted one keeps the file stable between saves.
    std::ranges::sort(vus);

    nlohmann::ordered_json liste = nlohmann::ordered_json::array();
    for (const auto& v : veilles) {
        liste.push_back(nlohmann::ordered_json{{"id", v.id},
                                               {"dossier", chemins::texte_fidele(v.dossier)},
                                               {"projet", v.projet},
                                               {"projet_titre", v.projet_titre},
                                               {"pour_import", v.pour_import}});
    }
    nlohmann::ordered_json contenu;
    contenu["veilles"] = std::move(liste);
    contenu["vus"] = vus;
    const std::string octets =
        contenu.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    // Not written: the list stays in memory, the next change writes it whole.
    const auto ecrit = disque::ecrire_atomique(*chemin, octets);
    disque::suivre_ecriture(appli, "veille", *chemin, ecrit);
    if (!ecrit) {
        return Echec(ecrit.error().message());
    }
    return {};
}

void retirer(app::Appli& appli, std::string_view id) {
    auto& etat = appli.etat<Veilles>();
    {
        std::lock_guard verrou(etat.verrou_veilles);
        std::erase_if(etat.veilles, [&](const Veille& v) { return v.id == id; });
    }
    enregistrer(appli); // a failure is in the journal; the list in memory holds
    if (appli.a_une_coquille()) {
        (void)appli.coquille().emettre(EVENEMENT_VEILLES, liste_json(appli));
    }
}

void ecrire_veille(const Veille& v, std::string& sortie) {
    sortie += "{\"id\":";
    ajouter_texte(v.id, sortie);
    sortie += ",\"dossier\":";
    ajouter_texte(chemins::texte_de(std::filesystem::path(v.dossier)), sortie);
    sortie += ",\"projet\":";
    ajouter_texte(v.projet, sortie);
    sortie += ",\"projet_titre\":";
    ajouter_texte(v.projet_titre, sortie);
    sortie += ",\"pour_import\":";
    sortie += v.pour_import ? "true" : "false";
    sortie += '}';
}

std::string json_veilles(const std::vector<Veille>& veilles) {
    std::string sortie = "[";
    for (std::size_t i = 0; i < veilles.size(); ++i) {
        if (i > 0) {
            sortie += ',';
        }
        ecrire_veille(veilles[i], sortie);
    }
    sortie += ']';
    return sortie;
}

} // namespace velk::veille
