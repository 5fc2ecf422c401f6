#pragma once
// A signed-in application for the notification tests: the session cookie of the main window,
// the database's public key saved, the realtime host pointed at a test server.

#include <cstdlib>
#include <fstream>
#include <future>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "alertes/alertes.hpp"
#include "interface/acces.hpp"
#include "socle/runtime.hpp"
#include "soutien/appli_essai.hpp"
#include "soutien/autorite_essai.hpp"
#include "soutien/serveur_brut.hpp"

namespace velk::alertes {

using json = nlohmann::json;

inline constexpr std::string_view REF = "abcdef";
inline constexpr std::string_view UTILISATEUR = "0b6c8a3e-2f51-4c1e-9d7a-1f0e5b2c3d4e";

inline std::string b64url(std::string_view t) {
    static constexpr char A[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string s;
    std::uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : t) {
        acc = (acc << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            s += A[(acc >> bits) & 63];
        }
    }
    if (bits > 0) {
        s += A[(acc << (6 - bits)) & 63];
    }
    return s;
}

inline std::string jeton(std::string_view graine) {
    // Fixed for the test program, so that the same seed always gives the same token.
    static const auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count() +
                            86'400;
    return b64url(R"({"alg":"HS256"})") + "." +
           b64url(fmt::format(R"({{"exp":{},"sub":"{}","g":"{}"}})", exp, UTILISATEUR, graine)) +
           ".c2ln";
}

inline std::string cle_publique() {
    return b64url(R"({"alg":"HS256"})") + "." +
           b64url(fmt::format(R"({{"ref":"{}","role":"anon"}})", REF)) + ".c2ln";
}

// A server certificate for the test reference's host: "*.localhost" covers no name below
// "localhost" for the TLS clients, so the name is given whole.
inline const soutien::Certificat& certificat_reference() {
    static const auto c = soutien::AutoriteEssai::principale().emettre(
        {"localhost", fmt::format("{}.localhost", REF)}, {"127.0.0.1"});
    return c;
}

// The application signed in (cookie of the main window) with the key saved, the realtime host
// pointed at the scripted server.
struct Banc {
    // `port`: the realtime test server's; `domaine`: the database domain of the REST calls,
    // by default a server that answers every poll with no notification.
    explicit Banc(int port, std::optional<std::string> utilisateur = std::string(UTILISATEUR),
                  std::string domaine = {})
        : essai(options(domaine.empty() ? fmt::format("localhost:{}", rest.port())
                                        : std::move(domaine))) {
        ::setenv("VELK_DOMAINE_TEMPS_REEL", fmt::format("localhost:{}", port).c_str(), 1);
        plateforme::ReglagesFenetre fenetre;
        fenetre.etiquette = std::string(acces::FENETRE_PRINCIPALE);
        fenetre.prendre_focus = false;
        EXPECT_TRUE(essai.coquille.creer_fenetre(fenetre));
        poser_session(jeton("1"), std::move(utilisateur));
        std::ofstream(essai.donnees() / "config.json")
            << json{{"reference", REF}, {"cle", cle_publique()}}.dump();
    }
    static soutien::OptionsAppliEssai options(std::string domaine) {
        soutien::OptionsAppliEssai o;
        o.reglages.domaine_base = std::move(domaine);
        o.reglages.adresse_site = "https://localhost:9";
        o.reglages.autorite_supplementaire = soutien::AutoriteEssai::fichier_principal().string();
        return o;
    }
    void poser_session(const std::string& t, std::optional<std::string> utilisateur) {
        json contenu = {{"access_token", t}};
        if (utilisateur) {
            contenu["user"] = {{"id", *utilisateur}, {"email", "a@b.c"}};
        }
        plateforme::Cookie c;
        c.nom = fmt::format("sb-{}-auth-token", REF);
        c.valeur = contenu.dump();
        c.domaine = "localhost";
        c.securise = true;
        essai.coquille.ajouter_cookie(std::move(c));
    }
    // Runs the listener on the run time; its end text comes in the future.
    std::future<std::string> ecouter() {
        auto promesse = std::make_shared<std::promise<std::string>>();
        auto futur = promesse->get_future();
        runtime.lancer(
            [](app::Appli& a, bool* o,
               std::shared_ptr<std::promise<std::string>> p) -> boost::asio::awaitable<void> {
                p->set_value(co_await ecouter_temps_reel(a, *o));
            }(essai.appli, &ouvert, promesse));
        return futur;
    }

    soutien::ServeurBrut rest{200, "application/json", "[]", certificat_reference()};
    soutien::AppliEssai essai;
    bool ouvert = false;
    socle::Runtime runtime{{"essai-tr", 2, 1, {}}};
};

// Runs a task on the test's run time and waits for its value (bounded).
template <class T>
T attendre_tache(socle::Runtime& runtime, boost::asio::awaitable<T> tache,
                 std::chrono::seconds limite = std::chrono::seconds(30)) {
    auto promesse = std::make_shared<std::promise<T>>();
    auto futur = promesse->get_future();
    runtime.lancer([](boost::asio::awaitable<T> t,
                      std::shared_ptr<std::promise<T>> p) -> boost::asio::awaitable<void> {
        p->set_value(co_await std::move(t));
    }(std::move(tache), promesse));
    if (futur.wait_for(limite) != std::future_status::ready) {
        throw std::runtime_error("tâche sans fin");
    }
    return futur.get();
}

} // namespace velk::alertes
