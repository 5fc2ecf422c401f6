#pragma once
// The program's updater: finds a newer version in the update manifest, downloads its package
// and checks the package's minisign signature against the configured public key, and puts the
// checked package in place of the program's executable.
//
// The manifest is one JSON object: {"version": a semantic version, "platforms": {"<target>":
// {"url": package address, "signature": minisign signature}}}. On this platform the target is
// "linux-x86_64" and the package is the executable itself; a manifest without that target offers
// nothing. The package address must be https, unless it shares the origin of a configured
// manifest address that is itself plain http (a local stand-in of the service).
//
// The package is streamed to a file of its own beside the executable, never held whole in
// memory, and checked there: its minisign signature against the configured key, and the
// signature's trusted comment, which must name the manifest's version ("version:1.6.13", or the
// version within the file name) and the package's file name ("file:velk-bureau-1.6.13", as
// minisign writes it), so that an older signed package cannot be served for a newer version.
// Only then can it be installed: given its mode and renamed over the executable.
//
// The Linux form is `creer_actualiseur`; the tests' double is in essai/actualiseur_essai.hpp.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "socle/http.hpp"
#include "socle/resultat.hpp"

namespace velk::plateforme {

// The manifest's entry for this computer.
inline constexpr std::string_view CIBLE_MAJ = "linux-x86_64";

// The answer to "VELK est installé dans un dossier protégé" cases: the program's file cannot be
// replaced by the program, so the system's package manager must do it.
inline constexpr std::string_view MAJ_DOSSIER_PROTEGE =
    "VELK est installé dans un dossier protégé : fais la mise à jour avec le gestionnaire de "
    "paquets de ta distribution.";

// An update the manifest offers.
struct MiseAJour {
    std::string version;
    std::string adresse;   // of the package
    std::string signature; // as the manifest gives it; empty when it gives none
    bool operator==(const MiseAJour&) const = default;
};

// A package that tells its version apart from the one the manifest names.
inline constexpr std::string_view MAJ_AUTRE_VERSION =
    "mise à jour : signature valable mais pour une autre version, rien installé";

// A downloaded package whose signature matched: its bytes in a file of its own, which goes with
// the last holder unless it was installed.
class PaquetTelecharge {
public:
    virtual ~PaquetTelecharge() = default;
    virtual std::uint64_t taille() const = 0;
    // After an installation that failed: whether the checked bytes are still whole, so that the
    // same package may be installed at another time. A package that cannot tell is spent.
    virtual bool reessayable() const { return false; }
};

// After each received piece of a download: the bytes received, and the announced total (0 when
// the answer gave none).
using Avancement = std::function<void(std::uint64_t recu, std::uint64_t total)>;

class Actualiseur {
public:
    virtual ~Actualiseur() = default;

    // An error text, nothing (no newer version), or the update offered.
    virtual boost::asio::awaitable<Resultat<std::optional<MiseAJour>>> verifier() = 0;
    // The package once its signature matches the configured key and names this update, or why
    // not. A signature or key that cannot serve, or an address refused, is refused before
    // anything is fetched.
    virtual boost::asio::awaitable<Resultat<std::shared_ptr<PaquetTelecharge>>>
    telecharger(MiseAJour maj, Avancement avancement) = 0;
    // Puts a package this updater downloaded in place of the program's executable; blocking
    // (flushes to disk): never on a run time's worker. Returns once the new file is in place. A
    // package is installed once at most.
    virtual Resultat<void> installer(PaquetTelecharge& paquet) = 0;
    // Whether the program can replace its own executable (its folder is writable).
    virtual bool remplacable() const = 0;
};

// The manifest announces no size: a package is at most this (the program weighs a few tens of
// megabytes).
inline constexpr std::uint64_t PAQUET_MAX = std::uint64_t{512} << 20;

struct ReglagesActualiseur {
    // Manifest addresses, tried in order; each may hold "{{current_version}}" (also
    // percent-encoded), "{{target}}", "{{arch}}" and "{{bundle_type}}".
    std::vector<std::string> adresses;
    // The configured public key: the base64 text of a minisign public key file, or the key line
    // of one. Empty: nothing can be verified, so nothing is downloaded.
    std::string cle_publique;
    std::string version_courante;
    std::filesystem::path executable;          // the file an installation replaces
    std::optional<socle::http::Client> client; // required
    // The most a package may weigh: a server that sends more is cut there.
    std::uint64_t paquet_max = PAQUET_MAX;
};

// The Linux updater. Fails when no manifest address or no client is given. The first one made
// for an executable in this process removes the packages a crash left beside it (between their
// download and their installation).
Resultat<std::unique_ptr<Actualiseur>> creer_actualiseur(ReglagesActualiseur reglages);

// --- The pieces, for tests and benchmarks ---

// A manifest address with its variables in place.
std::string adresse_manifeste(std::string_view modele, std::string_view version);

// The update a manifest text offers over `version_courante`: an error for a manifest that cannot
// be read, nothing when it has no entry for this computer or its version is not newer.
Resultat<std::optional<MiseAJour>> lire_manifeste(std::string_view texte,
                                                  std::string_view version_courante);

// True when semantic version `a` comes after `b` (precedence of semantic versioning 2.0.0);
// false when either is not a semantic version.
bool plus_recente(std::string_view a, std::string_view b);

// A public key read from its configured form.
struct ClePublique {
    std::array<unsigned char, 8> id{};
    std::array<unsigned char, 32> octets{};
};
Resultat<ClePublique> lire_cle_publique(std::string_view texte);

// A minisign signature (the text of a .minisig file, or its base64 form) read and matched to
// the key's id, before any content is fetched.
struct SignatureMinisign {
    bool prehachee = true; // "ED": the signature covers the content's BLAKE2b-512 hash
    std::array<unsigned char, 64> signature{};
    std::string commentaire; // the trusted comment
    std::array<unsigned char, 64> globale{};
};
Resultat<SignatureMinisign> lire_signature(std::string_view signature, const ClePublique& cle);

// Checks `octets` against a signature read for that key: the content's signature (prehashed
// "ED" or legacy "Ed") and the global signature of the trusted comment.
Resultat<void> verifier_signature(std::string_view octets, const SignatureMinisign& signature,
                                  const ClePublique& cle);
// Both steps.
Resultat<void> verifier_signature(std::string_view octets, std::string_view signature,
                                  const ClePublique& cle);
// The check of a prehashed ("ED") signature from the content's BLAKE2b-512 hash, for content
// hashed as it is read; then the trusted comment's, as above.
Resultat<void> verifier_empreinte(const std::array<unsigned char, 64>& empreinte,
                                  const SignatureMinisign& signature, const ClePublique& cle);

// The file at `chemin` checked as a downloaded package is: read once, as it is hashed, without
// being held whole in memory; then the signature as above.
Resultat<void> verifier_fichier(const std::filesystem::path& chemin,
                                const SignatureMinisign& signature, const ClePublique& cle);

// The package's file name in its address: the last segment of the path.
std::string nom_du_paquet(std::string_view adresse);
// Whether a checked signature's trusted comment names this version and this file name (its
// fields are separated by tabs or spaces): MAJ_AUTRE_VERSION otherwise.
Resultat<void> verifier_commentaire(const SignatureMinisign& signature, std::string_view version,
                                    std::string_view nom_fichier);
// Whether a package may be fetched from `adresse`: https, or the origin of one of the manifest
// addresses when that one is plain http.
Resultat<void> adresse_de_paquet_admise(std::string_view adresse,
                                        const std::vector<std::string>& manifestes);

} // namespace velk::plateforme
