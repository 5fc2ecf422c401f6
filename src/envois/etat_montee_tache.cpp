// The report's task: every 30 s, the changed upload-state lines go to the service.

#include "envois/etat_montee.hpp"

#include <algorithm>
#include <chrono>
#include <span>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "etat/chemins.hpp"
#include "etat/disque.hpp"
#include "etat/journal.hpp"
#include "etat/temps.hpp"
#include "miroir/rest.hpp"
#include "noyau/appli.hpp"
#include "socle/horloge_asio.hpp"

namespace velk::etat_montee {

namespace asio = boost::asio;
using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t LIGNES_PAR_APPEL = 200;
constexpr auto ENTRE_DEUX_APPELS = 5s;
constexpr auto ENTRE_DEUX_PASSES = 30s;

struct Collecte {
    std::optional<std::string> org; // the activity of the mirror's table, when it has one
    std::vector<Ligne> lignes;
};

// The mirror's changed lines, then the other producers' new ones. The two locks are taken one
// after the other, never together.
Collecte collecter(std::uint64_t maintenant) {
    Collecte c;
    {
        auto& passe = PASSE();
        std::lock_guard verrou(passe.verrou);
        if (passe.org) {
            c.org = passe.org;
            const auto changees = std::exchange(passe.changees, {});
            for (const auto& cle : changees) {
                const auto trouvee = passe.lignes.find(cle);
                if (trouvee == passe.lignes.end()) {
                    continue;
                }
                Ligne l = trouvee->second;
                l.org = *passe.org;
                l.quand = maintenant;
                c.lignes.push_back(std::move(l));
            }
        }
    }
    std::vector<Ligne> autres;
    {
        auto& liste = LIGNES();
        std::lock_guard verrou(liste.verrou);
        autres = std::exchange(liste.lignes, {});
    }
    for (auto& l : autres) {
        l.quand = maintenant;
        c.lignes.push_back(std::move(l));
    }
    return c;
}

struct Fichier {
    std::vector<Ligne> lignes;
    bool abime = false; // there but nothing in it reads
};

Fichier lire_fichier(const std::filesystem::path& chemin) {
    Fichier f;
    const auto lecture = disque::lire_fichier(chemin);
    if (lecture.issue == disque::Lecture::Issue::illisible) {
        f.abime = true;
        return f;
    }
    std::string_view reste = lecture.octets;
    bool illisibles = false;
    while (!reste.empty()) {
        const auto fin = std::min(reste.find('\n'), reste.size());
        const auto morceau = reste.substr(0, fin);
        reste.remove_prefix(std::min(fin + 1, reste.size()));
        if (morceau.find_first_not_of(" \t\r") == std::string_view::npos) {
            continue;
        }
        if (auto l = lire_ligne(morceau)) {
            f.lignes.push_back(std::move(*l));
        } else {
            illisibles = true;
        }
    }
    f.abime = illisibles && f.lignes.empty();
    return f;
}

// Consecutive lines of one activity, at most 200 each.
std::vector<std::span<const Ligne>> appels_de(const std::vector<Ligne>& lignes) {
    std::vector<std::span<const Ligne>> appels;
    for (std::size_t debut = 0; debut < lignes.size();) {
        std::size_t fin = debut + 1;
        while (fin < lignes.size() && fin - debut < LIGNES_PAR_APPEL &&
               lignes[fin].org == lignes[debut].org) {
            ++fin;
        }
        appels.emplace_back(lignes.data() + debut, fin - debut);
        debut = fin;
    }
    return appels;
}

// A refusal with a 4xx status other than 401: the service will never take these lines.
bool refus_definitif(std::string_view erreur) {
    return erreur.find("refusé (4") != std::string_view::npos &&
           erreur.find("refusé (401") == std::string_view::npos;
}

// Sends the lines; gives those the service has not taken and may take later, in order.
asio::awaitable<std::vector<Ligne>> envoyer(app::Appli& appli, std::vector<Ligne> lignes) {
    auto contexte = co_await miroir::contexte_rest(appli);
    if (!contexte) {
        co_return lignes;
    }
    std::vector<Ligne> gardees;
    bool en_echec = false;
    bool premier = true;
    const auto appels = appels_de(lignes);
    for (const auto appel : appels) {
        if (en_echec) {
            gardees.insert(gardees.end(), appel.begin(), appel.end());
            continue;
        }
        if (!premier) {
            co_await socle::horloge::dormir(ENTRE_DEUX_APPELS);
        }
        premier = false;
        Json enregistrements = Json::array();
        for (const auto& l : appel) {
            enregistrements.push_back(*ligne(l));
        }
        Json arguments = {{"p_org", appel.front().org}, {"p_lignes", std::move(enregistrements)}};
        std::string procedure = "noter_montee";
        const auto reponse =
            co_await miroir::rpc(*contexte, std::move(procedure), std::move(arguments));
        if (reponse) {
            continue;
        }
        if (refus_definitif(reponse.error())) {
            journal::noter(appli, fmt::format("état de montée : {} ligne(s) abandonnée(s) ({})",
                                              appel.size(), reponse.error()));
            continue;
        }
        en_echec = true;
        gardees.insert(gardees.end(), appel.begin(), appel.end());
    }
    co_return gardees;
}

std::string texte_fichier(const std::vector<Ligne>& lignes) {
    std::string texte;
    for (const auto& l : lignes) {
        texte += texte_ligne(l);
    }
    return texte;
}

} // namespace

asio::awaitable<Reserve> passe(app::Appli& appli, Reserve reserve) {
    const auto maintenant = temps::maintenant();
    auto collecte = collecter(maintenant);

    // Without a data folder there is no file, and the task alone keeps what is not sent.
    const auto chemin = chemins::fichier_donnees(appli, FICHIER);
    Fichier fichier;
    bool ecrire = chemin.has_value();
    bool laisse = false;
    if (chemin) {
        fichier = lire_fichier(*chemin);
        if (fichier.abime) {
            // A damaged file is kept aside before it is replaced; one that cannot be is left
            // alone (once said in the journal), and the lines wait in the task.
            laisse = reserve.illisible_laisse || !disque::garder_illisible(appli, *chemin);
            ecrire = !laisse;
        }
    }
    // After a failed write-back the file still holds what it held then; the reserve has what
    // it should hold instead.
    std::vector<Ligne> du_fichier;
    for (const auto& l : fichier.lignes) {
        if (std::find(reserve.perimees.begin(), reserve.perimees.end(), l) ==
            reserve.perimees.end()) {
            du_fichier.push_back(l);
        }
    }
    auto lignes = fusionner(std::move(du_fichier), std::move(reserve.gardees),
                            std::move(collecte.lignes), collecte.org);

    std::vector<Ligne> gardees;
    if (!lignes.empty()) {
        gardees = co_await envoyer(appli, std::move(lignes));
    }

    if (ecrire && disque::ecrire_atomique(*chemin, texte_fichier(gardees))) {
        co_return Reserve{};
    }
    Reserve suite;
    suite.gardees = std::move(gardees);
    if (ecrire) {
        suite.perimees = std::move(fichier.lignes);
    }
    suite.illisible_laisse = laisse;
    co_return suite;
}

asio::awaitable<void> tache(app::Appli& appli, Recompter recompter) {
    Reserve reserve;
    for (;;) {
        co_await socle::horloge::dormir(ENTRE_DEUX_PASSES);
        // The folders whose uploads ended since, counted as the mirror counts them.
        co_await recompter(appli);
        reserve = co_await passe(appli, std::move(reserve));
    }
}

} // namespace velk::etat_montee
