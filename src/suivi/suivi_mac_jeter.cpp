// Files deleted on this computer go to the service's trash, behind the breaker; a deletion the
// service did not take waits in "a-jeter.jsonl" for the next batch.

#include "suivi/suivi_mac.hpp"

#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "etat/chemins.hpp"
#include "etat/disque.hpp"
#include "etat/journal.hpp"
#include "etat/registre_oubli.hpp"
#include "miroir/faits.hpp"
#include "miroir/rest.hpp"
#include "noyau/notificateur.hpp"
#include "plateforme/entree_disque.hpp"
#include "socle/semaphore.hpp"
#include "suivi/suivi_mac_lots_sauves.hpp"
#include "suivi/suivi_mac_revoir.hpp"

namespace velk::suivi_mac {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::size_t CHEMINS_NOMMES = 10;

// A deletion the service took: nothing here links that path to the trashed file any more.
asio::awaitable<void> oublier_jete(app::Appli& appli, fs::path chemin) {
    registre::oublier_sous(appli, chemin);
    auto ecriture = ecrire_registre_maintenant(appli);
    co_await std::move(ecriture);
    miroir::delier_faits(appli, chemin);
}

// Deleted here and forgotten without a call: the mirror journal's records there go as well, so
// that a file put at one of these paths later is a file of its own.
void delier_oublies(app::Appli& appli, const std::vector<fs::path>& chemins) {
    for (const auto& chemin : chemins) {
        miroir::delier_faits(appli, chemin);
    }
}

// Held from the replay's reading of the pending file to its rewrite, and around every append:
// two batches at once lose no line.
const socle::MutexAsync& verrou_a_jeter() {
    static const socle::MutexAsync verrou;
    return verrou;
}

std::string ligne_a_jeter(const Disparu& d) {
    nlohmann::ordered_json ligne;
    // The path's bytes, kept whole (`chemins::texte_fidele`): the replay looks at this very file.
    ligne["chemin"] = chemins::texte_fidele(d.chemin.native());
    ligne["fichier"] = d.fichier;
    return ligne.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

asio::awaitable<void> noter_a_jeter(app::Appli& appli, const Disparu& d) {
    const auto chemin = chemin_a_jeter(appli);
    if (!chemin) {
        co_return;
    }
    auto prise = verrou_a_jeter().verrouiller();
    const auto permis = co_await std::move(prise);
    if (const auto ecrit = disque::ajouter(*chemin, ligne_a_jeter(d)); !ecrit) {
        journal::noter(appli, fmt::format("suivi du Mac : écriture de « {} » impossible : {}",
                                          chemins::texte_de(*chemin), ecrit.error().message()));
    }
}

// The followed folder the deletions were made in: the batch's, else the deepest followed folder
// that holds the first of them, else that one's folder.
fs::path dossier_des_jets(app::Appli& appli, const TriLot& tri, const fs::path& premier) {
    if (!tri.racine.empty()) {
        return tri.racine;
    }
    auto& suivies = RACINES_SUIVIES(appli);
    std::lock_guard verrou(suivies.verrou);
    const fs::path* meilleur = nullptr;
    for (const auto& r : suivies.racines) {
        if ((meilleur == nullptr || r.native().size() > meilleur->native().size()) &&
            chemins::commence_par(premier, r)) {
            meilleur = &r;
        }
    }
    return meilleur != nullptr ? *meilleur : premier.parent_path();
}

// The user, who does not read the journal, hears once per held batch that the files they
// deleted here are still on the site.
void dire_disjoncteur(app::Appli& appli, const TriLot& tri, const std::vector<Disparu>& jets) {
    const auto dossier = dossier_des_jets(appli, tri, jets.front().chemin);
    (void)main::NOTIFICATEUR(appli).envoyer(
        TITRE_DISJONCTEUR,
        fmt::format("{} fichiers supprimés dans « {} » sont toujours sur le site : rien n'y a "
                    "été supprimé. S'ils devaient partir, supprime-les aussi sur le site.",
                    jets.size(), chemins::texte_de(dossier)));
}

} // namespace

asio::awaitable<Resultat<void>> jeter(miroir::ContexteRest contexte, std::string fichier) {
    json corps = {{"p_id", std::move(fichier)}};
    auto appel = miroir::rpc(std::move(contexte), "trash_file", std::move(corps));
    auto reponse = co_await std::move(appel);
    if (!reponse && reponse.error().find(R"("message":"not_found")") == std::string::npos) {
        co_return Echec(std::move(reponse.error()));
    }
    co_return Resultat<void>{};
}

asio::awaitable<IssueJets> jeter_disparus(app::Appli& appli, miroir::ContexteRest contexte,
                                          TriLot tri) {
    // Files present elsewhere: the service file is still registered under a path that is here.
    // A deletion's own path that is there again is no other path: the file came back.
    std::unordered_set<std::string> identifiants;
    std::unordered_set<std::string> propres;
    for (const auto& d : tri.disparus) {
        identifiants.insert(d.fichier);
        propres.insert(registre::cle_de(d.chemin));
    }
    std::unordered_set<std::string> ailleurs;
    if (tri.registre && !tri.disparus.empty()) {
        for (const auto& [cle, fiche] : tri.registre->fichiers) {
            if (identifiants.contains(fiche.fichier) && !ailleurs.contains(fiche.fichier) &&
                !propres.contains(cle) && presence(fs::path(cle)) != Presence::absent) {
                ailleurs.insert(fiche.fichier);
            }
        }
    }
    std::vector<fs::path> oublies;
    std::vector<Disparu> restants;
    for (auto& d : tri.disparus) {
        if (!d.fichier.empty() && ailleurs.contains(d.fichier)) {
            oublies.push_back(d.chemin);
        } else {
            restants.push_back(std::move(d));
        }
    }
    if (!oublies.empty()) {
        registre::appliquer_en_attente(appli);
        registre::oublier_fichiers(appli, oublies);
        delier_oublies(appli, oublies);
        journal::noter(appli, fmt::format("suivi du Mac : {} fichier(s) jetés ici mais présents "
                                          "sous un autre chemin, oubliés, rien jeté sur le site",
                                          oublies.size()));
    }

    if (restants.size() >= DISJONCTEUR) {
        std::string liste;
        for (std::size_t i = 0; i < CHEMINS_NOMMES; ++i) {
            liste +=
                fmt::format("{}« {} »", i == 0 ? "" : ", ", chemins::texte_de(restants[i].chemin));
        }
        if (restants.size() > CHEMINS_NOMMES) {
            liste += fmt::format(" et {} autre(s)", restants.size() - CHEMINS_NOMMES);
        }
        journal::noter(appli, fmt::format("suivi du Mac : {} suppressions d'un coup, suspendues "
                                          "(rien n'est envoyé au site) ; à vérifier : {}",
                                          restants.size(), liste));
        dire_disjoncteur(appli, tri, restants);
        co_return IssueJets::suspendus;
    }

    for (const auto& d : restants) {
        if (!revoir_disparu(appli, d)) {
            continue;
        }
        const auto texte = chemins::texte_de(d.chemin);
        if (d.fichier.empty()) {
            // Nothing on the service stands for it: a call could only fail, for ever.
            registre::oublier_fichiers(appli, {d.chemin});
            delier_oublies(appli, {d.chemin});
            journal::noter(appli, fmt::format("suivi du Mac : « {} » supprimé sur le Mac, inconnu "
                                              "du site, oublié",
                                              texte));
            continue;
        }
        auto appel = jeter(contexte, d.fichier);
        auto issue = co_await std::move(appel);
        if (issue) {
            auto oubli = oublier_jete(appli, d.chemin);
            co_await std::move(oubli);
            journal::noter(appli, fmt::format("suivi du Mac : « {} » supprimé sur le Mac, à la "
                                              "corbeille du site",
                                              texte));
            continue;
        }
        auto note = noter_a_jeter(appli, d);
        co_await std::move(note);
        journal::noter(appli, fmt::format("suivi du Mac : « {} » supprimé sur le Mac ; la "
                                          "corbeille du site sera rejouée ({})",
                                          texte, issue.error()));
    }

    auto rejeu = rejouer_a_jeter(appli, contexte);
    co_await std::move(rejeu);
    co_return IssueJets::faits;
}

asio::awaitable<void> garder_a_jeter(app::Appli& appli, Disparu disparu) {
    auto note = noter_a_jeter(appli, disparu);
    co_await std::move(note);
}

asio::awaitable<void> rejouer_a_jeter(app::Appli& appli, miroir::ContexteRest contexte) {
    const auto chemin = chemin_a_jeter(appli);
    if (!chemin) {
        co_return;
    }
    auto prise = verrou_a_jeter().verrouiller();
    const auto permis = co_await std::move(prise);
    const auto lecture = disque::lire_fichier(*chemin);
    if (lecture.issue != disque::Lecture::Issue::lu) {
        co_return;
    }
    std::string gardees;
    std::string_view reste = lecture.octets;
    while (!reste.empty()) {
        const auto fin = reste.find('\n');
        std::string_view ligne = reste.substr(0, fin);
        reste = fin == std::string_view::npos ? std::string_view() : reste.substr(fin + 1);
        if (ligne.ends_with('\r')) {
            ligne.remove_suffix(1);
        }
        const auto valeur = json::parse(ligne, nullptr, false);
        if (!valeur.is_object() || !valeur.contains("fichier") || !valeur["fichier"].is_string() ||
            !valeur.contains("chemin") || !valeur["chemin"].is_string()) {
            continue;
        }
        const fs::path local(
            chemins::octets_fideles(valeur["chemin"].get_ref<const std::string&>()));
        const auto ici = presence(local);
        if (ici == Presence::la) {
            continue;
        }
        // Gone, and not lately: a path that had an event a moment ago may be a save under way.
        if (ici == Presence::absent && !change_recemment(appli, local)) {
            auto appel = jeter(contexte, valeur["fichier"].get<std::string>());
            if (co_await std::move(appel)) {
                auto oubli = oublier_jete(appli, local);
                co_await std::move(oubli);
                continue;
            }
        }
        // Not taken, changed lately, or a path that cannot be examined now: the line stays as it
        // was read.
        gardees.append(ligne);
        gardees.push_back('\n');
    }
    if (const auto ecrit = disque::ecrire_atomique(*chemin, gardees); !ecrit) {
        journal::noter(appli, fmt::format("suivi du Mac : écriture de « {} » impossible : {}",
                                          chemins::texte_de(*chemin), ecrit.error().message()));
    }
}

} // namespace velk::suivi_mac
