// The upload-state lines of the mirror pass: opening, project attachment, counts and pauses.

#include "miroir/lignes.hpp"

#include <fmt/format.h>

#include "alertes/barre_raisons.hpp"
#include "envois/etat_montee.hpp"
#include "etat/chemins.hpp"
#include "etat/registre.hpp"
#include "etat/texte.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

namespace velk::miroir {

namespace {

using etat_montee::Ligne;

constexpr std::string_view FINI = "fini";
constexpr std::string_view EN_PAUSE = "en_pause";

// Changes the line of the key and marks it, when an opened table holds it.
template <class Changement> void changer_ligne(std::string_view cle, Changement&& changement) {
    // The change runs under the table's lock, so it must stay short and not take that lock again.
    // An unset `org` means that no table was opened, and the call then does nothing.
    auto& passe = etat_montee::PASSE();
    std::lock_guard verrou(passe.verrou);
    if (!passe.org) {
        return;
    }
    const auto trouvee = passe.lignes.find(std::string(cle));
    if (trouvee == passe.lignes.end()) {
        return;
    }
    changement(trouvee->second);
    // Without this mark the new values would stay in the table but not count among the changes
    // still to report.
    passe.changees.insert(trouvee->first);
}

} // namespace

std::string cle_de_ligne(const FichierMiroir& fichier) {
    return fmt::format("{}/{}", fichier.dossier, fichier.projet);
}

void ouvrir_lignes(std::string_view org, const std::vector<EntreeLigne>& entrees) {
    std::unordered_map<std::string, Ligne> lignes;
    for (const auto& entree : entrees) {
        // Entries with the same key add up in one line, and only the first one initialises it.
        // Three entries of 10, 20 and 30 bytes, the first two already uploaded, give 3 files and
        // 60 bytes, with 2 files and 30 bytes done.
        auto [place, nouvelle] = lignes.try_emplace(entree.cle);
        Ligne& l = place->second;
        if (nouvelle) {
            l = etat_montee::ligne_en_attente(entree.cle, std::nullopt);
        }
        ++l.fichiers;
        l.octets += entree.taille;
        if (entree.deja) {
            ++l.montes;
            l.octets_montes += entree.taille;
        }
    }
    std::unordered_set<std::string> changees;
    changees.reserve(lignes.size());
    for (auto& [cle, l] : lignes) {
        // A line exists only through at least one entry, so this equality cannot hold as 0 == 0.
        if (l.montes == l.fichiers) {
            l.etat = FINI;
        }
        // Every line of a new table counts as changed, the finished ones included, so that the
        // first report covers them all.
        changees.insert(cle);
    }

    // The previous table's changes not yet reported: the report takes them from its list of new
    // lines. A key the new table of the same activity holds is reported from there.
    std::vector<Ligne> a_remettre;
    {
        auto& passe = etat_montee::PASSE();
        std::lock_guard verrou(passe.verrou);
        if (passe.org) {
            const bool meme_activite = *passe.org == org;
            for (const auto& cle : passe.changees) {
                const auto trouvee = passe.lignes.find(cle);
                if (trouvee == passe.lignes.end() || (meme_activite && lignes.contains(cle))) {
                    continue;
                }
                Ligne l = trouvee->second;
                // Once out of the table the line no longer has the table's `org` beside it, so it
                // must carry its own.
                l.org = *passe.org;
                a_remettre.push_back(std::move(l));
            }
        }
        // The three fields change under one lock, so other functions see either the old table or
        // the new one, never a mix.
        passe.org = std::string(org);
        passe.lignes = std::move(lignes);
        passe.changees = std::move(changees);
    }
    if (!a_remettre.empty()) {
        // This runs after the block above has released the table's lock.
        etat_montee::ajouter_lignes(std::move(a_remettre));
    }
}

std::unordered_set<std::string> cles_des_lignes(const std::vector<FichierMiroir>& fichiers) {
    std::unordered_set<std::string> cles;
    for (const auto& fichier : fichiers) {
        cles.insert(cle_de_ligne(fichier));
    }
    return cles;
}

void rattacher_projets(const std::filesystem::path& racine, const registre::Registre& registre,
                       const std::vector<service::ProjetDuSite>& projets,
                       const std::unordered_map<std::string, std::uint64_t>& comptes) {
    const auto est_projet = [&](const std::string& id) {
        return std::ranges::any_of(projets,
                                   [&](const service::ProjetDuSite& p) { return p.id == id; });
    };
    auto& passe = etat_montee::PASSE();
    std::lock_guard verrou(passe.verrou);
    if (!passe.org) {
        return;
    }
    for (auto& [cle, ligne] : passe.lignes) {
        // An attached line keeps its project, so a repeated call only fills in those still without
        // one.
        if (ligne.projet) {
            continue;
        }
        // The cut is at the first slash: "A/B/C" gives the head "A" and the rest "B/C".
        const std::size_t barre = cle.find('/');
        if (barre == std::string::npos) {
            continue;
        }
        const std::string_view tete = std::string_view(cle).substr(0, barre);
        const std::string_view reste = std::string_view(cle).substr(barre + 1);
        const std::string dossier =
            registre::cle_de(racine / std::filesystem::path(tete) / std::filesystem::path(reste));

        std::optional<std::string> projet;
        // The registry's link wins over the name, but only while its project is still in the given
        // list; a link to an absent one falls back to the name search.
        if (const auto lie = registre.projets.find(dossier);
            lie != registre.projets.end() && est_projet(lie->second)) {
            projet = lie->second;
        } else {
            const std::string_view nom = texte::rogner(reste);
            const auto compte = comptes.find(texte::cle_nom(reste));
            // When two or more projects share a name, the bare name could attach the wrong one, so
            // the folder is added: "Demo" in "Album" is looked for as "Demo (Album)".
            const bool partage = compte != comptes.end() && compte->second >= 2;
            const std::string cherche =
                partage ? fmt::format("{} ({})", nom, tete) : std::string(nom);
            if (const auto* trouve = texte::trouver_par_nom(cherche, projets)) {
                projet = trouve->id;
            }
        }
        // A line with no match stays unattached and unmarked, and a later call can try it again.
        if (projet) {
            ligne.projet = std::move(projet);
            passe.changees.insert(cle);
        }
    }
}

void ligne_un_fichier_fait(std::string_view cle, std::uint64_t taille) {
    changer_ligne(cle, [taille](Ligne& l) {
        ++l.montes;
        l.octets_montes += taille;
        // With 3 files and no failure, the third success finishes the line. One counted failure is
        // enough to keep this function from finishing it, whatever the number of uploads.
        if (l.montes >= l.fichiers && l.echecs == 0) {
            l.etat = FINI;
            l.motif.reset();
        }
    });
}

void ligne_un_echec(std::string_view cle) {
    // The state is left alone; the count acts later, through the test in `ligne_un_fichier_fait`.
    changer_ligne(cle, [](Ligne& l) { ++l.echecs; });
}

void lignes_en_pause(std::string_view org, std::string_view texte) {
    std::optional<std::string> motif;
    // A text without a known reason still pauses the lines, with an empty `motif`.
    if (const auto raison = barre::raison_arret(texte)) {
        motif = std::string(barre::nom(*raison));
    }
    auto& passe = etat_montee::PASSE();
    std::lock_guard verrou(passe.verrou);
    // A pass that failed before it opened the table must not pause another activity's lines.
    if (!passe.org || *passe.org != org) {
        return;
    }
    for (auto& [cle, l] : passe.lignes) {
        // Finished lines are never paused, and a line already paused for the same reason is not
        // marked again, which avoids a needless report. A different reason does replace the
        // earlier one.
        if (l.etat == FINI || (l.etat == EN_PAUSE && l.motif == motif)) {
            continue;
        }
        l.etat = EN_PAUSE;
        l.motif = motif;
        passe.changees.insert(cle);
    }
}

} // namespace velk::miroir
