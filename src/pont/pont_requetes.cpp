// The bridge's frame: reading a request, the origin check, the route table's matching, the
// replies and refusals, and the journal line of each request.

#include <algorithm>
#include <utility>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "etat/journal.hpp"
#include "etat/texte.hpp"
#include "interface/configuration.hpp"
#include "noyau/appli.hpp"
#include "noyau/premier_rendu.hpp"
#include "pont/pont.hpp"

namespace velk::pont {

namespace {

using plateforme::ReponseSchema;
using plateforme::RequeteSchema;

// ASCII only and independent of the locale: bytes of accented letters come back unchanged.
constexpr char minuscule(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The size test comes first because std::equal is given no end for b: a longer a would make it
// read past b.
bool egal_sans_casse(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return minuscule(x) == minuscule(y);
           });
}

// The decoded text, or "" when its bytes are not UTF-8.
std::string decoder_utf8(std::string_view texte) {
    auto decode = texte::decoder_pourcents(texte);
    return texte::est_utf8(decode) ? decode : std::string();
}

// Line breaks and other control characters decoded from an address would make one request
// look like several journal lines.
std::string sans_controles(std::string texte) {
    for (char& c : texte) {
        // The cast matters where char is signed: the bytes of a UTF-8 "é" would be negative, hence
        // below 0x20, and would be blanked too.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            c = ' ';
        }
    }
    return texte;
}

// Answers 204 without CORS headers, since traiter calls it ahead of the origin check. Later
// signals of the same run get the same reply but add no journal line.
ReponseSchema page_peinte(app::Appli& appli) {
    // Only the first paint of the run is journaled, however many arrive at once.
    if (!affichage::PREMIER_RENDU.exchange(true)) {
        journal::noter(appli, "affichage : premier rendu de la page");
    }
    return repondre(appli, 204, std::nullopt, false);
}

} // namespace

std::vector<std::string> segments(std::string_view adresse) {
    adresse = adresse.substr(0, adresse.find_first_of("?#"));
    const auto separateur = adresse.find("://");
    if (separateur == std::string_view::npos) {
        return {};
    }
    adresse.remove_prefix(separateur + 3);
    std::vector<std::string> morceaux;
    std::size_t debut = 0;
    while (debut < adresse.size()) {
        auto fin = adresse.find('/', debut);
        if (fin == std::string_view::npos) {
            fin = adresse.size();
        }
        if (fin > debut) {
            morceaux.emplace_back(adresse.substr(debut, fin - debut));
        }
        debut = fin + 1;
    }
    // The host can be written as the scheme followed by ".localhost" or as plain "localhost". At
    // most one leading part is removed, so a second "localhost" would count as path.
    const auto hote_windows = fmt::format("{}.localhost", configuration::SCHEMA_PONT);
    if (!morceaux.empty() && (egal_sans_casse(morceaux.front(), hote_windows) ||
                              egal_sans_casse(morceaux.front(), "localhost"))) {
        morceaux.erase(morceaux.begin());
    }
    // Decoding comes after the split, so an encoded "%2F" stays inside its part instead of adding
    // one. A part that is not UTF-8 becomes "" but keeps its place, and then matches no row of the
    // table.
    for (auto& m : morceaux) {
        m = decoder_utf8(m);
    }
    return morceaux;
}

// Checks the shape alone: 36 characters in groups of 8, 4, 4, 4 and 12 hexadecimal digits, of
// either case, with hyphens at indexes 8, 13, 18 and 23. Whether the identifier exists is left to
// the route bodies.
bool est_identifiant(std::string_view texte) {
    if (texte.size() != 36) {
        return false;
    }
    for (std::size_t i = 0; i < texte.size(); ++i) {
        const bool tiret = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = texte[i];
        const bool hexa =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (tiret ? c != '-' : !hexa) {
            return false;
        }
    }
    return true;
}

// The Origin header when it holds nothing but tabs and printable ASCII. Any other byte makes the
// whole header count as absent, which traiter then refuses like a request without an origin.
std::optional<std::string> origine_gardee(const RequeteSchema& requete) {
    const std::string* origine = requete.entete("Origin");
    if (origine == nullptr) {
        return std::nullopt;
    }
    for (unsigned char c : *origine) {
        if (c != '\t' && (c < 0x20 || c > 0x7E)) {
            return std::nullopt;
        }
    }
    return *origine;
}

// Builds the readable request text for the journal from the decoded path and query. The control
// characters are replaced once everything is assembled, so those coming from the method or the
// origin are covered as well.
std::string ligne_demande(std::string_view methode, std::string_view adresse,
                          const std::optional<std::string>& origine) {
    const auto morceaux = segments(adresse);
    std::string chemin;
    for (std::size_t i = 0; i < morceaux.size(); ++i) {
        if (i > 0) {
            chemin += '/';
        }
        chemin += morceaux[i];
    }
    // A "?" after the "#" belongs to the fragment: no query then.
    std::string requete;
    const auto point = adresse.find('?');
    if (point != std::string_view::npos && point < adresse.find('#')) {
        auto texte = adresse.substr(point + 1);
        texte = texte.substr(0, texte.find('#'));
        requete = " ?" + decoder_utf8(texte);
    }
    return sans_controles(fmt::format("{} {}{} depuis {}", methode, chemin, requete,
                                      origine ? *origine : std::string("(sans origine)")));
}

// Common builder of the replies: no `valeur` means no body and no Content-Type, while a JSON null
// would be sent as the text "null". With `cors`, the allowed origin is the configured site
// address, not the one received.
ReponseSchema repondre(const app::Appli& appli, int statut,
                       const std::optional<nlohmann::json>& valeur, bool cors) {
    ReponseSchema r;
    r.statut = statut;
    // What traiter answers depends on the Origin header, so a cache must neither store the reply
    // nor share it between origins.
    r.entetes = {{"Cache-Control", "no-store"}, {"Vary", "Origin"}};
    if (cors) {
        r.entetes.push_back({"Access-Control-Allow-Origin", appli.reglages().adresse_site});
        r.entetes.push_back({"Access-Control-Allow-Methods", "GET, POST"});
        r.entetes.push_back({"Access-Control-Allow-Headers", "Content-Type"});
        r.entetes.push_back({"Access-Control-Max-Age", "600"});
    }
    if (valeur) {
        try {
            // dump throws when a string in the value is not valid UTF-8.
            r.corps = valeur->dump();
        } catch (const nlohmann::json::exception&) {
            // Shown to the site as a failure, never as an empty success.
            return ReponseSchema{500, {}, {}};
        }
        r.entetes.push_back({"Content-Type", "application/json; charset=utf-8"});
    }
    return r;
}

// The refusal body is a JSON object with the sentence under "erreur". With `cors` false, the
// browser does not let the calling page read it.
ReponseSchema refuser(const app::Appli& appli, int statut, std::string_view phrase, bool cors) {
    return repondre(appli, statut, nlohmann::json{{"erreur", phrase}}, cors);
}

// Names the host alone, without scheme, port or path. A configured address that does not parse is
// shown whole.
std::string phrase_origine(const app::Appli& appli) {
    const auto& site = appli.reglages().adresse_site;
    const auto u = boost::urls::parse_uri(site);
    const std::string hote = u ? std::string(u->encoded_host()) : site;
    return fmt::format("Le pont VELK n'est offert qu'à {}.", hote);
}

// Looks for a row with the same number of parts, equal literals and a well-formed identifier where
// one is expected. The result tells an unknown path (404 in traiter) from a known path asked with
// the wrong method (405). The RouteTrouvee points into `table`, which must outlive it.
Correspondance trouver(std::span<const Route> table, const std::vector<std::string>& chemin,
                       Methode methode) {
    bool connu = false;
    for (const auto& route : table) {
        if (route.chemin.size() != chemin.size()) {
            continue;
        }
        std::string identifiant;
        bool correspond = true;
        for (std::size_t i = 0; i < chemin.size() && correspond; ++i) {
            if (route.chemin[i] == PLACE_IDENTIFIANT) {
                correspond = est_identifiant(chemin[i]);
                identifiant = chemin[i];
            } else {
                correspond = route.chemin[i] == chemin[i];
            }
        }
        if (!correspond) {
            continue;
        }
        if (route.methode == methode) {
            return RouteTrouvee{&route, std::move(identifiant)};
        }
        // The search goes on, because the same path may have another row for the other method: a
        // POST on "reglages" first meets the GET row, then finds its own further down. A POST on
        // "version" finds no second row and ends as MethodeRefusee.
        connu = true;
    }
    if (connu) {
        return MethodeRefusee{};
    }
    return CheminInconnu{};
}

// The order of the tests is the access rule: "peint" is answered whatever the origin, then
// everything else needs the exact site origin, and the preflight and the routes come after that.
// `appli` is held by reference across suspensions, so it must outlive the coroutine.
boost::asio::awaitable<ReponseSchema> traiter(app::Appli& appli, RequeteSchema requete) {
    const std::string methode = requete.methode;
    const std::string adresse = requete.adresse;
    const auto origine = origine_gardee(requete);
    const auto chemin = segments(adresse);
    const bool get = egal_sans_casse(methode, "GET");
    const bool post = egal_sans_casse(methode, "POST");
    // Built before the dispatch because the request is moved into the route body, while the
    // journal needs this text afterwards.
    const auto ligne = ligne_demande(methode, adresse, origine);

    ReponseSchema reponse;
    if (get && chemin.size() == 1 && chemin.front() == "peint") {
        reponse = page_peinte(appli);
    } else if (!origine || *origine != appli.reglages().adresse_site) {
        reponse = refuser(appli, 403, phrase_origine(appli), false);
    } else if (egal_sans_casse(methode, "OPTIONS")) {
        reponse = repondre(appli, 204, std::nullopt, true);
    } else if (!get && !post) {
        reponse = refuser(appli, 405, PHRASE_METHODE, true);
    } else {
        // The branch above has already turned away other methods, so what is not GET here is POST.
        auto trouvee = trouver(routes(), chemin, get ? Methode::get : Methode::post);
        if (auto* r = std::get_if<RouteTrouvee>(&trouvee)) {
            const CorpsRoute corps = r->route->corps;
            std::string identifiant = std::move(r->identifiant);
            reponse = co_await corps(appli, std::move(requete), std::move(identifiant));
        } else if (std::holds_alternative<MethodeRefusee>(trouvee)) {
            reponse = refuser(appli, 405, PHRASE_METHODE, true);
        } else {
            reponse = refuser(appli, 404, PHRASE_INCONNUE, true);
        }
    }

    // A GET that succeeds leaves no request line: a GET on "version" answered 200 is silent, while
    // the same GET answered 404 and a POST answered 200 are both noted.
    if (methode != "GET" || reponse.statut < 200 || reponse.statut > 299) {
        journal::noter(appli, fmt::format("pont : {} → {} ({} octets)", ligne, reponse.statut,
                                          reponse.corps.size()));
    }
    co_return reponse;
}

// Links a request to its responder: `traitement` produces the reply, which is then handed over.
// The request and the responder are taken by value, so they live in the coroutine while it waits.
boost::asio::awaitable<void> servir(app::Appli& appli, RequeteSchema requete,
                                    plateforme::Repondeur repondeur, Traitement traitement) {
    auto reponse = co_await traitement(appli, std::move(requete));
    repondeur.repondre(std::move(reponse));
}

} // namespace velk::pont
