#pragma once
// Tidying by hand and after each update: the command file read once at start, and the step that
// asks the tidying proposal for every activity once per version of the program.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "socle/resultat.hpp"

namespace velk::app {
class Appli;
}

namespace velk::rangement {

struct Bilan;

// --- The command file ---

struct CommandeAnnuler {
    bool operator==(const CommandeAnnuler&) const = default;
};
struct CommandeEssai {
    std::string projet;
    bool operator==(const CommandeEssai&) const = default;
};
struct CommandeAnnoncer {
    std::uint64_t nombre = 0;
    std::string ecrit; // the number as the file writes it, "+5" included
    bool operator==(const CommandeAnnoncer&) const = default;
};
struct CommandeInconnue {
    std::string texte; // the whole content, white space trimmed at both ends
    bool operator==(const CommandeInconnue&) const = default;
};
using Commande = std::variant<CommandeAnnuler, CommandeEssai, CommandeAnnoncer, CommandeInconnue>;

// The command these words make, split at white space, letter case counting: "annuler" alone,
// "essai" and a project, "annoncer" and an unsigned 64-bit decimal (an optional "+", digits
// only); anything else is unknown.
Commande lire_mots(std::string_view contenu);

// Outcomes as the journal writes them: Ok(3) or Err("text"), the text's double quotes,
// backslashes and control characters escaped with a backslash; a tidying pass as Ok(Bilan {
// deplaces: 1, …, plan: [("from", "to")] }).
std::string texte_issue(const Resultat<std::uint64_t>& issue);
std::string texte_issue(const Resultat<Bilan>& issue);

// Reads rangement-commande.txt of the data folder once, renames it rangement-commande.fait
// (replacing an older one; a failed rename is not looked at) and runs its command, its outcome in
// the journal. A missing or unreadable file, or one that is not UTF-8 text, is left alone.
boost::asio::awaitable<void> lire_commande(app::Appli& appli);

// --- Once per version ---

// Unless rangement-version.txt already holds this program's version, asks the tidying proposal
// for every mirrored activity, and writes the version there once none failed.
boost::asio::awaitable<void> une_fois_par_version(app::Appli& appli);

// Every 300 s, at most 288 times, the step again, until the version file holds the version.
boost::asio::awaitable<void> boucle(app::Appli& appli);

} // namespace velk::rangement
