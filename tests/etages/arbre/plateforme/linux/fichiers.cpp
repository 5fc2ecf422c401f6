#include "plateforme/linux/fichiers.hpp"

#include <sys/stat.h>
#include <unistd.h>
