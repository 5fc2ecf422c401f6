/*
 * Watches for the first paint of the main window and, when none comes, prepares a repair that the
 * next start carries out. The two runs talk through empty marker files in the data folder: the
 * watchdog writes one and relaunches, and the start-up code looks for it. The reset copies the
 * cookie files to a sibling folder, empties the web view's folder and copies them back, in an
 * order that keeps a copy on disk at each step. File errors come back as error codes and go to the
 * journal.
 */
#include "app/affichage.hpp"

#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "app/fils.hpp"
#include "etat/disque.hpp"
#include "etat/journal.hpp"
#include "interface/acces.hpp"
#include "noyau/appli.hpp"
#include "plateforme/coquille.hpp"
#include "plateforme/dossiers.hpp"
#include "socle/horloge_asio.hpp"

namespace velk::affichage {

namespace fs = std::filesystem;

namespace {

// The journal lines in guetter_premier_rendu spell out "10 s", so they change with this value.
constexpr auto ATTENTE = std::chrono::seconds(10);

// A path whose status cannot be read counts as absent.
bool present(const fs::path& chemin) {
    std::error_code ec;
    const auto s = fs::status(chemin, ec);
    return !ec && fs::exists(s);
}

// A marker for the next start; the journal says it when it cannot be written.
bool ecrire_vide(app::Appli& appli, const fs::path& chemin) {
    return disque::ecrire_suivi(appli, "affichage", chemin, "");
}

// The saved items, from one folder to the other; the first error ends the pass.
std::error_code copier(const fs::path& de, const fs::path& vers,
                       const std::vector<fs::path>& elements, bool seulement_manquants) {
    for (const auto& e : elements) {
        std::error_code ec;
        // Missing items are normal: a cookie store does not have all its journal files at all
        // times.
        if (!fs::exists(de / e, ec)) {
            continue;
        }
        // Used when putting back an older copy: what the destination already holds is kept.
        if (seulement_manquants && fs::exists(vers / e, ec)) {
            continue;
        }
        fs::create_directories((vers / e).parent_path(), ec);
        if (ec) {
            return ec;
        }
        fs::copy_file(de / e, vers / e, fs::copy_options::overwrite_existing, ec);
        if (ec) {
            return ec;
        }
    }
    return {};
}

} // namespace

void noter_moteur(app::Appli& appli) {
    auto version = appli.coquille().version_moteur_web();
    if (!version) {
        journal::noter(
            appli, fmt::format("erreur affichage : WebKitGTK introuvable ({})", version.error()));
        return;
    }
    // The folder test comes first because the optional may be empty. The marker only adds words to
    // the line here.
    const bool sans_gpu =
        appli.dossier_donnees() && present(*appli.dossier_donnees() / MARQUEUR_SANS_GPU);
    journal::noter(
        appli, fmt::format("affichage : WebKitGTK {}{}", *version, sans_gpu ? ", sans GPU" : ""));
}

std::vector<fs::path> elements_gardes(const plateforme::DossiersVueWeb& dossiers) {
    // Worked out on the path text alone, without touching the disk. With data in /d/vue and
    // cookies in /d/vue/a/c.db this gives a/c.db, then a/c.db-journal, a/c.db-wal and a/c.db-shm.
    // Cookies outside the data folder give a path starting with "..", hence an empty list:
    // emptying that folder does not reach them.
    auto relatif = dossiers.cookies.lexically_relative(dossiers.donnees);
    if (relatif.empty() || *relatif.begin() == "..") {
        return {};
    }
    const auto nom = relatif.filename().string();
    return {relatif, relatif.parent_path() / (nom + "-journal"),
            relatif.parent_path() / (nom + "-wal"), relatif.parent_path() / (nom + "-shm")};
}

void reinitialiser_si_demande(app::Appli& appli, const plateforme::DossiersVueWeb& dossiers) {
    if (!appli.dossier_donnees()) {
        return;
    }
    std::error_code ec;
    if (!fs::remove(*appli.dossier_donnees() / MARQUEUR_REINITIALISER, ec) || ec) {
        return; // no request (or one that cannot be taken back): no reset
    }
    const fs::path w = dossiers.donnees;
    // A sibling, not a subfolder: for /d/vue it is /d/vue-session, so removing W leaves it alone.
    const fs::path s = w.parent_path() / (w.filename().string() + "-session");
    const auto gardes = elements_gardes(dossiers);
    // Only writes the journal line; each caller must still return.
    const auto echec = [&](const std::error_code& e) {
        journal::noter(
            appli, fmt::format("erreur affichage : réinitialisation impossible ({})", e.message()));
    };
    if (present(w)) {
        // A reset cut short in its restore step leaves the only copy of the sign-in in S: it
        // goes back first, so that clearing S loses nothing.
        if (present(s)) {
            if (auto e = copier(s, w, gardes, true)) {
                echec(e); // S stays: it may hold the only copy of the sign-in
                return;
            }
        }
        fs::remove_all(s, ec);
        // The copy must succeed before W is touched. On failure the reset stops with W intact.
        if (auto e = copier(w, s, gardes, false)) {
            echec(e);
            return;
        }
        // From here until the restore ends, S may be the only copy of the sign-in. That is why a
        // failure here or in the restore returns without removing S.
        fs::remove_all(w, ec);
        if (ec) {
            echec(ec);
            return;
        }
        if (auto e = copier(s, w, gardes, false)) {
            echec(e);
            return;
        }
        fs::remove_all(s, ec);
        if (ec) {
            echec(ec);
            return;
        }
    }
    // The cache is the web view's too, and holds nothing worth keeping.
    fs::remove_all(dossiers.cache, ec);
    journal::noter(appli, "affichage : données de la vue web vidées, session gardée");
}

void reinitialiser_si_demande(app::Appli& appli) {
    // When the folders cannot be determined, the marker is not consumed and the request waits for
    // another start.
    if (auto dossiers = plateforme::dossiers_vue_web(appli.reglages().identifiant)) {
        reinitialiser_si_demande(appli, *dossiers);
    }
}

void guetter_premier_rendu(app::Appli& appli, std::stop_token arret) {
    auto& coquille = appli.coquille();
    for (;;) {
        // False means a stop was asked for, so the thread ends without waiting out the 10 s.
        if (!main::dormir_sauf_arret(arret, ATTENTE)) {
            return;
        }
        if (PREMIER_RENDU.load()) {
            return;
        }
        const auto& dossier = appli.dossier_donnees();
        if (!dossier) {
            return;
        }
        const auto sans_gpu = *dossier / MARQUEUR_SANS_GPU;
        if (!present(sans_gpu)) {
            journal::noter(appli, "erreur affichage : rien de peint en 10 s, relance sans GPU");
            std::error_code ec;
            fs::create_directories(*dossier, ec);
            // Relaunches only once the marker is both written and visible on disk, since the next
            // run relies on it to take the other branch.
            if (ecrire_vide(appli, sans_gpu) && present(sans_gpu)) {
                coquille.relancer();
                return;
            }
            // Without the marker the next start would be this one again, every 10 s for good:
            // the user is asked instead.
        } else {
            journal::noter(appli, "erreur affichage : rien de peint en 10 s, même sans GPU");
        }
        plateforme::Message message;
        message.titre = std::string(TITRE_BLOQUE);
        message.texte = std::string(MESSAGE_BLOQUE);
        message.genre = plateforme::GenreMessage::avertissement;
        message.boutons = {std::string(BOUTON_REESSAYER), std::string(BOUTON_REINITIALISER),
                           std::string(BOUTON_NAVIGATEUR)};
        // Blocks this thread until the user answers. The answer is an index into the buttons
        // above, so their order and the tests below go together.
        const auto reponse = plateforme::attendre_message(coquille, std::move(message));
        if (reponse.bouton == 0U) {
            journal::noter(appli, "affichage : « Réessayer »");
            if (coquille.fenetre_existe(acces::FENETRE_PRINCIPALE)) {
                (void)coquille.recharger(acces::FENETRE_PRINCIPALE);
            }
            // Back to a fresh 10 s wait. If the page still does not paint and the marker exists,
            // the same question returns.
            continue;
        }
        if (reponse.bouton == 1U) {
            journal::noter(appli, "affichage : « Réinitialiser l'affichage »");
            // The data is not emptied here, while a web view may be using it; the next start does
            // it before any exists.
            ecrire_vide(appli, *dossier / MARQUEUR_REINITIALISER);
            coquille.relancer();
            return;
        }
        // Any answer other than the first two lands here, and the watchdog ends.
        journal::noter(appli, "affichage : « Ouvrir dans le navigateur »");
        (void)coquille.ouvrir_adresse(appli.reglages().adresse_site + "/app");
        return;
    }
}

} // namespace velk::affichage

namespace velk::main {

boost::asio::awaitable<void> fil_dormant(app::Appli&) {
    for (;;) {
        co_await socle::horloge::dormir(std::chrono::seconds(10));
    }
}

} // namespace velk::main
