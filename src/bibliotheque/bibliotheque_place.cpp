// The library index of an activity, and the place of one project in the library.

#include "bibliotheque/bibliotheque_place.hpp"

#include <algorithm>
#include <set>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "activites/activite.hpp"
#include "bibliotheque/racine.hpp"
#include "envois/depose.hpp"
#include "etat/json.hpp"
#include "etat/noms.hpp"
#include "etat/texte.hpp"
#include "miroir/rest.hpp"
#include "service/dossier.hpp"
#include "suivi/rangement_arbre.hpp"

namespace velk::bibliotheque {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Longest safe name, in characters, as noms::chemin_sur keeps it.
constexpr std::size_t CARACTERES_MAX = 120;

// The separator keeps chains apart: {"ab"} with "c" gives "ab/c", {"a"} with "bc" gives "a/bc".
std::string cle_de_place(const std::vector<std::string>& dossiers, std::string_view nom) {
    std::string cle;
    for (const auto& d : dossiers) {
        cle += texte::sans_accents(d);
        cle += '/';
    }
    cle += texte::sans_accents(nom);
    return cle;
}

// "{base} ({n})" within the length of a safe name: the base gives way, never the number (two
// long titles would otherwise come out alike once cut).
std::string numerote(std::string_view base, std::uint64_t n) {
    // The suffix is plain ASCII, so its size counts for both the character and the byte limit: "
    // (2)" leaves 116 of the 120 characters to the base, " (10)" leaves 115.
    const std::string suffixe = fmt::format(" ({})", n);
    const auto tete = noms::debut_du_nom(base, CARACTERES_MAX - suffixe.size(),
                                         noms::OCTETS_NOM_MAX - suffixe.size());
    return std::string(tete) + suffixe;
}

} // namespace

// Works in three sweeps: build the entries, gather the places that hold projects and the names as
// they stand, then settle the names. Both collections must be complete before the last sweep,
// because a clash may come from a project later in the order.
std::vector<PlaceProjet> index_projets(const rangement::ArbreSite& arbre, bool studio) {
    std::vector<PlaceProjet> index;
    index.reserve(arbre.size());
    for (const auto& [id, projet] : arbre) { // the map is in identifier (byte) order
        // A project whose folder chain cannot be built is left out of the index, and
        // `chemin_du_projet` then finds no place for it.
        if (auto entree = mon_logiciel::composer_entree(arbre, id, projet.titre, studio)) {
            index.push_back(std::move(*entree));
        }
    }

    // Places holding other projects: every beginning of every chain, compared exactly.
    std::set<std::vector<std::string>> englobants;
    for (const auto& p : index) {
        // Starts at 1 because the empty beginning is no project's place: {"A", "B"} adds {"A"} and
        // {"A", "B"}.
        for (std::size_t n = 1; n <= p.dossiers.size(); ++n) {
            englobants.emplace(p.dossiers.begin(), p.dossiers.begin() + static_cast<long>(n));
        }
    }
    // Names before any numbering, so that a number never takes a name another project already
    // bears. With "X", "X" and "X (2)" in one folder, the second becomes "X (3)" and the third
    // keeps its own.
    std::unordered_set<std::string> naturelles;
    for (const auto& p : index) {
        naturelles.insert(cle_de_place(p.dossiers, p.nom));
    }
    std::unordered_set<std::string> prises;
    for (auto& p : index) {
        auto place = p.dossiers;
        place.push_back(p.nom);
        // Its name must not change: the chains of the projects inside already spell it, and they
        // would end up under a folder that no longer matches.
        if (englobants.contains(place)) {
            continue;
        }
        // The first project in identifier order keeps the plain name; only those after it are
        // numbered, so the same tree gives the same names.
        if (prises.insert(cle_de_place(p.dossiers, p.nom)).second) {
            continue;
        }
        // Needs no upper bound: every number gives a different name, and the names taken are
        // finite in number.
        for (std::uint64_t n = 2;; ++n) {
            auto candidat = numerote(p.nom, n);
            const auto cle = cle_de_place(p.dossiers, candidat);
            if (!prises.contains(cle) && !naturelles.contains(cle)) {
                prises.insert(cle);
                p.nom = std::move(candidat);
                break;
            }
        }
    }
    return index;
}

// Parameters are taken by value because the coroutine still uses them after it has been suspended.
asio::awaitable<Resultat<fs::path>> chemin_du_projet(app::Appli& appli, std::string org,
                                                     std::string projet) {
    auto activites = co_await activite::lister(appli);
    if (!activites) {
        co_return Echec(std::move(activites.error()));
    }
    // The activity gives both the first folder level and, through `genre`, the layout of the
    // chains, so it has to be found before the index is made.
    const auto activite = std::ranges::find(*activites, org, &activite::ActiviteSuivie::org);
    if (activite == activites->end()) {
        co_return Echec("Cette activité n'est pas dans ton compte.");
    }
    auto chargement = rangement::charger_arbre_site(appli, org);
    auto arbre = co_await std::move(chargement);
    if (!arbre) {
        co_return Echec(std::move(arbre.error()));
    }
    // The whole index is built even for one project, because its final name depends on those
    // beside it.
    const auto index = index_projets(*arbre, activite->genre == "studio");
    const auto place = std::ranges::find(index, projet, &PlaceProjet::id);
    if (place == index.end()) {
        co_return Echec("Ce projet n'a pas de place dans la bibliothèque.");
    }
    const auto base = racine();
    if (!base) {
        co_return Echec("Dossier personnel introuvable.");
    }
    // The index's names are safe already.
    fs::path chemin = *base / noms::chemin_sur(activite->nom);
    // Follows the chain from the outermost folder inwards; an empty chain puts the project
    // directly under its activity.
    for (const auto& d : place->dossiers) {
        chemin /= d;
    }
    chemin /= place->nom;
    co_return chemin;
}

// Asks the service for the project's row first and takes the activity from it, then leaves the
// path to `chemin_du_projet`.
asio::awaitable<Resultat<fs::path>> place_verifiee(app::Appli& appli, std::string projet) {
    auto acces = co_await dossier::session_et_cle(appli, "La bibliothèque");
    if (!acces) {
        co_return Echec(std::move(acces.error()));
    }
    // A text that is no identifier matches no row the user may see.
    auto egal = miroir::filtre_egal(projet);
    if (!egal) {
        co_return Echec("Ce projet n'est pas dans ta liste.");
    }
    auto lecture = dossier::requete_get(appli, *acces, "projects",
                                        {{"select", "org_id"}, {"id", std::move(*egal)}});
    auto lignes = co_await std::move(lecture);
    if (!lignes) {
        co_return Echec(std::move(lignes.error()));
    }
    // No row means the project does not exist or is hidden from this user; both get the same
    // answer.
    if (lignes->empty()) {
        co_return Echec("Ce projet n'est pas dans ta liste.");
    }
    // A missing "org_id" becomes an empty text, which is then looked up among the activities like
    // any other.
    auto org = json::texte(lignes->front(), "org_id").value_or("");
    auto calcul = chemin_du_projet(appli, std::move(org), std::move(projet));
    co_return co_await std::move(calcul);
}

} // namespace velk::bibliotheque

namespace velk::mon_logiciel {

// The name is safe here but not yet unique; `index_projets` numbers the clashes afterwards.
std::optional<bibliotheque::PlaceProjet> composer_entree(const rangement::ArbreSite& arbre,
                                                         const std::string& id,
                                                         std::string_view nom, bool studio) {
    auto brut = activite::chemin_dossier_site(arbre, id);
    if (!brut) {
        return std::nullopt;
    }
    return bibliotheque::PlaceProjet{id, noms::chemin_sur(nom),
                                     depose::dossier_canonique(*brut, studio)};
}

} // namespace velk::mon_logiciel
