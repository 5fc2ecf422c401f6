/*
 * Reads JSON in two ways and turns values into typed results. The tolerant reader gives a
 * discarded value on failure, while the strict one feeds parser events to `ConstructeurStrict`,
 * which builds the tree, tracks the path of the open container and refuses repeated keys unless a
 * callback permits them. Strictly read values can then go through `Enregistrement` and the
 * `lire_*` functions, which explain a mismatch in words; the lookups by key simply return nothing.
 * The last part prepares text for use as a script literal.
 */
#include "etat/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

namespace velk::json {

namespace {

// "~" and "/" are escaped in pointer tokens (RFC 6901).
std::string jeton_pointeur(std::string_view cle) {
    // Going character by character keeps the "~" of an escape from being escaped again: "a/b~c"
    // gives "a~1b~0c".
    std::string sortie;
    sortie.reserve(cle.size());
    for (char c : cle) {
        if (c == '~') {
            sortie += "~0";
        } else if (c == '/') {
            sortie += "~1";
        } else {
            sortie += c;
        }
    }
    return sortie;
}

// Expects tokens that are already escaped, and `nombre` no larger than their count. Zero tokens
// give "", the pointer of the root; "a" and "0" give "/a/0".
std::string pointeur_de(const std::vector<std::string>& jetons, std::size_t nombre) {
    std::string sortie;
    for (std::size_t i = 0; i < nombre; ++i) {
        sortie += '/';
        sortie += jetons[i];
    }
    return sortie;
}

} // namespace

// The tree is built directly in `racine`, and the stack holds pointers into it, so the caller's
// value must stay in place during the parse.
ConstructeurStrict::ConstructeurStrict(nlohmann::json& racine, DoublonPermis permis)
    : racine_(racine), permis_(std::move(permis)) {}

// Path of the value about to be stored: the open containers, then the current key or the next
// array index. Inside an object it is meaningful only between a key and its value, since `cle_`
// keeps the last key read, even one from a nested object that has closed.
std::string ConstructeurStrict::pointeur() const {
    std::string sortie = pointeur_de(jetons_, jetons_.size());
    if (!pile_.empty()) {
        const nlohmann::json& parent = *pile_.back();
        sortie += '/';
        sortie += parent.is_object() ? jeton_pointeur(cle_) : std::to_string(parent.size());
    }
    return sortie;
}

// Only the first reason is kept. The false it returns is what a callback hands back to make the
// parser stop.
bool ConstructeurStrict::refuser(std::string raison) {
    if (erreur_.empty()) {
        erreur_ = std::move(raison);
    }
    return false;
}

// Stores a value in the innermost open container, or as the root when none is open. Growing an
// array may move its elements, but the stack holds only the ancestors of the new value, never its
// siblings, so its pointers stay valid.
template <class V> bool ConstructeurStrict::poser(V&& valeur) {
    if (pile_.empty()) {
        racine_ = std::forward<V>(valeur);
        return true;
    }
    nlohmann::json& parent = *pile_.back();
    if (parent.is_array()) {
        parent.emplace_back(std::forward<V>(valeur));
    } else {
        parent[cle_] = std::forward<V>(valeur);
    }
    return true;
}

bool ConstructeurStrict::null() {
    return poser(nullptr);
}
bool ConstructeurStrict::boolean(bool valeur) {
    return poser(valeur);
}
bool ConstructeurStrict::number_integer(number_integer_t valeur) {
    return poser(valeur);
}
bool ConstructeurStrict::number_unsigned(number_unsigned_t valeur) {
    return poser(valeur);
}
// The number's source text is dropped. Integers too large for 64 bits also arrive here, as
// doubles, so the integer readers below refuse them as floating point.
bool ConstructeurStrict::number_float(number_float_t valeur, const string_t&) {
    return poser(valeur);
}
bool ConstructeurStrict::string(string_t& valeur) {
    return poser(std::move(valeur));
}
// JSON text has no binary values; the parser's event interface requires the method all the same.
bool ConstructeurStrict::binary(binary_t& valeur) {
    return poser(nlohmann::json::binary(std::move(valeur)));
}

// Opens an object in its parent and makes it the top of the stack. The root adds no token, so
// `jetons_` is one shorter than `pile_` while a container is open. For {"a":[{ the stack holds
// three containers and the tokens are "a" and "0".
bool ConstructeurStrict::start_object(std::size_t) {
    std::string jeton;
    nlohmann::json* place = nullptr;
    if (pile_.empty()) {
        racine_ = nlohmann::json::object();
        place = &racine_;
    } else {
        nlohmann::json& parent = *pile_.back();
        if (parent.is_array()) {
            // Taken before the element is added, while the size is still the new element's index.
            jeton = std::to_string(parent.size());
            place = &parent.emplace_back(nlohmann::json::object());
        } else {
            jeton = jeton_pointeur(cle_);
            place = &(parent[cle_] = nlohmann::json::object());
        }
        jetons_.push_back(std::move(jeton));
    }
    pile_.push_back(place);
    return true;
}

// Keeps the same balance of stack and tokens as `start_object`, which the shared closing code
// relies on.
bool ConstructeurStrict::start_array(std::size_t) {
    std::string jeton;
    nlohmann::json* place = nullptr;
    if (pile_.empty()) {
        racine_ = nlohmann::json::array();
        place = &racine_;
    } else {
        nlohmann::json& parent = *pile_.back();
        if (parent.is_array()) {
            jeton = std::to_string(parent.size());
            place = &parent.emplace_back(nlohmann::json::array());
        } else {
            jeton = jeton_pointeur(cle_);
            place = &(parent[cle_] = nlohmann::json::array());
        }
        jetons_.push_back(std::move(jeton));
    }
    pile_.push_back(place);
    return true;
}

bool ConstructeurStrict::key(string_t& cle) {
    nlohmann::json& objet = *pile_.back();
    if (objet.contains(cle)) {
        // The callback receives the path of the object that holds the key, not of the key itself:
        // for {"a":{"b":1,"b":2}} it is asked about "/a". With no callback, a repeated key is
        // refused.
        if (!permis_ || !permis_(pointeur_de(jetons_, jetons_.size()))) {
            return refuser(fmt::format("duplicate field `{}`", cle));
        }
        objet.erase(cle); // the later value wins
    }
    cle_ = std::move(cle);
    return true;
}

bool ConstructeurStrict::end_object() {
    pile_.pop_back();
    // Closing the root leaves the stack empty and has no token to remove; a nested container takes
    // its own token with it.
    if (!jetons_.empty() && !pile_.empty()) {
        jetons_.pop_back();
    }
    return true;
}

bool ConstructeurStrict::end_array() {
    return end_object();
}

bool ConstructeurStrict::parse_error(std::size_t, const std::string&,
                                     const nlohmann::detail::exception& ex) {
    std::string_view texte = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag: the reason is what matters.
    if (auto fin = texte.find("] ");
        texte.starts_with("[json.exception.") && fin != std::string_view::npos) {
        // The tag's category does not matter: "[json.exception.out_of_range.406] number overflow"
        // is cut in the same way.
        texte.remove_prefix(fin + 2);
    }
    return refuser(std::string(texte));
}

// The library's lexer takes a NUL byte for the end of input, so whatever follows it would go
// unread. Both readers look for one first.
std::optional<std::size_t> octet_nul(std::string_view texte) {
    const auto place = texte.find('\0');
    if (place == std::string_view::npos) {
        return std::nullopt;
    }
    return place;
}

nlohmann::json lire_souple(std::string_view texte) {
    if (octet_nul(texte)) {
        return nlohmann::json(nlohmann::json::value_t::discarded);
    }
    // The last argument turns exceptions off: malformed text gives a discarded value, which
    // callers must test for. Unlike the strict reader, this one accepts repeated keys.
    return nlohmann::json::parse(texte, nullptr, false);
}

Resultat<nlohmann::json> lire_strict(std::string_view texte, const DoublonPermis& permis) {
    // The library would silently skip a byte order mark; here it is an error.
    if (texte.starts_with("\xEF\xBB\xBF")) {
        return Echec("expected value at line 1 column 1");
    }
    if (const auto nul = octet_nul(texte)) {
        return Echec(fmt::format("raw NUL byte at offset {}", *nul));
    }
    nlohmann::json valeur;
    ConstructeurStrict constructeur(valeur, permis);
    // The two flags refuse anything but whitespace after the value, and refuse comments. On
    // failure the partly built tree is dropped and only the reason is returned.
    const bool bon = nlohmann::json::sax_parse(texte, &constructeur,
                                               nlohmann::json::input_format_t::json, true, false);
    if (!bon) {
        return Echec(constructeur.erreur().empty() ? std::string("invalid JSON")
                                                   : constructeur.erreur());
    }
    return valeur;
}

std::string decrire(const nlohmann::json& valeur) {
    switch (valeur.type()) {
    case nlohmann::json::value_t::null:
        return "null";
    case nlohmann::json::value_t::boolean:
        return fmt::format("boolean `{}`", valeur.get<bool>());
    case nlohmann::json::value_t::number_integer:
        return fmt::format("integer `{}`", valeur.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
        return fmt::format("integer `{}`", valeur.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
        return fmt::format("floating point `{}`", valeur.get<double>());
    case nlohmann::json::value_t::string:
        // dump() adds the quotes and escapes, so the text appears as it would in JSON.
        return fmt::format("string {}", valeur.dump());
    case nlohmann::json::value_t::array:
        return "sequence";
    case nlohmann::json::value_t::object:
        return "map";
    case nlohmann::json::value_t::binary:
        return "byte array";
    case nlohmann::json::value_t::discarded:
        break;
    }
    return "value";
}

std::string type_invalide(const nlohmann::json& valeur, std::string_view attendu) {
    return fmt::format("invalid type: {}, expected {}", decrire(valeur), attendu);
}

// Accepts an object, or an array whose elements follow the order of `champs`, so reordering that
// list changes what an array means. A longer array is refused here; a shorter one passes, and the
// gap shows when `requis` asks for the field. Unknown keys of an object are not reported.
Resultat<Enregistrement> Enregistrement::lire(const nlohmann::json& valeur, std::string_view nom,
                                              std::initializer_list<std::string_view> champs) {
    if (!valeur.is_object() && !valeur.is_array()) {
        return Echec(type_invalide(valeur, fmt::format("struct {}", nom)));
    }
    if (valeur.is_array() && valeur.size() > champs.size()) {
        return Echec(
            fmt::format("invalid length {}, expected fewer elements in array", valeur.size()));
    }
    return Enregistrement(valeur, nom, std::vector<std::string_view>(champs));
}

// A null pointer means the field is absent; a field that is present with the value null gives a
// pointer to that null. With fields "a" and "b" and the array [7], "a" gives 7 and "b", at index
// 1, is absent.
const nlohmann::json* Enregistrement::champ(std::string_view nom) const {
    if (valeur_->is_object()) {
        auto trouve = valeur_->find(nom);
        return trouve == valeur_->end() ? nullptr : &*trouve;
    }
    auto place = std::find(champs_.begin(), champs_.end(), nom);
    if (place == champs_.end()) {
        return nullptr;
    }
    const auto indice = static_cast<std::size_t>(place - champs_.begin());
    return indice < valeur_->size() ? &(*valeur_)[indice] : nullptr;
}

Resultat<const nlohmann::json*> Enregistrement::requis(std::string_view nom) const {
    if (const nlohmann::json* valeur = champ(nom)) {
        return valeur;
    }
    // An array has no names to report, so the message compares lengths: "invalid length 1,
    // expected struct X with 2 elements".
    if (valeur_->is_array()) {
        return Echec(fmt::format("invalid length {}, expected struct {} with {} element{}",
                                 valeur_->size(), nom_, champs_.size(),
                                 champs_.size() == 1 ? "" : "s"));
    }
    return Echec(fmt::format("missing field `{}`", nom));
}

Resultat<std::string> lire_texte(const nlohmann::json& valeur) {
    if (!valeur.is_string()) {
        return Echec(type_invalide(valeur, "a string"));
    }
    return valeur.get<std::string>();
}

Resultat<std::optional<std::string>> lire_texte_ou_rien(const nlohmann::json& valeur) {
    // Null is a success that holds nothing, distinct from the failure given for other types.
    if (valeur.is_null()) {
        return std::optional<std::string>();
    }
    if (!valeur.is_string()) {
        return Echec(type_invalide(valeur, "a string"));
    }
    return std::optional<std::string>(valeur.get<std::string>());
}

Resultat<bool> lire_booleen(const nlohmann::json& valeur) {
    if (!valeur.is_boolean()) {
        return Echec(type_invalide(valeur, "a boolean"));
    }
    return valeur.get<bool>();
}

namespace {

// Parsed texts hold non-negative integers as unsigned; values built in code hold them signed.
std::optional<std::uint64_t> positif(const nlohmann::json& valeur) {
    if (valeur.is_number_unsigned()) {
        return valeur.get<std::uint64_t>();
    }
    // Negative integers and all floating-point numbers, even 3.0, end up with nothing.
    if (valeur.is_number_integer() && valeur.get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(valeur.get<std::int64_t>());
    }
    return std::nullopt;
}

} // namespace

Resultat<std::uint64_t> lire_u64(const nlohmann::json& valeur) {
    if (auto nombre = positif(valeur)) {
        return *nombre;
    }
    // Only negative integers get this far as integers: -1 is an "invalid value", while 1.5 or a
    // string is an "invalid type".
    if (valeur.is_number_integer()) {
        return Echec(fmt::format("invalid value: {}, expected u64", decrire(valeur)));
    }
    return Echec(type_invalide(valeur, "u64"));
}

Resultat<std::uint32_t> lire_u32(const nlohmann::json& valeur) {
    if (auto nombre = positif(valeur);
        nombre && *nombre <= std::numeric_limits<std::uint32_t>::max()) {
        return static_cast<std::uint32_t>(*nombre);
    }
    // is_number_integer is also true for unsigned values, so 4294967296, one above the limit, is
    // reported as an "invalid value" like a negative number.
    if (valeur.is_number_integer()) {
        return Echec(fmt::format("invalid value: {}, expected u32", decrire(valeur)));
    }
    return Echec(type_invalide(valeur, "u32"));
}

// A missing key, an explicit null and a `ligne` that is not an object all read as null. The
// reference points into `ligne` or to the shared null, so `ligne` must outlive its use.
const nlohmann::json& membre(const nlohmann::json& ligne, std::string_view cle) {
    static const nlohmann::json RIEN;
    if (!ligne.is_object()) {
        return RIEN;
    }
    auto trouve = ligne.find(cle);
    return trouve == ligne.end() ? RIEN : *trouve;
}

std::optional<std::string> texte(const nlohmann::json& ligne, std::string_view cle) {
    const nlohmann::json& valeur = membre(ligne, cle);
    if (!valeur.is_string()) {
        return std::nullopt;
    }
    return valeur.get<std::string>();
}

std::optional<std::uint64_t> entier_positif(const nlohmann::json& ligne, std::string_view cle) {
    return positif(membre(ligne, cle));
}

// Older JavaScript engines end a line at these two characters even inside a string literal. In
// valid JSON they can occur only within strings, where the escape means the same.
std::string sans_separateurs(std::string_view texte_json) {
    std::string sortie;
    sortie.reserve(texte_json.size());
    for (std::size_t i = 0; i < texte_json.size(); ++i) {
        // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8.
        if (i + 2 < texte_json.size() && static_cast<unsigned char>(texte_json[i]) == 0xE2 &&
            static_cast<unsigned char>(texte_json[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(texte_json[i + 2]) == 0xA8 ||
             static_cast<unsigned char>(texte_json[i + 2]) == 0xA9)) {
            sortie += static_cast<unsigned char>(texte_json[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            // With the loop's own step this passes all three bytes. A sequence cut short at the
            // end of the text is copied unchanged.
            i += 2;
        } else {
            sortie += texte_json[i];
        }
    }
    return sortie;
}

// The quoted JSON string serves as the script literal. dump() leaves non-ASCII text as it is,
// hence the pass over the separators, and it replaces invalid UTF-8 instead of throwing.
std::string litteral_script(std::string_view texte) {
    return sans_separateurs(nlohmann::json(std::string(texte))
                                .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// For callers that need no reason: where `lire_texte` explains the mismatch, this only returns
// nothing.
std::optional<std::string> valeur_texte(const nlohmann::json& valeur) {
    if (!valeur.is_string()) {
        return std::nullopt;
    }
    return valeur.get<std::string>();
}

std::optional<std::uint64_t> valeur_entier_positif(const nlohmann::json& valeur) {
    return positif(valeur);
}

} // namespace velk::json
