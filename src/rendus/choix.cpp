// The render choices: rendus-choix.json read once per application, written whole at each change.

#include "rendus/choix.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>

#include "etat/chemins.hpp"
#include "etat/disque.hpp"
#include "etat/json.hpp"
#include "etat/texte.hpp"
#include "noyau/appli.hpp"

namespace velk::choix {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The state shared by reads and changes. When both locks are needed, `verrou_changement` is taken
// before `verrou`; the opposite order could deadlock. `verrou` is not held while a change is
// written, so readers do not wait for that write.
struct ChoixTenus {
    std::mutex verrou;
    std::optional<ChoixRendus> choix; // nothing until the first read
    // rendus-choix.json was there but could not be read or parsed: it is kept aside before the
    // first write.
    bool illisible_a_garder = false;
    // Held from the copy to the replacement of a change, so that no change starts from a stale
    // copy.
    std::mutex verrou_changement;
};

ChoixTenus& tenus(app::Appli& appli) {
    return appli.etat<ChoixTenus>();
}

// Called with `verrou` held. The defaults are set first, so `choix` has a value on every way out
// and the file is not read again. A missing file is a normal start; a failed read or a refused
// text raises the flag that changer_choix checks.
void charger(app::Appli& appli, ChoixTenus& t) {
    t.choix = ChoixRendus{};
    const auto chemin = fichier_choix(appli);
    if (!chemin) {
        return;
    }
    const auto lecture = disque::lire_fichier(*chemin);
    if (lecture.issue == disque::Lecture::Issue::absent) {
        return;
    }
    if (lecture.issue == disque::Lecture::Issue::lu) {
        if (auto lu = lire_texte(lecture.octets)) {
            t.choix = std::move(*lu);
            return;
        }
    }
    t.illisible_a_garder = true;
}

// Accepts true and false alone: 1 or "true" is refused and `sortie` keeps its value.
bool drapeau(const json& valeur, bool& sortie) {
    if (!valeur.is_boolean()) {
        return false;
    }
    sortie = valeur.get<bool>();
    return true;
}

// The letters around a word: ASCII letters and, from U+00AA on, Unicode alphabetic characters.
bool lettre(char32_t c) {
    if (c < 0x80) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    }
    return c >= 0xAA && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

} // namespace

// One bad value rejects the whole text, so a half-read set of choices is never returned; charger
// then falls back to the defaults and marks the file as unreadable.
std::optional<ChoixRendus> lire_texte(std::string_view texte) {
    const auto valeur = velk::json::lire_strict(texte);
    if (!valeur || !valeur->is_object()) {
        return std::nullopt;
    }
    ChoixRendus choix;
    for (const auto& [cle, v] : valeur->items()) {
        if (cle == "rendre_live") {
            if (!drapeau(v, choix.rendre_live)) {
                return std::nullopt;
            }
        } else if (cle == "recopie_en_base") {
            if (!drapeau(v, choix.recopie_en_base)) {
                return std::nullopt;
            }
        } else if (cle == "projets_exclus") {
            if (!v.is_array()) {
                return std::nullopt;
            }
            for (const auto& projet : v) {
                if (!projet.is_string()) {
                    return std::nullopt;
                }
                // A project listed twice is accepted and held once, since this is a set.
                choix.projets_exclus.insert(projet.get<std::string>());
            }
        } else if (cle == "sessions") {
            if (!v.is_object()) {
                return std::nullopt;
            }
            for (const auto& [session, rendre] : v.items()) {
                if (!rendre.is_boolean()) {
                    return std::nullopt;
                }
                choix.sessions[session] = rendre.get<bool>();
            }
        }
    }
    return choix;
}

// ordered_json keeps the order of insertion, where the plain json type would sort the keys. The
// array and the object are created even when empty, so the file shows [] and {} rather than
// leaving the keys out.
std::string json_des_choix(const ChoixRendus& choix) {
    ordered_json o;
    o["rendre_live"] = choix.rendre_live;
    o["projets_exclus"] = ordered_json::array();
    for (const auto& projet : choix.projets_exclus) {
        o["projets_exclus"].push_back(projet);
    }
    o["sessions"] = ordered_json::object();
    for (const auto& [session, rendre] : choix.sessions) {
        o["sessions"][session] = rendre;
    }
    o["recopie_en_base"] = choix.recopie_en_base;
    return o.dump(2);
}

// The lock covers the first load too, so two first readers cannot both read the file. The copy
// lets the caller work without the lock.
ChoixRendus lire_choix(app::Appli& appli) {
    auto& t = tenus(appli);
    std::lock_guard v(t.verrou);
    if (!t.choix) {
        charger(appli, t);
    }
    return *t.choix;
}

std::optional<std::filesystem::path> fichier_choix(app::Appli& appli) {
    return chemins::fichier_donnees_sans_creer(appli, FICHIER_CHOIX);
}

Resultat<void> changer_choix(app::Appli& appli,
                             const std::function<void(ChoixRendus&)>& changement) {
    auto& t = tenus(appli);
    // Held until the function returns. The mutex is not recursive, so `changement` must not call
    // changer_choix or ecrire_choix; lire_choix is possible, as `verrou` is free at that point.
    std::lock_guard changement_en_cours(t.verrou_changement);
    // Also triggers the first load when nothing has been read yet, which sets
    // `illisible_a_garder`; the flag must therefore be read after this line.
    auto copie = lire_choix(appli);
    changement(copie);
    if (!fichier_choix(appli)) {
        return Echec(std::string(DOSSIER_INTROUVABLE));
    }
    // The same path, the data folder made on the way when it is not there yet.
    const auto chemin = chemins::fichier_donnees(appli, FICHIER_CHOIX);
    if (!chemin) {
        return Echec(std::string(DOSSIER_INTROUVABLE));
    }
    bool garder;
    {
        std::lock_guard v(t.verrou);
        garder = t.illisible_a_garder;
    }
    // Choices the file holds but this run could not read are never written over unkept.
    if (garder && !disque::garder_illisible(appli, *chemin)) {
        return Echec(std::string(PAS_MIS_DE_COTE));
    }
    // The disk comes before the memory: when the write fails, the held choices have not moved and
    // `copie` is dropped.
    if (auto ecrit = disque::ecrire_atomique(*chemin, json_des_choix(copie)); !ecrit) {
        return Echec(ecrit.error().message());
    }
    std::lock_guard v(t.verrou);
    // Cleared once the write has succeeded: the file now holds what this run wrote, so later
    // changes need not set it aside.
    t.illisible_a_garder = false;
    t.choix = std::move(copie);
    return {};
}

// Projects are stored by exclusion: ticking one removes it from the set, unticking adds it, and
// repeating either changes nothing. Sessions store the answer itself, so a refused session (false)
// stays distinct from one that was never chosen.
Resultat<void> ecrire_choix(app::Appli& appli, std::string_view genre, std::string_view cle,
                            bool rendre) {
    return changer_choix(appli, [&](ChoixRendus& choix) {
        if (genre == "projet") {
            if (rendre) {
                choix.projets_exclus.erase(std::string(cle));
            } else {
                choix.projets_exclus.insert(std::string(cle));
            }
        } else {
            choix.sessions[std::string(cle)] = rendre;
        }
    });
}

bool mentionne_live(std::string_view texte) {
    const std::string cle = texte::cle_nom(texte);
    // The key is split into code points so that the neighbours tested below are whole characters,
    // not single bytes of an accented letter.
    std::vector<char32_t> car;
    for (std::size_t i = 0; i < cle.size();) {
        car.push_back(texte::caractere_suivant(cle, i));
    }
    constexpr char32_t MOT[] = {U'l', U'i', U'v', U'e'};
    // Written as i + 4 <= size because size - 4 would wrap around for a key shorter than four
    // characters.
    for (std::size_t i = 0; i + 4 <= car.size(); ++i) {
        if (!std::equal(std::begin(MOT), std::end(MOT), car.begin() + static_cast<long>(i))) {
            continue;
        }
        // A digit, a space or an edge of the key ends the word: "live2" matches and "alive" does
        // not. In "olive live" the match at index 1 is refused for the "o" before it, and the
        // search continues to index 6, which is accepted.
        const bool avant = i == 0 || !lettre(car[i - 1]);
        const bool apres = i + 4 == car.size() || !lettre(car[i + 4]);
        if (avant && apres) {
            return true;
        }
    }
    return false;
}

// Since accents are dropped, two paths that differ by an accent alone share one key and thus one
// choice. An empty path gives an empty key.
std::string cle_de_chemin(const std::filesystem::path& chemin) {
    std::string cle;
    bool premier = true;
    for (const auto& composant : chemin) {
        const std::string brut = composant.string();
        if (brut.empty()) {
            continue; // what a trailing "/" leaves
        }
        if (!premier) {
            cle += '/';
        }
        premier = false;
        // Only the root is written "/" as a component.
        cle += brut == "/" ? std::string("\\")
                           : texte::sans_accents_casse_gardee(texte::utf8_lossy(brut));
    }
    return cle;
}

} // namespace velk::choix
