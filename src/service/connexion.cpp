/*
 * Turns a deep-link payload into a page load in the main window. The payload is split into
 * addresses, and each one is judged against the scheme, the state of the sign-in and its query;
 * the window is then shown or rebuilt whatever the verdict, and an accepted address starts a
 * coroutine that handles the cookies and navigates. The file connexion.json links the steps: its
 * "depuis" time says whether a return is expected, and accepting a return removes it. The window
 * builder must be installed before a return can reopen a closed window.
 */
#include "service/connexion.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <vector>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "etat/chemins.hpp"
#include "etat/journal.hpp"
#include "etat/json.hpp"
#include "etat/temps.hpp"
#include "etat/texte.hpp"
#include "interface/acces.hpp"
#include "miroir/rest_appels.hpp"
#include "noyau/appli.hpp"
#include "plateforme/coquille.hpp"
#include "service/attente_coquille.hpp"
#include "service/montrer_fenetre.hpp"
#include "socle/runtime.hpp"

namespace velk::connexion {

namespace asio = boost::asio;

namespace {

// Must stay in lower case: the received scheme is lowered before it is compared with this.
constexpr std::string_view SCHEMA = "velk-bureau";
constexpr std::string_view PAGE_RAPPEL = "/auth/callback";
constexpr std::string_view COOKIE_BUREAU = "bureau";

// A missing file, text that is not a JSON object, and a "depuis" that is negative, fractional or
// quoted all give nothing, which the caller reads as no sign-in in progress.
std::optional<std::uint64_t> depuis_du_parcours(const std::filesystem::path& chemin) {
    std::ifstream flux(chemin, std::ios::binary);
    if (!flux) {
        return std::nullopt;
    }
    const std::string texte((std::istreambuf_iterator<char>(flux)),
                            std::istreambuf_iterator<char>());
    const auto valeur = json::lire_souple(texte);
    if (valeur.is_discarded() || !valeur.is_object()) {
        return std::nullopt;
    }
    const auto it = valeur.find("depuis");
    if (it == valeur.end() || !it->is_number_unsigned()) {
        return std::nullopt;
    }
    return it->get<std::uint64_t>();
}

} // namespace

void CreateurFenetre::installer(Createur createur) {
    std::lock_guard verrou(verrou_);
    createur_ = std::move(createur);
}

Resultat<void> CreateurFenetre::creer(app::Appli& appli) const {
    Createur createur;
    {
        // The builder is copied under the lock and run outside it, so a slow builder does not hold
        // up installer, and one that comes back to this object does not deadlock on the mutex.
        std::lock_guard verrou(verrou_);
        createur = createur_;
    }
    if (!createur) {
        return Echec(std::string("la fenêtre principale ne peut pas être recréée"));
    }
    return createur(appli);
}

std::optional<std::filesystem::path> chemin_parcours(app::Appli& appli) {
    return chemins::fichier_donnees(appli, "connexion.json");
}

bool parcours_en_cours(app::Appli& appli, std::uint64_t maintenant) {
    const auto chemin = chemin_parcours(appli);
    if (!chemin) {
        return false;
    }
    const auto depuis = depuis_du_parcours(*chemin);
    // The order matters because the numbers are unsigned: a "depuis" in the future would wrap to a
    // huge difference. With "depuis" at 1000, a return at 1900 is accepted (900) and one at 1901
    // is refused.
    return depuis && *depuis <= maintenant && maintenant - *depuis <= DUREE_PARCOURS;
}

std::expected<std::string, std::string> examiner_retour(std::string_view adresse, bool en_cours,
                                                        std::string_view adresse_site) {
    using Refus = std::unexpected<std::string>;
    const auto url = boost::urls::parse_uri(adresse);
    if (!url) {
        return Refus("adresse illisible");
    }
    // Schemes are case-insensitive, so "VELK-BUREAU:" passes too.
    if (texte::minuscules_ascii(url->scheme()) != SCHEMA) {
        return Refus("schéma inattendu");
    }
    if (!en_cours) {
        return Refus("aucun parcours de connexion n'était en cours");
    }
    miroir::Paires paires;
    if (url->has_query() && !url->encoded_query().empty()) {
        boost::urls::encoding_opts options;
        // The query is read as a form, where "+" stands for a space; without this option "a+b"
        // would keep its plus sign.
        options.space_as_plus = true;
        for (const auto& p : url->params(options)) {
            // "a=1&&b=2" holds two pairs, as a form reads it.
            if (p.key.empty() && !p.has_value) {
                continue;
            }
            paires.emplace_back(p.key, p.value);
        }
    }
    if (paires.empty()) {
        return Refus("retour sans code");
    }
    const auto a = [&](std::string_view cle) {
        return std::any_of(paires.begin(), paires.end(),
                           [&](const auto& p) { return p.first == cle; });
    };
    // Tested before "code", so an address that carries both is refused.
    if (a("error")) {
        return Refus("le fournisseur a refusé la connexion");
    }
    if (!a("code")) {
        return Refus("retour sans code");
    }
    // The host and path come from the settings and the constant, never from the received address,
    // which supplies only the query. Its pairs are all passed on, in order, not just "code".
    return miroir::avec_requete(std::string(adresse_site) + std::string(PAGE_RAPPEL), paires);
}

void retour_connexion(app::Appli& appli, std::string_view adresse) {
    const bool en_cours = parcours_en_cours(appli, temps::maintenant());
    const auto examen = examiner_retour(adresse, en_cours, appli.reglages().adresse_site);

    auto& coquille = appli.coquille();
    const std::string principale(acces::FENETRE_PRINCIPALE);
    // This comes before the verdict is looked at, so a refused return also brings the window
    // forward. When the window cannot be rebuilt, connexion.json is left in place.
    if (!coquille.fenetre_existe(principale)) {
        auto creee = appli.etat<CreateurFenetre>().creer(appli);
        if (!creee) {
            journal::noter(
                appli, fmt::format("retour de connexion : fenêtre absente ({})", creee.error()));
            return;
        }
    }
    main::montrer_fenetre(appli, principale);

    if (!examen) {
        // connexion.json stays: a correct return within the time left still works.
        journal::noter(appli, fmt::format("retour de connexion ignoré : {}", examen.error()));
        return;
    }
    // Removed before the exchange starts, so that one sign-in serves one return. A failed removal
    // does not stop the exchange.
    if (const auto chemin = chemin_parcours(appli)) {
        std::error_code ec;
        std::filesystem::remove(*chemin, ec);
    }
    journal::noter(appli, "retour de connexion reçu : la fenêtre termine l'échange");
    if (auto runtime = appli.runtime_coquille()) {
        // The coroutine takes the window name and the address by value, since it can outlive this
        // call and its locals.
        runtime->get().lancer(lire_cookies_rappel(appli, principale, *examen));
    }
}

void sur_lien_profond(app::Appli& appli, std::string_view charge) {
    const auto liste = json::lire_souple(charge);
    // The type is tested first because get_ref throws on a value that is not a string.
    const auto lisible = [](const nlohmann::json& e) {
        return e.is_string() && boost::urls::parse_uri(e.get_ref<const std::string&>()).has_value();
    };
    // One address that does not read makes the whole list unreadable.
    if (liste.is_discarded() || !liste.is_array() ||
        !std::all_of(liste.begin(), liste.end(), lisible)) {
        return;
    }
    // Once one address is accepted and connexion.json is gone, the later ones in the list are
    // refused as having no sign-in in progress.
    for (const auto& adresse : liste) {
        retour_connexion(appli, adresse.get_ref<const std::string&>());
    }
}

asio::awaitable<void> lire_cookies_rappel(app::Appli& appli, std::string fenetre,
                                          std::string adresse) {
    auto& coquille = appli.coquille();
    std::string rappel = appli.reglages().adresse_site;
    rappel.append(PAGE_RAPPEL);
    // The cookies are looked up for the callback page without its query. If the read fails, the
    // page is loaded all the same.
    auto cookies = co_await service::lire_cookies(coquille, fenetre, rappel);
    if (cookies) {
        // Each write is awaited before the next, and all of them before the navigation, so the
        // page is not requested while a write is still pending.
        for (auto& cookie : *cookies) {
            if (cookie.nom == COOKIE_BUREAU) {
                (void)co_await service::poser_cookie(coquille, fenetre, std::move(cookie));
            }
        }
    }
    (void)coquille.naviguer(fenetre, adresse);
}

} // namespace velk::connexion
