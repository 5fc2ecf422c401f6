#pragma once
#include <string>

#include "rest.hpp"

// The database functions the program calls under /rest/v1/rpc/{name}, with JSON arguments.
namespace velk::service_local {

class Service;

ReponseRest appeler_fonction(Service& s, const Appelant& appelant, const std::string& nom,
                             const std::string& corps);

} // namespace velk::service_local
