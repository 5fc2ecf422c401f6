/*
 * Checks the sentence shown for a failed call on the session bus. The kind of failure picks the
 * sentence, and for a failure reported by the other side the D-Bus error name refines it. An
 * overload taking an error pointer must accept null.
 */
#include "plateforme/linux/erreur_bus.hpp"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

namespace velk::plateforme {
namespace {

// A failed call on the session bus in one French line; the bus's English text never shows.
TEST(ErreurBus, UneLigneFrancaiseParSorteDEchec) {
    // The name is given without an article, because the sentences put "aucun", "le" or "du" type
    // words around it as they need.
    constexpr std::string_view SERVICE = "service de notification";
    // An error name without a sentence of its own is quoted in brackets, so that it can still be
    // looked up; when the name is empty the brackets go too.
    const std::vector<std::tuple<EchecBus, std::string_view, std::string>> cas = {
        {EchecBus::distant, "org.freedesktop.DBus.Error.ServiceUnknown",
         "aucun service de notification ne répond"},
        {EchecBus::distant, "org.freedesktop.DBus.Error.NameHasNoOwner",
         "aucun service de notification ne répond"},
        {EchecBus::distant, "org.freedesktop.DBus.Error.NoReply",
         "le service de notification n'a pas répondu à temps"},
        {EchecBus::distant, "org.freedesktop.DBus.Error.AccessDenied",
         "le service de notification refuse l'accès"},
        {EchecBus::distant, "org.freedesktop.DBus.Error.Disconnected",
         "la liaison avec le service de notification a été coupée"},
        {EchecBus::distant, "org.example.Erreur.Pleine",
         "le service de notification a refusé la demande (org.example.Erreur.Pleine)"},
        {EchecBus::distant, "", "le service de notification a refusé la demande"},
        {EchecBus::sans_bus, "",
         "pas de bus de session : le service de notification est injoignable"},
        {EchecBus::delai, "", "le service de notification n'a pas répondu à temps"},
        {EchecBus::coupure, "", "la liaison avec le service de notification a été coupée"},
        {EchecBus::autre, "", "le service de notification n'a pas pu être joint"},
    };
    for (const auto& [genre, nom, ligne] : cas) {
        EXPECT_EQ(phrase_echec_bus(genre, nom, SERVICE), ligne) << nom;
    }
    // With no error to read, the answer is the same general sentence as for EchecBus::autre.
    EXPECT_EQ(phrase_echec_bus(nullptr, SERVICE),
              "le service de notification n'a pas pu être joint");
}

} // namespace
} // namespace velk::plateforme
