// The notification state, its file, and the announcing of what arrives.

#include "alertes/alertes.hpp"

#include <algorithm>
#include <memory>
#include <unordered_set>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "etat/chemins.hpp"
#include "etat/disque.hpp"
#include "etat/journal.hpp"
#include "etat/json.hpp"
#include "noyau/appli.hpp"
#include "plateforme/coquille.hpp"
#include "socle/canal.hpp"
#include "socle/horloge.hpp"

namespace velk::alertes {

namespace {

// A missing key, a null and a value of another type all give nothing, so callers need a single
// test for them.
std::optional<std::string> texte_ou_rien(const nlohmann::json& objet, const char* cle) {
    const auto place = objet.find(cle);
    if (place == objet.end() || !place->is_string()) {
        return std::nullopt;
    }
    return place->get<std::string>();
}

// Byte-wise, a proper prefix being the smaller.
bool plus_grand(std::string_view a, std::string_view b) {
    // The arguments are swapped: a is greater exactly when b sorts before it. The casts matter
    // where char is signed, since bytes from 0x80 up would otherwise sort before ASCII. For
    // instance "10:00:00Z" is greater than "10:00:00.5Z", because 'Z' (0x5A) is above '.' (0x2E).
    return std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end(), [](char x, char y) {
        return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
}

// How long the banners' showing is waited for before an unanswered one counts as shown: the
// system may take it and say nothing more.
constexpr std::chrono::seconds ATTENTE_BANNIERE{5};

// With this handler, dump writes invalid UTF-8 as the replacement character; the default one would
// throw out of functions meant never to fail.
constexpr auto REMPLACER = nlohmann::ordered_json::error_handler_t::replace;

} // namespace

std::optional<Notification> lire_notification(const nlohmann::json& valeur) {
    if (!valeur.is_object()) {
        return std::nullopt;
    }
    auto id = texte_ou_rien(valeur, "id");
    auto titre = texte_ou_rien(valeur, "title");
    if (!id || !titre) {
        return std::nullopt;
    }
    Notification n;
    n.id = std::move(*id);
    n.titre = std::move(*titre);
    // Only the id and the title are required. A missing type or time becomes an empty string,
    // while body and link keep their absence, which the JSON for the pages shows as null.
    n.type = texte_ou_rien(valeur, "type").value_or("");
    n.corps = texte_ou_rien(valeur, "body");
    n.lien = texte_ou_rien(valeur, "link");
    n.cree_le = texte_ou_rien(valeur, "created_at").value_or("");
    return n;
}

std::string json_nouvelles(const std::vector<Notification>& liste) {
    nlohmann::ordered_json tableau = nlohmann::ordered_json::array();
    for (const auto& n : liste) {
        nlohmann::ordered_json o;
        o["id"] = n.id;
        o["type"] = n.type;
        o["titre"] = n.titre;
        // An absent text is written as null, so each object carries the same six keys.
        o["corps"] = n.corps ? nlohmann::ordered_json(*n.corps) : nlohmann::ordered_json();
        o["lien"] = n.lien ? nlohmann::ordered_json(*n.lien) : nlohmann::ordered_json();
        o["quand"] = n.cree_le;
        tableau.push_back(std::move(o));
    }
    return tableau.dump(-1, ' ', false, REMPLACER);
}

std::vector<Notification> recentes(app::Appli& appli) {
    auto& etat = appli.etat<Alertes>();
    std::lock_guard verrou(etat.verrou_recentes);
    return etat.recentes;
}

std::optional<std::filesystem::path> chemin_etat(app::Appli& appli) {
    return chemins::fichier_donnees(appli, FICHIER_ETAT);
}

std::string texte_etat(const EtatFichier& etat) {
    nlohmann::ordered_json o;
    o["dernier_vu"] =
        etat.dernier_vu ? nlohmann::ordered_json(*etat.dernier_vu) : nlohmann::ordered_json();
    o["annonces"] = nlohmann::ordered_json::array();
    for (const auto& id : etat.annonces) {
        o["annonces"].push_back(id);
    }
    o["question_posee"] = etat.question_posee;
    return o.dump(2, ' ', false, REMPLACER);
}

Resultat<EtatFichier> lire_etat(std::string_view texte) {
    // An empty text has no such character either, so it is refused here together with one made
    // only of blanks.
    const auto debut = texte.find_first_not_of(" \t\r\n");
    if (debut == std::string_view::npos) {
        return Echec("fichier vide");
    }
    if (json::octet_nul(texte)) {
        return Echec("octet nul");
    }
    auto valeur = json::lire_strict(texte.substr(debut));
    if (!valeur) {
        return Echec(std::move(valeur.error()));
    }
    auto e = json::Enregistrement::lire(*valeur, "EtatAlertes",
                                        {"dernier_vu", "annonces", "question_posee"});
    if (!e) {
        return Echec(std::move(e.error()));
    }
    EtatFichier etat;
    if (const auto* vu = e->champ("dernier_vu"); vu != nullptr) {
        auto t = json::lire_texte_ou_rien(*vu);
        if (!t) {
            return Echec(std::move(t.error()));
        }
        etat.dernier_vu = std::move(*t);
    }
    auto annonces = e->requis("annonces");
    if (!annonces) {
        return Echec(std::move(annonces.error()));
    }
    // Checked before the loop because nlohmann also iterates over other types: a lone string would
    // pass as a list of one id, and an object would yield its values.
    if (!(*annonces)->is_array()) {
        return Echec(json::type_invalide(**annonces, "a sequence"));
    }
    for (const auto& id : **annonces) {
        // One wrong element refuses the file as a whole; nothing reaches the shared state until
        // everything has been read.
        auto t = json::lire_texte(id);
        if (!t) {
            return Echec(std::move(t.error()));
        }
        etat.annonces.push_back(std::move(*t));
    }
    auto question = e->requis("question_posee");
    if (!question) {
        return Echec(std::move(question.error()));
    }
    auto b = json::lire_booleen(**question);
    if (!b) {
        return Echec(std::move(b.error()));
    }
    etat.question_posee = *b;
    return etat;
}

void recharger(app::Appli& appli) {
    const auto chemin = chemin_etat(appli);
    if (!chemin) {
        return;
    }
    const auto lecture = disque::lire_fichier(*chemin);
    if (lecture.issue == disque::Lecture::Issue::absent) {
        return;
    }
    auto& etat = appli.etat<Alertes>();
    // A file that is there but cannot be opened or read takes the same path as one whose text is
    // refused, so both get set aside before being overwritten.
    auto lu = lecture.issue == disque::Lecture::Issue::lu
                  ? lire_etat(lecture.octets)
                  : Resultat<EtatFichier>(Echec(lecture.erreur.message()));
    if (!lu) {
        // A damaged file would lose the marker and the announced ids for good once written
        // over: it is copied aside first.
        std::lock_guard ecriture(etat.verrou_ecriture);
        etat.illisible_a_garder = true;
        // The marker stays unset here, so the next poll places a new one from the service's newest
        // notification.
        return;
    }
    {
        std::lock_guard verrou(etat.verrou_dernier_vu);
        etat.dernier_vu = std::move(lu->dernier_vu);
    }
    {
        std::lock_guard verrou(etat.verrou_annonces);
        etat.annonces = std::move(lu->annonces);
        // A file written by hand or by an older build may hold more: the newest are kept.
        while (etat.annonces.size() > ANNONCES_MAX) {
            etat.annonces.pop_front();
        }
    }
    std::lock_guard verrou(etat.verrou_question);
    etat.question_posee = lu->question_posee;
}

void ecrire_etat(app::Appli& appli) {
    const auto chemin = chemin_etat(appli);
    if (!chemin) {
        return;
    }
    auto& etat = appli.etat<Alertes>();
    // Taken before the state is copied: of two concurrent writers, the second copies only after
    // the first has finished, so an older state never lands on top of a newer one.
    std::lock_guard ecriture(etat.verrou_ecriture);
    if (etat.illisible_a_garder) {
        if (!disque::garder_illisible(appli, *chemin)) {
            return; // the damaged file stays as it is; the next write tries again
        }
        // Cleared only once the copy has succeeded, so the damaged file is set aside once and
        // later writes go straight through.
        etat.illisible_a_garder = false;
    }
    EtatFichier copie;
    {
        // Holding the three locks together gives a copy from one moment. They are released before
        // the disk is touched, so code that needs these fields does not wait on the write.
        std::lock_guard v1(etat.verrou_dernier_vu);
        std::lock_guard v2(etat.verrou_annonces);
        std::lock_guard v3(etat.verrou_question);
        copie.dernier_vu = etat.dernier_vu;
        copie.annonces = etat.annonces;
        copie.question_posee = etat.question_posee;
    }
    // The state in memory holds and the next write tries again; the journal says it once.
    (void)disque::ecrire_suivi(appli, "alertes", *chemin, texte_etat(copie));
}

bool avancer_repere(app::Appli& appli, const std::vector<std::string>& moments) {
    auto& etat = appli.etat<Alertes>();
    std::lock_guard verrou(etat.verrou_dernier_vu);
    bool avance = false;
    for (const auto& m : moments) {
        if (m.empty()) {
            continue; // a row without its time says nothing of the order
        }
        // Without a marker, the first non-empty time is taken as it is. With the marker at 10:00,
        // the times 09:59, 10:05 and 10:02 leave it at 10:05: it never goes back. Saving is left
        // to the caller, which writes the file when this returns true.
        if (!etat.dernier_vu || plus_grand(m, *etat.dernier_vu)) {
            etat.dernier_vu = m;
            avance = true;
        }
    }
    return avance;
}

boost::asio::awaitable<void> annoncer(app::Appli& appli, std::vector<Notification> notifications) {
    auto& etat = appli.etat<Alertes>();
    std::vector<Notification> nouvelles;
    {
        std::lock_guard verrou(etat.verrou_annonces);
        for (auto& n : notifications) {
            // The search also covers the ids this loop has just added, so a notification repeated
            // within one batch is announced once.
            if (std::find(etat.annonces.begin(), etat.annonces.end(), n.id) !=
                etat.annonces.end()) {
                continue;
            }
            // The id is recorded before any banner is tried, so a refused banner is not posted
            // again by a later poll. It is copied here because the notification itself is moved
            // further down.
            etat.annonces.push_back(n.id);
            while (etat.annonces.size() > ANNONCES_MAX) {
                etat.annonces.pop_front();
            }
            nouvelles.push_back(std::move(n));
        }
    }
    if (nouvelles.empty()) {
        co_return;
    }
    {
        std::lock_guard verrou_recentes(etat.verrou_recentes);
        // The batch goes in front in its own order and the tail pays for it: with 28 stored and 5
        // new, 33 are held and the last 3 are cut.
        etat.recentes.insert(etat.recentes.begin(), nouvelles.begin(), nouvelles.end());
        if (etat.recentes.size() > RECENTES_MAX) {
            etat.recentes.resize(RECENTES_MAX);
        }
    }

    std::vector<plateforme::Notification> bannieres;
    // Three notifications give three banners; four give a single one reading "4 nouvelles
    // notifications."
    if (nouvelles.size() <= 3) {
        for (const auto& n : nouvelles) {
            bannieres.push_back({n.titre, n.corps.value_or(""), {}});
        }
    } else {
        bannieres.push_back(
            {"VELK", fmt::format("{} nouvelles notifications.", nouvelles.size()), {}});
    }
    std::size_t posees = 0;
    std::optional<std::string> refus;
    if (appli.a_une_coquille()) {
        // All posted at once, their answers then awaited together: the task waits without
        // holding a worker thread, and at most ATTENTE_BANNIERE whatever their number.
        using Reponse = socle::Canal<std::optional<std::string>>;
        std::vector<std::variant<std::string, Reponse>> issues;
        for (auto& b : bannieres) {
            // Room for one answer lets the callback leave it even before the wait below has begun.
            Reponse reponse(1);
            b.issue = [reponse](std::optional<std::string> echec) {
                (void)reponse.essayer_envoyer(echec);
            };
            // An immediate refusal is stored as text beside the pending answers, so the loop below
            // counts both kinds alike.
            if (auto accepte = appli.coquille().notifier(b); !accepte) {
                issues.emplace_back(std::move(accepte.error()));
            } else {
                issues.emplace_back(std::move(reponse));
            }
        }
        // One deadline serves all the waits: if the first answer takes 4 s, about 1 s remains for
        // the others together.
        const auto echeance = socle::horloge::maintenant() + ATTENTE_BANNIERE;
        for (auto& issue : issues) {
            std::optional<std::string> echec;
            if (auto* texte = std::get_if<std::string>(&issue)) {
                echec = std::move(*texte);
            } else if (auto dit = co_await std::get<Reponse>(issue).recevoir_jusqu_a(echeance)) {
                echec = std::move(*dit);
            }
            // Empty both when the system reported success and when the deadline passed without an
            // answer.
            if (!echec) {
                ++posees;
            } else if (!refus) {
                // Only the first refusal is kept, so a batch writes at most one refusal line to
                // the journal.
                refus = std::move(echec);
            }
        }
    }
    if (refus) {
        journal::noter(appli, fmt::format("bannière REFUSÉE par le système : {} — les nouvelles "
                                          "restent dans le panneau",
                                          *refus));
    }
    std::vector<std::string_view> types;
    // These are views into the strings of nouvelles, which must stay unchanged until the line is
    // written.
    for (const auto& n : nouvelles) {
        types.push_back(n.type);
    }
    journal::noter(appli, fmt::format("{} nouvelle(s), {} bannière(s) posée(s) : {}",
                                      nouvelles.size(), posees, fmt::join(types, ", ")));
    // Saves the announced ids while the poll's marker has not moved yet. Should the program stop
    // in between, the next poll receives the same rows again and the ids drop them.
    ecrire_etat(appli);
    if (appli.a_une_coquille()) {
        (void)appli.coquille().emettre(EVENEMENT_NOUVELLES, json_nouvelles(recentes(appli)));
    }
    {
        std::lock_guard verrou(etat.verrou_question);
        // Tested and set under one lock, so the question is put once. The block must end before
        // the write below, because ecrire_etat takes this same non-recursive mutex.
        if (etat.question_posee) {
            co_return;
        }
        etat.question_posee = true;
    }
    // This second write keeps the flag across restarts; the earlier one saved it while still
    // false.
    ecrire_etat(appli);
    if (appli.a_une_coquille()) {
        (void)appli.coquille().emettre(EVENEMENT_PROPOSER_DEMARRAGE, "null");
    }
}

} // namespace velk::alertes
