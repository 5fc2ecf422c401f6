/*
 * Builds the marker file's bytes in memory, looks for folders that hold sets but have no marker,
 * and writes it there. `poser_infos_ableton_partout` drives the pass: the starting folder first,
 * then what `dossiers_de_sets` finds below it, both through `poser_infos_ableton`, with the
 * journal lines last. The disk is the state consulted between these steps, so a marker laid by one
 * is seen by the next.
 */
#include "bibliotheque/infos_ableton.hpp"

#include "etat/chemins.hpp"
#include "etat/disque.hpp"
#include "etat/inventaire.hpp"
#include "etat/journal.hpp"
#include "etat/texte.hpp"
#include "socle/systeme.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

namespace velk::bibliotheque {

namespace fs = std::filesystem;

namespace {

// The marker file in Live's own format: little-endian 32-bit numbers, one-byte lengths before
// ASCII names, texts as a 32-bit count of UTF-16 code units followed by them.
class Tampon {
public:
    void octets(std::initializer_list<unsigned char> liste) {
        for (const unsigned char o : liste) {
            texte_.push_back(static_cast<char>(o));
        }
    }
    // Lowest byte first, by shifts, so the processor's own byte order plays no part: 2'560
    // (0x0A00) becomes 00 0A 00 00.
    void u32(std::uint32_t n) {
        octets({static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)});
    }
    // The length takes one byte, so a name must stay within 255 bytes; a longer one would have its
    // length cut to the low eight bits.
    void nom_court(std::string_view nom) {
        octets({static_cast<unsigned char>(nom.size())});
        texte_ += nom;
    }
    // ASCII only: each character is one UTF-16 code unit.
    void texte_utf16(std::string_view texte) {
        // The count is in code units, not bytes: "CreationDate" is announced as 12 and followed by
        // 24 bytes. An empty text is just a zero count, four bytes.
        u32(static_cast<std::uint32_t>(texte.size()));
        for (const char c : texte) {
            octets({static_cast<unsigned char>(c), 0});
        }
    }
    // Moves the bytes out, so it comes last, once the buffer is complete.
    std::string prendre() { return std::move(texte_); }

private:
    std::string texte_;
};

// Tag written after a field's name, saying whether its value is a 32-bit number or a text.
constexpr unsigned char TYPE_NOMBRE = 0x11;
constexpr unsigned char TYPE_TEXTE = 0x14;

std::string construire_infos_ableton() {
    Tampon t;
    t.octets({0xAB, 0x1E, 0x56, 0x78, 0x05, 0x18});
    t.u32(1);
    t.nom_court("ProjectInfo");
    t.u32(1);
    t.octets({0x00});
    t.nom_court("ProjectInfo");
    const std::array<std::pair<std::string_view, unsigned char>, 6> champs = {{
        {"CreationDate", TYPE_NOMBRE},
        {"LastPackInstallationAtVersion", TYPE_TEXTE},
        {"LastPackInstallationAtBuildTag", TYPE_TEXTE},
        {"LastPackInstallationAtMaxPatcherModDate", TYPE_NOMBRE},
        {"OverwriteProtectionNumber", TYPE_NOMBRE},
        {"CreatorVersion", TYPE_TEXTE},
    }};
    t.u32(champs.size());
    for (const auto& [nom, type] : champs) {
        t.texte_utf16(nom);
        t.octets({type});
    }
    // The values carry no names, so they must follow the order and the types of `champs`.
    t.u32(1'632'445'185); // CreationDate
    t.texte_utf16("");    // LastPackInstallationAtVersion
    t.texte_utf16("");    // LastPackInstallationAtBuildTag
    t.u32(0);             // LastPackInstallationAtMaxPatcherModDate
    t.u32(2'560);         // OverwriteProtectionNumber
    t.texte_utf16("10.1.41 Build: 2021-08-09_2398148aa8");
    return t.prendre();
}

// The entry itself, links not followed; nothing when it cannot be examined.
std::optional<plateforme::Fiche> examiner(const fs::path& chemin) {
    auto etat = plateforme::examiner(chemin, plateforme::Liens::non_suivis);
    if (!etat) {
        return std::nullopt;
    }
    return *etat;
}

// Compares exactly, so the caller must lower-case the name first.
bool dossier_de_travail(std::string_view minuscule) {
    static constexpr std::array<std::string_view, 8> NOMS = {
        "backup",        "samples",
        "old versions",  "freeze files",
        "bounced files", "ableton project info",
        "audio files",   "session file backups"};
    return std::find(NOMS.begin(), NOMS.end(), minuscule) != NOMS.end();
}

// A lower-cased entry name of at least four characters ending in `fin` (".als", ".cfg").
bool finit_par(const std::string& minuscule, std::string_view fin) {
    return minuscule.ends_with(fin) && texte::nombre_caracteres(minuscule) >= 4;
}

} // namespace

std::string_view contenu_infos_ableton() {
    // Built at the first call and kept until the program ends, so the returned view stays valid.
    static const std::string contenu = construire_infos_ableton();
    return contenu;
}

bool est_set_visible(const fs::path& chemin) {
    // "x/Song.als/" names Song.als too.
    const fs::path dernier =
        chemin.has_filename() ? chemin.filename() : chemin.parent_path().filename();
    const std::string& nom = dernier.native();
    if (nom.empty() || nom.front() == '.') {
        return false;
    }
    const std::size_t point = nom.rfind('.');
    if (point == std::string::npos || point == 0) {
        return false;
    }
    // The size test comes first because `std::equal` takes its length from the extension and would
    // read past "als" on a longer one. "Song.ALS" passes, "Song.alsx" does not.
    const std::string_view extension = std::string_view(nom).substr(point + 1);
    return extension.size() == 3 &&
           std::equal(extension.begin(), extension.end(), "als", [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? static_cast<char>(a + 32) : a) == b;
           });
}

bool a_des_infos_ableton(const fs::path& dossier) {
    const fs::path infos = dossier / DOSSIER_INFOS_ABLETON;
    const auto etat = examiner(infos);
    // Covers an absent entry and one that cannot be examined alike.
    if (!etat) {
        return false;
    }
    if (!etat->dossier()) {
        return true; // a file or a link under that name is left alone
    }
    auto listage = inventaire::Listage::ouvrir(infos);
    if (!listage) {
        return false;
    }
    while (auto entree = listage->suivant()) {
        if (finit_par(texte::minuscules(texte::utf8_lossy(entree->nom)), ".cfg")) {
            return true;
        }
    }
    return false;
}

std::expected<bool, std::error_code> poser_infos_ableton(const fs::path& dossier) {
    if (a_des_infos_ableton(dossier)) {
        return false;
    }
    const fs::path infos = dossier / DOSSIER_INFOS_ABLETON;
    // Looks again, since a file or a link may have taken the name after the check above.
    if (const auto etat = examiner(infos); etat && !etat->dossier()) {
        return false;
    }
    std::error_code ec;
    // An existing folder is no error here, so a marker folder without a ".cfg" still gets its
    // file.
    fs::create_directories(infos, ec);
    if (ec) {
        return std::unexpected(ec);
    }
    // Written in place, a cut-short file would count as a marker for good.
    if (auto ecrit =
            disque::ecrire_atomique(infos / FICHIER_INFOS_ABLETON, contenu_infos_ableton());
        !ecrit) {
        return std::unexpected(ecrit.error());
    }
    return true;
}

std::vector<fs::path> dossiers_de_sets(const fs::path& depart) {
    std::vector<fs::path> trouves;
    // Each folder with whether a folder above it (up to `depart`) has a marker.
    std::vector<std::pair<fs::path, bool>> pile{{depart, false}};
    while (!pile.empty()) {
        // Moved out before the pop, so the folder stays valid while the pushes below reallocate
        // the stack.
        auto [dossier, herite] = std::move(pile.back());
        pile.pop_back();
        auto listage = inventaire::Listage::ouvrir(dossier);
        // A folder that cannot be opened is passed over with all that lies below it, and the walk
        // goes on.
        if (!listage) {
            continue;
        }
        const bool marque = a_des_infos_ableton(dossier);
        bool a_un_set = false;
        while (auto entree = listage->suivant()) {
            const std::string nom = texte::minuscules(texte::utf8_lossy(entree->nom));
            if (entree->genre != inventaire::Genre::dossier) {
                a_un_set = a_un_set || (!nom.starts_with('.') && finit_par(nom, ".als"));
                continue;
            }
            if (nom.starts_with('.') || dossier_de_travail(nom) || nom.starts_with("_exports ")) {
                continue;
            }
            // A marker is passed down: with one in A, the sets of A/B and A/B/C are not reported.
            // A set without a marker passes nothing down, so A and A/B can both be returned.
            pile.emplace_back(listage->chemin_de(*entree), marque || herite);
        }
        // `depart` itself is left out even when it holds a set; `poser_infos_ableton_partout`
        // deals with it separately.
        if (a_un_set && !marque && !herite && !chemins::meme_chemin(dossier, depart)) {
            trouves.push_back(std::move(dossier));
        }
    }
    // The stack takes the last folder pushed first, so without the sort the result would depend on
    // the listing order.
    std::sort(trouves.begin(), trouves.end(),
              [](const fs::path& a, const fs::path& b) { return chemins::comparer(a, b) < 0; });
    return trouves;
}

void poser_infos_ableton_partout(app::Appli& appli, const fs::path& dossier) {
    std::vector<fs::path> poses;
    if (auto listage = inventaire::Listage::ouvrir(dossier)) {
        bool a_un_set = false;
        while (auto entree = listage->suivant()) {
            if (est_set_visible(fs::path(entree->nom))) {
                a_un_set = true;
                break;
            }
        }
        // A failed write counts as not written: its error is dropped and no journal line is made
        // for it.
        if (a_un_set && poser_infos_ableton(dossier).value_or(false)) {
            poses.push_back(dossier);
        }
    }
    // Must run after the marker above: once `dossier` has one, the folders below inherit it and
    // this list is empty.
    for (auto& projet : dossiers_de_sets(dossier)) {
        if (poser_infos_ableton(projet).value_or(false)) {
            poses.push_back(std::move(projet));
        }
    }
    for (const auto& pose : poses) {
        journal::noter(appli,
                       fmt::format("bibliothèque : « Ableton Project Info » posé dans « {} »",
                                   chemins::texte_de(pose)));
    }
}

} // namespace velk::bibliotheque
