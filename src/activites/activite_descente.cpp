// Reading a file version from the service: its signed read address, the download with resume
// into a partial file beside the destination, and the list of files just written.

#include "activites/lecture_reprise.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <system_error>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "envois/depot.hpp"
#include "etat/erreurs.hpp"
#include "etat/journal.hpp"
#include "etat/json.hpp"
#include "miroir/rest.hpp"
#include "noyau/appli.hpp"
#include "noyau/client_http.hpp"
#include "ouvrir/descente_fiches.hpp"
#include "service/dossier.hpp"
#include "service/reseau.hpp"
#include "service/session.hpp"
#include "socle/appel_essai.hpp"
#include "socle/fichiers_plateforme.hpp"
#include "socle/horloge_asio.hpp"
#include "socle/runtime.hpp"
#include "socle/systeme.hpp"
#include "socle/verrous_cles.hpp"

namespace velk::activite {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace http = socle::http;

namespace {

constexpr std::string_view PAS_ENCORE =
    "Le site ne sait pas encore servir les pistes à l'application.";
constexpr std::string_view SANS_ADRESSE = "Le site n'a pas rendu d'adresse de lecture.";
constexpr std::string_view REPRISE_REFUSEE =
    "La reprise n'a pas été acceptée, reprise depuis le début.";
constexpr std::string_view PAS_DE_REPONSE = "Le site n'a pas répondu.";
constexpr int ECHECS_REPRIS = 3; // failed attempts after which no other is made

std::string lecture_refusee(int statut) {
    return fmt::format("Lecture refusée par le site ({}).", miroir::statut_lisible(statut));
}

// The token goes to the site only; the read address gets nothing but a GET, and must not turn
// that GET into a read of a local file or a plain-text request.
bool adresse_https(std::string_view adresse) {
    const auto url = boost::urls::parse_absolute_uri(adresse);
    return url && url->scheme_id() == boost::urls::scheme::https && url->has_authority() &&
           !url->encoded_host().empty();
}

// One destination is written by one call at a time, whoever asks: two writers would append to
// one partial file and put a mix in place.
socle::VerrousCles& verrous_destinations() {
    static socle::VerrousCles verrous;
    return verrous;
}

std::string cle_destination(const fs::path& destination) {
    std::error_code e;
    auto absolu = fs::absolute(destination, e);
    return (e ? destination : absolu).lexically_normal().string();
}

std::uint64_t taille_partiel(const fs::path& partiel) {
    std::error_code e;
    const auto taille = fs::file_size(partiel, e);
    return e ? 0 : taille;
}

// Opens the partial file as this attempt will write it, so that a file that cannot be written
// ends the call here: appended to from its end when resuming, else made anew and empty.
std::optional<std::error_code> preparer_partiel(const fs::path& partiel, std::uint64_t decalage) {
    plateforme::Ouverture ecriture;
    ecriture.acces = plateforme::Ouverture::Acces::ecriture;
    if (decalage > 0) {
        auto fd = plateforme::Descripteur::ouvrir(partiel, ecriture);
        if (!fd) {
            return fd.error();
        }
        if (auto fin = fd->aller_depuis_fin(0); !fin) {
            return fin.error();
        }
        return std::nullopt;
    }
    std::error_code ignoree;
    fs::remove(partiel, ignoree);
    ecriture.creer = true;
    ecriture.tronquer = true;
    ecriture.droits = 0644;
    if (auto fd = plateforme::Descripteur::ouvrir(partiel, ecriture); !fd) {
        return fd.error();
    }
    return std::nullopt;
}

std::optional<std::uint64_t> nombre(std::string_view texte) {
    std::uint64_t n = 0;
    const auto [fin, erreur] = std::from_chars(texte.data(), texte.data() + texte.size(), n);
    if (erreur != std::errc() || fin != texte.data() + texte.size() || texte.empty()) {
        return std::nullopt;
    }
    return n;
}

// The size the whole file must have by a 206's Content-Range ("bytes 100-199/1000" gives 1000,
// "bytes 100-199/*" 200); nothing for other answers, whose length libcurl holds to.
std::optional<std::uint64_t> taille_annoncee(const http::Reponse& reponse) {
    if (reponse.statut != 206) {
        return std::nullopt;
    }
    std::string_view plage = reponse.entetes.valeur("content-range").value_or("");
    if (!plage.starts_with("bytes ")) {
        return std::nullopt;
    }
    plage.remove_prefix(6);
    const auto tiret = plage.find('-');
    const auto barre = plage.find('/');
    if (tiret == std::string_view::npos || barre == std::string_view::npos || barre < tiret) {
        return std::nullopt;
    }
    if (const auto total = nombre(plage.substr(barre + 1))) {
        return total;
    }
    const auto dernier = nombre(plage.substr(tiret + 1, barre - tiret - 1));
    return dernier ? std::optional<std::uint64_t>(*dernier + 1) : std::nullopt;
}

bool est_empreinte(std::string_view texte) {
    return texte.size() == 64 && std::all_of(texte.begin(), texte.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

std::string en_minuscules(std::string texte) {
    for (auto& c : texte) {
        if (c >= 'A' && c <= 'F') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return texte;
}

asio::awaitable<bool> meme_contenu(fs::path chemin, std::string empreinte) {
    auto calcul = [chemin = std::move(chemin)] { return depot::empreinte_fichier(chemin); };
    auto tache = socle::bloquant(std::move(calcul));
    const auto lue = co_await std::move(tache);
    co_return lue&&* lue == en_minuscules(std::move(empreinte));
}

socle::AppelEssai<const fs::path&>& avant_pose() {
    static socle::AppelEssai<const fs::path&> appel;
    return appel;
}

struct EchecPose {
    std::error_code code;
    std::string texte; // the caller's sentence, when it refused
    bool empty() const { return texte.empty(); }
};

// Puts the finished partial file where the caller says, asking again while a place that had to
// be free is taken between its choice and the move.
std::expected<void, EchecPose> poser(const fs::path& partiel, const fs::path& destination,
                                     const ChoixPose& choix) {
    for (int prises = 0;; ++prises) {
        Pose pose{destination, true};
        if (choix) {
            auto choisie = choix(prises);
            if (!choisie) {
                // Finished, with nowhere to go: left there, it would stay full-size for good
                // (two restorations of one version at once, the second refused its place).
                std::error_code ignoree;
                fs::remove(partiel, ignoree);
                return std::unexpected(EchecPose{{}, std::move(choisie.error())});
            }
            pose = std::move(*choisie);
        }
        retenir_pose(pose.chemin);
        avant_pose().appeler(pose.chemin);
        if (pose.remplace) {
            std::error_code erreur;
            fs::rename(partiel, pose.chemin, erreur);
            if (erreur) {
                return std::unexpected(EchecPose{erreur, {}});
            }
            return {};
        }
        const auto fait = plateforme::renommer_sans_remplacer(partiel, pose.chemin);
        if (fait) {
            return {};
        }
        if (fait.error() != std::errc::file_exists) {
            return std::unexpected(EchecPose{fait.error(), {}});
        }
    }
}

} // namespace

asio::awaitable<Resultat<std::string>> adresse_de_lecture(app::Appli& appli,
                                                          session::Session session,
                                                          std::string fichier,
                                                          std::optional<std::uint32_t> version) {
    nlohmann::json corps = {{"fileId", std::move(fichier)}};
    if (version) {
        corps["versionNo"] = *version;
    }
    http::Requete requete;
    requete.methode = "POST";
    requete.adresse = appli.reglages().adresse_site + "/api/lire-fichier";
    requete.entetes.ajouter("Authorization", "Bearer " + session.jeton);
    requete.entetes.ajouter("Content-Type", "application/json");
    requete.corps = corps.dump();
    const auto client = main::client_http();
    auto envoi = client.envoyer(std::move(requete));
    const auto issue = co_await std::move(envoi);
    reseau::constater(appli, issue);
    if (!issue) {
        if (issue.error().genre == http::ErreurHttp::Genre::annule) {
            co_return Echec(std::string(PAS_DE_REPONSE)); // nobody waits for it any more
        }
        co_return Echec(reseau::noter(appli, issue.error()));
    }
    if (issue->statut == 404) {
        co_return Echec(std::string(PAS_ENCORE));
    }
    if (!issue->reussie()) {
        co_return Echec(lecture_refusee(issue->statut));
    }
    const auto reponse = json::lire_souple(issue->corps);
    if (reponse.is_discarded()) {
        co_return Echec(std::string(dossier::BASE_INJOIGNABLE));
    }
    auto adresse = json::texte(reponse, "url");
    if (!adresse) {
        co_return Echec(std::string(SANS_ADRESSE));
    }
    if (!adresse_https(*adresse)) {
        // The address itself stays out of the journal: it carries the storage's signature.
        journal::noter(appli, "descente : le site a rendu une adresse de lecture qui n'est pas "
                              "en https, refusée");
        co_return Echec(std::string(SANS_ADRESSE));
    }
    co_return std::move(*adresse);
}

asio::awaitable<Resultat<std::uint64_t>>
telecharger_avec_reprise(app::Appli& appli, std::string adresse, fs::path destination,
                         std::optional<std::string> empreinte, ChoixPose choix) {
    if (const auto parent = destination.parent_path(); !parent.empty()) {
        std::error_code erreur;
        fs::create_directories(parent, erreur);
        if (erreur) {
            co_return Echec(erreurs::disque(appli, erreur));
        }
    }
    const auto partiel = descente::chemin_partiel(destination);
    auto prise = verrous_destinations().prendre(cle_destination(destination));
    const auto garde = co_await std::move(prise);

    const auto client = main::client_http();
    const bool verifier = empreinte && est_empreinte(*empreinte);
    // Whether the partial file holds bytes that an earlier call left, maybe of another version.
    bool herite = taille_partiel(partiel) > 0;
    int echecs = 0;
    for (;;) {
        const auto decalage = taille_partiel(partiel);
        if (const auto erreur = preparer_partiel(partiel, decalage)) {
            co_return Echec(erreurs::disque(appli, *erreur));
        }
        if (decalage == 0) {
            herite = false;
        }
        http::Requete requete;
        requete.adresse = adresse;
        // The https rule of the read address holds for every hop, redirects included.
        requete.https_seulement = true;
        if (decalage > 0) {
            requete.entetes.ajouter("Range", fmt::format("bytes={}-", decalage));
            journal::noter(appli,
                           fmt::format("reprise d'une descente à {} Mio", decalage / 1'048'576));
        }
        requete.vers_fichier = http::FichierReponse{partiel, decalage, true};
        auto envoi = client.envoyer(std::move(requete));
        const auto issue = co_await std::move(envoi);
        reseau::constater(appli, issue);

        std::string message;
        if (!issue) {
            const auto& erreur = issue.error();
            if (erreur.genre == http::ErreurHttp::Genre::annule) {
                // The caller gave up: the partial file stays for the next call.
                co_return Echec(std::string(PAS_DE_REPONSE));
            }
            message = erreur.genre == http::ErreurHttp::Genre::fichier
                          ? erreurs::disque(appli, erreur.systeme
                                                       ? erreur.systeme
                                                       : std::make_error_code(std::errc::io_error))
                          : reseau::noter(appli, erreur);
        } else if (decalage > 0 && issue->corps_laisse) {
            // Not a 206 from the offset: what the partial file holds cannot be continued.
            std::error_code ignoree;
            fs::remove(partiel, ignoree);
            message = REPRISE_REFUSEE;
        } else if (decalage == 0 && !issue->reussie()) {
            std::error_code ignoree;
            fs::remove(partiel, ignoree);
            co_return Echec(lecture_refusee(issue->statut));
        } else {
            const auto total = decalage + issue->octets_ecrits;
            const auto annoncee = taille_annoncee(*issue);
            const bool entier = !annoncee || *annoncee == total;
            bool autre_version = false;
            if (entier && herite && verifier) {
                auto verification = meme_contenu(partiel, *empreinte);
                autre_version = !co_await std::move(verification);
            }
            if (!entier) {
                // A body that ended before the range it announced: what came stays, and the
                // next attempt asks for the rest.
                if (total > *annoncee) {
                    std::error_code ignoree;
                    fs::remove(partiel, ignoree);
                }
                message = reseau::noter(
                    appli, http::ErreurHttp{
                               http::ErreurHttp::Genre::coupure,
                               fmt::format("corps incomplet : {} octets sur {}", total, *annoncee),
                               0, true});
            } else if (autre_version) {
                journal::noter(appli, fmt::format("descente : « {} » repris d'une autre version, "
                                                  "descendu à nouveau depuis le début",
                                                  destination.string()));
                std::error_code ignoree;
                fs::remove(partiel, ignoree);
                herite = false;
                continue; // nothing failed: no wait, and the attempt does not count
            } else {
                if (auto pose = poser(partiel, destination, choix); !pose) {
                    co_return Echec(pose.error().empty() ? erreurs::disque(appli, pose.error().code)
                                                         : std::move(pose.error().texte));
                }
                co_return total;
            }
        }
        ++echecs;
        if (echecs > ECHECS_REPRIS) {
            co_return Echec(
                fmt::format("{} Réessaie, la reprise repartira d'où elle en est.", message));
        }
        co_await socle::horloge::dormir(std::chrono::seconds(2 * echecs));
    }
}

void avant_pose_pour_essai(std::function<void(const fs::path&)> appel) {
    avant_pose().poser(std::move(appel));
}

PosesRecentes& poses_recentes() {
    static PosesRecentes poses;
    return poses;
}

void retenir_pose(const fs::path& chemin) {
    auto& poses = poses_recentes();
    const auto maintenant = socle::horloge::maintenant();
    std::lock_guard verrou(poses.verrou);
    std::erase_if(poses.entrees, [&](const PoseRecente& pose) {
        return std::chrono::duration_cast<std::chrono::seconds>(maintenant - pose.quand).count() >=
               600;
    });
    poses.entrees.push_back(PoseRecente{chemin, maintenant});
}

} // namespace velk::activite
