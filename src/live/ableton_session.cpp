/*
 * Follows Live's song over OSC for as long as it answers and keeps an image of it, the EcouteLive
 * held by Tour. session subscribes, then loops: it handles at most one datagram, polls when due,
 * gives suite.ordres a turn, pushes to the page and logs clock statistics. Tour::traiter routes
 * messages by address to the code that updates the image, and some methods send further requests
 * whose answers come back the same way. Between reports position_estimee extends the last position
 * by the tempo and the time elapsed, so a change of play state or tempo must settle that estimate
 * first.
 */
#include "live/ableton.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "etat/journal.hpp"
#include "etat/texte.hpp"
#include "plateforme/udp.hpp"

namespace velk::ableton {

namespace {

namespace horloge = socle::horloge;
using namespace std::chrono_literals;
using Instant = horloge::Instant;

// Larger than any UDP payload, so no datagram is cut.
constexpr std::size_t TAMPON_SESSION = 65'536;
// The longest a turn waits for a datagram before it looks at polls, orders and pushes.
constexpr auto DELAI_SESSION = 10ms;
constexpr auto SONDAGE = 5s;
// If silence starts right at a poll, the poll 5 s later finds nothing to do, the one at 10 s
// subscribes again and the one at 15 s ends the session.
constexpr auto REABONNEMENT = 6s;
constexpr auto SILENCE_FIN = 12s;
constexpr auto PAGE_EN_LECTURE = 33ms;
constexpr auto PAGE_A_L_ARRET = 1s;
constexpr auto HORLOGE = 60s;
constexpr std::size_t ECHANTILLONS_HORLOGE = 8;

double secondes(horloge::Duree d) {
    return std::chrono::duration<double>(d).count();
}

double millisecondes(horloge::Duree d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

bool a_du_texte(std::string_view texte) {
    return !texte::rogner(texte).empty();
}

std::string texte_de(const ArgumentOsc* argument) {
    const auto* texte = argument ? std::get_if<std::string>(argument) : nullptr;
    return texte ? *texte : std::string();
}

double reel_de(const ArgumentOsc* argument, double defaut) {
    const auto v = argument ? en_reel(*argument) : std::nullopt;
    return v.value_or(defaut);
}

void envoyer_avec(plateforme::SocketUdp& socket, std::string_view adresse,
                  std::initializer_list<ArgumentOsc> arguments) {
    envoyer_osc(socket, adresse, std::span(arguments.begin(), arguments.size()));
}

// NaN after every number, so that sorting is a strict order.
bool avant(double a, double b) {
    return std::isnan(b) ? !std::isnan(a) : a < b;
}

// What one session keeps besides the image of the song.
struct Tour {
    app::Appli& appli;
    plateforme::SocketUdp& socket;
    const SuiteSession& suite;
    EcouteLive ecoute;
    Instant page;
    // The last beat and when it arrived; empty until a beat follows the latest change of play
    // state.
    std::optional<std::pair<double, Instant>> battement;

    void pousser(std::string_view genre) {
        // Stamped whatever the kind, so an "arret" push also puts off the next "position" one.
        page = horloge::maintenant();
        if (suite.pousser) {
            suite.pousser(appli, ecoute, genre);
        }
    }

    void lecture(const MessageOsc& m) {
        const auto* a0 = argument(m, 0);
        const auto v = a0 ? en_reel(*a0) : std::nullopt;
        const bool joue = v && *v != 0.0;
        if (joue == ecoute.lecture) {
            return;
        }
        // Estimated while lecture still has its old value: a stop freezes the position reached,
        // and a start keeps the one at rest without adding the time spent stopped.
        ecoute.temps = position_estimee(ecoute);
        ecoute.maj_temps = horloge::maintenant();
        ecoute.lecture = joue;
        // On a start, the next position answer, requested below, becomes depart.
        ecoute.demarrage = joue;
        if (!joue) {
            pousser("arret");
        }
        envoyer_osc(socket, "/live/song/get/current_song_time");
        // The next beat then has nothing to be compared with, so a stop counts neither as a jump
        // nor as an interval.
        battement.reset();
    }

    void position(const MessageOsc& m) {
        const double t = reel_de(argument(m, 0), 0.0);
        ecoute.temps = t;
        ecoute.maj_temps = horloge::maintenant();
        if (ecoute.demarrage) {
            ecoute.depart = t;
            ecoute.demarrage = false;
        }
    }

    void temps_fort(const MessageOsc& m) {
        const double b = reel_de(argument(m, 0), 0.0);
        // Taken before temps and maj_temps change, since the reported beat is measured against
        // this estimate.
        const double estime = position_estimee(ecoute);
        const Instant maintenant = horloge::maintenant();
        if (battement) {
            const auto [p, tp] = *battement;
            if (b != p + 1) { // NaN included
                // While demarrage is set, position() supplies depart instead.
                if (ecoute.lecture && !ecoute.demarrage) {
                    ecoute.depart = b; // playback jumped
                }
            } else if (ecoute.tempo > 0) {
                // How far the estimate ran ahead, in ms: at 120 BPM, 17.02 for beat 17 gives 10.
                ecoute.ecarts.push_back((estime - b) * 60'000 / ecoute.tempo);
                ecoute.intervalles.push_back(millisecondes(maintenant - tp));
            }
        }
        ecoute.temps = b;
        ecoute.maj_temps = maintenant;
        battement = std::pair{b, maintenant};
    }

    void tempo(const MessageOsc& m) {
        // Settles the beats played at the old tempo. 2 s at 120 BPM are 4 beats; with only the
        // tempo replaced by 60 they would be recounted as 2.
        ecoute.temps = position_estimee(ecoute);
        ecoute.maj_temps = horloge::maintenant();
        ecoute.tempo = reel_de(argument(m, 0), 120.0);
    }

    void pistes(const MessageOsc& m) {
        const std::int32_t n = en_entier(argument(m, 0), 0);
        // A known count needs no new subscriptions; session sets nb_pistes to 0 to have them sent
        // again.
        if (n == ecoute.nb_pistes) {
            return;
        }
        ecoute.nb_pistes = n;
        for (std::int32_t i = 0; i < n; ++i) {
            envoyer_avec(socket, "/live/track/start_listen/playing_slot_index", {i});
        }
    }

    void scenes(const MessageOsc& m) {
        const std::int32_t n = en_entier(argument(m, 0), 0);
        for (std::int32_t j = 0; j < n; ++j) {
            envoyer_avec(socket, "/live/scene/get/name", {j});
        }
    }

    void reperes(const MessageOsc& m) {
        std::vector<std::pair<std::string, double>> reperes;
        const std::span<const ArgumentOsc> tous(m.arguments);
        // Names and times alternate. The step stays 2 even when a pair is refused, and a lone last
        // value makes a short span that texte_si_valide drops.
        for (std::size_t i = 0; i < tous.size(); i += 2) {
            if (auto r =
                    texte_si_valide(tous.subspan(i, std::min<std::size_t>(2, tous.size() - i)))) {
                reperes.push_back(std::move(*r));
            }
        }
        // en_arrangement lets the last cue point reached win, so it relies on this order.
        std::stable_sort(reperes.begin(), reperes.end(),
                         [](const auto& a, const auto& b) { return avant(a.second, b.second); });
        ecoute.reperes = std::move(reperes);
    }

    void emplacement(const MessageOsc& m) {
        const std::int32_t t = en_entier(argument(m, 0), -1);
        const std::int32_t s = en_entier(argument(m, 1), -1);
        // Finds or adds the track's entry. A negative slot is stored too, since morceau_en_cours
        // takes it as no clip playing on that track; a repeat of the known slot sends nothing.
        const auto [place, nouvelle] = ecoute.pistes.try_emplace(t, s);
        const bool inchange = !nouvelle && place->second == s;
        place->second = s;
        if (s < 0 || inchange) {
            return;
        }
        // Further clips of the same scene join the song already running; only another slot
        // restarts it.
        if (!ecoute.noms || s != ecoute.index) {
            // A new scene song begins.
            ecoute.debut = std::round(position_estimee(ecoute));
            if (const auto nom = ecoute.scenes.find(s); nom != ecoute.scenes.end()) {
                ecoute.noms = std::vector{nom->second};
                ecoute.genre = a_du_texte(nom->second) ? "scene" : "clip";
            } else {
                // Empty but set, so that nom_de_scene can still add the name when the request
                // below is answered.
                ecoute.noms = std::vector<std::string>{};
                ecoute.genre = "clip";
            }
            ecoute.fichier.reset();
            ecoute.index = s;
            envoyer_avec(socket, "/live/scene/get/name", {s});
        }
        // Sent for a slot of the same scene too, since another track's clip may bring a new name
        // or the first file path.
        envoyer_avec(socket, "/live/clip/get/name", {t, s});
        envoyer_avec(socket, "/live/clip/get/file_path", {t, s});
    }

    // Refuses late answers about another scene, blank names and repeats. A true result also means
    // ecoute.noms is set, so callers may dereference it.
    bool nom_nouveau(std::int32_t rang, const std::string& nom) const {
        return ecoute.noms && rang == ecoute.index && a_du_texte(nom) &&
               std::find(ecoute.noms->begin(), ecoute.noms->end(), nom) == ecoute.noms->end();
    }

    void nom_de_scene(const MessageOsc& m) {
        const std::int32_t j = en_entier(argument(m, 0), -1);
        std::string nom = texte_de(argument(m, 1));
        ecoute.scenes[j] = nom;
        if (nom_nouveau(j, nom)) {
            ecoute.genre = "scene";
            // In front, because the page code takes noms.front() as the song's name; clip names go
            // behind.
            ecoute.noms->insert(ecoute.noms->begin(), std::move(nom));
        }
    }

    void nom_de_clip(const MessageOsc& m) {
        const std::int32_t s = en_entier(argument(m, 1), -1);
        std::string nom = texte_de(argument(m, 2));
        if (nom_nouveau(s, nom)) {
            ecoute.noms->push_back(std::move(nom));
        }
    }

    void fichier_de_clip(const MessageOsc& m) {
        const std::int32_t s = en_entier(argument(m, 1), -1);
        std::string chemin = texte_de(argument(m, 2));
        // The first non-empty path is kept until emplacement starts another song.
        if (ecoute.noms && s == ecoute.index && !ecoute.fichier && !chemin.empty()) {
            ecoute.fichier = std::move(chemin);
        }
    }

    // Changes subscribed to with start_listen are matched under the get address, so one branch
    // serves them and direct answers. An address without a branch is ignored.
    void traiter(const MessageOsc& m) {
        const std::string_view a = m.adresse;
        if (a == "/live/song/get/is_playing") {
            lecture(m);
        } else if (a == "/live/song/get/current_song_time") {
            position(m);
        } else if (a == "/live/song/get/beat") {
            temps_fort(m);
        } else if (a == "/live/song/get/tempo") {
            tempo(m);
        } else if (a == "/live/song/get/signature_numerator") {
            ecoute.numerateur = en_entier(argument(m, 0), 4);
        } else if (a == "/live/song/get/signature_denominator") {
            ecoute.denominateur = en_entier(argument(m, 0), 4);
        } else if (a == "/live/song/get/num_tracks") {
            pistes(m);
        } else if (a == "/live/song/get/num_scenes") {
            scenes(m);
        } else if (a == "/live/song/get/cue_points") {
            reperes(m);
        } else if (a == "/live/track/get/playing_slot_index") {
            emplacement(m);
        } else if (a == "/live/scene/get/name") {
            nom_de_scene(m);
        } else if (a == "/live/clip/get/name") {
            nom_de_clip(m);
        } else if (a == "/live/clip/get/file_path") {
            fichier_de_clip(m);
        }
    }
};

} // namespace

std::atomic<bool>& ecoute_active() {
    static std::atomic<bool> active{false};
    return active;
}

// In beats: 16 reported 0.5 s ago at 120 BPM gives 17. When stopped, never updated or without a
// positive tempo, it is the stored value.
double position_estimee(const EcouteLive& ecoute) {
    if (ecoute.lecture && ecoute.maj_temps && ecoute.tempo > 0) {
        return ecoute.temps +
               ecoute.tempo * secondes(horloge::maintenant() - *ecoute.maj_temps) / 60;
    }
    return ecoute.temps;
}

// Sorts the caller's vector. NaN ends up last, and an even count takes the upper middle: {1, 2, 3,
// 4} gives 3.
double mediane(std::vector<double>& valeurs) {
    if (valeurs.empty()) {
        return 0.0;
    }
    std::sort(valeurs.begin(), valeurs.end(), avant);
    return valeurs[valeurs.size() / 2];
}

std::string ligne_horloge(EcouteLive& ecoute) {
    std::vector<double> absolus;
    absolus.reserve(ecoute.ecarts.size());
    double max = 0.0;
    for (const double e : ecoute.ecarts) {
        absolus.push_back(std::abs(e));
        if (!std::isnan(e)) {
            max = std::max(max, std::abs(e));
        }
    }
    const double median = mediane(absolus);
    // n gaps in a row join n + 1 beats. mediane reorders intervalles, which session clears once
    // the line is logged.
    return fmt::format("ableton : horloge sur {} temps à {:.1f} BPM, écart médian {:.1f} ms, max "
                       "{:.1f} ms, un temps toutes les {:.0f} ms",
                       ecoute.ecarts.size() + 1, ecoute.tempo, median, max,
                       mediane(ecoute.intervalles));
}

void abonner(plateforme::SocketUdp& socket) {
    for (const auto* adresse :
         {"/live/song/start_listen/is_playing", "/live/song/start_listen/tempo",
          "/live/song/start_listen/signature_numerator",
          "/live/song/start_listen/signature_denominator", "/live/song/start_listen/beat",
          "/live/song/get/current_song_time", "/live/song/get/num_tracks",
          "/live/song/get/cue_points", "/live/song/get/num_scenes"}) {
        envoyer_osc(socket, adresse);
    }
}

void session(app::Appli& appli, plateforme::SocketUdp& socket, const SuiteSession& suite,
             const std::stop_token& arret) {
    ecoute_active().store(true);
    // Cleared however the session ends, a failure of what it hands on included.
    struct FinEcoute {
        ~FinEcoute() { ecoute_active().store(false); }
    } fin_ecoute;
    abonner(socket);
    const Instant debut = horloge::maintenant();
    Tour tour{appli, socket, suite, EcouteLive{}, debut, std::nullopt};
    Instant dernier = debut;
    Instant sondage = debut;
    Instant statistiques = debut;
    // One buffer for the whole session.
    std::vector<std::uint8_t> tampon(TAMPON_SESSION);
    while (!arret.stop_requested()) {
        if (const auto n = socket.recevoir(tampon, DELAI_SESSION)) {
            // Every datagram is a sign of life, even one that does not decode; that one ends the
            // turn at once.
            dernier = horloge::maintenant();
            const auto message = osc_decoder(std::span(tampon.data(), *n));
            if (!message) {
                continue;
            }
            tour.traiter(*message);
        }

        // Silence is judged at each poll: a session ends at the first poll past 12 s of it,
        // and subscribes again at each poll past 6 s.
        Instant maintenant = horloge::maintenant();
        // The requests also give a song in which nothing changes something to answer, so that
        // quiet is not taken for silence.
        if (maintenant - sondage > SONDAGE) {
            sondage = maintenant;
            envoyer_osc(socket, "/live/song/get/num_tracks");
            envoyer_osc(socket, "/live/song/get/cue_points");
            if (maintenant - dernier > SILENCE_FIN) {
                break;
            }
            if (maintenant - dernier > REABONNEMENT) {
                abonner(socket);
                // Makes pistes() subscribe each track again even if the answer brings the same
                // count.
                tour.ecoute.nb_pistes = 0;
            }
        }

        if (suite.ordres) {
            suite.ordres(appli, tour.ecoute, socket);
        }

        maintenant = horloge::maintenant();
        if (maintenant - tour.page >= (tour.ecoute.lecture ? PAGE_EN_LECTURE : PAGE_A_L_ARRET)) {
            tour.pousser("position");
        }

        maintenant = horloge::maintenant();
        // statistiques moves only when a line is logged, so with too few samples the wait goes on
        // past 60 s until the eighth arrives.
        if (maintenant - statistiques > HORLOGE &&
            tour.ecoute.ecarts.size() >= ECHANTILLONS_HORLOGE) {
            statistiques = maintenant;
            journal::noter(appli, ligne_horloge(tour.ecoute));
            // Each line then covers its own stretch only, and the lists do not grow without end.
            tour.ecoute.ecarts.clear();
            tour.ecoute.intervalles.clear();
        }
    }
}

} // namespace velk::ableton
