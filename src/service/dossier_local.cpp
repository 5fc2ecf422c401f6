// The local folders of an activity's project, laid out like the service.

#include "service/dossier.hpp"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "activites/dossiers_suivis.hpp"
#include "etat/chemins.hpp"
#include "etat/erreurs.hpp"
#include "etat/journal.hpp"
#include "etat/json.hpp"
#include "etat/noms.hpp"
#include "etat/registre.hpp"
#include "etat/temps.hpp"
#include "etat/texte.hpp"
#include "noyau/appli.hpp"

namespace velk::dossier {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr std::size_t LONGUEUR_NOM = 200;
// Bounds the climb from a folder to its topmost parent. After 32 parent steps a folder that still
// has a parent is dropped, so a kept path holds at most 33 folder names.
constexpr int PARENTS_MAX = 32;
constexpr std::string_view SEANCES = "Séances";

// Splits at Unicode white space and joins the words with single blanks.
std::string resserrer(std::string_view texte) {
    std::string sortie;
    bool blanc_en_attente = false;
    std::int32_t i = 0;
    const auto n = static_cast<std::int32_t>(texte.size());
    while (i < n) {
        const std::int32_t debut = i;
        UChar32 c = 0;
        // Moves `i` past one whole character and leaves `c` negative on ill-formed bytes. Those
        // bytes are not blanks, so they are copied as they stand; `nom_local` replaces them later.
        U8_NEXT(texte.data(), i, n, c);
        if (c >= 0 && u_isUWhiteSpace(c)) {
            // A blank is only noted here and written before the next word. Leading blanks find
            // `sortie` empty and trailing ones never meet a next word, so "  a \t b " gives "a b".
            blanc_en_attente = !sortie.empty();
            continue;
        }
        if (blanc_en_attente) {
            sortie.push_back(' ');
            blanc_en_attente = false;
        }
        sortie.append(
            texte.substr(static_cast<std::size_t>(debut), static_cast<std::size_t>(i - debut)));
    }
    return sortie;
}

// Replaces from left to right and never searches the text it has just put in, which lets
// `nom_local` replace "-" by " - " without looping. `quoi` must not be empty: an empty text is
// found again at the same place and the loop would not end.
std::string remplacer_tout(std::string texte, std::string_view quoi, std::string_view par) {
    std::string sortie;
    std::size_t depuis = 0;
    for (auto p = texte.find(quoi); p != std::string::npos; p = texte.find(quoi, depuis)) {
        sortie.append(texte, depuis, p - depuis);
        sortie += par;
        depuis = p + quoi.size();
    }
    sortie.append(texte, depuis);
    return sortie;
}

// Built outside the coroutine below: g++ 12 miscompiles braced pair lists in coroutine frames.
miroir::Paires paires_dossiers(const std::string& filtre) {
    return {{"select", "id,project_id,parent_id,name"}, {"project_id", filtre}};
}

// Cancelled bookings are filtered out by the query itself, unlike the linked ones below, whose
// cancellation date comes back inside the nested booking and is checked by the caller.
miroir::Paires paires_reservations(const std::string& filtre) {
    return {{"select", "starts_at"},
            {"project_id", filtre},
            {"annulee_le", "is.null"},
            {"limit", "1000"}};
}

miroir::Paires paires_liens_reservations(const std::string& filtre) {
    return {
        {"select", "bookings(starts_at,annulee_le)"}, {"project_id", filtre}, {"limit", "1000"}};
}

} // namespace

// Gives a session's folder name, or nothing when `debut` cannot be read as a date, in which case
// `disposer_projets` falls back on the raw text. Without `decalage` the time stays as written.
std::optional<std::string> nom_de_seance(std::string_view debut,
                                         std::optional<std::int64_t> decalage) {
    const auto lue = temps::lire_rfc3339(debut);
    if (!lue) {
        return std::nullopt;
    }
    temps::DateCivile montre = lue->ecrite;
    if (decalage) {
        // The written clock less its own offset is UTC, to which the wanted offset is added. For
        // example 23:30 written with +02:00 is 21:30 UTC, and a `decalage` of 3600 makes it 22h30.
        const std::int64_t utc = temps::secondes_de(montre) - lue->decalage;
        const temps::DateCivile local = temps::date_civile(utc + *decalage);
        // Beyond four digits of year the written time is kept.
        if (local.annee >= 0 && local.annee <= 9999) {
            montre = local;
        }
    }
    // Zero padding makes the names sort by time. Seconds are dropped, so two sessions that start
    // in the same minute share one folder.
    return fmt::format("{:04}-{:02}-{:02} {:02}h{:02}", montre.annee, montre.mois, montre.jour,
                       montre.heure, montre.minute);
}

// Turns a title into one folder name, never a path, since both kinds of slash become hyphens. The
// order matters: separators and control characters first, then blanks, then the end of the name,
// and the length last. "a/b: c." becomes "a-b- c.", then "a - b - c.", then "a - b - c".
std::string nom_local(std::string_view titre) {
    std::string texte;
    bool separateurs = false;
    std::int32_t i = 0;
    const auto n = static_cast<std::int32_t>(titre.size());
    while (i < n) {
        const std::int32_t debut = i;
        UChar32 c = 0;
        U8_NEXT(titre.data(), i, n, c);
        if (c == '/' || c == ':' || c == '\\') {
            separateurs = true;
            texte.push_back('-');
        } else if ((c >= 0 && c <= 31) || (c >= 127 && c <= 159)) {
            texte.push_back(' ');
        } else {
            texte.append(
                titre.substr(static_cast<std::size_t>(debut), static_cast<std::size_t>(i - debut)));
        }
    }
    texte = resserrer(texte);
    // Only a title that held a separator gets its hyphens spaced, and then its own hyphens are
    // spaced as well: "mi-temps" stays as it is, while "mi-temps/x" becomes "mi - temps - x".
    if (separateurs) {
        texte = resserrer(remplacer_tout(remplacer_tout(std::move(texte), " - ", "-"), "-", " - "));
    }
    // Runs before the empty test, so a title made of dots alone also ends as "Sans nom".
    while (!texte.empty() && (texte.back() == '.' || texte.back() == ' ')) {
        texte.pop_back();
    }
    if (texte.empty()) {
        return "Sans nom";
    }
    // 200 characters, held to what Linux takes in bytes; the lossy pass first, so that the
    // cut is made on the bytes that end up on the disk.
    const auto propre = texte::utf8_lossy(texte);
    return noms::nom_sur(noms::debut_du_nom(propre, LONGUEUR_NOM));
}

// Maps each project's identifier to its folder name. Names that differ only in case count as equal
// within one `org`, so "Film" then "film" give "Film" and "film (2)", while the same title under
// another `org` starts its own count.
std::map<std::string, fs::path> chemins_des_dossiers(const std::vector<ProjetSite>& projets) {
    std::vector<const ProjetSite*> ordre;
    ordre.reserve(projets.size());
    for (const auto& p : projets) {
        ordre.push_back(&p);
    }
    // Numbers follow the creation order, with the identifier to settle ties, so they do not depend
    // on the order in which the projects were received.
    std::stable_sort(ordre.begin(), ordre.end(), [](const ProjetSite* a, const ProjetSite* b) {
        if (a->cree_le != b->cree_le) {
            return a->cree_le < b->cree_le;
        }
        return a->id < b->id;
    });
    std::map<std::pair<std::string, std::string>, unsigned> compteurs;
    std::map<std::string, fs::path> noms;
    for (const auto* p : ordre) {
        std::string nom = nom_local(p->titre);
        // A new key starts at zero, so the first holder of a name gets rank 1 and no suffix.
        const unsigned rang = ++compteurs[{p->org, texte::minuscules(nom)}];
        if (rang > 1) {
            nom = noms::avec_suffixe(nom, fmt::format(" ({})", rang));
        }
        noms[p->id] = fs::path(nom);
    }
    return noms;
}

// Lists the paths to create for one project: its root first, then its folders, then its sessions.
// All of them start with the root's name, which the caller removes with `chemins_relatifs`.
std::vector<Disposition> disposer_projets(const ProjetSite& projet,
                                          const std::vector<DossierSite>& dossiers,
                                          const std::vector<Seance>& seances) {
    // Computed from this project alone, so the root never carries a number, even when the folder
    // on the disk does.
    const fs::path racine = chemins_des_dossiers({projet}).at(projet.id);
    // Holds pointers into `dossiers`, which must stay unchanged while the index is used.
    std::unordered_map<std::string, const DossierSite*> index;
    for (const auto& d : dossiers) {
        index[d.id] = &d;
    }

    std::vector<fs::path> chemins{racine};
    std::size_t places = 0;
    for (const auto& d : dossiers) {
        if (d.projet != projet.id) {
            continue;
        }
        std::vector<std::string> noms{nom_local(d.nom)};
        const DossierSite* courant = &d;
        bool complet = true;
        int recherches = 0;
        while (courant->parent) {
            const auto trouve = index.find(*courant->parent);
            // A missing parent, or a chain longer than any real tree (a cycle), leaves it out.
            if (trouve == index.end() || recherches == PARENTS_MAX) {
                complet = false;
                break;
            }
            ++recherches;
            courant = trouve->second;
            // The climb goes from the folder up to its topmost parent, so each name is put in
            // front: J1, then Rushes/J1.
            noms.insert(noms.begin(), nom_local(courant->nom));
        }
        if (!complet) {
            continue;
        }
        fs::path chemin = racine;
        for (const auto& nom : noms) {
            chemin /= nom;
        }
        chemins.push_back(std::move(chemin));
        // Counts only the folders that got a path; those left out above are missing from the
        // total.
        ++places;
    }

    const auto decalage = temps::decalage_local_actuel();
    std::size_t nombre_seances = 0;
    for (const auto& s : seances) {
        if (s.projet != projet.id) {
            continue;
        }
        ++nombre_seances;
        const auto nom = nom_de_seance(s.debut, decalage);
        // A start that cannot be read still gets a folder, named after its raw text once
        // `nom_local` has removed the characters that would split the path.
        chemins.push_back(racine / fs::path(SEANCES) / (nom ? *nom : nom_local(s.debut)));
    }

    std::vector<Disposition> r;
    r.reserve(chemins.size());
    for (auto& c : chemins) {
        // Every entry carries the same two totals, which are known only now that both loops are
        // over.
        r.push_back({projet.id, std::move(c), places, nombre_seances});
    }
    return r;
}

// Removes `racine` from the front of each path, comparing whole components: with the root "Film",
// "Film/Rushes" becomes "Rushes", but "Films/Rushes" is kept whole. The root itself becomes an
// empty path, which `creer_sous_dossiers` reads as the base folder.
std::vector<fs::path> chemins_relatifs(const std::vector<fs::path>& chemins,
                                       const fs::path& racine) {
    std::vector<fs::path> r;
    r.reserve(chemins.size());
    for (const auto& c : chemins) {
        auto ic = c.begin();
        bool dessous = true;
        for (auto ir = racine.begin(); ir != racine.end(); ++ir, ++ic) {
            if (ic == c.end() || *ic != *ir) {
                dessous = false;
                break;
            }
        }
        if (!dessous) {
            r.push_back(c);
            continue;
        }
        fs::path reste;
        for (; ic != c.end(); ++ic) {
            // A trailing slash yields an empty last component, and appending it would put the
            // slash back.
            if (!ic->empty()) {
                reste /= *ic;
            }
        }
        r.push_back(std::move(reste));
    }
    return r;
}

// Returns how many of the listed paths had to be created. Parents made along the way are not
// counted, so a parent listed after its child is found in place and skipped. The first failure
// ends the loop, and folders created before it stay.
std::expected<std::size_t, std::error_code>
creer_sous_dossiers(const fs::path& base, const std::vector<fs::path>& chemins) {
    std::size_t crees = 0;
    for (const auto& c : chemins) {
        // Joining an empty path would add a trailing slash to `base`.
        const fs::path cible = c.empty() ? base : base / c;
        std::error_code ec;
        // Links are followed; anything already there, a file too, is left as it is.
        if (fs::exists(cible, ec)) {
            continue;
        }
        ec.clear();
        fs::create_directories(cible, ec);
        if (ec) {
            return std::unexpected(ec);
        }
        ++crees;
    }
    return crees;
}

// Gathers everything from the service before touching the disk, so a failed request leaves no
// half-made tree. Running it again is possible, since folders already there are skipped. `projet`
// is taken by value because the coroutine still needs it after its suspensions.
asio::awaitable<Resultat<fs::path>> preparer_dossiers_projet(app::Appli& appli,
                                                             std::string projet) {
    // The identifier goes into every filter below: only the service's own form is taken.
    auto filtre = miroir::filtre_egal(projet);
    if (!filtre) {
        co_return Echec(std::move(filtre.error()));
    }
    auto acces = co_await session_et_cle(appli, "Le dossier sera créé");
    if (!acces) {
        co_return Echec(std::move(acces.error()));
    }
    auto liste = co_await lister_projets(appli, *acces, std::nullopt, projet, std::nullopt, false);
    if (!liste) {
        co_return Echec(std::move(liste.error()));
    }
    if (liste->empty()) {
        co_return Echec(std::string("Ce projet n'est pas dans ta liste."));
    }
    const ProjetSite fiche = liste->front();

    const auto dossier_activite = activite::dossier_suivi(appli, fiche.org);
    if (!dossier_activite) {
        co_return Echec(
            fmt::format("Choisis d'abord le dossier de l'activité « {} ».", fiche.activite));
    }

    const auto registre = registre::lire(appli);
    fs::path dossier_projet;
    const auto lies = registre::dossiers_du_projet(registre->projets, projet);
    // A folder already linked to the project wins over any computed name, so a changed title does
    // not start a second tree.
    if (const auto lie = lies.find(projet); lie != lies.end()) {
        dossier_projet = lie->second;
    } else {
        // All the projects of the activity are needed here, because the number given to a repeated
        // title depends on the others.
        auto projets_activite =
            co_await lister_projets(appli, *acces, fiche.org, std::nullopt, std::nullopt, false);
        if (!projets_activite) {
            co_return Echec(std::move(projets_activite.error()));
        }
        const auto noms = chemins_des_dossiers(*projets_activite);
        const auto nom = noms.find(projet);
        const std::string base =
            nom != noms.end() ? chemins::texte_de(nom->second) : nom_local(fiche.titre);
        const auto libre = noms::nom_libre(base, *dossier_activite, registre->projets, projet);
        dossier_projet = *dossier_activite / libre.nom;
    }

    auto lignes =
        co_await lire_toutes_les_pages(appli, *acces, "file_folders", paires_dossiers(*filtre));
    if (!lignes) {
        co_return Echec(std::move(lignes.error()));
    }
    const auto dossiers = collecter_entrees(*lignes);

    // Sessions come from two places: bookings that name the project themselves, and bookings tied
    // to it through `booking_projects`.
    std::vector<Seance> seances;
    auto reservations =
        co_await requete_get(appli, *acces, "bookings", paires_reservations(*filtre));
    if (!reservations) {
        co_return Echec(std::move(reservations.error()));
    }
    for (const auto& r : *reservations) {
        if (auto debut = json::texte(r, "starts_at")) {
            seances.push_back({projet, std::move(*debut)});
        }
    }
    auto liens =
        co_await requete_get(appli, *acces, "booking_projects", paires_liens_reservations(*filtre));
    if (!liens) {
        co_return Echec(std::move(liens.error()));
    }
    for (const auto& l : *liens) {
        const auto& reservation = json::membre(l, "bookings");
        if (reservation.is_null()) {
            continue;
        }
        if (!json::membre(reservation, "annulee_le").is_null()) {
            continue;
        }
        auto debut = json::texte(reservation, "starts_at");
        if (!debut) {
            continue;
        }
        // A booking may come back from both requests, so a linked one is added only if its start
        // text is new. Comparing starts is enough, since the folder name derives from nothing
        // else.
        const bool deja = std::any_of(seances.begin(), seances.end(),
                                      [&](const Seance& s) { return s.debut == *debut; });
        if (!deja) {
            seances.push_back({projet, std::move(*debut)});
        }
    }

    const auto disposition = disposer_projets(fiche, dossiers, seances);
    std::vector<fs::path> chemins;
    chemins.reserve(disposition.size());
    for (const auto& d : disposition) {
        chemins.push_back(d.chemin);
    }
    // The same root as in `disposer_projets`, removed because the real folder may be named
    // otherwise: "Film/Séances" is created as "Film (2)/Séances" when `dossier_projet` ends in
    // "Film (2)".
    const fs::path racine = chemins_des_dossiers({fiche}).at(fiche.id);
    const auto crees = creer_sous_dossiers(dossier_projet, chemins_relatifs(chemins, racine));
    if (!crees) {
        co_return Echec(erreurs::disque(appli, crees.error()));
    }
    journal::noter(appli, fmt::format("dossier « {} » : {} dossier(s), {} séance(s) — {} créé(s)",
                                      fiche.titre, dossiers.size(), seances.size(), *crees));
    co_return dossier_projet;
}

} // namespace velk::dossier
