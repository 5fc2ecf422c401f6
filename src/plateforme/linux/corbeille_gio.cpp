#include "plateforme/linux/corbeille_gio.hpp"

#include <gio/gio.h>

#include "plateforme/remplacements.hpp"

namespace velk::plateforme {

namespace {

bool jeter_par_gio(const std::filesystem::path& chemin, int& code, std::string& message) {
    GFile* fichier = g_file_new_for_path(chemin.c_str());
    GError* erreur = nullptr;
    const bool ok = g_file_trash(fichier, nullptr, &erreur) != FALSE;
    g_object_unref(fichier);
    if (!ok) {
        code = erreur != nullptr ? erreur->code : 0;
        message = erreur != nullptr ? erreur->message : "échec de la mise à la corbeille";
        g_clear_error(&erreur);
    }
    return ok;
}

} // namespace

CorbeilleGio::CorbeilleGio(Operation operation)
    : operation_(operation ? std::move(operation) : Operation(jeter_par_gio)) {}

std::expected<void, EchecCorbeille> CorbeilleGio::jeter(const std::filesystem::path& chemin) {
    int code = 0;
    std::string message;
    // GIO refuses some places (system mounts, a file system without a trash folder it may
    // create): the item then stays where it is and the caller says so. Deleting it instead would
    // take away the user's way back.
    if (!operation_(chemin, code, message)) {
        return std::unexpected(EchecCorbeille{code, std::move(message)});
    }
    return {};
}

Corbeille& corbeille_systeme() {
    // The seam answers through a forwarding object, so that callers keep one reference.
    struct Systeme : Corbeille {
        CorbeilleGio gio;
        std::expected<void, EchecCorbeille> jeter(const std::filesystem::path& chemin) override {
            if (auto r = remplacements_actifs(); r && r->corbeille) {
                return r->corbeille->jeter(chemin);
            }
            return gio.jeter(chemin);
        }
    };
    static Systeme systeme;
    return systeme;
}

} // namespace velk::plateforme
