#include "plateforme/linux/fichiers.hpp"

#include <unistd.h>
#include <sys/stat.h>
