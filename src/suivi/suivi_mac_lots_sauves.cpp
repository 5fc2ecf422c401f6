// The disk follower's batches saved across an exit ("suivi-lots.json"), and the registry put on
// disk at once after a replay's change.

#include "suivi/suivi_mac_lots_sauves.hpp"

#include <chrono>
#include <mutex>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "etat/chemins.hpp"
#include "etat/disque.hpp"
#include "etat/registre.hpp"
#include "noyau/appli.hpp"
#include "socle/runtime.hpp"

namespace velk::suivi_mac {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::string_view NOM_FICHIER = "suivi-lots.json";
// Written into the file and compared exactly on reading, so a change of layout needs a new number
// here; a file with another number is then kept aside rather than misread.
constexpr int VERSION = 1;
// A batch that keeps growing is saved again at most this often.
constexpr auto RESAUVEGARDE = std::chrono::seconds(5);

// `numero` lives in memory only: the file holds just the paths, and each batch loaded from it gets
// a fresh number.
struct LotSauve {
    std::uint64_t numero = 0;
    std::vector<fs::path> chemins;
};

// One followed folder: its open batch and its batches queued or being replayed, in order.
struct Entree {
    std::string org;
    fs::path racine;
    std::vector<fs::path> ouvert;
    // Queue order is kept by appending, and a batch leaves by its number, not by its position, so
    // replays may end in any order.
    std::vector<LotSauve> lots;
    // Put back by a replay, not yet in the watch thread's saved open batch nor in a queued one.
    std::vector<fs::path> reportes;

    bool vide() const { return ouvert.empty() && lots.empty() && reportes.empty(); }
};

// Those of `reportes` that `chemins` holds are saved there now.
void retirer_reportes(Entree& entree, const std::vector<fs::path>& chemins) {
    if (entree.reportes.empty()) {
        return;
    }
    // Paths are compared by their exact bytes here, while folders are compared with `meme_chemin`;
    // the set keeps a large batch from being scanned once per put-back path.
    std::unordered_set<std::string> tenus;
    for (const auto& c : chemins) {
        tenus.insert(c.native());
    }
    std::erase_if(entree.reportes, [&](const fs::path& c) { return tenus.contains(c.native()); });
}

// The state shared by the watch threads and the replays. `verrou` covers every other field, and
// each public function that touches the batches takes it before it calls `charger`.
struct LotsSauves {
    std::mutex verrou;
    bool lu = false;
    // The file could not be read: it is kept aside before it is first written over.
    bool abime = false;
    std::vector<Entree> entrees;
    // Next batch number, shared by all folders; it only grows during a run, so a late `lot_rejoue`
    // cannot remove another batch.
    std::uint64_t suivant = 1;
};

std::vector<fs::path> chemins_de(const json& valeur) {
    std::vector<fs::path> chemins;
    if (!valeur.is_array()) {
        return chemins;
    }
    for (const auto& c : valeur) {
        // Entries that are not strings, or are empty, are skipped one by one, so a single bad
        // entry does not cost the rest of the list.
        if (c.is_string() && !c.get_ref<const std::string&>().empty()) {
            chemins.emplace_back(velk::chemins::octets_fideles(c.get_ref<const std::string&>()));
        }
    }
    return chemins;
}

// The file of an earlier run. What cannot be read, or comes from another form of the file,
// counts as nothing saved: the start's own look at the linked projects still finds what
// changed.
void charger(app::Appli& appli, LotsSauves& etat) {
    if (etat.lu) {
        return;
    }
    // Set before the reading, whatever comes of it: a second load would append the same entries
    // again over changes made since.
    etat.lu = true;
    const auto chemin = chemin_lots_sauves(appli);
    if (!chemin) {
        return;
    }
    const auto lecture = disque::lire_fichier(*chemin);
    if (lecture.issue == disque::Lecture::Issue::absent) {
        return;
    }
    // With exceptions off, broken JSON gives a discarded value and a failed read gives null.
    // Neither is an object, so both end in the `abime` branch below, unlike an absent file, which
    // is an ordinary empty start.
    const auto racine = lecture.issue == disque::Lecture::Issue::lu
                            ? json::parse(lecture.octets, nullptr, false)
                            : json();
    if (!racine.is_object() || racine.value("version", json()) != json(VERSION) ||
        !racine.contains("racines") || !racine["racines"].is_array()) {
        etat.abime = true;
        return;
    }
    for (const auto& e : racine["racines"]) {
        if (!e.is_object() || !e.contains("racine") || !e["racine"].is_string()) {
            continue;
        }
        Entree entree;
        entree.racine =
            fs::path(chemins::octets_fideles(e["racine"].get_ref<const std::string&>()));
        if (const auto org = e.find("org"); org != e.end() && org->is_string()) {
            entree.org = org->get<std::string>();
        }
        if (const auto ouvert = e.find("ouvert"); ouvert != e.end()) {
            entree.ouvert = chemins_de(*ouvert);
        }
        if (const auto lots = e.find("lots"); lots != e.end() && lots->is_array()) {
            for (const auto& l : *lots) {
                auto chemins = chemins_de(l);
                if (!chemins.empty()) {
                    // Two batches in a fresh state take numbers 1 and 2, and the first one handed
                    // over in this run takes 3.
                    entree.lots.push_back({etat.suivant++, std::move(chemins)});
                }
            }
        }
        if (const auto reportes = e.find("reportes"); reportes != e.end()) {
            entree.reportes = chemins_de(*reportes);
        }
        if (!entree.vide()) {
            etat.entrees.push_back(std::move(entree));
        }
    }
}

// Finds the folder's entry or appends an empty one. The reference points into `entrees`, so it
// must not be used after `ecrire`, which may erase entries, nor after another entry is added.
Entree& entree_de(LotsSauves& etat, const std::string& org, const fs::path& racine) {
    for (auto& e : etat.entrees) {
        if (chemins::meme_chemin(e.racine, racine)) {
            // `lot_reporte` knows no org and passes an empty one, which must not wipe the one
            // already known.
            if (!org.empty()) {
                e.org = org;
            }
            return e;
        }
    }
    etat.entrees.push_back({org, racine, {}, {}, {}});
    return etat.entrees.back();
}

// The counterpart of `chemins_de`: what `texte_fidele` writes here, `octets_fideles` turns back
// into a path there, so the two must change together.
json en_json(const std::vector<fs::path>& chemins) {
    json liste = json::array();
    for (const auto& c : chemins) {
        liste.push_back(velk::chemins::texte_fidele(c.native()));
    }
    return liste;
}

// Under the state's lock, so that the file's order of writes is that of the changes.
void ecrire(app::Appli& appli, LotsSauves& etat) {
    std::erase_if(etat.entrees, [](const Entree& e) { return e.vide(); });
    const auto chemin = chemins::fichier_donnees(appli, NOM_FICHIER);
    if (!chemin) {
        return;
    }
    if (etat.abime) {
        // When the unreadable file cannot be kept aside, it is not overwritten: the changes stay
        // in memory, `abime` stays set, and the next write tries again.
        if (!disque::garder_illisible(appli, *chemin)) {
            return;
        }
        etat.abime = false;
    }
    json racines = json::array();
    for (const auto& e : etat.entrees) {
        json lots = json::array();
        for (const auto& l : e.lots) {
            lots.push_back(en_json(l.chemins));
        }
        racines.push_back({{"racine", chemins::texte_fidele(e.racine.native())},
                           {"org", e.org},
                           {"ouvert", en_json(e.ouvert)},
                           {"lots", std::move(lots)},
                           {"reportes", en_json(e.reportes)}});
    }
    // Each write carries the whole state, not a difference. By default `dump` throws on invalid
    // UTF-8; the replace handler substitutes such bytes instead.
    const json tout = {{"version", VERSION}, {"racines", std::move(racines)}};
    (void)disque::ecrire_suivi(appli, "suivi du Mac", *chemin,
                               tout.dump(-1, ' ', false, json::error_handler_t::replace));
}

struct Coupe {
    std::mutex verrou;
    std::function<bool(const fs::path&)> coupe;
};
Coupe& coupe_essai() {
    static Coupe c;
    return c;
}

} // namespace

std::optional<fs::path> chemin_lots_sauves(app::Appli& appli) {
    return chemins::fichier_donnees_sans_creer(appli, NOM_FICHIER);
}

// Merges in the order open batch, queued batches, put-back paths. With D open, {A, B} and {B, C}
// queued and A put back, the result is D, A, B, C.
std::vector<fs::path> reprendre_lots(app::Appli& appli, const fs::path& racine) {
    auto& etat = appli.etat<LotsSauves>();
    std::lock_guard verrou(etat.verrou);
    charger(appli, etat);
    std::vector<fs::path> repris;
    std::unordered_set<std::string> vus;
    for (auto& e : etat.entrees) {
        if (!chemins::meme_chemin(e.racine, racine)) {
            continue;
        }
        const auto prendre = [&](std::vector<fs::path>& chemins) {
            for (auto& c : chemins) {
                // A path the file names outside the folder is no change of this folder's.
                if (chemins::commence_par(c, racine) && !chemins::meme_chemin(c, racine) &&
                    vus.insert(c.native()).second) {
                    repris.push_back(std::move(c));
                }
            }
        };
        prendre(e.ouvert);
        for (auto& l : e.lots) {
            prendre(l.chemins);
        }
        prendre(e.reportes);
        e.reportes.clear();
        // Nothing is written here: the file already names them, and keeps them until the watch
        // thread saves its first batch or hands it over.
        e.ouvert = repris;
        // The numbers of these batches go with them, so a later `lot_rejoue` for one finds
        // nothing. This must therefore run before the folder's new batches are handed over.
        e.lots.clear();
    }
    return repris;
}

LotOuvertSauve::LotOuvertSauve(app::Appli& appli, std::string org, fs::path racine)
    : appli_(appli), org_(std::move(org)), racine_(std::move(racine)) {}

void LotOuvertSauve::tenir(const std::vector<fs::path>& chemins) {
    // The size alone tells whether the batch changed, which holds only because its paths never
    // shrink before `fermer`. An empty batch not yet saved also stops here.
    if (chemins.size() == sauves_) {
        return;
    }
    const auto maintenant = socle::horloge::maintenant();
    // The first save is immediate. After one at 0 s with 3 paths, a call at 2 s with 10 is skipped
    // and one at 6 s saves them all; no timer is set, so the caller has to call again.
    if (sauves_ != 0 && maintenant - quand_ < RESAUVEGARDE) {
        return;
    }
    auto& etat = appli_.etat<LotsSauves>();
    std::lock_guard verrou(etat.verrou);
    charger(appli_, etat);
    auto& entree = entree_de(etat, org_, racine_);
    entree.ouvert = chemins;
    retirer_reportes(entree, chemins);
    ecrire(appli_, etat);
    sauves_ = chemins.size();
    quand_ = maintenant;
}

void LotOuvertSauve::fermer() {
    sauves_ = 0;
    auto& etat = appli_.etat<LotsSauves>();
    std::lock_guard verrou(etat.verrou);
    charger(appli_, etat);
    auto& entree = entree_de(etat, org_, racine_);
    // After `lot_confie` the open batch is already empty, so the file is not written again; only
    // an empty entry that `entree_de` may just have added is dropped.
    if (entree.ouvert.empty()) {
        std::erase_if(etat.entrees, [](const Entree& e) { return e.vide(); });
        return;
    }
    entree.ouvert.clear();
    ecrire(appli_, etat);
}

std::uint64_t lot_confie(app::Appli& appli, const std::string& org, const fs::path& racine,
                         const std::vector<fs::path>& chemins) {
    auto& etat = appli.etat<LotsSauves>();
    std::lock_guard verrou(etat.verrou);
    charger(appli, etat);
    auto& entree = entree_de(etat, org, racine);
    const auto numero = etat.suivant++;
    entree.lots.push_back({numero, chemins});
    // Queued and no longer open in the same write, so no state of the file lacks these paths
    // between the two.
    entree.ouvert.clear();
    retirer_reportes(entree, chemins);
    ecrire(appli, etat);
    return numero;
}

// A replay that puts paths back should call this before `lot_rejoue` for its own batch; otherwise
// an exit between the two writes would leave them named nowhere.
void lot_reporte(app::Appli& appli, const fs::path& racine, const std::vector<fs::path>& chemins) {
    if (chemins.empty()) {
        return;
    }
    auto& etat = appli.etat<LotsSauves>();
    std::lock_guard verrou(etat.verrou);
    charger(appli, etat);
    auto& entree = entree_de(etat, {}, racine);
    std::unordered_set<std::string> deja;
    for (const auto& c : entree.reportes) {
        deja.insert(c.native());
    }
    for (const auto& c : chemins) {
        if (deja.insert(c.native()).second) {
            entree.reportes.push_back(c);
        }
    }
    ecrire(appli, etat);
}

void lot_rejoue(app::Appli& appli, const fs::path& racine, std::uint64_t numero) {
    auto& etat = appli.etat<LotsSauves>();
    std::lock_guard verrou(etat.verrou);
    charger(appli, etat);
    for (auto& e : etat.entrees) {
        if (chemins::meme_chemin(e.racine, racine) &&
            std::erase_if(e.lots, [numero](const LotSauve& l) { return l.numero == numero; }) !=
                0) {
            ecrire(appli, etat);
            // `ecrire` may erase entries from the vector being walked, so the loop cannot go on
            // after it. An unknown folder or number writes nothing.
            return;
        }
    }
}

asio::awaitable<void> ecrire_registre_maintenant(app::Appli& appli) {
    const auto ecrivain = registre::ECRIVAIN(appli);
    if (!ecrivain) {
        co_return;
    }
    // Awaited to its end, so that what the caller writes next comes after the registry. `ecrivain`
    // is captured by copy, so the work does not lean on this coroutine's frame.
    auto ecriture = socle::bloquant([ecrivain] { registre::ecrire(*ecrivain); });
    co_await std::move(ecriture);
}

void couper_rejeu_pour_essai(std::function<bool(const fs::path&)> coupe) {
    std::lock_guard verrou(coupe_essai().verrou);
    coupe_essai().coupe = std::move(coupe);
}

bool rejeu_coupe(const fs::path& chemin) {
    std::function<bool(const fs::path&)> coupe;
    {
        // Copied under the lock and called outside it, so a slow function blocks nobody and may
        // itself replace the seam.
        std::lock_guard verrou(coupe_essai().verrou);
        coupe = coupe_essai().coupe;
    }
    return coupe && coupe(chemin);
}

} // namespace velk::suivi_mac
