#pragma once
// Deposits of files to the service's storage: the four requests of the deposit routes behind
// their process-wide gate, the helpers that read files and error texts, and the direct deposit
// of one file with its locks and waits.

#include "socle/resultat.hpp"
#include "socle/semaphore.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

namespace velk::app {
class Appli;
}
namespace velk::socle::http {
struct Reponse;
struct ErreurHttp;
struct TrancheFichier;
} // namespace velk::socle::http

namespace velk::depot {

// SHA-256 of the whole file as 64 lower-case hexadecimal digits, read in 1 MiB blocks; or
// "Lecture impossible : {}" with the system's error text.
Resultat<std::string> empreinte_fichier(const std::filesystem::path& chemin);

// A reply body made short for a message: an HTML page gives "page HTML : " and its title ("sans
// titre" without one); any other text its first 300 characters.
std::string resume_reponse(std::string_view corps);

// The wait asked by a 503 reply, from its "retry-after" text: whole seconds, at most 120, 1 for
// 0, 10 when missing or not a plain decimal number. Nothing for any other status.
std::optional<std::uint64_t> delai_503(int statut, std::optional<std::string_view> retry_after);

// Size and last-write time (100 ns units since 1601-01-01, only ever compared for equality).
using TailleDate = std::pair<std::uint64_t, std::uint64_t>;

// What one deposit request needs: where the site is, the receiving project, the access token.
struct ContexteDepot {
    std::string adresse_site; // scheme and host, no trailing "/"
    std::string projet;
    std::string jeton;
};

// What the service is told about the deposited file.
struct FichierADeposer {
    std::string nom;
    std::uint64_t octets = 0;
    std::string sha256;
    std::string nature;
    std::optional<std::uint64_t> modifie_le;
    std::optional<std::string> file_id;
    std::optional<std::string> dossier_id;
    bool plusieurs_places = false;
    // Size and time read when the fingerprint was computed: the transfer refuses a file that
    // differs from them, so that chunks of two versions never make one upload.
    std::optional<TailleDate> repere;
};
using FichierDepot = FichierADeposer;

// The service's answer to "/init".
struct ReponseInit {
    enum class Genre { rien_a_envoyer, envoi_simple, envoi_en_morceaux };
    Genre genre = Genre::envoi_simple;
    std::shared_ptr<const nlohmann::json> reponse; // the whole reply, for rien_a_envoyer
    std::string envoi_id;
    std::uint64_t taille_morceau = 0;
    std::uint64_t morceaux_total = 0;
    std::uint64_t recu = 0;
    std::vector<std::uint64_t> morceaux; // held by the service
};

// The service's answer to "/fin": the stored file, or the chunks it still lacks.
struct ReponseFin {
    std::shared_ptr<const nlohmann::json> fini; // set when the upload is closed
    std::vector<std::uint64_t> manquants;
};

// Progress of a chunked transfer, for the activity upload's journal line and event.
struct Reprise {
    std::uint64_t recu = 0;
    std::uint64_t nombre = 0;
    std::uint64_t total = 0;
};
struct Avance {
    std::uint64_t n = 0;
    std::uint64_t envoye = 0;
    std::uint64_t octets = 0;
};
using ProgresDepot = std::variant<Reprise, Avance>;
using Observateur = std::function<void(const ProgresDepot&)>;

// ---- gate and requests ----

// The gate of every deposit request of the process: 3 permits, never closed.
const socle::Semaphore& PORTE();
// Takes 3 permits while the main window has the focus (the request then runs alone), else 1.
boost::asio::awaitable<socle::Permis> porte();

// (status, reply value) of one sent request, or "La connexion s'est interrompue : {}". A body that
// is not JSON becomes {"texte": resume_reponse(body)}; a 503 object gets "retryAfter".
Resultat<std::pair<int, nlohmann::json>>
requete(const std::expected<socle::http::Reponse, socle::http::ErreurHttp>& issue);
// The French sentence of a refused reply (status outside 200..=299).
std::string lire_refus(int statut, const nlohmann::json& reponse);
// One entry of "morceaux": a number, or an object with "n" (else "numero").
std::optional<std::uint64_t> numero_de_morceau(const nlohmann::json& entree);
// The chunk numbers of the opening's "morceaux" array, entries that give none skipped.
std::vector<std::uint64_t> numeros_de_morceaux(const nlohmann::json& morceaux);
// The non-negative integers of the end's "manquants" array, in order; anything else skipped.
std::vector<std::uint64_t> numeros_manquants(const nlohmann::json& manquants);
// UTF-8 bytes other than letters, digits and "-._~" as %XX.
std::string encoder_pourcent(std::string_view texte);
// Nothing when the text has the form of a service identifier (letters, digits, "-", "_"), else
// the sentence that refuses it: such texts go into routes and headers as they are.
std::optional<std::string> identifiant_refuse(std::string_view quoi, std::string_view id);

boost::asio::awaitable<Resultat<ReponseInit>> ouvrir_envoi(ContexteDepot contexte,
                                                           FichierADeposer fichier);
boost::asio::awaitable<Resultat<nlohmann::json>>
envoi_simple(ContexteDepot contexte, FichierADeposer fichier, std::string octets);
boost::asio::awaitable<Resultat<void>> envoyer_morceau(ContexteDepot contexte, std::string envoi_id,
                                                       std::uint64_t n, std::string octets);
// The same PUT with the chunk read from the file by the HTTP client as it goes out (the body
// `ouvrir_morceau` gives); a file that ends early or cannot be read meanwhile gives "Le fichier a
// changé pendant l'envoi : {}".
boost::asio::awaitable<Resultat<void>> envoyer_morceau(ContexteDepot contexte, std::string envoi_id,
                                                       std::uint64_t n,
                                                       socle::http::TrancheFichier morceau);
boost::asio::awaitable<Resultat<ReponseFin>> finir_envoi(ContexteDepot contexte,
                                                         std::string envoi_id);

// ---- helpers ----

// `longueur` bytes from `decalage`; "Le fichier a changé pendant l'envoi : {}" when it ends
// sooner, "Lecture impossible : {}" when it cannot be opened or placed.
Resultat<std::string> lire_morceau(const std::filesystem::path& chemin, std::uint64_t decalage,
                                   std::uint64_t longueur);
// The same chunk left in the file for the HTTP client to read as it is sent: the file opened
// now, holding at least `longueur` bytes from `decalage`; the same sentences as `lire_morceau`
// when it cannot be opened or is shorter.
Resultat<socle::http::TrancheFichier>
ouvrir_morceau(const std::filesystem::path& chemin, std::uint64_t decalage, std::uint64_t longueur);
std::optional<TailleDate> taille_et_date(const std::filesystem::path& chemin);
// Last write in whole Unix seconds; nothing before 1970 or unreadable.
std::optional<std::uint64_t> modifie_le(const std::filesystem::path& chemin);
// The service's record still describes the local file (same fingerprint, size and second).
bool fichier_inchange(const nlohmann::json& fiche, const FichierADeposer& fichier,
                      std::optional<std::pair<std::uint64_t, std::uint64_t>> maintenant,
                      std::uint64_t taille_avant, std::uint64_t seconde_avant);
// A same-named file of the same size lies elsewhere in the tree.
bool double_ailleurs(const std::filesystem::path& fichier, const std::filesystem::path& arbre);
// "session", "piste", "visuel" or "autre".
std::string nature_fichier(const std::filesystem::path& chemin);
std::vector<std::uint64_t> morceaux_manquants(std::uint64_t total,
                                              const std::vector<std::uint64_t>& tenus);
// Object storage takes at most this many parts in one upload: a file cut into more chunks could
// never be completed.
inline constexpr std::uint64_t MORCEAUX_MAX = 10'000;
// The chunk layout a service asks for, checked before any list of chunks is made from it:
// nothing when `total` chunks of `taille_morceau` bytes (1 to 67,108,864) are the `taille` bytes
// of the file, that is its size divided by the chunk size, rounded up, and at most MORCEAUX_MAX;
// else "Le site demande des morceaux de {} octets : refusé." with the chunk size.
std::optional<std::string> refus_morceaux(std::uint64_t taille, std::uint64_t taille_morceau,
                                          std::uint64_t total);
std::optional<std::uint64_t> delai_du_message(std::string_view texte);
bool erreur_passagere(std::string_view texte);
bool projet_refuse(std::string_view texte);
bool erreur_introuvable(std::string_view texte);
// The text carries the service's refusal of one of the deposit requests (a status outside
// 200..=299 and the reply it came with), not a failure of the connection or of this computer.
bool refus_du_site(std::string_view texte);

// ---- direct deposit ----

// One try at putting the file on the service: opening, then nothing, one request, or the
// missing chunks and the finish. The final reply or a French sentence.
boost::asio::awaitable<Resultat<nlohmann::json>> envoyer_morceaux(ContexteDepot contexte,
                                                                  std::filesystem::path chemin,
                                                                  FichierADeposer fichier,
                                                                  Observateur observateur = {});

// One attempt, with no retry: the wait for openings, the content's lock, one transfer, and the
// same transfer once more without the file identifier when the service no longer knows it.
boost::asio::awaitable<Resultat<nlohmann::json>> deposer_une_fois(ContexteDepot contexte,
                                                                  std::filesystem::path chemin,
                                                                  FichierADeposer fichier,
                                                                  Observateur observateur = {});

// Held while one transfer of a content runs; two deposits of the same content never overlap.
class VerrouDepot {
public:
    VerrouDepot(std::string cle, std::shared_ptr<const socle::MutexAsync> mutex,
                socle::Permis garde);
    VerrouDepot(VerrouDepot&&) noexcept = default;
    VerrouDepot& operator=(VerrouDepot&& autre) noexcept;
    ~VerrouDepot();
    const std::string& cle() const { return cle_; }

private:
    void relacher();
    std::string cle_;
    std::shared_ptr<const socle::MutexAsync> mutex_;
    socle::Permis garde_;
};
boost::asio::awaitable<VerrouDepot> prendre_verrou(std::string cle);
// Deposits now waiting for the transfer of the content with this fingerprint to end.
std::size_t en_attente_du_contenu(std::string_view cle);

// What the roads remember of the last deposit of a path, guarded by the path's lock.
struct MemoireChemin {
    std::optional<std::string> fichier;
    std::uint64_t taille = 0;
    std::uint64_t modifie = 0;
};
class GardeChemin {
public:
    GardeChemin(std::shared_ptr<MemoireChemin> memoire, socle::Permis garde)
        : memoire_(std::move(memoire)), garde_(std::move(garde)) {}
    MemoireChemin& operator*() const { return *memoire_; }
    MemoireChemin* operator->() const { return memoire_.get(); }

private:
    std::shared_ptr<MemoireChemin> memoire_;
    socle::Permis garde_;
};
// The path's lock, created on first use and kept for the run.
boost::asio::awaitable<GardeChemin> verrou_chemin(std::filesystem::path chemin);
inline boost::asio::awaitable<GardeChemin> rendre_verrou(std::filesystem::path chemin) {
    return verrou_chemin(std::move(chemin));
}
// After a rename or a move: the records of `dossier` and of every path under it (whole
// components) start again empty, since the file they named now lives under another path.
void oublier_chemins_sous(const std::filesystem::path& dossier);

// Whether a file may be taken: false when it is gone or still written after 1,800 s.
boost::asio::awaitable<bool> attendre_fin_ecriture(std::filesystem::path chemin);

// What the caller says about the file it deposits.
struct DemandeDepot {
    std::string nom;
    std::string nature;
    std::optional<std::uint64_t> modifie_le;
    std::optional<std::string> fichier_id;
    std::optional<std::string> dossier_id;
    bool plusieurs_places = false;
};

// Min(size / 2,000,000, 3,180) + 120 seconds.
std::int64_t marge_session(std::uint64_t taille);

// The direct deposit of one file, with its retries (busy storage, expired session, unknown file
// identifier). The service's final reply or a French sentence.
boost::asio::awaitable<Resultat<nlohmann::json>>
deposer_fichier(app::Appli& appli, std::string projet, std::filesystem::path chemin,
                DemandeDepot demande, Observateur observateur = {});
// The same; `empreinte_deposee` receives the SHA-256 the deposit announced for the file, the
// one the service's reply must name.
boost::asio::awaitable<Resultat<nlohmann::json>>
deposer_fichier(app::Appli& appli, std::string projet, std::filesystem::path chemin,
                DemandeDepot demande, Observateur observateur,
                std::shared_ptr<std::string> empreinte_deposee);

// The drop folder's deposit: success only when the reply confirms the fingerprint.
boost::asio::awaitable<Resultat<void>> deposer_du_depot(app::Appli& appli, std::string projet,
                                                        std::filesystem::path chemin,
                                                        std::string nom,
                                                        std::optional<std::string> dossier_id);

} // namespace velk::depot
