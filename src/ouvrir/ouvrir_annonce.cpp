// The progress event of an opening.

#include <cmath>

#include <nlohmann/json.hpp>

#include "noyau/appli.hpp"
#include "ouvrir/ouvrir.hpp"
#include "plateforme/coquille.hpp"

namespace velk::ouvrir {

// The time left is worked out here from the bytes received and the time since `debut`, so the
// caller only keeps running totals.
void annoncer_ouverture(app::Appli& appli, std::string_view id, std::string_view etape,
                        std::uint64_t fait, std::uint64_t total, std::uint64_t octets,
                        std::uint64_t octets_total, std::optional<socle::horloge::Instant> debut) {
    // Both counts are unsigned: if more bytes came down than announced, a plain subtraction would
    // wrap to a huge number, so the rest stops at 0.
    const std::uint64_t reste = octets_total > octets ? octets_total - octets : 0;
    nlohmann::json charge = {{"id", id},       {"etape", etape},     {"fait", fait},
                             {"total", total}, {"octets", octets},   {"octets_total", octets_total},
                             {"reste", reste}, {"secondes", nullptr}};
    if (octets != 0 && debut) {
        // The bytes left at the average rate so far.
        const double ecoule =
            std::chrono::duration<double>(socle::horloge::maintenant() - *debut).count();
        // With 100 bytes received in 2 s and 300 left, this gives 300 * 2 / 100 = 6 s; a fraction
        // is rounded up.
        const double secondes =
            std::ceil(static_cast<double>(reste) * ecoule / static_cast<double>(octets));
        std::uint64_t borne = 0;
        // The bound is 2^64, since converting a double that large to a 64-bit integer is
        // undefined.
        if (secondes >= 18'446'744'073'709'551'616.0) {
            borne = std::numeric_limits<std::uint64_t>::max();
        } else if (secondes > 0) { // false for a negative or undefined estimate
            borne = static_cast<std::uint64_t>(secondes);
        }
        charge["secondes"] = borne;
    }
    if (appli.a_une_coquille()) {
        (void)appli.coquille().emettre(EVENEMENT_OUVERTURE, charge.dump());
    }
}

} // namespace velk::ouvrir
