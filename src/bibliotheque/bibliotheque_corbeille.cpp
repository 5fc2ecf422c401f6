// The dry run of the linked projects trashed on the site, and the sign-in wait of the start-up
// tasks that need the service.

#include "bibliotheque/menage.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "etat/journal.hpp"
#include "miroir/rest.hpp"
#include "service/session_valide.hpp"
#include "socle/horloge_asio.hpp"

namespace velk::bibliotheque {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks the shape of the row before reading it, because `get<std::string>()` throws on another
// JSON type. A row without a text id, or with an id that is not linked here, gives nothing;
// otherwise the id and its folder are returned as a copy.
std::optional<std::pair<std::string, std::string>> trouver_par_id(const LiensBibliotheque& liens,
                                                                  const nlohmann::json& ligne) {
    if (!ligne.is_object()) {
        return std::nullopt;
    }
    const auto id = ligne.find("id");
    if (id == ligne.end() || !id->is_string()) {
        return std::nullopt;
    }
    const auto lien = liens.find(id->get<std::string>());
    if (lien == liens.end()) {
        return std::nullopt;
    }
    return *lien;
}

// Cuts the list into runs of at most `taille`, in order. With 120 ids and 50, the runs cover 0 to
// 49, 50 to 99 and 100 to 119, the `min` capping the last one. An empty list gives no run.
// `taille` must not be 0, or the index would never advance.
std::vector<std::vector<std::string>> par_paquets(const std::vector<std::string>& ids,
                                                  std::size_t taille) {
    std::vector<std::vector<std::string>> paquets;
    for (std::size_t i = 0; i < ids.size(); i += taille) {
        paquets.emplace_back(ids.begin() + static_cast<std::ptrdiff_t>(i),
                             ids.begin() +
                                 static_cast<std::ptrdiff_t>(std::min(i + taille, ids.size())));
    }
    return paquets;
}

namespace {

// Folder texts are valid UTF-8 (invalid sequences were replaced when read): only the ASCII
// control characters need a written form.
void echapper(std::string& sortie, std::string_view t) {
    for (const char c : t) {
        switch (c) {
        case '\\':
            sortie += "\\\\";
            break;
        case '"':
            sortie += "\\\"";
            break;
        case '\t':
            sortie += "\\t";
            break;
        case '\r':
            sortie += "\\r";
            break;
        case '\n':
            sortie += "\\n";
            break;
        case '\0':
            sortie += "\\0";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                sortie += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
            } else {
                sortie += c;
            }
        }
    }
}

} // namespace

// Quotes each text and separates them with a comma and a space, so two folders read `["a", "b"]`
// and an empty list reads `[]`. Escaping keeps a folder name with a quote or a line break from
// blurring the journal line.
std::string liste_entre_crochets(const std::vector<std::string>& textes) {
    std::string sortie = "[";
    for (std::size_t i = 0; i < textes.size(); ++i) {
        if (i > 0) {
            sortie += ", ";
        }
        sortie += '"';
        echapper(sortie, textes[i]);
        sortie += '"';
    }
    return sortie + "]";
}

// Asks the site about the linked ids, keeps the rows marked as deleted, matches them back to local
// folders and writes one journal line. No folder is touched. The first four minutes are spent
// waiting, and the links are read only after that.
boost::asio::awaitable<void> corbeille_a_blanc(app::Appli& appli) {
    co_await socle::horloge::dormir(240s);
    const auto liens = lire_liens(appli);
    if (liens.empty()) {
        co_return;
    }
    auto contexte = co_await miroir::contexte_rest(appli);
    if (!contexte) {
        co_return;
    }
    std::vector<std::string> ids;
    for (const auto& lien : liens) {
        ids.push_back(lien.first);
    }
    std::vector<nlohmann::json> lignes;
    // The ids go out 50 at a time to keep each request short; 120 linked projects take three
    // requests.
    for (const auto& paquet : par_paquets(ids, 50)) {
        std::string liste;
        for (const auto& id : paquet) {
            liste += (liste.empty() ? "" : ",") + id;
        }
        miroir::Paires paires = {{"select", "id,deleted_at"},
                                 {"id", fmt::format("in.({})", liste)}};
        auto lues = co_await miroir::lire_table(*contexte, "projects", std::move(paires));
        // One failed request ends the run, even after earlier ones succeeded: a partial count
        // would read as the full answer.
        if (!lues) {
            journal::noter(appli, fmt::format("bibliothèque, à blanc : le site ne dit pas l'état "
                                              "des projets ({})",
                                              lues.error()));
            co_return;
        }
        std::move(lues->begin(), lues->end(), std::back_inserter(lignes));
    }
    std::vector<std::pair<std::string, std::string>> jetes;
    for (const auto& ligne : lignes) {
        if (!ligne.is_object()) {
            continue;
        }
        const auto efface = ligne.find("deleted_at");
        // A row whose `deleted_at` is missing or null is a live project.
        if (efface == ligne.end() || efface->is_null()) {
            continue;
        }
        if (auto paire = trouver_par_id(liens, ligne)) {
            jetes.push_back(std::move(*paire));
        }
    }
    // Pairs sort by id, then by folder, so the line does not depend on the order in which the site
    // returned its rows.
    std::sort(jetes.begin(), jetes.end());
    std::vector<std::string> dossiers;
    for (const auto& [id, dossier] : jetes) {
        dossiers.push_back(dossier);
    }
    const auto racine_bibliotheque = racine();
    // Without a library root, the line shows the bare name of the trash folder.
    const fs::path corbeille = racine_bibliotheque ? *racine_bibliotheque / CORBEILLE_BIBLIOTHEQUE
                                                   : fs::path(CORBEILLE_BIBLIOTHEQUE);
    journal::noter(appli,
                   fmt::format("bibliothèque, à blanc : {} projet(s) jeté(s) sur le site "
                               "iraient dans « {} » : {} ; rien n'est déplacé",
                               jetes.size(), corbeille.string(), liste_entre_crochets(dossiers)));
}

// Tries up to 30 times with 20 seconds after each failure, so the pauses add up to ten minutes at
// most. It returns in the same way whether a session came or not, so the caller has to get its own
// access afterwards and handle the refusal.
boost::asio::awaitable<void> attendre_connexion(app::Appli& appli) {
    for (int essai = 0; essai < 30; ++essai) {
        if (co_await main::session_valide(appli, 30)) {
            co_return;
        }
        co_await socle::horloge::dormir(20s);
    }
}

} // namespace velk::bibliotheque
