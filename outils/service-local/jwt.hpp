#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// JSON Web Tokens signed with HMAC-SHA256, as the hosted database's sign-in service issues them.
namespace velk::service_local {

enum class RefusJeton { illisible, signature, expire };

std::string signer_jwt(const nlohmann::ordered_json& revendications, std::string_view secret);

// Only "alg":"HS256" is accepted: a token that names another algorithm (or none) is refused
// before its signature is looked at. A token without an integer "exp" counts as unreadable.
std::expected<nlohmann::json, RefusJeton>
verifier_jwt(std::string_view jeton, std::string_view secret, std::int64_t maintenant);

} // namespace velk::service_local
