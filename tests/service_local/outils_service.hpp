/*
 * Ties a child process to the life of an object: starting it prepares the data folder, launches
 * the program and reads its output until the port is known, and the addresses built afterwards use
 * that port. Requests of all kinds end in one libcurl call that fills a reply, to which the other
 * helpers add addresses, headers and tokens. The suite template keeps one service and its folder
 * in statics, and stops the first before removing the second. The free functions read tokens and
 * cookies and create accounts and projects through the same requests.
 */
#pragma once
// Starts the stand-in service as a child process on a free port and talks to it over HTTPS with
// libcurl (which resolves REF.localhost to the loopback address itself), trusting only the
// service's own certificate authority.
//
// Every instance signs with the test program's one authority (written into its data folder
// before its first start): the program's HTTP client reads VELK_CA once per process, and that
// already names this authority.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "soutien/autorite_essai.hpp"
#include "soutien/chemins_essai.hpp"
#include "soutien/dossier_temporaire.hpp"

namespace velk::essais {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Changes ASCII letters alone, whatever the locale, which suits header names; the bytes of
// accented letters pass untouched.
inline std::string en_minuscules(std::string t) {
    for (auto& c : t)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return t;
}

// Unpadded URL-safe base64, the form of tokens and of the sign-in cookie.
inline std::optional<std::string> base64url(std::string_view t) {
    std::string sortie;
    // Older bits are pushed out at the top of the accumulator. That does no harm, since fewer than
    // eight unread bits remain at the bottom after each character.
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : t) {
        int v = -1;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '-')
            v = 62;
        else if (c == '_')
            v = 63;
        else
            return std::nullopt;
        // Six bits per character. For "QQ", Q is 16: 16, then 16 * 64 + 16 = 1040 with 12 bits
        // held; shifting right by 4 gives 65, the letter "A".
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            sortie += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    // Fewer than eight bits may be left and are dropped. An "=" is refused above like other
    // foreign characters, and empty text gives an empty string.
    return sortie;
}

// The inverse of base64url: "A" gives "QQ", without "=" at the end.
inline std::string en_base64url(std::string_view o) {
    static constexpr char A[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string s;
    std::uint32_t acc = 0;
    int bits = 0;
    // Unsigned, because a negative char would fill the upper bits of the accumulator with ones.
    for (unsigned char c : o) {
        acc = (acc << 8) | c;
        bits += 8;
        // A loop, since five bits may be waiting when eight arrive: 13 bits make two characters.
        while (bits >= 6) {
            bits -= 6;
            s += A[(acc >> bits) & 63];
        }
    }
    // The last bits are filled up with zeros on the right. For "A" two bits are left, and 65
    // shifted left by 4, masked with 63, is 16, again "Q".
    if (bits > 0)
        s += A[(acc << (6 - bits)) & 63];
    return s;
}

// Reads the middle part of a dotted token, "b" in "a.b.c", without checking the signature. Text
// that cannot be decoded or parsed gives a discarded JSON value and no exception.
inline json charge_du_jeton(const std::string& jeton) {
    const auto a = jeton.find('.');
    const auto b = jeton.find('.', a + 1);
    return json::parse(base64url(jeton.substr(a + 1, b - a - 1)).value_or(""), nullptr, false);
}

// Percent-encodes byte by byte for form fields and addresses: a space becomes %20 and "é" becomes
// %C3%A9. The loop takes unsigned bytes because isalnum is undefined for negative values.
inline std::string encoder(std::string_view t) {
    std::string s;
    for (unsigned char c : t) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
            s += static_cast<char>(c);
        else
            s += fmt::format("%{:02X}", c);
    }
    return s;
}

// What came back from one request. Without an HTTP answer `statut` stays 0 and `transport` says
// why, so a failed connection is told by these and not by an exception.
struct Reponse {
    long statut = 0;
    // A multimap, because a header such as Set-Cookie may come several times.
    std::multimap<std::string, std::string> entetes; // names in lower case
    std::string corps;
    CURLcode transport = CURLE_OK;

    // A body that is not JSON gives a discarded value, to be tested with is_discarded().
    json js() const { return json::parse(corps, nullptr, false); }
    // Returns one value, or an empty string when the header is missing; use `tous` for a header
    // that may be repeated.
    std::string entete(const std::string& nom) const {
        const auto it = entetes.find(en_minuscules(nom));
        return it == entetes.end() ? std::string() : it->second;
    }
    // The values keep the order in which they arrived.
    std::vector<std::string> tous(const std::string& nom) const {
        std::vector<std::string> v;
        const auto [debut, fin] = entetes.equal_range(en_minuscules(nom));
        for (auto it = debut; it != fin; ++it)
            v.push_back(it->second);
        return v;
    }
    // name -> value of the Set-Cookie headers (attributes left out)
    std::map<std::string, std::string> cookies() const {
        std::map<std::string, std::string> c;
        for (const auto& v : tous("set-cookie")) {
            const auto egal = v.find('=');
            const auto fin = v.find(';');
            // For "a=b; Path=/" the signs are at 1 and 3, which gives "a" and "b". Without a
            // semicolon the value runs to the end. A later cookie of the same name replaces the
            // earlier one, and empty values are kept.
            c[v.substr(0, egal)] = v.substr(egal + 1, fin - egal - 1);
        }
        return c;
    }
};

// Filled by position in the calls below and in tests, so the order of the fields must not change.
// When both are set, `fichier` is sent and `corps` is ignored.
struct Requete {
    std::string methode = "GET";
    std::string url;
    std::vector<std::string> entetes;
    std::optional<std::string> corps;
    std::optional<fs::path> fichier; // a body streamed from disk
};

// Owns the child process and the pipe from its output, so it cannot be copied. The constructor
// returns once the service has announced its port, and the destructor stops it.
class ServiceLocal {
public:
    // `semer` false leaves the data folder without the test authority, so that the service makes
    // its own at its first start.
    explicit ServiceLocal(fs::path donnees, std::vector<std::string> options = {"--controle"},
                          bool semer = true)
        : donnees_(std::move(donnees)), options_(std::move(options)), semer_(semer) {
        demarrer();
    }
    ~ServiceLocal() { arreter(); }
    ServiceLocal(const ServiceLocal&) = delete;
    ServiceLocal& operator=(const ServiceLocal&) = delete;

    // `port` 0 takes a free one.
    void demarrer(int port = 0) {
        fs::create_directories(donnees_);
        // Done before the fork, so that the service finds the authority at its start and does not
        // make its own.
        semer_autorite();
        int tube[2];
        // Close-on-exec keeps both ends out of other programs the tests start. The copy that dup2
        // puts on the child's standard output does not have the flag and survives execv.
        if (pipe2(tube, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        std::vector<std::string> args{VELK_SERVICE_LOCAL, "--port", std::to_string(port),
                                      "--donnees", donnees_.string()};
        args.insert(args.end(), options_.begin(), options_.end());
        // Beside the data folder, not in it, and opened for appending, so the log goes on across
        // restarts.
        const auto journal = (donnees_.parent_path() / "service-local.log").string();
        pid_ = fork();
        if (pid_ == 0) {
            dup2(tube[1], STDOUT_FILENO);
            const int fd = open(journal.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (fd >= 0)
                dup2(fd, STDERR_FILENO);
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // _exit and not exit: the child is a copy of the test program and must not run its
            // exit handlers or flush its buffers a second time.
            _exit(127);
        }
        // With this end still open here, the pipe would not report its end if the child died, and
        // the wait would last until the limit.
        close(tube[1]);
        sortie_ = tube[0];
        lignes_.clear();
        // Back to 0, so that a restart waits for the new announcement and does not take the
        // earlier port for it.
        port_ = 0;
        // The service announces its port once it listens; with the sanitizers it starts slowly.
        const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::string tampon;
        while (port_ == 0) {
            const auto reste = std::chrono::duration_cast<std::chrono::milliseconds>(
                limite - std::chrono::steady_clock::now());
            if (reste.count() <= 0)
                throw std::runtime_error("service-local n'a pas annoncé son port");
            pollfd p{sortie_, POLLIN, 0};
            // On a timeout or an interrupted call the loop turns again and works out what is left
            // of the 60 seconds.
            if (poll(&p, 1, static_cast<int>(reste.count())) <= 0)
                continue;
            char c[256];
            const auto n = read(sortie_, c, sizeof c);
            // The end of the output before a port means that the child has gone, for instance with
            // 127 when execv failed.
            if (n <= 0)
                throw std::runtime_error("service-local s'est arrêté au démarrage : voir " +
                                         journal);
            tampon.append(c, static_cast<std::size_t>(n));
            std::size_t fin;
            // A read may stop in the middle of a line: "por" then "t 8443\n" is joined in
            // `tampon`, and an unfinished end stays there for the next read.
            while ((fin = tampon.find('\n')) != std::string::npos) {
                lignes_.push_back(tampon.substr(0, fin));
                tampon.erase(0, fin + 1);
                // The prefix is 16 characters long. It cannot be mistaken for "port ", whose fifth
                // character is a space and not a hyphen. The loop ends with the plain port, so
                // this line has to come before it or in the same read.
                if (lignes_.back().starts_with("port-temps-reel "))
                    port_temps_reel_ = std::stoi(lignes_.back().substr(16));
                if (lignes_.back().starts_with("port "))
                    port_ = std::stoi(lignes_.back().substr(5));
            }
        }
        ac_ = donnees_ / "ac.pem";
    }

    // Can be called again without effect, as happens when a test stops the service and the
    // destructor follows.
    void arreter() {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        int etat = 0;
        // Asks politely first, then looks every 10 ms for up to 20 seconds before killing. waitpid
        // also removes the ended child from the process table.
        while (waitpid(pid_, &etat, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > limite) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &etat, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Kept for fin_propre: a service that had to be killed ended by a signal, so it does not
        // pass for a clean stop.
        statut_fin_ = etat;
        pid_ = -1;
        // Closed after the child has ended; closed sooner, a last line written by the service
        // would meet a broken pipe.
        close(sortie_);
    }

    // Stopped and started again on the same data folder and the same port, as a service that
    // restarts under its clients.
    void redemarrer() {
        // Addresses already held by clients stay valid, since the same port is asked for again.
        const int port = port_;
        arreter();
        demarrer(port);
    }

    int statut_fin() const { return statut_fin_; }
    // Stopped by SIGTERM, it must exit with 0: the sanitizers' reports and leaks change that.
    bool fin_propre() const { return WIFEXITED(statut_fin_) && WEXITSTATUS(statut_fin_) == 0; }
    std::string journal() const {
        // Holds what the service wrote to its error output, as its standard output goes to the
        // pipe. A log that cannot be opened gives an empty string.
        std::FILE* f = std::fopen((donnees_.parent_path() / "service-local.log").c_str(), "rb");
        if (!f)
            return {};
        std::string t;
        char tampon[4096];
        std::size_t n;
        while ((n = std::fread(tampon, 1, sizeof tampon, f)) > 0)
            t.append(tampon, n);
        std::fclose(f);
        // Keeps the last 20000 bytes: of a log of 25000, the first 5000 are left out.
        return t.size() > 20000 ? t.substr(t.size() - 20000) : t;
    }
    // The lines read while starting; reading stops once the port is known.
    const std::vector<std::string>& lignes() const { return lignes_; }
    int port() const { return port_; }
    // The realtime service's port (its own TLS WebSocket endpoint).
    int port_temps_reel() const { return port_temps_reel_; }
    // The web site's address. `base` gives the REST side, under another host name on the same
    // port.
    std::string site(const std::string& chemin = "") const {
        return fmt::format("https://localhost:{}{}", port_, chemin);
    }
    std::string base(const std::string& chemin = "") const {
        return fmt::format("https://velklocal.localhost:{}{}", port_, chemin);
    }

    // Makes a fresh handle for each request, so no cookie or connection passes from one to the
    // next. An HTTP error is returned like another reply; the caller looks at the status.
    Reponse envoyer(const Requete& r) const {
        CURL* c = curl_easy_init();
        Reponse rep;
        curl_easy_setopt(c, CURLOPT_URL, r.url.c_str());
        curl_easy_setopt(c, CURLOPT_CAINFO, ac_.c_str());
        // Keeps libcurl from using signals for its timeouts, which does not go well with several
        // threads.
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_TIMEOUT, 120L);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &ServiceLocal::ecrire);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &rep.corps);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &ServiceLocal::entete);
        // The header callback gets the whole reply, to fill its map, while the body callback above
        // gets just the string.
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &rep);
        curl_slist* liste = nullptr;
        for (const auto& e : r.entetes)
            liste = curl_slist_append(liste, e.c_str());
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, liste);
        FILE* f = nullptr;
        if (r.fichier) {
            f = std::fopen(r.fichier->c_str(), "rb");
            const auto taille = static_cast<curl_off_t>(fs::file_size(*r.fichier));
            // No read callback is set, so libcurl reads the body with fread from this file.
            curl_easy_setopt(c, CURLOPT_READDATA, f);
            if (r.methode == "PUT") {
                // UPLOAD already makes the request a PUT. The other methods go through POST, with
                // the verb replaced.
                curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
                curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, taille);
            } else {
                curl_easy_setopt(c, CURLOPT_POST, 1L);
                curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, taille);
                curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.methode.c_str());
            }
        } else if (r.corps) {
            // libcurl does not copy this body, so `r` must live until the transfer is over. With
            // the size given, the body may contain zero bytes.
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.corps->data());
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(r.corps->size()));
            // POSTFIELDS makes the request a POST; this puts back the verb asked for, such as
            // PATCH.
            curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.methode.c_str());
        } else if (r.methode != "GET") {
            curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.methode.c_str());
        }
        rep.transport = curl_easy_perform(c);
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &rep.statut);
        if (f)
            std::fclose(f);
        // Freed after the transfer, because libcurl keeps using the list until then.
        curl_slist_free_all(liste);
        curl_easy_cleanup(c);
        return rep;
    }

    Reponse get(const std::string& url, std::vector<std::string> entetes = {}) const {
        return envoyer({"GET", url, std::move(entetes), std::nullopt, std::nullopt});
    }
    Reponse json_vers(const std::string& methode, const std::string& url, const json& corps,
                      std::vector<std::string> entetes = {}) const {
        entetes.push_back("Content-Type: application/json");
        return envoyer({methode, url, std::move(entetes), corps.dump(), std::nullopt});
    }

    // The control route; fails the caller loudly when it refuses.
    json controle(const std::string& methode, const std::string& chemin,
                  const json& corps = json::object()) const {
        const auto r = json_vers(methode, site("/_controle/" + chemin), corps);
        // A connection that failed has status 0 and throws here too. A successful reply without a
        // body gives a discarded value, which callers such as a DELETE can ignore.
        if (r.statut < 200 || r.statut > 299)
            throw std::runtime_error(fmt::format("contrôle {} : {} {}", chemin, r.statut, r.corps));
        return r.js();
    }
    json creer_utilisateur(const std::string& email, const json& en_plus = json::object()) const {
        json corps = {{"email", email}, {"mot_de_passe", "secret-123"}};
        // Merged over the defaults, so `en_plus` can replace the password as well as add fields.
        corps.update(en_plus);
        return controle("POST", "utilisateurs", corps);
    }
    std::string jeton(const std::string& utilisateur, std::optional<long> duree = {}) const {
        json corps = {{"utilisateur", utilisateur}};
        // Without a duration the field is left out, not sent as null, and the service's own choice
        // applies.
        if (duree)
            corps["duree"] = *duree;
        return controle("POST", "jetons", corps)["access_token"];
    }
    std::string cle_anon() const {
        return get(site("/api/config-bureau")).js()["anonKey"].get<std::string>();
    }
    // A REST or RPC call as the program makes it: public key and bearer token.
    Reponse rest(const std::string& methode, const std::string& chemin, const std::string& jeton,
                 const std::optional<json>& corps = std::nullopt,
                 std::vector<std::string> entetes = {}) const {
        entetes.push_back("apikey: " + cle_anon_());
        // An empty token sends the public key alone, as for a visitor who is not signed in.
        if (!jeton.empty())
            entetes.push_back("Authorization: Bearer " + jeton);
        // An absent body differs from a JSON null: the first sends no body and no content type,
        // the second sends "null".
        if (corps)
            return json_vers(methode, base("/rest/v1/" + chemin), *corps, std::move(entetes));
        return envoyer(
            {methode, base("/rest/v1/" + chemin), std::move(entetes), std::nullopt, std::nullopt});
    }

private:
    void semer_autorite() const {
        if (!semer_)
            return;
        const auto& ac = soutien::AutoriteEssai::principale();
        // Either file being there is enough to leave both alone, so a restart keeps its authority
        // and a key is not paired with a foreign certificate.
        if (fs::exists(donnees_ / "ac.pem") || fs::exists(donnees_ / "ac-cle.pem"))
            return;
        std::FILE* f = std::fopen((donnees_ / "ac-cle.pem").c_str(), "wb");
        if (!f)
            throw std::runtime_error("ac-cle.pem");
        const auto cle = ac.cle_pem();
        std::fwrite(cle.data(), 1, cle.size(), f);
        std::fclose(f);
        f = std::fopen((donnees_ / "ac.pem").c_str(), "wb");
        if (!f)
            throw std::runtime_error("ac.pem");
        std::fwrite(ac.pem().data(), 1, ac.pem().size(), f);
        std::fclose(f);
    }
    // Asks the service for the key at first use and keeps it, which saves a request before each
    // REST call.
    const std::string& cle_anon_() const {
        if (cle_.empty())
            cle_ = cle_anon();
        return cle_;
    }
    // libcurl may deliver a body in several pieces, hence the append. Returning another number
    // than was received would make it abort the transfer.
    static size_t ecrire(char* d, size_t t, size_t n, void* u) {
        static_cast<std::string*>(u)->append(d, t * n);
        return t * n;
    }
    // Called once for each header line, with text that has no closing zero. The status line and
    // the final blank line have no colon and are skipped. The first colon splits, so a value may
    // contain others.
    static size_t entete(char* d, size_t t, size_t n, void* u) {
        std::string ligne(d, t * n);
        const auto deux_points = ligne.find(':');
        if (deux_points != std::string::npos) {
            auto valeur = ligne.substr(deux_points + 1);
            while (!valeur.empty() && (valeur.front() == ' '))
                valeur.erase(0, 1);
            while (!valeur.empty() && (valeur.back() == '\r' || valeur.back() == '\n'))
                valeur.pop_back();
            static_cast<Reponse*>(u)->entetes.emplace(en_minuscules(ligne.substr(0, deux_points)),
                                                      valeur);
        }
        return t * n;
    }

    fs::path donnees_;
    std::vector<std::string> options_;
    bool semer_ = true;
    // -1 when no child is running, which is what makes a second stop harmless.
    pid_t pid_ = -1;
    int sortie_ = -1;
    int port_ = 0;
    int port_temps_reel_ = 0;
    int statut_fin_ = 0;
    fs::path ac_;
    std::vector<std::string> lignes_;
    mutable std::string cle_;
};

// One service for a whole suite: started before its first test, stopped after its last, which
// must end it cleanly. `Suite` is the suite itself, so that every suite has a service of its own.
template <class Suite> class SuiteServiceLocal : public ::testing::Test {
protected:
    // A suite that needs other options calls this from its own SetUpTestSuite, which then hides
    // the one below.
    static void demarrer_service(std::vector<std::string> options = {"--controle"}) {
        dossier_ = std::make_unique<soutien::DossierTemporaire>();
        service_ =
            std::make_unique<ServiceLocal>(dossier_->chemin() / "donnees", std::move(options));
    }
    static void SetUpTestSuite() { demarrer_service(); }
    static void TearDownTestSuite() {
        // Stopped explicitly, because the exit status is known only after the stop and the
        // destructor would report nothing.
        service_->arreter();
        if (!service_->fin_propre())
            ADD_FAILURE() << "service-local ne s'est pas arrêté proprement :\n"
                          << service_->journal();
        // The service goes before its folder; the log printed above is in that folder too.
        service_.reset();
        dossier_.reset();
    }
    static const ServiceLocal& s() { return *service_; }

    // Statics of a template exist once per argument, so giving each suite its own class as `Suite`
    // keeps their services apart.
    static inline std::unique_ptr<soutien::DossierTemporaire> dossier_;
    static inline std::unique_ptr<ServiceLocal> service_;
};

} // namespace velk::essais

namespace velk::essais {

struct Compte {
    std::string id;
    std::string org; // the personal activity
    std::string jeton;
};

inline Compte nouveau_compte(const ServiceLocal& s, const std::string& email,
                             const json& en_plus = json::object()) {
    const auto u = s.creer_utilisateur(email, en_plus);
    return Compte{u["id"], u["org"], s.jeton(u["id"])};
}

// Uses the public route with the account's own token, not the control route, so it goes through
// the service's usual checks. Without `org` the project goes to the personal activity.
inline std::string nouveau_projet(const ServiceLocal& s, const Compte& c, const std::string& titre,
                                  std::optional<std::string> org = std::nullopt) {
    const auto r = s.json_vers("POST", s.site("/api/projet"),
                               {{"titre", titre}, {"orgId", org.value_or(c.org)}},
                               {"Authorization: Bearer " + c.jeton});
    if (r.statut != 201 && r.statut != 200)
        throw std::runtime_error("projet non créé : " + r.corps);
    return r.js()["id"];
}

// The session JSON held by the sign-in cookie of a reply, joining ".0", ".1" ... chunks.
inline json session_du_cookie(const std::map<std::string, std::string>& cookies,
                              const std::string& nom = "sb-velklocal-auth-token") {
    std::string valeur;
    if (const auto it = cookies.find(nom); it != cookies.end() && !it->second.empty())
        valeur = it->second;
    else
        for (int n = 0; cookies.contains(fmt::format("{}.{}", nom, n)); ++n)
            valeur += cookies.at(fmt::format("{}.{}", nom, n));
    // A missing cookie or prefix gives JSON null, whereas a value that has the prefix but cannot
    // be parsed gives a discarded one.
    if (!valeur.starts_with("base64-"))
        return nullptr;
    return json::parse(base64url(valeur.substr(7)).value_or(""), nullptr, false);
}

inline std::string en_cookie(const std::map<std::string, std::string>& cookies) {
    std::string s;
    for (const auto& [nom, valeur] : cookies)
        if (!valeur.empty())
            s += (s.empty() ? "" : "; ") + nom + "=" + valeur;
    return "Cookie: " + s;
}

} // namespace velk::essais
