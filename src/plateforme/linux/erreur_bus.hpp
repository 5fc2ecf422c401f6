#pragma once
// Failed calls on the session bus told in one French line, never GDBus's own English text.

#include <string>
#include <string_view>

struct _GError;

namespace velk::plateforme {

enum class EchecBus {
    distant,  // the bus or the peer answered with a D-Bus error name
    sans_bus, // no session bus could be reached
    delai,    // no answer in time
    coupure,  // the connection to the bus closed
    autre,
};

// `service` names the peer, a masculine noun without its article ("service de notification");
// `nom_dbus` is the
// error name of a remote failure ("org.freedesktop.DBus.Error.ServiceUnknown").
std::string phrase_echec_bus(EchecBus genre, std::string_view nom_dbus, std::string_view service);
// The same, read from GIO's error.
std::string phrase_echec_bus(const _GError* erreur, std::string_view service);

} // namespace velk::plateforme
