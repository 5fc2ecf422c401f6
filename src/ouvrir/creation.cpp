// Creating a new project's folder from a template, in the order the site relies on: every
// refusal that leaves the disk untouched first, then the folder, its session and subfolders,
// the links, the first versions and the launch.

#include "ouvrir/creation.hpp"

#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bibliotheque/crochets_bibliotheque.hpp"
#include "bibliotheque/infos_ableton.hpp"
#include "bibliotheque/racine.hpp"
#include "etat/chemins.hpp"
#include "etat/erreurs.hpp"
#include "etat/journal.hpp"
#include "etat/noms.hpp"
#include "etat/paquet.hpp"
#include "etat/registre.hpp"
#include "etat/texte.hpp"
#include "live/logiciels.hpp"
#include "live/mon_logiciel.hpp"
#include "noyau/appli.hpp"
#include "ouvrir/montee.hpp"
#include "ouvrir/ouverture.hpp"
#include "ouvrir/ouvrir.hpp"
#include "ouvrir/ouvrir_modeles.hpp"
#include "ouvrir/suivi_ouverture.hpp"
#include "service/dossier.hpp"
#include "socle/runtime.hpp"
#include "socle/systeme.hpp"
#include "socle/verrous_cles.hpp"

namespace velk::ouvrir {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view CE_PC = "ce PC";
// Counted in characters, not bytes, and on the cleaned name: 120 passes, 121 is refused.
constexpr std::size_t TITRE_MAX = 120;

using Issue = std::expected<ReponseCreation, EchecCreation>;

// One creation of a project at a time, from the check that it has no folder here to its link:
// a second one (the site asked twice) then finds the first one's folder and is refused, instead
// of copying its template beside or over the first one's session.
socle::VerrousCles& creations_en_cours() {
    // One set of locks for the whole process, keyed by project id, so creations of different
    // projects do not wait for each other.
    static socle::VerrousCles verrous;
    return verrous;
}

std::unexpected<EchecCreation> refus(std::string code, std::uint16_t statut, std::string message) {
    return std::unexpected(EchecCreation{std::move(code), statut, std::move(message)});
}

bool titre_invalide(std::string_view titre) {
    // As a path component, "." would name the parent folder itself and ".." the one above it, so
    // neither may become a folder or session name.
    return titre.empty() || titre == "." || titre == "..";
}

bool existe(const std::string& chemin) {
    // A path that cannot be examined counts as absent, whatever the cause.
    return plateforme::examiner(chemin).has_value();
}

// The files of a session package, depth first; entries that cannot be read are passed over.
std::vector<fs::path> fichiers_sous(const fs::path& dossier) {
    std::vector<fs::path> fichiers;
    std::error_code erreur;
    fs::recursive_directory_iterator it(dossier, fs::directory_options::skip_permission_denied,
                                        erreur);
    for (; !erreur && it != fs::recursive_directory_iterator(); it.increment(erreur)) {
        // Has its own error code, so that one entry whose type cannot be read is skipped without
        // ending the loop, which stops on erreur.
        std::error_code e;
        if (it->is_regular_file(e)) {
            fichiers.push_back(it->path());
        }
    }
    return fichiers;
}

std::string dossier_de_reponse(const fs::path& dossier, const std::optional<fs::path>& racine) {
    const fs::path normal = chemins::normaliser(dossier);
    if (racine && !racine->empty()) {
        const fs::path base = chemins::normaliser(*racine);
        // With the root /m/velk, the folder /m/velk/a/b is answered as a/b. A folder outside the
        // root, or any folder when no root is known, is answered as its whole normalised path.
        if (chemins::commence_par(normal, base)) {
            return chemins::texte_de(normal.lexically_relative(base));
        }
    }
    return chemins::texte_de(normal);
}

} // namespace

std::string json_creation(const ReponseCreation& reponse) {
    const nlohmann::json j = {{"projet", reponse.projet},
                              {"dossier", reponse.dossier},
                              {"session", reponse.session},
                              {"logiciel", reponse.logiciel},
                              {"ouvert", reponse.ouvert}};
    // dump throws on a string that is not valid UTF-8, so the fields must hold UTF-8 text.
    return j.dump();
}

// The strings are taken by value so that they live in the coroutine's frame across its waits. The
// application is only referenced and must outlive the whole run.
asio::awaitable<Issue> creer_projet(app::Appli& appli, std::string projet, std::string titre,
                                    std::string nom_logiciel, std::string modele) {
    // 1. The music software.
    const logiciels::Logiciel* logiciel = nullptr;
    // A name that was sent must be recognised, with no fallback to another program. Only a blank
    // one leads to the user's own choice, then to a pick from the per-program counts and what is
    // installed.
    if (!texte::rogner(nom_logiciel).empty()) {
        logiciel = logiciels::par_nom(nom_logiciel);
        if (logiciel == nullptr) {
            co_return refus("logiciel_inconnu", 400,
                            fmt::format("Logiciel inconnu : « {} ».", nom_logiciel));
        }
    } else {
        auto lecture = mon_logiciel::lire_mes_logiciels(appli);
        logiciel = co_await std::move(lecture);
        if (logiciel == nullptr) {
            const auto comptes = logiciels::compter_par_logiciel(appli);
            const auto installes = logiciels::logiciels_installes();
            logiciel = logiciels::choisir_logiciel(comptes, installes);
        }
        // Same code as the refusal above, told apart by the status: 400 for a name that is not
        // known, 412 when no name was sent and none could be worked out.
        if (logiciel == nullptr) {
            co_return refus("logiciel_inconnu", 412,
                            "VELK ne sait pas quel logiciel de musique tu utilises : choisis « Mes "
                            "logiciels » dans ton compte.");
        }
    }

    // 2. Its program.
    const auto racines = logiciels::dossiers_d_installation();
    const auto programme = logiciels::trouver_executable(*logiciel, racines);
    if (!programme) {
        co_return refus("logiciel_absent", 424,
                        fmt::format("{} n'est pas installé sur {} : installe-le, ou choisis un "
                                    "autre logiciel dans « Mes logiciels ».",
                                    logiciel->nom, CE_PC));
    }

    // 3 and 4. The title, made one safe name.
    const std::string_view rogne = texte::rogner(titre);
    // Stays empty when the trimmed title is itself invalid, so the single test below refuses both
    // cases: ".." is never cleaned and fails there as an empty name. The test is repeated on the
    // result because cleaning may change the title.
    std::string sur;
    if (!titre_invalide(rogne)) {
        sur = noms::chemin_sur(rogne);
    }
    if (titre_invalide(sur) || texte::nombre_caracteres(sur) > TITRE_MAX) {
        co_return refus("titre_invalide", 400, "Le titre du projet est vide ou trop long.");
    }

    // 5 and 6. The project on the service.
    auto demande_acces = dossier::session_et_cle(appli, "La création");
    auto acces = co_await std::move(demande_acces);
    if (!acces) {
        co_return refus("echec", 500, std::move(acces.error()));
    }
    miroir::Paires paires = {
        {"select", "id,org_id"}, {"id", "eq." + projet}, {"deleted_at", "is.null"}};
    auto lecture = dossier::requete_get(appli, *acces, "projects", std::move(paires));
    auto lignes = co_await std::move(lecture);
    if (!lignes) {
        co_return refus("echec", 500, std::move(lignes.error()));
    }
    // The request filters out deleted rows, so a deleted project gives the same empty answer as an
    // unknown id.
    if (lignes->empty()) {
        co_return refus("projet_inconnu", 404, "Ce projet n'est pas dans ta liste.");
    }
    const auto& ligne = lignes->front();
    std::string org;
    // The key is checked first because operator[] on a const json object requires it to exist. A
    // null or non-text value leaves org empty, and the creation goes on.
    if (ligne.is_object() && ligne.contains("org_id") && ligne["org_id"].is_string()) {
        org = ligne["org_id"].get<std::string>();
    }

    // 7. No folder of this project here yet (links to vanished folders do not count).
    auto prise = creations_en_cours().prendre(projet);
    // Held in an optional so that it can be let go before the end of the coroutine; each early
    // return releases it too.
    std::optional<socle::VerrousCles::Garde> creation(co_await std::move(prise));
    // Read only once the lock is held: an earlier creation of the same project has then either
    // linked its folder or given up.
    const auto registre = registre::lire(appli);
    for (const auto& [chemin, lie] : registre->projets) {
        if (lie == projet && existe(chemin)) {
            co_return refus("deja_relie", 409,
                            fmt::format("Ce projet a déjà son dossier sur {} : ouvre-le.", CE_PC));
        }
    }

    // 8 and 9. Its library place, free.
    auto demande_place =
        main::CROCHETS_BIBLIOTHEQUE(appli).chemin_du_projet.appeler(appli, org, projet);
    // Two failures share this code: the slot is still empty, so there is nothing to wait for, or
    // the lookup ran and failed, and then its own message is passed on.
    if (!demande_place) {
        co_return refus("sans_place", 412, main::BIBLIOTHEQUE_NON_BRANCHEE);
    }
    auto place = co_await std::move(*demande_place);
    if (!place) {
        co_return refus("sans_place", 412, std::move(place.error()));
    }
    const fs::path dossier = std::move(*place);
    const auto racine = bibliotheque::racine();
    if (auto libre = dossier_deja_lie(dossier, projet, registre->projets, dossier_vide(dossier));
        !libre) {
        co_return refus("place_prise", 409, std::move(libre.error()));
    }

    // 10. The template.
    const fs::path maison = chemins::dossier_personnel().value_or(fs::path());
    const auto source = modele_choisi(*logiciel, maison, modele);
    if (!source) {
        co_return refus("modele_absent", 424,
                        fmt::format("Aucun modèle de {} trouvé sur {} : enregistre un projet comme "
                                    "modèle dans {}.",
                                    logiciel->nom, CE_PC, logiciel->nom));
    }

    // 11 to 16. The folder, its session and what the program needs beside it.
    annoncer_ouverture(appli, projet, "creation", 0, 1, 0, 0);
    // The refusals above come before the first write. From here on, a disk error becomes "echec"
    // with status 500.
    const auto echec_disque = [&](const std::error_code& erreur) {
        return refus("echec", 500, erreurs::disque(appli, erreur));
    };
    std::error_code erreur;
    fs::create_directories(dossier, erreur);
    // The error code is tested rather than the return value, which is also false when the folder
    // already exists.
    if (erreur) {
        co_return echec_disque(erreur);
    }
    std::string extension = chemins::texte_de(source->extension());
    // The extension comes with its dot, so a size of 1 is a bare dot and counts as none. A
    // template "base.als" and the title "Nuit" give "Nuit.als"; a template without extension takes
    // the first one listed for the software, and if there is none the session is plain "Nuit".
    if (extension.size() > 1) {
        extension.erase(0, 1);
    } else {
        extension = logiciel->extensions.empty() ? "" : std::string(logiciel->extensions.front());
    }
    const std::string nom_session = extension.empty() ? sur : fmt::format("{}.{}", sur, extension);
    const fs::path session = dossier / nom_session;
    // The template may be a single file or a whole folder, and the session takes the same form;
    // the upload step below tells them apart again.
    if (auto copie = copier_arbre(*source, session); !copie) {
        co_return echec_disque(copie.error());
    }
    if (logiciel->id == "ableton") {
        if (auto infos = bibliotheque::poser_infos_ableton(dossier); !infos) {
            co_return echec_disque(infos.error());
        }
    }
    if (auto sous = creer_dossiers_du_logiciel(logiciel->sous_dossiers, dossier); !sous) {
        co_return echec_disque(sous.error());
    }

    // 17 to 19. Links, the library tree, the journal.
    registre::lier_dossier(appli, dossier, projet);
    bibliotheque::relier(appli, projet, dossier);
    // Released only after the link is recorded, so a creation waiting for this project reads a
    // registry that holds the folder. Keeping it longer would make that one wait through the
    // upload and the launch before being refused.
    creation.reset();
    if (fichiers::extension_presente()) {
        if (auto arbre = main::CROCHETS_BIBLIOTHEQUE(appli).ecrire_arbre.appeler(appli)) {
            co_await std::move(*arbre);
        } else {
            // A missing slot is only noted: the folder is already made and linked, and the
            // creation does not depend on this file.
            journal::noter(appli, fmt::format("nouveau projet : bibliotheque.json non récrit ({})",
                                              main::BIBLIOTHEQUE_NON_BRANCHEE));
        }
    }
    journal::noter(appli, fmt::format("nouveau projet : « {} » créé depuis « {} »",
                                      chemins::texte_de(session), chemins::texte_de(*source)));

    // 20. The first versions, before the software opens the session.
    std::vector<fs::path> a_monter;
    // A session that is a folder is sent file by file. If its type cannot be read, the test is
    // false and the path is sent as a single file.
    if (fs::is_directory(session, erreur)) {
        a_monter = fichiers_sous(session);
    } else {
        a_monter.push_back(session);
    }
    // Waited for before the launch, so the software cannot change the session while this runs. The
    // count it returns is dropped: the session is opened even if fewer files went up.
    auto montee = monter_fichier(std::move(a_monter), appli, projet, dossier);
    (void)co_await std::move(montee);

    // 21 and 22. The opening.
    annoncer_ouverture(appli, projet, "ouverture", 1, 1, 0, 0);
    // The job owns copies of both paths, while the application is captured by reference.
    auto lancement = socle::bloquant([&appli, programme = *programme, session] {
        return lancer_dans_logiciel(appli, programme, session);
    });
    // The folder is linked by now, so after this failure the project is to be opened, not created
    // again: a new request would meet the "deja_relie" check.
    if (auto lance = co_await std::move(lancement); !lance) {
        co_return refus("echec", 500, std::move(lance.error()));
    }
    // 23. From now on what the user saves in the folder goes up by itself.
    lancer_fil_ouverture(appli, projet, dossier);

    // Reached only after a successful launch, hence the fixed true for ouvert.
    co_return ReponseCreation{projet, dossier_de_reponse(dossier, racine), nom_session,
                              std::string(logiciel->nom), true};
}

} // namespace velk::ouvrir
