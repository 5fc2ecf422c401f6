#pragma once
#include <string>

#include "etat/journal.hpp"
#include "plateforme/linux/fichiers.hpp"
