// Queue operations shared by many callers: the change step and its events, the snapshot, direct
// deposits shown beside the queue, retry, suspension, progress, and new entries.

#include "envois/envois.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "etat/chemins.hpp"
#include "etat/disque.hpp"
#include "etat/journal.hpp"
#include "etat/temps.hpp"
#include "etat/texte.hpp"
#include "miroir/raisons.hpp"
#include "noyau/appli.hpp"
#include "plateforme/coquille.hpp"
#include "socle/horloge.hpp"

namespace velk::envois {

namespace {

// Direct deposits in progress: never saved, shown to the pages only. Their lock and the queue's
// are never held together.
struct Depots {
    std::mutex verrou;
    std::vector<Tache> taches;
};
// One list for the whole process, built on first use; C++ makes that first initialisation
// thread-safe.
Depots& depots_directs() {
    static Depots depots;
    return depots;
}

// Copies the entries under the lock so that callers can serialise, emit and write with the lock
// released. It takes the queue's lock itself, so it must not be called with that lock held.
std::vector<Tache> copie_file(app::Appli& appli) {
    auto& file = appli.etat<File>();
    std::lock_guard verrou(file.verrou);
    return file.taches;
}

// Works on a list already copied out of the queue, so the deposits' lock is taken after the
// queue's has been released. Direct deposits come after the queue's entries.
std::vector<Tache> avec_depots(std::vector<Tache> taches) {
    auto& d = depots_directs();
    std::lock_guard verrou(d.verrou);
    taches.insert(taches.end(), d.taches.begin(), d.taches.end());
    return taches;
}

// Without a shell the event is dropped, and a failed emission is ignored: the queue's own state
// never depends on a page having heard it.
void emettre(app::Appli& appli, std::string_view nom, const std::string& charge) {
    if (appli.a_une_coquille()) {
        (void)appli.coquille().emettre(nom, charge);
    }
}

// A clock reading of 0 gives no date, which the snapshot then shows as null.
std::optional<std::uint64_t> depuis_maintenant() {
    const auto maintenant = temps::maintenant();
    return maintenant == 0 ? std::nullopt : std::optional<std::uint64_t>(maintenant);
}

} // namespace

void annoncer(app::Appli& appli, std::vector<Tache> taches) {
    const auto liste = avec_depots(std::move(taches));
    emettre(appli, EVENEMENT_ENVOIS, instantane(liste, SUSPENDUS.load()));
}

void annoncer_tout(app::Appli& appli) {
    annoncer(appli, copie_file(appli));
}

std::vector<Tache> toutes_les_taches(app::Appli& appli) {
    return avec_depots(copie_file(appli));
}

// To be called once the queue's lock is released, since copie_file takes it again. Both the list
// and the waiting flag are computed before the copy is moved into annoncer. EVENEMENT_FILE carries
// the queue's entries alone, while the snapshot sent by annoncer also includes the direct
// deposits.
void file_changee(app::Appli& appli) {
    auto copie = copie_file(appli);
    const auto liste = json_taches(copie);
    const bool en_attente = std::any_of(
        copie.begin(), copie.end(), [](const Tache& t) { return t.etat == EtatTache::attente; });
    annoncer(appli, std::move(copie));
    emettre(appli, EVENEMENT_FILE, liste);
    ecrire_file(appli);
    if (en_attente) {
        // One wake-up waiting is enough: a full channel already holds it.
        bool jeton = true;
        (void)appli.etat<File>().reveil.essayer_envoyer(jeton);
    }
}

// The events go out on every call; only the disk write is spaced out. Progress whose write is
// skipped stays in memory until a later write of the queue. A chunked upload does not resume from
// this figure: it asks the site again which chunks are held.
void file_avancee(app::Appli& appli) {
    auto copie = copie_file(appli);
    const auto liste = json_taches(copie);
    annoncer(appli, std::move(copie));
    emettre(appli, EVENEMENT_FILE, liste);
    // Each write of the queue flushes it to the disk, twice (the file, then its folder), and a
    // flush on a busy disk also waits for what other programs have written: once per chunk of a
    // large upload, it slows the upload itself.
    auto& file = appli.etat<File>();
    const auto maintenant = socle::horloge::maintenant();
    {
        std::lock_guard verrou(file.verrou);
        // An empty date means no progress has been written yet, so the first call writes at once.
        // The date is set under the same lock as the test, before the write, so two concurrent
        // calls cannot both pass within one interval.
        if (file.avancee_ecrite && maintenant - *file.avancee_ecrite < PAS_ECRITURE_AVANCEE) {
            return;
        }
        file.avancee_ecrite = maintenant;
    }
    ecrire_file(appli);
}

// Counts and lists the entries in a single pass. The rate comes from the global
// OCTETS_PAR_SECONDE, so the text does not depend on the arguments alone.
std::string instantane(const std::vector<Tache>& taches, bool suspendu) {
    std::uint64_t en_cours = 0;
    std::uint64_t en_attente = 0;
    std::uint64_t erreurs = 0;
    std::uint64_t faits = 0;
    std::uint64_t restants = 0;
    auto liste = nlohmann::json::array();
    for (const auto& t : taches) {
        switch (t.etat) {
        case EtatTache::aiguillage:
        case EtatTache::repere:
            // This continues the loop, not just the switch: entries in these two states are
            // neither counted nor listed.
            continue;
        case EtatTache::attente:
            ++en_attente;
            break;
        case EtatTache::encours:
            ++en_cours;
            break;
        case EtatTache::fait:
            ++faits;
            break;
        case EtatTache::echec:
            ++erreurs;
            break;
        }
        // The sizes are unsigned: an entry of 100 bytes with 120 sent would wrap to a huge
        // remainder, so it adds nothing instead. With 40 sent it adds 60.
        if (en_suspens(t.etat) && t.taille >= t.envoye) {
            restants += t.taille - t.envoye;
        }
        liste.push_back({
            {"id", t.id},
            {"nom", t.nom},
            {"projet", t.projet},
            {"projet_titre", t.projet_titre},
            {"etat", texte_etat(t.etat)},
            {"taille", t.taille},
            {"envoye", t.envoye},
            {"essais", t.essais},
            {"message", t.message ? nlohmann::json(miroir::raison_courte(*t.message)) : nullptr},
            {"depuis", t.depuis ? nlohmann::json(*t.depuis) : nullptr},
        });
    }
    const nlohmann::json instant = {
        {"suspendu", suspendu},
        {"en_cours", en_cours},
        {"en_attente", en_attente},
        {"erreurs", erreurs},
        {"faits", faits},
        {"octets_restants", restants},
        {"octets_par_seconde", OCTETS_PAR_SECONDE.load()},
        {"taches", std::move(liste)},
    };
    // Invalid UTF-8 in a string is replaced instead of making dump throw. The -1 keeps the JSON on
    // one line.
    return instant.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Shows a deposit made outside the queue for as long as the returned guard lives. The entry never
// enters File, so reessayer and noter_envoi_ouvert do not find its id.
GardeDepot suivre_depot(app::Appli& appli, std::string projet, std::string projet_titre,
                        const std::filesystem::path& chemin, std::uint64_t taille) {
    Tache t;
    t.id = "direct-" + texte::nouvel_uuid();
    t.chemin = chemin.native(); // its bytes: the task opens this very file
    t.nom = chemin.has_filename() ? chemins::texte_de(chemin.filename()) : std::string();
    t.projet = std::move(projet);
    t.projet_titre = std::move(projet_titre);
    t.taille = taille;
    t.etat = EtatTache::encours;
    t.essais = 1;
    t.depuis = depuis_maintenant();
    // Built before the push, because the entry, id included, is moved away there.
    GardeDepot garde(appli, t.id);
    {
        // This block must end before annoncer_tout, which locks the same non-recursive mutex
        // through avec_depots. The destructor below follows the same order.
        auto& d = depots_directs();
        std::lock_guard verrou(d.verrou);
        d.taches.push_back(std::move(t));
    }
    annoncer_tout(appli);
    return garde;
}

GardeDepot::~GardeDepot() {
    // A guard with no application has no entry to remove and announces nothing.
    if (appli_ == nullptr) {
        return;
    }
    {
        auto& d = depots_directs();
        std::lock_guard verrou(d.verrou);
        std::erase_if(d.taches, [this](const Tache& t) { return t.id == id_; });
    }
    annoncer_tout(*appli_);
}

// Puts an entry back in waiting with its attempts, progress and message cleared; false when the id
// is not in the queue. The open upload in `envoi` is kept, so a chunked upload can still resume if
// the file's size and modification time are unchanged.
bool reessayer(app::Appli& appli, std::string_view id) {
    auto& file = appli.etat<File>();
    {
        std::lock_guard verrou(file.verrou);
        auto it = std::find_if(file.taches.begin(), file.taches.end(),
                               [id](const Tache& t) { return t.id == id; });
        if (it == file.taches.end()) {
            return false;
        }
        it->etat = EtatTache::attente;
        it->essais = 0;
        it->envoye = 0;
        it->message.reset();
        it->depuis = depuis_maintenant();
    }
    // Outside the block above, since file_changee locks the queue again; it also sends the wake-up
    // for the entry now waiting.
    file_changee(appli);
    return true;
}

void suspendre(app::Appli& appli, bool suspendu) {
    // Set before file_changee, whose snapshot reads this flag.
    SUSPENDUS.exchange(suspendu);
    if (const auto marqueur = chemin_suspendus(appli)) {
        // A marker that cannot be written or removed leaves the next start with the other
        // choice: the journal says so; this run follows the flag.
        if (suspendu) {
            disque::ecrire_suivi(appli, "envoi", *marqueur, "1");
        } else {
            std::error_code erreur;
            // Removing a marker that does not exist is not an error for std::filesystem, so
            // resuming twice reports no failure.
            std::filesystem::remove(*marqueur, erreur);
            disque::suivre_ecriture(appli, "envoi", *marqueur, erreur);
        }
    }
    journal::noter(appli, suspendu ? "envois suspendus" : "envois repris");
    file_changee(appli);
}

// Records the upload opened for an entry, or forgets it when given nullopt, which makes the next
// attempt open a new one. The write is immediate, without the spacing of file_avancee, because
// this record is what lets a later attempt resume. No event is sent. An unknown id changes no
// entry.
void noter_envoi_ouvert(app::Appli& appli, std::string_view id, std::optional<EnvoiOuvert> envoi) {
    auto& file = appli.etat<File>();
    {
        std::lock_guard verrou(file.verrou);
        auto it = std::find_if(file.taches.begin(), file.taches.end(),
                               [id](const Tache& t) { return t.id == id; });
        if (it != file.taches.end()) {
            it->envoi = std::move(envoi);
        }
    }
    ecrire_file(appli);
}

bool FluxAvecProgression::lus(std::uint64_t n) {
    // fetch_add returns the count before the addition, hence the second `+ n`.
    const auto total = lus_->fetch_add(n) + n;
    // The step is measured from the last announcement, so small reads add up until they reach it.
    // The min guards the unsigned subtraction: a total of 900 against 1000 already announced gives
    // 0, not a wrapped value.
    if (total - std::min(total, dernier_annonce_) < PAS_ANNONCE) {
        return false;
    }
    dernier_annonce_ = total;
    std::vector<Tache> copie;
    {
        auto& file = appli_->etat<File>();
        std::lock_guard verrou(file.verrou);
        auto it = std::find_if(file.taches.begin(), file.taches.end(),
                               [this](const Tache& t) { return t.id == id_; });
        if (it != file.taches.end()) {
            it->envoye = total;
        }
        // Copied under the same lock as the change, so the events show the total just set. Nothing
        // is written to disk here.
        copie = file.taches;
    }
    const auto liste = json_taches(copie);
    annoncer(*appli_, std::move(copie));
    emettre(*appli_, EVENEMENT_FILE, liste);
    return true;
}

// Gives nothing for a path with no file name, a size that cannot be read, or an empty file. The
// project and the state are left for the caller to set.
std::optional<Tache> tache_depuis_chemin(const std::filesystem::path& chemin) {
    if (!chemin.has_filename()) {
        return std::nullopt;
    }
    std::error_code erreur;
    const auto taille = std::filesystem::file_size(chemin, erreur);
    if (erreur || taille == 0) {
        return std::nullopt;
    }
    Tache t;
    t.id = texte::nouvel_uuid();
    t.chemin = chemin.native(); // its bytes: the task opens this very file
    t.nom = chemins::texte_de(chemin.filename());
    t.taille = taille;
    t.depuis = depuis_maintenant();
    return t;
}

// Returns how many entries were really added; paths already queued or refused by
// tache_depuis_chemin are skipped silently.
std::uint64_t ajouter(app::Appli& appli, const std::vector<std::filesystem::path>& chemins,
                      std::string projet, std::string projet_titre) {
    std::uint64_t ajoutes = 0;
    {
        auto& file = appli.etat<File>();
        std::lock_guard verrou(file.verrou);
        for (const auto& chemin : chemins) {
            const auto& texte = chemin.native();
            // Relies on the numeric order of EtatTache: states below `fait` block a second entry
            // for the same path and project, while `fait` and those after it let the file be
            // queued again. Inserting or reordering states changes this rule. Paths are compared
            // byte for byte, so two spellings of one file count as two. Entries pushed earlier in
            // this loop are searched too.
            const bool deja =
                std::any_of(file.taches.begin(), file.taches.end(), [&](const Tache& t) {
                    return t.chemin == texte && t.projet == projet &&
                           static_cast<std::uint8_t>(t.etat) <
                               static_cast<std::uint8_t>(EtatTache::fait);
                });
            if (deja) {
                continue;
            }
            auto t = tache_depuis_chemin(chemin);
            if (!t) {
                continue;
            }
            // Copied rather than moved: the next paths need the same values, and the duplicate
            // test reads `projet` again.
            t->projet = projet;
            t->projet_titre = projet_titre;
            t->etat = EtatTache::attente;
            file.taches.push_back(std::move(*t));
            ++ajoutes;
        }
    }
    // Called after the lock is released, and even when nothing was added.
    file_changee(appli);
    return ajoutes;
}

} // namespace velk::envois
