// The tidying command file, read once at start, and the tidying step run once per version.

#include "suivi/rangement_commande.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "etat/chemins.hpp"
#include "etat/disque.hpp"
#include "etat/journal.hpp"
#include "etat/texte.hpp"
#include "miroir/etat_miroir.hpp"
#include "noyau/appli.hpp"
#include "socle/horloge_asio.hpp"
#include "suivi/rangement_passe.hpp"

namespace velk::rangement {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// With 300 s of sleep before each step, 288 rounds make 86400 s, a full day of waiting, plus the
// time the steps take.
constexpr int TOURS = 288;

// The words are views into the given text, which must outlive them. In "essai  abc" the first
// blank closes the word at 0 to 5, the second finds no open word, and the next one opens at 7.
std::vector<std::string_view> mots(std::string_view texte) {
    std::vector<std::string_view> sortie;
    std::size_t debut = std::string_view::npos;
    for (std::size_t i = 0; i < texte.size();) {
        // Reading a character moves the index past all its bytes, so its start is kept here; a
        // word then ends before a blank of several bytes and not inside it.
        const std::size_t ici = i;
        const bool blanc = texte::est_blanc(texte::caractere_suivant(texte, i));
        if (blanc && debut != std::string_view::npos) {
            sortie.push_back(texte.substr(debut, ici - debut));
            debut = std::string_view::npos;
        } else if (!blanc && debut == std::string_view::npos) {
            debut = ici;
        }
    }
    // A word that runs to the end of the text has no blank after it to close it.
    if (debut != std::string_view::npos) {
        sortie.push_back(texte.substr(debut));
    }
    return sortie;
}

std::optional<std::uint64_t> nombre_annonce(std::string_view ecrit) {
    std::string_view chiffres = ecrit;
    // std::from_chars refuses a leading plus, so one is taken off by hand. "+5" gives 5, while "+"
    // leaves nothing and "++5" fails the digit check.
    if (chiffres.starts_with('+')) {
        chiffres.remove_prefix(1);
    }
    if (chiffres.empty() || !std::all_of(chiffres.begin(), chiffres.end(),
                                         [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint64_t n = 0;
    const auto [fin, erreur] =
        std::from_chars(chiffres.data(), chiffres.data() + chiffres.size(), n);
    if (erreur != std::errc{} || fin != chiffres.data() + chiffres.size()) {
        return std::nullopt; // above 18446744073709551615
    }
    return n;
}

// A text between double quotes, escaped as the journal's outcomes write it.
std::string entre_guillemets(std::string_view texte) {
    std::string s = "\"";
    for (std::size_t i = 0; i < texte.size();) {
        const std::size_t debut = i;
        const char32_t c = texte::caractere_suivant(texte, i);
        switch (c) {
        case U'"':
            s += "\\\"";
            break;
        case U'\\':
            s += "\\\\";
            break;
        case U'\n':
            s += "\\n";
            break;
        case U'\r':
            s += "\\r";
            break;
        case U'\t':
            s += "\\t";
            break;
        case U'\0':
            s += "\\0";
            break;
        default:
            if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) {
                s += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
            } else {
                // The character's own bytes are copied from the source, with no need to encode it
                // again.
                s.append(texte, debut, i - debut);
            }
        }
    }
    s += '"';
    return s;
}

std::string liste_de_textes(const std::vector<std::string>& textes) {
    std::string s = "[";
    for (std::size_t i = 0; i < textes.size(); ++i) {
        s += (i == 0 ? "" : ", ") + entre_guillemets(textes[i]);
    }
    return s + "]";
}

std::string texte_bilan(const Bilan& b) {
    std::string plan = "[";
    for (std::size_t i = 0; i < b.plan.size(); ++i) {
        plan += fmt::format("{}({}, {})", i == 0 ? "" : ", ",
                            entre_guillemets(chemins::texte_de(b.plan[i].first)),
                            entre_guillemets(chemins::texte_de(b.plan[i].second)));
    }
    plan += "]";
    return fmt::format("Bilan {{ deplaces: {}, en_place: {}, jetes: {}, en_attente_de_live: {}, "
                       "ambigus: {}, erreurs: {}, plan: {} }}",
                       b.deplaces, b.en_place, b.jetes, liste_de_textes(b.en_attente_de_live),
                       liste_de_textes(b.ambigus), liste_de_textes(b.erreurs), plan);
}

// Without a data folder there is no path, so the version never counts as done and is never
// written.
std::optional<fs::path> fichier_version(app::Appli& appli) {
    const auto& donnees = appli.dossier_donnees();
    if (!donnees) {
        return std::nullopt;
    }
    return *donnees / "rangement-version.txt";
}

// True when the version file holds this program's version.
bool version_faite(app::Appli& appli, const std::optional<fs::path>& chemin) {
    if (!chemin) {
        return false;
    }
    const auto lu = disque::lire_fichier(*chemin);
    // Trimming lets a version file that ends with a line break still match.
    return lu.issue == disque::Lecture::Issue::lu &&
           texte::rogner(lu.octets) == appli.reglages().version;
}

// Runs the command and writes its journal line (one per activity for a trial pass).
asio::awaitable<void> executer(app::Appli& appli, Commande commande) {
    if (std::holds_alternative<CommandeAnnuler>(commande)) {
        journal::noter(appli, "rangement, annulation : " + texte_issue(annuler(appli)));
    } else if (const auto* essai = std::get_if<CommandeEssai>(&commande)) {
        for (auto& etat : miroir::etats(appli)) {
            auto passe = ranger(appli, etat.org, fs::path(etat.racine), essai->projet, false);
            const auto issue = co_await std::move(passe);
            journal::noter(appli, fmt::format("rangement, essai sur {} : {}", essai->projet,
                                              texte_issue(issue)));
        }
    } else if (const auto* annonce = std::get_if<CommandeAnnoncer>(&commande)) {
        DEPLACEMENTS_ANNONCES().fetch_add(annonce->nombre);
        // The journal shows the number as it was typed, plus sign included, while the counter
        // takes the parsed value. It is added to what was already announced and does not replace
        // it.
        journal::noter(
            appli, fmt::format("rangement : {} déplacement(s) annoncés à la main", annonce->ecrit));
    } else {
        // The three other alternatives were tried above, so std::get finds this one. A new kind of
        // command needs its own branch before this, or std::get would throw.
        journal::noter(appli, fmt::format("rangement : commande inconnue « {} »",
                                          std::get<CommandeInconnue>(commande).texte));
    }
}

} // namespace

Commande lire_mots(std::string_view contenu) {
    const auto m = mots(contenu);
    // The word count is tested before any word is read, so an empty file indexes nothing and ends
    // as an unknown command with an empty text.
    if (m.size() == 1 && m[0] == "annuler") {
        return CommandeAnnuler{};
    }
    if (m.size() == 2 && m[0] == "essai") {
        return CommandeEssai{std::string(m[1])};
    }
    if (m.size() == 2 && m[0] == "annoncer") {
        // A number that does not parse falls through to the unknown command: "annoncer abc" is
        // reported whole in the journal.
        if (const auto n = nombre_annonce(m[1])) {
            return CommandeAnnoncer{*n, std::string(m[1])};
        }
    }
    return CommandeInconnue{std::string(texte::rogner(contenu))};
}

// The value or the sentence is put in the same Ok and Err form for both kinds of outcome; only the
// error text goes between quotes.
std::string texte_issue(const Resultat<std::uint64_t>& issue) {
    return issue ? fmt::format("Ok({})", *issue)
                 : fmt::format("Err({})", entre_guillemets(issue.error()));
}

std::string texte_issue(const Resultat<Bilan>& issue) {
    return issue ? fmt::format("Ok({})", texte_bilan(*issue))
                 : fmt::format("Err({})", entre_guillemets(issue.error()));
}

asio::awaitable<void> lire_commande(app::Appli& appli) {
    const auto& donnees = appli.dossier_donnees();
    if (!donnees) {
        co_return;
    }
    const fs::path fichier = *donnees / "rangement-commande.txt";
    const auto lu = disque::lire_fichier(fichier);
    // Leaving here comes before the rename, so the file keeps its name and is read again at the
    // next start.
    if (lu.issue != disque::Lecture::Issue::lu || !texte::est_utf8(lu.octets)) {
        co_return;
    }
    // Consumed before it runs. A file that cannot be renamed stays, and runs again next start.
    std::error_code ec;
    fs::rename(fichier, *donnees / "rangement-commande.fait", ec);
    // The command owns copies of its words and is passed by value, so the running coroutine holds
    // no view into the bytes read.
    auto execution = executer(appli, lire_mots(lu.octets));
    co_await std::move(execution);
}

asio::awaitable<void> une_fois_par_version(app::Appli& appli) {
    const auto chemin = fichier_version(appli);
    if (version_faite(appli, chemin)) {
        co_return;
    }
    // One failed proposal does not stop the others, but it keeps the version from being written,
    // so a later round asks for every activity again. With no activity at all the flag stays true
    // and the version is written at once.
    bool complet = true;
    for (auto& etat : miroir::etats(appli)) {
        auto proposition = proposer(appli, etat.org, fs::path(etat.racine));
        const auto issue = co_await std::move(proposition);
        if (!issue) {
            journal::noter(appli, "rangement : " + issue.error());
            complet = false;
        }
    }
    if (complet && chemin) {
        (void)disque::ecrire_suivi(appli, "rangement", *chemin, appli.reglages().version);
    }
}

asio::awaitable<void> boucle(app::Appli& appli) {
    for (int tour = 0; tour < TOURS; ++tour) {
        // Tested before the sleep, so a start with the version already done waits for nothing. The
        // step tests again after the sleep, as the file may have been written meanwhile.
        if (version_faite(appli, fichier_version(appli))) {
            co_return;
        }
        co_await socle::horloge::dormir(300s);
        co_await une_fois_par_version(appli);
    }
}

} // namespace velk::rangement
