// The Linux updater: the manifest over the program's HTTP client, the package streamed to a file
// of its own beside the executable and checked from that file's open descriptor, then given its
// mode and renamed over the executable.

#include "plateforme/actualiseur.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <set>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <sodium.h>

#include "interface/configuration.hpp"
#include "plateforme/remplacements.hpp"
#include "socle/tampon_lecture.hpp"

namespace velk::plateforme {

namespace fs = std::filesystem;

namespace {

std::string texte_erreur(int code) {
    return std::strerror(code);
}

std::string texte_erreur(const std::error_code& code) {
    return code.message();
}

bool dossier_inscriptible(const fs::path& dossier) {
    if (auto r = remplacements_actifs(); r && r->dossier_inscriptible) {
        return r->dossier_inscriptible(dossier);
    }
    return ::access(dossier.c_str(), W_OK) == 0;
}

fs::path dossier_de(const fs::path& executable) {
    auto dossier = executable.parent_path();
    return dossier.empty() ? fs::path(".") : dossier;
}

// The package's file, beside the executable it is to replace: removed with the package unless
// it was renamed over the executable.
class PaquetLinux final : public PaquetTelecharge {
public:
    PaquetLinux(fs::path chemin, fs::path executable,
                std::shared_ptr<const socle::http::FichierOuvert> fichier)
        : chemin_(std::move(chemin)), executable_(std::move(executable)),
          fichier_(std::move(fichier)) {}
    ~PaquetLinux() override {
        if (!fini_) {
            ::unlink(chemin_.c_str());
        }
    }
    PaquetLinux(const PaquetLinux&) = delete;
    PaquetLinux& operator=(const PaquetLinux&) = delete;

    std::uint64_t taille() const override { return taille_; }
    int descripteur() const { return fichier_->descripteur(); }
    const fs::path& chemin() const { return chemin_; }
    const std::shared_ptr<const socle::http::FichierOuvert>& fichier() const { return fichier_; }
    void fixer_taille(std::uint64_t taille) { taille_ = taille; }

    Resultat<void> installer() {
        if (fini_) {
            return Echec("ce paquet a déjà servi");
        }
        // A failure that leaves the checked file as it was keeps it for another try; one that
        // may have spoilt it on disk spends it.
        const auto echouer = [this](std::string_view quoi, const fs::path& cible, int code,
                                    bool intact) {
            if (!intact) {
                fini_ = true;
                ::unlink(chemin_.c_str());
            }
            return Echec(fmt::format("{} de « {} » impossible : {}", quoi, cible.string(),
                                     texte_erreur(code)));
        };
        // Made 0600 and checked so: the program's mode comes only now, on the checked bytes.
        if (::fchmod(descripteur(), 0755) != 0) {
            return echouer("droits", chemin_, errno, true);
        }
        // A failed flush may have dropped written pages: what is on disk is no longer known.
        if (::fsync(descripteur()) != 0) {
            return echouer("écriture sur disque", chemin_, errno, false);
        }
        if (::rename(chemin_.c_str(), executable_.c_str()) != 0) {
            return echouer("remplacement", executable_, errno, true);
        }
        fini_ = true;
        // The rename itself must survive a crash: flush the folder that records it.
        if (const int d =
                ::open(dossier_de(executable_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            d >= 0) {
            // The executable is in place already; a folder that cannot be flushed changes
            // nothing for this run.
            (void)::fsync(d);
            ::close(d);
        }
        return {};
    }
    bool reessayable() const override { return !fini_; }

private:
    fs::path chemin_;
    fs::path executable_;
    std::shared_ptr<const socle::http::FichierOuvert> fichier_;
    std::uint64_t taille_ = 0;
    bool fini_ = false;
};

// The beginning of the names below, for an executable.
std::string prefixe_provisoire(const fs::path& executable) {
    return fmt::format(".{}.maj-", executable.filename().string());
}

// Packages left beside the executable by a run that ended between their download and their
// installation; once per folder and process, before this process downloads any.
void retirer_paquets_abandonnes(const fs::path& executable) {
    static std::mutex garde;
    static std::set<fs::path> faits;
    std::lock_guard verrou(garde);
    const auto dossier = dossier_de(executable);
    if (!faits.insert(dossier).second) {
        return;
    }
    const auto prefixe = prefixe_provisoire(executable);
    std::error_code ec;
    for (fs::directory_iterator it(dossier, ec), fin; !ec && it != fin; it.increment(ec)) {
        const auto nom = it->path().filename().string();
        std::error_code ignore;
        if (nom.starts_with(prefixe) && it->is_regular_file(ignore)) {
            fs::remove(it->path(), ignore);
        }
    }
}

// A name of our own in the executable's folder, never a shared temporary one: the rename stays
// on one file system, and nobody else can have prepared the file.
Resultat<fs::path> nom_provisoire(const fs::path& executable) {
    if (sodium_init() < 0) {
        return Echec("tirage d'un nom de fichier impossible (libsodium)");
    }
    std::array<unsigned char, 8> hasard{};
    randombytes_buf(hasard.data(), hasard.size());
    return dossier_de(executable) /
           fmt::format("{}{:02x}", prefixe_provisoire(executable), fmt::join(hasard, ""));
}

// A prehashed package is read once, in pieces that stay in the processor's cache while they are
// hashed: a mapping of the file costs more than these reads on machines whose page faults are
// dear. A quarter of a mebibyte reads a 200 MiB package in a quarter of the system calls of the
// signing tool's 64 KiB, which measured about 3 % faster here; a mebibyte no longer gains.
constexpr std::size_t PIECE_HACHAGE = std::size_t{256} << 10;

// The content of an open file of `taille` bytes against the signature; `chemin` names it in
// errors.
Resultat<void> verifier_descripteur(int fd, std::uint64_t taille, const fs::path& chemin,
                                    const SignatureMinisign& signature, const ClePublique& cle) {
    const auto illisible = [&](int code) {
        return Echec(
            fmt::format("lecture de « {} » impossible : {}", chemin.string(), texte_erreur(code)));
    };
    if (!signature.prehachee) {
        // The legacy form signs the content itself: it is read through a mapping of the file,
        // which the system pages in and out, never copied whole into the program.
        if (taille == 0) {
            return verifier_signature(std::string_view(), signature, cle);
        }
        void* carte = ::mmap(nullptr, taille, PROT_READ, MAP_PRIVATE, fd, 0);
        if (carte == MAP_FAILED) {
            return illisible(errno);
        }
        auto r = verifier_signature(
            std::string_view(static_cast<const char*>(carte), static_cast<std::size_t>(taille)),
            signature, cle);
        ::munmap(carte, taille);
        return r;
    }
    // BLAKE2b-512 without a key, the prehash of the signing tool, through the same library:
    // libsodium's picks its vector form once initialised, and on the machines measured it runs
    // ahead of OpenSSL's.
    if (sodium_init() < 0) {
        return Echec("vérification des signatures indisponible (libsodium)");
    }
    crypto_generichash_state hachage{};
    std::array<unsigned char, crypto_generichash_BYTES_MAX> empreinte{};
    crypto_generichash_init(&hachage, nullptr, 0, empreinte.size());
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    socle::TamponLecture piece(PIECE_HACHAGE);
    for (std::uint64_t lu = 0; lu < taille;) {
        const auto voulu =
            static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), taille - lu));
        const ssize_t n = ::pread(fd, piece.data(), voulu, static_cast<off_t>(lu));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return illisible(errno);
        }
        if (n == 0) {
            // Shorter than it was when it was measured.
            return Echec(
                fmt::format("« {} » a {} octets, {} attendus", chemin.string(), lu, taille));
        }
        crypto_generichash_update(&hachage, piece.data(), static_cast<std::size_t>(n));
        lu += static_cast<std::uint64_t>(n);
    }
    crypto_generichash_final(&hachage, empreinte.data(), empreinte.size());
    return verifier_empreinte(empreinte, signature, cle);
}

// The package's file, through the descriptor it was written to, against the signature.
Resultat<void> verifier_paquet(const PaquetLinux& paquet, const SignatureMinisign& signature,
                               const ClePublique& cle) {
    const int fd = paquet.descripteur();
    struct stat etat {};
    if (::fstat(fd, &etat) != 0) {
        return Echec(fmt::format("lecture de « {} » impossible : {}", paquet.chemin().string(),
                                 texte_erreur(errno)));
    }
    const auto taille = static_cast<std::uint64_t>(etat.st_size);
    if (taille != paquet.taille()) {
        return Echec(fmt::format("« {} » a {} octets, {} reçus", paquet.chemin().string(), taille,
                                 paquet.taille()));
    }
    return verifier_descripteur(fd, taille, paquet.chemin(), signature, cle);
}

class ActualiseurLinux final : public Actualiseur {
public:
    explicit ActualiseurLinux(ReglagesActualiseur reglages) : r_(std::move(reglages)) {}

    boost::asio::awaitable<Resultat<std::optional<MiseAJour>>> verifier() override {
        std::string erreur;
        for (const auto& modele : r_.adresses) {
            socle::http::Requete q;
            q.adresse = adresse_manifeste(modele, r_.version_courante);
            q.entetes.ajouter("Accept", "application/json");
            q.entetes.ajouter("User-Agent", agent());
            auto reponse = co_await r_.client->envoyer(std::move(q));
            if (!reponse) {
                erreur = reponse.error().message;
                continue;
            }
            if (reponse->statut == 204) {
                co_return std::optional<MiseAJour>{};
            }
            if (!reponse->reussie()) {
                erreur = fmt::format("le serveur des mises à jour a répondu {}", reponse->statut);
                continue;
            }
            co_return lire_manifeste(reponse->corps, r_.version_courante);
        }
        co_return Echec(erreur);
    }

    boost::asio::awaitable<Resultat<std::shared_ptr<PaquetTelecharge>>>
    telecharger(MiseAJour maj, Avancement avancement) override {
        // Address, key and signature first: a package that could not be checked is not even
        // fetched.
        if (auto admise = adresse_de_paquet_admise(maj.adresse, r_.adresses); !admise) {
            co_return Echec(admise.error());
        }
        const auto cle = lire_cle_publique(r_.cle_publique);
        if (!cle) {
            co_return Echec(cle.error());
        }
        const auto signature = lire_signature(maj.signature, *cle);
        if (!signature) {
            co_return Echec(signature.error());
        }
        if (r_.executable.empty()) {
            co_return Echec("exécutable du programme introuvable");
        }
        const auto chemin = nom_provisoire(r_.executable);
        if (!chemin) {
            co_return Echec(chemin.error());
        }
        // Readable and writable by its owner only, and not runnable, until it is checked.
        auto fichier = socle::http::FichierOuvert::creer(*chemin, 0600);
        if (!fichier) {
            co_return Echec(fmt::format("écriture de « {} » impossible : {}", chemin->string(),
                                        texte_erreur(fichier.error())));
        }
        auto paquet = std::make_shared<PaquetLinux>(*chemin, r_.executable, *fichier);

        socle::http::Requete q;
        q.adresse = maj.adresse;
        q.entetes.ajouter("Accept", "application/octet-stream");
        q.entetes.ajouter("User-Agent", agent());
        // An https package is fetched over https to its end: no redirect elsewhere.
        q.https_seulement = adresse_de_paquet_admise(maj.adresse, {}).has_value();
        q.vers_fichier = socle::http::FichierReponse{*chemin, 0, false, paquet->fichier()};
        q.fichier_max = r_.paquet_max;
        if (avancement) {
            auto dernier = std::make_shared<std::uint64_t>(0);
            q.progression = [avancement, dernier](const socle::http::Progression& p) {
                if (p.recu != *dernier) {
                    *dernier = p.recu;
                    avancement(p.recu, p.a_recevoir);
                }
            };
        }
        auto reponse = co_await r_.client->envoyer(std::move(q));
        if (!reponse) {
            co_return Echec(reponse.error().message);
        }
        if (!reponse->reussie()) {
            co_return Echec(
                fmt::format("Download request failed with status: {}", reponse->statut));
        }
        paquet->fixer_taille(reponse->octets_ecrits);
        if (auto verifie = verifier_paquet(*paquet, *signature, *cle); !verifie) {
            co_return Echec(verifie.error());
        }
        if (auto lie = verifier_commentaire(*signature, maj.version, nom_du_paquet(maj.adresse));
            !lie) {
            co_return Echec(lie.error());
        }
        co_return std::shared_ptr<PaquetTelecharge>(std::move(paquet));
    }

    Resultat<void> installer(PaquetTelecharge& paquet) override {
        auto* propre = dynamic_cast<PaquetLinux*>(&paquet);
        if (propre == nullptr) {
            return Echec("ce paquet n'a pas été téléchargé par cet actualiseur");
        }
        if (!remplacable()) {
            return Echec(std::string(MAJ_DOSSIER_PROTEGE));
        }
        return propre->installer();
    }

    bool remplacable() const override {
        return !r_.executable.empty() && dossier_inscriptible(dossier_de(r_.executable));
    }

private:
    std::string agent() const {
        return fmt::format("{}/{}", configuration::NOM_PAQUET, r_.version_courante);
    }

    ReglagesActualiseur r_;
};

} // namespace

Resultat<std::unique_ptr<Actualiseur>> creer_actualiseur(ReglagesActualiseur reglages) {
    if (reglages.adresses.empty()) {
        return Echec("aucune adresse de mise à jour n'est configurée");
    }
    if (!reglages.client) {
        return Echec("aucun client HTTP pour les mises à jour");
    }
    if (!reglages.executable.empty()) {
        retirer_paquets_abandonnes(reglages.executable);
    }
    return std::unique_ptr<Actualiseur>(std::make_unique<ActualiseurLinux>(std::move(reglages)));
}

Resultat<void> verifier_fichier(const fs::path& chemin, const SignatureMinisign& signature,
                                const ClePublique& cle) {
    const auto fichier = socle::http::FichierOuvert::ouvrir(chemin);
    if (!fichier) {
        return Echec(fmt::format("lecture de « {} » impossible : {}", chemin.string(),
                                 texte_erreur(fichier.error())));
    }
    const int fd = (*fichier)->descripteur();
    struct stat etat {};
    if (::fstat(fd, &etat) != 0) {
        return Echec(
            fmt::format("lecture de « {} » impossible : {}", chemin.string(), texte_erreur(errno)));
    }
    return verifier_descripteur(fd, static_cast<std::uint64_t>(etat.st_size), chemin, signature,
                                cle);
}

} // namespace velk::plateforme
