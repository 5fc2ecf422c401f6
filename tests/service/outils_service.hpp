#pragma once
// Shared helpers of the service access tests: tokens and sign-in cookies as the site writes
// them, an application over the headless shell with its main window, and the driving of tasks
// under hand-moved time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "interface/acces.hpp"
#include "service/session.hpp"
#include "socle/horloge.hpp"
#include "socle/runtime.hpp"
#include "soutien/appli_essai.hpp"
#include "soutien/attendre.hpp"

namespace velk::essais_service {

using namespace std::chrono_literals;

inline std::string base64_url(std::string_view octets) {
    static constexpr std::string_view SIGNES =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string sortie;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : octets) {
        acc = (acc << 8) | static_cast<unsigned char>(c);
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            sortie.push_back(SIGNES[(acc >> bits) & 0x3F]);
        }
    }
    if (bits > 0) {
        sortie.push_back(SIGNES[(acc << (6 - bits)) & 0x3F]);
    }
    return sortie;
}

// Standard alphabet with canonical "=" padding.
inline std::string base64_standard(std::string_view octets) {
    std::string s = base64_url(octets);
    for (char& c : s) {
        c = c == '-' ? '+' : c == '_' ? '/' : c;
    }
    while (s.size() % 4 != 0) {
        s.push_back('=');
    }
    return s;
}

// A JWT with these claims (the signature is never checked by the program).
inline std::string jeton(const nlohmann::json& revendications) {
    return base64_url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64_url(revendications.dump()) +
           ".signature";
}

inline std::int64_t secondes_mur() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               socle::horloge::mur().time_since_epoch())
        .count();
}

// A token that ends `restantes` seconds from the wall clock's now.
inline std::string jeton_pour(std::int64_t restantes) {
    return jeton({{"exp", secondes_mur() + restantes}, {"sub", "u-1"}});
}

// The session JSON of the site's library, as the value of its cookie ("base64-" form).
inline std::string valeur_session(const std::string& jeton_acces,
                                  const std::string& courriel = "ana@velk.test") {
    nlohmann::json s = {{"access_token", jeton_acces},
                        {"user", {{"id", "u-1"}, {"email", courriel}}}};
    return "base64-" + base64_url(s.dump());
}

inline plateforme::Cookie cookie(std::string nom, std::string valeur,
                                 std::string domaine = "velk.test") {
    plateforme::Cookie c;
    c.nom = std::move(nom);
    c.valeur = std::move(valeur);
    c.domaine = std::move(domaine);
    return c;
}

inline const std::string HOTE = "velk.test";

inline soutien::OptionsAppliEssai options_site(std::string adresse = "https://velk.test") {
    soutien::OptionsAppliEssai options;
    options.reglages.adresse_site = std::move(adresse);
    return options;
}

// An application over the headless shell whose main window exists.
struct AppliService : soutien::AppliEssai {
    explicit AppliService(soutien::OptionsAppliEssai options = options_site())
        : soutien::AppliEssai(std::move(options)) {
        plateforme::ReglagesFenetre r;
        r.etiquette = std::string(acces::FENETRE_PRINCIPALE);
        // In the background, as while the program works for the user.
        r.prendre_focus = false;
        (void)coquille.creer_fenetre(r);
    }

    // The user signed in with a token that ends `restantes` seconds from now.
    void connecter(std::int64_t restantes, const std::string& courriel = "ana@velk.test") {
        coquille.ajouter_cookie(
            cookie("sb-abc-auth-token", valeur_session(jeton_pour(restantes), courriel)));
    }
    // The site dropped the session (what is left does not read as one).
    void deconnecter() { coquille.ajouter_cookie(cookie("sb-abc-auth-token", "")); }

    void regler_focus(bool focus) {
        coquille.regler_fenetre(acces::FENETRE_PRINCIPALE, std::nullopt, std::nullopt, focus);
    }
    int rechargements() const { return coquille.fenetre(acces::FENETRE_PRINCIPALE)->rechargements; }
    std::vector<plateforme::essai::EvenementEmis> evenements(std::string_view nom) const {
        std::vector<plateforme::essai::EvenementEmis> r;
        for (auto& e : coquille.evenements()) {
            if (e.nom == nom) {
                r.push_back(e);
            }
        }
        return r;
    }
};

inline socle::Runtime::Options options_runtime() {
    socle::Runtime::Options o;
    o.nom = "essai-service";
    o.fils = 1;
    o.fils_bloquants = 1;
    return o;
}

template <class T>
std::future<T> demarrer(socle::Runtime& runtime, boost::asio::awaitable<T> tache) {
    return boost::asio::co_spawn(runtime.executeur(), std::move(tache), boost::asio::use_future);
}

using soutien::attendre_que;

// Moves hand-moved time by `pas` each time `dormeurs` tasks sleep, until `fini` holds; gives
// the number of steps, or -1 when the tasks neither slept nor ended in time. `avant_pas` runs
// before each step with its number (from 1), as a page would act between two polls.
inline int conduire(socle::horloge::Manuelle& manuelle, const std::function<bool()>& fini,
                    socle::horloge::Duree pas, std::size_t dormeurs = 1,
                    const std::function<void(int)>& avant_pas = {}, int pas_max = 1000) {
    int pas_faits = 0;
    while (!fini()) {
        if (!attendre_que([&] { return fini() || manuelle.dormeurs() >= dormeurs; })) {
            return -1;
        }
        if (fini()) {
            break;
        }
        if (pas_faits == pas_max) {
            return pas_faits;
        }
        ++pas_faits;
        if (avant_pas) {
            avant_pas(pas_faits);
        }
        manuelle.avancer(pas);
    }
    return pas_faits;
}

template <class T> bool pret(const std::future<T>& f) {
    return f.wait_for(0s) == std::future_status::ready;
}

} // namespace velk::essais_service
