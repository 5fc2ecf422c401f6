/*
 * Pulls in two headers and returns 0 without doing anything.
 */
#include "app/fenetre.hpp"
#include "plateforme/linux/fichiers.hpp"

int main() {
    return 0;
}
