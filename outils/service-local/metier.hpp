#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// Rules the routes and functions share: who sees which project, the storage quota, recording an
// uploaded object as a file version, and the project journal that the program follows.
namespace velk::service_local {

class Base;
class Transaction;

// Seconds an edit lock lasts on the service unless it is renewed.
inline constexpr std::int64_t DUREE_VERROU = 180;

struct Projet {
    std::string id;
    std::string org;
    std::string titre;
    bool supprime = false;
};

// The project when the user may work in it (member of its activity, or its owner).
std::optional<Projet> projet_ouvert(Transaction& t, const std::string& utilisateur,
                                    const std::string& projet);
// A live file of a project the user may work in.
struct FichierOuvert {
    std::string id;
    std::string nom;
    std::optional<std::string> dossier;
    Projet projet;
};
std::optional<FichierOuvert> fichier_ouvert(Transaction& t, const std::string& utilisateur,
                                            const std::string& fichier);
bool est_membre(Transaction& t, const std::string& utilisateur, const std::string& org);
// The activity the user's "solo" projects go to.
std::optional<std::string> activite_personnelle(Transaction& t, const std::string& utilisateur);

// Bytes still free in the activity's storage; none when it has no quota.
std::optional<std::int64_t> place_libre(Transaction& t, const std::string& org);

// Puts the project in the site's trash (deleted_at set) and notes it in the project journal.
void jeter_projet(Transaction& t, const Projet& p, const std::string& utilisateur);

void noter_evenement(Transaction& t, const Projet& p, const std::string& objet,
                     const std::string& objet_id, const std::string& action,
                     const nlohmann::json& avant, const nlohmann::json& apres,
                     const std::string& utilisateur);

// Renames the project (title trimmed) and records the "renomme" event the program follows.
// Refuses an empty title with ErreurRest 400 "titre vide".
void changer_titre_projet(Transaction& t, const Projet& p, const std::string& titre,
                          const std::string& utilisateur);
// Puts the project into its activity's top-level project folder named `nom` (trimmed), made
// when there is none; an empty name takes it out of any folder. Records the "deplace" event.
void ranger_projet_dans(Transaction& t, const Projet& p, const std::string& nom,
                        const std::string& utilisateur);
// Sets the project's release date ("YYYY-MM-DD"; empty: none) and records the "sortie" event.
// Refuses any other form with ErreurRest 400 "date de sortie invalide".
void regler_date_de_sortie(Transaction& t, const Projet& p, const std::string& date,
                           const std::string& utilisateur);

// A new project of `p`'s activity, titled `titre` (trimmed), takes the chosen files of `p`: those
// of `dossier` and its sub-folders (which it gets again, with the chosen folder's content at its
// top) and each of `fichiers` (at its top), as the site splits a project. Records the events
// "projet cree" and one "fichier deplace" per file. The new project's identifier; ErreurRest 400
// "titre vide" or "aucun fichier choisi", 404 "Dossier introuvable" or "Fichier introuvable"
// for a folder or file that `p` does not hold.
std::string scinder_projet(Transaction& t, const Projet& p, const std::string& titre,
                           const std::vector<std::string>& fichiers,
                           const std::optional<std::string>& dossier,
                           const std::string& utilisateur);

// Renames the file (name trimmed) and records the "renomme" event: {"id", "nom",
// "aller_retour"}. A rename straight back to the name the file had before its last rename,
// within a minute, is not made ("aller_retour" true): two computers replaying each other's
// renames would loop. Refuses an empty name or one holding "/" with ErreurRest 400 "nom de
// fichier invalide".
nlohmann::json changer_nom_fichier(Transaction& t, const FichierOuvert& f, const std::string& nom,
                                   const std::string& utilisateur);

struct NouvelleVersion {
    std::string projet;
    std::string nom;
    std::optional<std::string> dossier;
    std::optional<std::string> fichier;
    bool plusieurs_places = false;
    std::string chemin; // the stored object
    std::int64_t octets = 0;
    std::string sha256;
    std::optional<std::string> empreinte;
    std::string nature;
    std::optional<std::int64_t> modifie_le;
    std::string genre = "audio";
    std::string fournisseur = "r2";
};

// The file a deposit or a registration goes to: the given file, else a live file of the same
// name in the same folder (unless the name also lies elsewhere on the user's disk), else none.
// Refuses a given file or folder that the project does not hold with 404 "Fichier introuvable"
// or "Dossier introuvable".
std::optional<std::string> fichier_cible(Transaction& t, const NouvelleVersion& v);
// {"fileId", "version", "sha256", "octets", "chemin", "nom", "dossierId"} of the stored version.
nlohmann::json enregistrer_version(Transaction& t, const Projet& p, const NouvelleVersion& v,
                                   const std::string& utilisateur);
// The current version of a file as a deposit reply, when its content is `sha256`.
std::optional<nlohmann::json> version_identique(Transaction& t, const std::string& fichier,
                                                const std::string& sha256, std::int64_t octets);

// The address name of a project titled `titre`, as the site makes them: lower case, accents
// folded, words joined by "-" ("Maquette été" gives "maquette-ete"); "projet" when nothing is
// left. `slug` adds "-2", "-3"... when a live project already has that name.
std::string slug_du_titre(const std::string& titre);
std::string slug(Base& b, const std::string& titre);

} // namespace velk::service_local
