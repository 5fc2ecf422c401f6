/*
 * Turns a file extension into the full path of the desktop's default program for it: a made-up
 * file name gives a content type, the type gives the default application, and that application's
 * executable is looked up in PATH. A step that finds nothing leaves the result empty.
 */
#include "plateforme/associations.hpp"

#include <gio/gio.h>

#include <string>

#include "plateforme/remplacements.hpp"

namespace velk::plateforme {

std::optional<std::filesystem::path> application_pour_extension(std::string_view extension) {
    if (auto r = remplacements_actifs(); r && r->application_pour_extension) {
        return r->application_pour_extension(extension);
    }
    // No file data is passed, so the guess rests on the name alone: "pdf" gives "x.pdf".
    const std::string nom = "x." + std::string(extension);
    gchar* type = g_content_type_guess(nom.c_str(), nullptr, 0, nullptr);
    if (type == nullptr) {
        return std::nullopt;
    }
    std::optional<std::filesystem::path> chemin;
    // An unknown type would reach the handler of any data: that is a chooser, not the program.
    if (g_content_type_is_unknown(type) == FALSE) {
        if (GAppInfo* application = g_app_info_get_default_for_type(type, FALSE)) {
            const char* executable = g_app_info_get_executable(application);
            if (executable != nullptr && *executable != '\0') {
                if (gchar* trouve = g_find_program_in_path(executable)) {
                    chemin = std::filesystem::path(trouve);
                    g_free(trouve);
                }
            }
            g_object_unref(application);
        }
    }
    g_free(type);
    return chemin;
}

} // namespace velk::plateforme
