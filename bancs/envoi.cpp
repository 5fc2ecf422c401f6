// Upload of one large file through the upload queue (worker, chunked road, attachment) to a
// local HTTPS server that writes what it gets to disk, against `curl -T` of the same file to the
// same server in the same run. Prints both throughputs, their ratio and the peak memory of the
// process after a small and after the large upload (it must not grow with the file's size).
//
// Arguments: the file to send, the small file, the server's certificate and key (PEM, for
// localhost and abc.localhost), the folder where the server writes and the program's data folder
// (on the disk the user's state would be on; the server's folder may be elsewhere). The
// certificate's authority must be named by VELK_CA. Run through bancs/envoi.sh.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
// The HTTPS server of cpp-httplib, linked with the OpenSSL the program already uses.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "envois/envois.hpp"
#include "envois/envois_travailleur.hpp"
#include "interface/acces.hpp"
#include "mesures.hpp"
#include "noyau/appli.hpp"
#include "plateforme/essai/coquille_essai.hpp"
#include "service/config.hpp"
#include "socle/runtime.hpp"

namespace {

using nlohmann::json;
using Horloge = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Bytes received, written to one file at an offset in blocks of 256 KiB: the library hands the
// body over 4 KiB at a time, and one system call per 4 KiB would make the server the bottleneck.
// Both of the server's upload routes write through it, so that neither side is favoured.
class Ecriture {
public:
    Ecriture(int fd, std::uint64_t position) : fd_(fd), position_(position) {
        tampon_.reserve(TAILLE_TAMPON);
    }
    ~Ecriture() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Ecriture(const Ecriture&) = delete;
    Ecriture& operator=(const Ecriture&) = delete;

    bool ajouter(const char* octets, std::size_t longueur) {
        if (fd_ < 0) {
            return false;
        }
        recu_ += longueur;
        tampon_.append(octets, longueur);
        return tampon_.size() < TAILLE_TAMPON || vider();
    }
    // The bytes received, once all are on disk.
    std::optional<std::uint64_t> finir() {
        if (fd_ < 0 || !vider() || ::close(std::exchange(fd_, -1)) != 0) {
            return std::nullopt;
        }
        return recu_;
    }

private:
    static constexpr std::size_t TAILLE_TAMPON = 262'144;

    bool vider() {
        std::size_t fait = 0;
        while (fait < tampon_.size()) {
            const auto n = ::pwrite(fd_, tampon_.data() + fait, tampon_.size() - fait,
                                    static_cast<off_t>(position_));
            if (n <= 0) {
                return false;
            }
            fait += static_cast<std::size_t>(n);
            position_ += static_cast<std::uint64_t>(n);
        }
        tampon_.clear();
        return true;
    }

    int fd_;
    std::uint64_t position_;
    std::uint64_t recu_ = 0;
    std::string tampon_;
};

// The upload side of the service, storing chunks with pwrite into one file per upload.
class Serveur {
public:
    Serveur(const std::string& certificat, const std::string& cle, fs::path dossier)
        : serveur_(certificat.c_str(), cle.c_str()), dossier_(std::move(dossier)) {
        serveur_.Post("/rest/v1/rpc/depot_autorise", [](const auto&, auto& r) {
            r.set_content(R"({"ok":true})", "application/json");
        });
        serveur_.Post("/rest/v1/rpc/register_file", [](const auto&, auto& r) {
            r.set_content(R"({"id":"fichier"})", "application/json");
        });
        serveur_.Post("/api/depot-morceaux", [this](const httplib::Request& q, auto& r) {
            r.set_content(route(json::parse(q.body)).dump(), "application/json");
        });
        serveur_.Put(R"(/r2/([0-9]+)/([0-9]+))", [this](const httplib::Request& q,
                                                        httplib::Response& r,
                                                        const httplib::ContentReader& lecteur) {
            const auto id = q.matches[1].str();
            const auto n = std::stoull(q.matches[2].str());
            Ecriture ecriture(::open((dossier_ / id).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600),
                              (n - 1) * TAILLE_MORCEAU);
            lecteur([&](const char* d, std::size_t l) { return ecriture.ajouter(d, l); });
            const auto recu = ecriture.finir();
            if (!recu) {
                r.status = 500;
                return;
            }
            std::lock_guard v(verrou_);
            morceaux_[id][n] = *recu;
            r.status = 200;
        });
        // What curl sends, streamed to disk the same way.
        serveur_.Put("/brut", [this](const httplib::Request&, httplib::Response& r,
                                     const httplib::ContentReader& lecteur) {
            Ecriture ecriture(
                ::open((dossier_ / "brut").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600),
                0);
            lecteur([&](const char* d, std::size_t l) { return ecriture.ajouter(d, l); });
            r.status = ecriture.finir() ? 200 : 500;
        });
        // A storage keeps its connections and answers at once, as any real one does; the
        // library's defaults (a new connection every 5 requests, Nagle on the replies) would
        // charge the chunked road for what curl's single request never meets.
        serveur_.set_keep_alive_max_count(1'000'000);
        serveur_.set_tcp_nodelay(true);
        port_ = serveur_.bind_to_any_port("127.0.0.1");
        fil_ = std::thread([this] { serveur_.listen_after_bind(); });
        while (!serveur_.is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~Serveur() {
        serveur_.stop();
        fil_.join();
    }
    int port() const { return port_; }
    // Removes what the uploads so far have written (each upload has a name of its own).
    void effacer_recus() {
        std::lock_guard v(verrou_);
        std::error_code ec;
        fs::remove(dossier_ / "brut", ec);
        for (const auto& [id, morceaux] : morceaux_) {
            fs::remove(dossier_ / id, ec);
        }
    }

    static constexpr std::uint64_t TAILLE_MORCEAU = 8'388'608;

private:
    json route(const json& q) {
        std::lock_guard v(verrou_);
        const std::string action = q.at("action");
        if (action == "ouvrir") {
            const auto id = std::to_string(++suivant_);
            return {{"chemin", "r2/" + id}, {"envoiId", id}, {"tailleMorceau", TAILLE_MORCEAU}};
        }
        const std::string id = q.at("envoiId");
        if (action == "recus") {
            json recus = json::array();
            for (const auto& [n, o] : morceaux_[id]) {
                recus.push_back({{"numero", n}, {"octets", o}});
            }
            return {{"recus", recus}};
        }
        if (action == "morceaux") {
            json urls = json::array();
            for (const auto& n : q.at("numeros")) {
                urls.push_back({{"numero", n},
                                {"url", fmt::format("https://localhost:{}/r2/{}/{}", port_, id,
                                                    n.get<std::uint64_t>())}});
            }
            return {{"urls", urls}};
        }
        std::uint64_t total = 0;
        for (const auto& [n, o] : morceaux_[id]) {
            total += o;
        }
        return {{"octets", total}, {"chemin", "r2/" + id}};
    }

    httplib::SSLServer serveur_;
    fs::path dossier_;
    int port_ = 0;
    std::thread fil_;
    std::mutex verrou_;
    std::uint64_t suivant_ = 0;
    std::map<std::string, std::map<std::uint64_t, std::uint64_t>> morceaux_;
};

double mediane(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const auto n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Sends one file through the queue; seconds, or a negative value on failure.
double par_la_file(velk::app::Appli& appli, const fs::path& fichier) {
    namespace envois = velk::envois;
    {
        auto& file = appli.etat<envois::File>();
        std::lock_guard v(file.verrou);
        file.taches.clear();
    }
    const auto debut = Horloge::now();
    if (envois::ajouter(appli, {fichier}, "projet", "Projet") != 1) {
        return -1;
    }
    for (;;) {
        {
            auto& file = appli.etat<envois::File>();
            std::lock_guard v(file.verrou);
            const auto etat = file.taches.at(0).etat;
            if (etat == envois::EtatTache::fait) {
                break;
            }
            if (etat == envois::EtatTache::echec) {
                std::fprintf(stderr, "échec : %s\n", file.taches[0].message.value_or("").c_str());
                return -1;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::chrono::duration<double>(Horloge::now() - debut).count();
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage : %s FICHIER PETIT CERTIFICAT CLE RECUS DONNEES\n", argv[0]);
        return 2;
    }
    const fs::path fichier = argv[1];
    const fs::path petit = argv[2];
    const fs::path recus = argv[5];
    const fs::path donnees = argv[6];
    Serveur serveur(argv[3], argv[4], recus);
    const auto site = fmt::format("https://localhost:{}", serveur.port());

    velk::plateforme::essai::CoquilleEssai coquille;
    velk::app::Reglages reglages = velk::app::Reglages::depuis_construction();
    reglages.adresse_site = site;
    reglages.domaine_base = fmt::format("localhost:{}", serveur.port());
    velk::app::Appli appli(coquille, donnees, reglages);
    velk::plateforme::ReglagesFenetre fenetre;
    fenetre.etiquette = std::string(velk::acces::FENETRE_PRINCIPALE);
    (void)coquille.creer_fenetre(fenetre);
    const auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count() +
                     86'400;
    const auto jeton = velk::bancs::base64_url(R"({"alg":"HS256"})") + "." +
                       velk::bancs::base64_url(json{{"exp", exp}, {"sub", "u"}}.dump()) + ".s";
    velk::plateforme::Cookie cookie;
    cookie.nom = "sb-abc-auth-token";
    cookie.valeur = "base64-" + velk::bancs::base64_url(json{{"access_token", jeton}}.dump());
    cookie.domaine = "localhost";
    coquille.ajouter_cookie(cookie);
    appli.etat<velk::config::Cle>().paire = velk::config::CleGardee{"abc", "cle"};

    velk::socle::Runtime::Options options;
    options.nom = "banc-envoi";
    options.fils = 2;
    velk::socle::Runtime runtime(options);
    runtime.lancer(velk::envois::travailleur(appli));

    // A small upload first: the peak memory it leaves is the reference for the large one.
    if (par_la_file(appli, petit) < 0) {
        return 1;
    }
    const long pic_petit = velk::bancs::pic_memoire_kio();

    const auto commande = fmt::format("curl -s -f -o /dev/null --cacert '{}' -T '{}' '{}/brut'",
                                      std::getenv("VELK_CA"), fichier.string(), site);
    // The two take turns, TOURS runs each (5 unless said), so that a burst of load on a shared
    // machine falls on both alike; the medians count.
    const char* tours_texte = std::getenv("TOURS");
    const int tours = std::max(1, tours_texte != nullptr ? std::atoi(tours_texte) : 5);
    std::vector<double> temps_curl;
    std::vector<double> temps_file;
    // Which one goes first changes every run: the first after a quiet disk and the second after
    // the other's deletion are not alike.
    auto par_curl = [&]() -> bool {
        // Each timed upload starts from a disk up to date: otherwise the one that runs second
        // would pay for the writeback of what the first one (and the creation of the files) left
        // in memory, every sync of the queue file with it.
        velk::bancs::vider_disque(recus);
        velk::bancs::vider_disque(donnees);
        const auto debut_curl = Horloge::now();
        if (std::system(commande.c_str()) != 0) {
            std::fprintf(stderr, "curl a échoué\n");
            return false;
        }
        temps_curl.push_back(std::chrono::duration<double>(Horloge::now() - debut_curl).count());
        // What was received is no longer needed: its pages would only weigh on the next upload.
        serveur.effacer_recus();
        return true;
    };
    auto par_la_file_seule = [&]() -> bool {
        velk::bancs::vider_disque(recus);
        velk::bancs::vider_disque(donnees);
        const double t = par_la_file(appli, fichier);
        if (t < 0) {
            return false;
        }
        temps_file.push_back(t);
        serveur.effacer_recus();
        return true;
    };
    for (int tour = 0; tour < tours; ++tour) {
        const bool curl_d_abord = tour % 2 == 0;
        if (!(curl_d_abord ? par_curl() && par_la_file_seule()
                           : par_la_file_seule() && par_curl())) {
            return 1;
        }
        std::fprintf(stderr, "tour %d (%s d'abord) : file %.2f s, curl -T %.2f s, rapport %.2f\n",
                     tour + 1, curl_d_abord ? "curl" : "file", temps_file.back(), temps_curl.back(),
                     temps_curl.back() / temps_file.back());
    }
    const double t_curl = mediane(temps_curl);
    const double t_file = mediane(temps_file);
    const long pic_grand = velk::bancs::pic_memoire_kio();
    const double mio = static_cast<double>(fs::file_size(fichier)) / (1024.0 * 1024.0);
    std::printf("envoi de %.0f Mio (médianes de %d tours alternés) : file %.0f Mio/s, curl -T %.0f "
                "Mio/s, rapport %.2f (cible >= 0.90 : %s)\n",
                mio, tours, mio / t_file, mio / t_curl, t_curl / t_file,
                t_curl / t_file >= 0.9 ? "atteinte" : "MANQUÉE");
    std::printf("pic de mémoire du processus : %ld Kio après %.0f Mio, %ld Kio après %.0f Mio\n",
                pic_petit, static_cast<double>(fs::file_size(petit)) / (1024.0 * 1024.0), pic_grand,
                mio);
    return 0;
}
