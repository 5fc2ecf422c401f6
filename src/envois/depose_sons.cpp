/*
 * Copies into "Samples/Imported" the sounds that a project's Live sets use from outside the
 * project. sons_importes takes the text of each set and passes it to Pieces, which cuts it at
 * every path mark; chemin_xml draws pieces until one holds a path worth importing. The references
 * from all the sets are gathered, sorted and stripped of duplicates before the first copy. The
 * sets themselves are only read, and the number returned counts the copies made by this call.
 */
#include "envois/depose.hpp"

#include "envois/depose_interne.hpp"
#include "etat/chemins.hpp"
#include "live/live.hpp"
#include "live/xml.hpp"
#include "socle/systeme.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <system_error>

namespace velk::depose {

namespace fs = std::filesystem;

namespace {

// Size of a regular file (links followed); nothing for anything else.
std::optional<std::uint64_t> taille_reguliere(const fs::path& chemin) {
    const auto etat = plateforme::examiner(chemin);
    if (!etat || !etat->fichier()) {
        return std::nullopt;
    }
    return etat->taille;
}

// Copies a regular file to a new file: a file that appeared at the target meanwhile is never
// overwritten, and a copy cut short is removed.
bool copier_vers_nouveau(const fs::path& source, const fs::path& cible) {
    // Without waiting: should the sound have been swapped for a pipe, the open does not wait for
    // a writer; the pipe is refused just after.
    plateforme::Ouverture lecture;
    lecture.sans_attente = true;
    const auto entree = plateforme::Descripteur::ouvrir(source, lecture);
    if (!entree) {
        return false;
    }
    // Examines the opened descriptor, not the path again, so the file checked is the very one that
    // will be read.
    if (const auto etat = entree->examiner(); !etat || !etat->fichier()) {
        return false;
    }
    interne::avant_placement(cible);
    plateforme::Ouverture nouveau;
    nouveau.acces = plateforme::Ouverture::Acces::ecriture;
    nouveau.creer = true;
    // Creation fails when anything already bears the name. The function then returns before the
    // clean-up below, which therefore removes only a file created here.
    nouveau.exclusif = true;
    nouveau.sans_lien = true;
    nouveau.droits = 0644;
    auto sortie = plateforme::Descripteur::ouvrir(cible, nouveau);
    if (!sortie) {
        return false;
    }
    std::array<char, 1 << 16> tampon{};
    bool bon = true;
    for (;;) {
        const auto lus = entree->lire(tampon.data(), tampon.size());
        if (!lus || *lus == 0) {
            // Zero bytes read is the normal end of the file; no value is a failed read, which
            // makes the copy bad.
            bon = lus.has_value();
            break;
        }
        if (!sortie->ecrire(tampon.data(), *lus)) {
            bon = false;
            break;
        }
    }
    // The close stands first in the condition so that it runs even after a failure. Its own
    // failure also spoils the copy.
    bon = sortie->fermer().has_value() && bon;
    if (!bon) {
        std::error_code ignoree;
        fs::remove(cible, ignoree);
    }
    return bon;
}

} // namespace

std::size_t sons_importes(const fs::path& projet) {
    return sons_importes(projet, live::BORNE_TEXTE_SET);
}

// Running it again is harmless to earlier copies: a sound found there under its name and size is
// not copied or counted twice. A project folder that cannot be opened gives 0.
std::size_t sons_importes(const fs::path& projet, std::size_t borne) {
    std::error_code ec;
    // Lists the folder itself without going down, so sets kept in sub-folders are not read.
    fs::directory_iterator it(projet, ec);
    if (ec) {
        return 0;
    }
    std::vector<fs::path> references;
    for (const fs::directory_iterator fin; it != fin; it.increment(ec)) {
        if (ec) {
            break;
        }
        if (chemins::extension_minuscule(it->path()) != "als") {
            continue;
        }
        if (const auto texte = live::texte_du_set(it->path(), borne)) {
            // The pieces are views into this text, which must outlive them.
            plugins::Pieces pieces(*texte);
            while (auto reference = plugins::chemin_xml(pieces, projet)) {
                references.push_back(std::move(*reference));
            }
        }
    }
    // Sorting has to come first, since std::unique drops only neighbours; both use the same
    // comparison, so equal paths do end up side by side.
    std::sort(references.begin(), references.end(),
              [](const fs::path& a, const fs::path& b) { return chemins::comparer(a, b) < 0; });
    references.erase(std::unique(references.begin(), references.end(),
                                 [](const fs::path& a, const fs::path& b) {
                                     return chemins::comparer(a, b) == 0;
                                 }),
                     references.end());

    const fs::path cible = projet / "Samples" / "Imported";
    std::size_t copies = 0;
    for (const auto& reference : references) {
        const auto taille = taille_reguliere(reference);
        if (!taille) {
            continue;
        }
        const std::string nom = reference.filename().string();
        const std::size_t point = nom.rfind('.');
        const std::string tige = nom.substr(0, point);
        // "a.b.wav" splits into "a.b" and ".wav"; a name without a dot keeps everything in the
        // stem and has no suffix.
        const std::string suffixe = point == std::string::npos ? "" : nom.substr(point);
        fs::path candidat = cible / nom;
        // Stops at a free name or at a file of the same size, taken as this sound already
        // imported. If "kick.wav" is held by a file of another size, "kick (2).wav" is tried, then
        // "kick (3).wav".
        for (unsigned n = 2;; ++n) {
            std::error_code ec_candidat;
            // The link itself is looked at, so a dangling link counts as a taken name.
            if (!fs::exists(fs::symlink_status(candidat, ec_candidat))) {
                break;
            }
            const auto prise = taille_reguliere(candidat);
            if (prise && *prise == *taille) {
                break;
            }
            candidat = cible / fmt::format("{} ({}){}", tige, n, suffixe);
        }
        std::error_code ec_candidat;
        if (fs::exists(fs::symlink_status(candidat, ec_candidat))) {
            continue; // already imported
        }
        std::error_code ec_dossier;
        // Made only when there is a sound to copy, so a project without outside sounds gains no
        // empty folder.
        fs::create_directories(cible, ec_dossier);
        if (!ec_dossier && copier_vers_nouveau(reference, candidat)) {
            ++copies;
        }
    }
    return copies;
}

} // namespace velk::depose

namespace velk::plugins {

namespace fs = std::filesystem;

namespace {

// Ends with the opening quote, so the text right after the mark is the path itself.
constexpr std::string_view MARQUE_CHEMIN = "<Path Value=\"";

// A sound the project should own a copy of: absolute here (a "C:\..." path written on another
// system is not), outside the project, audio, and not part of Live's own libraries.
bool a_importer(const fs::path& reference, const fs::path& projet) {
    const std::string& texte = reference.native();
    if (!texte.starts_with('/') || chemins::commence_par(reference, projet) ||
        !chemins::est_audio(reference) || texte.find(".app/") != std::string::npos) {
        return false;
    }
    // Whole components are compared: a folder named "My Core Library" does not exclude its sounds.
    const auto noms = chemins::composants(reference);
    return std::none_of(noms.begin(), noms.end(), [](std::string_view nom) {
        return nom == "Core Library" || nom == "Factory Packs";
    });
}

} // namespace

// From here on, the remaining text is either empty or starts with a mark; suivante relies on this
// when it removes the mark unseen.
Pieces::Pieces(std::string_view texte) {
    const auto debut = texte.find(MARQUE_CHEMIN);
    reste_ = debut == std::string_view::npos ? std::string_view{} : texte.substr(debut);
}

std::optional<std::string_view> Pieces::suivante() {
    if (reste_.empty()) {
        return std::nullopt;
    }
    // The mark must go first, or the search below would find this same one again.
    reste_.remove_prefix(MARQUE_CHEMIN.size());
    const auto suivant = reste_.find(MARQUE_CHEMIN);
    const auto piece = reste_.substr(0, suivant);
    reste_ = suivant == std::string_view::npos ? std::string_view{} : reste_.substr(suivant);
    return piece;
}

std::optional<fs::path> chemin_xml(Pieces& pieces, const fs::path& projet) {
    while (const auto piece = pieces.suivante()) {
        // The cut at the closing quote comes before decoding, because a quote written as an entity
        // inside the path would otherwise end it early. "/A &amp; B/kick.wav" becomes "/A &
        // B/kick.wav".
        fs::path reference(xml::decoder_entites(piece->substr(0, piece->find('"'))));
        if (a_importer(reference, projet)) {
            return reference;
        }
    }
    // Reached only when the pieces have run out, so a caller can loop until it gets nothing.
    return std::nullopt;
}

} // namespace velk::plugins
