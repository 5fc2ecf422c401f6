#pragma once
// Helpers shared by the upload worker, its replies and the chunked upload.

#include <optional>
#include <string_view>

#include "envois/envois_reponses.hpp"
#include "socle/http.hpp"

namespace velk::envois::interne {

// The "retry-after" header only when all its bytes are visible ASCII or tab.
std::optional<std::string_view> retry_after(const socle::http::Reponse& reponse);

// A request not sent or not answered: journal "réseau : {}", a_reprendre "Le site n'a pas
// répondu.". The outcome has already gone to the network state.
EchecEnvoi sans_reponse(app::Appli& appli, const socle::http::ErreurHttp& erreur);

} // namespace velk::envois::interne
