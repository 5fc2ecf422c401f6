// One project made an online-only copy again: the checks that nothing keeps it here and that the
// service holds every file, then its move into the quarantine folder.

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "bibliotheque/racine.hpp"
#include "bibliotheque/stockage_passe.hpp"
#include "envois/envois.hpp"
#include "etat/chemins.hpp"
#include "etat/registre.hpp"
#include "etat/temps.hpp"
#include "live/live.hpp"
#include "miroir/garde.hpp"
#include "miroir/lignes_jsonl.hpp"
#include "miroir/rest.hpp"
#include "ouvrir/ouverture.hpp"
#include "ouvrir/ouvrir.hpp"
#include "ouvrir/verrou.hpp"
#include "socle/fichiers_plateforme.hpp"
#include "socle/runtime.hpp"

namespace velk::stockage {

namespace fs = std::filesystem;

namespace {

std::mutex VERROU_ESSAI;
essai::Reglages& reglages_essai() {
    static essai::Reglages reglages;
    return reglages;
}
essai::Reglages copie_essai() {
    std::lock_guard verrou(VERROU_ESSAI);
    return reglages_essai();
}

bool en_cours(const envois::Tache& tache, const std::string& projet) {
    return tache.projet == projet &&
           (tache.etat == envois::EtatTache::attente || tache.etat == envois::EtatTache::encours);
}

} // namespace

Souvenir souvenir_de(const registre::Registre& registre, const fs::path& dossier) {
    Souvenir s;
    for (const auto& [chemin, projet] : registre.projets) {
        if (chemins::commence_par(chemin, dossier)) {
            s.projets.emplace_back(chemin, projet);
        }
    }
    for (const auto& [chemin, fiche] : registre.fichiers) {
        if (chemins::commence_par(chemin, dossier)) {
            s.fichiers.emplace_back(chemin, fiche);
        }
    }
    return s;
}

namespace {

bool dossier_la(const fs::path& chemin) {
    std::error_code erreur;
    return fs::symlink_status(chemin, erreur).type() == fs::file_type::directory;
}

bool fichier_la(const fs::path& chemin) {
    std::error_code erreur;
    return fs::symlink_status(chemin, erreur).type() != fs::file_type::not_found && !erreur;
}

std::optional<std::string> raison_de_rester(app::Appli& appli, const std::string& projet,
                                            const fs::path& dossier, std::uint64_t depuis) {
    bool ouvert = false;
    {
        auto& en_cours = ouvrir::ouvertures_en_cours();
        std::lock_guard verrou(en_cours.verrou);
        ouvert = std::ranges::find(en_cours.projets, projet) != en_cours.projets.end();
    }
    if (!ouvert) {
        const auto ouvertures = ouvrir::lire_ouvertures(appli);
        const auto notee = ouvertures.find(projet);
        ouvert = notee != ouvertures.end() && notee->second >= depuis;
    }
    if (ouvert || verrou::tenu(projet) || live::ouvert_dans(dossier) ||
        ouvrir::touche_une_ouverture(appli, dossier)) {
        return std::string("ouvert dans un logiciel");
    }
    return std::nullopt;
}

} // namespace

boost::asio::awaitable<void> ecrire_registre(app::Appli& appli) {
    auto ecrivain = registre::ECRIVAIN(appli);
    if (!ecrivain) {
        co_return;
    }
    auto ecrire = [ecrivain] { registre::ecrire(*ecrivain); };
    co_await socle::bloquant(std::move(ecrire));
}

void remettre(app::Appli& appli, const std::string& projet, const fs::path& dossier,
              const Souvenir& souvenir) {
    // A folder that went meanwhile gets nothing back: a link or an entry without its folder
    // would be taken for files deleted by the user, and deleted on the service.
    if (!dossier_la(dossier)) {
        return;
    }
    bibliotheque::relier(appli, projet, dossier);
    for (const auto& [chemin, id] : souvenir.projets) {
        if (dossier_la(fs::path(chemin))) {
            registre::lier_dossier(appli, chemin, id);
        }
    }
    for (const auto& [chemin, fiche] : souvenir.fichiers) {
        if (fichier_la(fs::path(chemin))) {
            registre::noter_fiche(appli, chemin, fiche);
        }
    }
    registre::appliquer_en_attente(appli);
}

namespace essai {
void regler(Reglages reglages) {
    std::lock_guard verrou(VERROU_ESSAI);
    reglages_essai() = std::move(reglages);
}
} // namespace essai

std::string ligne_deplacement(std::string_view de, const std::vector<std::string>& fichiers,
                              std::uint64_t octets, std::string_view projet, std::uint64_t quand,
                              std::string_view vers) {
    nlohmann::json ligne = {{"de", de},         {"fichiers", fichiers}, {"octets", octets},
                            {"projet", projet}, {"quand", quand},       {"vers", vers}};
    return ligne.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

boost::asio::awaitable<Resultat<Liberation>>
repasser_en_ligne(app::Appli& appli, std::string projet, fs::path dossier,
                  std::optional<std::uint64_t> depuis) {
    const auto seams = copie_essai();
    const std::uint64_t debut = depuis.value_or(temps::maintenant());

    if (live::ouvert_dans(dossier)) {
        co_return Echec(std::string("ouvert dans un logiciel"));
    }
    for (const auto& tache : envois::toutes_les_taches(appli)) {
        if (en_cours(tache, projet)) {
            co_return Echec(std::string("un envoi est en cours"));
        }
    }
    const registre::Instantane registre = registre::lire(appli);
    if (registre->illisible) {
        co_return Echec(std::string("registre illisible"));
    }
    for (const auto& [chemin, id] : registre->projets) {
        if (!chemins::meme_chemin(chemin, dossier) && chemins::commence_par(chemin, dossier)) {
            co_return Echec(std::string("un autre projet est rangé dedans"));
        }
    }
    if (miroir::est_garde_sur_le_mac(dossier)) {
        co_return Echec(std::string("gardé sur ce poste"));
    }

    OptionsExamen options;
    options.systeme = fichier_ignore;
    auto identifiant = [registre](const fs::path& chemin) -> std::optional<std::string> {
        const auto fiche = registre->fichiers.find(registre::cle_de(chemin));
        if (fiche == registre->fichiers.end()) {
            return std::nullopt;
        }
        return fiche->second.fichier;
    };
    // Hashing a whole project is long: the walk runs on the blocking pool.
    auto lire = [dossier, identifiant, options] { return examiner(dossier, identifiant, options); };
    auto examen = co_await socle::bloquant(std::move(lire));
    if (!examen) {
        co_return Echec(std::move(examen.error()));
    }
    if (seams.apres_parcours) {
        seams.apres_parcours(dossier);
    }

    std::vector<std::string> identifiants;
    for (const auto& c : examen->comparaisons) {
        if (c.cle) {
            identifiants.push_back(*c.cle);
        }
    }
    auto contexte = co_await miroir::contexte_rest(appli);
    if (!contexte) {
        co_return Echec(std::move(contexte.error()));
    }
    auto service = co_await versions_du_service(*contexte, identifiants, false);
    if (!service) {
        co_return Echec(std::move(service.error()));
    }
    if (!memes_fichiers(examen->comparaisons, *service)) {
        co_return Echec(std::string("un fichier n'est pas identique sur VELK"));
    }
    auto revoir = [dossier, options, &examen] {
        return verifier_encore(dossier, *examen, options);
    };
    if (auto encore = co_await socle::bloquant(std::move(revoir)); !encore) {
        co_return Echec(std::move(encore.error()));
    }
    // What the walk saw may be minutes old: an opening since, a lock taken here or a program
    // holding a file keeps the folder where it is.
    if (auto reste = raison_de_rester(appli, projet, dossier, debut)) {
        co_return Echec(std::move(*reste));
    }

    const auto liberes = chemins::fichier_donnees(appli, DOSSIER_QUARANTAINE);
    const auto journal_liberes = chemins::fichier_donnees(appli, FICHIER_LIBERES);
    if (!liberes || !journal_liberes) {
        co_return Echec(std::string("Dossier des données introuvable."));
    }
    // The identifier becomes a folder name.
    if (!miroir::est_identifiant(projet)) {
        co_return Echec(std::string("identifiant invalide"));
    }
    const std::uint64_t quand = temps::maintenant();
    const fs::path vers = *liberes / fmt::format("{}-{}", quand, projet);
    std::error_code erreur;
    fs::create_directories(*liberes, erreur);
    if (erreur) {
        co_return Echec(erreur.message());
    }
    // A rename to another file system fails, and only after the project was already unlinked.
    if (seams.meme_volume) {
        if (!seams.meme_volume(dossier, *liberes)) {
            co_return Echec(std::string("pas sur le même disque que les données de VELK"));
        }
    } else if (const auto meme = plateforme::meme_volume(dossier, *liberes); !meme) {
        co_return Echec(meme.error().message());
    } else if (!*meme) {
        co_return Echec(std::string("pas sur le même disque que les données de VELK"));
    }

    std::vector<std::string> fichiers;
    for (const auto& c : examen->comparaisons) {
        fichiers.push_back(*c.cle);
    }
    // Both folders keep their bytes (escapes undone by `liberes_echus`): the quarantine is found
    // again by them, and a folder that is not UTF-8 can still be put back by hand.
    const std::string ligne =
        ligne_deplacement(chemins::texte_fidele(dossier.native()), fichiers, examen->octets, projet,
                          quand, chemins::texte_fidele(vers.native()));
    if (auto ajout = miroir::ajouter_ligne(*journal_liberes, ligne); !ajout) {
        co_return Echec(ajout.error().message());
    }
    if (auto delie = bibliotheque::delier(appli, projet); !delie) {
        co_return Echec(std::move(delie.error()));
    }
    const Souvenir souvenir = souvenir_de(*registre, dossier);
    // Forgotten before the move, so that the disk follower does not take the vanished files for
    // deletions to replay on the service.
    registre::oublier_sous(appli, dossier);
    co_await ecrire_registre(appli);
    if (seams.renommer) {
        erreur = seams.renommer(dossier, vers);
    } else if (auto renomme = plateforme::renommer_sans_remplacer(dossier, vers); !renomme) {
        erreur = renomme.error();
    }
    if (erreur) {
        // What is still in its place gets its link and its registry entries back. The move line
        // stays; the pass passes over it, its quarantine folder being absent.
        remettre(appli, projet, dossier, souvenir);
        co_await ecrire_registre(appli);
        co_return Echec(erreur.message());
    }
    co_return Liberation{examen->comparaisons.size(), examen->octets};
}

} // namespace velk::stockage
