#pragma once
#include "socle/horloge.hpp"
