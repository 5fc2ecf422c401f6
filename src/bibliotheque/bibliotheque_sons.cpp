/*
 * Lists, for each given set, the sounds it refers to that are found neither on disk nor among the
 * known name keys. The set's text is streamed through a reference reader, whose callback tests one
 * reference at a time and keeps only the missing names. A set appears in the result only when it
 * was read whole and at least one name is missing.
 */
#include "bibliotheque/bibliotheque.hpp"

#include "etat/texte.hpp"
#include "live/live.hpp"
#include "socle/systeme.hpp"
#include "suivi/suivi_site.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

namespace velk::bibliotheque {

namespace {

bool extension_de_son(std::string_view nom) {
    static constexpr std::array<std::string_view, 7> SONS = {"wav", "aif", "aiff", "flac",
                                                             "mp3", "m4a", "ogg"};
    const std::size_t point = nom.rfind('.');
    // A leading dot alone makes no extension: ".wav" is refused, while "Kick.01.WAV" is cut at its
    // last dot, lower-cased to "wav" and accepted.
    if (point == std::string_view::npos || point == 0) {
        return false;
    }
    const std::string extension = texte::minuscules(nom.substr(point + 1));
    return std::find(SONS.begin(), SONS.end(), extension) != SONS.end();
}

// The entry's own metadata: a link counts as present even when its target is gone.
bool present(const std::filesystem::path& chemin) {
    return plateforme::examiner(chemin, plateforme::Liens::non_suivis).has_value();
}

} // namespace

std::vector<SonsManquants> sons_du_set(const std::vector<std::filesystem::path>& sets,
                                       const std::filesystem::path& base,
                                       const std::unordered_set<std::string>& cles) {
    std::vector<SonsManquants> sortie;
    for (const auto& set : sets) {
        // The references are tested as the text streams by; only the missing names are kept.
        SonsManquants manquants{set, {}};
        std::unordered_set<std::string> deja;
        suivi_site::LecteurReferences references(
            [&](suivi_site::ReferenceSet reference) {
                if (!extension_de_son(reference.nom)) {
                    return;
                }
                // Relative references are resolved against the one `base` given for all the sets,
                // not against each set's own folder.
                if (reference.relatif && present(base / *reference.relatif)) {
                    return;
                }
                if (reference.absolu && present(*reference.absolu)) {
                    return;
                }
                // `cles` must hold keys built by `texte::cle_nom`, otherwise sounds known under
                // another path would be listed as missing.
                if (cles.contains(texte::cle_nom(reference.nom))) {
                    return;
                }
                // `insert` copies the name, so it can still be moved into the list on the next
                // line.
                if (deja.insert(reference.nom).second) {
                    manquants.noms.push_back(std::move(reference.nom));
                }
            },
            live::BORNE_TEXTE_SET);
        const bool lu = live::lire_set(set, [&](std::string_view morceau) {
            references.ajouter(morceau);
            return true;
        });
        if (!lu) {
            continue; // a set that cannot be read whole is skipped, whatever it named so far
        }
        references.terminer();
        if (!manquants.noms.empty()) {
            sortie.push_back(std::move(manquants));
        }
    }
    return sortie;
}

} // namespace velk::bibliotheque
