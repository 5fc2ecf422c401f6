// The imports table and its file imports.json.

#include "veille/importation_etat.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "etat/chemins.hpp"
#include "etat/disque.hpp"
#include "etat/json.hpp"
#include "noyau/appli.hpp"

namespace velk::importation {

namespace {

// Keeps the table of sent files in memory and mirrors it in imports.json. recharger fills it from
// the file through lire_imports; noter_import changes it in memory first, then saves a full copy
// through texte_imports. Lookups read memory only and take just `verrou_imports`, which is never
// held during disk work. A file that recharger could not read sets a flag that the next save must
// settle before it may write.
constexpr std::string_view FICHIER_IMPORTS = "imports.json";

} // namespace

std::optional<std::filesystem::path> chemin_imports(app::Appli& appli) {
    return chemins::fichier_donnees(appli, FICHIER_IMPORTS);
}

bool est_importe(app::Appli& appli, std::string_view empreinte) {
    auto& etat = appli.etat<Importation>();
    std::lock_guard verrou(etat.verrou_imports);
    return etat.imports.contains(std::string(empreinte));
}

void noter_import(app::Appli& appli, std::string_view empreinte, std::string_view fichier_id,
                  std::optional<std::string> contenu) {
    auto& etat = appli.etat<Importation>();
    {
        std::lock_guard verrou(etat.verrou_imports);
        // The record is replaced whole, `contenu` included, not merged with the one before.
        etat.imports.insert_or_assign(std::string(empreinte),
                                      Importe{std::string(fichier_id), std::move(contenu)});
    }
    const auto chemin = chemin_imports(appli);
    if (!chemin) {
        return;
    }
    // When both locks are needed, this one comes first and `verrou_imports` is nested inside; the
    // reverse order elsewhere could deadlock.
    std::lock_guard ecriture(etat.verrou_ecriture);
    if (etat.illisible_a_garder) {
        if (!disque::garder_illisible(appli, *chemin)) {
            return; // the damaged file could not be copied: leave it alone
        }
        // Cleared only after a successful copy: a failure leaves it set, so the next addition
        // tries again, and a success keeps later saves from setting aside the new file.
        etat.illisible_a_garder = false;
    }
    TableImports copie;
    {
        std::lock_guard verrou(etat.verrou_imports);
        // Copied so that lookups wait for the copy only, not for the write.
        copie = etat.imports;
    }
    // Not written: the table stays in memory and the next import writes it whole.
    disque::ecrire_suivi(appli, "import", *chemin, texte_imports(copie));
}

void recharger(app::Appli& appli) {
    const auto chemin = chemin_imports(appli);
    if (!chemin) {
        return;
    }
    const auto lecture = disque::lire_fichier(*chemin);
    // A missing file is a normal first start: there is nothing to keep aside, so no flag.
    if (lecture.issue == disque::Lecture::Issue::absent) {
        return;
    }
    auto& etat = appli.etat<Importation>();
    auto table = lecture.issue == disque::Lecture::Issue::lu
                     ? lire_imports(lecture.octets)
                     : Resultat<TableImports>(Echec(lecture.erreur.message()));
    // A failed read and a failed parse end alike: the table in memory is untouched and the file is
    // marked to be kept.
    if (!table) {
        std::lock_guard ecriture(etat.verrou_ecriture);
        etat.illisible_a_garder = true;
        return;
    }
    std::lock_guard verrou(etat.verrou_imports);
    // Replaces the table rather than merging, so pairs noted before this call would be lost from
    // memory.
    etat.imports = std::move(*table);
}

std::string texte_imports(const TableImports& table) {
    // Starts as an object so that an empty table is written as {} and not as null, which
    // lire_imports would refuse.
    nlohmann::json objet = nlohmann::json::object();
    for (const auto& [empreinte, importe] : table) {
        if (importe.contenu) {
            objet[empreinte] = {{"fichier", importe.fichier}, {"contenu", *importe.contenu}};
        } else {
            objet[empreinte] = importe.fichier;
        }
    }
    // Invalid UTF-8 is replaced, where the default handler would throw.
    return objet.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Resultat<TableImports> lire_imports(std::string_view texte) {
    auto valeur = json::lire_strict(texte, [](std::string_view) { return true; });
    if (!valeur) {
        return Echec(std::move(valeur.error()));
    }
    if (!valeur->is_object()) {
        return Echec(json::type_invalide(*valeur, "a map"));
    }
    TableImports table;
    for (auto& [cle, v] : valeur->items()) {
        if (v.is_string()) {
            table.insert_or_assign(cle, Importe{v.get<std::string>(), std::nullopt});
            continue;
        }
        const auto fichier = json::texte(v, "fichier");
        const auto contenu = json::texte(v, "contenu");
        // One bad member, such as a number or a record without `contenu`, fails the whole reading;
        // no partial table is returned.
        if (!v.is_object() || !fichier || !contenu) {
            return Echec(json::type_invalide(v, "a string or an upload record"));
        }
        table.insert_or_assign(cle, Importe{*fichier, *contenu});
    }
    return table;
}

} // namespace velk::importation
