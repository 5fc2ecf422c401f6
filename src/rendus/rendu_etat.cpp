// The render state: held once per application, loaded from rendus.json on first use, replaced
// whole at each save.

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "etat/chemins.hpp"
#include "etat/disque.hpp"
#include "etat/journal.hpp"
#include "etat/json.hpp"
#include "noyau/appli.hpp"
#include "noyau/crochets_barre.hpp"
#include "plateforme/coquille.hpp"
#include "rendus/rendu.hpp"

namespace velk::rendu {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The held state of one application.
struct EtatTenu {
    // Guards etat and illisible_a_garder. It is held while the file is first read, but not while
    // it is written, so a slow save does not hold up readers.
    std::mutex verrou;
    std::optional<EtatRendus> etat; // nothing until the first read
    // rendus.json was there but could not be read or parsed: it is kept aside before the first
    // write.
    bool illisible_a_garder = false;
    // Held from the copy to the save of a change, so that no change starts from a stale copy.
    std::mutex verrou_changement;
};

EtatTenu& tenu(app::Appli& appli) {
    return appli.etat<EtatTenu>();
}

std::optional<std::string> texte_requis(const json& objet, const char* cle) {
    auto it = objet.find(cle);
    if (it == objet.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

// Absent and null are none; any other kind but a text spoils the file.
bool texte_optionnel(const json& objet, const char* cle, std::optional<std::string>& sortie) {
    auto it = objet.find(cle);
    if (it == objet.end() || it->is_null()) {
        return true;
    }
    if (!it->is_string()) {
        return false;
    }
    sortie = it->get<std::string>();
    return true;
}

std::optional<std::uint64_t> entier(const json& valeur) {
    // Only a plain unsigned integer: no sign, no fraction, no exponent.
    if (!valeur.is_number_unsigned()) {
        // nlohmann parses 5 as unsigned, but -5 as signed and 5.0 as floating point. A number
        // above 2^64 - 1 becomes a float, so it is refused too.
        return std::nullopt;
    }
    return valeur.get<std::uint64_t>();
}

bool entier_optionnel(const json& objet, const char* cle, std::optional<std::uint64_t>& sortie) {
    auto it = objet.find(cle);
    if (it == objet.end() || it->is_null()) {
        return true;
    }
    sortie = entier(*it);
    return sortie.has_value();
}

// All or nothing: one bad field gives none, and lire_missions then refuses the whole text. Only
// tentatives and the optional fields at the end may be left out. Unknown keys are ignored, and are
// gone after the next save.
std::optional<Mission> lire_mission(const json& valeur) {
    if (!valeur.is_object()) {
        return std::nullopt;
    }
    Mission m;
    auto id = texte_requis(valeur, "id");
    auto als = texte_requis(valeur, "als");
    auto titre = texte_requis(valeur, "titre");
    auto origine = texte_requis(valeur, "origine");
    auto etat = texte_requis(valeur, "etat");
    if (!id || !als || !titre || !origine || !etat) {
        return std::nullopt;
    }
    m.id = std::move(*id);
    m.als = std::move(*als);
    m.titre = std::move(*titre);
    m.origine = std::move(*origine);
    const auto e = etat_de_texte(*etat);
    if (!e) {
        return std::nullopt;
    }
    m.etat = *e;
    auto stems = valeur.find("stems");
    if (stems == valeur.end() || !stems->is_boolean()) {
        return std::nullopt;
    }
    m.stems = stems->get<bool>();
    auto cree = valeur.find("cree");
    if (cree == valeur.end() || !entier(*cree)) {
        return std::nullopt;
    }
    m.cree = *entier(*cree);
    auto sorties = valeur.find("sorties");
    if (sorties == valeur.end() || !sorties->is_array()) {
        return std::nullopt;
    }
    for (const auto& s : *sorties) {
        if (!s.is_string()) {
            return std::nullopt;
        }
        m.sorties.push_back(s.get<std::string>());
    }
    if (auto t = valeur.find("tentatives"); t != valeur.end()) {
        const auto n = entier(*t);
        // A null is refused here, unlike in the optional fields below. The bound comes before the
        // cast because 4294967296 would otherwise be stored as 0.
        if (!n || *n > UINT32_MAX) {
            return std::nullopt;
        }
        m.tentatives = static_cast<std::uint32_t>(*n);
    }
    if (!texte_optionnel(valeur, "projet", m.projet) ||
        !texte_optionnel(valeur, "message", m.message) ||
        !texte_optionnel(valeur, "chance_version", m.chance_version) ||
        !entier_optionnel(valeur, "debut", m.debut) || !entier_optionnel(valeur, "fin", m.fin) ||
        !entier_optionnel(valeur, "estime_s", m.estime_s) ||
        !entier_optionnel(valeur, "pas_avant", m.pas_avant)) {
        return std::nullopt;
    }
    return m;
}

template <class T> ordered_json ou_null(const std::optional<T>& valeur) {
    return valeur ? ordered_json(*valeur) : ordered_json(nullptr);
}

// Shared by the file and the event sent to the shell, so a renamed key changes both and
// lire_mission must follow.
ordered_json forme_json(const EtatRendus& etat) {
    ordered_json missions = ordered_json::array();
    for (const auto& m : etat.missions) {
        ordered_json o;
        o["id"] = m.id;
        o["als"] = m.als;
        o["titre"] = m.titre;
        o["projet"] = ou_null(m.projet);
        o["stems"] = m.stems;
        o["etat"] = texte_etat(m.etat);
        o["origine"] = m.origine;
        o["cree"] = m.cree;
        o["debut"] = ou_null(m.debut);
        o["fin"] = ou_null(m.fin);
        o["estime_s"] = ou_null(m.estime_s);
        o["sorties"] = m.sorties;
        o["message"] = ou_null(m.message);
        o["tentatives"] = m.tentatives;
        o["pas_avant"] = ou_null(m.pas_avant);
        o["chance_version"] = ou_null(m.chance_version);
        missions.push_back(std::move(o));
    }
    ordered_json o;
    o["feu_vert"] = etat.feu_vert;
    o["missions"] = std::move(missions);
    o["maitres"] = ordered_json::object();
    for (const auto& [cle, valeur] : etat.maitres) {
        o["maitres"][cle] = valeur;
    }
    return o;
}

// The copy callers see: a mission caught mid-render by the end of a run is waiting again.
EtatRendus copie_publique(const EtatRendus& etat) {
    // Only the copy is changed. changer_etat starts from it too, so a change sees en_attente for a
    // mission held as en_cours, and saves that unless it sets another state.
    EtatRendus copie = etat;
    for (auto& m : copie.missions) {
        if (m.etat == EtatMission::en_cours) {
            m.etat = EtatMission::en_attente;
        }
    }
    return copie;
}

void charger(app::Appli& appli, EtatTenu& t) {
    // Set before anything can fail, so each early return leaves an empty state and lire_etat does
    // not load a second time. The caller holds t.verrou.
    t.etat = EtatRendus{};
    const auto chemin = chemins::fichier_donnees_sans_creer(appli, FICHIER_ETAT);
    if (!chemin) {
        return;
    }
    const auto lecture = disque::lire_fichier(*chemin);
    if (lecture.issue == disque::Lecture::Issue::absent) {
        return;
    }
    // Unreadable or damaged, the file is kept aside before the first save replaces it.
    if (lecture.issue == disque::Lecture::Issue::lu) {
        if (auto lu = lire_missions(lecture.octets)) {
            t.etat = std::move(*lu);
            return;
        }
    }
    t.illisible_a_garder = true;
}

void emettre(app::Appli& appli, std::string_view nom, const std::string& charge) {
    if (appli.a_une_coquille()) {
        (void)appli.coquille().emettre(nom, charge);
    }
}

// Writes the state and replaces the held one; gives the state as saved. The caller announces it
// once every lock is released.
EtatRendus enregistrer(app::Appli& appli, EtatRendus etat) {
    // The front of the list is cut and the missions at the end are kept: three over the maximum
    // removes the first three.
    if (etat.missions.size() > MISSIONS_MAX) {
        etat.missions.erase(etat.missions.begin(),
                            etat.missions.end() - static_cast<std::ptrdiff_t>(MISSIONS_MAX));
    }
    auto& t = tenu(appli);
    bool garder;
    {
        std::lock_guard v(t.verrou);
        garder = t.illisible_a_garder;
    }
    if (const auto chemin = chemins::fichier_donnees(appli, FICHIER_ETAT)) {
        // A damaged file is kept aside first; when it cannot be, it is left as it is.
        if (!garder || disque::garder_illisible(appli, *chemin)) {
            // Not written: the state held below stays, and the next change writes it whole.
            if (auto ecrit = disque::ecrire_atomique(*chemin, ecrire_missions(etat)); ecrit) {
                std::lock_guard v(t.verrou);
                // Cleared only once the new file is in place; until then each save tries to keep
                // the damaged one aside first.
                t.illisible_a_garder = false;
            } else {
                journal::noter(appli, fmt::format("rendu : {} non écrit : {}", FICHIER_ETAT,
                                                  ecrit.error().message()));
            }
        }
    }
    {
        std::lock_guard v(t.verrou);
        t.etat = etat;
    }
    return etat;
}

} // namespace

// These texts are stored in rendus.json: changing one makes files that hold the old text
// unreadable. A value outside the enumeration also gives the last text.
std::string_view texte_etat(EtatMission etat) {
    switch (etat) {
    case EtatMission::en_attente:
        return "en_attente";
    case EtatMission::en_cours:
        return "en_cours";
    case EtatMission::fini:
        return "fini";
    case EtatMission::erreur:
        return "erreur";
    case EtatMission::arretee:
        return "arretee";
    case EtatMission::a_regarder:
        break;
    }
    return "a_regarder";
}

// Searches through texte_etat, so the two directions cannot disagree. A state added to the
// enumeration must join this list too, or a file saved with it would be refused at the next load.
std::optional<EtatMission> etat_de_texte(std::string_view texte) {
    for (auto e : {EtatMission::en_attente, EtatMission::en_cours, EtatMission::fini,
                   EtatMission::erreur, EtatMission::arretee, EtatMission::a_regarder}) {
        if (texte_etat(e) == texte) {
            return e;
        }
    }
    return std::nullopt;
}

// Gives none as soon as one part is wrong, since a partial state would lose the skipped missions
// at the next save. maitres may be missing, but if present must be an object of texts. The list is
// cut to MISSIONS_MAX only on saving.
std::optional<EtatRendus> lire_missions(std::string_view texte) {
    const auto valeur = velk::json::lire_strict(texte);
    if (!valeur || !valeur->is_object()) {
        return std::nullopt;
    }
    EtatRendus etat;
    auto feu = valeur->find("feu_vert");
    auto missions = valeur->find("missions");
    if (feu == valeur->end() || !feu->is_boolean() || missions == valeur->end() ||
        !missions->is_array()) {
        return std::nullopt;
    }
    etat.feu_vert = feu->get<bool>();
    for (const auto& m : *missions) {
        auto mission = lire_mission(m);
        if (!mission) {
            return std::nullopt;
        }
        etat.missions.push_back(std::move(*mission));
    }
    if (auto maitres = valeur->find("maitres"); maitres != valeur->end()) {
        if (!maitres->is_object()) {
            return std::nullopt;
        }
        for (const auto& [cle, v] : maitres->items()) {
            if (!v.is_string()) {
                return std::nullopt;
            }
            etat.maitres.emplace(cle, v.get<std::string>());
        }
    }
    return etat;
}

// dump throws on text that is not valid UTF-8, so the state must hold only valid UTF-8.
std::string ecrire_missions(const EtatRendus& etat) {
    return forme_json(etat).dump(2);
}

EtatRendus lire_etat(app::Appli& appli) {
    auto& t = tenu(appli);
    // Held through the load, so that two first readers cannot both read the file. The caller gets
    // its own copy and may keep it without a lock.
    std::lock_guard v(t.verrou);
    if (!t.etat) {
        charger(appli, t);
    }
    return copie_publique(*t.etat);
}

// Replaces the state without taking verrou_changement. A new state worked out from the current one
// belongs in changer_etat, or a change made in between would be lost.
void enregistrer_etat(app::Appli& appli, EtatRendus etat) {
    annoncer_etat(appli, enregistrer(appli, std::move(etat)));
}

// Runs changement on a fresh copy, saves the result, then announces it. Its answer is only passed
// back: false does not cancel the save. changement must not call changer_etat, since
// verrou_changement is not recursive; lire_etat may be called there, but still shows the state
// before the change.
bool changer_etat(app::Appli& appli, const std::function<bool(EtatRendus&)>& changement) {
    EtatRendus enregistre;
    bool reponse = false;
    {
        // Taken before verrou, which lire_etat and enregistrer take and release inside it; the
        // opposite order could deadlock.
        std::lock_guard changement_en_cours(tenu(appli).verrou_changement);
        auto etat = lire_etat(appli);
        reponse = changement(etat);
        enregistre = enregistrer(appli, std::move(etat));
    }
    // Sent with no lock held: the shell may wait for its loop, which may be in a change of its
    // own (the tray's switch).
    annoncer_etat(appli, enregistre);
    return reponse;
}

// Works on the state it is given rather than reading it again, so a mission saved as en_cours is
// announced as such, where lire_etat would show it waiting.
void annoncer_etat(app::Appli& appli, const EtatRendus& etat) {
    emettre(appli, EVENEMENT_RENDUS, forme_json(etat).dump());
    emettre(appli, EVENEMENT_RESUME,
            json{{"feuVert", etat.feu_vert}, {"missions", etat.missions.size()}}.dump());
}

void noter_journal(app::Appli& appli, std::string_view texte) {
    journal::noter(appli, fmt::format("rendu : {}", texte));
    if (const auto chemin = chemins::fichier_donnees(appli, FICHIER_JOURNAL)) {
        std::error_code erreur;
        const auto taille = std::filesystem::file_size(*chemin, erreur);
        // The size is checked before the new line is added, so the file may pass the limit by one
        // entry. With no file yet, file_size sets the error and nothing is moved.
        if (!erreur && taille > TAILLE_JOURNAL_MAX) {
            // Replaces any earlier previous journal, so a single old one is kept. A failed move
            // does not stop the line below from being added.
            std::filesystem::rename(*chemin, chemin->parent_path() / FICHIER_JOURNAL_PRECEDENT,
                                    erreur);
        }
        disque::suivre_ecriture(
            appli, "rendu", *chemin,
            disque::ajouter(*chemin, fmt::format("{} {}\n", journal::horodatage(), texte)));
    }
    emettre(appli, EVENEMENT_JOURNAL, json(std::string(texte)).dump());
}

void regler_feu_vert(app::Appli& appli, bool oui) {
    // Only switching off is done here; a request to switch on changes nothing.
    if (oui) {
        return;
    }
    changer_etat(appli, [](EtatRendus& etat) {
        etat.feu_vert = false;
        return true;
    });
    // Comes after the change is saved, as does the tick, which is set from the state read back and
    // not from oui.
    noter_journal(appli, "feu vert éteint");
    (void)main::COCHE_RENDUS(appli).appeler(lire_etat(appli).feu_vert);
}

std::unexpected<std::string> mis_de_cote(std::string_view) {
    return std::unexpected(std::string(MIS_DE_COTE));
}

} // namespace velk::rendu
