#pragma once
// Access rules of windows and pages: which window, on which kind of page, may call which shell
// operation. Both shells (headless and GTK) ask `decider` before any call from a page runs.
//
// Identifiers: a shell operation is named "area:operation" ("evenement:ecouter",
// "fenetre:prendre_focus"); a name without ":" is a page command of the program's dispatcher.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "interface/motif_url_distant.hpp"
#include "plateforme/page_globale.hpp"
#include "socle/resultat.hpp"

namespace velk::acces {

// Window labels that the rules name.
inline constexpr std::string_view FENETRE_PRINCIPALE = "principale";
inline constexpr std::string_view FENETRE_ENVOIS = "envois";
inline constexpr std::string_view FENETRE_RENDUS = "rendus";

// The shell operations the pages actually use: the page global's own three
// (plateforme/page_globale.hpp), and the opener.
using plateforme::CESSER_D_ECOUTER;
using plateforme::ECOUTER;
using plateforme::PRENDRE_FOCUS;
inline constexpr std::string_view OUVRIR_ADRESSE = "ouvreur:ouvrir_adresse";

// The area whose scope bounds what the opener may hand to the system.
inline constexpr std::string_view ZONE_OUVREUR = "ouvreur";

enum class GenrePage { locale, distante };

// Where a grant applies: the program's own pages, or remote pages whose address matches.
struct ContexteAutorisation {
    GenrePage genre = GenrePage::locale;
    std::optional<main::MotifUrlDistant> motif; // remote grants only
};

struct Autorisation {
    ContexteAutorisation contexte;
    std::vector<std::string> fenetres; // label patterns; "*" stands for any run of characters
    std::vector<std::string> vues;     // web-view label patterns (none in the program's rules)
};

struct Portee {
    std::vector<std::string> permises;
    std::vector<std::string> refusees;
};

struct Regles {
    std::map<std::string, std::vector<Autorisation>, std::less<>> permises;
    std::map<std::string, std::vector<Autorisation>, std::less<>> refusees;
    std::map<std::string, Portee, std::less<>> portees_zones;
};

// The program's rules: the local rule of "envois" and "rendus", and the remote rule that lets
// "principale" listen to events on its local pages and on the site's pages (`origine_site`
// followed by "/*"). Fails when the site's pattern cannot be built.
Resultat<Regles> regles_programme(std::string_view origine_site);

// Local when the address is on the assets' origin or the bridge's scheme (host "localhost");
// any other address, or one that does not parse, is remote.
GenrePage genre_de_page(std::string_view adresse);

struct Appel {
    std::string_view fenetre;            // label of the calling window
    std::optional<std::string_view> vue; // label of the calling web view, when it has its own
    GenrePage genre = GenrePage::locale;
    std::string_view adresse;     // the page's full address
    std::string_view identifiant; // as the page sent it
};

// Nothing when the call may go on (a page command from a local page goes to the dispatcher
// unchecked); else the refusal "Command {} not allowed by ACL".
Resultat<void> decider(const Regles& regles, const Appel& appel);

// Whether the area's scope admits a value (for the opener: the address to hand over). An area
// without a scope admits everything.
bool portee_admet(const Regles& regles, std::string_view zone, std::string_view valeur);

// Whether events may be delivered to a window's current page: the page could listen to them.
bool peut_recevoir_evenements(const Regles& regles, std::string_view fenetre,
                              std::string_view adresse);

// The identifiers the local rule grants, in the order of the table (121).
const std::vector<std::string_view>& operations_locales();

} // namespace velk::acces
