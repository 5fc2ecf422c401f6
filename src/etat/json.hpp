#pragma once
// JSON reading shared by every owner of a record or state file:
// - a strict reader (SAX) that refuses a repeated member, a byte-order mark and trailing data;
// - the one reader of records, which takes an object keyed by field name or an array of the
//   values in declared order, with the readers' error texts;
// - lenient accessors for the rows of the hosted database;
// - JSON written into scripts that the web views run.

#include "socle/resultat.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::json {

// --- Strict reading ---

// Says whether the object at `pointeur` (a JSON pointer, "" for the top level) may repeat a
// member, the later value replacing the earlier one (maps keyed by path do). Records may not.
using DoublonPermis = std::function<bool(std::string_view pointeur)>;

// SAX handler that builds the value and stops at the first repeated member not permitted,
// with "duplicate field `{}`". For readers that need more checks: derive, check in the events,
// call `refuser` and return false.
class ConstructeurStrict : public nlohmann::json_sax<nlohmann::json> {
public:
    explicit ConstructeurStrict(nlohmann::json& racine, DoublonPermis permis = {});

    bool null() override;
    bool boolean(bool valeur) override;
    bool number_integer(number_integer_t valeur) override;
    bool number_unsigned(number_unsigned_t valeur) override;
    bool number_float(number_float_t valeur, const string_t& brut) override;
    bool string(string_t& valeur) override;
    bool binary(binary_t& valeur) override;
    bool start_object(std::size_t elements) override;
    bool key(string_t& cle) override;
    bool end_object() override;
    bool start_array(std::size_t elements) override;
    bool end_array() override;
    bool parse_error(std::size_t position, const std::string& jeton,
                     const nlohmann::detail::exception& ex) override;

    // The reason of the failure, once a parse returned false.
    const std::string& erreur() const { return erreur_; }
    // JSON pointer of the value being read (the member or element about to be filled).
    std::string pointeur() const;

protected:
    bool refuser(std::string raison);

private:
    template <class V> bool poser(V&& valeur);

    nlohmann::json& racine_;
    DoublonPermis permis_;
    std::vector<nlohmann::json*> pile_;
    std::vector<std::string> jetons_; // place of each open container in its parent
    std::string cle_;                 // pending member of the innermost object
    std::string erreur_;
};

// Reads a whole text strictly: no byte-order mark, no repeated member (unless `permis` says so),
// nothing but white space after the value. Invalid UTF-8 in a text is refused by the parser.
Resultat<nlohmann::json> lire_strict(std::string_view texte, const DoublonPermis& permis = {});

// The parser takes a raw NUL byte for the end of the text, whatever length it is given, so a
// value followed by a NUL and anything at all would read as a sound document. JSON never holds a
// raw NUL (inside a string it is escaped), so every reader of outside text refuses it first.
// Gives the offset of the first NUL, or nothing.
std::optional<std::size_t> octet_nul(std::string_view texte);
// A lenient read (duplicate members allowed, the last one wins) of a whole text: discarded when
// it is not one JSON value followed by white space only, or when it holds a raw NUL.
nlohmann::json lire_souple(std::string_view texte);

// --- Records ---

// The kind of a value as the readers' errors name it: `string "abc"`, `integer `3``, `map`...
std::string decrire(const nlohmann::json& valeur);
// "invalid type: {}, expected {}".
std::string type_invalide(const nlohmann::json& valeur, std::string_view attendu);

// One record read from JSON, as an object keyed by field name (other keys are skipped) or as an
// array of the values in declared order (no more values than fields). It refers to the value,
// which must outlive it.
class Enregistrement {
public:
    // `nom` is the record's name ("Tache"), `champs` its field names in declared order.
    // Fails with "invalid type: {}, expected struct {nom}" for any other kind of value, and with
    // "invalid length {n}, expected fewer elements in array" for an array that is too long.
    static Resultat<Enregistrement> lire(const nlohmann::json& valeur, std::string_view nom,
                                         std::initializer_list<std::string_view> champs);

    // The value of a field, or null when it is absent (an optional field then takes its default).
    const nlohmann::json* champ(std::string_view nom) const;
    // A required field: "missing field `{}`" in the object form, and in the array form
    // "invalid length {n}, expected struct {nom} with {count} element(s)".
    Resultat<const nlohmann::json*> requis(std::string_view nom) const;

    std::string_view nom() const { return nom_; }
    bool en_tableau() const { return valeur_->is_array(); }

private:
    Enregistrement(const nlohmann::json& valeur, std::string_view nom,
                   std::vector<std::string_view> champs)
        : valeur_(&valeur), nom_(nom), champs_(std::move(champs)) {}

    const nlohmann::json* valeur_;
    std::string nom_;
    std::vector<std::string_view> champs_;
};

// Typed field values, with the readers' errors ("invalid type: null, expected a string").
Resultat<std::string> lire_texte(const nlohmann::json& valeur);
Resultat<std::optional<std::string>> lire_texte_ou_rien(const nlohmann::json& valeur);
Resultat<bool> lire_booleen(const nlohmann::json& valeur);
// A non-negative integer that fits in 64 bits (no fraction, no exponent). "-0" reads as 0; a
// reader that must refuse it checks `is_number_unsigned()` on parsed values.
Resultat<std::uint64_t> lire_u64(const nlohmann::json& valeur);
Resultat<std::uint32_t> lire_u32(const nlohmann::json& valeur);

// --- Lenient rows of the hosted database ---

// The member of a row; null when the row is not an object or lacks the key.
const nlohmann::json& membre(const nlohmann::json& ligne, std::string_view cle);
// The member when it is a JSON text, else nothing.
std::optional<std::string> texte(const nlohmann::json& ligne, std::string_view cle);
// The same read of a text field of any JSON value: a copy of the key's string when the value is
// an object holding one ("" included), else nothing.
inline std::optional<std::string> champ_texte(const nlohmann::json& valeur, std::string_view cle) {
    return texte(valeur, cle);
}
// The member when it is a non-negative integer, else nothing (negative, fraction, text, null).
std::optional<std::uint64_t> entier_positif(const nlohmann::json& ligne, std::string_view cle);
// A value itself, not a member: its text copied when it is a JSON text, else nothing.
std::optional<std::string> valeur_texte(const nlohmann::json& valeur);
// A value itself when it is a non-negative integer, else nothing (negative, fraction, text, null).
std::optional<std::uint64_t> valeur_entier_positif(const nlohmann::json& valeur);

// --- JSON inside scripts ---

// JSON text with the line separators U+2028 and U+2029 written as escapes: older engines end a
// line there, which would cut a string literal of a script in two.
std::string sans_separateurs(std::string_view texte_json);
// A text as one string literal of a script: JSON-encoded (bytes that are not UTF-8 replaced by
// U+FFFD), without the line separators.
std::string litteral_script(std::string_view texte);

} // namespace velk::json

// The JSON type's own code (values, parsing of texts, writing) is compiled once, in
// json_instances.cpp, rather than in every source that parses or dumps a value.
namespace velk::json::detail {
using AdaptateurPointeurs = nlohmann::detail::iterator_input_adapter<const char*>;
using AdaptateurTexte = nlohmann::detail::iterator_input_adapter<std::string::const_iterator>;
} // namespace velk::json::detail

extern template class nlohmann::basic_json<>;
extern template class nlohmann::detail::serializer<nlohmann::json>;
extern template class nlohmann::detail::json_sax_dom_parser<nlohmann::json>;
extern template class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>;
extern template class nlohmann::detail::lexer<nlohmann::json,
                                              velk::json::detail::AdaptateurPointeurs>;
extern template class nlohmann::detail::lexer<nlohmann::json, velk::json::detail::AdaptateurTexte>;
extern template class nlohmann::detail::parser<nlohmann::json,
                                               velk::json::detail::AdaptateurPointeurs>;
extern template class nlohmann::detail::parser<nlohmann::json, velk::json::detail::AdaptateurTexte>;
extern template bool
nlohmann::detail::parser<nlohmann::json, velk::json::detail::AdaptateurPointeurs>::
    sax_parse_internal(nlohmann::detail::json_sax_dom_parser<nlohmann::json>*);
extern template bool
nlohmann::detail::parser<nlohmann::json, velk::json::detail::AdaptateurPointeurs>::
    sax_parse_internal(nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>*);
extern template bool
nlohmann::detail::parser<nlohmann::json, velk::json::detail::AdaptateurTexte>::sax_parse_internal(
    nlohmann::detail::json_sax_dom_parser<nlohmann::json>*);
extern template bool
nlohmann::detail::parser<nlohmann::json, velk::json::detail::AdaptateurTexte>::sax_parse_internal(
    nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>*);
