/*
 * Sorts the addresses the main window is asked to follow and carries out the outcome of each
 * class. `lire` splits an address into parts, `navigation_permise` takes those parts through
 * ordered rules to a Destination, and `garder_navigation` acts on it and answers whether the
 * window may load the address itself. A provider sign-in is looked for in that last step, before
 * the class counts. The handlers at the end chain these calls and rebuild the settings from the
 * application at each navigation, so nothing is cached here between two addresses.
 */
#include "pont/navigation.hpp"

#include <algorithm>
#include <cctype>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "etat/disque.hpp"
#include "etat/journal.hpp"
#include "etat/json.hpp"
#include "etat/temps.hpp"
#include "etat/texte.hpp"
#include "interface/acces.hpp"
#include "interface/configuration.hpp"
#include "noyau/appli.hpp"
#include "plateforme/coquille.hpp"
#include "service/config.hpp"
#include "service/connexion.hpp"

namespace velk::main {

namespace {

// What the rules read of an address.
struct Adresse {
    // False when the grammar refuses the address even after escaping; then `schema` is the one
    // field that may be filled.
    bool lue = false;
    std::string schema; // lower case
    bool a_un_hote = false;
    std::string hote; // lower case; empty without one
    std::string port; // as written; empty without one
    std::string chemin;
    std::string requete; // without "?"
    // Tells "x?" (a query, but empty) from "x" (none), which `requete` alone cannot.
    bool a_une_requete = false;
};

// The characters an address may hold unescaped. "%" is among them, so an escape already written
// passes through and is not escaped twice.
bool caractere_uri(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(static_cast<char>(c)) !=
               std::string_view::npos;
}

// Splits an address into owned strings, since the parser's result points into the local `propre`.
// Path and query stay percent-encoded; scheme and host are put in lower case so that the rules can
// compare bytes.
Adresse lire(std::string_view texte) {
    // Browsers leave a few characters as they are ("|", "^", spaces in odd places) that the
    // strict grammar refuses; escaped, the address keeps its meaning and parses.
    std::string propre;
    propre.reserve(texte.size());
    for (unsigned char c : texte) {
        if (caractere_uri(c)) {
            propre += static_cast<char>(c);
        } else {
            // One escape per byte: "|" becomes "%7C", and a two-byte "é" becomes "%C3%A9".
            propre += fmt::format("%{:02X}", c);
        }
    }
    Adresse a;
    auto u = boost::urls::parse_uri(propre);
    if (!u) {
        // Not an address at all: only its scheme, if it has one, is of use.
        const auto deux_points = texte.find(':');
        if (deux_points != std::string_view::npos && deux_points > 0) {
            a.schema = texte::minuscules_ascii(texte.substr(0, deux_points));
        }
        return a;
    }
    a.lue = true;
    a.schema = texte::minuscules_ascii(u->scheme());
    a.a_un_hote = u->has_authority() && !u->encoded_host().empty();
    a.hote = a.a_un_hote ? texte::minuscules_ascii(u->encoded_host()) : std::string{};
    a.port = a.a_un_hote && u->has_port() ? std::string(u->port()) : std::string{};
    a.chemin = std::string(u->encoded_path());
    a.a_une_requete = u->has_query();
    a.requete = std::string(u->encoded_query());
    return a;
}

// The path of an address that `lire` could read, cut out of the text itself: after the scheme
// and the authority, up to the query or the fragment.
std::string_view chemin_tel_quel(std::string_view texte) {
    auto reste = texte.substr(texte.find(':') + 1);
    if (reste.starts_with("//")) {
        reste.remove_prefix(2);
        // With no "/", "?" or "#" after the authority the search gives npos; the bound turns that
        // into the whole rest, hence an empty path.
        reste.remove_prefix(std::min(reste.find_first_of("/?#"), reste.size()));
    }
    return reste.substr(0, reste.find_first_of("?#"));
}

bool commence(std::string_view t, std::string_view debut) {
    return t.substr(0, debut.size()) == debut;
}

// Matches whole segments: "/go" and "/go/x" are in the list, "/gold" is not.
bool chemin_hors_du_bureau(std::string_view chemin) {
    for (auto entree : navigation::HORS_DU_BUREAU) {
        if (chemin == entree || (commence(chemin, entree) && chemin.size() > entree.size() &&
                                 chemin[entree.size()] == '/')) {
            return true;
        }
    }
    return false;
}

// A query value with "+" as a space and %XX sequences decoded.
std::string decoder_formulaire(std::string_view t) {
    std::string r;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        if (c == '+') {
            // The "+" rule holds for form-encoded queries, which is why paths do not go through
            // this function.
            r += ' ';
        } else if (c == '%' && i + 2 < t.size() &&
                   std::isxdigit(static_cast<unsigned char>(t[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(t[i + 2]))) {
            r += static_cast<char>(std::stoi(std::string(t.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            // Also takes a "%" not followed by two hexadecimal digits, kept as it is; the test
            // above keeps `std::stoi` from ever seeing text it would throw on.
            r += c;
        }
    }
    return r;
}

// The value of the first parameter named "v", its name compared after decoding. In "t=5&v=abc" the
// first pair is skipped and "abc" returned. A "v" without "=" gives an empty text, which the
// identifier check then refuses.
std::optional<std::string> parametre_v(std::string_view requete) {
    std::size_t debut = 0;
    while (debut <= requete.size()) {
        auto fin = requete.find('&', debut);
        if (fin == std::string_view::npos) {
            fin = requete.size();
        }
        const auto paire = requete.substr(debut, fin - debut);
        const auto egal = paire.find('=');
        const auto nom = decoder_formulaire(paire.substr(0, egal));
        if (nom == "v") {
            return egal == std::string_view::npos ? std::string{}
                                                  : decoder_formulaire(paire.substr(egal + 1));
        }
        // For the last pair `fin` is the query's size, so this goes one past it and ends the loop.
        debut = fin + 1;
    }
    return std::nullopt;
}

std::string sans_port(std::string_view hote) {
    // "localhost:54321" (the local stand-in of the service) names the host "localhost".
    if (!hote.empty() && hote.front() == '[') {
        const auto fin = hote.find(']');
        return texte::minuscules_ascii(
            hote.substr(0, fin == std::string_view::npos ? hote.size() : fin + 1));
    }
    const auto deux_points = hote.find(':');
    return texte::minuscules_ascii(hote.substr(0, deux_points));
}

void ecrire_parcours(app::Appli& appli) {
    const auto chemin = connexion::chemin_parcours(appli);
    if (!chemin) {
        return;
    }
    // The mark is rewritten whole at each sign-in and read only by the return; without it that
    // return is taken as one not asked for, and the journal has said why.
    disque::ecrire_suivi(appli, "navigation", *chemin,
                         nlohmann::json{{"depuis", temps::maintenant()}}.dump());
}

} // namespace

// Builds the rules' hosts. A site address that cannot be read leaves `domaine_site` empty, which
// turns off the rules that test it; `hote_actifs` is left unset, so the asset host rule never
// applies with these settings.
ReglagesNavigation reglages_navigation(const app::Reglages& reglages,
                                       std::string_view reference_projet) {
    ReglagesNavigation r;
    r.origine_site = reglages.adresse_site;
    const auto site = lire(reglages.adresse_site);
    r.domaine_site = site.hote;
    r.domaine_base = sans_port(reglages.domaine_base);
    // Both halves are needed: without the reference or the domain the host stays empty, and the
    // project rule is skipped instead of matching a half-built name. "Abc" with "exemple.fr" gives
    // "abc.exemple.fr".
    if (!reference_projet.empty() && !r.domaine_base.empty()) {
        r.hote_projet = texte::minuscules_ascii(reference_projet) + "." + r.domaine_base;
    }
    r.hotes_connexion = {"accounts.google.com", "appleid.apple.com"};
    r.hote_video_court = "youtu.be";
    r.hotes_video = {"youtube.com", "www.youtube.com", "m.youtube.com", "music.youtube.com"};
    r.schema_actifs = std::string(configuration::SCHEMA_ACTIFS);
    // Each entry pairs hosts with the path prefix they may load. The pattern with a leading dot
    // takes in the hosts below that domain; the prefix "/" accepts any path that starts with a
    // slash.
    r.joueurs = {
        {{"youtube-nocookie.com", "www.youtube-nocookie.com"}, "/embed/"},
        {{"youtube.com", "www.youtube.com"}, "/embed/"},
        {{"player.vimeo.com"}, "/video/"},
        {{"w.soundcloud.com"}, "/player"},
        {{"open.spotify.com"}, "/embed"},
        {{"bandcamp.com", ".bandcamp.com"}, "/EmbeddedPlayer"},
        {{"embed.music.apple.com"}, "/"},
        {{"widget.deezer.com"}, "/"},
        {{"www.deezer.com"}, "/plugins/player"},
    };
    return r;
}

ReglagesNavigation reglages_navigation(app::Appli& appli) {
    std::string reference;
    {
        auto& cle = appli.etat<config::Cle>();
        // Held just long enough to copy the reference; the settings are built after it is
        // released.
        std::lock_guard verrou(cle.verrou);
        if (cle.paire) {
            reference = cle.paire->reference;
        }
    }
    return reglages_navigation(appli.reglages(), reference);
}

bool hote_sous(std::string_view hote, std::string_view domaine) {
    if (hote == domaine) {
        return true;
    }
    return !domaine.empty() && hote.size() > domaine.size() && hote.ends_with(domaine) &&
           hote[hote.size() - domaine.size() - 1] == '.';
}

bool hote_parmi(std::string_view hote, std::span<const std::string> motifs) {
    for (const auto& m : motifs) {
        if (!m.empty() && m.front() == '.') {
            if (hote_sous(hote, std::string_view(m).substr(1))) {
                return true;
            }
        } else if (hote == m) {
            return true;
        }
    }
    return false;
}

// This alphabet has no quote or backslash, and `script_lecture_video` relies on that to put the
// identifier between quotes unescaped.
bool identifiant_video_valide(std::string_view texte) {
    if (texte.size() != 11) {
        return false;
    }
    for (unsigned char c : texte) {
        const bool bon = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!bon) {
            return false;
        }
    }
    return true;
}

std::optional<std::string> video_de_lien(const ReglagesNavigation& reglages,
                                         std::string_view adresse) {
    const auto a = lire(adresse);
    if (!a.lue || (a.schema != "https" && a.schema != "http") || !a.a_un_hote) {
        return std::nullopt;
    }
    // The path's segments without the empty ones, as the hook script splits them.
    std::vector<std::string_view> segments;
    const std::string_view chemin = a.chemin;
    // The bound is inclusive so that a path ending in "/" gets a last empty piece, which is
    // skipped; "/a//b/" gives "a" and "b".
    for (std::size_t debut = 0; debut <= chemin.size();) {
        const auto fin = std::min(chemin.find('/', debut), chemin.size());
        if (fin > debut) {
            segments.push_back(chemin.substr(debut, fin - debut));
        }
        debut = fin + 1;
    }
    if (segments.empty()) {
        return std::nullopt;
    }
    std::optional<std::string> candidat;
    if (a.hote == reglages.hote_video_court) {
        candidat = std::string(segments[0]);
    } else if (std::find(reglages.hotes_video.begin(), reglages.hotes_video.end(), a.hote) !=
               reglages.hotes_video.end()) {
        if (segments[0] == "watch") {
            if (a.a_une_requete) {
                candidat = parametre_v(a.requete);
            }
        } else if (segments[0] == "shorts" || segments[0] == "live") {
            if (segments.size() > 1) {
                candidat = std::string(segments[1]);
            }
        }
    }
    if (candidat && identifiant_video_valide(*candidat)) {
        return candidat;
    }
    return std::nullopt;
}

// The order of the rules is the policy. `permise` only notes that the host or the scheme is
// acceptable: the site's own hosts must still pass the test that sends some of their pages to the
// projects page. An address no rule claims is outside.
Destination navigation_permise(const ReglagesNavigation& r, std::string_view adresse) {
    const auto a = lire(adresse);
    const std::string& s = a.schema;
    const std::string& h = a.hote;
    const std::string& p = a.chemin;

    // 1. Allowed by host.
    bool permise =
        (!r.domaine_site.empty() && hote_sous(h, r.domaine_site) && !commence(p, "/go/")) ||
        (!r.hote_projet.empty() && h == r.hote_projet &&
         (commence(p, "/auth/v1/") || commence(p, "/storage/v1/object/sign/")));
    bool vers_joueurs = false;
    // 2. The shell's own pages and the browser's blank and blob documents.
    if (s == r.schema_actifs || s == "about" || s == "blob") {
        permise = true;
    } else if (r.hote_actifs && h == *r.hote_actifs) {
        // 3. The shell's asset host.
        if (s == "http" || s == "https" || permise) {
            return Destination::permise();
        }
        // The asset host under a scheme other than http(s) skips the site rules. The players and
        // video links need http(s) too, so it ends as outside.
        vers_joueurs = true;
    }
    if (!vers_joueurs) {
        if (!r.domaine_site.empty() && (h == r.domaine_site || h == "www." + r.domaine_site)) {
            // 4. The site's two exact hosts.
            if (p.empty() || p == "/" || chemin_hors_du_bureau(p)) {
                return Destination::projets();
            }
            if (permise) {
                return Destination::permise();
            }
        } else if (permise) {
            // 5.
            return Destination::permise();
        }
    }
    // 6. Embedded players, https only.
    if (s == "https" && !h.empty()) {
        // Comes after the site rules and before the video links: "/embed/ID" on a full video host
        // loads as a player, while "/watch?v=ID" on that host fails the prefix and becomes a
        // video.
        for (const auto& j : r.joueurs) {
            if (hote_parmi(h, j.hotes) && commence(p, j.prefixe)) {
                return Destination::permise();
            }
        }
    }
    // 7.
    if (auto id = video_de_lien(r, adresse)) {
        return Destination::lecture(std::move(*id));
    }
    return Destination::dehors();
}

std::string adresse_pour_journal(std::string_view adresse) {
    const auto a = lire(adresse);
    // The path as the shell reported it: `lire` escapes what the strict grammar refuses, and a
    // journal line in that form would no longer match the address the user saw.
    std::string chemin = a.lue ? std::string(chemin_tel_quel(adresse)) : std::string{};
    if (chemin.size() > 80) {
        // The first 80 characters, never a piece of one.
        std::size_t i = 0;
        int n = 0;
        while (i < chemin.size() && n < 80) {
            const auto c = static_cast<unsigned char>(chemin[i]);
            // The lead byte tells the length in UTF-8: 0xC3 >> 5 is 6, so "é" takes two bytes. A
            // byte that can start no character counts as one, so the loop still advances.
            std::size_t l = c < 0x80           ? 1
                            : (c >> 5) == 0x6  ? 2
                            : (c >> 4) == 0xE  ? 3
                            : (c >> 3) == 0x1E ? 4
                                               : 1;
            // Bounded by what is left, since a sequence cut short at the end of the text would
            // carry `i` past it.
            i += std::min(l, chemin.size() - i);
            ++n;
        }
        chemin = chemin.substr(0, i) + "…";
    }
    // The port stays: two local services on one host differ by it alone.
    const std::string hote = !a.a_un_hote     ? std::string("?")
                             : a.port.empty() ? a.hote
                                              : a.hote + ":" + a.port;
    return fmt::format("{}://{}{}", a.schema, hote, chemin);
}

// The identifier goes in as it is, so it must have passed `identifiant_video_valide`; the address
// goes through JSON, which escapes quotes and backslashes. The "&&" makes the script do nothing on
// a page that has not defined the player function.
std::string script_lecture_video(std::string_view identifiant, std::string_view adresse) {
    std::string litteral = "\"\"";
    try {
        litteral = nlohmann::json(std::string(adresse)).dump();
    } catch (const nlohmann::json::exception&) {
        // Not valid UTF-8: the player takes the identifier alone.
    }
    return fmt::format(
        "window.__VELK_BUREAU_LIRE_VIDEO__&&window.__VELK_BUREAU_LIRE_VIDEO__(\"{}\",{})",
        identifiant, json::sans_separateurs(litteral));
}

// Returns true for the class Permise alone, and not even then for a sign-in. Each other outcome
// returns false, so the window stays on its page while the action happens elsewhere.
bool garder_navigation(app::Appli& appli, std::string_view adresse,
                       const Destination& destination) {
    const auto r = reglages_navigation(appli);
    const auto a = lire(adresse);
    auto& coquille = appli.coquille();
    const auto principale = acces::FENETRE_PRINCIPALE;

    // 1. A provider sign-in goes to the browser, whatever the class says.
    if (a.a_un_hote) {
        bool fournisseur = false;
        for (const auto& h : r.hotes_connexion) {
            fournisseur = fournisseur || hote_sous(a.hote, h);
        }
        // Must come before the class: the project's "/auth/v1/" paths are Permise, so
        // "/auth/v1/authorize" would otherwise load in the window.
        const bool autorisation =
            ((!r.domaine_base.empty() && hote_sous(a.hote, r.domaine_base)) ||
             (!r.domaine_site.empty() && hote_sous(a.hote, r.domaine_site))) &&
            a.chemin.ends_with("/auth/v1/authorize");
        if (fournisseur || autorisation) {
            // Written before the browser opens, so that the mark is already there when the sign-in
            // comes back.
            ecrire_parcours(appli);
            journal::noter(appli,
                           "connexion par un fournisseur : le parcours part dans le navigateur");
            (void)coquille.ouvrir_adresse(adresse);
            return false;
        }
    }
    switch (destination.genre) {
    case Destination::Genre::Permise:
        return true;
    case Destination::Genre::Video:
        journal::noter(appli,
                       fmt::format("navigation : vidéo {} lue dans VELK", destination.video));
        // Without the main window there is nowhere to play: the link is dropped and not sent to
        // the browser.
        if (coquille.fenetre_existe(principale)) {
            coquille.evaluer_script(principale, script_lecture_video(destination.video, adresse));
        }
        return false;
    case Destination::Genre::Projets:
        if (coquille.fenetre_existe(principale) && !r.origine_site.empty()) {
            (void)coquille.naviguer(principale, r.origine_site + "/app/projects");
        }
        return false;
    case Destination::Genre::Dehors:
        break;
    }
    // The last filter before the system: four schemes may leave, and "file:" or an empty scheme
    // ends here with a journal line. An http(s) address that `lire` could not parse still has its
    // scheme and goes out.
    if (a.schema != "tel" && a.schema != "http" && a.schema != "https" && a.schema != "mailto") {
        journal::noter(appli, fmt::format("navigation : schéma « {} » refusé", a.schema));
        return false;
    }
    journal::noter(appli, fmt::format("navigation : {} part {}", adresse_pour_journal(adresse),
                                      "hors de VELK"));
    (void)coquille.ouvrir_adresse(adresse);
    return false;
}

std::function<bool(const std::string&)> sur_navigation(app::Appli& appli) {
    // Holds the application by reference, so the application must outlive the handler. Settings
    // are read again at each call, so a project reference learned later counts from the next
    // navigation.
    return [&appli](const std::string& adresse) {
        const auto d = navigation_permise(reglages_navigation(appli), adresse);
        return garder_navigation(appli, adresse, d);
    };
}

// Turns a request for a new window into a navigation of the main one, for pages of the site only;
// the application must outlive this handler too.
std::function<void(const std::string&)> sur_nouvelle_fenetre(app::Appli& appli) {
    return [&appli](const std::string& adresse) {
        const auto r = reglages_navigation(appli);
        auto d = navigation_permise(r, adresse);
        if (d.genre == Destination::Genre::Permise) {
            const auto a = lire(adresse);
            // What may load inside a page may not replace it: a player, a blob or a signed storage
            // link is Permise but not under the site's host, so it is reclassed as outside. The
            // players and the storage link then open in the browser, and the blob is refused for
            // its scheme.
            if (!a.a_un_hote || r.domaine_site.empty() || !hote_sous(a.hote, r.domaine_site)) {
                d = Destination::dehors();
            }
        }
        // True here means a page under the site's host that is not a sign-in; the other outcomes
        // have already been carried out.
        if (garder_navigation(appli, adresse, d)) {
            auto& coquille = appli.coquille();
            if (coquille.fenetre_existe(acces::FENETRE_PRINCIPALE)) {
                (void)coquille.naviguer(acces::FENETRE_PRINCIPALE, adresse);
            }
        }
    };
}

} // namespace velk::main
