// The update installation: the waits for calm, the quiet-moment waiter, the installation of the
// ready update with its marker and restart, the manual sequence, and the two install buttons.

#include <algorithm>
#include <chrono>
#include <variant>

#include <fmt/format.h>

#include "alertes/maj.hpp"
#include "envois/envois_file.hpp"
#include "etat/disque.hpp"
#include "etat/journal.hpp"
#include "etat/registre.hpp"
#include "interface/acces.hpp"
#include "live/live.hpp"
#include "miroir/montees.hpp"
#include "noyau/appli.hpp"
#include "noyau/dormir.hpp"
#include "plateforme/coquille.hpp"
#include "plateforme/processus.hpp"
#include "socle/horloge_asio.hpp"
#include "socle/runtime.hpp"

namespace velk::maj {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view DOSSIER_PRECEDENTE = "VELK-precedente.app";

// After an installation that failed and kept its package, the waiter looks again only this
// much later: a failure that lasts writes a few lines an hour, not one a look.
constexpr auto PAUSE_APRES_ECHEC = 900s;

// The quiet-moment waiters running now.
struct Attentifs {
    std::atomic<int> nombre{0};
};

std::atomic<int>& attentifs(app::Appli& appli) {
    return appli.etat<Attentifs>().nombre;
}

bool calme(app::Appli& appli) {
    return !envois_en_cours(appli) && miroir::DEPOTS_EN_COURS.load() == 0;
}

// The main window is in use when it exists, is visible and has the focus; a failed question
// counts as no.
bool fenetre_en_usage(app::Appli& appli) {
    auto& coquille = appli.coquille();
    const auto principale = acces::FENETRE_PRINCIPALE;
    if (!coquille.fenetre_existe(principale)) {
        return false;
    }
    const auto visible = coquille.est_visible(principale);
    if (!visible || !*visible) {
        return false;
    }
    const auto focus = coquille.a_le_focus(principale);
    return focus && *focus;
}

std::optional<Prete> prendre(app::Appli& appli) {
    auto& prete = appli.etat<MajPrete>();
    std::lock_guard v(prete.verrou);
    auto contenu = std::move(prete.contenu);
    prete.contenu.reset();
    return contenu;
}

// Hands the package to the updater: "where it returns", the program's file is replaced.
Resultat<void> installer_paquet(app::Appli& appli, plateforme::PaquetTelecharge& paquet) {
    auto actualiseur = construire_actualiseur(appli);
    if (!actualiseur) {
        return Echec(actualiseur.error());
    }
    return (*actualiseur)->installer(paquet);
}

// The one installation's turn: true for the road that takes it. It is given back when that
// installation fails; after a success the program restarts with it held.
bool prendre_le_tour(app::Appli& appli) {
    return !INSTALLATION_EN_COURS(appli).exchange(true);
}

void rendre_le_tour(app::Appli& appli) {
    INSTALLATION_EN_COURS(appli).store(false);
    // A waiter that gave up while this road held the turn leaves the ready update to it.
    if (version_prete(appli)) {
        lancer_attentif(appli, true);
    }
}

// A package still whole after a failed installation goes back to wait for another quiet
// moment, unless a later check has put a newer one there meanwhile.
bool remettre(app::Appli& appli, Prete prete) {
    if (!prete.paquet || !prete.paquet->reessayable()) {
        return false;
    }
    auto& place = appli.etat<MajPrete>();
    std::lock_guard v(place.verrou);
    if (place.contenu) {
        return false;
    }
    place.contenu = std::move(prete);
    return true;
}

// A waiter ending: it leaves unless an update came back meanwhile with no road installing it
// and no other waiter for it; then it stays (true).
bool rester(app::Appli& appli) {
    auto& n = attentifs(appli);
    n.fetch_sub(1);
    if (INSTALLATION_EN_COURS(appli).load() || !version_prete(appli)) {
        return false;
    }
    int aucun = 0;
    return n.compare_exchange_strong(aucun, 1);
}

// Refused while another road installs: that one restarts the program, or fails on its own.
constexpr std::string_view DEJA_EN_COURS = "une autre installation est en cours";

void relancer(app::Appli& appli) {
    appli.coquille().relancer();
}

} // namespace

bool envois_en_cours(app::Appli& appli) {
    std::vector<envois::EtatTache> etats;
    {
        auto& file = appli.etat<envois::File>();
        std::lock_guard v(file.verrou);
        etats.reserve(file.taches.size());
        for (const auto& t : file.taches) {
            etats.push_back(t.etat);
        }
    }
    return std::any_of(etats.begin(), etats.end(), envois::en_suspens);
}

asio::awaitable<void> attendre_le_calme(app::Appli& appli) {
    MAJ_EN_ATTENTE(appli).store(true);
    bool note = false;
    while (!calme(appli)) {
        if (!note) {
            journal::noter(appli,
                           "mise à jour : des envois ou un rendu sont en cours, on attend qu'ils "
                           "finissent");
            note = true;
        }
        co_await socle::horloge::dormir(5s);
    }
}

void lancer_attentif(app::Appli& appli, bool si_aucun) {
    auto& n = attentifs(appli);
    if (si_aucun) {
        int aucun = 0;
        if (!n.compare_exchange_strong(aucun, 1)) {
            return;
        }
    } else {
        n.fetch_add(1);
    }
    // Without a thread the update stays ready for the site's button or a later check.
    if (!appli.lancer_fil(
            [&appli](std::stop_token arret) { attendre_moment_calme(appli, std::move(arret)); })) {
        n.fetch_sub(1);
    }
}

void attendre_moment_calme(app::Appli& appli, std::stop_token arret) {
    for (;;) {
        if (!version_prete(appli)) {
            if (rester(appli)) {
                continue;
            }
            return;
        }
        const bool live_occupe = !std::holds_alternative<live::Absent>(live::document_en_cours());
        socle::horloge::Duree pause = 30s;
        if (calme(appli) && !live_occupe && !fenetre_en_usage(appli)) {
            if (!installer_et_relancer(appli, "moment calme")) {
                if (rester(appli)) {
                    continue;
                }
                return;
            }
            pause = PAUSE_APRES_ECHEC;
        }
        if (!main::dormir_sauf_arret(arret, pause)) {
            attentifs(appli).fetch_sub(1);
            return;
        }
    }
}

bool installer_et_relancer(app::Appli& appli, std::string_view raison) {
    // Another road installing leaves the ready update where it is, for when that one fails.
    if (!prendre_le_tour(appli)) {
        return false;
    }
    auto prete = prendre(appli);
    if (!prete) {
        rendre_le_tour(appli);
        return false;
    }
    garder_version_precedente(appli);
    registre::ecrire_avant_sortie(appli);
    if (auto fait = installer_paquet(appli, *prete->paquet); !fait) {
        journal::noter(appli, fmt::format("mise à jour REFUSÉE : {}", fait.error()));
        MAJ_EN_ATTENTE(appli).store(false);
        const std::string version = prete->maj.version;
        const bool remise = remettre(appli, std::move(*prete));
        if (remise) {
            journal::noter(
                appli,
                fmt::format("mise à jour {} : nouvel essai au prochain moment calme", version));
        }
        rendre_le_tour(appli);
        return remise;
    }
    if (const auto& donnees = appli.dossier_donnees()) {
        // A marker that cannot be written only makes the next start show its window.
        disque::ecrire_suivi(appli, "mise à jour", *donnees / MARQUEUR_RELANCE_DISCRETE,
                             prete->maj.version);
    }
    journal::noter(
        appli, fmt::format("mise à jour {} installée ({}), relance", prete->maj.version, raison));
    relancer(appli);
    return false;
}

void garder_version_precedente(app::Appli& appli) {
    const auto& donnees = appli.dossier_donnees();
    const auto executable = plateforme::chemin_executable();
    if (!donnees || !executable) {
        return;
    }
    // bundle/Contents/MacOS/executable: only a program run from such a bundle has one to keep.
    const auto paquet = executable->parent_path().parent_path().parent_path();
    if (paquet.extension() != ".app") {
        return;
    }
    const auto copie = *donnees / DOSSIER_PRECEDENTE;
    std::error_code ec;
    fs::remove_all(copie, ec);
    plateforme::Commande commande;
    commande.programme = "/usr/bin/ditto";
    commande.arguments = {paquet.string(), copie.string()};
    commande.limite = 300s;
    const auto sortie = plateforme::executer_commande(commande);
    const bool reussi = sortie && !sortie->delai_depasse && sortie->code == 0;
    journal::noter(appli,
                   fmt::format("mise à jour : version en place gardée pour un retour arrière ({})",
                               reussi ? "fait" : "échec"));
}

asio::awaitable<void> installer_au_clic(app::Appli& appli) {
    co_await attendre_le_calme(appli);
    auto installer = [&appli] { installer_et_relancer(appli, "clic"); };
    co_await socle::bloquant(std::move(installer));
    MAJ_EN_ATTENTE(appli).store(false);
}

asio::awaitable<void> sequence_manuelle(app::Appli& appli, plateforme::Actualiseur& actualiseur,
                                        plateforme::MiseAJour trouvee) {
    const std::string v = trouvee.version;
    const auto attente = fmt::format("Mise à jour {} : elle attend la fin des envois", v);
    noter_ligne_barre(appli, attente);
    co_await attendre_le_calme(appli);

    journal::noter(appli, fmt::format("mise à jour : téléchargement de {}", v));
    // Named, not temporaries of the co_await expression (which g++ 12 may destroy twice).
    const plateforme::Avancement suivre = [&appli, v](std::uint64_t recu, std::uint64_t total) {
        if (total != 0) {
            const auto p = std::min<std::uint64_t>(100, recu * 100 / total);
            noter_ligne_barre(appli, fmt::format("Mise à jour {} : téléchargement {} %", v, p));
        } else {
            noter_ligne_barre(appli, fmt::format("Mise à jour {} : téléchargement en cours", v));
        }
    };
    auto paquet = co_await actualiseur.telecharger(trouvee, suivre);
    Resultat<void> issue;
    if (!paquet) {
        issue = Echec(paquet.error());
    } else {
        noter_ligne_barre(appli, attente);
        co_await attendre_le_calme(appli);
        if (!prendre_le_tour(appli)) {
            // The other road restarts the program, or says its own failure.
            noter_ligne_barre(appli, std::nullopt);
            journal::noter(appli,
                           fmt::format("mise à jour {} : {}, celle-ci s'arrête", v, DEJA_EN_COURS));
            co_return;
        }
        noter_ligne_barre(appli, fmt::format("Mise à jour {} : installation, VELK se relance", v));
        auto installer = [&appli, &actualiseur, &paquet] {
            garder_version_precedente(appli);
            registre::ecrire_avant_sortie(appli);
            return actualiseur.installer(**paquet);
        };
        issue = co_await socle::bloquant(std::move(installer));
        if (!issue) {
            rendre_le_tour(appli);
        }
    }
    if (issue) {
        journal::noter(appli, "mise à jour installée, relance");
        relancer(appli);
        co_return;
    }
    noter_ligne_barre(appli, std::nullopt);
    journal::noter(appli, fmt::format("mise à jour REFUSÉE : {}", issue.error()));
    MAJ_EN_ATTENTE(appli).store(false);
    const std::string titre = "La mise à jour n'a pas pu s'installer";
    const std::string texte = "Rien n'a été remplacé. VELK la proposera de nouveau.";
    co_await avertir(appli, titre, texte);
}

asio::awaitable<Resultat<void>> installer_depuis_le_panneau(app::Appli& appli) {
    // Mirror deposits count as uploads here, as they do for every other road.
    if (!calme(appli)) {
        co_return Echec("Des envois sont en cours. Laisse-les finir, puis réessaie.");
    }
    auto actualiseur = construire_actualiseur(appli);
    auto trouve = co_await chercher(actualiseur);
    if (!trouve) {
        journal::noter(appli, fmt::format("mise à jour : rien trouvé ({})", trouve.error()));
        co_return Echec("VELK n'a pas pu joindre le serveur des mises à jour. Réessaie plus tard.");
    }
    if (!*trouve) {
        co_return Echec("Cette version est déjà la dernière.");
    }
    auto& actu = **actualiseur;
    if (!actu.remplacable()) {
        co_return Echec(std::string(plateforme::MAJ_DOSSIER_PROTEGE));
    }
    journal::noter(appli, fmt::format("mise à jour : installation de {}", (**trouve).version));
    const plateforme::MiseAJour offerte = **trouve;
    const plateforme::Avancement sans_suivi;
    auto paquet = co_await actu.telecharger(offerte, sans_suivi);
    Resultat<void> issue = paquet ? Resultat<void>{} : Resultat<void>(Echec(paquet.error()));
    if (paquet && !prendre_le_tour(appli)) {
        journal::noter(appli, fmt::format("mise à jour {} : {}, celle-ci s'arrête", offerte.version,
                                          DEJA_EN_COURS));
        co_return Echec("Une installation de la mise à jour est déjà en cours.");
    }
    if (paquet) {
        auto installer = [&appli, &actu, &paquet] {
            registre::ecrire_avant_sortie(appli);
            return actu.installer(**paquet);
        };
        issue = co_await socle::bloquant(std::move(installer));
        if (!issue) {
            rendre_le_tour(appli);
        }
    }
    if (!issue) {
        journal::noter(appli, fmt::format("mise à jour REFUSÉE : {}", issue.error()));
        co_return Echec("La mise à jour n'a pas pu s'installer. Rien n'a été remplacé.");
    }
    journal::noter(appli, "mise à jour installée, relance");
    relancer(appli);
    co_return Resultat<void>{};
}

} // namespace velk::maj
