// The panel's project list, keeping a project on this computer, and how far the mirror has got.
// Every file and folder step of the keeping runs on the blocking pool.

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "commandes/commandes_interne.hpp"
#include "commandes/projets_page.hpp"
#include "etat/chemins.hpp"
#include "etat/dossier_vide.hpp"
#include "etat/journal.hpp"
#include "etat/paquet.hpp"
#include "etat/registre.hpp"
#include "miroir/etat_miroir.hpp"
#include "noyau/appli.hpp"
#include "ouvrir/garder.hpp"
#include "socle/runtime.hpp"

namespace velk::commandes {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view SANS_DOSSIER = "Ce projet n'a pas de dossier sur ce PC.";

} // namespace

// Each object is assembled as text because nlohmann::json sorts its keys, which would put
// "dossier" ahead of "id" and "titre". The values still go through json_reponse, which quotes and
// escapes them. An empty list gives "[]".
std::string json_projets(const std::vector<main::ProjetListe>& projets) {
    std::string sortie = "[";
    for (const auto& p : projets) {
        // The text is longer than its opening bracket once an object has been written, so every
        // object but the first gets a comma before it.
        if (sortie.size() > 1) {
            sortie += ',';
        }
        sortie += "{\"id\":";
        sortie += json_reponse(p.id);
        sortie += ",\"titre\":";
        sortie += json_reponse(p.titre);
        sortie += ",\"dossier\":";
        sortie += p.dossier ? json_reponse(*p.dossier) : std::string(NUL);
        sortie += '}';
    }
    sortie += ']';
    return sortie;
}

asio::awaitable<ReponseCommande> liste_projets(Appel appel) {
    auto lecture = main::lister_projets_page(appel.app());
    auto projets = co_await std::move(lecture);
    // A failed listing is answered with its error, so the page can tell it from "[]", a listing
    // that worked and found nothing.
    if (!projets) {
        co_return std::unexpected(std::move(projets.error()));
    }
    co_return json_projets(*projets);
}

std::optional<fs::path> dossier_a_garder(const registre::Registre& registre,
                                         std::string_view projet) {
    struct Candidat {
        bool vide;
        std::string chemin;
    };
    std::vector<Candidat> candidats;
    for (const auto& [chemin, lie] : registre.projets) {
        std::error_code erreur;
        // Several folders can be tied to one project, and an entry can outlive its folder. With
        // the error code, a path that cannot be queried counts as absent instead of throwing.
        if (lie == projet && fs::exists(fs::path(chemin), erreur)) {
            candidats.push_back({ouvrir::dossier_vide(chemin), chemin});
        }
    }
    if (candidats.empty()) {
        return std::nullopt;
    }
    // A folder with files before an empty one, then the smaller path in byte order (std::string
    // compares its bytes as unsigned; a prefix comes first).
    const auto premier = std::ranges::min_element(candidats, [](const auto& a, const auto& b) {
        return std::tie(a.vide, a.chemin) < std::tie(b.vide, b.chemin);
    });
    // False sorts before true: with "a" empty and "b" and "c" holding files, the result is "b".
    // The empty list has already returned, so the iterator can be dereferenced.
    return fs::path(premier->chemin);
}

asio::awaitable<ReponseCommande> garder_projet(app::Appli& appli, std::string projet, bool oui,
                                               LieuxGarder lieux) {
    // The file-provider route, when the bundle carries the extension (never here).
    auto signaler = [&projet, oui, &lieux]() -> std::optional<Resultat<std::string>> {
        // Nothing here means the route was not tried, which differs from a route tried and
        // refused, held as an error inside the optional.
        if (!fichiers::extension_presente(lieux.paquet)) {
            return std::nullopt;
        }
        return main::garder_pour_extension(projet, oui, lieux.conteneur, lieux.paquet);
    };
    // The closures given to the pool hold references to parameters and locals. These live in the
    // coroutine frame, which stays in place while the coroutine is suspended.
    const auto signal = co_await socle::bloquant(std::move(signaler));
    // The outcome is only written to the journal: a refusal here neither stops the marking below
    // nor reaches the page.
    if (signal) {
        journal::noter(
            appli, fmt::format("garder sur ce Mac : emplacement VELK, projet {} {}", projet,
                               *signal ? **signal : fmt::format("refusé ({})", signal->error())));
    }

    auto choisir = [&appli, &projet] {
        const auto registre = registre::lire(appli);
        return dossier_a_garder(*registre, projet);
    };
    const auto dossier = co_await socle::bloquant(std::move(choisir));
    if (!dossier) {
        co_return std::unexpected(std::string(SANS_DOSSIER));
    }
    auto marquer = [&appli, &dossier, oui] {
        return main::poser_marque_garder(appli, *dossier, oui);
    };
    auto marque = co_await socle::bloquant(std::move(marquer));
    // The journal line below is written only once the mark is set, so a failure must return first.
    if (!marque) {
        co_return std::unexpected(std::move(marque.error()));
    }
    journal::noter(appli, fmt::format("garder sur ce Mac : « {} » {}", chemins::texte_de(*dossier),
                                      oui ? "gardé" : "rendu à la règle de place"));
    co_return std::string(NUL);
}

asio::awaitable<ReponseCommande> garder_sur_le_mac(Appel appel) {
    LieuxGarder lieux{fichiers::paquet_application(), fichiers::conteneur_groupe()};
    auto garde =
        garder_projet(appel.app(), appel.texte("projet"), appel.drapeau("oui"), std::move(lieux));
    co_return co_await std::move(garde);
}

ReponseCommande reponse_miroir(const std::vector<miroir::EtatMiroir>& etats) {
    // A first pass of its own lets a stop anywhere in the list win over progress, even when
    // running states come before it.
    for (const auto& etat : etats) {
        if (etat.arrete) {
            return json_reponse({{"phrase", fmt::format("Envoi du dossier vers VELK arrêté : {}. "
                                                        "Il reprendra au prochain lancement.",
                                                        *etat.arrete)}});
        }
    }
    // Kept apart from the totals because an active state may still count zero files: the reply is
    // then zeros, not null.
    bool retenu = false;
    std::uint64_t faits = 0;
    std::uint64_t total = 0;
    std::uint64_t octets = 0;
    std::uint64_t octets_total = 0;
    for (const auto& etat : etats) {
        // Finished, inactive states are left out so that old work does not swell the sums. With
        // 3/10 inactive, 5/5 active and 8/8 inactive, the first two count: faits 8, total 15.
        if (etat.actif || etat.fichiers_faits < etat.fichiers_total) {
            retenu = true;
            faits += etat.fichiers_faits;
            total += etat.fichiers_total;
            octets += etat.octets_faits;
            octets_total += etat.octets_total;
        }
    }
    if (!retenu) {
        return std::string(NUL);
    }
    // Built as a value: its keys in byte order, like every such reply.
    return json_reponse(
        {{"faits", faits}, {"total", total}, {"octets", octets}, {"octets_total", octets_total}});
}

ReponseCommande miroir_etat(Appel& appel) {
    return reponse_miroir(miroir::etats(appel.app()));
}

} // namespace velk::commandes
