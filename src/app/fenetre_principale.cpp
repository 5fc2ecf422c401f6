/*
 * Builds the main window's settings and the handlers that keep it on a useful page. The window
 * starts on the embedded opening page. When a page of the site fails to load, its address is
 * encoded into the opening page's own address as the target, and the window is sent there. Returns
 * are counted per address in a state shared by the copies of the failure handler, so that a page
 * failing again and again is slowed down by a pause.
 */
#include "app/fenetre_principale.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "alertes/maj.hpp"
#include "app/affichage.hpp"
#include "etat/chemins.hpp"
#include "etat/journal.hpp"
#include "interface/acces.hpp"
#include "interface/actifs.hpp"
#include "noyau/appli.hpp"
#include "noyau/taches.hpp"
#include "plateforme/coquille.hpp"
#include "pont/navigation.hpp"
#include "socle/horloge_asio.hpp"
#include "socle/runtime.hpp"

namespace velk::main {

namespace {

// A path that cannot be worked out and a look that fails both count as absent. The error code
// keeps a disk error from throwing while the window is being set up.
bool marqueur_present(app::Appli& appli, std::string_view nom) {
    auto chemin = chemins::fichier_donnees_sans_creer(appli, nom);
    if (!chemin) {
        return false;
    }
    std::error_code ec;
    return std::filesystem::exists(*chemin, ec);
}

} // namespace

std::string agent_utilisateur(std::string_view version) {
    return fmt::format("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like "
                       "Gecko) Chrome/120.0.0.0 Safari/537.36 Edg/120.0.0.0 VELKDesktop/{}",
                       version);
}

std::string script_initial(std::string_view adresse_pont) {
    std::string s = "window.__VELK_PONT_PROTOCOLE__ = true;\n";
    // Dumped as JSON, the address becomes a quoted and escaped script literal. Both assignments
    // precede the hook script, which can then read them as soon as it runs.
    s += fmt::format("window.__VELK_PONT_ADRESSE__ = {};\n",
                     nlohmann::json(std::string(adresse_pont)).dump());
    if (auto crochet = actifs::crochet_bureau()) {
        s += *crochet;
    }
    return s;
}

// Not a plain read: it deletes the discreet-restart marker, so a call made just to inspect the
// settings would use it up.
plateforme::ReglagesFenetre reglages_fenetre_principale(app::Appli& appli) {
    plateforme::ReglagesFenetre r;
    r.etiquette = std::string(acces::FENETRE_PRINCIPALE);
    r.page = plateforme::Page::interne(std::string(PAGE_OUVERTURE));
    r.titre = std::string(TITRE_PRINCIPALE);
    r.theme_sombre = true;
    r.scripts_initiaux.push_back(script_initial());
    r.sans_gpu = marqueur_present(appli, affichage::MARQUEUR_SANS_GPU);
    r.sur_chargement = sur_page_chargee(appli);
    r.sur_echec_chargement = sur_echec_chargement(appli);
    // A discreet restart (after an update) consumes its marker: one build only.
    if (auto chemin = chemins::fichier_donnees_sans_creer(appli, maj::MARQUEUR_RELANCE_DISCRETE)) {
        std::error_code ec;
        if (std::filesystem::exists(*chemin, ec)) {
            std::filesystem::remove(*chemin, ec);
            r.prendre_focus = false;
        }
    }
    r.taille = plateforme::Taille{1280, 820};
    r.taille_minimum = plateforme::Taille{960, 640};
    r.fond = plateforme::Couleur{11, 10, 8, 255};
    r.agent_utilisateur = agent_utilisateur(appli.reglages().version);
    r.sur_navigation = sur_navigation(appli);
    r.sur_nouvelle_fenetre = sur_nouvelle_fenetre(appli);
    r.visible = true;
    r.garder_etat = true;
    return r;
}

Resultat<void> creer_fenetre_principale(app::Appli& appli) {
    return appli.coquille().creer_fenetre(reglages_fenetre_principale(appli));
}

// `site` must be a bare origin with no final slash, because the character right after it has to be
// the slash that starts the path. A prefix test alone would accept a longer host name.
std::optional<std::string> ouverture_vers(std::string_view adresse, std::string_view site) {
    if (site.empty() || !adresse.starts_with(site)) {
        return std::nullopt;
    }
    std::string vers(adresse);
    // The bare origin gets its slash, so the target is the site's root. In the other branch the
    // address is longer than the site, so the index is in range.
    if (vers.size() == site.size()) {
        vers += '/';
    } else if (vers[site.size()] != '/') {
        return std::nullopt; // another host that begins with the site's, or a port
    }
    std::string encode;
    // Encoded byte by byte, so that the target's own query stays inside `vers`: "?a=1&b=2" becomes
    // "%3Fa%3D1%26b%3D2". The unsigned type keeps bytes above 127 positive: "é" in UTF-8 gives
    // "%C3%A9".
    for (const unsigned char c : vers) {
        const bool libre = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~';
        if (libre) {
            encode += static_cast<char>(c);
        } else {
            encode += fmt::format("%{:02X}", c);
        }
    }
    return fmt::format("{}/{}?vers={}", plateforme::ORIGINE_INTERNE, PAGE_OUVERTURE, encode);
}

namespace {

// A site page that fails again right after the opening page found the site up (the probe
// answers, the page does not) would send the window back and forth with no pause: after a few
// quick returns for the same address, the next ones wait a while on the opening page.
constexpr int RETOURS_IMMEDIATS = 2;
constexpr auto FENETRE_RETOURS = std::chrono::seconds(30);

// The current run of returns, for the latest address only: failures of A, B, then A count 1, 1, 1.
// The mutex covers the three fields together.
struct RetoursOuverture {
    std::mutex m;
    std::string adresse;
    socle::horloge::Instant dernier{};
    int nombre = 0;

    // The pause before this return: none for the first quick ones.
    socle::horloge::Duree noter(const std::string& a) {
        const auto maintenant = socle::horloge::maintenant();
        std::lock_guard v(m);
        if (a == adresse && nombre > 0 && maintenant - dernier < FENETRE_RETOURS) {
            ++nombre;
        } else {
            adresse = a;
            nombre = 1;
        }
        // Moved forward at each return, so the 30 s run from the previous one, not the first.
        // Failures at 0, 10 and 20 s count 1, 2, 3 and the third waits 5 s; a next one at 60 s
        // starts again at 1.
        dernier = maintenant;
        return nombre > RETOURS_IMMEDIATS ? socle::horloge::Duree(PAUSE_RETOUR_OUVERTURE)
                                          : socle::horloge::Duree::zero();
    }
};

// The strings are taken by value because they must last through the sleep. `avant` is the address
// at the time of the failure; an address that cannot be read is "" both times, which counts as no
// move.
boost::asio::awaitable<void> revenir_apres(app::Appli& appli, socle::horloge::Duree pause,
                                           std::string ouverture, std::string avant) {
    co_await socle::horloge::dormir(pause);
    // Another navigation since (the user, a link of the panel) wins.
    if (appli.coquille().adresse_courante(acces::FENETRE_PRINCIPALE).value_or("") == avant) {
        (void)appli.coquille().naviguer(acces::FENETRE_PRINCIPALE, ouverture);
    }
}

} // namespace

// True means that the failure is dealt with here, false leaves it to the shell. Copies of the
// returned function share one count; another call of this factory starts a new one.
std::function<bool(const std::string&, const std::string&)>
sur_echec_chargement(app::Appli& appli) {
    auto retours = std::make_shared<RetoursOuverture>();
    return [&appli, retours](const std::string& adresse, const std::string& raison) {
        auto ouverture = ouverture_vers(adresse, appli.reglages().adresse_site);
        if (!ouverture) {
            return false;
        }
        const auto pause = retours->noter(adresse);
        journal::noter(appli, fmt::format("page non chargée : {} ({}), la fenêtre attend le site",
                                          adresse_pour_journal(adresse), raison));
        auto& coquille = appli.coquille();
        if (pause > socle::horloge::Duree::zero()) {
            // Without a run time the pause cannot be waited out, so control falls through to the
            // immediate return. `ouverture` is moved from only on the path that returns at once.
            if (auto runtime = appli.runtime_coquille()) {
                auto avant = coquille.adresse_courante(acces::FENETRE_PRINCIPALE).value_or("");
                lancer_tache(appli, runtime->get(),
                             revenir_apres(appli, pause, std::move(*ouverture), std::move(avant)));
                return true;
            }
        }
        (void)coquille.naviguer(acces::FENETRE_PRINCIPALE, *ouverture);
        return true;
    };
}

std::function<void(const plateforme::ChargementPage&)> sur_page_chargee(app::Appli& appli) {
    return [&appli](const plateforme::ChargementPage& chargement) {
        // The shell's own reload of the page it showed is no second loading of it.
        if (chargement.etape == plateforme::ChargementPage::Etape::fin && !chargement.relance) {
            journal::noter(
                appli, fmt::format("page chargée : {}", adresse_pour_journal(chargement.adresse)));
        }
    };
}

} // namespace velk::main
