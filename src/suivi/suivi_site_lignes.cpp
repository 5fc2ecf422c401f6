/*
 * Turns the service's journal rows into events, and extracts the file references from a set's XML
 * text without building a document tree. The text may arrive in pieces: `ajouter` scans each one
 * for FileRef tags, the block in progress is gathered in `bloc_`, and a possible tag cut at the
 * end of a piece waits in `attente_`. Each finished block is reduced to a ReferenceSet and handed
 * to the callback at once. `terminer` must follow the last piece, or a pending block is lost.
 */
#include "suivi/suivi_site.hpp"

#include <algorithm>
#include <utility>

#include "etat/chemins.hpp"
#include "etat/json.hpp"
#include "live/xml.hpp"

namespace velk::suivi_site {

namespace {

// The value after the first `marque` of `texte`: up to the next double quote, or up to the next
// `marque` when no quote comes first; decoded; nothing when absent or empty.
std::optional<std::string> valeur_apres(std::string_view texte, std::string_view marque) {
    const std::size_t place = texte.find(marque);
    if (place == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view reste = texte.substr(place + marque.size());
    const std::size_t guillemet = reste.find('"');
    const std::size_t prochaine = reste.find(marque);
    // npos is the largest size, so the minimum picks whichever mark exists, and the whole
    // remainder when neither does. An unclosed quote therefore cannot swallow the next value of
    // the same kind.
    const std::string_view brute = reste.substr(0, std::min(guillemet, prochaine));
    std::string valeur = xml::decoder_entites(brute);
    if (valeur.empty()) {
        return std::nullopt;
    }
    return valeur;
}

} // namespace

std::vector<EvenementProjet> lignes_evenements(const nlohmann::json& lignes) {
    std::vector<EvenementProjet> sortie;
    if (!lignes.is_array()) {
        return sortie;
    }
    for (const nlohmann::json& ligne : lignes) {
        const auto id = json::entier_positif(ligne, "id");
        auto objet = json::texte(ligne, "objet");
        auto action = json::texte(ligne, "action");
        // Identifier, object and action are required, and a row without one of them is skipped
        // alone. A missing "objet_id" becomes an empty string, while a missing "project_id" stays
        // absent.
        if (!id || !objet || !action) {
            continue;
        }
        sortie.push_back({*id, json::texte(ligne, "project_id"), std::move(*objet),
                          json::texte(ligne, "objet_id").value_or(""), std::move(*action),
                          json::membre(ligne, "avant"), json::membre(ligne, "apres")});
    }
    return sortie;
}

namespace {

constexpr std::string_view DEBUT_BLOC = "<FileRef>";
constexpr std::string_view FIN_BLOC = "</FileRef>";
constexpr std::size_t SEUIL_BLOC = 1u << 20;

std::optional<ReferenceSet> reference_du_bloc(std::string_view bloc) {
    ReferenceSet reference;
    // The leading "<" in the marks matters: without it, the search for Path would also match
    // inside RelativePath.
    reference.relatif = valeur_apres(bloc, "<RelativePath Value=\"");
    reference.absolu = valeur_apres(bloc, "<Path Value=\"");
    if (!reference.relatif && !reference.absolu) {
        return std::nullopt;
    }
    // The relative path wins when both exist, but only for the name; both are kept in the
    // reference. "Samples/Kick.wav" gives the name "Kick.wav", and a path ending in "/", "." or
    // ".." names no file, so the block is dropped.
    const std::filesystem::path choisi(reference.relatif ? *reference.relatif : *reference.absolu);
    const auto parties = chemins::composants(choisi);
    if (parties.empty() || parties.back() == "/" || parties.back() == "." ||
        parties.back() == "..") {
        return std::nullopt;
    }
    reference.nom = chemins::texte_de(std::filesystem::path(std::string(parties.back())));
    return reference;
}

} // namespace

// `taille_max` is a size to reserve for a large block, not a limit: longer text is still accepted.
LecteurReferences::LecteurReferences(std::function<void(ReferenceSet)> recevoir,
                                     std::size_t taille_max)
    : recevoir_(std::move(recevoir)), taille_max_(taille_max) {}

void LecteurReferences::garder(std::string_view morceau) {
    if (!dans_bloc_ || morceau.empty()) {
        return;
    }
    // Small blocks grow as the string sees fit. Once one must grow past 1 MiB (1 << 20 bytes), the
    // expected maximum is reserved in one step, which avoids repeated reallocation and copying of
    // a large buffer.
    if (bloc_.size() + morceau.size() > bloc_.capacity() &&
        bloc_.size() + morceau.size() > SEUIL_BLOC) {
        bloc_.reserve(std::max(taille_max_, bloc_.size() + morceau.size()));
    }
    bloc_.append(morceau);
}

void LecteurReferences::finir_bloc() {
    if (auto reference = reference_du_bloc(bloc_)) {
        recevoir_(std::move(*reference));
    }
    bloc_.clear();
    // `clear` keeps the capacity for the next block, which suits small ones; a buffer grown past
    // the threshold is offered back.
    if (bloc_.capacity() > SEUIL_BLOC) {
        bloc_.shrink_to_fit();
    }
}

// Each "<" is looked at once: a block begins after "<FileRef>" and ends at the next "</FileRef>"
// or "<FileRef>", whichever comes first (neither tag can overlap the other).
void LecteurReferences::analyser(std::string_view v, bool fin) {
    std::size_t garde_depuis = 0; // the block's text not yet kept starts here
    for (std::size_t i = 0;;) {
        const std::size_t chevron = v.find('<', i);
        if (chevron == std::string_view::npos) {
            garder(v.substr(garde_depuis));
            return;
        }
        const std::string_view reste = v.substr(chevron);
        // True only when the piece ends inside what may be a tag: "<Fil" at the very end waits,
        // while "<FileRef Id" matches neither tag and is plain text. At most nine bytes are held
        // over, one less than the closing tag.
        const bool coupe = (reste.size() < DEBUT_BLOC.size() && DEBUT_BLOC.starts_with(reste)) ||
                           (reste.size() < FIN_BLOC.size() && FIN_BLOC.starts_with(reste));
        if (!fin && coupe) {
            // Maybe a tag cut by the end of the piece: decided with the next one.
            garder(v.substr(garde_depuis, chevron - garde_depuis));
            attente_.assign(reste);
            return;
        }
        if (reste.starts_with(DEBUT_BLOC)) {
            // An opening tag inside a block ends that block first, so a missing closing tag does
            // not merge two references.
            if (dans_bloc_) {
                garder(v.substr(garde_depuis, chevron - garde_depuis));
                finir_bloc();
            }
            dans_bloc_ = true;
            i = garde_depuis = chevron + DEBUT_BLOC.size();
        } else if (dans_bloc_ && reste.starts_with(FIN_BLOC)) {
            garder(v.substr(garde_depuis, chevron - garde_depuis));
            finir_bloc();
            dans_bloc_ = false;
            i = garde_depuis = chevron + FIN_BLOC.size();
        } else {
            // Some other tag: the search moves on, but `garde_depuis` stays, so its text is still
            // kept with the block.
            i = chevron + 1;
        }
    }
}

void LecteurReferences::ajouter(std::string_view morceau) {
    if (attente_.empty()) {
        analyser(morceau, false);
        return;
    }
    // The few bytes left over begin this piece: one copy of it, only when a tag was cut.
    std::string joint = std::move(attente_);
    // A moved-from string has no specified content, and `analyser` may store a new cut tag here,
    // so it is emptied first.
    attente_.clear();
    joint.append(morceau);
    analyser(joint, false);
}

void LecteurReferences::terminer() {
    if (!attente_.empty()) {
        const std::string reste = std::move(attente_);
        attente_.clear();
        // With no next piece to decide, the leftover is treated as ordinary text; it then joins
        // the open block, if there is one.
        analyser(reste, true);
    }
    // A block still open at the end of the text is reported like a closed one.
    if (dans_bloc_) {
        finir_bloc();
        dans_bloc_ = false;
    }
}

std::vector<ReferenceSet> fichiers_du_set(std::string_view texte) {
    std::vector<ReferenceSet> sortie;
    LecteurReferences lecteur([&](ReferenceSet r) { sortie.push_back(std::move(r)); },
                              texte.size());
    lecteur.ajouter(texte);
    lecteur.terminer();
    return sortie;
}

} // namespace velk::suivi_site
