/*
 * Signs and checks three-part tokens, header.payload.signature, with each part in base64url. Both
 * functions compute the HMAC over the first two encoded parts and the dot between them.
 * verifier_jwt goes from shape to algorithm to signature to expiry, so an expire result means that
 * the signature already matched.
 */
#include "jwt.hpp"

#include "outils.hpp"

namespace velk::service_local {

std::string signer_jwt(const nlohmann::ordered_json& revendications, std::string_view secret) {
    nlohmann::ordered_json entete;
    entete["alg"] = "HS256";
    entete["typ"] = "JWT";
    const auto signe = base64url(entete.dump()) + "." + base64url(revendications.dump());
    return signe + "." + base64url(hmac_sha256(secret, signe));
}

std::expected<nlohmann::json, RefusJeton>
verifier_jwt(std::string_view jeton, std::string_view secret, std::int64_t maintenant) {
    const auto point1 = jeton.find('.');
    if (point1 == std::string_view::npos)
        return std::unexpected(RefusJeton::illisible);
    // Exactly two dots are required: a.b and a.b.c.d are both unreadable.
    const auto point2 = jeton.find('.', point1 + 1);
    if (point2 == std::string_view::npos || jeton.find('.', point2 + 1) != std::string_view::npos)
        return std::unexpected(RefusJeton::illisible);

    const auto entete_texte = depuis_base64url(jeton.substr(0, point1));
    const auto charge_texte = depuis_base64url(jeton.substr(point1 + 1, point2 - point1 - 1));
    const auto signature = depuis_base64url(jeton.substr(point2 + 1));
    if (!entete_texte || !charge_texte || !signature)
        return std::unexpected(RefusJeton::illisible);

    const auto entete = nlohmann::json::parse(*entete_texte, nullptr, false);
    if (!entete.is_object() || !entete.contains("alg") || entete["alg"] != "HS256")
        return std::unexpected(RefusJeton::illisible);

    // Computed over the text as received, not over JSON written again, since another key order or
    // spacing would change the bytes.
    const auto attendue = hmac_sha256(secret, jeton.substr(0, point2));
    if (!egal_constant(attendue, *signature))
        return std::unexpected(RefusJeton::signature);

    auto charge = nlohmann::json::parse(*charge_texte, nullptr, false);
    if (!charge.is_object() || !charge.contains("exp") || !charge["exp"].is_number_integer())
        return std::unexpected(RefusJeton::illisible);
    // The second named by exp is already too late: exp 100 is refused at 100 and accepted at 99.
    if (charge["exp"].get<std::int64_t>() <= maintenant)
        return std::unexpected(RefusJeton::expire);
    return charge;
}

} // namespace velk::service_local
