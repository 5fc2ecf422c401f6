/*
 * Converts between seconds since 1970, calendar dates, Windows file times and RFC 3339 texts with
 * integer arithmetic. Both date directions count years from 1 March, which puts the leap day last,
 * and group them in eras of 400 years, or 146097 days. `secondes_de` therefore undoes
 * `date_civile` to the minute. The current time comes from `socle::horloge`.
 */
#include "etat/temps.hpp"

#include <ctime>

#include "socle/horloge.hpp"

namespace velk::temps {

namespace {
// 100 ns intervals between 1601-01-01 and 1970-01-01.
constexpr std::int64_t ECART_1601_1970 = 116'444'736'000'000'000;

// For 2000-03-01 the era is 5 and the day within it 0, so the result is 5 * 146097 - 719468 =
// 11017.
std::int64_t jours_depuis_1970(std::int64_t a, unsigned m, unsigned j) {
    a -= m <= 2;
    // Taking 399 off first rounds negative years down: -1 falls in era -1 as year 399.
    const std::int64_t ere = (a >= 0 ? a : a - 399) / 400;
    const auto annee_ere = static_cast<unsigned>(a - ere * 400);
    // The fraction gives the days before each month counted from March: 0, 31, 61, 92 and so on.
    const unsigned jour_annee = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + j - 1;
    const unsigned jour_ere = annee_ere * 365 + annee_ere / 4 - annee_ere / 100 + jour_annee;
    return ere * 146097 + static_cast<std::int64_t>(jour_ere) - 719468;
}

bool chiffres(std::string_view t, std::size_t debut, std::size_t n, unsigned& valeur) {
    // Tested before any access, so callers may pass an offset near or past the end.
    if (debut + n > t.size()) {
        return false;
    }
    valeur = 0;
    for (std::size_t i = debut; i < debut + n; ++i) {
        if (t[i] < '0' || t[i] > '9') {
            return false;
        }
        valeur = valeur * 10 + static_cast<unsigned>(t[i] - '0');
    }
    return true;
}

// `m` must be 1 to 12, as it indexes the table; `lire_rfc3339` tests it first.
unsigned jours_du_mois(std::int64_t a, unsigned m) {
    static constexpr unsigned JOURS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool bissextile = (a % 4 == 0 && a % 100 != 0) || a % 400 == 0;
    return m == 2 && bissextile ? 29 : JOURS[m - 1];
}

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
    // A value with its top bit set turns negative here and gives 0 as well.
    if (signe < ECART_1601_1970) {
        return 0;
    }
    return static_cast<std::uint64_t>((signe - ECART_1601_1970) / 10'000'000);
}

DateCivile date_civile(std::int64_t secondes) {
    // Rounds down before 1970: -1 is day -1 with 86399 seconds left, 23:59 on 31 December 1969.
    std::int64_t jours = secondes >= 0 ? secondes / 86400 : (secondes - 86399) / 86400;
    const std::int64_t reste = secondes - jours * 86400;
    jours += 719468;
    const std::int64_t ere = (jours >= 0 ? jours : jours - 146096) / 146097;
    const auto jour_ere = static_cast<unsigned>(jours - ere * 146097);
    // The corrections cancel leap days before dividing: day 1460 is still year 3, as its leap day,
    // and day 1461 opens year 4.
    const unsigned annee_ere =
        (jour_ere - jour_ere / 1460 + jour_ere / 36524 - jour_ere / 146096) / 365;
    const unsigned jour_annee = jour_ere - (365 * annee_ere + annee_ere / 4 - annee_ere / 100);
    const unsigned mp = (5 * jour_annee + 2) / 153;
    const unsigned jour = jour_annee - (153 * mp + 2) / 5 + 1;
    const unsigned mois = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t annee = static_cast<std::int64_t>(annee_ere) + ere * 400 + (mois <= 2);
    return {annee, mois, jour, static_cast<unsigned>(reste / 3600),
            static_cast<unsigned>(reste % 3600 / 60)};
}

std::int64_t secondes_de(const DateCivile& date) {
    return jours_depuis_1970(date.annee, date.mois, date.jour) * 86400 + date.heure * 3600 +
           date.minute * 60;
}

std::optional<MomentEcrit> lire_rfc3339(std::string_view t) {
    unsigned a = 0, mo = 0, j = 0, h = 0, mi = 0, s = 0;
    // The length test stands before the first direct index; the separators read here go no further
    // than position 16.
    if (!chiffres(t, 0, 4, a) || t.size() < 19 || t[4] != '-' || !chiffres(t, 5, 2, mo) ||
        t[7] != '-' || !chiffres(t, 8, 2, j) || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') ||
        !chiffres(t, 11, 2, h) || t[13] != ':' || !chiffres(t, 14, 2, mi) || t[16] != ':' ||
        !chiffres(t, 17, 2, s)) {
        return std::nullopt;
    }
    // Second 60 is accepted for leap seconds, though the result drops seconds.
    if (mo < 1 || mo > 12 || j < 1 || j > jours_du_mois(a, mo) || h > 23 || mi > 59 || s > 60) {
        return std::nullopt;
    }
    std::size_t i = 19;
    if (i < t.size() && t[i] == '.') {
        ++i;
        const std::size_t debut = i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
            ++i;
        }
        if (i == debut) {
            return std::nullopt;
        }
    }
    std::int64_t decalage = 0;
    if (i < t.size() && (t[i] == 'Z' || t[i] == 'z')) {
        ++i;
    } else if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
        unsigned dh = 0, dm = 0;
        if (!chiffres(t, i + 1, 2, dh) || i + 3 >= t.size() || t[i + 3] != ':' ||
            !chiffres(t, i + 4, 2, dm) || dh > 23 || dm > 59) {
            return std::nullopt;
        }
        // "+02:30" gives 9000 and "-05:00" gives -18000.
        decalage = (t[i] == '-' ? -1 : 1) * static_cast<std::int64_t>(dh * 3600 + dm * 60);
        i += 6;
    } else {
        return std::nullopt;
    }
    if (i != t.size()) {
        return std::nullopt;
    }
    // The date stays as written; its UTC moment is `secondes_de(ecrite) - decalage`.
    return MomentEcrit{{a, mo, j, h, mi}, decalage};
}

std::optional<std::int64_t> decalage_local_actuel() {
    const std::time_t maintenant = std::chrono::system_clock::to_time_t(socle::horloge::mur());
    std::tm local{};
    // The offset is the one in force at this instant, daylight saving included.
    if (::localtime_r(&maintenant, &local) == nullptr) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(local.tm_gmtoff);
}

} // namespace velk::temps
