/*
 * Converts between OSC messages and datagram bytes, and reads their arguments as plain numbers or
 * texts. osc_encoder writes the address, then a string of type tags, then the values; osc_decoder
 * walks the same layout with one position that advances past each field. A field cut short makes
 * the whole decoding fail, so callers get a complete message or nothing. The accessors that follow
 * turn a missing or mistyped argument into a default, a null pointer or an empty optional.
 */
#include "live/ableton.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "etat/texte.hpp"
#include "plateforme/udp.hpp"

namespace velk::ableton {

namespace {

// Merges lambdas into one callable for std::visit. Each alternative meets a lambda of its exact
// type, which wins over the conversions between bool, int32 and float.
template <class... F> struct Surcharge : F... { using F::operator()...; };

void ecrire_u32(std::vector<std::uint8_t>& tampon, std::uint32_t valeur) {
    for (int decalage = 24; decalage >= 0; decalage -= 8) {
        // The cast keeps the low 8 bits, so the highest byte goes first: 0x01020304 becomes 1, 2,
        // 3, 4.
        tampon.push_back(static_cast<std::uint8_t>(valeur >> decalage));
    }
}

// The `taille` big-endian bytes at `position`, or nothing when they run past the end.
std::optional<std::uint64_t> lire_entier(std::span<const std::uint8_t> octets,
                                         std::size_t& position, std::size_t taille) {
    // Testing the position first keeps the subtraction from wrapping: lire_texte_osc can return a
    // position past the end when the last padding is missing.
    if (position > octets.size() || octets.size() - position < taille) {
        return std::nullopt;
    }
    std::uint64_t valeur = 0;
    for (std::size_t i = 0; i < taille; ++i) {
        valeur = valeur << 8 | octets[position + i];
    }
    position += taille;
    return valeur;
}

// The argument of a numeric tag from its big-endian bits: h keeps the low 32 bits, d is rounded
// to single precision.
ArgumentOsc nombre(char tag, std::uint64_t bits) {
    // For i and f the 4 bytes read sit whole in the low half; for h, 4294967297 becomes 1.
    const auto bas = static_cast<std::uint32_t>(bits);
    switch (tag) {
    case 'f':
        return std::bit_cast<float>(bas);
    case 'd':
        return static_cast<float>(std::bit_cast<double>(bits));
    default:
        return std::bit_cast<std::int32_t>(bas);
    }
}

} // namespace

// The zeros both end the text and align the next field on 4 bytes.
void ecrire_texte_osc(std::vector<std::uint8_t>& tampon, std::string_view texte) {
    tampon.insert(tampon.end(), texte.begin(), texte.end());
    const std::size_t nuls = 4 - texte.size() % 4; // 1 to 4: a text of 4 takes 8
    tampon.insert(tampon.end(), nuls, 0);
}

std::optional<std::pair<std::string, std::size_t>>
lire_texte_osc(std::span<const std::uint8_t> datagramme, std::size_t position) {
    if (position > datagramme.size()) {
        return std::nullopt;
    }
    std::size_t nul = position;
    while (nul < datagramme.size() && datagramme[nul] != 0) {
        ++nul;
    }
    if (nul == datagramme.size()) {
        return std::nullopt;
    }
    const std::string_view octets(reinterpret_cast<const char*>(datagramme.data()) + position,
                                  nul - position);
    // The next field starts at the first multiple of 4 after the zero, counted from the start of
    // the datagram: a zero at 2 gives 4, one at 4 gives 8.
    return std::pair{texte::utf8_lossy(octets), nul / 4 * 4 + 4};
}

std::vector<std::uint8_t> osc_encoder(std::string_view adresse,
                                      std::span<const ArgumentOsc> arguments) {
    // The tags are gathered first because they precede all the values. T, F and N hold their value
    // in the tag itself, so the second pass writes nothing for them.
    std::string etiquettes = ",";
    for (const auto& a : arguments) {
        etiquettes +=
            std::visit(Surcharge{[](std::int32_t) { return 'i'; }, [](float) { return 'f'; },
                                 [](const std::string&) { return 's'; },
                                 [](bool b) { return b ? 'T' : 'F'; }, [](Neant) { return 'N'; }},
                       a);
    }
    std::vector<std::uint8_t> tampon;
    ecrire_texte_osc(tampon, adresse);
    ecrire_texte_osc(tampon, etiquettes);
    for (const auto& a : arguments) {
        std::visit(
            Surcharge{[&](std::int32_t i) { ecrire_u32(tampon, std::bit_cast<std::uint32_t>(i)); },
                      [&](float f) { ecrire_u32(tampon, std::bit_cast<std::uint32_t>(f)); },
                      [&](const std::string& s) { ecrire_texte_osc(tampon, s); }, [](bool) {},
                      [](Neant) {}},
            a);
    }
    return tampon;
}

std::optional<MessageOsc> osc_decoder(std::span<const std::uint8_t> datagramme) {
    auto adresse = lire_texte_osc(datagramme, 0);
    if (!adresse) {
        return std::nullopt;
    }
    MessageOsc message{std::move(adresse->first), {}};
    std::size_t position = adresse->second;
    if (position >= datagramme.size()) {
        return message;
    }
    const auto etiquettes = lire_texte_osc(datagramme, position);
    if (!etiquettes) {
        return std::nullopt;
    }
    position = etiquettes->second;
    // The first character is normally ","; it is not checked.
    const std::string_view tags =
        std::string_view(etiquettes->first).substr(etiquettes->first.empty() ? 0 : 1);
    for (const char tag : tags) {
        switch (tag) {
        case 'i':
        case 'h':
        case 'f':
        case 'd': {
            const bool court = tag == 'i' || tag == 'f';
            const auto bits = lire_entier(datagramme, position, court ? 4 : 8);
            if (!bits) {
                return std::nullopt;
            }
            message.arguments.push_back(nombre(tag, *bits));
            break;
        }
        case 's': {
            auto texte = lire_texte_osc(datagramme, position);
            if (!texte) {
                return std::nullopt;
            }
            position = texte->second;
            message.arguments.emplace_back(std::move(texte->first));
            break;
        }
        case 'T':
            message.arguments.emplace_back(true);
            break;
        case 'F':
            message.arguments.emplace_back(false);
            break;
        // Other tags read no bytes but still add an argument, so the ranks in message.arguments
        // keep matching the tags.
        default:
            message.arguments.emplace_back(Neant{});
            break;
        }
    }
    return message;
}

std::optional<double> en_reel(const ArgumentOsc& argument) {
    // int32 and float both fit a double exactly; a text gives nothing, even one made of digits.
    return std::visit(Surcharge{[](std::int32_t i) -> std::optional<double> { return i; },
                                [](float f) -> std::optional<double> { return f; },
                                [](bool b) -> std::optional<double> { return b ? 1.0 : 0.0; },
                                [](const std::string&) -> std::optional<double> { return {}; },
                                [](Neant) -> std::optional<double> { return {}; }},
                      argument);
}

std::int32_t en_entier(const ArgumentOsc* argument, std::int32_t defaut) {
    const auto v = argument ? en_reel(*argument) : std::nullopt;
    if (!v) {
        return defaut;
    }
    // std::clamp would let NaN through, and converting it to an integer is undefined.
    if (std::isnan(*v)) {
        return 0;
    }
    constexpr double bas = std::numeric_limits<std::int32_t>::min();
    constexpr double haut = std::numeric_limits<std::int32_t>::max();
    // Clamped first, as casting an out-of-range double is undefined; the cast then cuts toward
    // zero. 3e9 gives 2147483647 and -2.9 gives -2.
    return static_cast<std::int32_t>(std::clamp(*v, bas, haut));
}

// The pointer leads into message and holds only while that message stays alive and unchanged.
const ArgumentOsc* argument(const MessageOsc& message, std::size_t rang) {
    return rang < message.arguments.size() ? &message.arguments[rang] : nullptr;
}

std::optional<std::pair<std::string, double>> texte_si_valide(std::span<const ArgumentOsc> paire) {
    if (paire.size() < 2) {
        return std::nullopt;
    }
    const auto* texte = std::get_if<std::string>(&paire[0]);
    const auto nombre = en_reel(paire[1]);
    if (!texte || !nombre) {
        return std::nullopt;
    }
    return std::pair{*texte, *nombre};
}

void envoyer_osc(plateforme::SocketUdp& socket, std::string_view adresse,
                 std::span<const ArgumentOsc> arguments) {
    const auto octets = osc_encoder(adresse, arguments);
    (void)socket.envoyer(octets);
}

} // namespace velk::ableton
