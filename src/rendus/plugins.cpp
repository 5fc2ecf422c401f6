// The plug-in inventory and the plug-in references of Live sets.

#include "rendus/plugins.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "etat/chemins.hpp"
#include "etat/inventaire.hpp"
#include "etat/texte.hpp"
#include "live/live.hpp"
#include "plateforme/processus.hpp"
#include "rendus/rendu.hpp"

namespace velk::plugins {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view BLANCS = " \t\n\r\f\v";

// --- Places ---

std::mutex& verrou_lieux() {
    // A function-local static is built on first use, so the mutex exists even if another static
    // object's initialisation needs it. The same pattern holds the test places and both caches.
    static std::mutex verrou;
    return verrou;
}
// Shared state: read and written only under verrou_lieux(). Empty means that the default places
// apply.
std::optional<Lieux>& lieux_essai() {
    static std::optional<Lieux> lieux;
    return lieux;
}

// --- The two caches ---

struct Emplacement {
    std::mutex verrou;
    // Null until the first build and after poser_lieux_pour_essai. Callers receive a shared
    // pointer to a const inventory, so one still in use stays valid and unchanged when a rebuild
    // replaces it here.
    std::shared_ptr<const InventairePlugins> inventaire;
};
Emplacement& emplacement() {
    static Emplacement e;
    return e;
}

// One set's computed answer with the two values it depends on. It is reused only while both the
// file time and the inventory generation still match.
struct EntreeCache {
    // Empty when the file's time could not be read. Two empty values compare equal, so the answer
    // for such a set is cached too.
    std::optional<fs::file_time_type> modifie;
    std::uint64_t generation = 0;
    std::vector<ReferencePlugin> manquants;
};
struct CacheSets {
    // Held only for the lookup and for the store in manquants_du_set, not while a set is read and
    // parsed.
    std::mutex verrou;
    std::map<fs::path, EntreeCache> entrees;
};
CacheSets& cache_sets() {
    static CacheSets c;
    return c;
}

// --- Text helpers ---

std::vector<std::string_view> lignes(std::string_view texte) {
    // The pieces are views into the caller's text, so that text must outlive the returned vector.
    std::vector<std::string_view> sortie;
    while (!texte.empty()) {
        const auto fin = texte.find('\n');
        auto ligne = texte.substr(0, fin);
        if (ligne.ends_with('\r')) {
            ligne.remove_suffix(1);
        }
        sortie.push_back(ligne);
        // A final newline adds no empty last line, but empty lines in between are kept:
        // "a\r\n\nb\n" gives "a", "" and "b".
        texte = fin == std::string_view::npos ? std::string_view{} : texte.substr(fin + 1);
    }
    return sortie;
}

std::string_view sans_blancs(std::string_view texte) {
    return texte::rogner(texte);
}

// Counts UTF-8 characters rather than bytes by skipping continuation bytes (10xxxxxx): "é" is two
// bytes but counts as one. The length limits in present_par_nom rely on this.
std::size_t caracteres(std::string_view texte) {
    return static_cast<std::size_t>(std::count_if(texte.begin(), texte.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// Works in a single left-to-right pass, and inserted text is not searched again. `quoi` must not
// be empty, or the search position would never advance.
void remplacer_tout(std::string& texte, std::string_view quoi, std::string_view par) {
    std::string sortie;
    sortie.reserve(texte.size());
    std::size_t debut = 0;
    for (auto i = texte.find(quoi); i != std::string::npos; i = texte.find(quoi, debut)) {
        sortie.append(texte, debut, i - debut);
        sortie += par;
        debut = i + quoi.size();
    }
    sortie.append(texte, debut);
    texte = std::move(sortie);
}

// A decimal integer with an optional sign that fits in 64 signed bits.
std::optional<std::int64_t> entier(std::string_view texte) {
    bool negatif = false;
    if (!texte.empty() && (texte.front() == '+' || texte.front() == '-')) {
        negatif = texte.front() == '-';
        texte.remove_prefix(1);
    }
    if (texte.empty() ||
        !std::all_of(texte.begin(), texte.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    // Read as unsigned so that the lowest value has its magnitude.
    std::uint64_t grandeur = 0;
    const auto [fin, erreur] = std::from_chars(texte.data(), texte.data() + texte.size(), grandeur);
    // Fails on a magnitude beyond 64 unsigned bits; the signed limits are checked separately
    // below.
    if (erreur != std::errc() || fin != texte.data() + texte.size()) {
        return std::nullopt;
    }
    constexpr std::uint64_t MAX = static_cast<std::uint64_t>(INT64_MAX);
    if (negatif) {
        if (grandeur > MAX + 1) {
            return std::nullopt;
        }
        // The lowest value is returned as a constant because its magnitude, 9223372036854775808,
        // does not fit in int64_t and could not be negated after the cast.
        return grandeur == MAX + 1 ? INT64_MIN : -static_cast<std::int64_t>(grandeur);
    }
    if (grandeur > MAX) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(grandeur);
}

// --- Inventory sources ---

std::optional<std::string> sortie_outil(const std::string& programme,
                                        std::vector<std::string> arguments,
                                        std::chrono::milliseconds limite) {
    plateforme::Commande commande;
    commande.programme = programme;
    commande.arguments = std::move(arguments);
    commande.limite = limite;
    auto issue = plateforme::executer_commande(commande);
    // A tool killed at its limit counts as one that could not be started.
    if (!issue || issue->delai_depasse) {
        return std::nullopt;
    }
    return texte::utf8_lossy(issue->sortie);
}

bool extension_de_plugin(std::string_view nom) {
    const auto extension = chemins::extension_du_nom(nom);
    return extension && (*extension == "component" || *extension == "vst" || *extension == "vst3");
}

// Collects the name keys of plug-ins found in a folder and in its direct sub-folders. Keys go into
// a set, so a plug-in installed in several places or formats under one name counts once.
void dossiers_de_plugins(const fs::path& dossier, unsigned profondeur,
                         std::set<std::string>& noms) {
    auto listage = inventaire::Listage::ouvrir(dossier);
    // A folder that cannot be opened adds nothing; the other places are still read.
    if (!listage) {
        return;
    }
    while (auto entree = listage->suivant()) {
        if (extension_de_plugin(entree->nom)) {
            const std::string nom = texte::utf8_lossy(entree->nom);
            // Cuts at the last dot, so "Echo 2.1.vst3" gives the key of "Echo 2.1".
            noms.insert(cle_de_nom(std::string_view(nom).substr(0, nom.rfind('.'))));
        }
        // The first call passes 1, so the walk goes one level down, enough for
        // "VST3/Maker/Plug.vst3", and stops there.
        if (profondeur < 2 && entree->genre == inventaire::Genre::dossier) {
            dossiers_de_plugins(listage->chemin_de(*entree), profondeur + 1, noms);
        }
    }
}

// Adds what Live's database files know: plug-in names, VST3 identifiers and whether a VST2 device
// is listed. A file whose query gives no output text is skipped and the others still count.
void base_de_live(const Lieux& lieux, InventairePlugins& inv) {
    if (!lieux.base_live) {
        return;
    }
    auto listage = inventaire::Listage::ouvrir(*lieux.base_live);
    if (!listage) {
        return;
    }
    while (auto chemin = rendu::entree_suivante(*listage)) {
        if (chemin->extension() != ".db") {
            continue;
        }
        // Both queries run in one start of the tool, so names and device identifiers arrive in the
        // same text. The loops below tell them apart by the "device:" prefix.
        const auto sortie =
            sortie_outil(lieux.sqlite3,
                         {uri_base(*chemin), "select name from plugins; select dev_identifier "
                                             "from plugins"},
                         lieux.limite);
        if (!sortie) {
            continue;
        }
        // These views point into `sortie`, which has to stay alive through both loops.
        const auto toutes = lignes(*sortie);
        for (const auto ligne : toutes) {
            if (!ligne.starts_with("device:")) {
                inv.noms.insert(cle_de_nom(ligne));
            }
        }
        for (const auto ligne : toutes) {
            const auto propre = sans_blancs(ligne);
            if (propre.starts_with("device:vst3:")) {
                // Keeps what follows the last colon, in lower case: "device:vst3:x:ABCD" is stored
                // as "abcd". Lower case is needed to match the identifiers that identifiant()
                // formats.
                inv.ids_vst3.insert(texte::minuscules(propre.substr(propre.rfind(':') + 1)));
            } else if (propre.starts_with("device:vst:")) {
                inv.vst2_vu = true;
            }
        }
    }
}

// Merges three sources: the plug-in folders, the Audio Unit tool's listing and Live's database.
// Any of them may fail without stopping the others, which leaves an inventory with fewer entries
// rather than an error.
InventairePlugins construire(const Lieux& lieux) {
    InventairePlugins inv;
    for (const auto& racine : lieux.racines_plugins) {
        for (const char* sous : {"Components", "VST", "VST3"}) {
            dossiers_de_plugins(racine / sous, 1, inv.noms);
        }
    }
    if (const auto sortie = sortie_outil(lieux.auval, {"-a"}, lieux.limite)) {
        for (const auto ligne : lignes(*sortie)) {
            if (auto nom = sans_coquille_waves(ligne)) {
                inv.noms.insert(cle_de_nom(*nom));
            }
        }
    }
    base_de_live(lieux, inv);
    return inv;
}

// The set's text in one pass of the bounded reader; the gzip trailer's size, when it can be
// read, sizes the buffer at once.
std::optional<std::string> lire_texte_du_set(const fs::path& chemin) {
    std::string texte;
    {
        std::ifstream flux(chemin, std::ios::binary | std::ios::ate);
        // The stream is opened at its end, so tellg gives the file size. A file that cannot be
        // opened counts as 0 bytes and skips the size hint.
        const auto octets = flux ? static_cast<std::streamoff>(flux.tellg()) : 0;
        if (octets >= 4) {
            std::array<unsigned char, 4> fin{};
            flux.seekg(-4, std::ios::end);
            if (flux.read(reinterpret_cast<char*>(fin.data()), 4)) {
                // The trailer holds the inflated size in little-endian order: bytes 00 00 10 00
                // give 0x10 << 16, or 1,048,576. The last byte is widened before its shift because
                // shifting it by 24 could overflow an int.
                const std::size_t taille = fin[0] | (fin[1] << 8) | (fin[2] << 16) |
                                           (static_cast<std::size_t>(fin[3]) << 24);
                // gzip inflates at most about 1032 times: a trailer that claims more lies.
                const auto plafond = static_cast<std::size_t>(octets) * 1032;
                // This is only a reservation; the text still grows if the hint is too small. The
                // smallest of the three limits wins, so a 1,000-byte file reserves at most
                // 1,032,000 bytes whatever its trailer says.
                texte.reserve(std::min({taille, plafond, live::BORNE_TEXTE_SET}));
            }
        }
    }
    const bool lu = live::lire_set(chemin, [&texte](std::string_view morceau) {
        texte.append(morceau);
        return true;
    });
    // Pieces received before a failure are dropped, so a partly read set is not analysed.
    if (!lu) {
        return std::nullopt;
    }
    return texte;
}

// Ties an XML element to the format name shown to the user and to the field that holds the
// plug-in's name in that element.
struct Genre {
    std::string_view element;
    std::string_view genre;
    std::string_view champ_nom;
};
constexpr std::array<Genre, 3> GENRES = {{{"VstPluginInfo", "VST", "PlugName"},
                                          {"Vst3PluginInfo", "VST3", "Name"},
                                          {"AuPluginInfo", "AU", "Name"}}};

// The VST3 class identifier of a block, from the Uid that follows its preset when it has one.
std::string identifiant(std::string_view bloc) {
    std::size_t uid = std::string_view::npos;
    if (const auto preset = bloc.find("</Preset>"); preset != std::string_view::npos) {
        uid = bloc.find("<Uid>", preset);
    }
    // Without a preset, or without a Uid after it, the first Uid of the block is used.
    if (uid == std::string_view::npos) {
        uid = bloc.find("<Uid>");
    }
    if (uid == std::string_view::npos) {
        return {};
    }
    const auto suite = bloc.substr(uid);
    std::string hex;
    for (int n = 0; n < 4; ++n) {
        // The search starts at the chosen Uid, so fields of an earlier Uid in the block are not
        // picked up.
        const auto valeur = valeur_xml(suite, fmt::format("Fields.{}", n));
        const auto lu = valeur ? entier(*valeur) : std::nullopt;
        if (!lu) {
            return {};
        }
        // The set writes signed decimals; the cast keeps the low 32 bits, so -1 becomes "ffffffff"
        // and 1 becomes "00000001". Padding to eight digits guarantees 32 in total, which the cuts
        // below rely on.
        hex += fmt::format("{:08x}", static_cast<std::uint32_t>(*lu));
    }
    return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                       hex.substr(16, 4), hex.substr(20));
}

// The name a wrapped identifier carries: its printable bytes from the 8th (0-based) on.
std::string nom_de_identifiant(std::string_view uid) {
    // Hyphens go first because octet_hex addresses digits by pair position.
    std::string chiffres;
    std::copy_if(uid.begin(), uid.end(), std::back_inserter(chiffres),
                 [](char c) { return c != '-'; });
    std::string nom;
    std::size_t rang = 0;
    for (std::size_t i = 0; 2 * i + 1 < chiffres.size(); ++i) {
        const auto octet = octet_hex(chiffres, i);
        if (!octet) {
            continue;
        }
        // The rank advances on each decoded byte, printable or not. For
        // "00000000-0000-0000-4162-630000000000" the first eight bytes are passed over, 41 62 63
        // give "Abc" and the zero bytes are dropped.
        if (rang++ >= 8 && *octet >= 32 && *octet <= 126) {
            nom += static_cast<char>(*octet);
        }
    }
    return std::string(sans_blancs(nom));
}

// Accepts an equal key first, then a key contained in the other, in either direction: "delay"
// matches an installed "superdelay" and the reverse. The contained key needs at least four
// characters, so that very short names do not match almost anything.
bool present_par_nom(const std::string& cle, const InventairePlugins& inv) {
    if (inv.noms.contains(cle)) {
        return true;
    }
    const bool assez_long = caracteres(cle) >= 4;
    return std::any_of(inv.noms.begin(), inv.noms.end(), [&](const std::string& installe) {
        return (assez_long && installe.find(cle) != std::string::npos) ||
               (caracteres(installe) >= 4 && cle.find(installe) != std::string::npos);
    });
}

} // namespace

// --- Places ---

Lieux lieux_par_defaut() {
    Lieux lieux;
    lieux.racines_plugins.emplace_back("/Library/Audio/Plug-Ins");
    // Without a home folder only the system-wide root is searched, and base_live stays empty,
    // which makes base_de_live do nothing.
    if (const auto maison = chemins::dossier_personnel()) {
        lieux.racines_plugins.push_back(*maison / "Library/Audio/Plug-Ins");
        lieux.base_live = *maison / "Library/Application Support/Ableton/Live Database";
    }
    return lieux;
}

Lieux lieux() {
    {
        std::lock_guard verrou(verrou_lieux());
        if (lieux_essai()) {
            // Returned as a copy made under the lock, so the caller can use it after the lock is
            // released.
            return *lieux_essai();
        }
    }
    return lieux_par_defaut();
}

// The three locks are taken one after another, never nested. inventaire() takes the places' lock
// while holding its own, so nesting them here in the opposite order could deadlock.
void poser_lieux_pour_essai(std::optional<Lieux> nouveaux) {
    {
        std::lock_guard verrou(verrou_lieux());
        lieux_essai() = std::move(nouveaux);
    }
    {
        std::lock_guard verrou(emplacement().verrou);
        emplacement().inventaire.reset();
    }
    std::lock_guard verrou(cache_sets().verrou);
    // Clearing is required: with the inventory gone, generations restart at 0, and an old entry
    // with an equal number and file time would pass for current.
    cache_sets().entrees.clear();
}

// --- Names and texts ---

std::string cle_de_nom(std::string_view texte) {
    // Used for installed names and referenced names alike; both sides must go through it, or
    // present_par_nom would compare unlike forms. Removing spaces makes "Big Verb" and "BigVerb"
    // equal.
    std::string cle = texte::minuscules(texte::cle_nom(texte));
    std::erase(cle, ' ');
    return cle;
}

std::optional<std::string> valeur_xml(std::string_view xml, std::string_view champ) {
    // Matches the exact spelling, with Value as the first attribute after one space. The opening
    // "<" keeps "Name" from matching inside "PlugName".
    const std::string motif = fmt::format("<{} Value=\"", champ);
    const auto debut = xml.find(motif);
    if (debut == std::string_view::npos) {
        return std::nullopt;
    }
    const auto depart = debut + motif.size();
    const auto fin = xml.find('"', depart);
    if (fin == std::string_view::npos) {
        return std::nullopt;
    }
    std::string valeur(xml.substr(depart, fin - depart));
    // "&amp;" last, so that every reference is decoded once.
    remplacer_tout(valeur, "&quot;", "\"");
    remplacer_tout(valeur, "&apos;", "'");
    remplacer_tout(valeur, "&lt;", "<");
    remplacer_tout(valeur, "&gt;", ">");
    remplacer_tout(valeur, "&amp;", "&");
    const auto propre = sans_blancs(valeur);
    if (propre.empty()) {
        return std::nullopt;
    }
    return std::string(propre);
}

std::optional<unsigned char> octet_hex(std::string_view texte, std::size_t i) {
    if (2 * i + 1 >= texte.size()) {
        return std::nullopt;
    }
    unsigned valeur = 0;
    const char* debut = texte.data() + 2 * i;
    const auto [fin, erreur] = std::from_chars(debut, debut + 2, valeur, 16);
    // Both characters must be consumed: "4g" stops after one digit and gives nothing instead of 4.
    if (erreur != std::errc() || fin != debut + 2) {
        return std::nullopt;
    }
    return static_cast<unsigned char>(valeur);
}

// Example: "aufx abcd Efgh  -  Maker: Plug Compiled for 64 bits" loses everything up to the
// separator, then "Maker: ", then the build note, and "Plug" remains after trimming. A line
// without the separator, such as a heading, gives nothing.
std::optional<std::string> sans_coquille_waves(std::string_view ligne) {
    constexpr std::string_view SEPARATEUR = "  -  ";
    const auto place = ligne.find(SEPARATEUR);
    if (place == std::string_view::npos) {
        return std::nullopt;
    }
    auto reste = ligne.substr(place + SEPARATEUR.size());
    if (const auto deux_points = reste.find(": "); deux_points != std::string_view::npos) {
        reste = reste.substr(deux_points + 2);
    }
    if (const auto coquille = reste.find("WaveShell"); coquille != std::string_view::npos) {
        // If the shell's name comes first, nothing is left and the line is ignored.
        reste = reste.substr(0, coquille);
    }
    constexpr std::string_view COMPILE = "Compiled for 64 bits";
    while (reste.ends_with(COMPILE)) {
        reste.remove_suffix(COMPILE.size());
    }
    reste = sans_blancs(reste);
    if (reste.empty()) {
        return std::nullopt;
    }
    return std::string(reste);
}

std::string libelle(const ReferencePlugin& r) {
    const std::string label = r.note.empty() ? r.genre : fmt::format("{}, {}", r.genre, r.note);
    return r.fabricant.empty() ? fmt::format("{} ({})", r.nom, label)
                               : fmt::format("{} de {} ({})", r.nom, r.fabricant, label);
}

std::string uri_base(const fs::path& base) {
    std::string uri = "file:";
    for (const char c : base.string()) {
        const auto octet = static_cast<unsigned char>(c);
        // SQLite reads "?" and "#" as the end of the path and decodes "%HH" inside it.
        if (octet == '?' || octet == '#' || octet == '%' || octet < 0x20 || octet >= 0x7F) {
            // Non-ASCII bytes are encoded one by one, so "é" becomes "%C3%A9". A space stays as it
            // is: "/a b#1.db" gives "file:/a b%231.db?immutable=1".
            uri += fmt::format("%{:02X}", octet);
        } else {
            uri += c;
        }
    }
    // Tells SQLite that the file will not change, so it opens it without locking or looking for
    // changes.
    uri += "?immutable=1";
    return uri;
}

// --- References ---

std::set<ReferencePlugin> references_du_set(std::string_view xml) {
    std::set<ReferencePlugin> references;
    for (const auto& genre : GENRES) {
        // The trailing space keeps the search from stopping at a longer element name that begins
        // the same way.
        const std::string ouverture = fmt::format("<{} ", genre.element);
        const std::string fermeture = fmt::format("</{}>", genre.element);
        std::size_t curseur = 0;
        for (;;) {
            const auto debut = xml.find(ouverture, curseur);
            if (debut == std::string_view::npos) {
                break;
            }
            auto fin = xml.find(fermeture, debut);
            // An element without a closing tag runs to the end of the text, which also ends the
            // search for this format.
            fin = fin == std::string_view::npos ? xml.size() : fin + fermeture.size();
            const auto bloc = xml.substr(debut, fin - debut);
            // Moved before the block is examined, so the `continue` below for a nameless block
            // cannot find the same block again.
            curseur = fin;

            ReferencePlugin r;
            r.genre = genre.genre;
            if (genre.genre == "VST3") {
                r.uid = identifiant(bloc);
            }
            if (auto nom = valeur_xml(bloc, genre.champ_nom)) {
                r.nom = std::move(*nom);
            } else if (!r.uid.empty()) {
                // Only VST3 blocks can reach this, since other formats have no uid. The name is
                // decoded from the identifier, and the raw identifier is shown when that yields
                // nothing.
                r.nom = nom_de_identifiant(r.uid);
                if (r.nom.empty()) {
                    r.nom = r.uid;
                }
            } else {
                continue;
            }
            r.fabricant = valeur_xml(bloc, "Manufacturer").value_or("");
            references.insert(std::move(r));
        }
    }
    return references;
}

std::vector<ReferencePlugin> vst2_non_balaye(const std::set<ReferencePlugin>& references,
                                             const InventairePlugins& inv) {
    std::vector<ReferencePlugin> manquants;
    // Live's database counts as read once it has given at least one VST3 identifier. Otherwise its
    // silence proves nothing, and the checks below fall back to names.
    const bool base_lue = !inv.ids_vst3.empty();
    for (const auto& r : references) {
        // When the database lists no VST2 device at all, a VST2 reference is missing even if its
        // file is on disk; the note tells the user why.
        if (r.genre == "VST" && base_lue && !inv.vst2_vu) {
            auto note = r;
            note.note = NOTE_VST2;
            manquants.push_back(std::move(note));
            continue;
        }
        if (r.genre == "VST3" && base_lue && !r.uid.empty()) {
            if (!inv.ids_vst3.contains(r.uid)) {
                manquants.push_back(r);
            }
            // The identifier settles the matter, so a VST3 plug-in with a matching name but
            // another identifier still counts as missing.
            continue;
        }
        const std::string cle = cle_de_nom(r.nom);
        // A name whose key is empty cannot be compared, so it is not reported.
        if (!cle.empty() && !present_par_nom(cle, inv)) {
            manquants.push_back(r);
        }
    }
    return manquants;
}

// --- Inventory and the per-set cache ---

std::shared_ptr<const InventairePlugins> inventaire() {
    auto& e = emplacement();
    std::lock_guard verrou(e.verrou);
    // Taken before the rebuild, so the age of an inventory includes the time its tools took to
    // run.
    const auto maintenant = socle::horloge::maintenant();
    if (e.inventaire && maintenant - e.inventaire->bati <= DUREE_INVENTAIRE) {
        return e.inventaire;
    }
    auto neuf = std::make_shared<InventairePlugins>(construire(lieux()));
    if (e.inventaire) {
        const auto& avant = *e.inventaire;
        const bool meme = neuf->vst2_vu == avant.vst2_vu && neuf->noms == avant.noms &&
                          neuf->ids_vst3 == avant.ids_vst3;
        // Grows only when the content differs: a rebuild that finds the same plug-ins keeps
        // generation 3 at 3, and the per-set answers stay valid.
        neuf->generation = avant.generation + (meme ? 0 : 1);
    }
    neuf->bati = maintenant;
    e.inventaire = std::move(neuf);
    return e.inventaire;
}

std::vector<ReferencePlugin> manquants_du_set(const fs::path& set) {
    // Fetched before the cache lock is taken, so a slow rebuild does not block lookups under that
    // lock. The same snapshot serves for the comparison, the computation and the stored
    // generation.
    const auto inv = inventaire();
    std::optional<fs::file_time_type> modifie;
    {
        std::error_code erreur;
        // Read before the text: if the set is saved in between, the entry carries the older time
        // and the next call computes it again.
        const auto quand = fs::last_write_time(set, erreur);
        if (!erreur) {
            modifie = quand;
        }
    }
    auto& cache = cache_sets();
    {
        std::lock_guard verrou(cache.verrou);
        if (const auto place = cache.entrees.find(set);
            place != cache.entrees.end() && place->second.modifie == modifie &&
            place->second.generation == inv->generation) {
            return place->second.manquants;
        }
    }
    std::vector<ReferencePlugin> manquants;
    if (const auto texte = lire_texte_du_set(set)) {
        manquants = vst2_non_balaye(references_du_set(*texte), *inv);
    }
    std::lock_guard verrou(cache.verrou);
    // Two threads may compute the same set at once, and the later store replaces the earlier one.
    // An unreadable set is stored with an empty list and is not tried again until its time or the
    // generation changes.
    cache.entrees[set] = EntreeCache{modifie, inv->generation, manquants};
    return manquants;
}

} // namespace velk::plugins
