// The site's transport orders: read from the bridge, queued for the listening session, and
// carried out on Live at the session's next turn.

#include "live/ableton.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "etat/journal.hpp"
#include "etat/json.hpp"
#include "live/logiciels.hpp"
#include "plateforme/udp.hpp"

namespace velk::ableton {

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// `commander` admits these names alone, and `messages_de` relies on it: what is not "lecture",
// "pause" or "suivant" is handled there as "lancer" or "position".
constexpr std::array<std::string_view, 5> ACTIONS = {"lancer", "position", "pause", "lecture",
                                                     "suivant"};
// How long after an order is carried out the changes count as due to the site.
constexpr auto ORIGINE_SITE = 2s;

// Filled by `commander` and emptied by the session, possibly on different threads: `ordres` is
// touched only with `verrou` held.
struct File {
    std::mutex verrou;
    std::vector<Commande> ordres;
};

File& file() {
    static File f;
    return f;
}

// A member that may be missing or null; `lire` reads any other value, or fails.
template <class T, class Lire>
Resultat<std::optional<T>> optionnel(const Json& objet, std::string_view cle, Lire lire) {
    const auto place = objet.find(cle);
    // Null and missing read alike, so {"titre": null} is the same as {}.
    if (place == objet.end() || place->is_null()) {
        return std::optional<T>{};
    }
    auto lu = lire(*place);
    if (!lu) {
        // The key is put before the error at each level: a numeric id inside the song gives
        // "morceau : id : …".
        return Echec(fmt::format("{} : {}", cle, lu.error()));
    }
    return std::optional<T>(std::move(*lu));
}

Resultat<std::string> texte_seul(const Json& v) {
    if (!v.is_string()) {
        return Echec(json::type_invalide(v, "a string"));
    }
    return v.get<std::string>();
}

Resultat<double> nombre_seul(const Json& v) {
    if (!v.is_number()) {
        return Echec(json::type_invalide(v, "a number"));
    }
    return v.get<double>();
}

// Both members may be absent; such a target is accepted here, and it is `messages_de` that refuses
// the order if it needs a title.
Resultat<Cible> cible(const Json& v) {
    if (!v.is_object()) {
        return Echec(json::type_invalide(v, "struct Cible"));
    }
    auto id = optionnel<std::string>(v, "id", texte_seul);
    if (!id) {
        return Echec(id.error());
    }
    auto titre = optionnel<std::string>(v, "titre", texte_seul);
    if (!titre) {
        return Echec(titre.error());
    }
    return Cible{std::move(*id), std::move(*titre)};
}

// The scene songs, by ascending scene index: scenes named by a song alone, each song once.
std::vector<std::pair<std::int32_t, std::string>> chansons_de_scenes(const EcouteLive& e) {
    std::vector<std::pair<std::int32_t, std::string>> chansons;
    for (const auto& [index, nom] : e.scenes) {
        auto base = base_du_nom(nom);
        // A name with a section part differs from its base and is left out: "Mon titre · Refrain"
        // has the base "mon titre".
        if (base.empty() || base != logiciels::normaliser_texte(nom) || base == "pause") {
            continue;
        }
        // The map runs by ascending index, so the lowest scene of a song is kept, and that is the
        // one fired. A repeat left in the list could make `apres` give the same song as its own
        // successor.
        if (std::none_of(chansons.begin(), chansons.end(),
                         [&](const auto& c) { return c.second == base; })) {
            chansons.emplace_back(index, std::move(base));
        }
    }
    return chansons;
}

// Keeps the ascending time order of `reperes`, which `apres` needs to find the following song.
std::vector<std::pair<double, std::string>> chansons_de_reperes(const EcouteLive& e) {
    std::vector<std::pair<double, std::string>> chansons;
    for (const auto& [nom, t] : e.reperes) {
        if (nom_avant_point_median(nom)) {
            chansons.emplace_back(t, logiciels::normaliser_texte(nom));
        }
    }
    return chansons;
}

// The text of the song after `courant` in the list, or the refusal.
template <class Liste>
Resultat<std::string> apres(const Liste& chansons, const std::string& courant) {
    const auto place = std::find_if(chansons.begin(), chansons.end(),
                                    [&](const auto& c) { return c.second == courant; });
    if (place == chansons.end()) {
        return Echec("le morceau en cours n'est pas dans le set");
    }
    // The list does not wrap round: after "a" in "a", "b" comes "b", and after "b" the order is
    // refused.
    if (std::next(place) == chansons.end()) {
        return Echec("c'est le dernier morceau");
    }
    return std::next(place)->second;
}

// A title given in the order wins over the id, which is looked up in the set last loaded. An id
// that the set lacks gives nothing.
std::optional<std::string> titre_vise(const Commande& c) {
    if (!c.morceau) {
        return std::nullopt;
    }
    if (c.morceau->titre) {
        return c.morceau->titre;
    }
    if (c.morceau->id) {
        for (const auto& m : morceaux_du_set()) {
            if (m.id == *c.morceau->id) {
                return m.titre;
            }
        }
    }
    return std::nullopt;
}

// The messages that carry the order out, or the reason it cannot be.
Resultat<std::vector<MessageOsc>> messages_de(const Commande& c, const EcouteLive& e,
                                              const std::optional<std::string>& titre,
                                              bool session) {
    // These two need neither a title nor a song in progress, so they come before the checks that
    // can refuse.
    if (c.action == "lecture") {
        return std::vector<MessageOsc>{{"/live/song/continue_playing", {}}};
    }
    if (c.action == "pause") {
        return std::vector<MessageOsc>{{"/live/song/stop_playing", {}}};
    }
    std::string vise;
    // The target comes from what Live plays, and any title in the order is ignored. The name is
    // reduced to its normalised base because the lists hold texts in that form.
    if (c.action == "suivant") {
        const auto courant = morceau_en_cours(e);
        if (!courant || courant->noms.empty()) {
            return Echec("aucun morceau en cours");
        }
        const auto texte = logiciels::normaliser_texte(base_du_nom(courant->noms.front()));
        auto suivant =
            session ? apres(chansons_de_scenes(e), texte) : apres(chansons_de_reperes(e), texte);
        if (!suivant) {
            return Echec(suivant.error());
        }
        vise = std::move(*suivant);
    } else {
        if (!titre) {
            return Echec("morceau manquant");
        }
        vise = logiciels::normaliser_texte(*titre);
    }
    // In Session view "position" fires the scene just as "lancer" does; `position_s` is not read.
    if (session) {
        for (const auto& [index, texte] : chansons_de_scenes(e)) {
            if (texte == vise) {
                return std::vector<MessageOsc>{{"/live/scene/fire", {index}}};
            }
        }
        return Echec("pas de scène pour ce morceau");
    }
    // When several cue points carry the same song, the earliest one is taken.
    for (const auto& [t, texte] : chansons_de_reperes(e)) {
        if (texte != vise) {
            continue;
        }
        double s = t;
        // With a cue point at beat 64, 30 s and 120 BPM, this gives 64 + 12 + 30 * 120 / 60 = 136.
        // Negative seconds count as 0, and a tempo below 1, such as the initial 0.0, counts as 1.
        // Without seconds, or for another action, playback starts at the cue point itself,
        // count-in included.
        if (c.action == "position" && c.position_s) {
            // 12 beats after the cue point, whatever the time signature, then the seconds at
            // the tempo now.
            s = t + 12 + std::max(*c.position_s, 0.0) * std::max(e.tempo, 1.0) / 60;
        }
        // The position goes first, so that playback resumes from the new place.
        return std::vector<MessageOsc>{
            {"/live/song/set/current_song_time", {static_cast<float>(s)}},
            {"/live/song/continue_playing", {}}};
    }
    return Echec("pas de repère pour ce morceau");
}

} // namespace

Resultat<Commande> lire_commande(std::string_view corps) {
    const auto valeur = json::lire_strict(corps);
    if (!valeur) {
        return Echec(valeur.error());
    }
    if (!valeur->is_object()) {
        return Echec(json::type_invalide(*valeur, "struct Commande"));
    }
    // Unlike the optional members, this one is required, and a null fails as a value of the wrong
    // type.
    const auto action = valeur->find("action");
    if (action == valeur->end()) {
        return Echec("missing field `action`");
    }
    auto texte = texte_seul(*action);
    if (!texte) {
        return Echec(texte.error());
    }
    auto position = optionnel<double>(*valeur, "position_s", nombre_seul);
    if (!position) {
        return Echec(position.error());
    }
    auto morceau = optionnel<Cible>(*valeur, "morceau", cible);
    if (!morceau) {
        return Echec(morceau.error());
    }
    // Only the form has been checked so far; whether the action is a known one is for `commander`
    // to say.
    return Commande{std::move(*texte), *position, std::move(*morceau)};
}

Resultat<void> commander(Commande commande) {
    if (std::find(ACTIONS.begin(), ACTIONS.end(), commande.action) == ACTIONS.end()) {
        return Echec(fmt::format("ordre inconnu : {}", commande.action));
    }
    // Orders are taken out of the queue by a session's turns, so without a session they are
    // refused at once instead of waiting there.
    if (!ecoute_active().load()) {
        return Echec(std::string(LIVE_PAS_ECOUTE));
    }
    auto& f = file();
    std::lock_guard garde(f.verrou);
    f.ordres.push_back(std::move(commande));
    return {};
}

std::vector<Commande> ordres_en_attente() {
    auto& f = file();
    std::lock_guard garde(f.verrou);
    // The whole queue is swapped out under the lock, which is released on return: the bridge can
    // queue again while the orders are being sent.
    return std::exchange(f.ordres, {});
}

void executer_ordres(app::Appli& appli, EcouteLive& ecoute, plateforme::SocketUdp& socket) {
    for (const auto& ordre : ordres_en_attente()) {
        const auto titre = titre_vise(ordre);
        // One track with a playing slot is enough for Session view; with none, the order is aimed
        // at the Arrangement's cue points.
        const bool session = std::any_of(ecoute.pistes.begin(), ecoute.pistes.end(),
                                         [](const auto& piste) { return piste.second >= 0; });
        const auto messages = messages_de(ordre, ecoute, titre, session);
        if (!messages) {
            journal::noter(appli, fmt::format("ableton : ordre de VELK « {} » refusé : {}",
                                              ordre.action, messages.error()));
            // A refusal sends nothing, leaves the site's time window as it was and does not hold
            // back the orders behind it.
            continue;
        }
        for (const auto& m : *messages) {
            envoyer_osc(socket, m.adresse, m.arguments);
        }
        // Each order carried out starts the 2 s again from its own sending.
        ecoute.origine_site_jusqua = socle::horloge::maintenant() + ORIGINE_SITE;
        journal::noter(appli,
                       fmt::format("ableton : ordre de VELK « {} » {} exécuté ({})", ordre.action,
                                   titre.value_or(""), session ? "Session" : "Arrangement"));
    }
}

SuiteSession suite_du_site() {
    return {executer_ordres, pousser_a_la_page};
}

} // namespace velk::ableton
