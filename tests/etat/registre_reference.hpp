#pragma once
// The registry's reader built on the JSON library's parser, kept as the reference of what the
// program's own reader must accept and refuse.

#include <string_view>

#include "etat/registre.hpp"

namespace velk::registre::essai {

Resultat<Registre> decoder_reference(std::string_view octets);

} // namespace velk::registre::essai
