// The reading of a folder into an import plan: one lot per project folder of the inventory, each
// audio file marked by its content fingerprint, each session folder listed.

#include "veille/importation.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "envois/depot.hpp"
#include "etat/chemins.hpp"
#include "etat/empreinte.hpp"
#include "etat/inventaire.hpp"
#include "etat/texte.hpp"

namespace velk::importation {

namespace fs = std::filesystem;

namespace {

// A file already met in this reading with a given quick fingerprint. The quick fingerprint
// reads only the size and both ends of a file, so two takes of one length with silent edges
// share it: before calling a file a duplicate, the whole contents are compared, each hashed at
// most once and only when such a collision happens.
struct DejaVu {
    std::string chemin; // as text: a path value per file met would cost its components
    std::string nom;
    std::optional<Resultat<std::string>> contenu; // whole SHA-256, once computed
};

class Rencontres {
public:
    // The name of the earlier file with the same content as `chemin`, or nothing; in the latter
    // case `chemin` is remembered under `empreinte` (unless its content cannot be read).
    std::optional<std::string> doublon_de(const std::string& empreinte, const fs::path& chemin,
                                          const std::string& nom) {
        auto& vus = par_empreinte_[empreinte];
        if (vus.empty()) {
            vus.push_back({chemin.native(), nom, std::nullopt});
            return std::nullopt;
        }
        auto contenu = depot::empreinte_fichier(chemin);
        if (!contenu) {
            return std::nullopt; // nothing to compare: new, and not a reference for later files
        }
        for (auto& vu : vus) {
            if (!vu.contenu) {
                vu.contenu = depot::empreinte_fichier(fs::path(vu.chemin));
            }
            if (*vu.contenu && **vu.contenu == *contenu) {
                return vu.nom;
            }
        }
        vus.push_back({chemin.native(), nom, std::move(contenu)});
        return std::nullopt;
    }

private:
    std::unordered_map<std::string, std::vector<DejaVu>> par_empreinte_;
};

// Entries without a sub-folder first, then by sub-folder and by name, byte for byte.
bool avant(const FichierPlan& a, const FichierPlan& b) {
    const std::string_view da = a.sous_dossier ? std::string_view(*a.sous_dossier) : "";
    const std::string_view db = b.sous_dossier ? std::string_view(*b.sous_dossier) : "";
    if (da != db) {
        return da < db;
    }
    return a.nom < b.nom;
}

std::string phrase_arret(const inventaire::Borne& borne) {
    const std::string pourquoi =
        borne.arret() == inventaire::Borne::Arret::entrees
            ? fmt::format("plus de {} éléments parcourus", borne.entrees_max())
            : std::string("temps de lecture dépassé");
    return fmt::format("lecture arrêtée ({}) : ce dossier est trop grand pour un seul import, "
                       "choisissez un dossier plus petit",
                       pourquoi);
}

} // namespace

void trier_fichiers(std::vector<FichierPlan>& fichiers) {
    std::stable_sort(fichiers.begin(), fichiers.end(), avant);
}

PlanImport lire_dossier(app::Appli& appli, const fs::path& dossier,
                        std::span<const service::ProjetDuSite> projets) {
    PlanImport plan;
    plan.racine = chemins::texte_de(dossier);
    Rencontres rencontres;
    const BorneLecture reglage = borne_lecture();
    inventaire::Borne borne(reglage.entrees, reglage.duree);

    for (const auto& projet : inventaire::lister_dossiers(dossier)) {
        if (borne.atteinte()) {
            break; // the folders past the bound would be read as empty: no lot for them
        }
        const fs::path& racine_lot = projet.chemin;
        std::vector<inventaire::AudioTrouve> audios;
        std::vector<inventaire::DossierSession> sessions;
        inventaire::parcourir_sessions(racine_lot, racine_lot, 0, audios, sessions);

        std::vector<FichierPlan> entrees;
        entrees.reserve(audios.size() + sessions.size());
        for (auto& audio : audios) {
            if (borne.atteinte()) {
                break;
            }
            // One reading of the metadata gives the size, the date and the cached fingerprint.
            const auto examen = empreinte::examiner(audio.chemin);
            if (!examen) {
                continue; // gone or unreadable: skipped without a trace
            }
            const std::string& natif = audio.chemin.native();
            if (!texte::est_utf8(natif)) {
                // A queue entry made from its text could not open it again.
                plan.exclusions.push_back(
                    fmt::format("{} : nom de fichier illisible",
                                texte::utf8_lossy(audio.chemin.filename().native())));
                continue;
            }
            std::string nom = chemins::nom_fichier(audio.chemin);
            if (examen->taille == 0) {
                plan.exclusions.push_back(fmt::format("{} : fichier vide", nom));
                continue;
            }
            SortFichier sort = SortFichier::neuf;
            if (const auto& empreinte = examen->empreinte) {
                if (deja_importe(appli, *empreinte, audio.chemin)) {
                    sort = SortFichier::dejaenvoye;
                    ++plan.deja_envoyes;
                } else if (auto premier = rencontres.doublon_de(*empreinte, audio.chemin, nom)) {
                    sort = SortFichier::doublon;
                    ++plan.doublons;
                    plan.exclusions.push_back(
                        fmt::format("{} : même contenu que {}", nom, *premier));
                }
            }
            entrees.push_back({natif, std::move(nom), std::move(audio.dossier), examen->taille,
                               examen->modifie, sort});
        }
        for (const auto& session : sessions) {
            ++plan.sessions;
            entrees.push_back({chemins::texte_de(session.chemin),
                               chemins::nom_fichier(session.chemin), std::nullopt, session.taille,
                               0, SortFichier::session});
        }
        if (entrees.empty()) {
            continue; // its exclusion lines stay; no lot, no count
        }

        LotImport lot;
        lot.id = texte::nouvel_uuid();
        lot.dossier = chemins::texte_de(racine_lot);
        lot.artiste = projet.artiste;
        lot.titre = chemins::nom_fichier(racine_lot);
        if (const auto* trouve = texte::trouver_par_nom(lot.titre, projets)) {
            lot.projet = trouve->id;
            lot.projet_titre = trouve->title;
            lot.retenu = true;
        } else {
            lot.a_creer = true;
            ++plan.sans_projet;
        }
        trier_fichiers(entrees);
        for (const auto& e : entrees) {
            if (e.sort == SortFichier::neuf) {
                ++plan.total_fichiers;
                plan.total_octets += e.taille;
            }
        }
        lot.fichiers = std::move(entrees);
        plan.lots.push_back(std::move(lot));
    }

    std::stable_sort(plan.lots.begin(), plan.lots.end(),
                     [](const LotImport& a, const LotImport& b) { return a.titre < b.titre; });
    if (borne.arret() != inventaire::Borne::Arret::aucun) {
        plan.exclusions.insert(plan.exclusions.begin(), phrase_arret(borne));
    }
    return plan;
}

BorneLecture& borne_lecture() {
    static BorneLecture borne;
    return borne;
}

} // namespace velk::importation
