// The bridge's state routes (activities, a project's state, settings, the waiting update, the
// music software) and the settings and install routes that change that state.

#include <algorithm>
#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "activites/activite.hpp"
#include "activites/montee.hpp"
#include "alertes/maj.hpp"
#include "envois/envois_file.hpp"
#include "etat/chemins.hpp"
#include "etat/json.hpp"
#include "live/logiciels.hpp"
#include "live/mon_logiciel.hpp"
#include "miroir/rattrapage.hpp"
#include "noyau/appli.hpp"
#include "noyau/fond.hpp"
#include "noyau/runtime_coquille.hpp"
#include "ouvrir/ouvrir_modeles.hpp"
#include "pont/pont.hpp"
#include "pont/pont_interne.hpp"
#include "pont/pont_rattrapage.hpp"
#include "socle/runtime.hpp"
#include "veille/veille.hpp"

namespace velk::pont {

namespace {

using nlohmann::json;
using plateforme::ReponseSchema;
using plateforme::RequeteSchema;

// Compared with std::string's size, so it counts bytes, not characters: 64 pass, 65 are refused.
constexpr std::size_t LONGUEUR_VEILLE = 64;

// Gives file names only, without their folders. With no home folder the result is an empty array
// rather than an error.
json modeles(const logiciels::Logiciel& logiciel,
             const std::optional<std::filesystem::path>& maison) {
    json noms = json::array();
    if (!maison) {
        return noms;
    }
    for (const auto& modele : ouvrir::modeles_du_logiciel(logiciel, *maison)) {
        // A path that ends with a separator has no file name and would add an empty entry.
        if (modele.has_filename()) {
            noms.push_back(chemins::texte_de(modele.filename()));
        }
    }
    return noms;
}

} // namespace

// Picks the preferred software and puts it first. The declared one wins, but only if it is
// installed; otherwise the project counts decide. comptes is a function so that the counting,
// which reads the registry and folders, is skipped when the declaration settles the matter.
LogicielsInstalles preferer(std::vector<const logiciels::Logiciel*> installes,
                            const logiciels::Logiciel* declare,
                            const std::function<logiciels::Comptes()>& comptes) {
    LogicielsInstalles l{std::move(installes), nullptr};
    // Compared by id, not by address, so declare may point to another object than the one in the
    // list; the sort below compares ids for the same reason.
    if (declare != nullptr &&
        std::ranges::any_of(l.installes, [&](const auto* i) { return i->id == declare->id; })) {
        l.prefere = declare;
    } else {
        l.prefere = logiciels::choisir_logiciel(comptes(), l.installes);
    }
    // The sort key is "is not the preferred one", and false sorts before true. With A, B, C
    // installed and C preferred, the keys are true, true, false and the result is C, A, B: being
    // stable, the sort keeps A before B.
    if (l.prefere != nullptr && l.installes.size() > 1) {
        std::ranges::stable_sort(l.installes, std::less<>(),
                                 [&](const auto* i) { return i->id != l.prefere->id; });
    }
    return l;
}

// The reduced form of an activity, built from the followed folders alone; reglages_json uses it
// when the full list can't be had.
json ligne_dossier(const std::pair<const std::string, std::string>& suivi) {
    return json{{"org", suivi.first},
                {"dossier", chemins::texte_de(std::filesystem::path(suivi.second))}};
}

// Gives an answer even when a source fails: activities fall back to the followed folders,
// automatic start to false, and an unreadable list of watches to an empty array. Both the reading
// route and the writing route answer with it, so the page sees one shape.
boost::asio::awaitable<json> reglages_json(app::Appli& appli) {
    const auto suivis = activite::lire_dossiers_suivis(appli);
    auto listees = co_await activite::lister(appli);
    json activites = json::array();
    if (listees) {
        activites = activite::valeurs_fiches(std::move(*listees));
    } else {
        for (const auto& suivi : suivis) {
            activites.push_back(ligne_dossier(suivi));
        }
    }
    bool demarrage = false;
    if (appli.a_une_coquille()) {
        // Tested before it is read: a state that couldn't be obtained is shown as off.
        const auto actif = appli.coquille().demarrage_auto();
        demarrage = actif && *actif;
    }
    // The pages' own form, where a folder name that is not UTF-8 is already replaced.
    auto veilles = velk::json::lire_souple(veille::liste_json(appli));
    co_return json{{"activites", std::move(activites)},
                   {"demarrage_session", demarrage},
                   {"envois_suspendus", envois::SUSPENDUS.load()},
                   {"notifications", "systeme"},
                   {"veilles", veilles.is_discarded() ? json::array() : std::move(veilles)},
                   {"version", appli.reglages().version}};
}

// All or nothing: the first bad member refuses the whole body, so with {"demarrage_session": true,
// "x": 1} the first setting is dropped along with the unknown field. Nothing is applied here; the
// list goes to appliquer_reglages once complete.
Resultat<std::vector<Reglage>> lire_reglages(std::string_view corps) {
    // A member given twice counts with its last value.
    const auto valeur = velk::json::lire_souple(corps);
    if (valeur.is_discarded()) {
        return Echec("Corps illisible : un objet JSON est attendu.");
    }
    if (!valeur.is_object()) {
        return Echec("Un objet JSON est attendu.");
    }
    // With the empty object refused, a successful result holds at least one setting.
    if (valeur.empty()) {
        return Echec("Rien à écrire.");
    }
    // The object's members come in ascending byte order of their keys.
    std::vector<Reglage> reglages;
    // Since keys are unique and sorted, the list holds at most one setting of each kind, in the
    // order of the branches below: automatic start, forgotten activity, removed watch.
    for (const auto& [cle, v] : valeur.items()) {
        if (cle == "demarrage_session") {
            if (!v.is_boolean()) {
                return Echec("demarrage_session : vrai ou faux.");
            }
            reglages.emplace_back(DemarrageSession{v.get<bool>()});
        } else if (cle == "oublier_activite") {
            // The type is tested first because get_ref throws on a value that isn't a string; the
            // || stops before reaching it. The same holds for retirer_veille.
            if (!v.is_string() || !est_identifiant(v.get_ref<const std::string&>())) {
                return Echec("oublier_activite : l'identifiant d'une activité.");
            }
            reglages.emplace_back(OublierActivite{v.get<std::string>()});
        } else if (cle == "retirer_veille") {
            if (!v.is_string() || v.get_ref<const std::string&>().empty() ||
                v.get_ref<const std::string&>().size() > LONGUEUR_VEILLE) {
                return Echec("retirer_veille : l'identifiant d'une veille.");
            }
            reglages.emplace_back(RetirerVeille{v.get<std::string>()});
        } else {
            // Unknown fields are refused by name rather than ignored, so a caller learns that a
            // setting such as "version", which the reading route shows, can't be written.
            return Echec(fmt::format("Champ non modifiable : {}.", cle));
        }
    }
    return reglages;
}

// Unlike reglages_json, this route has no fallback: a list that can't be obtained is a 502, not a
// partial answer.
boost::asio::awaitable<ReponseSchema> route_activites(app::Appli& appli, RequeteSchema,
                                                      std::string) {
    auto activites = co_await activite::lister(appli);
    if (!activites) {
        co_return refuser(appli, 502, activites.error(), true);
    }
    co_return repondre(appli, 200, activite::valeurs_fiches(std::move(*activites)), true);
}

boost::asio::awaitable<ReponseSchema> route_etat_projet(app::Appli& appli, RequeteSchema,
                                                        std::string projet) {
    auto etat = co_await activite::etat_projet(appli, std::move(projet));
    if (!etat) {
        co_return refuser(appli, 502, etat.error(), true);
    }
    co_return repondre(appli, 200, *etat, true);
}

boost::asio::awaitable<ReponseSchema> route_reglages(app::Appli& appli, RequeteSchema,
                                                     std::string) {
    auto reglages = co_await reglages_json(appli);
    co_return repondre(appli, 200, reglages, true);
}

// Three stages with their own outcomes: a body that doesn't read is a 400 before any change, a
// change that fails is a 409, and success answers with the full settings.
boost::asio::awaitable<ReponseSchema> route_ecrire_reglages(app::Appli& appli,
                                                            RequeteSchema requete, std::string) {
    const auto reglages = lire_reglages(requete.corps);
    if (!reglages) {
        co_return refuser(appli, 400, reglages.error(), true);
    }
    // The changes touch the disk and the registry's locks: off the run time's workers.
    auto appliquer = [&appli, &reglages] { return appliquer_reglages(appli, *reglages); };
    // The lambda refers to reglages in this coroutine's frame, which stays alive because the work
    // is awaited here.
    const auto applique = co_await socle::bloquant(std::move(appliquer));
    if (!applique) {
        co_return refuser(appli, 409, applique.error(), true);
    }
    // Read again after the changes rather than echoed from the request, so the page gets the state
    // that resulted.
    auto valeur = co_await reglages_json(appli);
    co_return repondre(appli, 200, valeur, true);
}

// "prete" is null when no version waits, while "version" is the running application's setting in
// both cases.
boost::asio::awaitable<ReponseSchema> route_maj(app::Appli& appli, RequeteSchema, std::string) {
    const auto prete = maj::version_prete(appli);
    co_return repondre(appli, 200,
                       json{{"prete", prete ? json(*prete) : json(nullptr)},
                            {"version", appli.reglages().version}},
                       true);
}

// Answers 202 because the install is only started: the route doesn't wait for it, and its outcome
// isn't in the answer. Without a waiting version nothing is started and the answer is 404.
boost::asio::awaitable<ReponseSchema> route_installer_maj(app::Appli& appli, RequeteSchema,
                                                          std::string) {
    // Kept in a local before the launch, so the answer names the version found at the click.
    const auto prete = maj::version_prete(appli);
    if (!prete) {
        co_return refuser(appli, 404, "Aucune version prête.", true);
    }
    main::lancer_coquille(maj::installer_au_clic(appli));
    co_return repondre(appli, 202, json{{"installe", *prete}}, true);
}

boost::asio::awaitable<ReponseSchema> route_en_attente(app::Appli& appli, RequeteSchema,
                                                       std::string) {
    co_return repondre(appli, 200, miroir::echecs_en_json(), true);
}

boost::asio::awaitable<ReponseSchema> route_relancer_en_attente(app::Appli& appli, RequeteSchema,
                                                                std::string) {
    // Every project's pending files go up again, not only this one's; the site does not wait.
    fond::lancer(relancer_rattrapage(appli));
    co_return repondre(appli, 202, json{{"relance", true}}, true);
}

// Works in stages: find the installed software, read the user's declared one, let preferer choose
// and order, then list the templates. The disk work goes to the blocking pool, and each stage is
// awaited before the next uses its result.
boost::asio::awaitable<ReponseSchema> route_logiciels(app::Appli& appli, RequeteSchema,
                                                      std::string) {
    auto trouver = [] { return logiciels::logiciels_installes(); };
    auto installes = co_await socle::bloquant(std::move(trouver));
    const auto* declare = co_await mon_logiciel::lire_mes_logiciels(appli);
    // The project counts read the registry and the project folders: on the blocking pool.
    auto choisir = [&appli, &installes, declare] {
        // Moves the list out of installes, which is empty or unspecified from here on; later steps
        // read l.installes.
        return preferer(std::move(installes), declare,
                        [&appli] { return logiciels::compter_par_logiciel(appli); });
    };
    const auto l = co_await socle::bloquant(std::move(choisir));
    auto lister = [&l] {
        const auto maison = chemins::dossier_personnel();
        json lignes = json::array();
        for (const auto* i : l.installes) {
            json ligne{{"id", i->id}, {"nom", i->nom}};
            // A software without a row has no "modeles" member at all, which differs from the
            // empty array given when no template or no home folder is found.
            if (const auto* rangee = logiciels::par_id(i->id); rangee != nullptr) {
                ligne["modeles"] = modeles(*rangee, maison);
            }
            lignes.push_back(std::move(ligne));
        }
        return lignes;
    };
    auto lignes = co_await socle::bloquant(std::move(lister));
    // l.prefere may be null, when nothing was declared among the installed ones and
    // choisir_logiciel picked none; the page then gets null instead of an id.
    co_return repondre(appli, 200,
                       json{{"installes", std::move(lignes)},
                            {"prefere", l.prefere ? json(l.prefere->id) : json(nullptr)}},
                       true);
}

} // namespace velk::pont
