#pragma once
#include "plateforme/fichiers.hpp"
