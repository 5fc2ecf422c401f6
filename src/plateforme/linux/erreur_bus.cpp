/*
 * Maps two forms of a D-Bus failure, GIO's GError and a bare error name, onto one small set of
 * French sentences. The GError overload sorts the error into an EchecBus value, or takes out the
 * remote name, and hands it to the other overload, which holds the wording. Remote names that
 * describe the bus itself are turned back into the local kinds there, so a timeout reads the same
 * whether the bus or GIO noticed it.
 */
#include "plateforme/linux/erreur_bus.hpp"

#include <fmt/format.h>
#include <gio/gio.h>

#include <array>
#include <utility>

namespace velk::plateforme {

std::string phrase_echec_bus(EchecBus genre, std::string_view nom_dbus, std::string_view service) {
    if (genre == EchecBus::distant) {
        constexpr std::string_view PREFIXE = "org.freedesktop.DBus.Error.";
        // "org.freedesktop.DBus.Error.NoReply" shortens to "NoReply", matches the table and
        // becomes `delai`. A name without the prefix leaves `court` empty, which matches no entry,
        // so it reaches the last sentence with its full name in parentheses.
        const std::string_view court =
            nom_dbus.starts_with(PREFIXE) ? nom_dbus.substr(PREFIXE.size()) : std::string_view{};
        using P = std::pair<std::string_view, EchecBus>;
        // Errors of the bus itself that mean the same as a local failure.
        for (const auto& [nom, local] :
             std::array{P{"NoReply", EchecBus::delai}, P{"Timeout", EchecBus::delai},
                        P{"TimedOut", EchecBus::delai}, P{"Disconnected", EchecBus::coupure},
                        P{"NoServer", EchecBus::sans_bus}}) {
            if (court == nom) {
                // The table holds local kinds alone, so this call skips the `distant` branch and
                // recurses once at most.
                return phrase_echec_bus(local, {}, service);
            }
        }
        if (court == "ServiceUnknown" || court == "NameHasNoOwner" || court == "UnknownObject" ||
            court == "UnknownInterface") {
            return fmt::format("aucun {} ne répond", service);
        }
        if (court == "AccessDenied" || court == "AuthFailed") {
            return fmt::format("le {} refuse l'accès", service);
        }
        if (nom_dbus.empty()) {
            return fmt::format("le {} a refusé la demande", service);
        }
        return fmt::format("le {} a refusé la demande ({})", service, nom_dbus);
    }
    switch (genre) {
    case EchecBus::sans_bus:
        return fmt::format("pas de bus de session : le {} est injoignable", service);
    case EchecBus::delai:
        return fmt::format("le {} n'a pas répondu à temps", service);
    case EchecBus::coupure:
        return fmt::format("la liaison avec le {} a été coupée", service);
    default:
        return fmt::format("le {} n'a pas pu être joint", service);
    }
}

std::string phrase_echec_bus(const GError* erreur, std::string_view service) {
    if (erreur == nullptr) {
        return phrase_echec_bus(EchecBus::autre, {}, service);
    }
    // Tested before the domains, because a remote error can also carry the G_DBUS_ERROR domain and
    // its own name says more.
    if (g_dbus_error_is_remote_error(erreur) != FALSE) {
        gchar* nom = g_dbus_error_get_remote_error(erreur);
        // GLib hands over an allocated name that the string_view merely borrows, so the sentence
        // must be built before g_free.
        std::string r = phrase_echec_bus(EchecBus::distant, nom != nullptr ? nom : "", service);
        g_free(nom);
        return r;
    }
    if (erreur->domain == G_IO_ERROR) {
        switch (erreur->code) {
        case G_IO_ERROR_TIMED_OUT:
            return phrase_echec_bus(EchecBus::delai, {}, service);
        case G_IO_ERROR_CLOSED:
        case G_IO_ERROR_CONNECTION_CLOSED:
            return phrase_echec_bus(EchecBus::coupure, {}, service);
        case G_IO_ERROR_NOT_FOUND:
        case G_IO_ERROR_NOT_SUPPORTED:
        case G_IO_ERROR_CONNECTION_REFUSED:
            return phrase_echec_bus(EchecBus::sans_bus, {}, service);
        default:
            break;
        }
    }
    if (erreur->domain == G_DBUS_ERROR) {
        switch (erreur->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
            // The standard name is passed so that a local code and a remote reply end in the same
            // "aucun ... ne répond" sentence.
            return phrase_echec_bus(EchecBus::distant, "org.freedesktop.DBus.Error.ServiceUnknown",
                                    service);
        case G_DBUS_ERROR_NO_REPLY:
        case G_DBUS_ERROR_TIMEOUT:
        case G_DBUS_ERROR_TIMED_OUT:
            return phrase_echec_bus(EchecBus::delai, {}, service);
        case G_DBUS_ERROR_DISCONNECTED:
            return phrase_echec_bus(EchecBus::coupure, {}, service);
        case G_DBUS_ERROR_NO_SERVER:
            return phrase_echec_bus(EchecBus::sans_bus, {}, service);
        default:
            break;
        }
    }
    return phrase_echec_bus(EchecBus::autre, {}, service);
}

} // namespace velk::plateforme
