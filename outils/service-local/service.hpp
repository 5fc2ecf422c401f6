#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "base.hpp"
#include "pannes.hpp"

// What every route of the stand-in shares: its settings, its secrets, its base and its failures.
namespace velk::service_local {

struct Reglages {
    std::filesystem::path donnees;
    std::string reference = "velklocal";
    int port = 0;
    bool controle = false;
    bool demo = false;
    std::string mot_de_passe_demo = "demo-velk";
};

// A refusal that a route turns into its status and JSON body.
struct ErreurMetier {
    int statut;
    nlohmann::json corps;
};

// The refusal body of the site's own routes, {"error": text}.
ErreurMetier refus(int statut, const std::string& texte);

class Service {
public:
    explicit Service(Reglages r);

    const Reglages& reglages() const { return reglages_; }
    // Set once the port is bound, before the first request is served.
    void fixer_port(int port);
    int port() const { return reglages_.port; }
    std::string origine_site() const; // https://localhost:PORT
    std::string origine_base() const; // https://REF.localhost:PORT
    std::string hote_base() const;    // REF.localhost

    const std::string& secret_jwt() const { return secret_jwt_; }
    const std::string& secret_stockage() const { return secret_stockage_; }
    const std::string& cle_anon() const { return cle_anon_; }

    std::filesystem::path dossier_objets() const { return reglages_.donnees / "objets"; }
    std::filesystem::path dossier_envois() const { return reglages_.donnees / "envois"; }

    Base& base() { return base_; }
    Pannes& pannes() { return pannes_; }

    // Lifetime in seconds of the access tokens the sign-in issues (the control route sets it).
    std::atomic<std::int64_t> duree_jeton{3600};

private:
    void lire_ou_creer_secrets();

    Reglages reglages_;
    std::string secret_jwt_;
    std::string secret_stockage_;
    std::int64_t cree_le_ = 0;
    std::string cle_anon_;
    Base base_;
    Pannes pannes_;
};

} // namespace velk::service_local
