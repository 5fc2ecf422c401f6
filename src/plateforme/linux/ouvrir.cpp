/*
 * Turns each request into a URI for the default application, and GLib's errors into the caller's
 * failure kinds. Both path functions check that the item exists before they build the URI. Showing
 * an item asks the file manager over D-Bus first, and otherwise opens the parent folder.
 */
#include "plateforme/linux/ouvrir.hpp"

#include <string>
#include <sys/stat.h>

#include <gio/gio.h>

namespace velk::plateforme {

namespace {

// Error codes have a meaning only within their domain, so other domains keep the default kind. The
// error stays the caller's to free.
EchecOuverture echec(GError* erreur) {
    EchecOuverture e;
    e.message = erreur != nullptr ? erreur->message : "ouverture impossible";
    if (erreur != nullptr && erreur->domain == G_IO_ERROR) {
        switch (erreur->code) {
        case G_IO_ERROR_NOT_FOUND:
            e.genre = EchecOuverture::Genre::introuvable;
            break;
        case G_IO_ERROR_PERMISSION_DENIED:
            e.genre = EchecOuverture::Genre::refuse;
            break;
        case G_IO_ERROR_NOT_SUPPORTED:
            e.genre = EchecOuverture::Genre::aucune_application;
            break;
        default:
            break;
        }
    }
    return e;
}

ResultatOuverture lancer(const char* uri) {
    GError* erreur = nullptr;
    if (g_app_info_launch_default_for_uri(uri, nullptr, &erreur) == FALSE) {
        auto e = echec(erreur);
        g_clear_error(&erreur);
        return std::unexpected(e);
    }
    return {};
}

std::optional<std::string> uri_de(const std::filesystem::path& chemin) {
    gchar* uri = g_filename_to_uri(chemin.c_str(), nullptr, nullptr);
    if (uri == nullptr) {
        return std::nullopt;
    }
    std::string r(uri);
    g_free(uri);
    return r;
}

} // namespace

ResultatOuverture ouvrir_adresse_systeme(std::string_view adresse) {
    // A string_view need not end with a zero; the temporary string adds one and lives until lancer
    // returns.
    return lancer(std::string(adresse).c_str());
}

ResultatOuverture ouvrir_chemin_systeme(const std::filesystem::path& chemin) {
    struct stat s {};
    // stat follows links, so a link whose target is gone counts as not found.
    if (stat(chemin.c_str(), &s) != 0) {
        return std::unexpected(
            EchecOuverture{EchecOuverture::Genre::introuvable, "élément introuvable"});
    }
    auto uri = uri_de(std::filesystem::absolute(chemin));
    if (!uri) {
        return std::unexpected(EchecOuverture{EchecOuverture::Genre::autre, "chemin invalide"});
    }
    return lancer(uri->c_str());
}

ResultatOuverture montrer_element_systeme(const std::filesystem::path& chemin) {
    struct stat s {};
    if (stat(chemin.c_str(), &s) != 0) {
        return std::unexpected(
            EchecOuverture{EchecOuverture::Genre::introuvable, "élément introuvable"});
    }
    auto uri = uri_de(std::filesystem::absolute(chemin));
    if (!uri) {
        return std::unexpected(EchecOuverture{EchecOuverture::Genre::autre, "chemin invalide"});
    }
    GError* erreur = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &erreur);
    if (bus != nullptr) {
        GVariantBuilder elements;
        g_variant_builder_init(&elements, G_VARIANT_TYPE("as"));
        g_variant_builder_add(&elements, "s", uri->c_str());
        // g_variant_new consumes the builder and the call takes the resulting value, so neither is
        // freed here. The caller is blocked for up to 5000 ms.
        GVariant* r = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
            "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &elements, ""),
            nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &erreur);
        g_object_unref(bus);
        if (r != nullptr) {
            g_variant_unref(r);
            return {};
        }
    }
    // The bus error is dropped, since the result of the fallback is what the caller gets.
    g_clear_error(&erreur);
    // No file manager answers on the bus: the folder that holds it is the next best thing.
    return ouvrir_chemin_systeme(std::filesystem::absolute(chemin).parent_path());
}

} // namespace velk::plateforme
