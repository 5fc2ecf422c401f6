// The export watcher thread and the filing task of each candidate it spots.

#include <chrono>
#include <system_error>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "etat/chemins.hpp"
#include "etat/journal.hpp"
#include "etat/registre.hpp"
#include "etat/temps.hpp"
#include "noyau/appli.hpp"
#include "noyau/crochets_miroir.hpp"
#include "noyau/taches.hpp"
#include "plateforme/coquille.hpp"
#include "plateforme/veilleur.hpp"
#include "rendus/rendu.hpp"
#include "socle/fichiers_plateforme.hpp"
#include "socle/horloge_asio.hpp"
#include "socle/nom_fil.hpp"
#include "socle/runtime.hpp"
#include "veille/exports_interne.hpp"
#include "veille/reglages.hpp"

namespace velk::exports {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// A taken destination met at the move itself is left alone: the next free name is tried, a
// bounded number of times.
constexpr int ESSAIS_DE_PLACE = 100;

std::optional<std::uint64_t> taille_reelle(const fs::path& chemin) {
    std::error_code ec;
    const auto taille = fs::file_size(chemin, ec);
    if (ec) {
        return std::nullopt;
    }
    return taille;
}

// Takes the task's paths out of the list on every way out of the task.
struct Liberation {
    app::Appli& appli;
    std::vector<fs::path> chemins;
    Liberation(app::Appli& a, fs::path source) : appli(a) { chemins.push_back(std::move(source)); }
    ~Liberation() {
        for (const auto& c : chemins) {
            retirer_en_cours(appli, c);
        }
    }
    // A copy would take the paths off the list when it is destroyed, while the task is still
    // running.
    Liberation(const Liberation&) = delete;
    Liberation& operator=(const Liberation&) = delete;
};

void noter_destination(Liberation& liberation, const fs::path& destination) {
    // The result is ignored because the destination may be the source itself, already listed. Its
    // second removal then finds nothing and does no harm. Every destination tried stays listed
    // until the task ends.
    ajouter_en_cours(liberation.appli, destination);
    liberation.chemins.push_back(destination);
}

// Waits until four readings a second apart give the same size; false when the file goes away or
// still changes after 1,800 readings.
asio::awaitable<bool> attendre_stable(app::Appli& appli, fs::path chemin) {
    const auto essai = interne::essai(appli);
    const auto lire = [&] { return essai.taille ? essai.taille(chemin) : taille_reelle(chemin); };
    std::optional<std::uint64_t> reference;
    std::uint32_t egales = 0;
    // The first reading comes without a wait, so a file that is already complete is accepted after
    // about 3 s, and a file that keeps growing is given up after about half an hour.
    for (std::uint32_t lecture = 0; lecture < LECTURES_MAX; ++lecture) {
        if (lecture > 0) {
            co_await socle::horloge::dormir(1s);
        }
        const auto taille = lire();
        if (!taille) {
            co_return false;
        }
        if (reference && *taille == *reference) {
            // The first reading of a size sets the reference and three more must equal it. Sizes
            // 5, 8, 8, 8, 8 give `egales` 0, 0, 1, 2, 3, hence true at the fifth reading. An empty
            // file settles in the same way.
            if (++egales > 2) {
                co_return true;
            }
        } else {
            reference = taille;
            egales = 0;
        }
    }
    co_return false;
}

// The service file the registry records for the filed file, when that record still describes
// the file on the disk.
nlohmann::json fichier_du_registre(app::Appli& appli, const fs::path& chemin) {
    const auto instantane = registre::lire(appli);
    const auto fiche = instantane->fichiers.find(registre::cle_de(chemin));
    const auto date = chemins::date_modification(chemin);
    if (fiche == instantane->fichiers.end() || !date) {
        return nullptr;
    }
    // The 64-bit time is handed over as its low and high halves: 0x100000002 goes in as 2 and 1.
    const auto secondes = temps::secondes_unix(static_cast<std::uint32_t>(date->modifie),
                                               static_cast<std::uint32_t>(date->modifie >> 32));
    // A file changed since it was recorded differs in size or in date; the event then carries null
    // rather than the service file of older contents.
    if (fiche->second.taille != date->taille || fiche->second.modifie != secondes) {
        return nullptr;
    }
    return fiche->second.fichier;
}

asio::awaitable<std::uint64_t> monter(app::Appli& appli, const ProjetOuvert& projet,
                                      fs::path destination) {
    // The callable is kept in a local for the whole upload: a coroutine made from a lambda refers
    // to its captures, which must outlive the wait.
    auto montee_essai = interne::essai(appli).montee;
    std::vector<fs::path> liste{std::move(destination)};
    if (montee_essai) {
        auto montee = montee_essai(std::move(liste), appli, projet.projet, projet.dossier);
        co_return co_await std::move(montee);
    }
    auto montee =
        main::MONTER_FICHIERS(appli).appeler(std::move(liste), projet.projet, projet.dossier);
    if (!montee) {
        journal::noter(appli, "export : envoi non lancé, le programme n'est pas prêt");
        // Zero makes the caller report the file as filed but not yet sent.
        co_return 0;
    }
    co_return co_await std::move(*montee);
}

} // namespace

// Runs in a fixed order: claim the path, wait for the size to settle, check again, choose a name,
// move, upload, emit. The source and the destinations stay in the list of paths being filed
// through the upload, until the coroutine's locals are destroyed.
asio::awaitable<void> ranger(app::Appli& appli, fs::path chemin) {
    if (!ajouter_en_cours(appli, chemin)) {
        co_return;
    }
    // Created only after the claim succeeded: built earlier, its destructor would release a path
    // that belongs to another task.
    Liberation liberation(appli, chemin);
    auto attente = attendre_stable(appli, chemin);
    if (!co_await std::move(attente)) {
        co_return;
    }
    // Asked again because the wait can last half an hour: the set may have been closed or changed
    // since the watcher saw the file, and a download may have recorded this path.
    const auto projet = projet_du_set_ouvert(appli);
    if (!projet) {
        co_return;
    }
    if (raison_de_refus(chemin, projet->dossier, dossiers_d_export(), racines_guettees(appli)) ||
        vu_recemment(chemin)) {
        co_return;
    }

    // A file already inside the project keeps its place, subfolder included, and the series name
    // below is then applied in that same parent folder.
    fs::path destination = place_dans_dossier(projet->dossier, chemin);
    // The series continues from the export's own name: the free name chosen above ("Mix (2).wav")
    // would always read as a variant.
    const auto nom = chemins::nom_fichier(chemin);
    if (const auto nouveau = rendu::exports_du_projet(
            nom.empty() ? std::nullopt : std::optional<std::string>(nom), projet->dossier)) {
        destination = chemin_libre(destination.parent_path() / *nouveau);
    }
    // Listed before the move, because the move can itself be reported by the watcher. A second
    // task started for the destination then ends at its claim.
    noter_destination(liberation, destination);

    const auto texte_source = chemins::texte_de(chemin);
    if (chemins::meme_chemin(destination, chemin)) {
        journal::noter(appli, fmt::format("export : « {} » pris, déjà à sa place", texte_source));
    } else {
        // The name was free a moment ago; a file that appeared there since is never replaced.
        const auto avant = interne::essai(appli).avant_deplacement;
        for (int essai = 1;; ++essai) {
            if (avant) {
                avant(destination);
            }
            const auto deplace = plateforme::renommer_sans_remplacer(chemin, destination);
            if (deplace) {
                break;
            }
            // Only a destination that already exists is worth another name; another error ends the
            // filing at once, as does the hundredth collision. The source then stays where it was.
            if (deplace.error() != std::errc::file_exists || essai == ESSAIS_DE_PLACE) {
                journal::noter(appli, fmt::format("export : « {} » non rangé ({})", texte_source,
                                                  deplace.error().message()));
                co_return;
            }
            // The search starts from the name that has just failed, so the suffixes can pile up:
            // "Mix.wav", "Mix (2).wav", "Mix (2) (2).wav".
            destination = chemin_libre(destination);
            noter_destination(liberation, destination);
        }
        journal::noter(appli, fmt::format("export : « {} » pris, à « {} »", texte_source,
                                          chemins::texte_de(destination)));
    }

    const auto texte_destination = chemins::texte_de(destination);
    // Read after the move: with the import off, the file is still filed in the project folder, but
    // it is not sent and no event goes out.
    if (!reglages::import_auto(projet->projet)) {
        journal::noter(appli, fmt::format("export : « {} » laissé sur le Mac, importation "
                                          "automatique coupée pour ce projet",
                                          texte_destination));
        co_return;
    }
    auto montee = monter(appli, *projet, destination);
    const auto envoyes = co_await std::move(montee);
    nlohmann::ordered_json charge;
    charge["projet"] = projet->projet;
    // Looked up once the upload has ended, so that a record written during it is found.
    charge["fichier"] = fichier_du_registre(appli, destination);
    charge["nom"] = chemins::nom_fichier(destination);
    if (envoyes == 0) {
        journal::noter(
            appli, fmt::format("export : « {} » rangé, pas encore sur VELK", texte_destination));
    }
    // The event goes out even when nothing was sent; it is skipped only when the application has
    // no shell.
    if (appli.a_une_coquille()) {
        (void)appli.coquille().emettre(EVENEMENT_EXPORT, charge.dump());
    }
}

namespace {

// A path under a watched root, written with the root's own letters for the root's part.
fs::path sous_sa_racine(const fs::path& chemin, const std::vector<fs::path>& racines) {
    // The first root that holds the path decides. The list of paths being filed compares exactly,
    // so two spellings of one file would otherwise count as two files. A path under no root, such
    // as one on the Desktop, comes back unchanged.
    for (const auto& racine : racines) {
        if (auto sous = chemins::relatif(racine, chemin)) {
            return std::move(*sous);
        }
    }
    return chemin;
}

void examiner(app::Appli& appli, const fs::path& brut, const std::vector<fs::path>& racines) {
    const fs::path chemin = sous_sa_racine(brut, racines);
    std::error_code ec;
    // The status does not follow links, so a link is passed over, and so is a path that no longer
    // exists, such as the old name of a renamed file.
    if (!fs::is_regular_file(fs::symlink_status(chemin, ec))) {
        return;
    }
    const auto projet = projet_du_set_ouvert(appli);
    if (!projet || raison_de_refus(chemin, projet->dossier, dossiers_d_export(), racines) ||
        dans_exports(chemin) || vu_recemment(chemin)) {
        return;
    }
    auto runtime = appli.runtime_fond();
    if (!runtime) {
        journal::noter(appli, fmt::format("export : « {} » non rangé ({})",
                                          chemins::texte_de(chemin), runtime.error()));
        return;
    }
    // The task runs on the background run time, so its one-second waits do not hold up the watcher
    // thread.
    main::lancer_tache(appli, runtime->get(), ranger(appli, chemin));
}

} // namespace

void guetter(app::Appli& appli, std::stop_token arret) {
    socle::nommer_fil("velk-exports");
    auto file = std::make_shared<plateforme::FileVeille>();
    auto veilleur = plateforme::creer_veilleur(file);
    if (!veilleur) {
        return;
    }
    // Read once for the life of the thread: a root added later is not watched until this function
    // runs again.
    const auto racines = racines_guettees(appli);
    for (const auto& racine : racines) {
        (void)(*veilleur)->veiller(racine, true, true);
    }
    for (const auto& dossier : dossiers_d_export()) {
        (void)(*veilleur)->veiller(dossier, false);
    }
    journal::noter(appli, "export : guet des exports de Live");
    // A stop request closes the queue, which wakes the wait at once, whatever the clock.
    std::stop_callback fermer(arret, [file] { file->fermer(); });
    while (!arret.stop_requested()) {
        // When the second passes without an event, both lookups below give null and the loop goes
        // round to test the stop request again.
        auto attente = file->attendre_jusqu_a(socle::horloge::maintenant() + 1s);
        if (std::holds_alternative<plateforme::FileVeille::Fermee>(attente)) {
            break;
        }
        const auto* evenement = std::get_if<plateforme::EvenementVeille>(&attente);
        // An overflow means lost events. It is only logged, with no new scan of the folders, so an
        // export missed here is not picked up by this loop unless another event names it.
        if (const auto* erreur =
                evenement ? std::get_if<plateforme::ErreurVeille>(evenement) : nullptr;
            erreur != nullptr && erreur->genre == plateforme::ErreurVeille::Genre::debordement) {
            journal::noter(appli, "export : trop de changements à la fois, des exports ont pu "
                                  "ne pas être vus");
            continue;
        }
        const auto* changement =
            evenement ? std::get_if<plateforme::ChangementFichier>(evenement) : nullptr;
        // Plain writes are ignored: a file is taken up when it appears, and attendre_stable then
        // follows its growth.
        if (changement == nullptr ||
            (changement->genre != plateforme::GenreChangement::creation &&
             changement->genre != plateforme::GenreChangement::renommage)) {
            continue;
        }
        for (const auto& chemin : changement->chemins) {
            examiner(appli, chemin, racines);
        }
    }
    (*veilleur)->arreter();
}

} // namespace velk::exports
