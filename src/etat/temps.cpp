#include "etat/temps.hpp"

#include "socle/horloge.hpp"

namespace velk::temps {

namespace {
// 100 ns intervals between 1601-01-01 and 1970-01-01.
constexpr std::int64_t ECART_1601_1970 = 116'444'736'000'000'000;
} // namespace

std::uint64_t secondes_depuis_1970(std::chrono::system_clock::time_point instant) {
    const auto depuis = instant.time_since_epoch();
    if (depuis.count() < 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(depuis).count());
}

std::uint64_t maintenant() {
    return secondes_depuis_1970(socle::horloge::mur());
}

std::uint64_t secondes_unix(std::uint32_t bas, std::uint32_t haut) {
    const std::uint64_t brut = (static_cast<std::uint64_t>(haut) << 32) | bas;
    const auto signe = static_cast<std::int64_t>(brut);
    if (signe < ECART_1601_1970) {
        return 0;
    }
    return static_cast<std::uint64_t>((signe - ECART_1601_1970) / 10'000'000);
}

} // namespace velk::temps
