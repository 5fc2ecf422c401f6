/*
 * Prepares what the routes share: folders, secrets, database schema and the public key clients
 * send. The constructor does this in a set order, since the key is signed with the secrets and
 * dated by the creation time stored beside them.
 */
#include "service.hpp"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "jwt.hpp"
#include "outils.hpp"
#include "schema.hpp"

namespace velk::service_local {

namespace fs = std::filesystem;

// Builds the error without throwing it; callers write "throw refus(...)".
ErreurMetier refus(int statut, const std::string& texte) {
    return ErreurMetier{statut, nlohmann::json{{"error", texte}}};
}

namespace {

// Runs in the constructor's initialiser list: the folder must exist before base_ opens its file
// there.
fs::path fichier_base(const fs::path& donnees) {
    fs::create_directories(donnees);
    return donnees / "base.sqlite";
}

} // namespace

Service::Service(Reglages r) : reglages_(std::move(r)), base_(fichier_base(reglages_.donnees)) {
    fs::create_directories(dossier_objets());
    fs::create_directories(dossier_envois());
    lire_ou_creer_secrets();
    {
        Transaction t(base_);
        creer_schema(base_);
        t.valider();
    }
    // The ordered type keeps the claims in this sequence. With the stored secret and date, a
    // restart signs the same claims again.
    nlohmann::ordered_json anon;
    anon["iss"] = "supabase";
    anon["ref"] = reglages_.reference;
    anon["role"] = "anon";
    anon["iat"] = cree_le_;
    // Ten years of 365 days, 315,360,000 seconds.
    anon["exp"] = cree_le_ + 10LL * 365 * 86'400;
    cle_anon_ = signer_jwt(anon, secret_jwt_);
}

void Service::fixer_port(int port) {
    reglages_.port = port;
}

std::string Service::origine_site() const {
    return fmt::format("https://localhost:{}", reglages_.port);
}

std::string Service::origine_base() const {
    return fmt::format("https://{}:{}", hote_base(), reglages_.port);
}

// traiter compares this with a lower-cased Host, so the reference must be in lower case.
std::string Service::hote_base() const {
    return reglages_.reference + ".localhost";
}

// The secrets live beside the base, readable by the owner only; a restart keeps signing with
// them, so tokens and signed addresses given before it stay good.
void Service::lire_ou_creer_secrets() {
    const auto chemin = reglages_.donnees / "secrets.json";
    if (fs::exists(chemin)) {
        std::ifstream f(chemin);
        std::stringstream s;
        s << f.rdbuf();
        // Invalid JSON gives a discarded value instead of an exception; it fails the object test
        // and new secrets are made.
        const auto j = nlohmann::json::parse(s.str(), nullptr, false);
        if (j.is_object() && j.contains("jwt") && j["jwt"].is_string() && j.contains("stockage") &&
            j["stockage"].is_string()) {
            const auto jwt = depuis_base64url(j["jwt"].get<std::string>());
            const auto stockage = depuis_base64url(j["stockage"].get<std::string>());
            if (jwt && stockage && jwt->size() >= 32 && stockage->size() >= 32) {
                secret_jwt_ = *jwt;
                secret_stockage_ = *stockage;
                cree_le_ = j.value("cree_le", std::int64_t{0});
                return;
            }
        }
    }
    secret_jwt_ = octets_aleatoires(32);
    secret_stockage_ = octets_aleatoires(32);
    cree_le_ = maintenant_unix();
    const nlohmann::json j{{"jwt", base64url(secret_jwt_)},
                           {"stockage", base64url(secret_stockage_)},
                           {"cree_le", cree_le_}};
    // Written aside, then renamed, so an interrupted write does not leave a partial secrets.json.
    // Permissions are narrowed before the secrets go in, and the block closes the stream before
    // the rename.
    const auto provisoire = fs::path(chemin.string() + ".ecriture");
    {
        std::ofstream f(provisoire, std::ios::trunc);
        fs::permissions(provisoire, fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::replace);
        f << j.dump();
    }
    fs::rename(provisoire, chemin);
}

} // namespace velk::service_local
