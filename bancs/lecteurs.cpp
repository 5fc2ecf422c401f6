// Readers of outside input on crafted inputs: the site URL pattern, the public-key search through
// the sign-in page and its scripts, and Live sets that inflate past their bound.
//   banc_lecteurs --memoire           peak resident memory of reading crafted Live sets, one child
//                                     process per case (used by lecteurs.sh)
//   banc_lecteurs [benchmark flags]   times at two or three sizes, 10x apart (lecteurs.sh prints
//                                     ratios)
#include "bibliotheque/bibliotheque.hpp"
#include "interface/motif_url.hpp"
#include "interface/motif_url_distant.hpp"
#include "live/live.hpp"
#include "service/config.hpp"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <utility>

namespace {

using namespace velk;

// --- Site URL pattern ---

void MotifGroupeRepete(benchmark::State& etat) {
    const auto motif = main::motif_url_distant_de("https://a.test/{a}*");
    const std::string adresse =
        "https://a.test/" + std::string(static_cast<std::size_t>(etat.range(0)), 'a');
    for (auto _ : etat) {
        benchmark::DoNotOptimize(motif->motif->correspond(adresse));
    }
}

// The site's own pattern against a long address, and named segments repeated over a deep path.
void MotifSite(benchmark::State& etat) {
    const auto motif = main::motif_url_distant_de("https://a.test/*");
    const std::string n(static_cast<std::size_t>(etat.range(0)), 'a');
    const std::string adresse = "https://a.test/" + n + "?" + n + "#" + n;
    for (auto _ : etat) {
        benchmark::DoNotOptimize(motif->motif->correspond(adresse));
    }
}

void MotifSegmentsRepetes(benchmark::State& etat) {
    const auto motif = main::motif_url_distant_de("https://a.test/:chemin*");
    std::string adresse = "https://a.test";
    for (std::int64_t i = 0; i < etat.range(0) / 2; ++i) {
        adresse += "/s";
    }
    for (auto _ : etat) {
        benchmark::DoNotOptimize(motif->motif->correspond(adresse));
    }
}

// A pattern of N named segments: "https://a.test/:p0/:p1/...".
void ConstruireMotif(benchmark::State& etat) {
    std::string texte = "https://a.test";
    for (std::int64_t i = 0; i < etat.range(0); ++i) {
        texte += "/:p" + std::to_string(i);
    }
    for (auto _ : etat) {
        benchmark::DoNotOptimize(main::motif_url_distant_de(texte));
    }
}

// --- Public key through the sign-in page ---

std::string repete(std::string_view motif, std::int64_t fois) {
    std::string s;
    s.reserve(motif.size() * static_cast<std::size_t>(fois));
    for (std::int64_t i = 0; i < fois; ++i) {
        s += motif;
    }
    return s;
}

void JetonEyJRepete(benchmark::State& etat) {
    const std::string script = repete("eyJ", etat.range(0));
    for (auto _ : etat) {
        benchmark::DoNotOptimize(config::trouver_jeton(script, "ref"));
    }
}

// Every "eyJ" starts a candidate with exactly two dots around one long claims part.
void JetonRevendicationsLongues(benchmark::State& etat) {
    const std::string script = repete("eyJ", etat.range(0)) + "." +
                               std::string(static_cast<std::size_t>(etat.range(0)), 'A') + ".x";
    for (auto _ : etat) {
        benchmark::DoNotOptimize(config::trouver_jeton(script, "ref"));
    }
}

// The chunk prefix repeated with nothing between: one run holding every occurrence, each the
// start of a distinct path (sizes kept small enough for a reader that copies every path).
void ScriptsEnUneCourse(benchmark::State& etat) {
    const std::string page = repete("/_next/static/chunks/", etat.range(0)) + "a.js";
    for (auto _ : etat) {
        benchmark::DoNotOptimize(config::scripts_candidats(page));
    }
}

// As many distinct chunk paths as the size says, each in its own quotes.
void ScriptsDistincts(benchmark::State& etat) {
    std::string page;
    for (std::int64_t i = 0; i < etat.range(0); ++i) {
        page += "<script src=\"/_next/static/chunks/" + std::to_string(i) + ".js\"></script>";
    }
    for (auto _ : etat) {
        benchmark::DoNotOptimize(config::scripts_candidats(page));
    }
}

// --- Peak memory of crafted Live sets ---

// Writes `fois` copies of `motif` after `entete`, gzip-compressed, without holding the text.
bool ecrire_gzip(const std::filesystem::path& chemin, std::string_view entete,
                 std::string_view motif, std::size_t fois) {
    gzFile f = gzopen(chemin.c_str(), "wb9");
    if (f == nullptr) {
        return false;
    }
    std::string bloc;
    while (bloc.size() < (1u << 20)) {
        bloc += motif;
    }
    const std::size_t par_bloc = bloc.size() / motif.size();
    bool bon = gzwrite(f, entete.data(), static_cast<unsigned>(entete.size())) ==
               static_cast<int>(entete.size());
    for (std::size_t reste = fois; bon && reste > 0;) {
        const std::size_t n = std::min(reste, par_bloc);
        const auto octets = static_cast<unsigned>(n * motif.size());
        bon = gzwrite(f, bloc.data(), octets) == static_cast<int>(octets);
        reste -= n;
    }
    return gzclose(f) == Z_OK && bon;
}

long kio_de(const char* champ) {
    std::ifstream etat("/proc/self/status");
    std::string ligne;
    const std::size_t n = std::strlen(champ);
    while (std::getline(etat, ligne)) {
        if (ligne.compare(0, n, champ) == 0) {
            return std::strtol(ligne.c_str() + n, nullptr, 10);
        }
    }
    return -1;
}

// Runs `lire` in a child process; the growth of its resident set, in MiB, and what it said.
struct Mesure {
    double mio = -1;
    char issue[64] = "";
};

Mesure mesurer(const std::function<std::string()>& lire) {
    int tube[2];
    if (::pipe(tube) != 0) {
        return {};
    }
    const pid_t enfant = ::fork();
    if (enfant == 0) {
        ::close(tube[0]);
        const long avant = kio_de("VmRSS:");
        const std::string issue = lire();
        const long pic = kio_de("VmHWM:");
        char ligne[128];
        const int n = std::snprintf(ligne, sizeof ligne, "%ld %.60s", pic - avant, issue.c_str());
        (void)!::write(tube[1], ligne, static_cast<std::size_t>(n));
        ::_exit(0);
    }
    ::close(tube[1]);
    char ligne[128] = "";
    const ssize_t lu = ::read(tube[0], ligne, sizeof ligne - 1);
    ::close(tube[0]);
    int statut = 0;
    ::waitpid(enfant, &statut, 0);
    Mesure m;
    long kio = 0;
    if (lu > 0 && std::sscanf(ligne, "%ld %63[^\n]", &kio, m.issue) >= 1) {
        m.mio = static_cast<double>(kio) / 1024.0;
    }
    return m;
}

int memoire() {
    std::string modele = (std::filesystem::temp_directory_path() / "velk-banc-XXXXXX").string();
    if (::mkdtemp(modele.data()) == nullptr) {
        return 1;
    }
    const std::filesystem::path dossier = modele;
    const std::size_t borne = live::BORNE_TEXTE_SET;
    const std::string bloc_son = "<FileRef><RelativePath Value=\"Samples/perdu.wav\" /></FileRef>";
    struct Cas {
        const char* nom;
        std::string entete;
        std::string motif;
        std::size_t octets;
    };
    const Cas cas[] = {
        {"bombe de zéros, 300 Mio", "", std::string(4096, '\0'), 300u << 20},
        {"bombe dans un seul bloc, 300 Mio", "<FileRef>", std::string(4096, 'a'), 300u << 20},
        {"set accepté, 250 Mio de références", "", bloc_son, 250u << 20},
    };
    std::printf("borne du texte d'un set : %zu Mio\n", borne >> 20);
    int code = 0;
    for (const Cas& c : cas) {
        const auto chemin = dossier / "set.als";
        if (!ecrire_gzip(chemin, c.entete, c.motif, c.octets / c.motif.size())) {
            code = 1;
            break;
        }
        const auto texte = mesurer([&] {
            const auto t = live::texte_du_set(chemin);
            return t ? "lu, " + std::to_string(t->size() >> 20) + " Mio" : std::string("refusé");
        });
        const auto sons = mesurer([&] {
            const auto s = bibliotheque::sons_du_set({chemin}, dossier, {});
            return s.empty() ? std::string("rien") : std::to_string(s[0].noms.size()) + " nom(s)";
        });
        std::printf("%s (fichier de %.0f Kio) :\n", c.nom,
                    static_cast<double>(std::filesystem::file_size(chemin)) / 1024.0);
        std::printf("  texte_du_set : pic %7.1f Mio (%s)\n", texte.mio, texte.issue);
        std::printf("  sons_du_set  : pic %7.1f Mio (%s)\n", sons.mio, sons.issue);
    }
    std::error_code ec;
    std::filesystem::remove_all(dossier, ec);
    return code;
}

} // namespace

// Each case at two sizes, 10x apart: TAILLE_BANC (default 64,000) and a tenth of it; repeated
// segments also at ten times TAILLE_BANC. The one run holding every path is measured a size
// smaller, for a reader that copies every path.
void enregistrer() {
    const char* texte = std::getenv("TAILLE_BANC");
    const std::int64_t grand = texte != nullptr ? std::strtoll(texte, nullptr, 10) : 64000;
    using Cas = void (*)(benchmark::State&);
    const std::pair<const char*, Cas> cas[] = {
        {"MotifGroupeRepete", MotifGroupeRepete},
        {"MotifSite", MotifSite},
        {"MotifSegmentsRepetes", MotifSegmentsRepetes},
        {"ConstruireMotif", ConstruireMotif},
        {"JetonEyJRepete", JetonEyJRepete},
        {"JetonRevendicationsLongues", JetonRevendicationsLongues},
        {"ScriptsEnUneCourse", ScriptsEnUneCourse},
        {"ScriptsDistincts", ScriptsDistincts},
    };
    for (const auto& [nom, fonction] : cas) {
        const std::int64_t taille =
            std::strcmp(nom, "ScriptsEnUneCourse") == 0 ? grand / 10 : grand;
        auto* b = benchmark::RegisterBenchmark(nom, fonction)
                      ->Arg(taille / 10)
                      ->Arg(taille)
                      ->Unit(benchmark::kMillisecond);
        // Repeated segments showed a ratio above the bound at the tenfold step: a third size,
        // ten times larger again, tells a cost that grows faster from one that does not.
        if (std::strcmp(nom, "MotifSegmentsRepetes") == 0) {
            b->Arg(taille * 10);
        }
    }
}

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--memoire") == 0) {
        return memoire();
    }
    enregistrer();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
