#include "etat/journal.hpp"

#include <string>

#include "service/session.hpp"
#include "socle/horloge.hpp"
