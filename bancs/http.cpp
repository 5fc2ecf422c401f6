// Download and upload of 1 GiB between the program's HTTP client and a local server, against
// the curl command line on the same server in the same run. Prints the throughput ratios.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <unistd.h>

#include "socle/http.hpp"

namespace {

namespace http = velk::socle::http;
using Horloge = std::chrono::steady_clock;

// 1 GiB, that is 1024 MiB: the figures below divide 1024.0 by a time in seconds and must change
// with this size.
constexpr std::uint64_t TAILLE = 1ull << 30;
// The server stops by itself after this long, even if the bench is left hanging.
constexpr auto DUREE_MAX_SERVEUR = std::chrono::minutes(20);

// A plain HTTP server on 127.0.0.1: GET /telecharger sends TAILLE bytes, PUT /deposer reads the
// body and answers with its size.
class Serveur {
public:
    // Routes are registered and the port bound before the listening thread starts, so adresse() is
    // valid once the constructor returns. The wait for the server to run gives up after 10
    // seconds.
    Serveur() {
        bloc_.assign(1 << 20, '\0');
        for (std::size_t i = 0; i < bloc_.size(); ++i) {
            bloc_[i] = static_cast<char>(i * 131 + 7);
        }
        serveur_.Get("/telecharger", [this](const httplib::Request&, httplib::Response& rep) {
            rep.set_content_provider(
                TAILLE, "application/octet-stream",
                [this](std::size_t debut, std::size_t longueur, httplib::DataSink& puits) {
                    // The library calls this again with a new offset until TAILLE bytes are sent,
                    // so a call may send less than asked. Each write stops at the end of the
                    // block: from debut = 1,572,864 the offset in the block is 524,288 and k is
                    // 524,288, and the next call starts on a block boundary.
                    const std::size_t n = std::min(longueur, bloc_.size());
                    const std::size_t decalage = debut % bloc_.size();
                    const std::size_t k = std::min(n, bloc_.size() - decalage);
                    return puits.write(bloc_.data() + decalage, k);
                });
        });
        serveur_.Put("/deposer", [](const httplib::Request&, httplib::Response& rep,
                                    const httplib::ContentReader& lecteur) {
            std::uint64_t total = 0;
            // The body is counted and dropped, so the disk on the receiving side plays no part in
            // the upload times. Returning true asks for the next piece.
            lecteur([&](const char*, std::size_t n) {
                total += n;
                return true;
            });
            rep.set_content(std::to_string(total), "text/plain");
        });
        port_ = serveur_.bind_to_any_port("127.0.0.1");
        fil_ = std::thread([this] { serveur_.listen_after_bind(); });
        // This thread makes the only call to stop(), either when the destructor sets fin_ or when
        // the time limit passes. The predicate covers spurious wakeups and a notification sent
        // before the wait begins.
        garde_ = std::thread([this] {
            std::unique_lock v(verrou_);
            signal_.wait_for(v, DUREE_MAX_SERVEUR, [this] { return fin_; });
            serveur_.stop();
        });
        const auto limite = Horloge::now() + std::chrono::seconds(10);
        while (!serveur_.is_running() && Horloge::now() < limite) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // The order matters: garde_ must wake and stop the server before fil_ can return from
    // listening. Joining fil_ first would block until the time limit.
    ~Serveur() {
        {
            std::lock_guard v(verrou_);
            fin_ = true;
        }
        signal_.notify_all();
        garde_.join();
        fil_.join();
    }
    std::string adresse(const char* chemin) const {
        return "http://127.0.0.1:" + std::to_string(port_) + chemin;
    }

private:
    httplib::Server serveur_;
    std::string bloc_;
    int port_ = 0;
    std::thread fil_;
    std::thread garde_;
    std::mutex verrou_;
    std::condition_variable signal_;
    // Guarded by verrou_. The threads start in the constructor's body, when the members declared
    // after them, this one included, are already initialised.
    bool fin_ = false;
};

// Members are destroyed in reverse order, so the client goes before the server it talks to.
struct Banc {
    Serveur serveur;
    std::filesystem::path dossier;
    std::filesystem::path source;
    std::filesystem::path cible;
    http::Client client;

    // Static because it runs in the initialiser list, before the object is complete. Without a
    // client there is nothing to measure, so a failure ends the process.
    static http::Client nouveau_client() {
        http::OptionsClient options;
        options.agent = "VELKDesktop/banc";
        auto c = http::Client::creer(std::move(options));
        if (!c) {
            std::fprintf(stderr, "client HTTP : %s\n", c.error().c_str());
            std::exit(1);
        }
        return *c;
    }

    Banc() : client(nouveau_client()) {
        std::string modele = (std::filesystem::temp_directory_path() / "velk-banc-XXXXXX").string();
        if (mkdtemp(modele.data()) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        dossier = modele;
        source = dossier / "source.bin";
        cible = dossier / "cible.bin";
        std::ofstream f(source, std::ios::binary);
        std::string bloc(1 << 20, '\0');
        for (std::size_t i = 0; i < bloc.size(); ++i) {
            bloc[i] = static_cast<char>(i * 17 + 3);
        }
        // 1024 blocks of 1 MiB. The division must be exact, since the upload check expects TAILLE
        // bytes; the stream closes when the constructor returns, before any transfer reads the
        // file.
        for (std::uint64_t i = 0; i < TAILLE / bloc.size(); ++i) {
            f.write(bloc.data(), static_cast<std::streamsize>(bloc.size()));
        }
    }
    ~Banc() {
        std::error_code ec;
        std::filesystem::remove_all(dossier, ec);
    }
};

Banc& banc() {
    // Built on first use, so a run that selects neither benchmark starts no server and writes no 1
    // GiB file. Both benchmarks share it and call banc() before their timed part.
    static Banc b;
    return b;
}

// Times of every run, for the medians and the ratios.
std::map<std::string, std::vector<double>> temps;

// Takes a copy, so sorting leaves the caller's run order alone. An empty list gives 0, which
// callers read as "no measure"; an even count gives the upper middle value, 3 for {1, 2, 3, 4}.
double mediane(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

template <class F> double chronometrer(F&& f) {
    const auto debut = Horloge::now();
    f();
    return std::chrono::duration<double>(Horloge::now() - debut).count();
}

// Blocks until curl exits, so its time includes starting the shell and the process. With -f, an
// HTTP error status also makes curl exit with a failure.
bool lancer_curl(const std::string& commande) {
    return std::system(commande.c_str()) == 0;
}

// Each iteration runs curl, then the client, on the same transfer: the load of the machine and
// the state of the page cache weigh alike on both. The iteration time is the client's.
void comparer(benchmark::State& etat, const std::string& sens, const std::string& commande,
              const std::function<bool()>& client) {
    for (auto _ : etat) {
        bool ok = true;
        const double t_curl = chronometrer([&] { ok = lancer_curl(commande); });
        if (!ok) {
            // The library requires leaving the loop after SkipWithError. Times are stored only
            // once both transfers succeed, so the two lists keep the same length.
            etat.SkipWithError("curl a échoué");
            break;
        }
        const double t_client = chronometrer([&] { ok = client(); });
        if (!ok) {
            etat.SkipWithError("transfert du client incomplet");
            break;
        }
        temps[sens + " curl"].push_back(t_curl);
        temps[sens + " client"].push_back(t_client);
        etat.SetIterationTime(t_client);
    }
    // temps is not cleared between calls, so with repetitions these medians cover the runs made so
    // far, not just this call's.
    const double m_client = mediane(temps[sens + " client"]);
    const double m_curl = mediane(temps[sens + " curl"]);
    if (m_client > 0 && m_curl > 0) {
        etat.counters["client_Mio_s"] = 1024.0 / m_client;
        etat.counters["curl_Mio_s"] = 1024.0 / m_curl;
        // Curl's time over the client's equals client throughput over curl's: 0.45 s against 0.50
        // s gives 0.90, and above 1 the client is faster.
        etat.counters["rapport"] = m_curl / m_client;
    }
    etat.SetBytesProcessed(static_cast<std::int64_t>(etat.iterations() * TAILLE));
}

void telechargement(benchmark::State& etat) {
    auto& b = banc();
    const auto commande =
        "curl -s -f -o '" + b.cible.string() + "' '" + b.serveur.adresse("/telecharger") + "'";
    comparer(etat, "telechargement", commande, [&b] {
        http::Requete r;
        r.adresse = b.serveur.adresse("/telecharger");
        r.vers_fichier = http::FichierReponse{b.cible, 0};
        const auto rep = b.client.envoyer_bloquant(std::move(r));
        // rep is tested before it is dereferenced, as the request may have failed. The byte count
        // catches a transfer cut short despite a 200 status.
        return rep && rep->statut == 200 && rep->octets_ecrits == TAILLE;
    });
}

void envoi(benchmark::State& etat) {
    auto& b = banc();
    const auto commande = "curl -s -f -o /dev/null -T '" + b.source.string() + "' '" +
                          b.serveur.adresse("/deposer") + "'";
    comparer(etat, "envoi", commande, [&b] {
        http::Requete r;
        r.methode = "PUT";
        r.adresse = b.serveur.adresse("/deposer");
        r.corps = http::TrancheFichier{b.source, 0, std::nullopt};
        const auto rep = b.client.envoyer_bloquant(std::move(r));
        // The server answers with the number of bytes it read, so this comparison proves that the
        // whole file arrived.
        return rep && rep->statut == 200 && rep->corps == std::to_string(TAILLE);
    });
}

// Five fixed iterations give an odd number of runs and a true middle one. UseManualTime makes the
// library report the time set in comparer, leaving out curl's share of the loop.
BENCHMARK(telechargement)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(envoi)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Exit code: 0 when both directions reach 0.9, 1 when one has no times (failed or filtered
    // out), 2 when one is below 0.9. The last direction to set it wins.
    int code = 0;
    for (const char* sens : {"telechargement", "envoi"}) {
        const double client = mediane(temps[std::string(sens) + " client"]);
        const double curl = mediane(temps[std::string(sens) + " curl"]);
        if (client <= 0 || curl <= 0) {
            code = 1;
            continue;
        }
        // Throughput ratio, client over curl, on the median run of each.
        const double rapport = curl / client;
        std::printf("%s 1 Gio (médianes) : client %.0f Mio/s, curl %.0f Mio/s, rapport %.2f%s\n",
                    sens, 1024.0 / client, 1024.0 / curl, rapport,
                    rapport < 0.9 ? " (sous 0,9)" : "");
        if (rapport < 0.9) {
            code = 2;
        }
    }
    return code;
}
