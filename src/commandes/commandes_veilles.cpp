// The panel's watched folders: their list, the folder picker, watching a folder for a project or
// for an import, and stopping a watch. Adding a watch for an import walks the whole folder, so
// both adds run on the blocking pool rather than on the thread that draws the windows.

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "commandes/commandes_interne.hpp"
#include "etat/journal.hpp"
#include "etat/texte.hpp"
#include "noyau/appli.hpp"
#include "plateforme/coquille.hpp"
#include "socle/runtime.hpp"
#include "veille/veille.hpp"

namespace velk::commandes {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view SANS_PROJET = "Choisis d'abord le projet à nourrir.";

asio::awaitable<ReponseCommande> poser_veille(Appel appel, bool pour_import) {
    auto& appli = appel.app();
    auto projet = appel.texte("projet");
    if (!pour_import && texte::rogner(projet).empty()) {
        co_return std::unexpected(std::string(SANS_PROJET));
    }
    // The project goes on as the page gave it, untrimmed.
    auto poser = [&appli, dossier = fs::path(appel.texte("dossier")), projet = std::move(projet),
                  titre = appel.texte("titre"), pour_import]() mutable {
        return veille::ajouter(appli, dossier, std::move(projet), std::move(titre), pour_import);
    };
    auto ajoutee = co_await socle::bloquant(std::move(poser));
    if (!ajoutee) {
        co_return std::unexpected(std::move(ajoutee.error()));
    }
    if (appli.a_une_coquille()) {
        (void)appli.coquille().emettre(veille::EVENEMENT_VEILLES, veille::liste_json(appli));
    }
    if (pour_import) {
        co_return std::string(NUL);
    }
    std::string sortie;
    veille::ecrire_veille(*ajoutee, sortie);
    co_return sortie;
}

} // namespace

asio::awaitable<ReponseCommande> repondre_dossier_choisi(app::Appli& appli,
                                                         ChoixDeDossier choisir) {
    auto demander = [&appli, choisir] { return choisir(appli); };
    std::optional<std::string> choisi;
    try {
        choisi = co_await socle::bloquant(std::move(demander));
    } catch (const std::exception& e) {
        // The page does nothing with a null: a failed dialog reads as a cancelled one.
        journal::noter(appli, fmt::format("panneau : le choix du dossier a échoué ({})", e.what()));
        choisi.reset();
    } catch (...) {
        journal::noter(appli, "panneau : le choix du dossier a échoué (erreur inconnue)");
        choisi.reset();
    }
    co_return choisi ? json_reponse(*choisi) : std::string(NUL);
}

ReponseCommande veilles(Appel& appel) {
    return veille::liste_json(appel.app());
}

asio::awaitable<ReponseCommande> choisir_dossier(Appel appel) {
    auto choix = repondre_dossier_choisi(appel.app(), veille::demander_dossier);
    co_return co_await std::move(choix);
}

asio::awaitable<ReponseCommande> veiller(Appel appel) {
    auto pose = poser_veille(std::move(appel), false);
    co_return co_await std::move(pose);
}

asio::awaitable<ReponseCommande> surveiller_import(Appel appel) {
    auto pose = poser_veille(std::move(appel), true);
    co_return co_await std::move(pose);
}

ReponseCommande cesser_veille(Appel& appel) {
    // Saves and announces the list even when no watch has that identifier.
    veille::retirer(appel.app(), appel.texte("id"));
    return std::string(NUL);
}

} // namespace velk::commandes
