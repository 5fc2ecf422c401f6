/*
 * Answers whether a folder is in use by a music program, from three sources: files held open
 * elsewhere, the set Live last loaded, and the sessions started from here. The current set is
 * found by a chain that stops at the first failure: process list, newest log, its tail, then a
 * search from the last line up. `etat_live` gathers the three sources into one value, which
 * `ouvert_dans` judges without asking the system again. The launch list is the one piece of shared
 * state, and its mutex is held for each access.
 */
#include "live/live.hpp"

#include <algorithm>
#include <fstream>
#include <mutex>

#include "etat/chemins.hpp"
#include "etat/texte.hpp"
#include "plateforme/processus.hpp"

namespace velk::live {

namespace {

namespace fs = std::filesystem;

// A log of 3,145,728 bytes is read from byte 2,097,152, so the first line kept may be cut in its
// middle.
constexpr std::streamoff QUEUE_DU_JOURNAL = 1'048'576;
constexpr std::string_view MARQUE = "Loading document \"";
constexpr std::string_view MODELES = "/User Library/Defaults/";

bool live_tourne() {
    // A process list that cannot be had counts as Live not running, hence `Absent` and not
    // `Inconnu`.
    const auto noms = plateforme::noms_de_processus();
    return noms && std::find(noms->begin(), noms->end(), "Live") != noms->end();
}

// The newest "Log.txt" of the preference folders: one with a known time beats one without, the
// later time wins, and a tie goes to the one found later.
std::optional<fs::path> journal_le_plus_recent(const fs::path& preferences) {
    std::error_code ec;
    fs::directory_iterator it(preferences, ec);
    if (ec) {
        return std::nullopt;
    }
    std::optional<fs::path> choisi;
    std::optional<fs::file_time_type> temps_choisi;
    // A failed step ends the walk but keeps the best log found so far.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        auto candidat = it->path() / "Log.txt";
        std::error_code ec_fichier;
        if (!fs::is_regular_file(fs::status(candidat, ec_fichier))) {
            continue;
        }
        const auto temps = fs::last_write_time(candidat, ec_fichier);
        const std::optional<fs::file_time_type> t =
            ec_fichier ? std::nullopt : std::optional(temps);
        // With times none, 10, 10, none in walk order, the third log is chosen: the last one has
        // no time and cannot replace a dated one.
        if (!choisi || (t && (!temps_choisi || *t >= *temps_choisi)) || (!t && !temps_choisi)) {
            choisi = std::move(candidat);
            temps_choisi = t;
        }
    }
    return choisi;
}

// The last MiB of the file, or nothing when it cannot be read.
std::optional<std::string> queue_du_fichier(const fs::path& chemin) {
    std::ifstream fichier(chemin, std::ios::binary | std::ios::ate);
    const std::streamoff taille = fichier ? static_cast<std::streamoff>(fichier.tellg()) : -1;
    if (taille < 0) {
        return std::nullopt;
    }
    const std::streamoff debut = std::max<std::streamoff>(0, taille - QUEUE_DU_JOURNAL);
    if (!fichier.seekg(debut)) {
        return std::nullopt;
    }
    std::string octets(static_cast<std::size_t>(taille - debut), '\0');
    // A file that shrank since its size was taken gives a short read, which is not `bad()`; the
    // text is then cut to the bytes really received.
    fichier.read(octets.data(), static_cast<std::streamsize>(octets.size()));
    if (fichier.bad()) {
        return std::nullopt;
    }
    octets.resize(static_cast<std::size_t>(fichier.gcount()));
    return octets;
}

// The set named by the last qualifying line, from the end.
std::optional<std::string> dernier_document(std::string_view texte) {
    std::size_t fin = texte.size();
    for (;;) {
        // `fin` is the exclusive end of the current line. Text starting with a newline brings it
        // to 0, where `fin - 1` would wrap round and search the whole text again, without end.
        const std::size_t saut = fin == 0 ? std::string_view::npos : texte.rfind('\n', fin - 1);
        const std::size_t debut = saut == std::string_view::npos ? 0 : saut + 1;
        std::string_view ligne = texte.substr(debut, fin - debut);
        if (ligne.ends_with('\r')) {
            ligne.remove_suffix(1);
        }
        if (const auto marque = ligne.find(MARQUE); marque != std::string_view::npos) {
            const auto reste = ligne.substr(marque + MARQUE.size());
            // A line with no closing quote, such as one still being written, is passed over and
            // the search goes on to older lines.
            if (const auto guillemet = reste.find('"'); guillemet != std::string_view::npos) {
                const auto chemin = reste.substr(0, guillemet);
                if (chemin.find(MODELES) == std::string_view::npos) {
                    return std::string(chemin);
                }
            }
        }
        if (saut == std::string_view::npos) {
            return std::nullopt;
        }
        fin = saut;
    }
}

// The name keys of a path's components; empty and "." components count for nothing.
std::vector<std::string> cles(const fs::path& chemin) {
    std::vector<std::string> resultat;
    for (const auto& composant : chemin) {
        const auto& nom = composant.native();
        // A trailing slash yields an empty component, so "/a/" and "/a" get the same keys. A ".."
        // stays as a component and is not resolved.
        if (nom.empty() || nom == ".") {
            continue;
        }
        resultat.push_back(texte::cle_nom(texte::utf8_lossy(nom)));
    }
    return resultat;
}

// The sessions this process started in their software; an entry goes once its process ends.
struct Lancement {
    int pid = 0;
    fs::path dossier;
};
struct Lancements {
    std::mutex verrou;
    std::vector<Lancement> liste;
};
Lancements LANCEMENTS;

std::vector<fs::path> sessions_lancees() {
    std::lock_guard verrou(LANCEMENTS.verrou);
    // Ended processes are dropped here, when the list is asked for, as nothing watches them. The
    // folders are copied so that the caller needs no lock.
    std::erase_if(LANCEMENTS.liste,
                  [](const Lancement& l) { return !plateforme::processus_vivant(l.pid); });
    std::vector<fs::path> dossiers;
    for (const auto& l : LANCEMENTS.liste) {
        dossiers.push_back(l.dossier);
    }
    return dossiers;
}

} // namespace

DocumentLive document_en_cours() {
    return document_en_cours(chemins::dossier_personnel());
}

DocumentLive document_en_cours(const std::optional<fs::path>& dossier_personnel) {
    if (!live_tourne()) {
        return Absent{};
    }
    if (!dossier_personnel) {
        return Inconnu{};
    }
    const auto journal = journal_le_plus_recent(*dossier_personnel / "Library/Preferences/Ableton");
    if (!journal) {
        return Inconnu{};
    }
    const auto octets = queue_du_fichier(*journal);
    if (!octets) {
        return Inconnu{};
    }
    if (auto chemin = dernier_document(texte::utf8_lossy(*octets))) {
        return Ouvert{std::move(*chemin)};
    }
    return Inconnu{};
}

EtatLive etat_live() {
    return etat_live(chemins::dossier_personnel());
}

EtatLive etat_live(const std::optional<fs::path>& dossier_personnel) {
    return EtatLive{plateforme::fichiers_ouverts_ailleurs(), document_en_cours(dossier_personnel),
                    sessions_lancees()};
}

void noter_lancement(int pid, const fs::path& session) {
    if (pid <= 0) {
        return;
    }
    std::lock_guard verrou(LANCEMENTS.verrou);
    // The system may give an ended process's number to a new one, so the newest launch replaces
    // the entry with that pid.
    std::erase_if(LANCEMENTS.liste, [pid](const Lancement& l) { return l.pid == pid; });
    LANCEMENTS.liste.push_back({pid, session.parent_path()});
}

bool ouvert_dans(const fs::path& dossier) {
    return ouvert_dans(etat_live(), dossier);
}

bool ouvert_dans(const EtatLive& etat, const fs::path& dossier) {
    for (const auto& ouvert : etat.ouverts) {
        if (chemin_sous(ouvert, dossier)) {
            return true;
        }
    }
    for (const auto& lance : etat.lances) {
        // Both directions count: a session in "/p/a" makes "/p" busy as well as "/p/a/sub".
        if (chemin_sous(lance, dossier) || chemin_sous(dossier, lance)) {
            return true;
        }
    }
    // An unknown set could lie in any folder, so each folder is answered as busy.
    if (std::holds_alternative<Inconnu>(etat.courant)) {
        return true;
    }
    if (const auto* ouvert = std::get_if<Ouvert>(&etat.courant)) {
        return chemin_sous(ouvert->chemin, dossier);
    }
    return false;
}

bool chemin_sous(const fs::path& chemin, const fs::path& dossier) {
    // Whole components are compared, so "/a/bc" is not inside "/a/b". The size test must come
    // before `std::equal`, which would otherwise read past the end of the shorter path.
    const auto cles_dossier = cles(dossier);
    const auto cles_chemin = cles(chemin);
    return !cles_dossier.empty() && cles_chemin.size() >= cles_dossier.size() &&
           std::equal(cles_dossier.begin(), cles_dossier.end(), cles_chemin.begin());
}

} // namespace velk::live
