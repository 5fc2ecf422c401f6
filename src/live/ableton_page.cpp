// The song Live plays, its count-in and position, as the record the site's page receives.

#include "live/ableton.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "etat/texte.hpp"
#include "live/logiciels.hpp"
#include "noyau/appli.hpp"
#include "plateforme/coquille.hpp"

namespace velk::ableton {

namespace {

using nlohmann::json;

constexpr std::string_view POINT_MEDIAN = " \xC2\xB7 ";
constexpr std::string_view FENETRE_PRINCIPALE = "principale";
// Beats of a scene song's count-in, and the last of them that show a countdown.
constexpr double DECOMPTE_SCENE = 12.0;
constexpr double FIN_DECOMPTE_SCENE = 8.0;
// In beats: a mark missed by less than this counts as reached, which absorbs rounding in the
// estimated position.
constexpr double MARGE = 0.001;

bool a_une_section(std::string_view nom) {
    return nom.find(POINT_MEDIAN) != std::string_view::npos;
}

bool est_une_pause(std::string_view nom) {
    return logiciels::normaliser_texte(nom) == "pause";
}

// Rounds up and stays between 1 and the uint32 maximum: 2.3 gives 3. The negated test also sends
// NaN to 1.
std::uint32_t borne_decompte(double valeur) {
    const double v = std::ceil(valeur);
    if (!(v >= 1.0)) {
        return 1;
    }
    constexpr double max = std::numeric_limits<std::uint32_t>::max();
    return v >= max ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(v);
}

std::int32_t au_moins_un(std::int32_t v) {
    return std::max<std::int32_t>(v, 1);
}

// Needs e.noms to be set. The count-in is the 12 beats after debut, and its last 8 count down two
// beats a step: with debut 32 and p 37, r is 7 and the number is 4. Sections and pauses get none.
std::optional<MorceauLive> en_session(const EcouteLive& e, double p) {
    MorceauLive m{*e.noms, e.fichier, std::nullopt, e.genre, e.debut, e.index};
    if (!m.noms.empty() && !a_une_section(m.noms.front())) {
        const double r = m.debut + DECOMPTE_SCENE - p;
        if (r > MARGE && r <= FIN_DECOMPTE_SCENE + MARGE && !est_une_pause(m.noms.front())) {
            m.decompte = borne_decompte(r * 0.5);
        }
    }
    return m;
}

// Keeps the last cue point that qualifies, so e.reperes must be in time order. A bar is measured
// in quarter notes: 6/8 gives 3. The start t + c lies one bar after a section's cue point and
// three after a song's.
std::optional<MorceauLive> en_arrangement(const EcouteLive& e, double p) {
    const double mesure = au_moins_un(e.numerateur) * 4.0 / au_moins_un(e.denominateur);
    std::optional<MorceauLive> trouve;
    for (std::size_t i = 0; i < e.reperes.size(); ++i) {
        const auto& [nom, t] = e.reperes[i];
        const bool section = a_une_section(nom);
        const double c = section ? mesure : 3 * mesure;
        // Started or moved into this cue point's count-in, and reached it.
        const bool par_depart =
            e.depart && t - MARGE <= *e.depart && *e.depart < t + c - MARGE && t - MARGE <= p;
        // A cue point counts from the end of its count-in, or already from t when playback started
        // inside it. In 4/4 with a song at 16, a start at 16 selects it at once, while playback
        // arriving from further back selects it at 28. The negated comparison also skips a NaN
        // time.
        if (!(t + c <= p + MARGE) && !par_depart) {
            continue;
        }
        MorceauLive m{{nom},    std::nullopt, std::nullopt,
                      "repere", t + c,        static_cast<std::int32_t>(i)};
        if (par_depart) {
            // A song counts down its last two bars in half bars, a section its last bar in beats.
            // For the song at 16, p = 22 leaves r = 6 and gives 3.
            const double u = section ? 1.0 : mesure / 2;
            const double w = section ? mesure : 2 * mesure;
            const double r = m.debut - p;
            if (r > MARGE && r <= w + MARGE) {
                m.decompte = borne_decompte(r / u);
            }
        }
        trouve = std::move(m);
    }
    return trouve;
}

double au_millieme(double v) {
    return std::round(v * 1000) / 1000;
}

// JSON has no form for NaN or infinity, so they go out as null.
json nombre_ou_nul(double v) {
    return std::isfinite(v) ? json(v) : json(nullptr);
}

} // namespace

std::optional<MorceauLive> morceau_en_cours(const EcouteLive& ecoute) {
    const double p = position_estimee(ecoute);
    const bool clip_joue = std::any_of(ecoute.pistes.begin(), ecoute.pistes.end(),
                                       [](const auto& piste) { return piste.second >= 0; });
    // A playing clip is not enough: until ecoute.noms is set, the cue points decide.
    if (ecoute.noms && clip_joue) {
        return en_session(ecoute, p);
    }
    return en_arrangement(ecoute, p);
}

EtatAbleton etat_pour_la_page(const EcouteLive& ecoute, const std::optional<MorceauLive>& morceau,
                              std::string_view type, std::uint64_t envoye_le) {
    const double p = position_estimee(ecoute);
    json etat = json::object();
    etat["decompte"] = morceau && morceau->decompte ? json(*morceau->decompte) : json(nullptr);
    etat["envoyeLe"] = envoye_le;
    etat["lecture"] = ecoute.lecture;
    etat["mesure"] =
        fmt::format("{}/{}", au_moins_un(ecoute.numerateur), au_moins_un(ecoute.denominateur));
    etat["morceau"] = ecoute.morceau ? json{{"id", ecoute.morceau->id},
                                            {"ligne", ecoute.morceau->ligne},
                                            {"par", ecoute.morceau->par}}
                                     : json(nullptr);
    const bool par_le_site =
        ecoute.origine_site_jusqua && socle::horloge::maintenant() < *ecoute.origine_site_jusqua;
    etat["origine"] = par_le_site ? "velk" : "live";

    const std::string premier =
        morceau && !morceau->noms.empty() ? morceau->noms.front() : std::string();
    const bool repere = morceau && morceau->genre == "repere";
    json position = nullptr;
    if (morceau && ecoute.tempo > 0 && !morceau->noms.empty() && !a_une_section(premier) &&
        !est_une_pause(premier)) {
        // A cue point's debut lies after its count-in, a scene's before it, hence the added 12
        // beats. The position is negative during the count-in: 4 beats before f at 120 BPM gives
        // -2 s.
        const double f = repere ? morceau->debut : morceau->debut + DECOMPTE_SCENE;
        position = nombre_ou_nul(au_millieme((p - f) * 60 / ecoute.tempo));
    }
    etat["position_s"] = position;
    if (morceau && a_une_section(premier)) {
        const auto coupe = premier.find(POINT_MEDIAN);
        etat["section"] = {
            {"morceau", std::string(texte::rogner(std::string_view(premier).substr(0, coupe)))},
            {"nom", std::string(texte::rogner(
                        std::string_view(premier).substr(coupe + POINT_MEDIAN.size())))}};
    } else {
        etat["section"] = nullptr;
    }
    etat["source"] =
        morceau ? json{{"genre", morceau->genre}, {"index", morceau->index}, {"nom", premier}}
                : json(nullptr);
    etat["tempo"] = nombre_ou_nul(ecoute.tempo);
    double temps = p;
    if (morceau) {
        temps = p - morceau->debut;
        if (!repere) {
            // A scene's debut is rounded and may lie just ahead of p, so its time is held at 0; a
            // cue point's stays negative through the count-in.
            temps = std::max(temps, 0.0);
        }
    }
    etat["temps"] = nombre_ou_nul(temps);
    etat["type"] = type;
    etat["v"] = 1;
    return etat;
}

void envoyer_a_la_page(app::Appli& appli, const EtatAbleton& etat) {
    auto& coquille = appli.coquille();
    if (!coquille.fenetre_existe(FENETRE_PRINCIPALE)) {
        return;
    }
    const auto adresse = coquille.adresse_courante(FENETRE_PRINCIPALE);
    if (!adresse) {
        return;
    }
    const auto page = boost::urls::parse_uri(*adresse);
    const auto site = boost::urls::parse_uri(appli.reglages().adresse_site);
    // A window that shows a page of another host than the configured site gets nothing.
    if (!page || !site || page->host() != site->host()) {
        return;
    }
    // Texts that are not UTF-8 (a clip's path) are replaced rather than losing the push.
    const std::string detail = etat.dump(-1, ' ', false, json::error_handler_t::replace);
    // JSON text also reads as a JavaScript literal, so it goes in unquoted. The doubled braces are
    // fmt's escape for single ones.
    coquille.evaluer_script(
        FENETRE_PRINCIPALE,
        fmt::format(R"(window.dispatchEvent(new CustomEvent("velk:ableton",{{detail:{}}})))",
                    detail));
}

std::uint64_t horodatage_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::string base_du_nom(std::string_view nom) {
    // Without the mark, find gives npos and substr keeps the whole text. "Titre, live · Refrain"
    // is cut to "Titre" before normalising.
    nom = nom.substr(0, nom.find(POINT_MEDIAN));
    nom = nom.substr(0, nom.find(','));
    return logiciels::normaliser_texte(nom);
}

void pousser_a_la_page(app::Appli& appli, EcouteLive& ecoute, std::string_view genre) {
    const auto morceau = morceau_en_cours(ecoute);
    if (morceau && ecoute.lecture && genre == "position") {
        // Must come before the record is built, as etat_pour_la_page copies ecoute.morceau into
        // it.
        rafraichir_morceau(appli, ecoute, *morceau);
    }
    envoyer_a_la_page(appli, etat_pour_la_page(ecoute, morceau, genre, horodatage_ms()));
}

} // namespace velk::ableton
