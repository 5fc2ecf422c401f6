// The render queue planner over 200 waiting missions.
//   banc_rendus --generer DIR [N]  makes 200 (or N) Live sets of about 4 MB of XML each, gzipped,
//   under the
//                               mirror root DIR/racine, with their missions in DIR/donnees
//   banc_rendus --mesurer DIR   runs the planner twice (the second call served by the caches) and
//                               prints both times and the peak memory above the idle program
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "mesures.hpp"
#include "noyau/appli.hpp"
#include "rendus/rendu.hpp"

namespace {

using namespace velk;
namespace fs = std::filesystem;
using nlohmann::json;

// Used when no count follows DIR. The count is stored nowhere, so mesurer plans however many
// missions the JSON file holds.
constexpr int SETS = 200;
// A floor of 4,194,304 bytes, not a cap: xml_de_set tests the size only between tracks, so a set
// ends past it by up to one track, roughly 10 kB, plus the closing tags.
constexpr std::size_t TAILLE_XML = 4u << 20;

// Live-like XML: devices, automation envelopes with varied numbers, a few plug-ins.
std::string xml_de_set(int numero) {
    // Seeding with the set's number makes each set differ from the others, while the same build
    // produces the same text again.
    std::mt19937 alea(static_cast<unsigned>(numero));
    std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?><Ableton><LiveSet>)";
    xml.reserve(TAILLE_XML + 4096);
    int piste = 0;
    while (xml.size() < TAILLE_XML) {
        xml += fmt::format(R"(<AudioTrack Id="{}"><Name><EffectiveName Value="Piste {}" /></Name>)",
                           piste, piste);
        // Tracks 0, 7 and 14 name Serum 0, 1 and 2, then the cycle repeats, so a set holds many
        // plug-in entries but only three distinct names.
        if (piste % 7 == 0) {
            xml += fmt::format(R"(<VstPluginInfo Id="0"><PlugName Value="Serum {}" />)"
                               R"(<Manufacturer Value="Xfer" /></VstPluginInfo>)",
                               piste % 3);
        }
        xml += "<AutomationEnvelope><Events>";
        for (int e = 0; e < 200; ++e) {
            // Times rise from 0 to 796 within an envelope. Ids are drawn at random and may repeat.
            // The random digits keep gzip from shrinking the events to almost nothing.
            xml +=
                fmt::format(R"(<FloatEvent Id="{}" Time="{}" Value="{:.6f}" />)", alea() % 100000,
                            e * 4, std::uniform_real_distribution<double>(0, 1)(alea));
        }
        xml += "</Events></AutomationEnvelope></AudioTrack>";
        ++piste;
    }
    xml += "</LiveSet></Ableton>";
    return xml;
}

// The length goes to gzwrite as an unsigned int, which a set of about 4 MB fits. The file is
// complete only after gzclose, which writes the compressed tail.
void ecrire_gzip(const fs::path& chemin, const std::string& texte) {
    gzFile f = gzopen(chemin.c_str(), "wb6");
    gzwrite(f, texte.data(), static_cast<unsigned>(texte.size()));
    gzclose(f);
}

int generer(const fs::path& dossier, int sets) {
    const auto racine = dossier / "racine";
    json missions = json::array();
    // Opened before any folder is created, so DIR must already exist for the list to be written.
    std::ofstream liste(dossier / "sets.txt");
    for (int i = 0; i < sets; ++i) {
        const auto projet = racine / fmt::format("Projet {:03}", i);
        // Creating the inner folder also creates the project folder above it, which the set needs
        // before it can be opened.
        fs::create_directories(projet / "Ableton Project Info");
        const auto set = projet / fmt::format("Morceau {:03}.als", i);
        ecrire_gzip(set, xml_de_set(i));
        liste << set.string() << '\n';
        // The path keeps the form DIR was typed in, so with a relative DIR the measuring run must
        // start from the same working folder.
        missions.push_back({{"id", fmt::format("m{}", i)},
                            {"als", set.string()},
                            {"titre", fmt::format("Projet {:03}", i)},
                            {"stems", false},
                            {"etat", "en_attente"},
                            {"origine", "banc"},
                            {"cree", 1},
                            {"estime_s", 180},
                            {"sorties", json::array()}});
    }
    fs::create_directories(dossier / "donnees");
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the next one is written.
    std::ofstream(dossier / "donnees/rendus.json")
        << json{{"feu_vert", false}, {"missions", missions}, {"maitres", json::object()}}.dump();
    std::ofstream(dossier / "donnees/miroir.json")
        << json{{"org", "a1"}, {"racine", racine.string()}, {"actif", true}}.dump();
    return 0;
}

std::size_t etat_total(app::Appli& appli) {
    return rendu::lire_etat(appli).missions.size();
}

// Skips the six characters of the label; strtol then passes the blanks and stops at the unit, so
// "VmRSS:    5120 kB" gives 5120. Returns -1 when no such line is found.
long memoire_residente_kio() {
    std::ifstream statut("/proc/self/status");
    std::string ligne;
    while (std::getline(statut, ligne)) {
        if (ligne.starts_with("VmRSS:")) {
            return std::strtol(ligne.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

int mesurer(const fs::path& dossier) {
    app::Appli appli(dossier / "donnees");
    (void)rendu::lire_etat(appli);
    // Taken after the application is built and its state read once, so their memory counts as idle
    // and not as the planner's.
    const long repos = memoire_residente_kio();
    const auto debut = std::chrono::steady_clock::now();
    const auto premiere = rendu::file_des_rendus(appli);
    const auto milieu = std::chrono::steady_clock::now();
    const auto seconde = rendu::file_des_rendus(appli);
    const auto fin = std::chrono::steady_clock::now();
    const auto s = [](auto d) { return std::chrono::duration<double>(d).count(); };
    std::printf("premier %.6f\nsecond %.6f\nmemoire %ld\nsessions %d\nplugins %zu\n",
                s(milieu - debut), s(fin - milieu), bancs::pic_memoire_kio() - repos,
                premiere["total"].get<int>(), seconde["pluginsManquants"].size());
    // Success needs the second plan to equal the first and the total to match the number of
    // missions. The state is read again here, after the last clock reading, so it does not weigh
    // on the times.
    return premiere == seconde && premiere["total"] == etat_total(appli) ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    // Without a folder argument the mode stays empty and control falls through to the usage
    // message, so argv[2] is never read when absent.
    const std::string mode = argc > 2 ? argv[1] : "";
    if (mode == "--generer") {
        return generer(argv[2], argc > 3 ? std::atoi(argv[3]) : SETS);
    }
    if (mode == "--mesurer") {
        return mesurer(argv[2]);
    }
    std::fprintf(stderr, "banc_rendus --generer DIR [N] | --mesurer DIR\n");
    return 2;
}
