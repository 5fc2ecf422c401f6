#pragma once
// The hosted database of project "abc" on a fake server answering for abc.localhost, the
// project's key known, the user signed in: the set-up of every test of a database reader.

#include <string>

#include <fmt/format.h>

#include "service/config.hpp"
#include "service/outils_service.hpp"
#include "soutien/serveur_essai.hpp"

namespace velk::essais_service {

struct BaseSignee {
    soutien::ServeurEssai base{soutien::AutoriteEssai::principale().emettre({"abc.localhost"}, {})};
    AppliService essai{options_base()};

    explicit BaseSignee(const std::string& cle = "cle") {
        essai.appli.etat<config::Cle>().paire = config::CleGardee{"abc", cle};
        essai.connecter(3'000);
    }

private:
    soutien::OptionsAppliEssai options_base() {
        auto o = options_site();
        o.reglages.domaine_base = fmt::format("localhost:{}", base.port());
        return o;
    }
};

} // namespace velk::essais_service
