#pragma once
// Ableton Live's side: the significant words of a song, scene or file name; the OSC messages
// exchanged with Live's AbletonOSC script; the probe that watches for Live and the listening
// session that follows its playback.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "socle/horloge.hpp"
#include "socle/resultat.hpp"

namespace velk::app {
class Appli;
}
namespace velk::plateforme {
class SocketUdp;
}
namespace velk::registre {
struct Registre;
}

namespace velk::ableton {

// The runs of letters and digits of the text (ASCII, and Unicode alphabetic or numeric
// characters), in order, without the runs made only of the digits 0 to 9 and those made of a
// lower-case "v" followed by such digits (version marks). The views point into `texte`.
// "Beat (2024) final_mix" gives "Beat", "final", "mix"; "v12" goes, "V12" stays.
std::vector<std::string_view> nettoyer_nom(std::string_view texte);

// --- OSC messages ---

// The nil argument (tag N), and what every tag the decoder does not read gives.
struct Neant {
    bool operator==(const Neant&) const = default;
};

// An argument: integer (i), real in single precision (f), UTF-8 text (s), boolean (T or F), nil.
using ArgumentOsc = std::variant<std::int32_t, float, std::string, bool, Neant>;

struct MessageOsc {
    std::string adresse;
    std::vector<ArgumentOsc> arguments;
    bool operator==(const MessageOsc&) const = default;
};

// The bytes of one datagram: the address and the type tags as padded texts, then the arguments
// (big-endian numbers, padded texts; booleans and nil take no bytes). No bundles.
std::vector<std::uint8_t> osc_encoder(std::string_view adresse,
                                      std::span<const ArgumentOsc> arguments = {});
// The message of one datagram, or nothing when it is malformed (no address, a type tag string
// missing after an address that leaves bytes, an argument cut short). Also reads h (the low 32
// bits of a 64-bit integer) and d (a double rounded to single precision); any other tag gives
// nil and reads nothing. The first type tag is skipped unchecked; trailing bytes are ignored.
std::optional<MessageOsc> osc_decoder(std::span<const std::uint8_t> datagramme);

// Appends the text's bytes, a NUL, and NULs up to a multiple of 4.
void ecrire_texte_osc(std::vector<std::uint8_t>& tampon, std::string_view texte);
// The padded text at `position` (invalid UTF-8 replaced by U+FFFD) and the position after its
// padding; nothing when no NUL ends it.
std::optional<std::pair<std::string, std::size_t>>
lire_texte_osc(std::span<const std::uint8_t> datagramme, std::size_t position);

// The numeric reading: integers and reals as they are, booleans 1.0 and 0.0; texts and nil none.
std::optional<double> en_reel(const ArgumentOsc& argument);
// A whole number from the numeric reading, saturated to 32 bits (NaN gives 0); `defaut` when the
// argument is missing or not numeric.
std::int32_t en_entier(const ArgumentOsc* argument, std::int32_t defaut);
// The argument at `rang`, or null.
const ArgumentOsc* argument(const MessageOsc& message, std::size_t rang);

// (text, number) when the first argument is a text and a second one has a numeric reading;
// nothing otherwise (a lone argument included). Cue point replies are read pair by pair with it.
std::optional<std::pair<std::string, double>> texte_si_valide(std::span<const ArgumentOsc> paire);

// Encodes and sends one message to Live; a failed send is neither retried nor reported.
void envoyer_osc(plateforme::SocketUdp& socket, std::string_view adresse,
                 std::span<const ArgumentOsc> arguments = {});

// --- Listening session ---

// Set while a listening session runs (the site's orders are refused otherwise).
std::atomic<bool>& ecoute_active();

// The site's song matched to what Live plays.
struct MorceauReconnu {
    std::string id;
    std::string ligne;
    std::string par; // "balise", "nom", "fichier" or "session"
    bool operator==(const MorceauReconnu&) const = default;
};

// The image of the song Live plays, built afresh by each session.
struct EcouteLive {
    double tempo = 0.0; // BPM
    double temps = 0.0; // song position in beats at `maj_temps`
    std::optional<socle::horloge::Instant> maj_temps;
    bool lecture = false;         // Live plays
    bool demarrage = false;       // playback started, its position awaited
    std::optional<double> depart; // where the last start or jump of playback landed
    std::int32_t numerateur = 4;  // time signature, over `denominateur`
    std::int32_t denominateur = 4;
    std::int32_t nb_pistes = 0;                          // track count last seen
    std::map<std::int32_t, std::int32_t> pistes;         // track to playing slot, -1 for none
    std::map<std::int32_t, std::string> scenes;          // scene names
    std::vector<std::pair<std::string, double>> reperes; // cue points by ascending time
    // The scene song that plays in Session view: its scene's name first, then its clips'. The
    // four members after it are set when such a song begins.
    std::optional<std::vector<std::string>> noms;
    std::optional<std::string> fichier; // a clip file of that scene
    std::string genre;                  // "scene" or "clip": what names the song
    double debut = 0.0;                 // position, in whole beats, where it began
    std::int32_t index = -1;            // its scene index
    std::optional<MorceauReconnu> morceau;
    std::string cle;                                            // change key of the last match
    std::optional<socle::horloge::Instant> origine_site_jusqua; // changes due to the site until
    std::vector<double> ecarts;                                 // beat drift samples, ms
    std::vector<double> intervalles;                            // time between beats, ms
};

// The song position in beats now: `temps` moved on at `tempo` since `maj_temps` while Live plays.
double position_estimee(const EcouteLive& ecoute);
// Sorts `valeurs` in place and gives the element at n / 2 (the upper middle); 0.0 when empty.
double mediane(std::vector<double>& valeurs);
// "ableton : horloge sur …": the beat count, tempo, median and largest absolute drift and the
// median interval of the samples (which it sorts).
std::string ligne_horloge(EcouteLive& ecoute);

// What a session turn hands on: step 4 carries out the site's queued orders, step 5 (and a stop
// of playback, at once) shows the state to the site's page, `genre` being "position" or "arret".
// Empty members do nothing.
struct SuiteSession {
    std::function<void(app::Appli&, EcouteLive&, plateforme::SocketUdp&)> ordres;
    std::function<void(app::Appli&, EcouteLive&, std::string_view genre)> pousser;
};

// Sends the subscriptions to transport, tempo, time signature and beats, and asks the position,
// the track count, the cue points and the scene count.
void abonner(plateforme::SocketUdp& socket);

// Runs a listening session on the bound socket until Live has been silent for more than 12 s
// (or `arret` is asked for).
void session(app::Appli& appli, plateforme::SocketUdp& socket, const SuiteSession& suite,
             const std::stop_token& arret);

// --- The song that plays, as the site's page sees it ---

// The song Live plays: a scene song in Session view, a cue point's song in Arrangement view.
struct MorceauLive {
    std::vector<std::string> noms;      // the scene's name then its clips', or the cue point's
    std::optional<std::string> fichier; // a clip's file (Session view)
    std::optional<std::uint32_t> decompte;
    std::string genre; // "scene", "clip" or "repere"
    // Session: where the scene song (and its 12-beat count-in) began; Arrangement: where the song
    // proper starts, after its count-in.
    double debut = 0.0;
    std::int32_t index = -1; // scene index, or the cue point's rank in `reperes`
    bool operator==(const MorceauLive&) const = default;
};

std::optional<MorceauLive> morceau_en_cours(const EcouteLive& ecoute);

// The record of the page's "velk:ableton" event, its keys in byte order; `type` is "arret" or
// "position", `envoye_le` milliseconds since 1970.
using EtatAbleton = nlohmann::json;
EtatAbleton etat_pour_la_page(const EcouteLive& ecoute, const std::optional<MorceauLive>& morceau,
                              std::string_view type, std::uint64_t envoye_le);

// Dispatches the record to the main window's page, only while it shows the service's site;
// every failure drops it silently.
void envoyer_a_la_page(app::Appli& appli, const EtatAbleton& etat);

// Milliseconds since 1970-01-01 UTC (0 before).
std::uint64_t horodatage_ms();

// The comparison text of a name's song part: before " · ", then before ",".
// "Mon titre, version longue · Refrain" gives "mon titre".
std::string base_du_nom(std::string_view nom);

// --- The site's set ---

// One song of the set the site loaded.
struct MorceauSet {
    std::string ligne; // the set row's identifier
    std::string id;    // the song's identifier on the site
    std::string titre;
    std::optional<std::string> empreinte; // fingerprint of the song's live version file
    std::optional<std::string> projet;    // the project holding that file
    std::optional<std::string> session;   // the service file of the song's starred Live session
    bool operator==(const MorceauSet&) const = default;
};

// The set last loaded, shared with the bridge; each load replaces it whole.
std::vector<MorceauSet> morceaux_du_set();
std::size_t nombre_de_morceaux();
void remplacer_morceaux_du_set(std::vector<MorceauSet> morceaux);

// A name that stands for a song: no " · " section part, and not a pause.
bool nom_avant_point_median(std::string_view nom);
// The name's comparison text is `normalise`.
bool nom_normalise(std::string_view normalise, std::string_view nom);
// `ableton::nom_egal`: the same test, by the name the song's recognition uses.
inline bool nom_egal(std::string_view normalise, std::string_view nom) {
    return nom_normalise(normalise, nom);
}
// The row's title, by its comparison text, is a run of whole words of `normalise`.
bool meme_nom(std::string_view normalise, const MorceauSet& morceau);

// The set's song that plays, by a "[velk:…]" tag in a name, by title, by the clip's file, then by
// the set Live has open (`set_ouvert`, called only when needed); nothing when unsure.
std::optional<MorceauReconnu>
reconnaitre(const MorceauLive& morceau, const std::vector<MorceauSet>& liste,
            const registre::Registre& registre,
            const std::function<std::optional<std::string>()>& set_ouvert);

// Matches again, and journals the match, when the song, its names or file, or the set's size
// changed since the last time; the match is kept in `ecoute.morceau`.
void rafraichir_morceau(app::Appli& appli, EcouteLive& ecoute, const MorceauLive& morceau);

// What a session pushes to the page: the record of `genre`, the match refreshed first while
// Live plays a song.
void pousser_a_la_page(app::Appli& appli, EcouteLive& ecoute, std::string_view genre);

// --- The site's transport orders ---

struct Cible {
    std::optional<std::string> id; // a `MorceauSet` id
    std::optional<std::string> titre;
    bool operator==(const Cible&) const = default;
};

struct Commande {
    std::string action; // "lancer", "position", "pause", "lecture" or "suivant"
    std::optional<double> position_s;
    std::optional<Cible> morceau;
    bool operator==(const Commande&) const = default;
};

// Strict: a repeated key, a value of the wrong type, a missing action or text after the object
// is unreadable; unknown keys are ignored.
Resultat<Commande> lire_commande(std::string_view corps);

// Queues the order for the listening session, or refuses it ("ordre inconnu : …", or Live not
// listened to).
Resultat<void> commander(Commande commande);

inline constexpr std::string_view LIVE_PAS_ECOUTE =
    "Live n'est pas écouté (Live fermé, ou AbletonOSC pas choisi dans les préférences de Live).";

// Takes every queued order, leaving the queue empty.
std::vector<Commande> ordres_en_attente();

// Carries out the queued orders on Live, in arrival order, each journaled.
void executer_ordres(app::Appli& appli, EcouteLive& ecoute, plateforme::SocketUdp& socket);

// What a session hands on in the program: the orders, then the page.
SuiteSession suite_du_site();

// --- Probe ---

struct OptionsGuet {
    std::uint16_t port_live = 11000;      // where AbletonOSC listens
    std::uint16_t port_programme = 11001; // where it answers
    // The sockets of the probe's rounds; empty: the system's.
    std::function<std::shared_ptr<plateforme::SocketUdp>()> creer_socket;
    SuiteSession suite = suite_du_site();
};

// True when a process name, trimmed of white space, is exactly "Live".
bool live_dans(const std::vector<std::string>& noms);

// One round of the probe, after its sleep: when Live runs, binds, asks "/live/test" and runs a
// session when it answers. `sans_script_note` tells whether the line saying that AbletonOSC
// does not answer was written during this stretch of Live running.
void tour_de_guet(app::Appli& appli, const OptionsGuet& options, bool& sans_script_note,
                  const std::stop_token& arret);

// The probe thread's body: a round every 3 s until `arret`.
void guetter_live(app::Appli& appli, std::stop_token arret, OptionsGuet options = {});

} // namespace velk::ableton
