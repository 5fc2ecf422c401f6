// Who is signed in, a site page opened in the main window, start at session opening, and the
// first-run welcome.

#include <filesystem>
#include <system_error>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "commandes/accueil.hpp"
#include "commandes/commandes_interne.hpp"
#include "etat/disque.hpp"
#include "etat/journal.hpp"
#include "interface/acces.hpp"
#include "noyau/appli.hpp"
#include "plateforme/coquille.hpp"
#include "service/attente_coquille.hpp"
#include "service/connexion.hpp"
#include "service/montrer_fenetre.hpp"
#include "service/session.hpp"

namespace velk::commandes {

namespace {

constexpr std::string_view TEXTE_ACCUEIL =
    "par l'icône VELK dans la zone de notification, près de l'horloge";
// Added when no notification area shows the icon (the page ends the sentence with its full stop).
constexpr std::string_view TEXTE_ACCUEIL_SANS_ZONE =
    ". Aucune zone de notification ne répond sur ce PC pour l'instant : le panneau s'ouvre "
    "aussi avec la commande « velk-bureau --panneau »";

bool egal_sans_casse(std::string_view a, std::string_view b) {
    const auto bas = [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return bas(x) == bas(y); });
}

// The port an https address is reached on.
std::uint16_t port_https(const boost::urls::url_view& u) {
    return u.has_port() ? u.port_number() : 443;
}

} // namespace

// True once the system showed the banner, false when it did not (no notification service
// answers, or it refused): the panel says which, never a success it cannot know.
boost::asio::awaitable<ReponseCommande> essayer_notification(Appel appel) {
    auto& appli = appel.app();
    plateforme::Notification banniere{
        "VELK", "Les notifications fonctionnent. VELK te préviendra ici.", {}};
    const auto montree = co_await service::notifier(appli.coquille(), std::move(banniere));
    if (!montree) {
        journal::noter(appli, fmt::format("bannière d'essai non affichée : {}", montree.error()));
        co_return json_reponse(false);
    }
    journal::noter(appli, "bannière d'essai posée");
    co_return json_reponse(true);
}

boost::asio::awaitable<ReponseCommande> etat_session(Appel appel) {
    auto etat = co_await session::etat_session(appel.app());
    co_return session::ecrire_etat_session(etat);
}

std::optional<std::string> adresse_du_lien(std::string_view lien, std::string_view adresse_site) {
    std::string adresse;
    if (lien.starts_with("http")) {
        adresse = lien;
    } else {
        adresse = adresse_site;
        if (!lien.starts_with('/')) {
            adresse += '/';
        }
        adresse += lien;
    }
    const auto site = boost::urls::parse_uri(adresse_site);
    const auto u = boost::urls::parse_uri(adresse);
    if (!site || !u || u->scheme() != "https" || !u->has_authority() ||
        !egal_sans_casse(u->encoded_host(), site->encoded_host()) ||
        port_https(*u) != port_https(*site)) {
        return std::nullopt;
    }
    return adresse;
}

ReponseCommande ouvrir_lien(Appel& appel) {
    auto& appli = appel.app();
    auto& coquille = appli.coquille();
    const std::string principale(acces::FENETRE_PRINCIPALE);
    if (!coquille.fenetre_existe(principale) &&
        !appli.etat<connexion::CreateurFenetre>().creer(appli)) {
        return std::string(NUL);
    }
    if (const auto adresse = adresse_du_lien(appel.texte("lien"), appli.reglages().adresse_site)) {
        (void)coquille.naviguer(principale, *adresse);
        main::montrer_fenetre(appli, principale, appel.lancer);
    }
    return std::string(NUL);
}

ReponseCommande demarrage_actif(Appel& appel) {
    return json_reponse(appel.app().coquille().demarrage_auto().value_or(false));
}

ReponseCommande accueil(Appel& appel) {
    auto& appli = appel.app();
    if (!main::accueil_a_montrer(appli)) {
        return std::string(NUL);
    }
    if (appli.coquille().zone_de_notification() == false) {
        return json_reponse(fmt::format("{}{}", TEXTE_ACCUEIL, TEXTE_ACCUEIL_SANS_ZONE));
    }
    return json_reponse(TEXTE_ACCUEIL);
}

ReponseCommande accueil_vu(Appel& appel) {
    auto& appli = appel.app();
    const auto& dossier = appli.dossier_donnees();
    if (!dossier) {
        return std::string(NUL);
    }
    std::error_code ignoree;
    std::filesystem::create_directories(*dossier, ignoree);
    // A marker that cannot be written only brings the welcome back at the next opening; the
    // journal says why.
    disque::ecrire_suivi(appli, "accueil", *dossier / main::MARQUEUR_ACCUEIL, "");
    journal::noter(appli, "accueil du premier lancement lu");
    return std::string(NUL);
}

} // namespace velk::commandes
