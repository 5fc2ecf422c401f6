// The direct deposit of one file: the transfer, the fingerprint and path locks, the wait for
// writers, and the retries around the transfer.

#include "envois/depot.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <map>
#include <mutex>
#include <system_error>

#include <boost/asio/this_coro.hpp>

#include "etat/chemins.hpp"
#include "etat/journal.hpp"
#include "noyau/appli.hpp"
#include "ouvrir/ouvrir_ouvertures.hpp"
#include "service/session.hpp"
#include "service/session_valide.hpp"
#include "socle/fichiers_plateforme.hpp"
#include "socle/horloge_asio.hpp"
#include "socle/http.hpp"
#include "socle/jalons.hpp"
#include "socle/runtime.hpp"
#include "socle/systeme.hpp"

namespace velk::depot {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Largest size, in bytes, accepted for a send in one block, since that path loads the whole file
// into memory.
constexpr std::uint64_t ENVOI_SIMPLE_MAX = 67'108'864;
constexpr std::string_view FICHIER_CHANGE =
    "Le fichier a changé pendant l'envoi : il repartira entier au prochain passage.";

// Writes two lowercase digits per byte, high half first, so 0xa5 gives "a5" and a digest has 64
// characters. The result is compared as text with `fichier.sha256`, so the letter case matters.
std::string sha256_hexa(std::string_view octets) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> resume{};
    unsigned int longueur = 0;
    EVP_Digest(octets.data(), octets.size(), resume.data(), &longueur, EVP_sha256(), nullptr);
    static constexpr char CHIFFRES[] = "0123456789abcdef";
    std::string texte;
    for (unsigned int i = 0; i < longueur; ++i) {
        texte += CHIFFRES[resume[i] >> 4];
        texte += CHIFFRES[resume[i] & 0x0f];
    }
    return texte;
}

// Numbers come from the service: one whose start would not fit in 64 bits lies past the end
// too, rather than at the offset its product wraps to.
std::uint64_t longueur_morceau(std::uint64_t n, std::uint64_t taille_morceau,
                               std::uint64_t taille) {
    // Chunks are numbered from 1. The division bounds n - 1 before the multiplication, so the
    // product cannot exceed `taille`. With 10 bytes in chunks of 4, n = 1 gives 4, n = 3 gives the
    // last 2, and n = 4 gives 0 because 3 > 2.
    if (n == 0 || taille_morceau == 0 || n - 1 > taille / taille_morceau) {
        return 0;
    }
    const auto debut = (n - 1) * taille_morceau;
    // The equality case matters when the size is an exact multiple: 8 bytes in chunks of 4 let n =
    // 3 through the test above, but its start, 8, is already the end.
    return debut >= taille ? 0 : std::min(taille_morceau, taille - debut);
}

// One asynchronous mutex per fingerprint. `verrou` protects only the map and is held briefly; the
// long wait happens on the entry's own mutex. The transparent comparison lets
// en_attente_du_contenu search with a string_view.
struct TableEmpreintes {
    std::mutex verrou;
    std::map<std::string, std::shared_ptr<const socle::MutexAsync>, std::less<>> entrees;
};
TableEmpreintes& table_empreintes() {
    static TableEmpreintes table;
    return table;
}

// `mutex` admits one holder per path. `memoire` may be swapped by oublier_chemins_sous while
// someone holds that mutex, so the pointer is read and replaced under the table's `verrou`
// instead.
struct EntreeChemin {
    socle::MutexAsync mutex;
    std::shared_ptr<MemoireChemin> memoire = std::make_shared<MemoireChemin>();
};
struct TableChemins {
    std::mutex verrou;
    std::map<std::filesystem::path, std::shared_ptr<EntreeChemin>> entrees;
};
TableChemins& table_chemins() {
    static TableChemins table;
    return table;
}

// Age of the last write in 100 ns units, from the wall clock.
std::uint64_t age(std::uint64_t date) {
    // The clock gives nanoseconds since 1970; dividing by 100 and adding the 1601 offset puts it
    // on the scale of taille_et_date, so the two can be subtracted.
    const auto mur = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         socle::horloge::mur().time_since_epoch())
                         .count() /
                     100;
    const auto maintenant = static_cast<std::int64_t>(mur) + 11'644'473'600LL * 10'000'000LL;
    const auto d = static_cast<std::int64_t>(date);
    // A date in the future counts as 5 seconds old. That is just enough for attendre_fin_ecriture
    // to ask whether a writer holds the file, but not enough for its 120-second shortcut; a plain
    // subtraction would give a negative age.
    if (d > maintenant) {
        return 5ULL * 10'000'000ULL;
    }
    return static_cast<std::uint64_t>(maintenant - d);
}

} // namespace

// The margin grows with the size, from 120 up to a ceiling of 3,300. A file of 100,000,000 bytes
// gives 50 + 120 = 170; from 6,360,000,000 bytes on, the cap applies.
std::int64_t marge_session(std::uint64_t taille) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(taille / 2'000'000, 3'180)) + 120;
}

// The opening decides the route: nothing to send, one block, or chunks. On the chunk route, the
// size and date of the file are compared around every send, and any difference ends the transfer
// with FICHIER_CHANGE.
boost::asio::awaitable<Resultat<json>> envoyer_morceaux(ContexteDepot contexte,
                                                        std::filesystem::path chemin,
                                                        FichierADeposer fichier,
                                                        Observateur observateur) {
    // Arguments of a co_await are built as named values first: g++ 12 may destroy temporaries of
    // a co_await expression twice.
    auto init_tache = ouvrir_envoi(contexte, fichier);
    auto init = co_await std::move(init_tache);
    if (!init) {
        co_return Echec(std::move(init.error()));
    }
    if (init->genre == ReponseInit::Genre::rien_a_envoyer) {
        co_return *init->reponse;
    }
    if (init->genre == ReponseInit::Genre::envoi_simple) {
        // Checked before the read, because lire_morceau allocates the full length at once.
        if (fichier.octets == 0 || fichier.octets > ENVOI_SIMPLE_MAX) {
            co_return Echec(fmt::format("Le site demande d'envoyer {} octets d'un bloc : refusé.",
                                        fichier.octets));
        }
        auto octets = lire_morceau(chemin, 0, fichier.octets);
        if (!octets) {
            co_return Echec(std::move(octets.error()));
        }
        // The bytes hashed here are the same ones that go out, so this route needs no comparison
        // of dates: a later write to the file cannot alter them.
        if (sha256_hexa(*octets) != fichier.sha256) {
            co_return Echec(std::string(FICHIER_CHANGE));
        }
        auto simple = envoi_simple(std::move(contexte), std::move(fichier), std::move(*octets));
        co_return co_await std::move(simple);
    }

    const auto& envoi = *init;
    // A resume is reported only when the site already holds at least one chunk.
    if (!envoi.morceaux.empty() && observateur) {
        observateur(Reprise{envoi.recu, envoi.morceaux.size(), envoi.morceaux_total});
    }
    std::uint64_t envoye = 0;
    // Progress starts from what the site already holds. For 10 bytes in chunks of 4 with chunks 1
    // and 3 held, it starts at 4 + 2 = 6.
    for (const auto n : envoi.morceaux) {
        envoye += longueur_morceau(n, envoi.taille_morceau, fichier.octets);
    }
    auto liste = morceaux_manquants(envoi.morceaux_total, envoi.morceaux);
    const auto instantane = taille_et_date(chemin);
    // Chunks are checked against what the fingerprint was computed from, not only against the
    // file as it is after the opening: otherwise a file rewritten in between would send chunks of
    // a content the fingerprint does not describe.
    if (fichier.repere && instantane != fichier.repere) {
        co_return Echec(std::string(FICHIER_CHANGE));
    }
    // The first pass sends the chunks the opening did not list as held; the second sends only
    // those that finir_envoi reports missing. If the site still misses some after that, the
    // transfer gives up instead of looping.
    for (int passe = 0; passe < 2; ++passe) {
        for (const auto n : liste) {
            // Checked before the chunk is opened, so a file that changed during the previous sends
            // costs no further upload.
            if (taille_et_date(chemin) != instantane) {
                co_return Echec(std::string(FICHIER_CHANGE));
            }
            const auto longueur = longueur_morceau(n, envoi.taille_morceau, fichier.octets);
            // The chunk is read by the HTTP client as it goes out, never copied whole into
            // memory first. A chunk past the end is sent empty, from the end of the file.
            auto morceau = ouvrir_morceau(
                chemin, longueur == 0 ? fichier.octets : (n - 1) * envoi.taille_morceau, longueur);
            if (!morceau) {
                co_return Echec(std::move(morceau.error()));
            }
            auto tache = envoyer_morceau(contexte, envoi.envoi_id, n, std::move(*morceau));
            auto envoi_morceau = co_await std::move(tache);
            if (!envoi_morceau) {
                co_return Echec(std::move(envoi_morceau.error()));
            }
            // A write while the chunk was read would go unseen by the check above: the chunk
            // then does not count, and the transfer stops before anything else goes out.
            if (taille_et_date(chemin) != instantane) {
                co_return Echec(std::string(FICHIER_CHANGE));
            }
            envoye += longueur;
            socle::jalon("depot:morceau_envoye");
            if (observateur) {
                observateur(Avance{n, envoye, fichier.octets});
            }
        }
        // Closing an upload whose file changed after its last chunk would store a mix.
        if (taille_et_date(chemin) != instantane) {
            co_return Echec(std::string(FICHIER_CHANGE));
        }
        auto tache_fin = finir_envoi(contexte, envoi.envoi_id);
        auto fin = co_await std::move(tache_fin);
        if (!fin) {
            co_return Echec(std::move(fin.error()));
        }
        // The closing reply either carries the final record, which becomes the result, or leads to
        // a new pass over the chunks it lists as missing.
        if (fin->fini) {
            co_return *fin->fini;
        }
        liste = std::move(fin->manquants);
    }
    co_return Echec(std::string("Le site dit qu'il manque encore des morceaux. Réessaie : l'envoi "
                                "reprendra où il s'est arrêté."));
}

VerrouDepot::VerrouDepot(std::string cle, std::shared_ptr<const socle::MutexAsync> mutex,
                         socle::Permis garde)
    : cle_(std::move(cle)), mutex_(std::move(mutex)), garde_(std::move(garde)) {}

// The lock already held is given back before the other one is taken over; simply overwriting the
// members would leave its table entry behind. The self-assignment test keeps the object from
// releasing its own lock.
VerrouDepot& VerrouDepot::operator=(VerrouDepot&& autre) noexcept {
    if (this != &autre) {
        relacher();
        cle_ = std::move(autre.cle_);
        mutex_ = std::move(autre.mutex_);
        garde_ = std::move(autre.garde_);
    }
    return *this;
}

VerrouDepot::~VerrouDepot() {
    relacher();
}

// Can be called again without effect: a released or moved-from lock has an empty `mutex_` and
// returns at once, so the destructor needs no flag of its own.
void VerrouDepot::relacher() {
    if (!mutex_) {
        return;
    }
    // The permit goes first, while `mutex_` still keeps the mutex alive. Our reference must then
    // be dropped before the count below, or it would never fall to 1.
    garde_.liberer();
    mutex_.reset();
    auto& table = table_empreintes();
    std::lock_guard verrou(table.verrou);
    // A count of 1 means the table holds the last reference. Waiters own a copy from before they
    // began to wait, so their entry is kept. Copies are taken from the table under this same lock,
    // so no newcomer can slip in between the count and the erase.
    if (const auto it = table.entrees.find(cle_);
        it != table.entrees.end() && it->second.use_count() == 1) {
        table.entrees.erase(it);
    }
}

// Deposits of the same content queue up here, while different fingerprints do not block each
// other. The returned object holds the turn until it is destroyed or released.
boost::asio::awaitable<VerrouDepot> prendre_verrou(std::string cle) {
    std::shared_ptr<const socle::MutexAsync> mutex;
    {
        auto& table = table_empreintes();
        std::lock_guard verrou(table.verrou);
        auto& entree = table.entrees[cle];
        if (!entree) {
            entree = std::make_shared<const socle::MutexAsync>();
        }
        // The copy is taken under the table lock and keeps the mutex alive during the wait. The
        // block closes before co_await, because a std::mutex must not stay locked across a
        // suspension: the coroutine could resume on another thread.
        mutex = entree;
    }
    auto garde = co_await mutex->verrouiller();
    co_return VerrouDepot(std::move(cle), std::move(mutex), std::move(garde));
}

// Only looks: an unknown fingerprint gives 0 and does not create an entry.
std::size_t en_attente_du_contenu(std::string_view cle) {
    auto& table = table_empreintes();
    std::lock_guard verrou(table.verrou);
    const auto it = table.entrees.find(cle);
    return it == table.entrees.end() ? 0 : it->second->en_attente();
}

// Same scheme as prendre_verrou, keyed by path, but the entry stays in the table afterwards
// because it carries the memory passed from one holder to the next.
boost::asio::awaitable<GardeChemin> verrou_chemin(std::filesystem::path chemin) {
    std::shared_ptr<EntreeChemin> entree;
    {
        auto& table = table_chemins();
        std::lock_guard verrou(table.verrou);
        auto& place = table.entrees[chemin];
        if (!place) {
            place = std::make_shared<EntreeChemin>();
        }
        entree = place;
    }
    auto garde = co_await entree->mutex.verrouiller();
    // Read only once the turn has come: oublier_chemins_sous may have replaced the record during
    // the wait, and a pointer taken earlier would bring back what was to be forgotten.
    std::shared_ptr<MemoireChemin> memoire;
    {
        auto& table = table_chemins();
        std::lock_guard verrou(table.verrou);
        memoire = entree->memoire;
    }
    co_return GardeChemin(std::move(memoire), std::move(garde));
}

// Only the records are replaced. Entries and their mutexes stay, so holders and waiters on these
// paths still exclude each other.
void oublier_chemins_sous(const std::filesystem::path& dossier) {
    auto& table = table_chemins();
    std::lock_guard verrou(table.verrou);
    for (auto& [chemin, entree] : table.entrees) {
        // A holder keeps the record it took; the next one starts from nothing.
        if (entree && chemins::commence_par(chemin, dossier)) {
            entree->memoire = std::make_shared<MemoireChemin>();
        }
    }
}

// Polls every 500 ms. True means the file looks finished; false means that it could not be
// examined or that the wait ran past 1800 seconds. A file written 3 seconds ago is polled until
// its age reaches 5 seconds, and only then is the writer test consulted.
boost::asio::awaitable<bool> attendre_fin_ecriture(std::filesystem::path chemin) {
    constexpr std::uint64_t SECONDE = 10'000'000;
    const auto debut = socle::horloge::maintenant();
    for (;;) {
        const auto lu = taille_et_date(chemin);
        if (!lu) {
            co_return false;
        }
        const auto a = age(lu->second);
        // Past 120 seconds without a write, the file is accepted even if a program still has it
        // open for writing.
        if (a > 120 * SECONDE) {
            co_return true;
        }
        // On Linux nothing refuses a shared opening; a read lease refused because a writer
        // holds the file stands for the other platform's sharing violation.
        if (a >= 5 * SECONDE && !plateforme::ouvert_en_ecriture(chemin)) {
            co_return true;
        }
        // Tested after the two ways to succeed, so a file that becomes ready at the last poll
        // still gets true.
        if (socle::horloge::maintenant() - debut > 1800s) {
            co_return false;
        }
        co_await socle::horloge::dormir(500ms);
    }
}

// The fingerprint lock is held until the return and so covers both transfers: an identical content
// waits for the outcome of this one.
boost::asio::awaitable<Resultat<json>> deposer_une_fois(ContexteDepot contexte,
                                                        std::filesystem::path chemin,
                                                        FichierADeposer fichier,
                                                        Observateur observateur) {
    co_await ouvrir::attendre_ouvertures();
    auto prise = prendre_verrou(fichier.sha256);
    auto verrou = co_await std::move(prise);
    auto transfert = envoyer_morceaux(contexte, chemin, fichier, observateur);
    auto issue = co_await std::move(transfert);
    // When the site no longer finds the file this deposit was to attach to, the same content is
    // sent once more without the identifier. Any other error goes straight to the caller.
    if (!issue && fichier.file_id && erreur_introuvable(issue.error())) {
        // The description keeps its identifier: only this transfer goes without it.
        auto sans_id = fichier;
        sans_id.file_id.reset();
        auto second = envoyer_morceaux(std::move(contexte), std::move(chemin), std::move(sans_id),
                                       std::move(observateur));
        issue = co_await std::move(second);
    }
    co_return issue;
}

namespace {

// The deposit; `empreinte_lue` receives the fingerprint the deposit announced.
boost::asio::awaitable<Resultat<json>> deposer(app::Appli& appli, std::string projet,
                                               std::filesystem::path chemin, DemandeDepot demande,
                                               Observateur observateur,
                                               std::shared_ptr<std::string> empreinte_lue) {
    const auto fiche = plateforme::examiner(chemin);
    if (!fiche) {
        co_return Echec(fiche.error().message());
    }
    const std::uint64_t octets = fiche->taille;
    // Taken before the fingerprint is computed, so a write during the hashing changes the date and
    // shows up as a difference in envoyer_morceaux.
    auto repere = taille_et_date(chemin);
    auto executeur = co_await boost::asio::this_coro::executor;
    // Hashing reads the whole file, so it runs on the blocking pool and leaves the executor free
    // for other coroutines. The lambda has its own copy of the path.
    auto calcul = socle::bloquant(socle::pool_bloquant_de(executeur),
                                  [chemin] { return empreinte_fichier(chemin); });
    auto empreinte = co_await std::move(calcul);
    if (!empreinte) {
        co_return Echec(std::move(empreinte.error()));
    }
    FichierADeposer fichier;
    fichier.nom = std::move(demande.nom);
    fichier.octets = octets;
    fichier.sha256 = std::move(*empreinte);
    fichier.nature = std::move(demande.nature);
    fichier.modifie_le = demande.modifie_le;
    fichier.file_id = std::move(demande.fichier_id);
    fichier.dossier_id = std::move(demande.dossier_id);
    fichier.plusieurs_places = demande.plusieurs_places;
    // The fingerprint describes the file as it was read; a change since then (or during the
    // read) is caught by the transfer against this pair.
    if (repere && repere->first == fichier.octets) {
        fichier.repere = repere;
    }
    // Filled in before the first transfer, and left untouched when the examination or the hashing
    // fails.
    if (empreinte_lue) {
        *empreinte_lue = fichier.sha256;
    }
    const auto marge = marge_session(fichier.octets);

    // Both counters cover the whole deposit and are never reset: at most 30 waits and 2 renewals,
    // in whatever order they come.
    int attentes = 0;
    int renouvellements = 0;
    for (;;) {
        // The session is asked for again on every round, so a retry after an expiry goes out with
        // a current token.
        auto attente_session = main::session_valide(appli, marge);
        auto session = co_await std::move(attente_session);
        if (!session) {
            co_return Echec(std::string("session expirée : reconnecte-toi dans la fenêtre VELK"));
        }
        ContexteDepot contexte{appli.reglages().adresse_site, projet, session->jeton};
        session.reset();
        auto essai = deposer_une_fois(std::move(contexte), chemin, fichier, observateur);
        auto issue = co_await std::move(essai);
        if (issue) {
            co_return issue;
        }
        const auto& phrase = issue.error();
        // Only errors that name a delay are waited out. After 30 waits the same message falls
        // through and is returned to the caller. The fingerprint lock is not held during the
        // sleep, since deposer_une_fois has already returned.
        if (attentes < 30) {
            if (const auto delai = delai_du_message(phrase)) {
                ++attentes;
                co_await socle::horloge::dormir(std::chrono::seconds(*delai));
                continue;
            }
        }
        // The new round opens the upload again through ouvrir_envoi, so chunks the site reports as
        // held are not sent a second time.
        if (renouvellements < 2 && session::est_session_expiree(phrase)) {
            ++renouvellements;
            journal::noter(appli, fmt::format("« {} » session expirée en route, renouvelée, "
                                              "l'envoi repart",
                                              fichier.nom));
            continue;
        }
        co_return issue;
    }
}

} // namespace

boost::asio::awaitable<Resultat<json>> deposer_fichier(app::Appli& appli, std::string projet,
                                                       std::filesystem::path chemin,
                                                       DemandeDepot demande,
                                                       Observateur observateur) {
    auto tache = deposer(appli, std::move(projet), std::move(chemin), std::move(demande),
                         std::move(observateur), nullptr);
    co_return co_await std::move(tache);
}

boost::asio::awaitable<Resultat<json>>
deposer_fichier(app::Appli& appli, std::string projet, std::filesystem::path chemin,
                DemandeDepot demande, Observateur observateur,
                std::shared_ptr<std::string> empreinte_deposee) {
    auto tache = deposer(appli, std::move(projet), std::move(chemin), std::move(demande),
                         std::move(observateur), std::move(empreinte_deposee));
    co_return co_await std::move(tache);
}

// Adds two things to the plain deposit: it derives the description from the name and the file, and
// it reports success only if the reply repeats the fingerprint that was announced.
boost::asio::awaitable<Resultat<void>> deposer_du_depot(app::Appli& appli, std::string projet,
                                                        std::filesystem::path chemin,
                                                        std::string nom,
                                                        std::optional<std::string> dossier_id) {
    constexpr std::string_view BLANCS = " \t\n\r\f\v";
    // A name made only of blanks becomes empty. Otherwise both ends are trimmed and inner blanks
    // stay: "  a b " has its first letter at 2 and its last at 4, so 4 - 2 + 1 = 3 characters are
    // kept, "a b".
    const auto debut = nom.find_first_not_of(BLANCS);
    nom = debut == std::string::npos ? std::string()
                                     : nom.substr(debut, nom.find_last_not_of(BLANCS) - debut + 1);
    DemandeDepot demande;
    // Must come before the next line, which moves `nom` away. The nature is judged from the given
    // name, not from the path on disk.
    demande.nature = nature_fichier(nom);
    demande.nom = std::move(nom);
    demande.modifie_le = modifie_le(chemin);
    demande.dossier_id = std::move(dossier_id);
    // Shared with `deposer`, which writes the fingerprint into it; it is read below once that
    // coroutine has finished.
    auto empreinte = std::make_shared<std::string>();
    auto tache = deposer(appli, std::move(projet), chemin, std::move(demande), {}, empreinte);
    auto reponse = co_await std::move(tache);
    if (!reponse) {
        co_return Echec(std::move(reponse.error()));
    }
    // The order of the tests matters: `[]` on a non-const json would insert a missing key, and
    // comes only after `contains`. A reply with no fingerprint, or with another one, counts as a
    // failure even though the transfer itself returned no error.
    if (!reponse->is_object() || !reponse->contains("sha256") ||
        !(*reponse)["sha256"].is_string() || (*reponse)["sha256"] != *empreinte) {
        co_return Echec(std::string("le site n'a pas confirmé l'envoi."));
    }
    co_return Resultat<void>{};
}

} // namespace velk::depot
