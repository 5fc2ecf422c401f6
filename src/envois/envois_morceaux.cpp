// Chunked upload of one queue entry through the site's route "/api/depot-morceaux": the site
// opens the upload and signs chunk addresses, the chunks go straight to the storage.

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/appli.hpp"
#include "app/client_http.hpp"
#include "envois/envois.hpp"
#include "envois/envois_interne.hpp"
#include "etat/journal.hpp"
#include "etat/json.hpp"
#include "miroir/miroir.hpp"
#include "service/reseau.hpp"
#include "service/session.hpp"

namespace velk::envois {

namespace asio = boost::asio;

namespace {

template <class T> IssueEnvoi<T> echec(EchecEnvoi e) {
    return std::unexpected(std::move(e));
}

// Size and modification time (whole Unix seconds, 0 before 1970) as the file stands now.
std::optional<std::pair<std::uint64_t, std::uint64_t>>
taille_et_modifie(const std::string& chemin) {
    struct stat s {};
    if (::stat(chemin.c_str(), &s) != 0) {
        return std::nullopt;
    }
    const auto secondes = s.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(s.st_mtim.tv_sec);
    return std::pair{static_cast<std::uint64_t>(s.st_size), secondes};
}

struct Lecture {
    std::string octets;
    std::optional<std::string> erreur; // description, then the system's text
    std::string detail;
};

// Exactly `longueur` bytes at `debut`, from the file opened anew.
Lecture lire_morceau(const std::string& chemin, std::uint64_t debut, std::uint64_t longueur) {
    Lecture l;
    const int fd = ::open(chemin.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        l.erreur = "Lecture impossible";
        l.detail = std::system_category().message(errno);
        return l;
    }
    l.octets.resize(longueur);
    std::uint64_t lus = 0;
    while (lus < longueur) {
        const auto n =
            ::pread(fd, l.octets.data() + lus, longueur - lus, static_cast<off_t>(debut + lus));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            l.erreur = "Fichier plus court que prévu";
            l.detail = n < 0 ? std::system_category().message(errno)
                             : fmt::format("{} octets lus sur {}", lus, longueur);
            break;
        }
        lus += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    return l;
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
    file_changee(appli);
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
    const std::string chemin = chemin_fichier.native();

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

    // The chunks, signed eight at a time and put one after the other.
    for (std::size_t debut_lot = 0; debut_lot < manquants.size();
         debut_lot += NUMEROS_PAR_SIGNATURE) {
        const auto fin_lot = std::min(manquants.size(), debut_lot + NUMEROS_PAR_SIGNATURE);
        const std::vector<std::uint64_t> lot(manquants.begin() + static_cast<long>(debut_lot),
                                             manquants.begin() + static_cast<long>(fin_lot));
        auto message = base_message("morceaux", tache, ouvert);
        message["numeros"] = lot;
        auto signes = co_await lire_reponse(appli, adresse, session.jeton, std::move(message));
        if (!signes) {
            co_return echec<std::string>(std::move(signes.error()));
        }
        const auto& urls = json::membre(*signes, "urls");
        if (!urls.is_array()) {
            co_return echec<std::string>(
                EchecEnvoi::a_reprendre("Le site n'a pas signé les morceaux."));
        }
        std::set<std::uint64_t> mis;
        for (const auto& element : urls) {
            const auto numero = json::entier_positif(element, "numero");
            if (!numero) {
                co_return echec<std::string>(EchecEnvoi::a_reprendre("Morceau sans numéro."));
            }
            const auto url = json::texte(element, "url");
            if (!url) {
                co_return echec<std::string>(EchecEnvoi::a_reprendre("Morceau sans adresse."));
            }
            // The chunk's bytes go only to an encrypted address.
            if (!adresse_https(*url)) {
                co_return echec<std::string>(EchecEnvoi::a_reprendre(
                    fmt::format("Le site a signé le morceau {} hors https : refusé.", *numero)));
            }
            const auto [decalage, longueur] =
                etendue_morceau(*numero, ouvert.taille_morceau, taille);
            if (longueur == 0) {
                continue;
            }
            // A file edited during the upload would leave a mix of old and new content.
            const auto maintenant = taille_et_modifie(chemin);
            if (maintenant &&
                (maintenant->first != ouvert.taille || maintenant->second != ouvert.modifie)) {
                const auto texte =
                    fmt::format("« {} » a changé : l'envoi repart de zéro", tache.nom);
                journal::noter(appli, texte);
                noter_envoi_ouvert(appli, tache.id, std::nullopt);
                co_return echec<std::string>(EchecEnvoi::a_reprendre(texte + "."));
            }
            auto lecture = lire_morceau(chemin, decalage, longueur);
            if (lecture.erreur) {
                co_return echec<std::string>(
                    EchecEnvoi::abandon(noter_echec(appli, *lecture.erreur, lecture.detail)));
            }
            socle::http::Requete put;
            put.methode = "PUT";
            put.adresse = *url;
            put.corps = std::move(lecture.octets);
            // Signed addresses get nothing of ours: no token, no cookie, not even the agent
            // (a field with a blank value turns libcurl's own off).
            put.entetes.ajouter("User-Agent", " ");
            const auto issue = co_await main::client_http().envoyer(std::move(put));
            reseau::constater(appli, issue);
            if (!issue) {
                co_return echec<std::string>(interne::sans_reponse(appli, issue.error()));
            }
            if (!issue->reussie()) {
                co_return echec<std::string>(
                    EchecEnvoi::a_reprendre(fmt::format("R2 a refusé le morceau {} ({}).", *numero,
                                                        miroir::statut_lisible(issue->statut))));
            }
            mis.insert(*numero);
            faits += longueur;
            noter_envoye(appli, tache.id, faits);
        }
        // Closing while a chunk is missing would store a file with a hole.
        for (const auto n : lot) {
            if (!mis.contains(n)) {
                co_return echec<std::string>(
                    EchecEnvoi::a_reprendre("Le site n'a pas signé les morceaux."));
            }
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
