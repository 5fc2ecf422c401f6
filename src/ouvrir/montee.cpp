// The upload of a project's changed files: each file the service lacks or holds otherwise goes
// up as a new version, or as a copy while another computer holds the project; a file whose
// content the service already holds is only recorded.

#include "ouvrir/montee.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "envois/depot.hpp"
#include "envois/depot_noms.hpp"
#include "envois/envois.hpp"
#include "envois/etat_montee.hpp"
#include "etat/chemins.hpp"
#include "etat/empreinte.hpp"
#include "etat/journal.hpp"
#include "etat/texte.hpp"
#include "live/live.hpp"
#include "miroir/creations_distantes.hpp"
#include "miroir/faits.hpp"
#include "miroir/lignes.hpp"
#include "miroir/rest.hpp"
#include "noyau/appli.hpp"
#include "ouvrir/descente.hpp"
#include "ouvrir/ouvrir.hpp"
#include "ouvrir/verrou.hpp"
#include "plateforme/coquille.hpp"
#include "rendus/rendu.hpp"
#include "service/dossier.hpp"
#include "service/session_valide.hpp"
#include "socle/horloge.hpp"
#include "socle/horloge_asio.hpp"
#include "socle/runtime.hpp"
#include "socle/systeme.hpp"
#include "veille/importation.hpp"

namespace velk::ouvrir {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Most identifiers or names put into one restricted query; a larger batch reads the project's
// whole tree instead.
constexpr std::size_t LISTE_MAX = 40;

// The cheap test for change: a file whose size and time both equal the known ones is not hashed or
// sent.
struct TailleTemps {
    std::uint64_t taille = 0;
    std::uint64_t modifie = 0;
    bool operator==(const TailleTemps&) const = default;
};

// Gives nothing when the file cannot be examined; a time before 1970 becomes 0.
std::optional<TailleTemps> lire_taille_temps(const fs::path& chemin) {
    const auto fiche = plateforme::examiner(chemin);
    if (!fiche) {
        return std::nullopt;
    }
    return TailleTemps{fiche->taille, fiche->modifie < 0
                                          ? std::uint64_t{0}
                                          : static_cast<std::uint64_t>(fiche->modifie)};
}

// What this computer last knew of a file on the service.
struct Connu {
    std::optional<std::string> fichier;
    TailleTemps etat;
};

// The path's memory comes first because it holds what was sent since the registry snapshot was
// taken; then the registry, then the mirror journal. Identifier, size and time are taken from the
// same source, so they describe the same state. A registry entry without an identifier is passed
// over.
std::optional<Connu> connu_de(const depot::MemoireChemin& memoire,
                              const registre::Registre& registre, app::Appli& appli,
                              const fs::path& chemin) {
    if (memoire.fichier) {
        return Connu{memoire.fichier, {memoire.taille, memoire.modifie}};
    }
    if (const auto it = registre.fichiers.find(registre::cle_de(chemin));
        it != registre.fichiers.end() && !it->second.fichier.empty()) {
        return Connu{it->second.fichier, {it->second.taille, it->second.modifie}};
    }
    if (auto fait = miroir::fait_du_chemin(appli, chemin)) {
        return Connu{std::move(fait->fichier), {fait->taille, fait->modifie}};
    }
    return std::nullopt;
}

// The service file identifier the registry, else the mirror journal, gives the path.
std::optional<std::string> identifiant_connu(const registre::Registre& registre, app::Appli& appli,
                                             const fs::path& chemin) {
    if (const auto it = registre.fichiers.find(registre::cle_de(chemin));
        it != registre.fichiers.end() && !it->second.fichier.empty()) {
        return it->second.fichier;
    }
    if (auto fait = miroir::fait_du_chemin(appli, chemin)) {
        return std::move(fait->fichier);
    }
    return std::nullopt;
}

// The service file identifiers of the paths, in their order, from the registry else the mirror
// journal; nothing when one of them has none.
std::optional<std::vector<std::string>> ids_des_fichiers(const std::vector<fs::path>& chemins,
                                                         const registre::Registre& registre,
                                                         app::Appli& appli) {
    std::vector<std::string> ids;
    for (const auto& chemin : chemins) {
        auto id = identifiant_connu(registre, appli, chemin);
        if (!id) {
            // A partial list would make the restricted query miss the files left out, so one
            // unknown path gives up the whole list.
            return std::nullopt;
        }
        ids.push_back(std::move(*id));
    }
    return ids;
}

// Service file identifier to the registered paths that link it, from one snapshot.
using LiensInverses = std::unordered_map<std::string, std::vector<std::string>>;
// Built once for a batch, so that lie_ailleurs needs one lookup per file instead of a pass over
// the registry.
LiensInverses liens_inverses(const registre::Registre& registre) {
    LiensInverses liens;
    for (const auto& [chemin, fiche] : registre.fichiers) {
        if (!fiche.fichier.empty()) {
            liens[fiche.fichier].push_back(chemin);
        }
    }
    return liens;
}

// True when the registry links the service file to another path that is still on the disk: that
// path is the file's, and `chemin` is not a version of it (a set renamed to its tidy name, then
// saved again under its old name, is a new file).
bool lie_ailleurs(const LiensInverses& liens, const std::string& fichier, const fs::path& chemin) {
    const auto it = liens.find(fichier);
    if (it == liens.end()) {
        return false;
    }
    // If X is linked to "a.wav" and the question is about "b.wav", the answer is true while
    // "a.wav" exists. Once it is gone, "b.wav" may go up as a version of X.
    const auto cle = registre::cle_de(chemin);
    return std::ranges::any_of(it->second, [&cle](const std::string& autre) {
        return autre != cle && chemin_existe(fs::path(autre));
    });
}

// Copies sent while the project was held elsewhere: path to the size and time sent. A copy is
// left unrecorded on purpose (the file goes up as a version once the lock is back); this keeps
// the same unchanged file from going up as one more copy at every batch meanwhile.
struct CopiesEnvoyees {
    std::mutex verrou;
    std::unordered_map<std::string, TailleTemps> chemins;
};
CopiesEnvoyees& copies_envoyees() {
    static CopiesEnvoyees copies;
    return copies;
}
bool copie_deja_envoyee(const fs::path& chemin, const TailleTemps& etat) {
    auto& c = copies_envoyees();
    std::lock_guard verrou(c.verrou);
    const auto it = c.chemins.find(registre::cle_de(chemin));
    // A different size or time does not count as sent, so a file saved again goes up as another
    // copy.
    return it != c.chemins.end() && it->second == etat;
}
void noter_copie(const fs::path& chemin, const TailleTemps& etat) {
    auto& c = copies_envoyees();
    std::lock_guard verrou(c.verrou);
    // Only the latest state sent is kept for a path, and only in memory, so the list starts empty
    // with the process.
    c.chemins[registre::cle_de(chemin)] = etat;
}

double secondes_depuis(socle::horloge::Instant debut) {
    return std::chrono::duration<double>(socle::horloge::maintenant() - debut).count();
}

void noter_lenteur(app::Appli& appli, std::string_view etape, socle::horloge::Instant debut) {
    // A step of 2 seconds or less leaves no trace in the journal.
    if (const double s = secondes_depuis(debut); s > 2.0) {
        journal::noter(appli, fmt::format("lenteur : {} {:.1f} s", etape, s));
    }
}

// A name the service's "ilike" filter reads as it stands: ASCII, not blank, no backslash (the
// service would read a doubled one as an escape and miss the file).
bool nom_pour_filtre(std::string_view nom) {
    if (texte::rogner(nom).empty()) {
        return false;
    }
    // Where char is signed, bytes from 0x80 up are negative and would pass the comparison without
    // the cast.
    return std::ranges::all_of(
        nom, [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != '\\'; });
}

std::tm heure_locale() {
    const std::time_t t = std::chrono::system_clock::to_time_t(socle::horloge::mur());
    std::tm quand{};
    // If the local time cannot be worked out, UTC is used, so a copy's name still gets a time.
    if (::localtime_r(&t, &quand) == nullptr) {
        ::gmtime_r(&t, &quand);
    }
    return quand;
}

// The service's records of the files of the batch that changed by size or time, read in one
// restricted query when possible; the failure's text when they cannot be read.
boost::asio::awaitable<Resultat<descente::ArbreDistant>>
lire_fiches(app::Appli& appli, const registre::Registre& registre, const std::string& projet,
            const std::vector<fs::path>& fichiers) {
    // Files that will be ignored or that have not changed need no record, and leaving them out
    // keeps the query small.
    std::vector<fs::path> a_chercher;
    for (const auto& chemin : fichiers) {
        if (!depot::fichier_a_ignorer(texte::utf8_lossy(chemin.filename().native())) &&
            fichier_a_monter(registre, appli, chemin)) {
            a_chercher.push_back(chemin);
        }
    }
    auto ids = ids_des_fichiers(a_chercher, registre, appli);
    // An identifier out of the service's form would change the filter: no list then.
    if (ids &&
        !std::ranges::all_of(*ids, [](const auto& id) { return miroir::est_identifiant(id); })) {
        ids.reset();
    }
    if (ids) {
        // Two paths can carry the same identifier. Duplicates must go because the number of
        // records is compared with the number of identifiers below: b, a, b becomes a, b, and two
        // records are expected.
        std::ranges::sort(*ids);
        ids->erase(std::unique(ids->begin(), ids->end()), ids->end());
        if (ids->empty() || ids->size() > LISTE_MAX) {
            ids.reset();
        }
    }
    // Access is obtained before the test for an empty list, so a missing session is reported as a
    // failure even when there is nothing to look up.
    auto prise = dossier::session_et_cle(appli, "L'envoi");
    auto acces = co_await std::move(prise);
    if (!acces) {
        co_return Echec(std::move(acces.error()));
    }
    // An empty tree, unlike a failure, tells monter_fichier that the service's records were not
    // found unreadable.
    if (a_chercher.empty()) {
        co_return descente::ArbreDistant{};
    }
    if (ids) {
        const auto attendus = ids->size();
        auto lecture = descente::arbres_distants(appli, *acces, projet, std::move(*ids));
        auto arbre = co_await std::move(lecture);
        // Fewer records than identifiers means that one no longer answers. The whole tree is then
        // read, so that the file can still be found by its path.
        if (arbre && arbre->size() == attendus) {
            co_return arbre;
        }
    } else {
        std::vector<std::string> noms;
        for (const auto& chemin : a_chercher) {
            noms.push_back(texte::utf8_lossy(chemin.filename().native()));
        }
        // One name the filter cannot take rules out the restricted query, since that file's record
        // could be missed and the file taken for a new one.
        if (!noms.empty() && noms.size() <= LISTE_MAX &&
            std::ranges::all_of(noms, nom_pour_filtre)) {
            std::string termes;
            for (const auto& nom : noms) {
                // Both name columns are searched: "a.wav" gives one term on name and one on
                // nom_disque, and a record matching either is returned.
                const auto valeur = entre_guillemets(nom);
                termes += fmt::format("{}name.ilike.{},nom_disque.ilike.{}",
                                      termes.empty() ? "" : ",", valeur, valeur);
            }
            auto lecture = descente::arbre_distant(
                appli, *acces, projet,
                std::pair<std::string, std::string>("or", "(" + termes + ")"));
            auto arbre = co_await std::move(lecture);
            // The number of records is not checked here, unlike with identifiers: a new file
            // rightly has none.
            if (arbre) {
                co_return arbre;
            }
        }
    }
    // Reached when no restricted query could be made, or when one failed or came back short.
    auto lecture = descente::arbres_distants(appli, *acces, projet);
    co_return co_await std::move(lecture);
}

void emettre_etat(app::Appli& appli, const std::string& projet) {
    // Without a shell there is nobody to tell. A failed emission is dropped too, because the
    // upload does not depend on it.
    if (!appli.a_une_coquille()) {
        return;
    }
    (void)appli.coquille().emettre(EVENEMENT_ETAT, json{{"projet", projet}}.dump());
}

} // namespace

void Restes::garder(fs::path chemin) {
    std::lock_guard verrou(verrou_);
    chemins_.push_back(std::move(chemin));
}

void Restes::garder(const std::vector<fs::path>& chemins) {
    std::lock_guard verrou(verrou_);
    chemins_.insert(chemins_.end(), chemins.begin(), chemins.end());
}

std::vector<fs::path> Restes::prendre() {
    std::lock_guard verrou(verrou_);
    // Reading and emptying are one step under the lock, so a path added at the same moment is
    // either in this result or kept for the next call.
    return std::exchange(chemins_, {});
}

// Prepares the access and the names, reads the service's records once, then works through a queue
// one file at a time. The result counts the files settled, which includes unchanged and identical
// ones, not just those sent. Paths that should be tried again go to restes when it is given. The
// arguments are held by value because the coroutine outlives the expression that starts it; appli
// is a reference and must outlive the call.
boost::asio::awaitable<std::uint64_t> monter_fichier(std::vector<fs::path> fichiers,
                                                     app::Appli& appli, std::string projet,
                                                     fs::path dossier,
                                                     std::shared_ptr<Restes> restes) {
    // Raised for the length of the call; the destructor of Fin lowers it on each way out,
    // exceptions included.
    MONTEES_CHANGEMENTS.fetch_add(1);
    struct Fin {
        ~Fin() { MONTEES_CHANGEMENTS.fetch_sub(1); }
    } fin;
    // However the call ends, the upload-state report counts the project's folder again.
    struct Recompte {
        // Holds its own copies, which the destructor can move away. Being declared after fin, it
        // is destroyed first, so the recount is asked for while this upload is still counted as
        // running.
        fs::path dossier;
        std::string projet;
        ~Recompte() { etat_montee::recompter(std::move(dossier), std::move(projet)); }
    } recompte{dossier, projet};
    const auto garder = [&restes](const fs::path& chemin) {
        if (restes) {
            restes->garder(chemin);
        }
    };
    // A. Preparation.
    auto debut = socle::horloge::maintenant();
    // Dropped before any early return, so these paths do not end up in restes either.
    std::erase_if(fichiers, [](const fs::path& chemin) { return rendu::chemin_fabrique(chemin); });
    // This snapshot stays as it was at the start; what this call records later is found through
    // the path's memory instead.
    const auto instantane = registre::lire(appli);
    const auto inverses = liens_inverses(*instantane);
    noter_lenteur(appli, "registre", debut);

    debut = socle::horloge::maintenant();
    {
        auto attente = main::session_valide(appli, 30);
        // Without a session nothing can go up, so the whole batch is set aside for a later call.
        if (!(co_await std::move(attente))) {
            if (restes) {
                restes->garder(fichiers);
            }
            co_return 0;
        }
    }
    noter_lenteur(appli, "session", debut);
    debut = socle::horloge::maintenant();
    auto construction = miroir::contexte_rest(appli);
    auto contexte = co_await std::move(construction);
    if (!contexte) {
        if (restes) {
            restes->garder(fichiers);
        }
        co_return 0;
    }
    noter_lenteur(appli, "accès au site", debut);

    for (auto& chemin : fichiers) {
        // Renaming comes before the records are read, because the names searched for and the
        // relative paths are taken from the path as it stands afterwards.
        const auto nouveau = set_a_renommer(chemin, dossier);
        if (!nouveau) {
            continue;
        }
        // Asked again for each file, since the user can open or close a document while an earlier
        // renaming is awaited.
        const auto document = live::document_en_cours();
        // If the open document cannot be determined, the file might be the one in use: it keeps
        // its name and still goes up.
        if (std::holds_alternative<live::Inconnu>(document)) {
            continue;
        }
        if (const auto* ouvert = std::get_if<live::Ouvert>(&document);
            ouvert && live::chemin_sous(ouvert->chemin, chemin)) {
            continue;
        }
        auto renommage = renommer_distant(*nouveau, appli, *contexte, chemin);
        // The batch carries on with the path that the renaming gives back.
        chemin = co_await std::move(renommage);
    }

    // B. The service's records of the batch.
    debut = socle::horloge::maintenant();
    // No value means the records could not be read, and files not yet known must then wait. An
    // empty tree means there was no record to use, and such files may go up as new.
    std::optional<descente::ArbreDistant> arbre;
    {
        auto lecture = lire_fiches(appli, *instantane, projet, fichiers);
        auto lu = co_await std::move(lecture);
        if (lu) {
            arbre = std::move(*lu);
        } else {
            journal::noter(appli, fmt::format("ouvrir : fichiers du site illisibles ({}), seuls "
                                              "les fichiers déjà connus montent",
                                              lu.error()));
        }
    }
    noter_lenteur(appli, "fichiers du site", debut);

    // C. One file at a time.
    std::deque<std::pair<fs::path, int>> file;
    for (auto& chemin : fichiers) {
        // The number is the count of tries already spent. A retry joins the back of the queue, so
        // one difficult file does not hold up the first try of the others.
        file.emplace_back(std::move(chemin), 0);
    }
    std::uint64_t traites = 0;
    std::uint64_t identiques = 0;
    // Service folders met in this call: (parent identifier, name) to identifier.
    std::map<std::pair<std::string, std::string>, std::string> dossiers_distants;
    const std::string titre = importation::cle_du_fichier(dossier);

    while (!file.empty()) {
        auto [chemin, essai] = std::move(file.front());
        file.pop_front();
        const std::string nom = texte::utf8_lossy(chemin.filename().native());
        if (depot::fichier_a_ignorer(nom)) {
            continue;
        }
        auto prise = depot::rendre_verrou(chemin);
        // Kept until the end of this turn. The assignments to *memoire below note what was sent,
        // and connu_de consults it before the other sources.
        auto memoire = co_await std::move(prise);
        {
            auto attente = depot::attendre_fin_ecriture(chemin);
            // A false answer can also mean that the file is gone; only one that still exists is
            // kept for later.
            if (!(co_await std::move(attente))) {
                if (chemin_existe(chemin)) {
                    journal::noter(appli, fmt::format("ouvrir : « {} » encore en écriture après "
                                                      "30 min, laissé au prochain changement",
                                                      nom));
                    garder(chemin);
                }
                continue;
            }
        }
        // Read once writing has ended, and used as the reference for the rest of the turn: the
        // comparison, the request and the records all rest on this one state. A missing or empty
        // file is passed over without being counted or kept.
        const auto etat = lire_taille_temps(chemin);
        if (!etat || etat->taille == 0) {
            continue;
        }
        auto connu = connu_de(*memoire, *instantane, appli, chemin);
        if (connu && connu->fichier && lie_ailleurs(inverses, *connu->fichier, chemin)) {
            // The identifier belongs to another path that still exists, so from here this file is
            // treated as unknown.
            connu.reset();
        }
        // The ordinary case of an untouched file ends here, before any hashing or request.
        if (connu && connu->etat == *etat) {
            ++traites;
            continue;
        }
        // Both conditions are needed: once the project is no longer held elsewhere, the same
        // unchanged file must go up as a real version.
        if (copie_deja_envoyee(chemin, *etat) && verrou::repris_ailleurs(projet)) {
            ++traites;
            continue;
        }
        const auto relatif = chemin_dans_projet(chemin, dossier);
        // Refuses a path outside the folder, the folder itself (an empty relative path) and names
        // that are not UTF-8. A later try would meet the same refusal, so the path is not kept.
        if (!relatif || relatif->empty() || !texte::est_utf8(relatif->native())) {
            journal::noter(appli, fmt::format("ouvrir : « {} » hors du dossier du projet, ignoré",
                                              chemins::texte_de(chemin)));
            continue;
        }
        const auto maintenant_s = std::chrono::duration_cast<std::chrono::seconds>(
                                      socle::horloge::mur().time_since_epoch())
                                      .count();
        // A long batch can outlive its access. With 299 seconds left it is renewed, with 300 it is
        // not yet. If the renewal fails, the current access stays in use.
        if (contexte->expire - maintenant_s <= 299) {
            auto renouveau = miroir::contexte_rest(appli);
            if (auto neuf = co_await std::move(renouveau)) {
                contexte = std::move(neuf);
            }
        }
        std::optional<std::string> dossier_id;
        bool refuse = false;
        // Goes down from the project's folder, each identifier serving as parent of the next. For
        // "A/B/x.wav", A is asked for without a parent, then B under A.
        for (const auto& composant : relatif->parent_path()) {
            const std::string nom_dossier = composant.native();
            // The parent is part of the key because the same name can occur under different
            // folders; an empty parent stands for the top of the project.
            const auto cle = std::pair(dossier_id.value_or(""), nom_dossier);
            if (const auto it = dossiers_distants.find(cle); it != dossiers_distants.end()) {
                dossier_id = it->second;
                continue;
            }
            auto creation =
                miroir::creer_dossier_distant(*contexte, projet, nom_dossier, dossier_id);
            auto cree = co_await std::move(creation);
            if (!cree) {
                journal::noter(appli, fmt::format("ouvrir : « {} » n'a pas pu monter, dossier « {} "
                                                  "» refusé ({})",
                                                  nom, nom_dossier, cree.error()));
                // The deeper folders would need this one's identifier, so the descent stops and
                // the file waits for a later call.
                refuse = true;
                break;
            }
            dossiers_distants.emplace(cle, *cree);
            dossier_id = std::move(*cree);
        }
        if (refuse) {
            garder(chemin);
            continue;
        }
        // Hashing reads the whole file, so it goes through socle::bloquant rather than being done
        // in the coroutine itself. The lambda keeps its own copy of the path.
        auto calcul = socle::bloquant([chemin] { return depot::empreinte_fichier(chemin); });
        const auto sha = co_await std::move(calcul);
        if (!sha) {
            continue;
        }
        // Stays null when the records are unreadable, when none matches, or when the matching one
        // belongs to another path.
        const descente::FichierDistant* entree = nullptr;
        if (!arbre) {
            if (!connu) {
                garder(chemin); // nothing to compare it with now; a later try reads the tree
                continue;
            }
        } else {
            entree = depot::trouver_fiche(*arbre, connu ? connu->fichier : std::nullopt,
                                          relatif->generic_string());
            // A record can match by path and still be linked to another file on the disk, for
            // instance after a renaming. This file is then a new one.
            if (entree && lie_ailleurs(inverses, entree->id, chemin)) {
                entree = nullptr;
            }
            // The content is already on the service, so only the local records are brought up to
            // date, with the service's version number. This comes before the choice between
            // version and copy, so an identical file makes no copy while the project is held
            // elsewhere.
            if (entree && entree->empreinte == *sha) {
                registre::noter_fichier(appli, chemin, entree->id, projet,
                                        static_cast<std::uint32_t>(entree->version),
                                        empreinte::calculer(chemin, etat->taille).value_or(""),
                                        etat->taille, etat->modifie, "poste");
                miroir::noter_fait(appli, chemin, etat->taille, etat->modifie, entree->id);
                *memoire = depot::MemoireChemin{entree->id, etat->taille, etat->modifie};
                // The registry changes of identical files are applied after the loop, once for all
                // of them, unless an upload applies them earlier.
                ++identiques;
                ++traites;
                continue;
            }
        }
        // The memory goes first because the records were read before the loop. If a new file was
        // sent as X but changed meanwhile, those records still lack it, while the memory names X,
        // so the retry becomes a version of X and not a second file.
        std::optional<std::string> fichier_id = memoire->fichier;
        if (fichier_id && lie_ailleurs(inverses, *fichier_id, chemin)) {
            fichier_id.reset();
        }
        if (!fichier_id && entree) {
            fichier_id = entree->id;
        }
        // Last choice: what the registry or the journal knew, for example when the service's
        // records could not be read.
        if (!fichier_id && connu) {
            fichier_id = connu->fichier;
        }
        // Asked just before sending, because the project can change hands during the batch. The
        // one answer then decides name, identifier and bookkeeping, which must agree.
        const bool copie = verrou::repris_ailleurs(projet);
        depot::DemandeDepot demande;
        demande.nom = copie ? nom_de_copie(nom, verrou::nom_du_poste(), heure_locale()) : nom;
        demande.nature = depot::nature_fichier(*relatif);
        demande.modifie_le = etat->modifie;
        // A copy carries no identifier, otherwise it would go up as a version of the file that the
        // other computer is working on.
        demande.fichier_id = copie ? std::nullopt : fichier_id;
        demande.dossier_id = dossier_id;
        demande.plusieurs_places = depot::double_ailleurs(chemin, dossier);
        // Copied now because the request is moved into the upload, and the journal needs the name
        // afterwards.
        const std::string nom_envoye = demande.nom;

        const auto debut_envoi = socle::horloge::maintenant();
        Resultat<json> reponse;
        {
            // Lives only in this block, so the tracking covers the upload and ends before the
            // answer is examined.
            const auto suivi = envois::suivre_depot(appli, projet, titre, chemin, etat->taille);
            auto depot = depot::deposer_fichier(appli, projet, chemin, std::move(demande));
            reponse = co_await std::move(depot);
        }
        const double duree = secondes_depuis(debut_envoi);
        const double mo = static_cast<double>(etat->taille) / 1'000'000.0;
        // Slow means more than one second per megabyte plus two: a file of 10 MB is noted beyond
        // 12 seconds.
        if (duree > mo + 2.0) {
            journal::noter(appli, fmt::format("lenteur : envoi {:.1f} s ({:.1f} Mo)", duree, mo));
        }
        if (!reponse) {
            // Tries 0 and 1 may be repeated and try 2 is the last, so a file is sent three times
            // at most in one call.
            if (essai < 2 && depot::erreur_passagere(reponse.error())) {
                journal::noter(appli, fmt::format("ouvrir : « {} » essai raté ({}), on réessaie",
                                                  nom, reponse.error()));
                file.emplace_back(std::move(chemin), essai + 1);
                // The pause holds back the whole queue, not just this file, which gives a passing
                // fault of the service time to clear.
                co_await socle::horloge::dormir(5s);
            } else {
                journal::noter(appli, fmt::format("ouvrir : « {} » n'a pas pu monter ({})", nom,
                                                  reponse.error()));
                // Either the error is not a passing one or the tries are used up; the path is left
                // for a later call.
                garder(chemin);
            }
            continue;
        }
        if (copie) {
            journal::noter(appli, fmt::format("ouvrir : « {} » monté en copie « {} » (projet "
                                              "ouvert ailleurs)",
                                              nom, nom_envoye));
            // Notes the state read before sending, so a file changed during the upload no longer
            // matches and is sent again.
            noter_copie(chemin, *etat);
            ++traites;
            emettre_etat(appli, projet);
            continue;
        }
        std::string id;
        // Stands when the answer gives no version, or gives one that is not an unsigned whole
        // number.
        std::uint32_t version = 1;
        if (reponse->is_object()) {
            if (const auto it = reponse->find("fileId"); it != reponse->end() && it->is_string()) {
                id = it->get<std::string>();
            }
            if (const auto it = reponse->find("version");
                it != reponse->end() && it->is_number_unsigned()) {
                version = static_cast<std::uint32_t>(it->get<std::uint64_t>());
            }
        }
        depot::FichierADeposer envoye;
        envoye.sha256 = *sha;
        envoye.octets = etat->taille;
        // A second reading after the upload shows whether the file moved under it; a file that has
        // vanished gives no state to compare.
        const auto apres = lire_taille_temps(chemin);
        const bool confirme = depot::fichier_inchange(
            *reponse, envoye,
            apres ? std::optional(std::pair(apres->taille, apres->modifie)) : std::nullopt,
            etat->taille, etat->modifie);
        // The memory takes the new identifier with size and time 0. Empty files are skipped above,
        // so no file sent can equal that state: the next try cannot take it for unchanged, yet it
        // still knows which service file to update.
        if (!confirme) {
            *memoire = depot::MemoireChemin{id, 0, 0};
            // The count is shared with passing failures: after one failure and one change during
            // sending, the next try is the last.
            if (essai >= 2) {
                journal::noter(appli, fmt::format("ouvrir : « {} » diffère encore du site après "
                                                  "trois envois, il repartira au prochain "
                                                  "changement",
                                                  nom));
                garder(chemin);
            } else {
                journal::noter(appli, fmt::format("ouvrir : « {} » a changé pendant l'envoi, il "
                                                  "repart entier",
                                                  nom));
                // No pause is needed here, because the next turn begins by waiting for the writing
                // to end.
                file.emplace_back(std::move(chemin), essai + 1);
            }
            continue;
        }
        *memoire = depot::MemoireChemin{id, etat->taille, etat->modifie};
        // Registry, journal and memory receive the same state, the one read before hashing, so a
        // later save that alters size or time shows up as a change.
        registre::noter_fichier(appli, chemin, id, projet, version,
                                empreinte::calculer(chemin, etat->taille).value_or(""),
                                etat->taille, etat->modifie, "poste");
        // Applied at once, so that a long batch does not hold back the record of what is already
        // up.
        registre::appliquer_en_attente(appli);
        miroir::noter_fait(appli, chemin, etat->taille, etat->modifie, id);
        journal::noter(
            appli, fmt::format("ouvrir : « {} » enregistré, monté en version {}", nom, version));
        ++traites;
        emettre_etat(appli, projet);
    }

    // D. End.
    if (identiques > 0) {
        // Covers the identical files noted since the last upload, whose changes may still be
        // waiting.
        registre::appliquer_en_attente(appli);
        journal::noter(appli, fmt::format("ouvrir : {} fichier(s) déjà sur le site, identiques, "
                                          "rien n'est monté",
                                          identiques));
    }
    co_return traites;
}

// Owns its arguments, since it is launched without being awaited and the caller's variables may be
// gone while it runs. The count is dropped because nobody waits for it.
boost::asio::awaitable<void> monter_suite(app::Appli& appli, std::string projet, fs::path dossier,
                                          std::vector<fs::path> fichiers,
                                          std::shared_ptr<Restes> restes) {
    auto montee = monter_fichier(std::move(fichiers), appli, std::move(projet), std::move(dossier),
                                 std::move(restes));
    (void)co_await std::move(montee);
}

// The caller waits for the first files only; the second ones are launched afterwards and go up in
// the background. Both uploads fill the same restes, which the shared pointer keeps alive until
// the detached one is done.
boost::asio::awaitable<void> monter_changements(app::Appli& appli, std::string projet,
                                                fs::path dossier, std::vector<fs::path> premiers,
                                                std::vector<fs::path> seconds,
                                                std::shared_ptr<Restes> restes) {
    {
        // Project and folder are copied here because the second upload needs them again.
        auto montee = monter_fichier(std::move(premiers), appli, projet, dossier, restes);
        (void)co_await std::move(montee);
    }
    if (seconds.empty()) {
        co_return;
    }
    auto tache = monter_suite(appli, std::move(projet), std::move(dossier), std::move(seconds),
                              std::move(restes));
    if (const auto fond = appli.runtime_fond()) {
        socle::lancer(fond->get().executeur(), std::move(tache));
    } else {
        // Without a background runtime the rest runs on the caller's own executor, still without
        // being awaited.
        socle::lancer(co_await boost::asio::this_coro::executor, std::move(tache));
    }
}

} // namespace velk::ouvrir
