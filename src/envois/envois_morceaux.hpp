#pragma once
// The chunked upload of a large file through signed chunk addresses.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "envois/envois_file.hpp"
#include "envois/envois_reponses.hpp"

namespace velk::app {
class Appli;
}
namespace velk::session {
struct Session;
}

namespace velk::envois {

inline constexpr std::uint64_t TAILLE_MORCEAU_DEFAUT = 8'388'608;
inline constexpr std::uint64_t TAILLE_MORCEAU_MAX = 67'108'864;
inline constexpr std::size_t NUMEROS_PAR_SIGNATURE = 8;

// Chunks of `taille_morceau` bytes: their number, and the offset and length of chunk `numero`
// (numbered from 1; length 0 beyond the end).
std::uint64_t nombre_morceaux(std::uint64_t taille, std::uint64_t taille_morceau);
std::pair<std::uint64_t, std::uint64_t>
etendue_morceau(std::uint64_t numero, std::uint64_t taille_morceau, std::uint64_t taille);

// Sends a file larger than TAILLE_ENVOI_SIMPLE_MAX through "/api/depot-morceaux", resuming the
// entry's open upload when the file has not changed; gives the storage path.
boost::asio::awaitable<IssueEnvoi<std::string>>
envoyer_en_morceaux(std::filesystem::path chemin, std::uint64_t taille, std::uint64_t modifie,
                    app::Appli& appli, Tache tache, session::Session session);

} // namespace velk::envois
