#pragma once
// The sessions of one program in a folder listing (apart from depot.hpp, which pulls the
// deposit requests and their run time in).

#include <filesystem>
#include <optional>

namespace velk::inventaire {
class Listage;
}
namespace velk::logiciels {
struct Logiciel;
}

namespace velk::depot {

// The path of the listing's next entry, file or folder, whose session extension belongs to
// `logiciel` (any letter case); nothing at the end.
std::optional<std::filesystem::path> parcourir_sessions(inventaire::Listage& listage,
                                                        const logiciels::Logiciel& logiciel);

} // namespace velk::depot
