// Bringing a project of an activity down: its folders prepared, its service files planned
// against the disk and the registry, the files to write downloaded one after another, each
// recorded in the registry, with the progress events of the pages.

#include "activites/descente_projet.hpp"

#include <memory>
#include <set>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "activites/activite.hpp"
#include "activites/lecture_reprise.hpp"
#include "activites/montee.hpp"
#include "envois/depot.hpp"
#include "etat/empreinte.hpp"
#include "etat/journal.hpp"
#include "noyau/appli.hpp"
#include "plateforme/coquille.hpp"
#include "service/dossier.hpp"
#include "service/session.hpp"
#include "service/session_valide.hpp"
#include "socle/runtime.hpp"
#include "socle/verrous_cles.hpp"
#include "suivi/crochets_suivi.hpp"

namespace velk::activite {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr std::string_view SANS_SESSION = "Connecte-toi dans la fenêtre VELK.";

// One run at a time for a project: a second one plans from what the first left.
socle::VerrousCles& verrous_projets() {
    static socle::VerrousCles verrous;
    return verrous;
}

bool existe(const fs::path& chemin) {
    std::error_code e;
    return fs::exists(fs::symlink_status(chemin, e));
}

// Whether what lies at `place` now is that very service file as the registry last recorded it.
bool tel_que_note(const registre::Registre& copie, const fs::path& place,
                  const std::string& fichier) {
    const auto fiche = copie.fichiers.find(registre::cle_de(place));
    if (fiche == copie.fichiers.end() || fiche->second.fichier != fichier ||
        fiche->second.empreinte.empty()) {
        return false;
    }
    std::error_code e;
    const auto taille = fs::file_size(place, e);
    if (e) {
        return false;
    }
    const auto lue = empreinte::calculer(place, taille);
    return lue && *lue == fiche->second.empreinte;
}

struct Course {
    BilanDescente bilan;
    std::int32_t fait = 0;
    std::uint64_t total = 0;
    std::string horodatage;
    registre::Registre copie;
    std::set<fs::path> planifies;
};

// The place of an entry, looked at again just before the download takes it: a file that
// appeared at an empty place, or that changed since the plan, keeps its content and the
// download goes beside it under the next free conflict name. Only a file found at its place
// when planning, still as the registry records it, is replaced.
ChoixPose choix_de(std::shared_ptr<Course> suivi, FichierADescendre entree, fs::path place,
                   bool existait, std::shared_ptr<fs::path> posee) {
    return [suivi = std::move(suivi), entree = std::move(entree), place = std::move(place),
            existait, posee = std::move(posee)](int prises) -> Resultat<Pose> {
        Course& course = *suivi;
        Pose pose{entree.chemin, false};
        if (prises > 0 || existe(entree.chemin)) {
            if (prises == 0 && existait && entree.genre == GenreDescente::a_sa_place &&
                tel_que_note(course.copie, entree.chemin, entree.fichier)) {
                pose.remplace = true;
            } else {
                const auto ailleurs = [&](const fs::path& p) {
                    return p != entree.chemin && course.planifies.contains(p);
                };
                pose.chemin = place_en_conflit(place, course.horodatage, ailleurs);
            }
        }
        course.planifies.insert(pose.chemin);
        *posee = pose.chemin;
        return pose;
    };
}

void emettre(app::Appli& appli, std::string_view nom, const Json& charge) {
    if (appli.a_une_coquille()) {
        (void)appli.coquille().emettre(nom,
                                       charge.dump(-1, ' ', false, Json::error_handler_t::replace));
    }
}

asio::awaitable<Resultat<void>> descendre_un(app::Appli& appli, std::string projet,
                                             FichierADescendre entree, fs::path place,
                                             bool existait, std::optional<std::string> sha,
                                             std::shared_ptr<Course> suivi) {
    // A long run outlives a session's token: each read address gets a fresh one.
    auto attente_session = main::session_valide(appli, 30);
    auto session = co_await std::move(attente_session);
    if (!session) {
        co_return Echec(std::string(SANS_SESSION));
    }
    auto demande = adresse_de_lecture(appli, std::move(*session), entree.fichier);
    auto adresse = co_await std::move(demande);
    if (!adresse) {
        co_return Echec(std::move(adresse.error()));
    }
    auto posee = std::make_shared<fs::path>();
    auto choix = choix_de(suivi, entree, place, existait, posee);
    auto descente = telecharger_avec_reprise(appli, std::move(*adresse), entree.chemin,
                                             std::move(sha), std::move(choix));
    auto taille = co_await std::move(descente);
    if (!taille) {
        co_return Echec(std::move(taille.error()));
    }
    Course& course = *suivi;
    const fs::path chemin = posee->empty() ? entree.chemin : *posee;
    ++course.fait;
    emettre(appli, EVENEMENT_DESCENTE,
            Json{{"projet", projet}, {"fait", course.fait}, {"total", course.total}});

    auto calcul = socle::bloquant([chemin, n = *taille] { return empreinte::calculer(chemin, n); });
    registre::Fiche fiche;
    fiche.fichier = entree.fichier;
    fiche.projet = projet;
    fiche.version = entree.version;
    fiche.empreinte = (co_await std::move(calcul)).value_or(std::string());
    fiche.taille = *taille;
    fiche.modifie = depot::modifie_le(chemin).value_or(0);
    fiche.origine = "site";
    course.copie.fichiers.insert_or_assign(registre::cle_de(chemin), std::move(fiche));
    course.bilan.octets += *taille;
    if (entree.genre == GenreDescente::a_cote || chemin != entree.chemin) {
        ++course.bilan.conflits;
    } else {
        ++course.bilan.recus;
    }
    co_return Resultat<void>{};
}

// A service file that the registry records at another place that exists is already on this
// computer (its project folder renamed or moved, or the file kept under its own name): a second
// copy of it is never brought down.
void deja_ailleurs(std::vector<FichierADescendre>& plan, const fs::path& dossier,
                   const std::vector<FichierSite>& fichiers, const registre::Registre& registre) {
    std::unordered_set<std::string> cherches;
    for (const auto& entree : plan) {
        if (entree.genre != GenreDescente::deja_la) {
            cherches.insert(entree.fichier);
        }
    }
    if (cherches.empty()) {
        return;
    }
    std::unordered_map<std::string, std::vector<std::string>> places;
    for (const auto& [cle, fiche] : registre.fichiers) {
        if (cherches.contains(fiche.fichier) && existe(fs::path(cle))) {
            places[fiche.fichier].push_back(cle);
        }
    }
    for (std::size_t i = 0; i < plan.size() && i < fichiers.size(); ++i) {
        auto& entree = plan[i];
        if (entree.genre == GenreDescente::deja_la) {
            continue;
        }
        const auto ici = places.find(entree.fichier);
        if (ici == places.end()) {
            continue;
        }
        // Recorded at its own place, the file follows the plan (an update, or a change here).
        const auto propre = registre::cle_de(place_du_fichier(dossier, fichiers[i]));
        if (std::ranges::find(ici->second, propre) == ici->second.end()) {
            entree.genre = GenreDescente::deja_la;
        }
    }
}

} // namespace

asio::awaitable<Resultat<BilanDescente>> descendre_projet(app::Appli& appli, std::string org,
                                                          std::string projet) {
    if (!dossier_suivi(appli, org)) {
        co_return Echec(std::string(SANS_DOSSIER_SUIVI));
    }
    auto prise = verrous_projets().prendre(projet);
    const auto garde = co_await std::move(prise);

    // The project's folder renamed or moved here, unseen: relinked first, so that the folder
    // prepared is that one and nothing of it comes down a second time.
    if (const auto suivi = dossier_suivi(appli, org)) {
        if (auto recherche = main::CROCHETS_SUIVI(appli).relier_dossiers_retrouves.appeler(
                appli, *suivi, projet)) {
            co_await std::move(*recherche);
        }
    }

    auto preparation = dossier::preparer_dossiers_projet(appli, projet);
    auto dossier_projet = co_await std::move(preparation);
    if (!dossier_projet) {
        co_return Echec(std::move(dossier_projet.error()));
    }
    auto obtenir_acces = dossier::session_et_cle(appli, "La descente reprendra");
    auto acces = co_await std::move(obtenir_acces);
    if (!acces) {
        co_return Echec(std::move(acces.error()));
    }
    auto attente_session = main::session_valide(appli, 30);
    if (!co_await std::move(attente_session)) {
        co_return Echec(std::string(SANS_SESSION));
    }
    auto lecture = fichiers_du_projet(appli, std::move(*acces), projet);
    auto fichiers = co_await std::move(lecture);
    if (!fichiers) {
        co_return Echec(std::move(fichiers.error()));
    }

    auto suivi = std::make_shared<Course>();
    Course& course = *suivi;
    course.horodatage = horodatage_conflit();
    const registre::Instantane vu = registre::lire(appli);
    course.copie.projets = vu->projets;
    course.copie.fichiers = vu->fichiers;
    auto plan = plan_descente(*dossier_projet, *fichiers, course.copie, course.horodatage);
    deja_ailleurs(plan, *dossier_projet, *fichiers, *vu);
    std::vector<fs::path> places;
    std::vector<bool> existaient;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        course.planifies.insert(plan[i].chemin);
        places.push_back(place_du_fichier(*dossier_projet, (*fichiers)[i]));
        existaient.push_back(existe(plan[i].chemin));
        if (plan[i].genre != GenreDescente::deja_la) {
            ++course.total;
        }
    }

    std::optional<std::string> echec;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        if (plan[i].genre == GenreDescente::deja_la) {
            ++course.bilan.sautes;
            continue;
        }
        auto une = descendre_un(appli, projet, plan[i], places[i], existaient[i],
                                (*fichiers)[i].empreinte, suivi);
        if (auto issue = co_await std::move(une); !issue) {
            echec = std::move(issue.error());
            break;
        }
    }
    registre::fusionner(appli, vu, std::move(course.copie));
    if (echec) {
        co_return Echec(std::move(*echec));
    }
    journal::noter(appli, fmt::format("descente projet {} : {} reçue(s), {} en conflit, {} déjà là "
                                      "— {} octets",
                                      projet, course.bilan.recus, course.bilan.conflits,
                                      course.bilan.sautes, course.bilan.octets));
    annoncer_changement(appli, projet);
    co_return course.bilan;
}

} // namespace velk::activite
