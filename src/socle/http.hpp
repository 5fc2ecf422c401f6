#pragma once
// The program's HTTP client: one libcurl multi handle driven by a thread of its own, awaited from
// coroutines. Every call to the service, the hosted database and the storage goes through one
// `Client`, so that they share one connection pool, one set of time limits and one user agent.
//
// Transport failures come back as an `ErreurHttp` value, never as an exception. An HTTP answer of
// any status is a `Reponse`: deciding what a 4xx or 5xx means is the caller's business.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "socle/resultat.hpp"
#include "socle/systeme.hpp"

namespace velk::socle::http {

// Header fields in the order given or received. Lookups ignore the case of the name.
class Entetes {
public:
    Entetes() = default;
    Entetes(std::initializer_list<std::pair<std::string, std::string>> champs);

    void ajouter(std::string nom, std::string valeur);
    // The value of the first field with this name.
    std::optional<std::string_view> valeur(std::string_view nom) const;
    // Every value of the fields with this name, in order.
    std::vector<std::string_view> valeurs(std::string_view nom) const;
    bool contient(std::string_view nom) const { return valeur(nom).has_value(); }

    std::size_t size() const { return champs_.size(); }
    bool empty() const { return champs_.empty(); }
    auto begin() const { return champs_.begin(); }
    auto end() const { return champs_.end(); }

private:
    std::vector<std::pair<std::string, std::string>> champs_;
};

// A file open for reading, closed with its last holder.
class FichierOuvert {
public:
    // The file opened read-only, or the system's error.
    static std::expected<std::shared_ptr<const FichierOuvert>, std::error_code>
    ouvrir(const std::filesystem::path& chemin);
    // A new file made for the caller alone, open for reading and writing: it must not exist
    // yet (nor be a link), and gets `mode`. The system's error otherwise.
    static std::expected<std::shared_ptr<const FichierOuvert>, std::error_code>
    creer(const std::filesystem::path& chemin, unsigned mode);
    ~FichierOuvert() = default;
    FichierOuvert(const FichierOuvert&) = delete;
    FichierOuvert& operator=(const FichierOuvert&) = delete;
    const plateforme::Descripteur& fichier() const { return fichier_; }
    int descripteur() const { return fichier_.natif(); }

private:
    explicit FichierOuvert(plateforme::Descripteur fichier) : fichier_(std::move(fichier)) {}
    plateforme::Descripteur fichier_;
};

// A body read from a file as it is sent: `longueur` bytes from `debut`, or up to the end of the
// file as it is when the request starts. Exactly that many bytes are sent; a file that ends
// sooner fails the request (ErreurHttp::Genre::fichier) rather than sending a short body.
//
// With `ouvert`, the bytes come from that open file and `chemin` only names it in errors: what
// is sent is then the file the caller opened, whatever happens to its path meanwhile.
struct TrancheFichier {
    std::filesystem::path chemin;
    std::uint64_t debut = 0;
    std::optional<std::uint64_t> longueur;
    std::shared_ptr<const FichierOuvert> ouvert = nullptr;
};

// Where a successful (2xx) response body goes instead of memory. With `decalage` above 0 (a
// resumed download), a 206 answer whose Content-Range starts at that offset is written from
// there over a file that must already hold that many bytes (anything past them is cut); any
// other 2xx answer carries the whole resource and rewrites the file from its start. A 206 that
// does not fit leaves the file untouched and fails the request (Genre::fichier). Bodies of
// other statuses stay in `Reponse::corps`.
//
// With `reprise_seule` and `decalage` above 0, only that fitting 206 is written: any other
// answer (the whole resource in a 200, a 206 from another offset, any other status) is not read
// past its headers and comes back as a Reponse with its status and headers, no body and
// `corps_laisse` set, so that a large body the caller would throw away is never fetched.
//
// With `ouvert`, the body goes to that open file (its writes are made through a descriptor of
// the client's own) and `chemin` only names it in errors.
struct FichierReponse {
    std::filesystem::path chemin;
    std::uint64_t decalage = 0;
    bool reprise_seule = false;
    std::shared_ptr<const FichierOuvert> ouvert = nullptr;
};

// Byte counts of one request as it runs. A total is 0 while unknown.
struct Progression {
    std::uint64_t envoye = 0;
    std::uint64_t a_envoyer = 0;
    std::uint64_t recu = 0;
    std::uint64_t a_recevoir = 0;
};

// What a reply body kept in memory may hold, unless the request says otherwise.
inline constexpr std::uint64_t CORPS_MEMOIRE_MAX = std::uint64_t{64} << 20;

struct Requete {
    std::string methode = "GET";
    std::string adresse;
    Entetes entetes;
    // Nothing, bytes, or a file range streamed as it is sent. Content-Length comes from the body:
    // do not add one by hand.
    std::variant<std::monostate, std::string, TrancheFichier> corps;
    std::optional<FichierReponse> vers_fichier;
    // The most a reply body kept in memory (any body not written to `vers_fichier`) may hold.
    // An answer that announces more, or sends more, is cut there: the request fails
    // (`ErreurHttp::trop_grande`) and keeps nothing of the body.
    std::uint64_t corps_max = CORPS_MEMOIRE_MAX;
    // The most the answer may write to `vers_fichier`: past it (announced or sent) the request
    // fails as `ErreurHttp::trop_grande`. Nothing: no bound.
    std::optional<std::uint64_t> fichier_max;
    // Called on the client's own thread whenever a count moves: keep it short and thread-safe.
    std::function<void(const Progression&)> progression;
    // A limit on the whole request, for the few calls that want one (a health probe).
    std::optional<std::chrono::milliseconds> limite;
    // The address and every redirect must be https: a redirect elsewhere fails the request
    // (Genre::autre, `redirection_refusee`) rather than being followed.
    bool https_seulement = false;
    // Overrides of the client's header and body-read limits, for tests.
    std::optional<std::chrono::milliseconds> delai_entetes;
    std::optional<std::chrono::milliseconds> delai_lecture;
};

struct Reponse {
    int statut = 0;
    Entetes entetes; // of the final response, after redirects
    std::string corps;
    std::uint64_t octets_ecrits = 0;  // bytes written to `Requete::vers_fichier`
    std::uint64_t octets_envoyes = 0; // body bytes read for the last request sent (redirects)
    bool corps_laisse = false;        // the body was not read (FichierReponse::reprise_seule)
    std::string adresse_finale;

    bool reussie() const { return statut >= 200 && statut < 300; }
};

struct ErreurHttp {
    enum class Genre {
        non_joint, // name resolution, connection refused, host unreachable
        delai,     // a time limit ran out (connection, headers, body reads, per-request)
        coupure,   // the connection broke once it was made (nothing or part of a reply came)
        tls,       // the secure handshake failed or the peer's certificate was refused
        fichier,   // the local file of the body or of the response could not be read or written
        annule,    // the awaiting task was cancelled
        autre,     // everything else (bad address, too many redirects, ...): the server answered
    };
    Genre genre = Genre::autre;
    std::string message; // French: `description_transport`, or the local file error
    int code_curl = 0;
    bool entetes_recues = false;      // whether the status and headers of the reply had arrived
    bool redirection_refusee = false; // `https_seulement` and a redirect to another scheme
    bool trop_grande = false;         // the body in memory went past `Requete::corps_max`
    std::error_code systeme{};        // for Genre::fichier, the system's error when there was one
};

std::string_view nom_genre(ErreurHttp::Genre genre);
// The French sentence for a failed transfer's libcurl code (connection refused, name not found,
// time out, TLS refused, connection cut, ...): what `ErreurHttp::message` holds for them.
std::string description_transport(int code_curl);
// The same for a failure of libcurl's transfer engine (a CURLMcode).
std::string description_multi(int code_multi);

using ResultatHttp = std::expected<Reponse, ErreurHttp>;

struct OptionsClient {
    std::string agent;                                // User-Agent of every request
    std::chrono::milliseconds connexion{20'000};      // to establish a new connection
    std::chrono::seconds age_max_connexion{90};       // reuse of an idle pooled connection
    long redirections_max = 10;                       // followed redirects
    std::chrono::milliseconds delai_entetes{300'000}; // status and headers after the start
    std::chrono::milliseconds delai_lecture{300'000}; // between two reads of the body
    // One more PEM file of root certificates to trust beside the system's own.
    std::optional<std::filesystem::path> autorite_supplementaire;
};

// A handle on one pool. Copies share it; the pool and its thread end with the last copy and
// the last request in flight.
class Client {
public:
    static Resultat<Client> creer(OptionsClient options);

    // Resumes the awaiting task on its own executor. Cancelling the task (its cancellation slot)
    // removes the transfer and gives Genre::annule.
    boost::asio::awaitable<ResultatHttp> envoyer(Requete requete) const;
    // For blocking threads only: never from a task of a run time.
    ResultatHttp envoyer_bloquant(Requete requete) const;

    const OptionsClient& options() const;
    bool operator==(const Client& autre) const { return moteur_ == autre.moteur_; }

    struct Moteur;

private:
    explicit Client(std::shared_ptr<Moteur> moteur) : moteur_(std::move(moteur)) {}
    std::shared_ptr<Moteur> moteur_;
};

} // namespace velk::socle::http
