#pragma once
#include "service/session.hpp"
