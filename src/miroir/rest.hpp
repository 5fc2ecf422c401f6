#pragma once
// The program's client of the hosted database's REST interface, which most subsystems use: the
// context of a series of calls made from the user's session, the calls and table reads, and the
// filters and texts they build. The calls and the texts need nothing of the session and sit
// below the service's folder (miroir/rest_appels.hpp); the context is made there
// (service/contexte_rest.hpp).

#include "miroir/rest_appels.hpp"
#include "service/contexte_rest.hpp"
