/*
 * Runs HTTP requests through libcurl on a background thread and hands back either a reply or a
 * classified error. A request becomes a transfer, queued under a mutex; the thread wakes, sets up
 * an easy handle and drives it through a multi handle, while the callbacks fill the transfer with
 * headers, body bytes and the reason for a cut. Taking it out of the pool turns that state into an
 * outcome and calls its completion. Coroutines get the outcome posted to their executor, blocking
 * callers through a promise. Once submitted, a transfer is touched from other threads through its
 * atomic cancellation flag alone.
 */
#include "socle/http.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "socle/nom_fil.hpp"

namespace velk::socle::http {

namespace asio = boost::asio;
using Horloge = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------
// Header fields

namespace {

// The sizes are compared first, which also keeps the three-iterator std::equal inside `b`. Case is
// folded by hand for A to Z, so the locale has no say: "Content-Range" equals "content-range",
// while other bytes must match exactly.
bool meme_nom(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto bas = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
               return bas(x) == bas(y);
           });
}

// Narrows the view without copying, so the result lives as long as the text passed in. Line ends
// go from the back only: "Content-Length: 42\r\n" loses two characters, and a bare "\r\n" becomes
// empty, which is how recevoir_entete recognises the end of a header block.
std::string_view rogner(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

} // namespace

Entetes::Entetes(std::initializer_list<std::pair<std::string, std::string>> champs)
    : champs_(champs) {}

// A repeated name adds another entry instead of replacing the first, and order is kept. The
// storage may move, so views obtained earlier from `valeur` or `valeurs` must not be used after
// this call.
void Entetes::ajouter(std::string nom, std::string valeur) {
    champs_.emplace_back(std::move(nom), std::move(valeur));
}

// The first field of that name wins. A field present with an empty value gives an empty view, a
// missing one gives nullopt. The view points into this object and must not outlive it.
std::optional<std::string_view> Entetes::valeur(std::string_view nom) const {
    for (const auto& [n, v] : champs_) {
        if (meme_nom(n, nom)) {
            return std::string_view(v);
        }
    }
    return std::nullopt;
}

// Repeated fields come back separately, in the order they were added, and a missing name gives an
// empty vector. The views have the same lifetime limits as the one from `valeur`.
std::vector<std::string_view> Entetes::valeurs(std::string_view nom) const {
    std::vector<std::string_view> trouvees;
    for (const auto& [n, v] : champs_) {
        if (meme_nom(n, nom)) {
            trouvees.emplace_back(v);
        }
    }
    return trouvees;
}

// The shared handle is not what a transfer reads or writes: `preparer` and `ouvrir_destination`
// duplicate its descriptor, so the caller may let go of it before the transfer ends.
std::expected<std::shared_ptr<const FichierOuvert>, std::error_code>
FichierOuvert::ouvrir(const std::filesystem::path& chemin) {
    auto fichier = plateforme::Descripteur::ouvrir(chemin);
    if (!fichier) {
        return std::unexpected(fichier.error());
    }
    return std::shared_ptr<const FichierOuvert>(new FichierOuvert(std::move(*fichier)));
}

std::expected<std::shared_ptr<const FichierOuvert>, std::error_code>
FichierOuvert::creer(const std::filesystem::path& chemin, unsigned mode) {
    plateforme::Ouverture nouveau;
    // With both kinds of access, one handle can take a reply body and later be the source of a
    // request body.
    nouveau.acces = plateforme::Ouverture::Acces::lecture_ecriture;
    nouveau.creer = true;
    nouveau.exclusif = true;
    nouveau.sans_lien = true;
    nouveau.droits = mode;
    auto fichier = plateforme::Descripteur::ouvrir(chemin, nouveau);
    if (!fichier) {
        return std::unexpected(fichier.error());
    }
    return std::shared_ptr<const FichierOuvert>(new FichierOuvert(std::move(*fichier)));
}

// The returned views refer to string literals, so they stay valid for the whole program. The
// switch has no default, which lets the compiler point out a new kind that was not given a name
// here.
std::string_view nom_genre(ErreurHttp::Genre genre) {
    switch (genre) {
    case ErreurHttp::Genre::non_joint:
        return "non joint";
    case ErreurHttp::Genre::delai:
        return "délai dépassé";
    case ErreurHttp::Genre::coupure:
        return "coupure";
    case ErreurHttp::Genre::tls:
        return "TLS refusé";
    case ErreurHttp::Genre::fichier:
        return "fichier local";
    case ErreurHttp::Genre::annule:
        return "annulé";
    case ErreurHttp::Genre::autre:
        break;
    }
    return "autre";
}

// ---------------------------------------------------------------------------------------------
// One request in flight

namespace {

using Fin = std::move_only_function<void(ResultatHttp)>;

// Why the client itself ended a transfer, when it did.
enum class Motif {
    // As long as this value stands, libcurl's own result code decides which error the caller gets;
    // with another value, `retirer` looks at the motive first.
    aucun,
    entetes_en_retard,
    lecture_en_retard,
    annule,
    fichier,
    // Not a failure: `retirer` turns it into a normal reply with `corps_laisse` set, although
    // libcurl reports an aborted transfer.
    laisse,
    trop_grand
};

// Held by shared_ptr and never moved once prepared, because libcurl keeps its raw address as the
// data of the callbacks. After submission the client's thread works on it alone, except for
// `annulation`.
struct Transfert {
    std::uint64_t id = 0;
    Requete requete;
    // Moved out before it is called, so the caller gets one outcome at most.
    Fin fin;

    // Also the key of this transfer in `Moteur::actifs`. It must leave the multi handle before
    // this object is destroyed.
    CURL* easy = nullptr;
    // libcurl uses this list without copying it, so it has to stay alive as long as the easy
    // handle.
    curl_slist* liste = nullptr;

    // Body sent: bytes of the request, or a file range.
    plateforme::Descripteur source;
    // `source_debut` is an offset in the file, whereas `source_pos` counts from the start of the
    // range. The invariant is source_pos <= source_longueur, which `lire_corps` and
    // `rembobiner_corps` both keep.
    std::uint64_t source_debut = 0;
    std::uint64_t source_longueur = 0;
    std::uint64_t source_pos = 0;

    // Reply.
    int statut_courant = 0;
    // Fields of the latest response only: each new status line empties it, so those of a redirect
    // do not mix with the final ones.
    Entetes entetes;
    std::string corps;
    // True from the end of the final response's header block. It switches the time limit in force,
    // lets body bytes be kept, and marks later blank lines as the end of trailers.
    bool entetes_finies = false;
    int redirections = 0;
    plateforme::Descripteur dest;
    // Counts bytes written by this transfer, whereas `pos_dest` is the place in the file. After a
    // resume at 500 that received 200 bytes, `ecrits` is 200 and `pos_dest` is 700.
    std::uint64_t ecrits = 0;
    std::uint64_t pos_dest = 0;
    // A body in memory past `requete.corps_max`: the bytes announced or seen when it was cut.
    std::uint64_t taille_refusee = 0;

    // Time limits: `debut` moves to each followed redirect, a new request of its own.
    Horloge::time_point debut;
    // Moves forward with each block of body, so the read limit bounds a silence and not the length
    // of the whole download.
    Horloge::time_point derniere_lecture;
    std::chrono::milliseconds delai_entetes{};
    std::chrono::milliseconds delai_lecture{};

    long redirections_max = 10;
    Motif motif = Motif::aucun;
    std::string message_local;
    int errno_local = 0;
    // Last figures given to the caller's progress function, kept so that it is called again only
    // when one of them changes.
    Progression vue;
    // Set from the awaiting task's cancellation handler, on whatever thread it runs.
    std::atomic<bool> annulation{false};

    // The easy handle goes first because it still refers to the header list. Both may be null when
    // preparation stopped early.
    ~Transfert() {
        if (easy != nullptr) {
            curl_easy_cleanup(easy);
        }
        if (liste != nullptr) {
            curl_slist_free_all(liste);
        }
    }

    // Cuts a reply too large to keep, and lets go of what it had already sent.
    void refuser_corps(std::uint64_t taille) {
        // The first motive is kept: what follows a cut is a consequence of it and must not hide
        // the cause.
        if (motif == Motif::aucun) {
            motif = Motif::trop_grand;
            taille_refusee = taille;
        }
        // Swapping with an empty string gives the memory back at once, which `clear` would not
        // promise.
        std::string().swap(corps);
    }

    // The motive, message and code are recorded together or not at all, so the message always
    // belongs to the first failure. A `code` of 0 means there is no system error to pass on, as
    // for a file that is too short.
    void echouer_fichier(std::string message, int code = 0) {
        if (motif == Motif::aucun) {
            motif = Motif::fichier;
            message_local = std::move(message);
            errno_local = code;
        }
    }

    // The moment past which the transfer has waited too long, given what it waits for.
    Horloge::time_point echeance() const {
        // Say `debut` is at 0 s with a header limit of 30 s: the deadline is 30 s. If the headers
        // end at 4 s and the read limit is 10 s, it becomes 14 s, then moves on with each block
        // received.
        return entetes_finies ? derniere_lecture + delai_lecture : debut + delai_entetes;
    }

    // Reaching the deadline exactly counts as late. A true result guarantees that `motif` is set,
    // which `retirer` relies on when it is called without a libcurl code.
    bool en_retard(Horloge::time_point maintenant) {
        if (maintenant < echeance()) {
            return false;
        }
        if (motif == Motif::aucun) {
            motif = entetes_finies ? Motif::lecture_en_retard : Motif::entetes_en_retard;
        }
        return true;
    }
};

std::string erreur_systeme(int code) {
    return std::strerror(code);
}

std::string texte_chemin(const std::filesystem::path& p) {
    return "« " + p.string() + " »";
}

// --- libcurl callbacks (all on the client's thread) ---

size_t lire_corps(char* tampon, size_t taille, size_t nombre, void* donnee) {
    auto* t = static_cast<Transfert*>(donnee);
    // For a range starting at 1000 and 500 bytes long, with 300 already sent, 200 remain: a
    // 256-byte buffer gets 200 bytes, read from offset 1300. The next call finds nothing left and
    // returns 0, libcurl's sign for the end of the body.
    const std::uint64_t reste = t->source_longueur - t->source_pos;
    const std::size_t voulu = std::min<std::uint64_t>(taille * nombre, reste);
    if (voulu == 0) {
        return 0;
    }
    if (const auto* octets = std::get_if<std::string>(&t->requete.corps)) {
        std::memcpy(tampon, octets->data() + t->source_pos, voulu);
        t->source_pos += voulu;
        return voulu;
    }
    const auto lu = t->source.lire_a(t->source_debut + t->source_pos, tampon, voulu);
    const auto& chemin = std::get<TrancheFichier>(t->requete.corps).chemin;
    if (!lu) {
        const int code = lu.error().value();
        t->echouer_fichier(fmt::format("lecture de {} impossible : {}", texte_chemin(chemin),
                                       erreur_systeme(code)),
                           code);
        // Aborting is needed because 0 would pass for a normal end of body. The motive recorded
        // just before gives the caller the file's error in place of libcurl's general one.
        return CURL_READFUNC_ABORT;
    }
    // The file ended before the length announced to the server, for instance because it was
    // shortened after `preparer` measured it. The promised size can no longer be met, so the
    // request is cut.
    if (*lu == 0) {
        t->echouer_fichier(fmt::format("{} s'arrête à {} octets sur {} attendus",
                                       texte_chemin(chemin), t->source_pos, t->source_longueur));
        return CURL_READFUNC_ABORT;
    }
    t->source_pos += *lu;
    // A short read is fine: the position moves by what was really read, and libcurl asks again for
    // the rest.
    return *lu;
}

// libcurl calls this when it must send the body again, for example after a redirect that keeps the
// method or on a reused connection that turned out to be closed. Moving the position is enough,
// since reads go by explicit offset. A target equal to the length is accepted: nothing is left to
// send then.
int rembobiner_corps(void* donnee, curl_off_t decalage, int origine) {
    auto* t = static_cast<Transfert*>(donnee);
    if (origine != SEEK_SET || decalage < 0 ||
        static_cast<std::uint64_t>(decalage) > t->source_longueur) {
        return CURL_SEEKFUNC_CANTSEEK;
    }
    t->source_pos = static_cast<std::uint64_t>(decalage);
    return CURL_SEEKFUNC_OK;
}

// Whether libcurl is about to follow this response: its new request gets limits of its own.
bool est_redirection_suivie(const Transfert& t) {
    // 304 is a final answer, not a redirect. Once `redirections` reaches the maximum this turns
    // false, so the response counts as the final one here while libcurl ends the transfer with its
    // own error.
    return t.statut_courant >= 300 && t.statut_courant < 400 && t.statut_courant != 304 &&
           t.entetes.contient("location") && t.redirections < t.redirections_max;
}

// A 206 whose range starts at the resume offset.
bool reprise_raccordee(const Transfert& t) {
    // The dash in the prefix matters: for an offset of 500, "bytes 500-999/1000" matches but
    // "bytes 5000-5999/6000" does not. A missing field compares as empty and fails. `vers_fichier`
    // must be set.
    return t.statut_courant == 206 &&
           t.entetes.valeur("content-range")
               .value_or("")
               .starts_with(fmt::format("bytes {}-", t.requete.vers_fichier->decalage));
}

// Opens the response file once the final status says where the body goes.
bool ouvrir_destination(Transfert& t) {
    // Called with `vers_fichier` set and a 2xx status. On false, the motive and message are
    // already recorded and the caller only has to stop the transfer.
    const auto& dest = *t.requete.vers_fichier;
    if (dest.decalage > 0 && t.statut_courant == 206) {
        // Bytes from another offset would be spliced in at the wrong place.
        const auto plage = t.entetes.valeur("content-range").value_or("");
        if (!reprise_raccordee(t)) {
            t.echouer_fichier(fmt::format("la reprise à l'octet {} a reçu la plage « {} »",
                                          dest.decalage, plage));
            return false;
        }
        plateforme::Ouverture ecriture;
        ecriture.acces = plateforme::Ouverture::Acces::ecriture;
        auto fichier = dest.ouvert ? dest.ouvert->fichier().dupliquer()
                                   : plateforme::Descripteur::ouvrir(dest.chemin, ecriture);
        if (!fichier) {
            const int code = fichier.error().value();
            t.echouer_fichier(fmt::format("{} ne s'ouvre pas : {}", texte_chemin(dest.chemin),
                                          erreur_systeme(code)),
                              code);
            return false;
        }
        t.dest = std::move(*fichier);
        if (const auto etat = t.dest.examiner(); !etat || etat->taille < dest.decalage) {
            // Writing past the end would leave a hole of zeros inside the resumed file.
            t.echouer_fichier(fmt::format("{} a moins de {} octets : la reprise ne peut pas s'y "
                                          "ajouter",
                                          texte_chemin(dest.chemin), dest.decalage));
            return false;
        }
        // Whatever lies past the resume point is dropped, so that no old tail survives a shorter
        // remainder. A 700-byte file resumed at 500 is cut to 500 bytes, then written from there.
        if (const auto coupe = t.dest.tronquer(dest.decalage); !coupe) {
            const int code = coupe.error().value();
            t.echouer_fichier(fmt::format("{} ne se coupe pas : {}", texte_chemin(dest.chemin),
                                          erreur_systeme(code)),
                              code);
            return false;
        }
        t.pos_dest = dest.decalage;
        return true;
    }
    // Also taken when a resume was asked for but the server answered with another 2xx, such as a
    // 200 carrying the whole resource: the bytes start at 0, so the old content has to go.
    plateforme::Ouverture ecriture;
    ecriture.acces = plateforme::Ouverture::Acces::ecriture;
    ecriture.creer = true;
    ecriture.droits = 0644;
    auto fichier = dest.ouvert ? dest.ouvert->fichier().dupliquer()
                               : plateforme::Descripteur::ouvrir(dest.chemin, ecriture);
    if (!fichier) {
        const int code = fichier.error().value();
        t.echouer_fichier(
            fmt::format("{} ne s'ouvre pas : {}", texte_chemin(dest.chemin), erreur_systeme(code)),
            code);
        return false;
    }
    // The whole resource: the file is rewritten from its start. An empty one is left as it is:
    // cutting a file, even an empty one, makes ext4 write it out in full when it is closed
    // (its guard for files replaced by truncation), which would put that flush on this thread.
    // Nor is anything but a regular file, which O_TRUNC would leave alone too.
    t.dest = std::move(*fichier);
    const auto etat = t.dest.examiner();
    // If the file cannot be examined, it is cut anyway: leaving it might keep old bytes after the
    // end of a shorter body.
    const bool a_couper = !etat || (etat->fichier() && etat->taille > 0);
    if (a_couper) {
        if (const auto coupe = t.dest.tronquer(0); !coupe) {
            const int code = coupe.error().value();
            t.echouer_fichier(fmt::format("{} ne se coupe pas : {}", texte_chemin(dest.chemin),
                                          erreur_systeme(code)),
                              code);
            return false;
        }
    }
    t.pos_dest = 0;
    return true;
}

// libcurl passes one complete header line per call, not terminated by a null, hence the view with
// an explicit length. Lines go through three stages: a status line resets the response, a field is
// stored, and a blank line decides what to do with the body.
size_t recevoir_entete(char* tampon, size_t taille, size_t nombre, void* donnee) {
    const std::size_t n = taille * nombre;
    auto& t = *static_cast<Transfert*>(donnee);
    std::string_view ligne(tampon, n);
    if (ligne.starts_with("HTTP/")) {
        // A new response begins (an interim 1xx, a redirect hop or the final one).
        t.entetes = Entetes();
        t.statut_courant = 0;
        const auto espace = ligne.find(' ');
        if (espace != std::string_view::npos) {
            // Reads the digits after the first space: "HTTP/1.1 302 Found" gives 3, then 30, then
            // 302. "HTTP/2 200" works too, as no reason phrase is needed. Without a space or
            // digits the status stays 0.
            for (std::size_t i = espace + 1; i < ligne.size() && ligne[i] >= '0' && ligne[i] <= '9';
                 ++i) {
                t.statut_courant = t.statut_courant * 10 + (ligne[i] - '0');
            }
        }
        return n;
    }
    ligne = rogner(ligne);
    if (!ligne.empty()) {
        const auto deux_points = ligne.find(':');
        if (deux_points != std::string_view::npos) {
            t.entetes.ajouter(std::string(rogner(ligne.substr(0, deux_points))),
                              std::string(rogner(ligne.substr(deux_points + 1))));
        }
        return n;
    }
    // The blank line that ends one response's header block, or the trailer fields of a chunked
    // body: those come once the body is in, and must not reopen the response file.
    if (t.entetes_finies) {
        return n;
    }
    const auto maintenant = Horloge::now();
    // An interim response is followed by another status line, so neither the limits nor the file
    // may react to it.
    if (t.statut_courant >= 100 && t.statut_courant < 200) {
        return n;
    }
    // `entetes_finies` stays false here, so the header limit applies to the next hop and the
    // redirect's own body is thrown away by `recevoir_corps`.
    if (est_redirection_suivie(t)) {
        ++t.redirections;
        t.debut = maintenant;
        return n;
    }
    // From here the read limit replaces the header limit, so its starting point is set at the same
    // time; otherwise it would be counted from the start of the request.
    t.entetes_finies = true;
    t.derniere_lecture = maintenant;
    // Covers a 200 with the whole resource as well as a 404 or a 416. The existing file has not
    // been opened at this point and keeps its bytes.
    if (t.requete.vers_fichier && t.requete.vers_fichier->reprise_seule &&
        t.requete.vers_fichier->decalage > 0 && !reprise_raccordee(t)) {
        // The caller wants this answer's status, not its body: stop before the body comes.
        t.motif = Motif::laisse;
        // Returning fewer bytes than received makes libcurl abort with CURLE_WRITE_ERROR. The
        // motive set beforehand tells `retirer` the real reason; the other `return 0` in these
        // callbacks work the same way.
        return 0;
    }
    // Outside 2xx the file is not opened: the body of a 404 or 500 goes to memory, under
    // `corps_max`, and does not overwrite what the file holds.
    if (t.requete.vers_fichier && t.statut_courant >= 200 && t.statut_courant < 300 &&
        !ouvrir_destination(t)) {
        return 0;
    }
    // A body kept in memory that announces more than it may hold is refused before it comes;
    // a smaller one gets its announced length at once, so that it is held once rather than
    // regrown. A HEAD answer and a 204 or 304 announce a body that never comes.
    const bool sans_corps =
        t.requete.methode == "HEAD" || t.statut_courant == 204 || t.statut_courant == 304;
    if (t.dest && !sans_corps && t.requete.fichier_max) {
        curl_off_t longueur = -1;
        // The announced length is -1 when the server gives none, as with a chunked body. The
        // running count in `recevoir_corps` then enforces the limit.
        if (curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &longueur) == CURLE_OK &&
            longueur > 0 && static_cast<std::uint64_t>(longueur) > *t.requete.fichier_max) {
            t.refuser_corps(static_cast<std::uint64_t>(longueur));
            return 0;
        }
    }
    if (!t.dest && !sans_corps) {
        curl_off_t longueur = -1;
        if (curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &longueur) == CURLE_OK &&
            longueur > 0) {
            const auto annoncee = static_cast<std::uint64_t>(longueur);
            if (annoncee > t.requete.corps_max) {
                t.refuser_corps(annoncee);
                return 0;
            }
            // Memory is set aside ahead for successful replies only; an error body simply grows as
            // it arrives. The check above has already bounded the amount by `corps_max`.
            if (t.statut_courant >= 200 && t.statut_courant < 300) {
                t.corps.reserve(static_cast<std::size_t>(annoncee));
            }
        }
    }
    return n;
}

// Block by block, sends the body to the file if one was opened, otherwise to memory. Returning `n`
// accepts the block, and a smaller count ends the transfer.
size_t recevoir_corps(char* tampon, size_t taille, size_t nombre, void* donnee) {
    const std::size_t n = taille * nombre;
    auto& t = *static_cast<Transfert*>(donnee);
    // Set before anything else, so that each block received pushes the read deadline back.
    t.derniere_lecture = Horloge::now();
    if (!t.entetes_finies) {
        return n; // the body of a redirect that is being followed
    }
    if (!t.dest) {
        // The limit is checked before the block is added: with 900 bytes held, a maximum of 1000
        // and 200 arriving, the transfer is cut with 1100 as the size to report, and memory never
        // goes past the maximum.
        if (t.corps.size() + n > t.requete.corps_max) {
            t.refuser_corps(t.corps.size() + n);
            return 0;
        }
        t.corps.append(tampon, n);
        return n;
    }
    if (const auto& max = t.requete.fichier_max; max && t.ecrits + n > *max) {
        t.refuser_corps(t.ecrits + n);
        return 0;
    }
    // All n bytes at the position, interrupted writes retried.
    if (const auto ecrit = t.dest.ecrire_a(t.pos_dest, tampon, n); !ecrit) {
        const int code = ecrit.error().value();
        t.echouer_fichier(fmt::format("écriture de {} impossible : {}",
                                      texte_chemin(t.requete.vers_fichier->chemin),
                                      erreur_systeme(code)),
                          code);
        return 0;
    }
    t.pos_dest += n;
    t.ecrits += n;
    return n;
}

// libcurl calls this while it works on the transfer; a non-zero result aborts it. Cancellation is
// looked at before the time limits, so a request that is both cancelled and late is reported as
// cancelled.
int suivre_progression(void* donnee, curl_off_t a_recevoir, curl_off_t recu, curl_off_t a_envoyer,
                       curl_off_t envoye) {
    auto& t = *static_cast<Transfert*>(donnee);
    if (t.annulation.load() && t.motif == Motif::aucun) {
        t.motif = Motif::annule;
    }
    if (t.motif != Motif::aucun || t.en_retard(Horloge::now())) {
        return 1;
    }
    if (t.requete.progression) {
        Progression p{static_cast<std::uint64_t>(envoye), static_cast<std::uint64_t>(a_envoyer),
                      static_cast<std::uint64_t>(recu), static_cast<std::uint64_t>(a_recevoir)};
        // libcurl calls back often with unchanged figures, which are filtered out here. The
        // caller's function runs on the client's thread: as long as it has not returned, the other
        // transfers of the pool wait.
        if (p.envoye != t.vue.envoye || p.a_envoyer != t.vue.a_envoyer || p.recu != t.vue.recu ||
            p.a_recevoir != t.vue.a_recevoir) {
            t.vue = p;
            t.requete.progression(p);
        }
    }
    return 0;
}

// Used when the client had no motive of its own, so it sees libcurl's failures only. Codes not
// listed, such as too many redirects, fall under `autre`.
ErreurHttp::Genre genre_de(CURLcode code) {
    using G = ErreurHttp::Genre;
    switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
        return G::non_joint;
    // Comes from the limits given to libcurl itself, on connecting and on the whole request. The
    // header and read limits are ours and go through `motif`.
    case CURLE_OPERATION_TIMEDOUT:
        return G::delai;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
        return G::tls;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
        return G::coupure;
    case CURLE_READ_ERROR:
    case CURLE_WRITE_ERROR:
        return G::fichier;
    default:
        return G::autre;
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The pool and its thread

struct Client::Moteur {
    OptionsClient options;
    // Extra authorities, owned here and freed by the destructor. They are filled before the thread
    // starts and not changed afterwards, so the thread reads them without the lock.
    std::vector<X509*> racines;
    CURLM* multi = nullptr;
    CURLSH* partage = nullptr;

    // Guards `a_ajouter` and `arret`, the two members that other threads and the loop both use.
    // The loop releases it before starting transfers or calling completions.
    std::mutex verrou;
    std::vector<std::shared_ptr<Transfert>> a_ajouter;
    bool arret = false;
    std::atomic<std::uint64_t> prochain_id{1};

    // Owned by the thread.
    std::unordered_map<CURL*, std::shared_ptr<Transfert>> actifs;

    std::thread fil;

    // The order matters: raise the flag, wake the thread, join it, then free what it used. Before
    // leaving, the loop gives the waiting requests their outcome and empties `actifs`, so no easy
    // handle is left in the multi handle.
    ~Moteur() {
        {
            std::lock_guard v(verrou);
            arret = true;
        }
        // Null when creation failed before or at the multi handle; the thread was not started in
        // that case either.
        if (multi != nullptr) {
            curl_multi_wakeup(multi);
        }
        if (fil.joinable()) {
            if (fil.get_id() == std::this_thread::get_id()) {
                // Never reached: the thread holds no handle on its own pool. Leak rather than
                // pull the multi handle from under the running loop.
                fil.detach();
                return;
            }
            fil.join();
        }
        if (multi != nullptr) {
            curl_multi_cleanup(multi);
        }
        // After the transfers and the multi handle, since libcurl refuses to free a share that is
        // still in use.
        if (partage != nullptr) {
            curl_share_cleanup(partage);
        }
        for (auto* x : racines) {
            X509_free(x);
        }
    }

    // Callable from other threads. The transfer is queued before the wake-up, and libcurl
    // remembers a wake-up that arrives between two polls, so the loop cannot go to sleep over a
    // new request.
    void soumettre(std::shared_ptr<Transfert> t) {
        {
            std::lock_guard v(verrou);
            a_ajouter.push_back(std::move(t));
        }
        curl_multi_wakeup(multi);
    }

    void reveiller() { curl_multi_wakeup(multi); }

    // libcurl calls this on the client's thread once it has set up the TLS context of a
    // connection. These roots are added to the system's and do not replace them. The store takes
    // its own reference to each certificate, so `racines` keeps its ownership.
    static CURLcode ajouter_racines(CURL*, void* ctx, void* donnee) {
        auto* moteur = static_cast<Moteur*>(donnee);
        // The store may be libcurl's cached one, shared by later connections: adding the same
        // roots again leaves it as it is.
        X509_STORE* magasin = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ctx));
        for (auto* x : moteur->racines) {
            X509_STORE_add_cert(magasin, x);
        }
        // OpenSSL keeps errors in a queue per thread; one left here could be taken for a failure
        // of the TLS operation that follows.
        ERR_clear_error();
        return CURLE_OK;
    }

    // Checks the request, opens its source and sets up the easy handle. nullopt means ready to
    // join the pool. After an error, whatever was already opened is released with the transfer.
    std::optional<ErreurHttp> preparer(Transfert& t) {
        const auto& r = t.requete;
        auto invalide = [](std::string message) {
            return ErreurHttp{ErreurHttp::Genre::autre, std::move(message), 0, false};
        };
        // Lower case is refused rather than converted: "get" is an error. The text goes as it is
        // into the request line, so a space or line break must not get through.
        if (r.methode.empty() || !std::all_of(r.methode.begin(), r.methode.end(), [](char c) {
                return (c >= 'A' && c <= 'Z') || c == '-';
            })) {
            return invalide(fmt::format("méthode HTTP invalide « {} »", r.methode));
        }
        for (const auto& [nom, valeur] : r.entetes) {
            // A field carrying a line break would smuggle further fields into the request.
            auto sain = [](const std::string& s) {
                // The explicit length of 3 includes the null character in the search. Without it
                // the set would stop before the null, and a value holding one would be cut short
                // when passed to libcurl as a C string.
                return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
            };
            if (nom.empty() || !sain(nom) || !sain(valeur) || nom.find(':') != std::string::npos) {
                return invalide(fmt::format("en-tête HTTP invalide « {} »", nom));
            }
        }

        if (r.https_seulement) {
            constexpr std::string_view HTTPS = "https://";
            const bool https =
                r.adresse.size() > HTTPS.size() &&
                std::equal(HTTPS.begin(), HTTPS.end(), r.adresse.begin(), [](char a, char b) {
                    return a == std::tolower(static_cast<unsigned char>(b));
                });
            if (!https) {
                return invalide("adresse hors https refusée");
            }
        }
        if (const auto* tranche = std::get_if<TrancheFichier>(&r.corps)) {
            // A file the caller opened is read through a descriptor of our own, so that the
            // transfer and the caller each close theirs.
            auto fichier = tranche->ouvert ? tranche->ouvert->fichier().dupliquer()
                                           : plateforme::Descripteur::ouvrir(tranche->chemin);
            if (!fichier) {
                return ErreurHttp{ErreurHttp::Genre::fichier,
                                  fmt::format("{} ne s'ouvre pas : {}",
                                              texte_chemin(tranche->chemin),
                                              erreur_systeme(fichier.error().value())),
                                  0, false};
            }
            t.source = std::move(*fichier);
            t.source_debut = tranche->debut;
            // A length given by the caller is not compared with the file here; if the file is too
            // short, `lire_corps` finds out while sending.
            if (tranche->longueur) {
                t.source_longueur = *tranche->longueur;
            } else {
                const auto etat = t.source.examiner();
                if (!etat) {
                    return ErreurHttp{ErreurHttp::Genre::fichier,
                                      fmt::format("{} illisible : {}",
                                                  texte_chemin(tranche->chemin),
                                                  erreur_systeme(etat.error().value())),
                                      0, false};
                }
                const auto taille = etat->taille;
                // In a 1000-byte file, a start at 300 gives 700 bytes to send. A start at 1200
                // gives 0 instead of an unsigned subtraction wrapping round to a huge length.
                t.source_longueur = taille > tranche->debut ? taille - tranche->debut : 0;
            }
        } else if (const auto* octets = std::get_if<std::string>(&r.corps)) {
            t.source_longueur = octets->size();
        }

        t.easy = curl_easy_init();
        if (t.easy == nullptr) {
            return invalide("curl_easy_init a échoué");
        }
        CURL* e = t.easy;
        t.redirections_max = options.redirections_max;

        curl_easy_setopt(e, CURLOPT_URL, r.adresse.c_str());
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, r.https_seulement ? "https" : "http,https");
        // Applies to redirects what the check above does for the first address. A redirect to
        // another scheme ends in CURLE_UNSUPPORTED_PROTOCOL, which `retirer` reports as
        // `redirection_refusee`.
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR,
                         r.https_seulement ? "https" : "http,https");
        // Keeps libcurl from using signals for its timeouts, which would not suit a program with
        // several threads.
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_SHARE, partage);
        curl_easy_setopt(e, CURLOPT_USERAGENT, options.agent.c_str());
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(e, CURLOPT_MAXREDIRS, options.redirections_max);
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(options.connexion.count()));
        curl_easy_setopt(e, CURLOPT_MAXAGE_CONN,
                         static_cast<long>(options.age_max_connexion.count()));
        // Otherwise a proxy's answer to CONNECT would reach `recevoir_entete`, which would take
        // its 200 for the final response and open the file too early.
        curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);
        curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, 256L * 1024);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
        // The system's bundle alone holds every root of the system (the hashed folder is made
        // from the same certificates), and libcurl caches the parsed bundle only when no folder
        // is given: otherwise each new connection parses the whole bundle again.
        curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
        if (!racines.empty()) {
            curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Moteur::ajouter_racines);
            curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);
        }
        if (r.limite) {
            curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(r.limite->count()));
        }

        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &recevoir_entete);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &recevoir_corps);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
        // The progress function is off by default; without this line `suivre_progression` would
        // not be called.
        curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &suivre_progression);
        curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);

        // A request with no body keeps the matching libcurl mode, except POST, PUT and PATCH,
        // which go through the last branch and announce a length of 0. There, PUT uses upload mode
        // and the others use POST mode, with the method's name replaced when it differs.
        const bool a_corps = !std::holds_alternative<std::monostate>(r.corps);
        if (!a_corps && r.methode == "GET") {
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        } else if (!a_corps && r.methode == "HEAD") {
            curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        } else if (!a_corps && r.methode != "POST" && r.methode != "PUT" && r.methode != "PATCH") {
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.methode.c_str());
        } else {
            curl_easy_setopt(e, CURLOPT_READFUNCTION, &lire_corps);
            curl_easy_setopt(e, CURLOPT_READDATA, &t);
            curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &rembobiner_corps);
            curl_easy_setopt(e, CURLOPT_SEEKDATA, &t);
            const auto taille = static_cast<curl_off_t>(t.source_longueur);
            if (r.methode == "PUT") {
                curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
                curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, taille);
            } else {
                curl_easy_setopt(e, CURLOPT_POST, 1L);
                curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, taille);
                if (r.methode != "POST") {
                    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.methode.c_str());
                }
            }
        }

        bool expect = false;
        for (const auto& [nom, valeur] : r.entetes) {
            expect = expect || meme_nom(nom, "expect");
            // curl's form for a field sent with an empty value is "Name;".
            const auto ligne = valeur.empty() ? nom + ";" : nom + ": " + valeur;
            t.liste = curl_slist_append(t.liste, ligne.c_str());
        }
        // A name with nothing after the colon tells libcurl to leave out the header it would add
        // itself. A caller who sets Expect, in whatever case, keeps their own.
        if (!expect) {
            // Bodies go at once, without waiting for a "100 Continue" some servers never send.
            t.liste = curl_slist_append(t.liste, "Expect:");
        }
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.liste);

        t.delai_entetes = r.delai_entetes.value_or(options.delai_entetes);
        t.delai_lecture = r.delai_lecture.value_or(options.delai_lecture);
        // The clock starts here, so time spent in the queue or opening the file does not count
        // against the header limit.
        t.debut = Horloge::now();
        t.derniere_lecture = t.debut;
        return std::nullopt;
    }

    // Runs on the client's thread. A transfer that cannot start gets its error at once and does
    // not enter `actifs`; the others are kept there until `retirer`.
    void demarrer(std::shared_ptr<Transfert> t) {
        if (t->annulation.load()) {
            conclure_erreur(*t, ErreurHttp{ErreurHttp::Genre::annule, "requête annulée", 0, false});
            return;
        }
        if (auto erreur = preparer(*t)) {
            conclure_erreur(*t, std::move(*erreur));
            return;
        }
        if (const auto code = curl_multi_add_handle(multi, t->easy); code != CURLM_OK) {
            conclure_erreur(
                *t, ErreurHttp{ErreurHttp::Genre::autre, description_multi(code), 0, false});
            return;
        }
        actifs.emplace(t->easy, std::move(t));
    }

    // The completion is moved to a local before the call, which leaves the transfer without one: a
    // second conclusion would do nothing.
    static void conclure_erreur(Transfert& t, ErreurHttp erreur) {
        if (t.fin) {
            auto fin = std::move(t.fin);
            fin(std::unexpected(std::move(erreur)));
        }
    }

    // Takes a transfer out of the pool and gives the caller its outcome.
    void retirer(CURL* e, std::optional<CURLcode> code) {
        auto it = actifs.find(e);
        if (it == actifs.end()) {
            return;
        }
        // This local pointer keeps the transfer, and so its easy handle, alive to the end of the
        // method: the handle is still questioned below after leaving the multi handle.
        auto t = std::move(it->second);
        actifs.erase(it);
        curl_multi_remove_handle(multi, e);
        if (t->dest) {
            // Some file systems report a failed write only at closing, so the file is closed
            // before success is announced. An earlier failure keeps its own cause.
            if (const auto ferme = t->dest.fermer(); !ferme && code == CURLE_OK) {
                const int erreur = ferme.error().value();
                t->echouer_fichier(fmt::format("écriture de {} impossible : {}",
                                               texte_chemin(t->requete.vers_fichier->chemin),
                                               erreur_systeme(erreur)),
                                   erreur);
                code = CURLE_WRITE_ERROR;
            }
        }
        if (code == CURLE_OK || t->motif == Motif::laisse) {
            Reponse rep;
            rep.corps_laisse = t->motif == Motif::laisse;
            long statut = 0;
            // After redirects, both the status and the address read here are those of the last
            // response.
            curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &statut);
            rep.statut = static_cast<int>(statut);
            char* finale = nullptr;
            curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &finale);
            rep.adresse_finale = finale != nullptr ? finale : t->requete.adresse;
            rep.entetes = std::move(t->entetes);
            rep.corps = std::move(t->corps);
            rep.octets_ecrits = t->ecrits;
            // Position in the body at the end, so a body sent again after a rewind is not counted
            // twice.
            rep.octets_envoyes = t->source_pos;
            if (t->fin) {
                auto fin = std::move(t->fin);
                fin(std::move(rep));
            }
            return;
        }
        ErreurHttp erreur;
        erreur.code_curl = code ? static_cast<int>(*code) : 0;
        erreur.entetes_recues = t->entetes_finies;
        switch (t->motif) {
        case Motif::entetes_en_retard:
            erreur.genre = ErreurHttp::Genre::delai;
            erreur.message =
                fmt::format("délai dépassé : pas de réponse après {} ms", t->delai_entetes.count());
            break;
        case Motif::lecture_en_retard:
            erreur.genre = ErreurHttp::Genre::delai;
            erreur.message =
                fmt::format("délai dépassé : rien reçu pendant {} ms", t->delai_lecture.count());
            break;
        case Motif::annule:
            erreur.genre = ErreurHttp::Genre::annule;
            erreur.message = "requête annulée";
            break;
        case Motif::fichier:
            erreur.genre = ErreurHttp::Genre::fichier;
            erreur.message = std::move(t->message_local);
            if (t->errno_local != 0) {
                erreur.systeme = std::error_code(t->errno_local, std::system_category());
            }
            break;
        case Motif::trop_grand:
            erreur.genre = ErreurHttp::Genre::autre;
            erreur.message =
                fmt::format("Le site a envoyé une réponse trop grande ({} octets au moins).",
                            t->taille_refusee);
            erreur.trop_grande = true;
            break;
        case Motif::laisse: // answered above
            break;
        case Motif::aucun:
            // Reading `*code` is valid here: calls without a code come from a cancellation or an
            // expired limit, and both set a motive first.
            erreur.genre = genre_de(*code);
            erreur.message = description_transport(static_cast<int>(*code));
            // The first address was checked before the request: only a redirect gets here.
            erreur.redirection_refusee =
                t->requete.https_seulement && *code == CURLE_UNSUPPORTED_PROTOCOL;
            break;
        }
        conclure_erreur(*t, std::move(erreur));
    }

    // One pass takes in new requests, drops cancelled ones, lets libcurl work, collects finished
    // transfers, applies the limits, then sleeps until the next event. Transfers are driven
    // nowhere else, which is why the multi handle and `actifs` need no lock.
    void boucle() {
        while (true) {
            std::vector<std::shared_ptr<Transfert>> nouveaux;
            bool fin;
            {
                std::lock_guard v(verrou);
                // The queue is emptied under the lock but started outside it, so a thread that
                // submits does not wait while files are opened and handles set up.
                nouveaux.swap(a_ajouter);
                fin = arret;
            }
            for (auto& t : nouveaux) {
                demarrer(std::move(t));
            }
            // Handles are gathered first and removed afterwards, because `retirer` erases from the
            // map being walked. The late transfers below are handled the same way.
            std::vector<CURL*> annules;
            for (auto& [e, t] : actifs) {
                if (t->annulation.load()) {
                    t->motif = Motif::annule;
                    annules.push_back(e);
                }
            }
            for (auto* e : annules) {
                retirer(e, std::nullopt);
            }
            // Comes after the new requests have been started, so those queued just before the stop
            // are also cancelled and get an answer. Without it, a caller waiting on its future
            // would stay blocked.
            if (fin) {
                while (!actifs.empty()) {
                    actifs.begin()->second->motif = Motif::annule;
                    retirer(actifs.begin()->first, std::nullopt);
                }
                return;
            }

            int en_cours = 0;
            curl_multi_perform(multi, &en_cours);
            int restants = 0;
            // The message belongs to libcurl and is no longer valid once its handle is removed;
            // the handle and result are therefore passed by value to `retirer`.
            while (CURLMsg* m = curl_multi_info_read(multi, &restants)) {
                if (m->msg == CURLMSG_DONE) {
                    retirer(m->easy_handle, m->data.result);
                }
            }

            // The limits are checked here too: progress callbacks do not run for a transfer
            // that libcurl has no reason to look at.
            const auto maintenant = Horloge::now();
            std::vector<CURL*> en_retard;
            auto prochaine = maintenant + std::chrono::seconds(1);
            for (auto& [e, t] : actifs) {
                if (t->en_retard(maintenant)) {
                    en_retard.push_back(e);
                } else {
                    prochaine = std::min(prochaine, t->echeance());
                }
            }
            for (auto* e : en_retard) {
                retirer(e, std::nullopt);
            }

            long attente_curl = -1;
            curl_multi_timeout(multi, &attente_curl);
            // Rounded up: with 0.4 ms left, rounding down would give a wait of 0 and the loop
            // would spin until the deadline. If the nearest deadline is 350 ms away and libcurl
            // asks for 120 ms, the wait is 120 ms.
            auto attente = std::chrono::ceil<std::chrono::milliseconds>(prochaine - Horloge::now());
            // A negative value means that libcurl has no timer of its own; the wait then depends
            // on our deadlines and the one-second ceiling.
            if (attente_curl >= 0) {
                attente = std::min(attente, std::chrono::milliseconds(attente_curl));
            }
            attente =
                std::clamp(attente, std::chrono::milliseconds(0), std::chrono::milliseconds(1000));
            // Returns early on socket activity or on a wake-up from `soumettre`, `reveiller` or
            // the destructor.
            curl_multi_poll(multi, nullptr, 0, static_cast<int>(attente.count()), nullptr);
        }
    }
};

// ---------------------------------------------------------------------------------------------
// The handle

namespace {

// On success the caller owns the certificates and must free them with X509_free. A file that gives
// none is an error, so a wrong path or format shows when the client is created and not at the
// first connection.
Resultat<std::vector<X509*>> lire_racines(const std::filesystem::path& chemin) {
    BIO* bio = BIO_new_file(chemin.c_str(), "r");
    if (bio == nullptr) {
        ERR_clear_error();
        return Echec(fmt::format("{} ne s'ouvre pas", texte_chemin(chemin)));
    }
    std::vector<X509*> racines;
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        racines.push_back(x);
    }
    // Reading stops with an error in OpenSSL's queue even at a normal end of file, so it is
    // cleared here.
    ERR_clear_error();
    BIO_free(bio);
    if (racines.empty()) {
        return Echec(fmt::format("aucun certificat lisible dans {}", texte_chemin(chemin)));
    }
    return racines;
}

// libcurl's global set-up runs once per process. Its result is kept so that later calls to `creer`
// also report a failure of the first one.
std::once_flag curl_initialise;
CURLcode code_initialisation = CURLE_OK;

// Both parameters are taken by value, so the coroutine frame keeps the pool alive until the
// outcome arrives, even if the Client is destroyed in the meantime.
asio::awaitable<ResultatHttp> envoyer_sur(std::shared_ptr<Client::Moteur> moteur, Requete requete) {
    auto lancer = [moteur](auto gestionnaire, Requete r) {
        auto t = std::make_shared<Transfert>();
        t->id = moteur->prochain_id.fetch_add(1);
        t->requete = std::move(r);
        // The slot and the executor are taken from the handler here, before it is moved into
        // `fin`. Tracked work keeps the awaiting io_context from running out of work while the
        // request is on the other thread.
        auto tranche = asio::get_associated_cancellation_slot(gestionnaire);
        auto travail = asio::prefer(asio::get_associated_executor(gestionnaire),
                                    asio::execution::outstanding_work.tracked);
        if (tranche.is_connected()) {
            // Runs on the awaiting side, so it just raises the flag and wakes the client's thread,
            // which ends the transfer itself. The weak pointers let a late cancellation find
            // nothing, without prolonging the life of the pool or the transfer.
            tranche.assign(
                [moteur_faible = std::weak_ptr<Client::Moteur>(moteur),
                 transfert_faible = std::weak_ptr<Transfert>(t)](asio::cancellation_type type) {
                    if (type == asio::cancellation_type::none) {
                        return;
                    }
                    auto m = moteur_faible.lock();
                    auto tr = transfert_faible.lock();
                    if (m && tr) {
                        tr->annulation.store(true);
                        m->reveiller();
                    }
                });
        }
        t->fin = [g = std::move(gestionnaire), travail = std::move(travail),
                  tranche](ResultatHttp resultat) mutable {
            // Only the posted handler may hold the tracked executor: once it has run, the
            // awaiting side may end its io_context, and this thread must not touch it after.
            auto porte = asio::prefer(travail, asio::execution::outstanding_work.untracked);
            asio::post(porte, [g = std::move(g), garde = std::move(travail), tranche,
                               resultat = std::move(resultat)]() mutable {
                // The slot is cleared on the awaiting side's executor and not on the client's
                // thread, before the coroutine resumes and may use the same slot for its next
                // operation.
                if (tranche.is_connected()) {
                    tranche.clear();
                }
                std::move(g)(std::move(resultat));
            });
        };
        moteur->soumettre(std::move(t));
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(ResultatHttp)>(
        std::move(lancer), asio::use_awaitable, std::move(requete));
}

} // namespace

// Errors return at each stage, and the destructor of `Moteur` copes with a half-built pool. The
// thread starts last, since it reads the options, the roots and the libcurl handles without a
// lock.
Resultat<Client> Client::creer(OptionsClient options) {
    std::call_once(curl_initialise,
                   [] { code_initialisation = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (code_initialisation != CURLE_OK) {
        return Echec(fmt::format("les échanges avec le réseau ne peuvent pas démarrer : {}",
                                 description_transport(code_initialisation)));
    }
    auto moteur = std::make_shared<Moteur>();
    if (options.autorite_supplementaire) {
        // Read before `options` is moved into the pool, which would leave the path empty-handed
        // here.
        auto racines = lire_racines(*options.autorite_supplementaire);
        if (!racines) {
            return Echec(racines.error());
        }
        moteur->racines = std::move(*racines);
    }
    moteur->options = std::move(options);
    moteur->multi = curl_multi_init();
    moteur->partage = curl_share_init();
    if (moteur->multi == nullptr || moteur->partage == nullptr) {
        return Echec(std::string("libcurl ne crée pas son groupe de connexions"));
    }
    // Only the client's thread touches the shared caches, so they need no locks.
    curl_share_setopt(moteur->partage, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(moteur->partage, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    try {
        // The thread gets a raw pointer: a shared one would keep the pool alive from within, and
        // its destructor, which stops the thread, would not run. The join there keeps the pointer
        // valid.
        moteur->fil = std::thread([m = moteur.get()] {
            nommer_fil("velk-http");
            m->boucle();
        });
    } catch (const std::system_error& e) {
        return Echec(fmt::format("le fil du client ne démarre pas : {}", e.what()));
    }
    return Client(std::move(moteur));
}

// Nothing is sent until the returned awaitable is awaited. It holds its own reference to the pool
// and so does not depend on this handle.
asio::awaitable<ResultatHttp> Client::envoyer(Requete requete) const {
    return envoyer_sur(moteur_, std::move(requete));
}

// Must not be called from a progress function of the same client: that runs on the thread which
// has to complete the request, so the wait would not end. The time limits are the same as for
// `envoyer`.
ResultatHttp Client::envoyer_bloquant(Requete requete) const {
    auto t = std::make_shared<Transfert>();
    t->id = moteur_->prochain_id.fetch_add(1);
    t->requete = std::move(requete);
    auto promesse = std::make_shared<std::promise<ResultatHttp>>();
    auto futur = promesse->get_future();
    t->fin = [promesse](ResultatHttp r) { promesse->set_value(std::move(r)); };
    moteur_->soumettre(std::move(t));
    return futur.get();
}

// Not modified after `creer`, so reading needs no lock. The reference is valid as long as the pool
// exists.
const OptionsClient& Client::options() const {
    return moteur_->options;
}

} // namespace velk::socle::http
