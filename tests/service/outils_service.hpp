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

#include "etat/json.hpp"
#include "interface/acces.hpp"
#include "service/session.hpp"
#include "socle/horloge.hpp"
#include "socle/runtime.hpp"
#include "soutien/appli_essai.hpp"
#include "soutien/attendre.hpp"

namespace velk::essais_service {

using namespace std::chrono_literals;

std::string base64_url(std::string_view octets);
// Standard alphabet with canonical "=" padding.
std::string base64_standard(std::string_view octets);

// A JWT with these claims (the signature is never checked by the program).
std::string jeton(const nlohmann::json& revendications);

std::int64_t secondes_mur();

// A token that ends `restantes` seconds from the wall clock's now.
std::string jeton_pour(std::int64_t restantes);

// The session JSON of the site's library, as the value of its cookie ("base64-" form).
std::string valeur_session(const std::string& jeton_acces,
                           const std::string& courriel = "ana@velk.test",
                           const std::string& utilisateur = "u-1");

plateforme::Cookie cookie(std::string nom, std::string valeur, std::string domaine = "velk.test");

inline const std::string HOTE = "velk.test";

soutien::OptionsAppliEssai options_site(std::string adresse = "https://velk.test");

// An application over the headless shell whose main window exists.
struct AppliService : soutien::AppliEssai {
    explicit AppliService(soutien::OptionsAppliEssai options = options_site());

    // The user signed in with a token that ends `restantes` seconds from now.
    void connecter(std::int64_t restantes, const std::string& courriel = "ana@velk.test");
    // The site dropped the session (what is left does not read as one).
    void deconnecter();

    void regler_focus(bool focus);
    int rechargements() const;
    std::vector<plateforme::essai::EvenementEmis> evenements(std::string_view nom) const;
};

socle::Runtime::Options options_runtime();

template <class T>
std::future<T> demarrer(socle::Runtime& runtime, boost::asio::awaitable<T> tache) {
    return boost::asio::co_spawn(runtime.executeur(), std::move(tache), boost::asio::use_future);
}

using soutien::attendre_que;

// Moves hand-moved time by `pas` each time `dormeurs` tasks sleep, until `fini` holds; gives
// the number of steps, or -1 when the tasks neither slept nor ended in time. `avant_pas` runs
// before each step with its number (from 1), as a page would act between two polls.
int conduire(socle::horloge::Manuelle& manuelle, const std::function<bool()>& fini,
             socle::horloge::Duree pas, std::size_t dormeurs = 1,
             const std::function<void(int)>& avant_pas = {}, int pas_max = 1000);

template <class T> bool pret(const std::future<T>& f) {
    return f.wait_for(0s) == std::future_status::ready;
}

} // namespace velk::essais_service
