// The renders page's commands: the render state read and steered (the light switched off, a
// mission retried by hand), the render choices, and the refusal of every new render, since
// automatic renders are set aside in this build.

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "commandes/commandes_interne.hpp"
#include "etat/chemins.hpp"
#include "etat/disque.hpp"
#include "etat/registre.hpp"
#include "etat/texte.hpp"
#include "ouvrir/ouvrir.hpp"
#include "rendus/choix.hpp"
#include "rendus/rendu.hpp"
#include "socle/runtime.hpp"
#include "velk/reglages_construction.hpp"

namespace velk::commandes {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The most journal lines rendus_etat sends to the page; older ones are dropped.
constexpr std::size_t LIGNES_JOURNAL_RENDUS = 60;
constexpr std::string_view SANS_BAC_A_SABLE = "le bac à sable n'a pas de dossier sur ce PC";
constexpr std::string_view BAC_A_SABLE_SANS_SET = "le bac à sable n'a pas de session Live";
constexpr std::string_view RELANCE_A_LA_MAIN = "relancé à la main ; part au prochain moment calme";
constexpr std::string_view PLUS_A_RELANCER = "Ce rendu n'est plus à relancer.";

// A mission as rendus.json holds it, sixteen members in order.
json json_mission(const rendu::Mission& m) {
    // An absent value is written as null rather than left out, so every mission has the same keys.
    const auto ou_null = [](const auto& valeur) { return valeur ? json(*valeur) : json(nullptr); };
    // Each inner pair starts with a string, which is what makes nlohmann::json build an object
    // from this list and not an array.
    return json{{"id", m.id},
                {"als", m.als},
                {"titre", m.titre},
                {"projet", ou_null(m.projet)},
                {"stems", m.stems},
                {"etat", rendu::texte_etat(m.etat)},
                {"origine", m.origine},
                {"cree", m.cree},
                {"debut", ou_null(m.debut)},
                {"fin", ou_null(m.fin)},
                {"estime_s", ou_null(m.estime_s)},
                {"sorties", m.sorties},
                {"message", ou_null(m.message)},
                {"tentatives", m.tentatives},
                {"pas_avant", ou_null(m.pas_avant)},
                {"chance_version", ou_null(m.chance_version)}};
}

// The render journal's last lines, oldest first; none when it cannot be read as text.
std::vector<std::string> dernieres_lignes(app::Appli& appli, std::size_t nombre) {
    std::vector<std::string> lignes;
    const auto chemin = chemins::fichier_donnees_sans_creer(appli, rendu::FICHIER_JOURNAL);
    if (!chemin) {
        return lignes;
    }
    const auto lecture = disque::lire_fichier(*chemin);
    // The whole file is checked, so one invalid byte anywhere gives an empty list, even when it
    // lies outside the last lines.
    if (lecture.issue != disque::Lecture::Issue::lu || !texte::est_utf8(lecture.octets)) {
        return lignes;
    }
    std::string_view reste = lecture.octets;
    // A final newline adds no empty line, while blank lines inside the text are kept: "a\r\n\nb\n"
    // gives "a", "" and "b".
    while (!reste.empty()) {
        const auto fin = reste.find('\n');
        auto ligne = reste.substr(0, fin);
        // A carriage return is dropped only when a newline follows it; a last line without a
        // newline is kept as it stands.
        if (fin != std::string_view::npos && ligne.ends_with('\r')) {
            ligne.remove_suffix(1);
        }
        // Copied into a string because the view points into the bytes read, which are gone once
        // the function returns.
        lignes.emplace_back(ligne);
        reste = fin == std::string_view::npos ? std::string_view{} : reste.substr(fin + 1);
    }
    // With 75 lines and a limit of 60, the first 15 go. The test also keeps end() minus the limit
    // from falling before begin().
    if (lignes.size() > nombre) {
        lignes.erase(lignes.begin(), lignes.end() - static_cast<std::ptrdiff_t>(nombre));
    }
    return lignes;
}

// The part of a choice key after its last "/".
std::string_view dernier_morceau(std::string_view cle) {
    // "a/b" gives "b", a key without a slash is returned whole, and one ending in a slash gives an
    // empty text. The result is a view, valid only as long as the key's own text.
    const auto barre = cle.rfind('/');
    return barre == std::string_view::npos ? cle : cle.substr(barre + 1);
}

} // namespace

ReponseCommande rendus_etat(Appel& appel) {
    const auto etat = rendu::lire_etat(appel.app());
    json missions = json::array();
    for (const auto& m : etat.missions) {
        missions.push_back(json_mission(m));
    }
    return json_reponse(json{{"feu_vert", etat.feu_vert},
                             {"missions", std::move(missions)},
                             {"journal", dernieres_lignes(appel.app(), LIGNES_JOURNAL_RENDUS)}});
}

ReponseCommande rendus_feu_vert(Appel& appel) {
    if (appel.drapeau("oui")) {
        return rendu::mis_de_cote("feu vert"); // nothing changes: the page must not hear "done"
    }
    // Only false gets this far, so this command can switch the light off but not on, exactly like
    // rendus_stop.
    rendu::regler_feu_vert(appel.app(), false);
    return std::string(NUL);
}

ReponseCommande rendus_stop(Appel& appel) {
    rendu::regler_feu_vert(appel.app(), false);
    return std::string(NUL);
}

// No path through here starts a render. The checks only choose which answer the page gets: no
// folder, no set in the folder, or renders set aside.
ReponseCommande rendus_essai(Appel& appel) {
    const auto registre = registre::lire(appel.app());
    // Folders with something in them first, then the smaller path text.
    std::vector<std::pair<bool, std::string>> dossiers;
    for (const auto& [dossier, projet] : registre->projets) {
        if (projet == construction::PROJET_BAC_A_SABLE) {
            dossiers.emplace_back(ouvrir::dossier_vide(fs::path(dossier)), dossier);
        }
    }
    if (dossiers.empty()) {
        return std::unexpected(std::string(SANS_BAC_A_SABLE));
    }
    // Pairs compare their flag first and false sorts before true, so (false, "b") comes ahead of
    // (true, "a").
    std::ranges::sort(dossiers);
    // Only the folder sorted first is searched for a set; the others are not tried after it.
    if (!rendu::set_le_plus_recent(fs::path(dossiers.front().second))) {
        return std::unexpected(std::string(BAC_A_SABLE_SANS_SET));
    }
    return rendu::mis_de_cote("bac à sable");
}

// Nothing is queued. A project that was not given is passed on as an empty text.
ReponseCommande rendus_ajouter(Appel& appel) {
    return rendu::mis_de_cote(appel.texte_si("projet").value_or(""));
}

ReponseCommande rendus_choisir(Appel& appel) {
    const auto genre = appel.texte("genre");
    const auto cle = appel.texte("cle");
    const bool rendre = appel.drapeau("rendre");
    // The choice is stored before the journal line, so the journal does not announce a choice that
    // failed to be written.
    if (auto ecrit = choix::ecrire_choix(appel.app(), genre, cle, rendre); !ecrit) {
        return std::unexpected(std::move(ecrit.error()));
    }
    // Any genre other than "projet" is worded as a session here, and the key is cut to its last
    // part to keep the line short.
    rendu::noter_journal(
        appel.app(), fmt::format("choix : {} « {} » {}", genre == "projet" ? "projet" : "session",
                                 dernier_morceau(cle), rendre ? "à rendre" : "ne sera pas rendu"));
    return std::string(NUL);
}

ReponseCommande rendus_live(Appel& appel) {
    const bool oui = appel.drapeau("oui");
    // The edit sets one member of the choices it is handed and leaves the rest of them alone.
    if (auto ecrit = choix::changer_choix(appel.app(),
                                          [oui](choix::ChoixRendus& c) { c.rendre_live = oui; });
        !ecrit) {
        return std::unexpected(std::move(ecrit.error()));
    }
    return std::string(NUL);
}

ReponseCommande rendus_reessayer(Appel& appel) {
    const auto id = appel.texte("id");
    const bool trouve = rendu::changer_etat(appel.app(), [&id](rendu::EtatRendus& etat) {
        for (auto& m : etat.missions) {
            // A mission that is running or finished must not go back to waiting, so it is passed
            // over even when its id matches. Every other state may be retried, including one
            // already waiting.
            if (m.id != id || m.etat == rendu::EtatMission::en_cours ||
                m.etat == rendu::EtatMission::fini) {
                continue;
            }
            // The attempt count and the earliest start are cleared together with the state, so the
            // mission waits afresh without the limits left by its earlier tries.
            m.etat = rendu::EtatMission::en_attente;
            m.tentatives = 0;
            m.pas_avant.reset();
            m.message = std::string(RELANCE_A_LA_MAIN);
            return true;
        }
        // Reached with no mission changed, whether the id is unknown or its mission is running or
        // finished; the page gets the same sentence for both.
        return false;
    });
    if (!trouve) {
        return std::unexpected(std::string(PLUS_A_RELANCER));
    }
    rendu::noter_journal(appel.app(), fmt::format("rendu {} relancé à la main", id));
    return std::string(NUL);
}

ReponseCommande rendus_en_retard(Appel& appel) {
    return json_reponse(rendu::rendus_en_retard(appel.app()));
}

boost::asio::awaitable<ReponseCommande> rendus_file(Appel appel) {
    app::Appli* appli = appel.appli;
    // The planner reads sets and runs tools: the blocking pool, never the shell's workers.
    auto planifier = [appli] { return json_reponse(rendu::calculer_file(*appli)); };
    // The closure also turns the result into JSON, so that work stays on the pool too and only the
    // finished text comes back to the coroutine.
    auto texte = co_await socle::bloquant(std::move(planifier));
    co_return texte;
}

} // namespace velk::commandes
