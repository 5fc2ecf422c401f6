// The record of projects asked of the service before they are recorded where they belong.

#include "envois/creations.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <utility>

#include "etat/chemins.hpp"
#include "etat/disque.hpp"
#include "etat/journal.hpp"
#include "etat/json.hpp"
#include "etat/temps.hpp"
#include "etat/texte.hpp"
#include "miroir/creations_distantes.hpp"
#include "miroir/rest.hpp"
#include "socle/jalons.hpp"

namespace velk::creations {

namespace asio = boost::asio;
using Json = nlohmann::json;
using Carte = std::map<std::string, Creation, std::less<>>;

namespace {

constexpr std::string_view DOMAINE = "créations";
// The service's refusal of a title already taken in the activity: nothing was made.
constexpr std::string_view TITRE_PRIS = "existe déjà sur VELK : relie ce dossier au projet";

// From the read to the write, one change at a time.
std::mutex& VERROU() {
    static std::mutex verrou;
    return verrou;
}

std::optional<std::string> texte_ou_rien(const Json& objet, const char* cle) {
    const auto v = objet.find(cle);
    if (v == objet.end() || !v->is_string()) {
        return std::nullopt;
    }
    return v->get<std::string>();
}

// Entries that are not whole are left out; a file that is not such an object holds none.
Carte decoder(std::string_view octets) {
    Carte carte;
    const auto valeur = json::lire_strict(octets);
    if (!valeur || !valeur->is_object()) {
        return carte;
    }
    for (const auto& [cle, entree] : valeur->items()) {
        if (!entree.is_object()) {
            continue;
        }
        auto org = texte_ou_rien(entree, "org");
        auto titre = texte_ou_rien(entree, "titre");
        const auto quand = entree.find("quand");
        if (!org || !titre || quand == entree.end()) {
            continue;
        }
        const auto secondes = json::lire_u64(*quand);
        if (!secondes) {
            continue;
        }
        carte.emplace(chemins::octets_fideles(cle),
                      Creation{std::move(*org), std::move(*titre), texte_ou_rien(entree, "projet"),
                               texte_ou_rien(entree, "dossier"), *secondes,
                               texte_ou_rien(entree, "empreinte")});
    }
    return carte;
}

std::string encoder(const Carte& carte) {
    nlohmann::ordered_json objet = nlohmann::ordered_json::object();
    for (const auto& [cle, c] : carte) {
        nlohmann::ordered_json entree;
        entree["org"] = c.org;
        entree["titre"] = c.titre;
        entree["projet"] = c.projet ? nlohmann::ordered_json(*c.projet) : nullptr;
        entree["dossier"] = c.dossier ? nlohmann::ordered_json(*c.dossier) : nullptr;
        entree["quand"] = c.quand;
        if (c.empreinte) {
            entree["empreinte"] = *c.empreinte;
        }
        // A key made from a path keeps its bytes that are not UTF-8 (undone on reading).
        objet[chemins::texte_fidele(cle)] = std::move(entree);
    }
    return objet.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

struct Lu {
    Carte carte;
    bool abime = false; // there, but not read: kept aside before it is written over
};

Lu lire_tout(const std::filesystem::path& chemin) {
    const auto lecture = disque::lire_fichier(chemin);
    Lu lu;
    if (lecture.issue == disque::Lecture::Issue::lu) {
        lu.carte = decoder(lecture.octets);
        lu.abime = lu.carte.empty() && !texte::rogner(lecture.octets).empty() &&
                   texte::rogner(lecture.octets) != "{}";
    } else {
        lu.abime = lecture.issue == disque::Lecture::Issue::illisible;
    }
    return lu;
}

// Applies `changement` to the file's entries and writes them; the sentence of a failure.
template <class F> Resultat<void> changer(app::Appli& appli, F changement) {
    const auto chemin = chemins::fichier_donnees(appli, FICHIER);
    if (!chemin) {
        return Echec(
            fmt::format("« {} » ne peut pas être écrit (pas de dossier de données)", FICHIER));
    }
    std::lock_guard verrou(VERROU());
    auto lu = lire_tout(*chemin);
    if (lu.abime && !disque::garder_illisible(appli, *chemin)) {
        return Echec(fmt::format("« {} » illisible, gardé tel quel", chemins::texte_de(*chemin)));
    }
    changement(lu.carte);
    const auto ecrit = disque::ecrire_atomique(*chemin, encoder(lu.carte));
    disque::suivre_ecriture(appli, DOMAINE, *chemin, ecrit);
    if (!ecrit) {
        return Echec(fmt::format("écriture de « {} » impossible : {}", chemins::texte_de(*chemin),
                                 ecrit.error().message()));
    }
    return {};
}

// The first live project of the activity whose title, trimmed and lower-cased, is the one
// recorded: the service refuses a second project of such a title.
asio::awaitable<Resultat<std::optional<std::string>>>
retrouver(miroir::ContexteRest contexte, std::string org, std::string titre) {
    auto filtre = miroir::filtre_egal(org);
    if (!filtre) {
        co_return Echec(std::move(filtre.error()));
    }
    auto lecture = miroir::lire_table_entiere(
        contexte, "projects",
        {{"select", "id,title"}, {"org_id", std::move(*filtre)}, {"deleted_at", "is.null"}});
    auto lignes = co_await std::move(lecture);
    if (!lignes) {
        co_return Echec(std::move(lignes.error()));
    }
    const std::string voulu = texte::minuscules(texte::rogner(titre));
    for (const auto& ligne : *lignes) {
        const auto id = texte_ou_rien(ligne, "id");
        const auto nom = texte_ou_rien(ligne, "title");
        if (id && nom && miroir::est_identifiant(*id) &&
            texte::minuscules(texte::rogner(*nom)) == voulu) {
            co_return std::optional<std::string>(*id);
        }
    }
    co_return std::optional<std::string>();
}

} // namespace

std::optional<Creation> lire(app::Appli& appli, std::string_view cle) {
    const auto chemin = chemins::fichier_donnees_sans_creer(appli, FICHIER);
    if (!chemin) {
        return std::nullopt;
    }
    std::lock_guard verrou(VERROU());
    auto lu = lire_tout(*chemin);
    const auto it = lu.carte.find(cle);
    return it == lu.carte.end() ? std::nullopt : std::optional(it->second);
}

Resultat<void> noter(app::Appli& appli, const std::string& cle, const Creation& creation) {
    return changer(appli, [&](Carte& carte) { carte.insert_or_assign(cle, creation); });
}

void oublier(app::Appli& appli, std::string_view cle) {
    if (!lire(appli, cle)) {
        return;
    }
    (void)changer(appli, [&](Carte& carte) {
        if (const auto it = carte.find(cle); it != carte.end()) {
            carte.erase(it);
        }
    });
}

asio::awaitable<Resultat<ProjetObtenu>> creer_projet(app::Appli& appli,
                                                     miroir::ContexteRest contexte, std::string cle,
                                                     std::string titre, std::string org,
                                                     std::optional<std::string> dossier) {
    auto enregistre = lire(appli, cle);
    if (enregistre && enregistre->projet) {
        co_return ProjetObtenu{*enregistre->projet, true};
    }
    if (enregistre) {
        // Asked before a cut: the service may have made it, under what was recorded.
        auto recherche = retrouver(contexte, enregistre->org, enregistre->titre);
        auto trouve = co_await std::move(recherche);
        if (!trouve) {
            co_return Echec(std::move(trouve.error()));
        }
        if (*trouve) {
            enregistre->projet = **trouve;
            if (dossier) {
                enregistre->dossier = dossier;
            }
            (void)noter(appli, cle, *enregistre); // the project is found again next time
            co_return ProjetObtenu{std::move(**trouve), true};
        }
    }
    Creation intention{org, titre, std::nullopt, dossier, temps::maintenant(), std::nullopt};
    if (auto ecrit = noter(appli, cle, intention); !ecrit) {
        co_return Echec(std::move(ecrit.error()));
    }
    auto creation = miroir::creer_projet_distant(contexte, titre, org);
    auto cree = co_await std::move(creation);
    if (!cree) {
        if (cree.error().find(TITRE_PRIS) != std::string::npos) {
            oublier(appli, cle);
        }
        // Any other failure keeps the intent: an answer lost on the way may hide a project made.
        co_return Echec(std::move(cree.error()));
    }
    socle::jalon("creations:projet_cree");
    intention.projet = *cree;
    // Should this write fail, the intent still leads the next try to this project.
    (void)noter(appli, cle, intention);
    co_return ProjetObtenu{std::move(*cree), false};
}

} // namespace velk::creations
