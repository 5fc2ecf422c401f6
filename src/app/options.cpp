/*
 * Reads a launch's argument list in several independent ways: as a question to answer at once
 * (help, version, unknown option), as a list without the shell option, and as the files to
 * deposit. The early answer goes from lire_options, which classifies the line, to
 * repondre_aux_options, which turns the result into an exit code and a text. Nothing is kept
 * between calls, and index 0 is taken as the program path throughout.
 */
#include "app/options.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "interface/configuration.hpp"

namespace velk::main {

namespace {

// An option missing from this table is refused by lire_options as unknown. The "--" separator is
// left out because both loops that heed it test for it first.
constexpr std::array<std::string_view, 6> OPTIONS = {OPTION_AIDE,         OPTION_VERSION,
                                                     OPTION_SANS_FENETRE, OPTION_PANNEAU,
                                                     OPTION_RENDUS,       OPTION_QUITTER};

bool est_option(std::string_view a) {
    // The match is exact: "--panneau=1" is not "--panneau", so lire_options reports it as unknown.
    return std::find(OPTIONS.begin(), OPTIONS.end(), a) != OPTIONS.end();
}

// "-" alone names standard input for many programs; here it is simply not an option.
bool ressemble_a_une_option(std::string_view a) {
    // The size test lets a lone "-" through, and arguments_fichiers then keeps it as a file name.
    return a.size() > 1 && a.front() == '-';
}

bool est_lien(std::string_view a) {
    // The colon belongs to the prefix, so a file whose name merely begins with the scheme's
    // letters is not taken for a link.
    const std::string prefixe = fmt::format("{}:", configuration::SCHEMA_LIENS);
    return a.starts_with(prefixe);
}

} // namespace

bool demande(const std::vector<std::string>& arguments, std::string_view option) {
    // The search starts after the program path; on an empty list the offset stays 0, since begin()
    // + 1 would be out of range.
    return std::find(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end(), option) !=
           arguments.end();
}

std::vector<std::string> arguments_du_programme(const std::vector<std::string>& arguments) {
    std::vector<std::string> r;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        // The program path stays whatever it reads; after it, the shell option is ours alone.
        if (i > 0 && arguments[i] == OPTION_SANS_FENETRE) {
            continue;
        }
        r.push_back(arguments[i]);
    }
    return r;
}

LectureOptions lire_options(const std::vector<std::string>& arguments) {
    LectureOptions r;
    bool aide = false;
    bool version = false;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const auto& a = arguments[i];
        // This test must come before the unknown-option one: "--" begins with a dash and is not in
        // OPTIONS, so it would be refused there.
        if (a == FIN_DES_OPTIONS) {
            break;
        }
        if (a == OPTION_AIDE) {
            // Only noted for now, because a later argument may still be unknown: "--help --xyz"
            // ends as inconnue, not aide.
            aide = true;
        } else if (a == OPTION_VERSION) {
            version = true;
        } else if (ressemble_a_une_option(a) && !est_option(a)) {
            r.issue = LectureOptions::Issue::inconnue;
            r.inconnue = a;
            return r;
        }
    }
    // Help wins over version in either order: "--version --help" gives aide. With neither, the
    // issue keeps its default, lancer.
    if (aide) {
        r.issue = LectureOptions::Issue::aide;
    } else if (version) {
        r.issue = LectureOptions::Issue::version;
    }
    return r;
}

std::string texte_aide(const app::Reglages& reglages,
                       const std::optional<std::filesystem::path>& donnees) {
    std::string t;
    t += "Utilisation : velk-bureau [OPTION]… [FICHIER]…\n";
    t += fmt::format("VELK Bureau {}, le compagnon de bureau de VELK : il garde tes dossiers de "
                     "projets et le service en accord, et montre le site dans sa fenêtre.\n",
                     reglages.version);
    t += "Les fichiers nommés sont déposés dans VELK comme s'ils étaient glissés sur la fenêtre ; "
         "quand VELK tourne déjà, ils sont transmis à la copie lancée.\n\n";
    t += "Options :\n";
    t += "  --sans-fenetre  tourne sans fenêtre, le journal sur le terminal (Ctrl-C l'arrête) ;\n"
         "                  c'est aussi le cas sans DISPLAY ni WAYLAND_DISPLAY\n";
    t += "  --panneau       ouvre le panneau « VELK, ce PC » (dans la copie déjà lancée, ou au\n"
         "                  démarrage), par exemple quand l'icône de la zone de notification\n"
         "                  n'apparaît pas\n";
    t += "  --rendus        ouvre la fenêtre « Rendus » (dans la copie déjà lancée, ou au\n"
         "                  démarrage) ; les rendus automatiques sont mis de côté\n";
    t += "  --quitter       arrête la copie de VELK déjà lancée, comme « Quitter » dans son menu\n";
    t += "  --help          affiche cette aide et quitte\n";
    t += "  --version       affiche la version et quitte\n";
    t += "  --              la suite n'est faite que de fichiers\n\n";
    t += "Variables d'environnement :\n";
    t += fmt::format("  VELK_ADRESSE_SITE  adresse du site du service (ici {})\n",
                     reglages.adresse_site);
    t += fmt::format("  VELK_DOMAINE_BASE  domaine de la base de données hébergée (ici {})\n",
                     reglages.domaine_base);
    t += "  VELK_CA            fichier PEM d'autorités de certification acceptées en plus de "
         "celles du système\n"
         "                     (le service local de démonstration)\n";
    t += "  VELK_CLE_MAJ       clé publique qui vérifie les mises à jour ; réglage de "
         "construction\n"
         "                     (cmake -DVELK_CLE_MAJ=…), pas lue au lancement\n\n";
    t += fmt::format("Dossier de données : {}\n",
                     donnees ? donnees->string()
                             : std::string("introuvable (ni XDG_DATA_HOME ni HOME)"));
    t += "  (état, journal.txt, file des envois ; la fenêtre garde sa session dans "
         "vue-web/cookies.sqlite)\n";
    return t;
}

std::optional<ReponseOptions>
repondre_aux_options(const std::vector<std::string>& arguments, const app::Reglages& reglages,
                     const std::optional<std::filesystem::path>& donnees) {
    const auto lecture = lire_options(arguments);
    switch (lecture.issue) {
    case LectureOptions::Issue::lancer:
        return std::nullopt;
    case LectureOptions::Issue::aide:
        return ReponseOptions{0, texte_aide(reglages, donnees), {}};
    case LectureOptions::Issue::version:
        return ReponseOptions{0, fmt::format("{}\n", reglages.version), {}};
    case LectureOptions::Issue::inconnue:
        // The message goes to erreurs and sortie stays empty, so the caller can tell a refusal
        // from an answer.
        return ReponseOptions{CODE_OPTION_INCONNUE,
                              {},
                              fmt::format("option inconnue : {}\n"
                                          "« velk-bureau --help » dit ce que VELK comprend.\n",
                                          lecture.inconnue)};
    }
    // Each enumerator returns above; this covers a value outside the enumeration.
    return std::nullopt;
}

std::vector<std::string> arguments_fichiers(const std::vector<std::string>& arguments) {
    std::vector<std::string> r;
    bool options = true;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const auto& a = arguments[i];
        if (options && a == FIN_DES_OPTIONS) {
            // Only the first "--" is dropped; a second one is kept as a file name.
            options = false;
            continue;
        }
        // With "velk --panneau a.wav -- --rendus", the result is "a.wav" and "--rendus". An
        // unknown option before "--" is not filtered here and would come out as a file;
        // lire_options is what reports it.
        if (a.empty() || (options && est_option(a)) || est_lien(a)) {
            continue;
        }
        r.push_back(a);
    }
    return r;
}

} // namespace velk::main
