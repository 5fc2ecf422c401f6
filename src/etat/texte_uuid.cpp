// Random identifiers, kept apart so that only this file compiles Boost's generator.

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "etat/texte.hpp"

namespace velk::texte {

std::string nouvel_uuid() {
    thread_local boost::uuids::random_generator generateur;
    return boost::uuids::to_string(generateur());
}

} // namespace velk::texte
