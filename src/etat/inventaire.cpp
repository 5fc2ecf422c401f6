/*
 * Reads folder trees and sorts what they hold into audio files, plain sub-folders and session
 * folders, from which projects and their artists are deduced. classer_dossier builds the inventory
 * of one folder from a Listage, and trouver_projets and parcourir_sessions recurse over its plain
 * sub-folders with a depth limit. Session folders are not entered by those walks; taille_dossier
 * only sums their bytes, with a recursion of its own. Two states are shared: a process-wide
 * refusal function behind a mutex, and a thread-local pointer to the innermost Borne, which
 * Listage::suivant consults at each step.
 */
#include "etat/inventaire.hpp"

#include "etat/chemins.hpp"
#include "etat/registre_parcours.hpp"
#include "etat/session_dossier.hpp"
#include "etat/texte.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <string_view>
#include <utility>

namespace velk::inventaire {

namespace {

std::mutex& verrou_refus() {
    static std::mutex verrou;
    return verrou;
}

// Read or replaced only with verrou_refus held; the reference returned must not be used after the
// lock is released.
std::function<bool(const std::filesystem::path&)>& refus() {
    static std::function<bool(const std::filesystem::path&)> fonction;
    return fonction;
}

// The function runs while the lock is held, and the mutex is not recursive: it must not itself
// open a Listage, call taille_dossier or install another refusal, or the thread would block on
// itself.
bool refuse(const std::filesystem::path& dossier) {
    std::lock_guard verrou(verrou_refus());
    return refus() && refus()(dossier);
}

bool refus_actif() {
    std::lock_guard verrou(verrou_refus());
    return static_cast<bool>(refus());
}

Genre genre_de(plateforme::Nature nature) {
    switch (nature) {
    case plateforme::Nature::fichier:
        return Genre::fichier;
    case plateforme::Nature::dossier:
        return Genre::dossier;
    case plateforme::Nature::lien:
        return Genre::lien;
    case plateforme::Nature::autre:
        break;
    }
    return Genre::autre;
}

// The entry itself, links not followed; nothing when it cannot be read.
std::optional<Genre> genre_de(const plateforme::LectureDossier& lecture,
                              const plateforme::EntreeDossier& entree) {
    if (entree.nature) {
        return genre_de(*entree.nature);
    }
    // Some file systems do not fill the type in: ask for the entry itself.
    const auto fiche = lecture.examiner(entree.nom, plateforme::Liens::non_suivis);
    // Nothing means unreadable, which suivant skips; Genre::autre is a readable entry of another
    // kind, which it does return.
    if (!fiche) {
        return std::nullopt;
    }
    return genre_de(fiche->nature);
}

// Only A to Z are folded, so "AUDIO FILES" equals "Audio Files" but "É" differs from "é". The size
// test comes first because std::equal is given no end for b.
bool egal_ascii_sans_casse(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto bas = [](char c) {
                   return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
               };
               return bas(x) == bas(y);
           });
}

bool extension_de_paquet(std::string_view extension) {
    static constexpr std::array<std::string_view, 8> PAQUETS = {
        "logicx", "band", "ptx", "als", "cpr", "rpp-bak", "bwproject", "song"};
    return std::find(PAQUETS.begin(), PAQUETS.end(), extension) != PAQUETS.end();
}

// The whole name must match, so "mix final" is not generic. Entries must be lower-case, and the
// array size must match their number: a missing one would be an empty view, equal to an empty
// name.
bool nom_generique(std::string_view nom) {
    static constexpr std::array<std::string_view, 29> GENERIQUES = {
        "exports",   "export",  "bounces", "bounced files",
        "mix",       "mixes",   "mixdown", "masters",
        "master",    "stems",   "audio",   "audio files",
        "wav",       "wavs",    "mp3",     "instrumentales",
        "instrus",   "voix",    "prises",  "takes",
        "rushes",    "samples", "rendus",  "final",
        "finals",    "v1",      "v2",      "v3",
        "brouillons"};
    const std::string minuscule = texte::minuscules(nom);
    return std::find(GENERIQUES.begin(), GENERIQUES.end(), minuscule) != GENERIQUES.end();
}

// "2024-03-12" has 8 digits and 2 other characters, so it is a date; "2024-03-12 mix" has 6 others
// and is not. An accented letter counts once, through its lead byte.
bool nom_date(std::string_view nom) {
    std::size_t chiffres = 0;
    std::size_t autres = 0;
    for (std::size_t i = 0; i < nom.size(); ++i) {
        const auto c = static_cast<unsigned char>(nom[i]);
        if (c >= '0' && c <= '9') {
            ++chiffres;
        } else if ((c & 0xC0) != 0x80) { // count characters, not bytes
            ++autres;
        }
    }
    return chiffres >= 6 && autres <= 4;
}

// One entry read at a time through the whole walk: its name keeps its room from one entry to the
// next, and each name is done with before the walk goes down.
std::uint64_t somme_sous(plateforme::LectureDossier& lecture, std::string& chemin,
                         plateforme::EntreeDossier& entree) {
    // The path serves only the refusal test, so its text is built only when a refusal is
    // installed.
    const bool avec_chemin = refus_actif();
    std::uint64_t somme = 0;
    while (lecture.suivante(entree)) {
        const auto genre = genre_de(lecture, entree);
        if (genre == Genre::dossier) {
            // chemin is shared by the whole recursion: each way out of this branch cuts it back to
            // this length, or the next entry's path would start inside the previous sub-folder.
            const std::size_t longueur = chemin.size();
            if (avec_chemin) {
                chemin += '/';
                chemin += entree.nom;
                if (refuse(chemin)) {
                    chemin.resize(longueur);
                    continue;
                }
            }
            // By name, never through a link.
            if (auto sous = lecture.lister(entree.nom)) {
                // The recursion overwrites entree, so its name must not be used after this call.
                somme += somme_sous(*sous, chemin, entree);
            }
            chemin.resize(longueur);
        } else if (genre == Genre::fichier) {
            const auto fiche = lecture.examiner(entree.nom, plateforme::Liens::non_suivis);
            // The kind is checked again because the entry may have been replaced since it was
            // listed. Sizes are added per name, so a file with two hard links below the folder
            // counts twice.
            if (fiche && fiche->fichier()) {
                somme += fiche->taille;
            }
        }
    }
    return somme;
}

} // namespace

void refuser_pour_essai(std::function<bool(const std::filesystem::path&)> fonction) {
    std::lock_guard verrou(verrou_refus());
    refus() = std::move(fonction);
}

std::optional<Listage> Listage::ouvrir(const std::filesystem::path& dossier) {
    if (refuse(dossier)) {
        return std::nullopt;
    }
    auto lecture = plateforme::LectureDossier::ouvrir(dossier);
    if (!lecture) {
        return std::nullopt;
    }
    return Listage(std::move(*lecture), dossier);
}

std::filesystem::path Listage::chemin_de(const Entree& entree) const {
    // One string built in place, then moved into the path: `dossier_ / nom` would copy the
    // folder's path with its list of components for every entry.
    const std::string& dossier = dossier_.native();
    std::string texte;
    texte.reserve(dossier.size() + 1 + entree.nom.size());
    texte = dossier;
    // The root already ends with a slash: "/" and "a" give "/a", not "//a". An empty folder path
    // gives the bare name.
    if (!texte.empty() && texte.back() != '/') {
        texte += '/';
    }
    texte += entree.nom;
    return std::filesystem::path(std::move(texte));
}

bool Listage::mene_a_un_dossier(const Entree& entree) const {
    if (entree.genre == Genre::dossier) {
        return true;
    }
    if (entree.genre != Genre::lien) {
        return false;
    }
    const auto fiche = lecture_.examiner(entree.nom);
    return fiche && fiche->dossier();
}

std::optional<Listage::Taille> Listage::taille_de(const Entree& entree) const {
    const auto fiche = lecture_.examiner(entree.nom);
    if (!fiche) {
        return std::nullopt;
    }
    // A negative time cast to unsigned would become a date in the far future, hence the 0.
    return Taille{fiche->taille,
                  fiche->modifie < 0 ? 0 : static_cast<std::uint64_t>(fiche->modifie)};
}

namespace {
// Null when no bound is alive on this thread; a walk on another thread is not limited by it.
thread_local Borne* borne_active = nullptr;
} // namespace

// precedente_ takes the outer bound before the body replaces it. Bounds must therefore end in
// reverse order of creation, on the thread that made them. Entries counted by an inner bound are
// not added to the outer one.
Borne::Borne(std::uint64_t entrees_max, std::chrono::steady_clock::duration duree)
    : entrees_max_(entrees_max), limite_(std::chrono::steady_clock::now() + duree),
      precedente_(borne_active) {
    borne_active = this;
}

Borne::~Borne() {
    borne_active = precedente_;
}

bool Borne::atteinte() {
    // The first reason found stays: a bound stopped by its entries does not turn into a time stop
    // later.
    if (arret_ == Arret::aucun && std::chrono::steady_clock::now() >= limite_) {
        arret_ = Arret::temps;
    }
    return arret_ != Arret::aucun;
}

bool Borne::compter() {
    if (arret_ != Arret::aucun) {
        return false;
    }
    // With a maximum of 100, the 100th entry is still accepted and the 101st stops the bound.
    if (++entrees_ > entrees_max_) {
        arret_ = Arret::entrees;
        return false;
    }
    // The clock is read once every 64 entries: a listing costs more than that.
    return entrees_ % 64 != 0 || !atteinte();
}

// An empty result means either the end of the folder or a reached bound; a caller that must tell
// them apart asks Borne::arret.
std::optional<Entree> Listage::suivant() {
    if (borne_active != nullptr && borne_active->arret() != Borne::Arret::aucun) {
        return std::nullopt;
    }
    if (!commence_) {
        // Charged once per listing, even for an empty folder: under a bound of 100, a single
        // folder yields at most 98 names.
        commence_ = true;
        // The system lists "." and ".." too, which the platform's listing leaves out: a bound
        // counts them as entries read all the same.
        if (borne_active != nullptr && (!borne_active->compter() || !borne_active->compter())) {
            return std::nullopt;
        }
    }
    while (auto entree = lecture_.suivante()) {
        // Counted before the kind is known, so entries skipped as unreadable use up the bound too.
        if (borne_active != nullptr && !borne_active->compter()) {
            return std::nullopt;
        }
        const auto genre = genre_de(lecture_, *entree);
        if (!genre) {
            continue; // unreadable entry
        }
        return Entree{std::move(entree->nom), *genre};
    }
    return std::nullopt;
}

InventaireDossier classer_dossier(const std::filesystem::path& dossier) {
    InventaireDossier inventaire;
    auto listage = Listage::ouvrir(dossier);
    if (!listage) {
        return inventaire;
    }
    // All entries are gathered before any is sorted, since the session file that makes a folder a
    // companion may come after it in the system's order.
    std::vector<Entree> entrees;
    while (auto entree = registre::parcourir_hors_corbeille(*listage)) {
        entrees.push_back(std::move(*entree));
    }
    std::vector<std::string_view> compagnons;
    for (const Entree& entree : entrees) {
        if (entree.genre != Genre::fichier) {
            continue;
        }
        const auto extension = chemins::extension_du_nom(entree.nom);
        if (extension == "ptx") {
            compagnons.insert(compagnons.end(),
                              {"Audio Files", "Bounced Files", "Session File Backups"});
        } else if (extension == "als") {
            compagnons.insert(compagnons.end(), {"Samples", "Backup"});
        }
    }
    // These point into entrees, which must not grow or be reordered from here on.
    std::vector<const Entree*> audios;
    std::vector<const Entree*> dossiers;
    for (const Entree& entree : entrees) {
        if (entree.genre == Genre::dossier) {
            const auto extension = chemins::extension_du_nom(entree.nom);
            // "Audio Files" beside a .ptx file belongs to the session; without one it is a plain
            // sub-folder, and the walks enter it.
            const bool compagnon =
                texte::est_utf8(entree.nom) &&
                std::any_of(compagnons.begin(), compagnons.end(), [&](std::string_view c) {
                    return egal_ascii_sans_casse(entree.nom, c);
                });
            if ((extension && extension_de_paquet(*extension)) || compagnon) {
                auto chemin = listage->chemin_de(entree);
                // Walks the whole session folder, and must come before the path is moved into the
                // record.
                const std::uint64_t taille = taille_dossier(chemin);
                inventaire.sessions.push_back({std::move(chemin), taille});
            } else {
                dossiers.push_back(&entree);
            }
        } else if (entree.genre == Genre::fichier && chemins::est_audio_nom(entree.nom)) {
            audios.push_back(&entree);
        }
    }
    // Entries of one folder share their parent: path order is the order of their names.
    auto par_nom = [](const Entree* a, const Entree* b) { return a->nom < b->nom; };
    std::sort(audios.begin(), audios.end(), par_nom);
    std::sort(dossiers.begin(), dossiers.end(), par_nom);
    inventaire.audios.reserve(audios.size());
    for (const Entree* entree : audios) {
        inventaire.audios.push_back(listage->chemin_de(*entree));
    }
    inventaire.dossiers.reserve(dossiers.size());
    for (const Entree* entree : dossiers) {
        inventaire.dossiers.push_back(listage->chemin_de(*entree));
    }
    std::sort(inventaire.sessions.begin(), inventaire.sessions.end(),
              [](const DossierSession& a, const DossierSession& b) {
                  const int c = chemins::comparer(a.chemin, b.chemin);
                  return c != 0 ? c < 0 : a.taille < b.taille;
              });
    return inventaire;
}

// 0 stands for a folder without bytes as well as for one refused or unreadable.
std::uint64_t taille_dossier(const std::filesystem::path& dossier) {
    if (refuse(dossier)) {
        return 0;
    }
    // The folder itself may be a link: it is followed; nothing below it is.
    auto lecture = plateforme::LectureDossier::ouvrir(dossier);
    if (!lecture) {
        return 0;
    }
    std::string chemin = dossier.native();
    plateforme::EntreeDossier entree;
    return somme_sous(*lecture, chemin, entree);
}

std::vector<DossierProjet> lister_dossiers(const std::filesystem::path& racine) {
    std::vector<DossierProjet> sortie;
    trouver_projets(racine, std::nullopt, 0, sortie);
    return sortie;
}

// A project ends the descent, so none is reported inside another. Otherwise the folder's name
// becomes the artist for what lies below, replacing the one received: in root/Lune/Titre, with
// audio files only in Titre, Titre is a project of "Lune". A folder whose key is "artistes" passes
// on the artist it received.
void trouver_projets(const std::filesystem::path& dossier,
                     const std::optional<std::string>& artiste, unsigned profondeur,
                     std::vector<DossierProjet>& sortie) {
    if (profondeur > PROFONDEUR_MAX) {
        return;
    }
    const InventaireDossier inventaire = classer_dossier(dossier);
    std::optional<std::string> pour_les_sous_dossiers = artiste;
    if (profondeur == 0) {
        // The root becomes a project only through audio files of its own, never through session
        // folders, and it never gives its name as an artist.
        if (!inventaire.audios.empty()) {
            sortie.push_back({dossier, std::nullopt});
            return;
        }
    } else {
        bool projet = !inventaire.audios.empty();
        if (!projet) {
            std::vector<const std::filesystem::path*> avec_audio;
            for (const auto& sous : inventaire.dossiers) {
                if (miroir::contient_une_session(sous, profondeur + 1)) {
                    avec_audio.push_back(&sous);
                }
            }
            if (avec_audio.empty()) {
                projet = !inventaire.sessions.empty();
            } else {
                // The list is not empty here; std::all_of would be true on an empty one. A folder
                // whose retained sub-folders are "Mix" and "Stems" is one project, but a single
                // ordinary name among them makes the walk go down instead.
                projet = std::all_of(avec_audio.begin(), avec_audio.end(), [](const auto* sous) {
                    const std::string nom = chemins::nom_fichier(*sous);
                    return !nom.empty() && (nom_generique(nom) || nom_date(nom));
                });
            }
        }
        if (projet) {
            sortie.push_back({dossier, artiste});
            return;
        }
        const std::string nom = chemins::nom_fichier(dossier);
        if (texte::cle_nom(nom) != "artistes") {
            pour_les_sous_dossiers = nom;
        }
    }
    for (const auto& sous : inventaire.dossiers) {
        trouver_projets(sous, pour_les_sous_dossiers, profondeur + 1, sortie);
    }
}

// Unlike trouver_projets, goes on below a folder that holds audio files. Results are appended, a
// folder's own before those of its sub-folders, and the vectors are not cleared.
void parcourir_sessions(const std::filesystem::path& racine, const std::filesystem::path& dossier,
                        unsigned profondeur, std::vector<AudioTrouve>& audios,
                        std::vector<DossierSession>& sessions) {
    if (profondeur > PROFONDEUR_MAX) {
        return;
    }
    InventaireDossier inventaire = classer_dossier(dossier);
    std::optional<std::string> relatif;
    if (!chemins::meme_chemin(dossier, racine) && chemins::commence_par(dossier, racine)) {
        const auto tout = chemins::composants(dossier);
        // Skips as many components as the root has: for root /m, the folder /m/a/b gives "a/b".
        // Files directly in the root keep no relative folder.
        const std::size_t debut = chemins::composants(racine).size();
        std::string texte;
        for (std::size_t i = debut; i < tout.size(); ++i) {
            if (i > debut) {
                texte += '/';
            }
            texte += tout[i];
        }
        if (!texte.empty()) {
            // Only this label is converted to UTF-8; the audio's own path keeps the bytes found on
            // disk.
            relatif = texte::utf8_lossy(texte);
        }
    }
    for (auto& audio : inventaire.audios) {
        audios.push_back({std::move(audio), relatif});
    }
    for (auto& session : inventaire.sessions) {
        sessions.push_back(std::move(session));
    }
    for (const auto& sous : inventaire.dossiers) {
        parcourir_sessions(racine, sous, profondeur + 1, audios, sessions);
    }
}

} // namespace velk::inventaire
