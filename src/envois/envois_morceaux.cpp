// Chunked upload of one queue entry through the site's route "/api/depot-morceaux": the site
// opens the upload and signs chunk addresses, the chunks go straight to the storage.

#include <algorithm>
#include <map>
#include <set>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "envois/depot.hpp"
#include "envois/envois.hpp"
#include "envois/envois_interne.hpp"
#include "envois/envois_morceaux.hpp"
#include "etat/journal.hpp"
#include "etat/json.hpp"
#include "miroir/rest.hpp"
#include "noyau/appli.hpp"
#include "noyau/client_http.hpp"
#include "service/reseau.hpp"
#include "service/session.hpp"
#include "socle/runtime.hpp"
#include "socle/systeme.hpp"

namespace velk::envois {

namespace asio = boost::asio;

namespace {

template <class T> IssueEnvoi<T> echec(EchecEnvoi e) {
    return std::unexpected(std::move(e));
}

// Size and modification time (whole Unix seconds, 0 before 1970) as the file stands now.
std::optional<std::pair<std::uint64_t, std::uint64_t>>
taille_et_modifie(const std::string& chemin) {
    const auto fiche = plateforme::examiner_texte(chemin);
    if (!fiche) {
        return std::nullopt;
    }
    const auto secondes = fiche->modifie < 0 ? 0 : static_cast<std::uint64_t>(fiche->modifie);
    return std::pair{fiche->taille, secondes};
}

struct Lecture {
    std::optional<std::string> erreur; // description, then the system's text
    std::string detail;
};

// The file could not be opened or read; the system's reason.
Lecture lecture_impossible(const std::error_code& erreur) {
    return Lecture{"Lecture impossible", erreur.message()};
}

// Whether the file, opened anew, holds `longueur` bytes at `debut`. The bytes themselves are read
// by the HTTP client as the chunk is sent: no copy of the chunk is ever held in memory.
Lecture verifier_morceau(const std::string& chemin, std::uint64_t debut, std::uint64_t longueur) {
    const auto fichier = plateforme::Descripteur::ouvrir(chemin);
    if (!fichier) {
        return lecture_impossible(fichier.error());
    }
    Lecture l;
    std::expected<plateforme::Fiche, std::error_code> fiche;
    if (const auto place = fichier->aller(debut); !place) {
        l = lecture_impossible(place.error());
    } else if (fiche = fichier->examiner(); !fiche) {
        l = lecture_impossible(fiche.error());
    } else if (const auto taille = fiche->taille; taille < debut || taille - debut < longueur) {
        l.erreur = "Fichier plus court que prévu";
        l.detail = fmt::format("{} octets disponibles sur {}", taille > debut ? taille - debut : 0,
                               longueur);
    }
    return l;
}

// A chunk body that could not be read while it was sent: the file went away or ended early.
Lecture echec_lecture(const std::string& chemin, const socle::http::ErreurHttp& erreur) {
    if (const auto fichier = plateforme::Descripteur::ouvrir(chemin); !fichier) {
        return lecture_impossible(fichier.error());
    }
    return Lecture{"Fichier plus court que prévu", erreur.message};
}

bool adresse_https(std::string_view adresse) {
    const auto url = boost::urls::parse_absolute_uri(adresse);
    return url && url->scheme_id() == boost::urls::scheme::https && url->has_authority() &&
           !url->encoded_host().empty();
}

nlohmann::json base_message(std::string_view action, const Tache& tache,
                            const EnvoiOuvert& ouvert) {
    return {{"action", action},
            {"projetId", tache.projet},
            {"chemin", ouvert.chemin},
            {"envoiId", ouvert.envoi_id}};
}

void noter_envoye(app::Appli& appli, const std::string& id, std::uint64_t envoye) {
    {
        auto& file = appli.etat<File>();
        std::lock_guard verrou(file.verrou);
        auto it = std::find_if(file.taches.begin(), file.taches.end(),
                               [&](const Tache& t) { return t.id == id; });
        if (it != file.taches.end()) {
            it->envoye = envoye;
        }
    }
    file_avancee(appli);
}

// Progress of the chunks put, from the task that puts them to the one that writes it.
using CanalProgression =
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::uint64_t)>;
// Chunks put ahead of the writes of their progress before the next put waits for them.
constexpr std::size_t AVANCE_MAX = 64;

// Writes the progress of every chunk put, in order, until the end marker. A sync of the queue
// file can take half a second on a busy disk while a chunk takes a few milliseconds to go out:
// the chunks do not wait for it, and the writes catch up once the disk is quick again.
asio::awaitable<void> rediger_progression(app::Appli& appli, std::string id,
                                          std::shared_ptr<CanalProgression> canal) {
    for (;;) {
        const auto [erreur, envoye] =
            co_await canal->async_receive(asio::as_tuple(asio::use_awaitable));
        if (erreur) {
            co_return;
        }
        const std::uint64_t valeur = envoye;
        co_await socle::bloquant([&] { noter_envoye(appli, id, valeur); });
    }
}

// What the chunk loop needs of the upload, copied into its own frame.
struct Lots {
    std::string adresse;
    std::string jeton;
    Tache tache;
    EnvoiOuvert ouvert;
    std::filesystem::path chemin_fichier;
    std::uint64_t taille = 0;
    std::vector<std::uint64_t> manquants;
    std::uint64_t faits = 0;
};

// The missing chunks, signed eight at a time and put one after the other; the bytes done after
// each one go to `canal`.
asio::awaitable<IssueEnvoi<void>> mettre_morceaux(app::Appli& appli, Lots l,
                                                  std::shared_ptr<CanalProgression> canal) {
    const std::string chemin = l.chemin_fichier.native();
    const auto& tache = l.tache;
    const auto& manquants = l.manquants;
    for (std::size_t debut_lot = 0; debut_lot < manquants.size();
         debut_lot += NUMEROS_PAR_SIGNATURE) {
        const auto fin_lot = std::min(manquants.size(), debut_lot + NUMEROS_PAR_SIGNATURE);
        const std::vector<std::uint64_t> lot(manquants.begin() + static_cast<long>(debut_lot),
                                             manquants.begin() + static_cast<long>(fin_lot));
        auto message = base_message("morceaux", tache, l.ouvert);
        message["numeros"] = lot;
        auto signes = co_await lire_reponse(appli, l.adresse, l.jeton, std::move(message));
        if (!signes) {
            co_return echec<void>(std::move(signes.error()));
        }
        const auto& urls = json::membre(*signes, "urls");
        if (!urls.is_array()) {
            co_return echec<void>(EchecEnvoi::a_reprendre("Le site n'a pas signé les morceaux."));
        }
        std::set<std::uint64_t> mis;
        for (const auto& element : urls) {
            const auto numero = json::entier_positif(element, "numero");
            if (!numero) {
                co_return echec<void>(EchecEnvoi::a_reprendre("Morceau sans numéro."));
            }
            const auto url = json::texte(element, "url");
            if (!url) {
                co_return echec<void>(EchecEnvoi::a_reprendre("Morceau sans adresse."));
            }
            // The chunk's bytes go only to an encrypted address.
            if (!adresse_https(*url)) {
                co_return echec<void>(EchecEnvoi::a_reprendre(
                    fmt::format("Le site a signé le morceau {} hors https : refusé.", *numero)));
            }
            const auto [decalage, longueur] =
                etendue_morceau(*numero, l.ouvert.taille_morceau, l.taille);
            if (longueur == 0) {
                continue;
            }
            // A file edited during the upload would leave a mix of old and new content.
            const auto maintenant = taille_et_modifie(chemin);
            if (maintenant &&
                (maintenant->first != l.ouvert.taille || maintenant->second != l.ouvert.modifie)) {
                const auto texte =
                    fmt::format("« {} » a changé : l'envoi repart de zéro", tache.nom);
                journal::noter(appli, texte);
                noter_envoi_ouvert(appli, tache.id, std::nullopt);
                co_return echec<void>(EchecEnvoi::a_reprendre(texte + "."));
            }
            if (auto lecture = verifier_morceau(chemin, decalage, longueur); lecture.erreur) {
                co_return echec<void>(
                    EchecEnvoi::abandon(noter_echec(appli, *lecture.erreur, lecture.detail)));
            }
            socle::http::Requete put;
            put.methode = "PUT";
            put.adresse = *url;
            // Streamed from the file as it is sent, exactly `longueur` bytes.
            put.corps = socle::http::TrancheFichier{l.chemin_fichier, decalage, longueur};
            // Signed addresses get nothing of ours: no token, no cookie, not even the agent
            // (a field with a blank value turns libcurl's own off).
            put.entetes.ajouter("User-Agent", " ");
            // The https rule of chunk addresses holds for every hop, redirects included.
            put.https_seulement = true;
            const auto issue = co_await main::client_http().envoyer(std::move(put));
            if (!issue && issue.error().genre == socle::http::ErreurHttp::Genre::fichier) {
                // The file went away or ended while the chunk was read: a local failure, not
                // the network's.
                const auto lecture = echec_lecture(chemin, issue.error());
                co_return echec<void>(
                    EchecEnvoi::abandon(noter_echec(appli, *lecture.erreur, lecture.detail)));
            }
            reseau::constater(appli, issue);
            if (!issue && issue.error().redirection_refusee) {
                co_return echec<void>(EchecEnvoi::a_reprendre(
                    fmt::format("R2 a redirigé le morceau {} hors https : refusé.", *numero)));
            }
            if (!issue) {
                co_return echec<void>(interne::sans_reponse(appli, issue.error()));
            }
            if (!issue->reussie()) {
                co_return echec<void>(
                    EchecEnvoi::a_reprendre(fmt::format("R2 a refusé le morceau {} ({}).", *numero,
                                                        miroir::statut_lisible(issue->statut))));
            }
            mis.insert(*numero);
            l.faits += longueur;
            co_await canal->async_send(boost::system::error_code(), l.faits, asio::use_awaitable);
        }
        // Closing while a chunk is missing would store a file with a hole.
        for (const auto n : lot) {
            if (!mis.contains(n)) {
                co_return echec<void>(
                    EchecEnvoi::a_reprendre("Le site n'a pas signé les morceaux."));
            }
        }
    }
    co_return IssueEnvoi<void>();
}

// The chunk loop, then the end marker once every progress it sent is queued.
asio::awaitable<IssueEnvoi<void>> mettre_et_clore(app::Appli& appli, Lots l,
                                                  std::shared_ptr<CanalProgression> canal) {
    auto issue = co_await mettre_morceaux(appli, std::move(l), canal);
    co_await canal->async_send(asio::error::eof, 0, asio::use_awaitable);
    co_return issue;
}

} // namespace

std::uint64_t nombre_morceaux(std::uint64_t taille, std::uint64_t taille_morceau) {
    return taille_morceau == 0 ? 0 : taille / taille_morceau + (taille % taille_morceau != 0);
}

std::pair<std::uint64_t, std::uint64_t>
etendue_morceau(std::uint64_t numero, std::uint64_t taille_morceau, std::uint64_t taille) {
    if (numero == 0) {
        return {0, 0};
    }
    const auto debut = (numero - 1) * taille_morceau;
    if (debut >= taille || taille_morceau == 0 || debut / taille_morceau != numero - 1) {
        return {debut, 0};
    }
    return {debut, std::min(taille_morceau, taille - debut)};
}

asio::awaitable<IssueEnvoi<std::string>> envoyer_en_morceaux(std::filesystem::path chemin_fichier,
                                                             std::uint64_t taille,
                                                             std::uint64_t modifie,
                                                             app::Appli& appli, Tache tache,
                                                             session::Session session) {
    const std::string adresse = appli.reglages().adresse_site + "/api/depot-morceaux";

    // Opening, or resuming the upload opened by an earlier attempt on the same file. A record
    // with no chunk size can only come from an edited file: it counts as changed.
    EnvoiOuvert ouvert;
    if (tache.envoi && tache.envoi->taille == taille && tache.envoi->modifie == modifie &&
        tache.envoi->taille_morceau != 0) {
        ouvert = *tache.envoi;
    } else {
        if (tache.envoi) {
            journal::noter(appli,
                           fmt::format("« {} » a changé : l'envoi repart de zéro", tache.nom));
        }
        // Built apart: g++ 12 cannot keep braced literals alive across the suspension.
        nlohmann::json ouvrir = {{"action", "ouvrir"},
                                 {"projetId", tache.projet},
                                 {"octets", taille},
                                 {"nom", tache.nom},
                                 {"type", type_mime(chemin_fichier)}};
        auto reponse = co_await lire_reponse(appli, adresse, session.jeton, std::move(ouvrir));
        if (!reponse) {
            co_return echec<std::string>(std::move(reponse.error()));
        }
        auto stockage = champ_texte(*reponse, "chemin");
        if (!stockage) {
            co_return echec<std::string>(std::move(stockage.error()));
        }
        auto envoi_id = champ_texte(*reponse, "envoiId");
        if (!envoi_id) {
            co_return echec<std::string>(std::move(envoi_id.error()));
        }
        const auto taille_morceau =
            json::entier_positif(*reponse, "tailleMorceau").value_or(TAILLE_MORCEAU_DEFAUT);
        if (taille_morceau == 0 || taille_morceau > TAILLE_MORCEAU_MAX) {
            co_return echec<std::string>(EchecEnvoi::abandon(fmt::format(
                "Le site demande des morceaux de {} octets : refusé.", taille_morceau)));
        }
        ouvert = EnvoiOuvert{std::move(*stockage), std::move(*envoi_id), taille_morceau, taille,
                             modifie};
        noter_envoi_ouvert(appli, tache.id, ouvert);
    }
    const auto total = nombre_morceaux(taille, ouvert.taille_morceau);
    if (auto refus = depot::refus_morceaux(taille, ouvert.taille_morceau, total)) {
        co_return echec<std::string>(EchecEnvoi::abandon(std::move(*refus)));
    }

    // What the storage already holds.
    auto recus =
        co_await lire_reponse(appli, adresse, session.jeton, base_message("recus", tache, ouvert));
    if (!recus) {
        co_return echec<std::string>(std::move(recus.error()));
    }
    std::map<std::uint64_t, std::uint64_t> tenus;
    if (const auto& liste = json::membre(*recus, "recus"); liste.is_array()) {
        for (const auto& element : liste) {
            const auto numero = json::entier_positif(element, "numero");
            const auto octets = json::entier_positif(element, "octets");
            if (numero && octets) {
                tenus[*numero] = *octets;
            }
        }
    }
    std::vector<std::uint64_t> manquants;
    for (std::uint64_t n = 1; n <= total; ++n) {
        if (!tenus.contains(n)) {
            manquants.push_back(n);
        }
    }
    std::uint64_t faits = 0;
    for (const auto& [numero, octets] : tenus) {
        faits += octets;
    }
    if (!tenus.empty()) {
        journal::noter(appli,
                       fmt::format("« {} » reprend : {} morceaux sur {} déjà chez R2 ({} octets), "
                                   "reste {} à envoyer",
                                   tache.nom, tenus.size(), total, faits, manquants.size()));
    }
    noter_envoye(appli, tache.id, faits);

    // The progress of each chunk is written, and announced, by a task of its own as the next
    // chunk goes out; both tasks have ended when this one goes on.
    {
        auto canal =
            std::make_shared<CanalProgression>(co_await asio::this_coro::executor, AVANCE_MAX);
        Lots lots{.adresse = adresse,
                  .jeton = session.jeton,
                  .tache = tache,
                  .ouvert = ouvert,
                  .chemin_fichier = chemin_fichier,
                  .taille = taille,
                  .manquants = std::move(manquants),
                  .faits = faits};
        using namespace asio::experimental::awaitable_operators;
        auto mis = co_await (mettre_et_clore(appli, std::move(lots), canal) &&
                             rediger_progression(appli, tache.id, canal));
        if (!mis) {
            co_return echec<std::string>(std::move(mis.error()));
        }
    }

    auto fin = co_await lire_reponse(appli, adresse, session.jeton,
                                     base_message("terminer", tache, ouvert));
    if (!fin) {
        co_return echec<std::string>(std::move(fin.error()));
    }
    const auto octets = json::entier_positif(*fin, "octets").value_or(taille);
    if (octets != taille) {
        // The storage holds something else than the file: never attach it. The next attempt
        // opens a new upload.
        journal::noter(appli, fmt::format("« {} » : {} octets annoncés, {} reçus par R2", tache.nom,
                                          taille, octets));
        noter_envoi_ouvert(appli, tache.id, std::nullopt);
        co_return echec<std::string>(EchecEnvoi::a_reprendre(
            fmt::format("R2 a reçu {} octets sur {} : l'envoi repart de zéro.", octets, taille)));
    }
    noter_envoi_ouvert(appli, tache.id, std::nullopt);
    auto stockage = json::texte(*fin, "chemin").value_or(ouvert.chemin);
    journal::noter(
        appli, fmt::format("« {} » complet : {} morceaux, {} octets", tache.nom, total, octets));
    co_return stockage;
}

} // namespace velk::envois
