// The set the site loaded, and which of its songs Live plays.

#include "live/ableton.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "etat/empreinte.hpp"
#include "etat/journal.hpp"
#include "etat/registre.hpp"
#include "etat/texte.hpp"
#include "live/live.hpp"
#include "live/logiciels.hpp"
#include "miroir/englobante.hpp"

namespace velk::ableton {

namespace {

// morceaux is read and replaced only under verrou, and readers get copies, so no pointer into it
// leaves the lock.
struct SetDuSite {
    std::mutex verrou;
    std::vector<MorceauSet> morceaux;
};

SetDuSite& set_du_site() {
    static SetDuSite set;
    return set;
}

char en_minuscule(char c) {
    // ASCII only and independent of the locale; other bytes, UTF-8 ones included, pass unchanged.
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The text of the name's first "[velk:…]" tag (the prefix in any case), trimmed; nothing
// without one, without its "]", or when it is empty.
std::optional<std::string> balise(std::string_view nom) {
    constexpr std::string_view DEBUT = "[velk:";
    for (std::size_t i = 0; i + DEBUT.size() <= nom.size(); ++i) {
        bool egal = true;
        for (std::size_t j = 0; j < DEBUT.size() && egal; ++j) {
            egal = en_minuscule(nom[i + j]) == DEBUT[j];
        }
        if (!egal) {
            continue;
        }
        // In "Titre [VELK: 42 ]" the rest is " 42 ]" and the result "42". The first tag decides:
        // when it is empty, no later one is looked for.
        const auto reste = nom.substr(i + DEBUT.size());
        const auto fin = reste.find(']');
        if (fin == std::string_view::npos) {
            return std::nullopt;
        }
        const auto texte = texte::rogner(reste.substr(0, fin));
        return texte.empty() ? std::nullopt : std::optional<std::string>(texte);
    }
    return std::nullopt;
}

// The first of the rows when they all carry its song id.
const MorceauSet* sans_doute(const std::vector<const MorceauSet*>& lignes) {
    if (lignes.empty()) {
        return nullptr;
    }
    // One song may fill several rows, and then the first will do; rows of different songs leave a
    // doubt, and nothing is returned.
    const auto& id = lignes.front()->id;
    const bool seul =
        std::all_of(lignes.begin(), lignes.end(), [&](const MorceauSet* m) { return m->id == id; });
    return seul ? lignes.front() : nullptr;
}

// The pointers lead into liste, which must stay alive and unchanged while they are used.
template <class Test>
std::vector<const MorceauSet*> lignes_ou(const std::vector<MorceauSet>& liste, Test test) {
    std::vector<const MorceauSet*> lignes;
    for (const auto& m : liste) {
        if (test(m)) {
            lignes.push_back(&m);
        }
    }
    return lignes;
}

MorceauReconnu reconnu(const MorceauSet& m, std::string par) {
    return {m.id, m.ligne, std::move(par)};
}

// Tries the rows nom_egal accepts, then those whose title stands in the name as whole words. When
// the first pass is undecided, the second still gets its chance.
std::optional<MorceauReconnu> par_nom(const std::string& nom,
                                      const std::vector<MorceauSet>& liste) {
    const std::string n = logiciels::normaliser_texte(nom);
    if (n.empty()) {
        return std::nullopt;
    }
    const auto exacts = lignes_ou(liste, [&](const MorceauSet& m) { return nom_egal(n, m.titre); });
    if (const auto* m = sans_doute(exacts)) {
        return reconnu(*m, "nom");
    }
    std::vector<std::pair<std::size_t, const MorceauSet*>> mots;
    for (const auto& m : liste) {
        if (meme_nom(n, m)) {
            mots.emplace_back(logiciels::normaliser_texte(m.titre).size(), &m);
        }
    }
    // Only the longest titles stay, since a short one may be part of a longer: in "nuit blanche
    // live", "nuit blanche" (12) puts aside "nuit" (4).
    std::size_t plus_long = 0;
    for (const auto& [taille, m] : mots) {
        plus_long = std::max(plus_long, taille);
    }
    std::vector<const MorceauSet*> gardes;
    for (const auto& [taille, m] : mots) {
        if (taille == plus_long) {
            gardes.push_back(m);
        }
    }
    if (const auto* m = sans_doute(gardes)) {
        return reconnu(*m, "nom");
    }
    return std::nullopt;
}

std::optional<MorceauReconnu> par_fichier(const std::string& fichier,
                                          const std::vector<MorceauSet>& liste,
                                          const registre::Registre& registre) {
    const std::filesystem::path chemin(fichier);
    // With an error code, file_size does not throw on a missing file; the size is then passed as
    // 0.
    std::error_code erreur;
    const auto taille = std::filesystem::file_size(chemin, erreur);
    // An equal fingerprint identifies the row wherever the file lies, so the first such row is
    // taken without asking sans_doute.
    if (const auto empreinte = empreinte::calculer(chemin, erreur ? 0 : taille)) {
        for (const auto& m : liste) {
            if (m.empreinte == *empreinte) {
                return reconnu(m, "fichier");
            }
        }
    }
    std::optional<std::string> projet;
    // The enclosing project is looked up only when the registry has no entry for the file, not
    // when that entry's project is empty.
    if (const auto fiche = registre.fichiers.find(registre::cle_de(chemin));
        fiche != registre.fichiers.end()) {
        projet = fiche->second.projet;
    } else if (auto dossier = miroir::entree_englobante(registre.projets, chemin)) {
        projet = std::move(dossier->second);
    }
    // An empty project is no clue, as it could match rows that have none either.
    if (!projet || projet->empty()) {
        return std::nullopt;
    }
    const auto* m =
        sans_doute(lignes_ou(liste, [&](const MorceauSet& l) { return l.projet == *projet; }));
    return m ? std::optional(reconnu(*m, "fichier")) : std::nullopt;
}

std::optional<MorceauReconnu> par_set_ouvert(const std::string& set,
                                             const std::vector<MorceauSet>& liste,
                                             const registre::Registre& registre) {
    const auto fiche = registre.fichiers.find(set);
    if (fiche == registre.fichiers.end() || fiche->second.fichier.empty()) {
        return std::nullopt;
    }
    const auto& fichier = fiche->second.fichier;
    const auto* m =
        sans_doute(lignes_ou(liste, [&](const MorceauSet& l) { return l.session == fichier; }));
    return m ? std::optional(reconnu(*m, "session")) : std::nullopt;
}

// The key of what the match depends on; a clip file's text is marked so that none differs
// from every path.
std::string cle_de_changement(const MorceauLive& m, std::size_t taille_liste) {
    std::string noms;
    for (std::size_t i = 0; i < m.noms.size(); ++i) {
        noms += (i ? "|" : "") + m.noms[i];
    }
    // A scene at index 3 with names "A" and "B", no file and 12 rows gives "scene:3:A|B:-#12".
    // With the row count in the key, a list of another length brings a new match.
    return fmt::format("{}:{}:{}:{}#{}", m.genre, m.index, noms,
                       m.fichier ? "=" + *m.fichier : std::string("-"), taille_liste);
}

std::optional<std::string> set_ouvert_par_live() {
    const auto document = live::document_en_cours();
    if (const auto* ouvert = std::get_if<live::Ouvert>(&document)) {
        return ouvert->chemin;
    }
    return std::nullopt;
}

} // namespace

std::vector<MorceauSet> morceaux_du_set() {
    auto& set = set_du_site();
    // The copy is complete before the lock is released, so callers can match against it without
    // holding up a replacement.
    std::lock_guard garde(set.verrou);
    return set.morceaux;
}

// Lets rafraichir_morceau build its key without copying the list.
std::size_t nombre_de_morceaux() {
    auto& set = set_du_site();
    std::lock_guard garde(set.verrou);
    return set.morceaux.size();
}

// Taken by value, so a caller's copy is made before the lock and only a move happens under it.
void remplacer_morceaux_du_set(std::vector<MorceauSet> morceaux) {
    auto& set = set_du_site();
    std::lock_guard garde(set.verrou);
    set.morceaux = std::move(morceaux);
}

// True for a plain song name: neither a section, which has the separator, nor a pause.
bool nom_avant_point_median(std::string_view nom) {
    return nom.find(" \xC2\xB7 ") == std::string_view::npos &&
           logiciels::normaliser_texte(nom) != "pause";
}

bool nom_normalise(std::string_view normalise, std::string_view nom) {
    return logiciels::normaliser_texte(nom) == normalise;
}

bool meme_nom(std::string_view normalise, const MorceauSet& morceau) {
    const std::string t = logiciels::normaliser_texte(morceau.titre);
    if (t.empty()) {
        return false;
    }
    // The added spaces make only whole words match: "nuit" is found in "belle nuit" but not in
    // "minuit".
    return fmt::format(" {} ", normalise).find(fmt::format(" {} ", t)) != std::string::npos;
}

// Clues are tried in turn, tag, name, file, then open set, and the first that settles on a row
// wins. All names are searched for a tag before any is compared with a title, and a tag that fits
// no row leaves the decision to the next clue.
std::optional<MorceauReconnu>
reconnaitre(const MorceauLive& morceau, const std::vector<MorceauSet>& liste,
            const registre::Registre& registre,
            const std::function<std::optional<std::string>()>& set_ouvert) {
    for (const auto& nom : morceau.noms) {
        const auto b = balise(nom);
        if (!b) {
            continue;
        }
        for (const auto& m : liste) {
            if (m.id == *b || m.ligne == *b) {
                return reconnu(m, "balise");
            }
        }
    }
    for (const auto& nom : morceau.noms) {
        if (auto r = par_nom(nom, liste)) {
            return r;
        }
    }
    if (morceau.fichier) {
        if (auto r = par_fichier(*morceau.fichier, liste, registre)) {
            return r;
        }
    }
    // Called only when the song's own clues have failed, since this one gives the same row for
    // every song of that set. The function may be empty.
    if (set_ouvert) {
        if (const auto set = set_ouvert()) {
            return par_set_ouvert(*set, liste, registre);
        }
    }
    return std::nullopt;
}

void rafraichir_morceau(app::Appli& appli, EcouteLive& ecoute, const MorceauLive& morceau) {
    auto cle = cle_de_changement(morceau, nombre_de_morceaux());
    // Position pushes come up to about 30 times a second during playback, while a match may read
    // files, so an unchanged key ends here.
    if (cle == ecoute.cle) {
        return;
    }
    // Stored before matching, so a song that is not recognised is not tried again at every push.
    ecoute.cle = std::move(cle);
    const auto liste = morceaux_du_set();
    const auto instantane = registre::lire(appli);
    ecoute.morceau = reconnaitre(morceau, liste, *instantane, set_ouvert_par_live);

    std::string resultat = "pas sûr";
    if (ecoute.morceau) {
        // The match holds no title, so its row is looked up again by id for the log.
        const auto ligne = std::find_if(liste.begin(), liste.end(), [&](const MorceauSet& m) {
            return m.id == ecoute.morceau->id;
        });
        resultat = fmt::format("{} (par {})", ligne != liste.end() ? ligne->titre : "?",
                               ecoute.morceau->par);
    }
    journal::noter(appli, fmt::format("ableton : {} « {} » → {}", morceau.genre,
                                      morceau.noms.empty() ? "" : morceau.noms.front(), resultat));
}

} // namespace velk::ableton
