#pragma once
// The replies of the upload routes: how one step of an upload fails, and the requests every
// upload makes (the JSON POST and attaching the stored object to its project).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "envois/envois_file.hpp"

namespace velk::app {
class Appli;
}
namespace velk::session {
struct Session;
}

namespace velk::envois {

// The failure of one step of an upload.
struct EchecEnvoi {
    enum class Genre : std::uint8_t { a_reprendre, abandon, attendre };
    Genre genre = Genre::a_reprendre;
    std::string message;        // a_reprendre, abandon
    std::uint64_t secondes = 0; // attendre

    static EchecEnvoi a_reprendre(std::string message) {
        return {Genre::a_reprendre, std::move(message), 0};
    }
    static EchecEnvoi abandon(std::string message) {
        return {Genre::abandon, std::move(message), 0};
    }
    static EchecEnvoi attendre(std::uint64_t secondes) { return {Genre::attendre, {}, secondes}; }
    bool operator==(const EchecEnvoi&) const = default;
};
template <class T> using IssueEnvoi = std::expected<T, EchecEnvoi>;

// "audio/wav", "audio/mpeg" ... from the extension; "application/octet-stream" otherwise.
std::string type_mime(const std::filesystem::path& chemin);
// The journal line "envoi : {description} : {erreur}"; gives the description and a full stop.
std::string noter_echec(app::Appli& appli, std::string_view description, std::string_view erreur);
std::string reponse_illisible(app::Appli& appli, std::string_view erreur);

// POSTs the JSON body with "Authorization: Bearer {jeton}" and hands the outcome to the network
// state; the reply's JSON value, or the failure (503 comes back as a wait).
boost::asio::awaitable<IssueEnvoi<nlohmann::json>>
lire_reponse(app::Appli& appli, std::string adresse, std::string jeton, nlohmann::json corps);
// The text member `cle` of a reply, or a_reprendre "Le site n'a pas renvoyé « {cle} »."
IssueEnvoi<std::string> champ_texte(const nlohmann::json& reponse, std::string_view cle);
// Records the stored object as a file of the entry's project ("register_file"), and the file's
// identifier in the entry. Failures are always a_reprendre.
boost::asio::awaitable<IssueEnvoi<void>> rattacher(app::Appli& appli, Tache tache,
                                                   session::Session session, std::string cle,
                                                   std::string chemin_stockage,
                                                   std::uint64_t taille);

} // namespace velk::envois
