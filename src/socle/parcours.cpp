#include "socle/parcours.hpp"

#include <system_error>
#include <vector>

namespace velk::socle {

namespace fs = std::filesystem;

void parcourir(const fs::path& racine,
               const std::function<bool(const fs::path&, fs::file_type)>& visiter) {
    std::vector<fs::path> a_ouvrir{racine};
    while (!a_ouvrir.empty()) {
        const fs::path dossier = std::move(a_ouvrir.back());
        a_ouvrir.pop_back();
        std::error_code ec;
        fs::directory_iterator it(dossier, fs::directory_options::skip_permission_denied, ec);
        if (ec) {
            continue; // gone or unreadable: its siblings are still walked
        }
        std::vector<fs::path> sous_dossiers;
        for (fs::directory_iterator fin; it != fin;) {
            std::error_code ec_type;
            const auto type = it->symlink_status(ec_type).type();
            if (!ec_type) {
                if (!visiter(it->path(), type)) {
                    return;
                }
                if (type == fs::file_type::directory) {
                    sous_dossiers.push_back(it->path());
                }
            }
            it.increment(ec);
            if (ec) {
                break; // the folder's listing broke off: what was read of it is kept
            }
        }
        // Depth first, in listing order.
        a_ouvrir.insert(a_ouvrir.end(), sous_dossiers.rbegin(), sous_dossiers.rend());
    }
}

} // namespace velk::socle
