// The current import plan: its JSON form, its copy, its announcement to the pages, and the edit
// of one lot.

#include "veille/importation.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "etat/json.hpp"
#include "noyau/appli.hpp"
#include "plateforme/coquille.hpp"

namespace velk::importation {

namespace {

// The plan is written by hand rather than through a tree of values: it can hold thousands of
// entries and goes to the pages after every change.
void chaine(std::string_view texte, std::string& sortie) {
    // The JSON library adds the quotes and escapes, so a"b comes out as "a\"b". The replace
    // handler matters for file names: bytes that are not valid UTF-8 become the replacement
    // character, where the default handler would throw and lose the whole plan.
    sortie += nlohmann::json(texte).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// An absent text becomes a bare null, which the pages can tell apart from an empty string.
void chaine_ou_nul(const std::optional<std::string>& texte, std::string& sortie) {
    if (texte) {
        chaine(*texte, sortie);
    } else {
        sortie += "null";
    }
}

void booleen(bool valeur, std::string& sortie) {
    sortie += valeur ? "true" : "false";
}

void ecrire_fichier(const FichierPlan& f, std::string& sortie) {
    sortie += "{\"chemin\":";
    chaine(f.chemin, sortie);
    sortie += ",\"nom\":";
    chaine(f.nom, sortie);
    sortie += ",\"sous_dossier\":";
    chaine_ou_nul(f.sous_dossier, sortie);
    // The sort goes in without escaping because texte_sort returns only fixed plain words. In a
    // fmt pattern "}}" stands for one closing brace, here the end of the file's object.
    sortie += fmt::format(",\"taille\":{},\"modifie\":{},\"sort\":\"{}\"}}", f.taille, f.modifie,
                          texte_sort(f.sort));
}

void ecrire_lot(const LotImport& lot, std::string& sortie) {
    sortie += "{\"id\":";
    chaine(lot.id, sortie);
    sortie += ",\"dossier\":";
    chaine(lot.dossier, sortie);
    sortie += ",\"artiste\":";
    chaine_ou_nul(lot.artiste, sortie);
    sortie += ",\"titre\":";
    chaine(lot.titre, sortie);
    sortie += ",\"projet\":";
    chaine_ou_nul(lot.projet, sortie);
    sortie += ",\"projet_titre\":";
    chaine_ou_nul(lot.projet_titre, sortie);
    sortie += ",\"a_creer\":";
    booleen(lot.a_creer, sortie);
    sortie += ",\"retenu\":";
    booleen(lot.retenu, sortie);
    sortie += ",\"fichiers\":[";
    // The comma goes before each element except the first, so an empty list gives [] and there is
    // never a trailing comma, which JSON forbids.
    for (std::size_t i = 0; i < lot.fichiers.size(); ++i) {
        if (i > 0) {
            sortie += ',';
        }
        ecrire_fichier(lot.fichiers[i], sortie);
    }
    sortie += "]}";
}

} // namespace

// These words are part of the JSON sent to the pages, so changing one changes that format. The
// switch has no default label, which lets compiler warnings point out an enumerator added without
// its word; the last return only serves values outside the enumeration.
std::string_view texte_sort(SortFichier sort) {
    switch (sort) {
    case SortFichier::neuf:
        return "neuf";
    case SortFichier::dejaenvoye:
        return "dejaenvoye";
    case SortFichier::doublon:
        return "doublon";
    case SortFichier::session:
        return "session";
    }
    return "neuf";
}

// Takes no lock, so the caller must pass a plan nobody else is changing, as annoncer_plan does
// with its copy. The totals are written as the plan holds them and are not recounted from the
// lots.
std::string json_plan(const PlanImport& plan) {
    std::string sortie = "{\"racine\":";
    chaine(plan.racine, sortie);
    sortie += ",\"lots\":[";
    for (std::size_t i = 0; i < plan.lots.size(); ++i) {
        if (i > 0) {
            sortie += ',';
        }
        ecrire_lot(plan.lots[i], sortie);
    }
    sortie += "],\"exclusions\":[";
    for (std::size_t i = 0; i < plan.exclusions.size(); ++i) {
        if (i > 0) {
            sortie += ',';
        }
        chaine(plan.exclusions[i], sortie);
    }
    sortie += fmt::format("],\"total_fichiers\":{},\"total_octets\":{},\"deja_envoyes\":{},"
                          "\"doublons\":{},\"sessions\":{},\"sans_projet\":{}}}",
                          plan.total_fichiers, plan.total_octets, plan.deja_envoyes, plan.doublons,
                          plan.sessions, plan.sans_projet);
    return sortie;
}

// Returns a copy made while verrou_plan is held, so the caller can read it at leisure or keep it
// across a suspension. It takes the lock itself: code that already holds it must leave its locked
// block before calling this or annoncer_plan.
std::optional<PlanImport> plan_courant(app::Appli& appli) {
    auto& etat = appli.etat<Importation>();
    std::lock_guard verrou(etat.verrou_plan);
    return etat.plan;
}

void annoncer_plan(app::Appli& appli) {
    // Tested first so that no copy of a possibly large plan is made when there is no shell to
    // receive it.
    if (!appli.a_une_coquille()) {
        return;
    }
    // The copy is taken after the change, the lock released: the event may already carry a
    // later edit, never half of one.
    const auto plan = plan_courant(appli);
    if (plan) {
        (void)appli.coquille().emettre(EVENEMENT_PLAN, json_plan(*plan));
    }
}

// An absent retenu or projet leaves that part of the lot alone. A projet holding an empty string
// detaches the lot from its project, and only then does creer count; a non-empty one attaches it
// and cancels any creation. With no plan or an unknown lot nothing changes, but the plan is still
// announced.
void ajuster_lot(app::Appli& appli, std::string_view lot, std::optional<bool> retenu,
                 std::optional<std::string> projet, std::optional<std::string> projet_titre,
                 bool creer) {
    {
        auto& etat = appli.etat<Importation>();
        std::lock_guard verrou(etat.verrou_plan);
        if (etat.plan) {
            auto& lots = etat.plan->lots;
            const auto it = std::find_if(lots.begin(), lots.end(),
                                         [&](const LotImport& l) { return l.id == lot; });
            if (it != lots.end()) {
                if (retenu) {
                    it->retenu = *retenu;
                }
                if (projet) {
                    if (projet->empty()) {
                        it->projet.reset();
                        it->a_creer = creer;
                    } else {
                        it->projet = std::move(*projet);
                        it->a_creer = false;
                    }
                    // The title is replaced along with the project, even by nothing, so an old
                    // title cannot stay beside a new project. valider_plan uses an existing
                    // project only when its title is there too.
                    it->projet_titre = std::move(projet_titre);
                    // A lot with no project and none to create has no destination, so it stops
                    // being kept. This runs after retenu is applied and therefore wins over a true
                    // passed in the same call.
                    if (!it->projet && !it->a_creer) {
                        it->retenu = false;
                    }
                }
            }
        }
    }
    // Must stay outside the block above, since the announcement takes verrou_plan again through
    // plan_courant.
    annoncer_plan(appli);
}

} // namespace velk::importation
