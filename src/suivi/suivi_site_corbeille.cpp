// Items trashed on the site: the check that a folder's files do not live on in another project,
// and the move into the followed folder's own trash folder. Nothing is ever deleted here.

#include "suivi/suivi_site.hpp"

#include <set>
#include <system_error>

#include <fmt/format.h>

#include "etat/chemins.hpp"
#include "etat/journal.hpp"
#include "etat/json.hpp"
#include "etat/registre.hpp"
#include "live/live.hpp"
#include "miroir/aides.hpp"
#include "miroir/faits.hpp"
#include "miroir/miroir.hpp"
#include "ouvrir/ouverture.hpp"
#include "service/dossier.hpp"
#include "socle/fichiers_plateforme.hpp"
#include "suivi/rangement.hpp"

namespace velk::suivi_site {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t PAR_REQUETE = 100;

// The identifiers in chunks of at most PAR_REQUETE, in the set's order.
std::vector<std::vector<std::string>> par_paquets(const std::set<std::string>& ids) {
    std::vector<std::vector<std::string>> paquets;
    for (const auto& id : ids) {
        if (paquets.empty() || paquets.back().size() == PAR_REQUETE) {
            paquets.emplace_back();
        }
        paquets.back().push_back(id);
    }
    return paquets;
}

// The file identifiers recorded at or under the folder. Only the service's identifiers: another
// text cannot name a service file and would change the filter it goes into.
std::set<std::string> fichiers_du_dossier(app::Appli& appli, const fs::path& chemin) {
    std::set<std::string> ids;
    const auto registre = registre::lire(appli);
    for (const auto& [cle, fiche] : registre->fichiers) {
        if (miroir::est_identifiant(fiche.fichier) &&
            chemins::commence_par(fs::path(cle), chemin)) {
            ids.insert(fiche.fichier);
        }
    }
    for (const auto& [cle, fichier] : miroir::liens_faits(appli)) {
        if (miroir::est_identifiant(fichier) && chemins::relatif(chemin, fs::path(cle))) {
            ids.insert(fichier);
        }
    }
    return ids;
}

Verification sans_reponse_du_site(app::Appli& appli, const fs::path& chemin, std::string erreur) {
    journal::noter(appli, fmt::format("suivi du site : « {} » gardé, le site ne dit pas où sont "
                                      "ses fichiers ({}) ; au passage suivant",
                                      chemins::texte_de(chemin), erreur));
    return PasDeReponse{std::move(erreur)};
}

// The relative place of `chemin` inside `racine`, by components, spelt as `chemin` is; nothing
// when it is not strictly inside.
std::optional<fs::path> place_relative(const fs::path& racine, const fs::path& chemin) {
    const auto base = chemins::composants(racine);
    const auto parties = chemins::composants(chemin);
    if (base.empty() || parties.size() <= base.size() ||
        !std::equal(base.begin(), base.end(), parties.begin())) {
        return std::nullopt;
    }
    fs::path relatif;
    for (std::size_t i = base.size(); i < parties.size(); ++i) {
        if (parties[i] == "." || parties[i] == "..") {
            return std::nullopt;
        }
        relatif /= fs::path(std::string(parties[i]));
    }
    return relatif;
}

} // namespace

asio::awaitable<Verification> verifier_garde(app::Appli& appli, dossier::AccesBase acces,
                                             fs::path chemin, EvenementProjet evenement) {
    const auto a_verifier = fichiers_du_dossier(appli, chemin);
    if (a_verifier.empty()) {
        co_return RienAilleurs{};
    }
    std::optional<std::string> projet_jete;
    if (evenement.objet == "projet") {
        projet_jete = evenement.objet_id;
    }

    std::vector<std::string> ailleurs;
    for (const auto& paquet : par_paquets(a_verifier)) {
        auto filtre = miroir::filtre_parmi(paquet);
        if (!filtre) {
            co_return sans_reponse_du_site(appli, chemin, std::move(filtre.error()));
        }
        miroir::Paires paires{
            {"select", "id,project_id"}, {"id", std::move(*filtre)}, {"deleted_at", "is.null"}};
        auto lecture = dossier::requete_get(appli, acces, "files", std::move(paires));
        auto lignes = co_await std::move(lecture);
        if (!lignes) {
            co_return sans_reponse_du_site(appli, chemin, std::move(lignes.error()));
        }
        for (const auto& ligne : *lignes) {
            auto projet = json::texte(ligne, "project_id");
            if (projet && (!projet_jete || *projet_jete != *projet)) {
                ailleurs.push_back(std::move(*projet));
            }
        }
    }

    std::set<std::string> projets;
    for (const auto& p : ailleurs) {
        if (miroir::est_identifiant(p)) {
            projets.insert(p);
        }
    }
    std::set<std::string> vivants;
    for (const auto& paquet : par_paquets(projets)) {
        auto filtre = miroir::filtre_parmi(paquet);
        if (!filtre) {
            co_return sans_reponse_du_site(appli, chemin, std::move(filtre.error()));
        }
        miroir::Paires paires{
            {"select", "id"}, {"id", std::move(*filtre)}, {"deleted_at", "is.null"}};
        auto lecture = dossier::requete_get(appli, acces, "projects", std::move(paires));
        auto lignes = co_await std::move(lecture);
        if (!lignes) {
            co_return sans_reponse_du_site(appli, chemin, std::move(lignes.error()));
        }
        for (const auto& ligne : *lignes) {
            if (auto id = json::texte(ligne, "id")) {
                vivants.insert(std::move(*id));
            }
        }
    }

    std::uint64_t n = 0;
    for (const auto& p : ailleurs) {
        n += vivants.contains(p) ? 1 : 0;
    }
    if (n == 0) {
        co_return RienAilleurs{};
    }
    journal::noter(appli,
                   fmt::format("suivi du site : « {} » gardé, {} de ses fichiers vivent encore sur "
                               "le site",
                               chemins::texte_de(chemin), n));
    co_return Garde{n};
}

std::optional<fs::path> place_dans_la_corbeille(const fs::path& racine, const fs::path& chemin) {
    auto relatif = place_relative(racine, chemin);
    if (!relatif) {
        // The same folder spelt with other letter case or accents.
        if (const auto respelt = chemins::relatif(racine, chemin)) {
            relatif = place_relative(racine, *respelt);
        }
    }
    if (!relatif) {
        return std::nullopt;
    }
    const fs::path destination = racine / std::string(CORBEILLE_VELK) / *relatif;
    if (!existe(destination)) {
        return destination;
    }
    const auto souche = destination.stem().string();
    const auto extension = destination.extension().string(); // "" or "." and the extension
    for (std::uint64_t n = 2;; ++n) {
        auto essai = destination.parent_path() / fmt::format("{} ({}){}", souche, n, extension);
        if (!existe(essai)) {
            return essai;
        }
    }
}

Resultat<fs::path> mettre_a_la_corbeille(app::Appli& appli, const fs::path& racine,
                                         const fs::path& chemin, Liens& liens) {
    const auto refuser = [&appli](std::string texte) -> Resultat<fs::path> {
        journal::noter(appli, fmt::format("suivi du site : {}", texte));
        return Echec(std::move(texte));
    };
    if (auto refus = rangement::refus_de_deplacer(chemin, live::ouvert_dans(chemin),
                                                  ouvrir::touche_une_ouverture(appli, chemin))) {
        return refuser(std::move(*refus));
    }
    const auto destination = place_dans_la_corbeille(racine, chemin);
    if (!destination) {
        return refuser(
            fmt::format("« {} » n'est pas dans le dossier suivi", chemins::texte_de(chemin)));
    }
    std::error_code ec;
    fs::create_directories(destination->parent_path(), ec);
    if (ec) {
        return refuser(ec.message());
    }
    // Never over anything: a name taken since it was chosen makes the move fail.
    if (auto fait = plateforme::renommer_sans_remplacer(chemin, *destination); !fait) {
        return refuser(fmt::format("« {} » non écarté ({})", chemins::texte_de(chemin),
                                   fait.error().message()));
    }
    registre::oublier_sous(appli, chemin);
    miroir::renommer_faits(appli, chemin, *destination);
    reporter_liens(liens, chemin, *destination);
    return *destination;
}

} // namespace velk::suivi_site
