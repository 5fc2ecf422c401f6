// The one copy of the JSON type's code that the sources including etat/json.hpp call.

#include "etat/json.hpp"

template class nlohmann::basic_json<>;
template class nlohmann::detail::serializer<nlohmann::json>;
template class nlohmann::detail::json_sax_dom_parser<nlohmann::json>;
template class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>;
template class nlohmann::detail::lexer<nlohmann::json, velk::json::detail::AdaptateurPointeurs>;
template class nlohmann::detail::lexer<nlohmann::json, velk::json::detail::AdaptateurTexte>;
template class nlohmann::detail::parser<nlohmann::json, velk::json::detail::AdaptateurPointeurs>;
template class nlohmann::detail::parser<nlohmann::json, velk::json::detail::AdaptateurTexte>;
template bool nlohmann::detail::parser<nlohmann::json, velk::json::detail::AdaptateurPointeurs>::
    sax_parse_internal(nlohmann::detail::json_sax_dom_parser<nlohmann::json>*);
template bool nlohmann::detail::parser<nlohmann::json, velk::json::detail::AdaptateurPointeurs>::
    sax_parse_internal(nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>*);
template bool
nlohmann::detail::parser<nlohmann::json, velk::json::detail::AdaptateurTexte>::sax_parse_internal(
    nlohmann::detail::json_sax_dom_parser<nlohmann::json>*);
template bool
nlohmann::detail::parser<nlohmann::json, velk::json::detail::AdaptateurTexte>::sax_parse_internal(
    nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>*);
