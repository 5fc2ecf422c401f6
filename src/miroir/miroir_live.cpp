// The documents Ableton Live loaded lately, from its own log files.

#include "miroir/journal_live.hpp"

#include <charconv>
#include <ctime>
#include <system_error>

#include "etat/chemins.hpp"
#include "etat/disque.hpp"
#include "etat/texte.hpp"
#include "socle/systeme.hpp"

namespace velk::miroir {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view MARQUE = "Loading document \"";
constexpr std::string_view PREFERENCES = "Library/Preferences/Ableton";
// Characters from the year to the seconds, as in "2024-05-06T07:08:09"; the separators themselves
// are not checked.
constexpr std::size_t LONGUEUR_DATE = 19;

// A decimal field, a leading sign allowed, filling the whole slice.
std::optional<int> champ(std::string_view ligne, std::size_t debut, std::size_t longueur) {
    // substr throws when `debut` is past the end, so the caller checks the line's length first.
    std::string_view texte = ligne.substr(debut, longueur);
    bool negatif = false;
    if (!texte.empty() && (texte.front() == '+' || texte.front() == '-')) {
        negatif = texte.front() == '-';
        texte.remove_prefix(1);
    }
    // from_chars takes a minus sign itself, so without this test a second sign, as in "+-5", would
    // pass.
    if (texte.empty() || texte.front() == '-' || texte.front() == '+') {
        return std::nullopt;
    }
    int valeur = 0;
    const auto [fin, erreur] = std::from_chars(texte.data(), texte.data() + texte.size(), valeur);
    // Digits followed by anything else, such as "1a", are refused, and so is a number too large
    // for int.
    if (erreur != std::errc() || fin != texte.data() + texte.size()) {
        return std::nullopt;
    }
    return negatif ? -valeur : valeur;
}

bool bissextile(std::int64_t annee) {
    return (annee % 4 == 0 && annee % 100 != 0) || annee % 400 == 0;
}

int jours_du_mois(std::int64_t annee, int mois) {
    static constexpr int JOURS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // `mois` must already be within 1 to 12, since it indexes the table.
    return mois == 2 && bissextile(annee) ? 29 : JOURS[mois - 1];
}

// Days from 1970-01-01 to the date of the proleptic Gregorian calendar.
std::int64_t jours_depuis_1970(std::int64_t annee, int mois, int jour) {
    // Years are counted from 1 March, which puts the leap day last; January and February belong to
    // the year before.
    annee -= mois <= 2 ? 1 : 0;
    // Rounds down for negative years too: -1 gives era -1, so the year within the era stays
    // between 0 and 399.
    const std::int64_t ere = (annee >= 0 ? annee : annee - 399) / 400;
    const std::int64_t annee_de_l_ere = annee - ere * 400;
    // Days since 1 March: 1 March gives 0, 1 January gives 1532 / 5 = 306.
    const std::int64_t jour_de_l_annee = (153 * (mois + (mois > 2 ? -3 : 9)) + 2) / 5 + jour - 1;
    const std::int64_t jour_de_l_ere =
        annee_de_l_ere * 365 + annee_de_l_ere / 4 - annee_de_l_ere / 100 + jour_de_l_annee;
    // An era of 400 years has 146097 days. For 1970-01-01 the year is 1969, the era 4 and the day
    // of the era 135080: 584388 + 135080 - 719468 = 0.
    return ere * 146097 + jour_de_l_ere - 719468;
}

// The offset from UTC in force now, in seconds; 0 when it cannot be told.
std::int64_t decalage_actuel() {
    const std::time_t maintenant = std::time(nullptr);
    std::tm local{};
    if (::localtime_r(&maintenant, &local) == nullptr) {
        return 0;
    }
    return local.tm_gmtoff;
}

void lire_journal(const fs::path& chemin, std::vector<DocumentCharge>& sortie) {
    // A pipe or a device named like a log would block the read.
    const auto fiche = plateforme::examiner(chemin);
    if (!fiche || !fiche->fichier()) {
        return;
    }
    const auto lecture = disque::lire_fichier(chemin);
    if (lecture.issue != disque::Lecture::Issue::lu) {
        return;
    }
    // The lines below are views into this text, so it must outlive the loop.
    const std::string texte = texte::utf8_lossy(lecture.octets);
    std::string_view reste = texte;
    while (!reste.empty()) {
        const auto saut = reste.find('\n');
        std::string_view ligne = reste.substr(0, saut);
        // A last line without a line feed is still read. Without the npos case, npos + 1 would
        // wrap to 0 and the loop would never end.
        reste = saut == std::string_view::npos ? std::string_view() : reste.substr(saut + 1);
        if (ligne.ends_with('\r')) {
            ligne.remove_suffix(1);
        }
        if (auto document = ligne_log_live(ligne)) {
            sortie.push_back(std::move(*document));
        }
    }
}

} // namespace

std::optional<DocumentCharge> ligne_log_live(std::string_view ligne) {
    const auto marque = ligne.find(MARQUE);
    // The fixed slices below reach up to character 19, so a shorter line is refused before any is
    // cut.
    if (marque == std::string_view::npos || ligne.size() < LONGUEUR_DATE) {
        return std::nullopt;
    }
    const auto annee = champ(ligne, 0, 4);
    const auto mois = champ(ligne, 5, 2);
    const auto jour = champ(ligne, 8, 2);
    const auto heure = champ(ligne, 11, 2);
    const auto minute = champ(ligne, 14, 2);
    const auto seconde = champ(ligne, 17, 2);
    // The order matters: the fields are tested before they are dereferenced, and the month's range
    // before jours_du_mois uses it as an index.
    if (!annee || !mois || !jour || !heure || !minute || !seconde || *mois < 1 || *mois > 12 ||
        *jour < 1 || *jour > jours_du_mois(*annee, *mois) || *heure < 0 || *heure > 23 ||
        *minute < 0 || *minute > 59 || *seconde < 0 || *seconde > 59) {
        return std::nullopt;
    }
    std::string_view chemin = ligne.substr(marque + MARQUE.size());
    // Without a closing quote, find gives npos and the rest of the line is kept.
    chemin = chemin.substr(0, chemin.find('"'));

    const std::int64_t locales =
        jours_depuis_1970(*annee, *mois, *jour) * 86'400 + *heure * 3'600 + *minute * 60 + *seconde;
    // The log's time is read as local time: 10:00 with an offset of 7200 seconds becomes 08:00
    // UTC. A result before 1970 is given as 0.
    const std::int64_t quand = locales - decalage_actuel();
    return DocumentCharge{std::string(chemin), quand < 0 ? 0 : quand};
}

std::vector<DocumentCharge> derniers_sets_live() {
    return derniers_sets_live(chemins::dossier_personnel());
}

// Documents come in the order the folders are listed and the lines read, neither sorted by time
// nor freed of duplicates.
std::vector<DocumentCharge> derniers_sets_live(const std::optional<fs::path>& dossier_personnel) {
    std::vector<DocumentCharge> documents;
    if (!dossier_personnel) {
        return documents;
    }
    std::error_code erreur;
    fs::directory_iterator versions(*dossier_personnel / PREFERENCES, erreur);
    for (; !erreur && versions != fs::directory_iterator(); versions.increment(erreur)) {
        // Each version folder has its own error, so one that cannot be listed does not stop the
        // others.
        std::error_code erreur_version;
        fs::directory_iterator fichiers(versions->path(), erreur_version);
        for (; !erreur_version && fichiers != fs::directory_iterator();
             fichiers.increment(erreur_version)) {
            const std::string nom = texte::utf8_lossy(fichiers->path().filename().native());
            if (nom.starts_with("Log")) {
                lire_journal(fichiers->path(), documents);
            }
        }
    }
    return documents;
}

} // namespace velk::miroir
