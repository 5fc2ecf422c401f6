#pragma once
#include <string>

#include "rest.hpp"

// The database functions the program calls under /rest/v1/rpc/{name}, with JSON arguments.
namespace velk::service_local {

class Service;
class Transaction;

ReponseRest appeler_fonction(Service& s, const Appelant& appelant, const std::string& nom,
                             const std::string& corps);

// What "regler_import_auto" does to a project: its automatic import set, its retry request
// dropped. The site's project page sets its switch the same way.
void regler_import_projet(Transaction& t, const std::string& projet, bool oui);
// The site's "Réessayer les envois": the project's retry request set to now.
void demander_reessai(Transaction& t, const std::string& projet);

} // namespace velk::service_local
