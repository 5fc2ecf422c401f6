// envois.json: the queue's JSON forms, its writer and its load at start.

#include "envois/envois_file.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "etat/chemins.hpp"
#include "etat/disque.hpp"
#include "etat/journal.hpp"
#include "etat/json.hpp"
#include "noyau/appli.hpp"
#include "noyau/notificateur.hpp"

namespace velk::envois {

namespace {

using ojson = nlohmann::ordered_json;

constexpr std::string_view TITRE_FILE_NON_ECRITE = "File d'envoi non enregistrée";
constexpr fmt::format_string<std::string> CORPS_FILE_NON_ECRITE =
    "La file d'envoi ne peut pas être enregistrée sur le disque ({}). Les envois continuent ; "
    "elle sera enregistrée dès que possible.";

constexpr std::array<std::string_view, 6> NOMS_ETATS = {"aiguillage", "repere", "attente",
                                                        "encours",    "fait",   "echec"};

template <class T> ojson ou_nul(const std::optional<T>& valeur) {
    return valeur ? ojson(*valeur) : ojson(nullptr);
}

// Shared by the disk form and the form for the pages. `ordered_json` keeps insertion order, so
// moving an assignment moves the member in both.
ojson objet_tache(const Tache& t) {
    ojson o = ojson::object();
    o["id"] = t.id;
    o["chemin"] = t.chemin;
    o["nom"] = t.nom;
    o["taille"] = t.taille;
    o["projet"] = t.projet;
    o["projet_titre"] = t.projet_titre;
    o["etat"] = std::string(texte_etat(t.etat));
    o["envoye"] = t.envoye;
    o["message"] = ou_nul(t.message);
    o["essais"] = t.essais;
    o["depuis"] = ou_nul(t.depuis);
    if (t.envoi) {
        ojson e = ojson::object();
        e["chemin"] = t.envoi->chemin;
        e["envoi_id"] = t.envoi->envoi_id;
        e["taille_morceau"] = t.envoi->taille_morceau;
        e["taille"] = t.envoi->taille;
        e["modifie"] = t.envoi->modifie;
        o["envoi"] = std::move(e);
    } else {
        o["envoi"] = nullptr;
    }
    o["fichier_id"] = ou_nul(t.fichier_id);
    o["chemin_r2"] = ou_nul(t.chemin_r2);
    o["empreinte"] = ou_nul(t.empreinte);
    o["dossier_id"] = ou_nul(t.dossier_id);
    return o;
}

// Starting from an explicit array makes an empty queue "[]"; a default-constructed value would be
// written as null, which `lire_taches` refuses.
ojson tableau(const std::vector<Tache>& taches) {
    ojson a = ojson::array();
    for (const auto& t : taches) {
        a.push_back(objet_tache(t));
    }
    return a;
}

// A field read as an optional value: absent and null both read as nothing.
template <class F>
auto optionnel(const json::Enregistrement& e, std::string_view nom, F lire) -> Resultat<
    std::optional<typename std::invoke_result_t<F, const nlohmann::json&>::value_type>> {
    using V = typename std::invoke_result_t<F, const nlohmann::json&>::value_type;
    const auto* v = e.champ(nom);
    if (v == nullptr || v->is_null()) {
        return std::optional<V>();
    }
    // A value that is present but that `lire` refuses is an error, not an absent value, so it
    // makes the entry unreadable.
    auto lu = lire(*v);
    if (!lu) {
        return Echec(std::move(lu.error()));
    }
    return std::optional<V>(std::move(*lu));
}

// A missing field and a field of the wrong kind come back through the same error channel, so
// callers test only once.
template <class F>
auto requis(const json::Enregistrement& e, std::string_view nom, F lire)
    -> std::invoke_result_t<F, const nlohmann::json&> {
    auto v = e.requis(nom);
    if (!v) {
        return Echec(std::move(v.error()));
    }
    return lire(**v);
}

Resultat<EnvoiOuvert> lire_envoi(const nlohmann::json& valeur) {
    auto e = json::Enregistrement::lire(
        valeur, "EnvoiOuvert", {"chemin", "envoi_id", "taille_morceau", "taille", "modifie"});
    if (!e) {
        return Echec(std::move(e.error()));
    }
    EnvoiOuvert o;
    auto chemin = requis(*e, "chemin", json::lire_texte);
    auto envoi_id = requis(*e, "envoi_id", json::lire_texte);
    auto taille_morceau = requis(*e, "taille_morceau", json::lire_u64);
    auto taille = requis(*e, "taille", json::lire_u64);
    auto modifie = requis(*e, "modifie", json::lire_u64);
    // All five results are checked before any is dereferenced below. The list follows the field
    // order, so with several bad fields the first one gives the message.
    for (const std::string* erreur :
         {chemin ? nullptr : &chemin.error(), envoi_id ? nullptr : &envoi_id.error(),
          taille_morceau ? nullptr : &taille_morceau.error(), taille ? nullptr : &taille.error(),
          modifie ? nullptr : &modifie.error()}) {
        if (erreur != nullptr) {
            return Echec(*erreur);
        }
    }
    o.chemin = std::move(*chemin);
    o.envoi_id = std::move(*envoi_id);
    o.taille_morceau = *taille_morceau;
    o.taille = *taille;
    o.modifie = *modifie;
    return o;
}

Resultat<EtatTache> lire_etat(const nlohmann::json& valeur) {
    auto texte = json::lire_texte(valeur);
    if (!texte) {
        return Echec(std::move(texte.error()));
    }
    if (auto etat = etat_de_texte(*texte)) {
        return *etat;
    }
    return Echec(fmt::format("unknown variant `{}`", *texte));
}

Resultat<Tache> lire_tache(const nlohmann::json& valeur) {
    auto e = json::Enregistrement::lire(valeur, "Tache",
                                        {"id", "chemin", "nom", "taille", "projet", "projet_titre",
                                         "etat", "envoye", "message", "essais", "depuis", "envoi",
                                         "fichier_id", "chemin_r2", "empreinte", "dossier_id"});
    if (!e) {
        return Echec(std::move(e.error()));
    }
    Tache t;
    std::string erreur;
    // Keeps the first error only: once `erreur` is set, later results are still computed, being
    // arguments, but are thrown away. The order of the calls below therefore decides which field
    // is reported.
    auto prendre = [&erreur](auto lu, auto& champ) {
        if (!erreur.empty()) {
            return;
        }
        if (lu) {
            champ = std::move(*lu);
        } else {
            erreur = std::move(lu.error());
        }
    };
    prendre(requis(*e, "id", json::lire_texte), t.id);
    prendre(requis(*e, "chemin", json::lire_texte), t.chemin);
    prendre(requis(*e, "nom", json::lire_texte), t.nom);
    prendre(requis(*e, "taille", json::lire_u64), t.taille);
    prendre(requis(*e, "projet", json::lire_texte), t.projet);
    prendre(requis(*e, "projet_titre", json::lire_texte), t.projet_titre);
    prendre(requis(*e, "etat", lire_etat), t.etat);
    prendre(requis(*e, "envoye", json::lire_u64), t.envoye);
    prendre(optionnel(*e, "message", json::lire_texte), t.message);
    prendre(requis(*e, "essais", json::lire_u32), t.essais);
    prendre(optionnel(*e, "depuis", json::lire_u64), t.depuis);
    prendre(optionnel(*e, "envoi", lire_envoi), t.envoi);
    prendre(optionnel(*e, "fichier_id", json::lire_texte), t.fichier_id);
    prendre(optionnel(*e, "chemin_r2", json::lire_texte), t.chemin_r2);
    prendre(optionnel(*e, "empreinte", json::lire_texte), t.empreinte);
    prendre(optionnel(*e, "dossier_id", json::lire_texte), t.dossier_id);
    // After an error `t` is only partly filled, so it must not leave this function.
    if (!erreur.empty()) {
        return Echec(std::move(erreur));
    }
    return t;
}

} // namespace

std::string_view texte_etat(EtatTache etat) {
    // `at` throws `std::out_of_range` for a value outside the six states instead of reading past
    // the table.
    return NOMS_ETATS.at(static_cast<std::size_t>(etat));
}

// The match is exact, case included. The index found is cast straight to the enum, the reverse of
// `texte_etat`: "echec" is found at 5 and gives `EtatTache::echec`.
std::optional<EtatTache> etat_de_texte(std::string_view texte) {
    for (std::size_t i = 0; i < NOMS_ETATS.size(); ++i) {
        if (NOMS_ETATS[i] == texte) {
            return static_cast<EtatTache>(i);
        }
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> chemin_file(app::Appli& appli) {
    const auto& dossier = appli.dossier_donnees();
    if (!dossier) {
        return std::nullopt;
    }
    std::error_code erreur;
    // The error code is tested rather than the return value, which is also false when the folder
    // already exists.
    std::filesystem::create_directories(*dossier, erreur);
    if (erreur) {
        return std::nullopt;
    }
    return *dossier / "envois.json";
}

std::optional<std::filesystem::path> chemin_suspendus(app::Appli& appli) {
    const auto& dossier = appli.dossier_donnees();
    if (!dossier) {
        return std::nullopt;
    }
    return *dossier / "envois-suspendus";
}

std::string texte_file(const std::vector<Tache>& taches) {
    // The file keeps a local path's bytes whole, those that are not UTF-8 by the escapes of
    // `chemins::texte_fidele` (undone by `lire_taches`): the task must open that very file.
    const bool a_echapper = std::any_of(taches.begin(), taches.end(), [](const Tache& t) {
        return chemins::texte_fidele(t.chemin) != t.chemin;
    });
    // The queue is copied only when at least one path changes under escaping; otherwise it is
    // dumped directly.
    if (!a_echapper) {
        // With the default handler, `dump` throws on a string that is not valid UTF-8. Here bad
        // bytes, in `nom` for instance, become the replacement character and the write goes on.
        return tableau(taches).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    std::vector<Tache> fideles = taches;
    for (auto& t : fideles) {
        t.chemin = chemins::texte_fidele(t.chemin);
    }
    return tableau(fideles).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Paths are not escaped here, unlike in `texte_file`: bytes that are not UTF-8 are replaced for
// good, so this text must not be used to find the file again. The indent of -1 puts everything on
// one line.
std::string json_taches(const std::vector<Tache>& taches) {
    return tableau(taches).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Resultat<std::vector<Tache>> lire_taches(std::string_view texte) {
    auto valeur = json::lire_strict(texte);
    if (!valeur) {
        return Echec(std::move(valeur.error()));
    }
    if (!valeur->is_array()) {
        return Echec(json::type_invalide(*valeur, "a sequence"));
    }
    std::vector<Tache> taches;
    taches.reserve(valeur->size());
    for (const auto& element : *valeur) {
        auto t = lire_tache(element);
        if (!t) {
            return Echec(std::move(t.error()));
        }
        // In memory `chemin` holds the real bytes of the path; the escapes exist only in the
        // file's text.
        t->chemin = chemins::octets_fideles(t->chemin);
        taches.push_back(std::move(*t));
    }
    return taches;
}

// Takes `verrou_ecriture` and then `verrou`, so a caller must hold neither: both are plain mutexes
// and locking one twice on a thread is undefined.
void ecrire_file(app::Appli& appli) {
    const auto chemin = chemin_file(appli);
    if (!chemin) {
        return;
    }
    auto& file = appli.etat<File>();
    std::optional<std::string> a_dire;
    {
        // The copy and its write under one lock: a later change always writes after this one,
        // so the file never goes back to an older queue (a finished upload coming back as
        // waiting).
        std::lock_guard ecriture(file.verrou_ecriture);
        if (file.illisible_a_garder) {
            if (!disque::garder_illisible(appli, *chemin)) {
                return; // the damaged file could not be kept aside: leave it alone
            }
            // Cleared only once the damaged file has been kept aside, so after a failure the next
            // write tries again before touching envois.json.
            file.illisible_a_garder = false;
        }
        std::vector<Tache> copie;
        {
            // Held for the copy alone: turning the queue into text and writing it to disk can be
            // slow, and changes to the queue need not wait for that.
            std::lock_guard verrou(file.verrou);
            copie = file.taches;
        }
        // A queue that cannot be written stays in memory, uploads go on, and the next change
        // writes it again; the user hears of it once, until the file can be written again.
        const auto ecrit = disque::ecrire_atomique(*chemin, texte_file(copie));
        if (disque::suivre_ecriture(appli, "envoi", *chemin, ecrit)) {
            a_dire = fmt::format(CORPS_FILE_NON_ECRITE, ecrit.error().message());
        }
    }
    // Outside the lock: the shell may wait for its loop, which may be changing the queue.
    if (a_dire) {
        // An empty slot (before the set-up hook fills it) shows nothing: the journal has said it.
        (void)main::NOTIFICATEUR(appli).envoyer(TITRE_FILE_NON_ECRITE, *a_dire);
    }
}

// Builds the new queue in a local vector and swaps it in at the end, so the disk checks run
// without the queue's lock and the two mutexes are never held together here.
void recharger(app::Appli& appli) {
    const auto chemin = chemin_file(appli);
    if (!chemin) {
        return;
    }
    const auto lecture = disque::lire_fichier(*chemin);
    // No file is the normal case of a first start: the queue is left as it is and nothing is
    // marked to be kept aside.
    if (lecture.issue == disque::Lecture::Issue::absent) {
        return;
    }
    // A file that is there but cannot be read is as precious as a damaged one: it is kept aside
    // before the queue first writes over it, and never written over when that fails.
    auto lues = lecture.issue == disque::Lecture::Issue::lu
                    ? lire_taches(lecture.octets)
                    : Resultat<std::vector<Tache>>(Echec(lecture.erreur.message()));
    auto& file = appli.etat<File>();
    if (!lues) {
        std::lock_guard ecriture(file.verrou_ecriture);
        file.illisible_a_garder = true;
        return;
    }
    std::vector<Tache> gardees;
    gardees.reserve(lues->size());
    for (auto& t : *lues) {
        // An entry saved as `encours` with 524,288 bytes sent comes back as `attente` with 0. Its
        // `envoi` is left in place, so an open chunked upload is not forgotten, and `essais` keeps
        // its count.
        if (t.etat == EtatTache::encours) {
            t.etat = EtatTache::attente;
            t.envoye = 0;
        }
        std::error_code erreur;
        // `status` follows symbolic links, so a link whose target is gone counts as missing. A
        // path that cannot be examined, for lack of rights for example, is dropped too.
        const auto statut = std::filesystem::status(t.chemin, erreur);
        if (erreur || !std::filesystem::exists(statut)) {
            // An unmounted disk looks the same as a deleted file: say which entries went.
            journal::noter(appli,
                           fmt::format("envoi : « {} » retiré de la file : {} est introuvable",
                                       t.nom, chemins::texte_de(t.chemin)));
            continue;
        }
        // Only spotted entries take the new size; those in other states keep the recorded one. If
        // the size cannot be read, the saved value stays.
        if (t.etat == EtatTache::repere) {
            const auto taille = std::filesystem::file_size(t.chemin, erreur);
            if (!erreur) {
                t.taille = taille;
            }
        }
        gardees.push_back(std::move(t));
    }
    // The loaded entries replace the queue instead of joining it, so this must run before anything
    // is added: an earlier entry would be lost.
    std::lock_guard verrou(file.verrou);
    file.taches = std::move(gardees);
}

// Without a data folder, or when the marker cannot be examined, the uploads count as not
// suspended.
void recharger_suspendus(app::Appli& appli) {
    bool present = false;
    if (const auto marqueur = chemin_suspendus(appli)) {
        std::error_code erreur;
        const auto statut = std::filesystem::status(*marqueur, erreur);
        present = !erreur && std::filesystem::exists(statut);
    }
    // Stores false as well as true, so the flag follows the disk whatever it held before; the old
    // value is not needed.
    SUSPENDUS.exchange(present);
}

} // namespace velk::envois
