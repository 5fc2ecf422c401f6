#include "service/session.hpp"

#include <sys/stat.h>

#include "app/fenetre.hpp"
#include "plateforme/fichiers.hpp"
