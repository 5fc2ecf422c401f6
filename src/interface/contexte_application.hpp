#pragma once
// The application context: the one constant record the shell receives at start. Built once,
// before the shell exists, and read-only afterwards, so every thread may read it.

#include <span>

#include "interface/acces.hpp"
#include "interface/actifs.hpp"
#include "interface/configuration.hpp"
#include "socle/resultat.hpp"

namespace velk::app {
struct Reglages;
}

namespace velk::main {

struct ContexteApplication {
    configuration::Configuration configuration;
    configuration::InfoPaquet paquet;
    configuration::Icone icone_fenetre;
    std::span<const configuration::ScriptPage> scripts_page;
    actifs::Table actifs;
    acces::Regles regles;
};

// Builds the context from the service's settings (site address, identifier, version) and the
// build's updater settings. Fails when the version is not a semantic version or the site's
// pattern cannot be built; start-up then ends before any window exists.
Resultat<ContexteApplication> contexte_application(const app::Reglages& reglages);

} // namespace velk::main
