// The Linux updater: the manifest and the package over the program's HTTP client, the package
// kept in memory until its signature matches, then written beside the executable and renamed
// over it.

#include "plateforme/actualiseur.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <sodium.h>

#include "interface/configuration.hpp"
#include "plateforme/remplacements.hpp"

namespace velk::plateforme {

namespace fs = std::filesystem;

namespace {

std::string texte_erreur(int code) {
    return std::strerror(code);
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

    boost::asio::awaitable<Resultat<std::string>> telecharger(MiseAJour maj,
                                                              Avancement avancement) override {
        // Key and signature first: a package that could not be checked is not even fetched.
        const auto cle = lire_cle_publique(r_.cle_publique);
        if (!cle) {
            co_return Echec(cle.error());
        }
        const auto signature = lire_signature(maj.signature, *cle);
        if (!signature) {
            co_return Echec(signature.error());
        }
        socle::http::Requete q;
        q.adresse = maj.adresse;
        q.entetes.ajouter("Accept", "application/octet-stream");
        q.entetes.ajouter("User-Agent", agent());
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
        std::string octets = std::move(reponse->corps);
        if (auto verifie = verifier_signature(octets, *signature, *cle); !verifie) {
            co_return Echec(verifie.error());
        }
        co_return octets;
    }

    Resultat<void> installer(const std::string& octets) override {
        if (!remplacable()) {
            return Echec(std::string(MAJ_DOSSIER_PROTEGE));
        }
        return remplacer_executable(r_.executable, octets);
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
    return std::unique_ptr<Actualiseur>(std::make_unique<ActualiseurLinux>(std::move(reglages)));
}

Resultat<void> remplacer_executable(const fs::path& executable, std::string_view octets) {
    const auto dossier = dossier_de(executable);
    // A name of our own in the executable's folder, never a shared temporary one: the rename
    // stays on one file system, and nobody else can have prepared the file.
    std::array<unsigned char, 8> hasard{};
    if (sodium_init() < 0) {
        return Echec("tirage d'un nom de fichier impossible (libsodium)");
    }
    randombytes_buf(hasard.data(), hasard.size());
    const auto nouveau = dossier / fmt::format(".{}.maj-{:02x}", executable.filename().string(),
                                               fmt::join(hasard, ""));
    const int fd =
        ::open(nouveau.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0755);
    if (fd < 0) {
        return Echec(fmt::format("écriture de « {} » impossible : {}", nouveau.string(),
                                 texte_erreur(errno)));
    }
    const auto echouer = [&](std::string_view quoi, int code) -> Resultat<void> {
        if (fd >= 0) {
            ::close(fd);
        }
        ::unlink(nouveau.c_str());
        return Echec(fmt::format("{} de « {} » impossible : {}", quoi, nouveau.string(),
                                 texte_erreur(code)));
    };
    std::size_t fait = 0;
    while (fait < octets.size()) {
        const ssize_t n = ::write(fd, octets.data() + fait, octets.size() - fait);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return echouer("écriture", errno);
        }
        fait += static_cast<std::size_t>(n);
    }
    // The creation mode went through the umask; the program must stay runnable by its users.
    if (::fchmod(fd, 0755) != 0) {
        return echouer("droits", errno);
    }
    if (::fsync(fd) != 0) {
        return echouer("écriture sur disque", errno);
    }
    if (::close(fd) != 0) {
        const int e = errno;
        ::unlink(nouveau.c_str());
        return Echec(
            fmt::format("écriture de « {} » impossible : {}", nouveau.string(), texte_erreur(e)));
    }
    if (::rename(nouveau.c_str(), executable.c_str()) != 0) {
        const int e = errno;
        ::unlink(nouveau.c_str());
        return Echec(fmt::format("remplacement de « {} » impossible : {}", executable.string(),
                                 texte_erreur(e)));
    }
    // The rename itself must survive a crash: flush the folder that records it.
    if (const int d = ::open(dossier.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
        (void)::fsync(d);
        ::close(d);
    }
    return {};
}

} // namespace velk::plateforme
