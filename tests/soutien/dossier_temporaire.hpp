#pragma once
#include <filesystem>
#include <string>

namespace velk::soutien {

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class DossierTemporaire {
public:
    DossierTemporaire();
    ~DossierTemporaire();
    DossierTemporaire(const DossierTemporaire&) = delete;
    DossierTemporaire& operator=(const DossierTemporaire&) = delete;

    const std::filesystem::path& chemin() const { return chemin_; }
    std::filesystem::path operator/(const std::filesystem::path& p) const { return chemin_ / p; }

    // Writes `contenu` to `relatif` (creating its folders) and gives the full path.
    std::filesystem::path ecrire(const std::filesystem::path& relatif,
                                 const std::string& contenu) const;
    // Reads a whole file; empty when it is missing.
    static std::string lire(const std::filesystem::path& chemin);
    // Copies the folder `de` into `vers` as it stands while a running program writes in it (what
    // an exit would leave): an entry that goes away during the copy, such as an atomic write's
    // temporary file, is left out. A file named `sauf` is left out too.
    static void copier_en_marche(const std::filesystem::path& de, const std::filesystem::path& vers,
                                 const std::filesystem::path& sauf = {});

private:
    std::filesystem::path chemin_;
};

} // namespace velk::soutien
