// The walk of a mirrored root: its project folders and their files.

#include "miroir/miroir.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "envois/depot.hpp"
#include "etat/inventaire.hpp"
#include "etat/texte.hpp"
#include "live/logiciels.hpp"
#include "plateforme/fichiers.hpp"

namespace velk::miroir {

namespace fs = std::filesystem;

namespace {

using Identite = std::pair<dev_t, ino_t>;

// The entries of one folder, by the byte order of their names.
std::vector<inventaire::Entree> entrees_triees(inventaire::Listage& listage) {
    std::vector<inventaire::Entree> entrees;
    while (auto entree = listage.suivant()) {
        entrees.push_back(std::move(*entree));
    }
    std::sort(entrees.begin(), entrees.end(),
              [](const auto& a, const auto& b) { return a.nom < b.nom; });
    return entrees;
}

std::uint64_t secondes(const struct stat& etat) {
    return etat.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(etat.st_mtim.tv_sec);
}

class Marche {
public:
    Marche(const ClesDossiers& projets, const ClesDossiers& au_dessus)
        : projets_(projets), au_dessus_(au_dessus) {}

    void dossier(const fs::path& chemin, const struct stat& etat) {
        pour_les_entrees(chemin, etat, [&](const inventaire::Entree& entree, std::string nom) {
            // A pipe, a socket or a device is no file of the user's: never listed.
            if (entree.genre == inventaire::Genre::autre) {
                return;
            }
            fs::path sous = chemin / entree.nom;
            if (entree.genre == inventaire::Genre::fichier) {
                sortie.hors_projet.push_back(std::move(sous));
                return;
            }
            // Between projects links are followed: a link to a folder is a folder, and a dangling
            // link is a loose file like a link to a file.
            struct stat cible {};
            const bool lu = ::stat(sous.c_str(), &cible) == 0;
            if (lu && S_ISDIR(cible.st_mode)) {
                if (!deja_sur_le_chemin(cible)) {
                    sous_dossier(std::move(sous), std::move(nom), cible);
                }
            } else if (lu ? S_ISREG(cible.st_mode) : entree.genre == inventaire::Genre::lien) {
                sortie.hors_projet.push_back(std::move(sous));
            }
        });
    }

    Parcours sortie;

private:
    // Each entry of the folder not skipped by name, in the byte order of the names, with its name
    // as text; the folder counts as on the way down meanwhile.
    template <class Traiter>
    void pour_les_entrees(const fs::path& chemin, const struct stat& etat, Traiter&& traiter) {
        auto listage = inventaire::Listage::ouvrir(chemin);
        if (!listage) {
            return;
        }
        sur_le_chemin_.emplace_back(etat.st_dev, etat.st_ino);
        for (const auto& entree : entrees_triees(*listage)) {
            std::string nom = texte::utf8_lossy(entree.nom);
            if (!nom_a_ignorer(nom)) {
                traiter(entree, std::move(nom));
            }
        }
        sur_le_chemin_.pop_back();
    }

    bool deja_sur_le_chemin(const struct stat& etat) const {
        // A link back to a folder above would make the walk endless.
        return std::find(sur_le_chemin_.begin(), sur_le_chemin_.end(),
                         Identite(etat.st_dev, etat.st_ino)) != sur_le_chemin_.end();
    }

    void sous_dossier(fs::path chemin, std::string nom, const struct stat& etat) {
        cle_.push_back(texte::sans_accents(nom));
        noms_.push_back(std::move(nom));
        if (est_un_projet(chemin)) {
            std::string dossier_texte;
            for (std::size_t i = 0; i + 1 < noms_.size(); ++i) {
                if (i > 0) {
                    dossier_texte += '/';
                }
                dossier_texte += noms_[i];
            }
            Projet projet{std::move(dossier_texte), noms_.back()};
            std::vector<std::string> sous_dossiers;
            collecter(projet, chemin, fs::path(), sous_dossiers, etat);
        } else {
            dossier(chemin, etat);
        }
        noms_.pop_back();
        cle_.pop_back();
    }

    bool est_un_projet(const fs::path& chemin) const {
        if (noms_.size() == 1) {
            return false;
        }
        if (projets_.contains(cle_)) {
            return true;
        }
        if (au_dessus_.contains(cle_) || logiciels::est_dossier_de_travail(chemin)) {
            return false;
        }
        return logiciels::dossier_a_une_session(chemin);
    }

    struct Projet {
        std::string dossier;
        std::string nom;
    };

    // Everything of one project folder; links inside it are never followed.
    void collecter(const Projet& projet, const fs::path& chemin, const fs::path& relatif,
                   std::vector<std::string>& sous_dossiers, const struct stat& etat) {
        pour_les_entrees(chemin, etat, [&](const inventaire::Entree& entree, std::string nom) {
            fs::path sous = chemin / entree.nom;
            struct stat propre {};
            if (::lstat(sous.c_str(), &propre) != 0) {
                return;
            }
            if (S_ISDIR(propre.st_mode)) {
                if (!deja_sur_le_chemin(propre)) {
                    sous_dossiers.push_back(std::move(nom));
                    collecter(projet, sous, relatif / entree.nom, sous_dossiers, propre);
                    sous_dossiers.pop_back();
                }
            } else if (S_ISREG(propre.st_mode) && propre.st_size > 0) {
                FichierMiroir fichier;
                fichier.nature = depot::nature_fichier(relatif / entree.nom);
                fichier.nuage = plateforme::seulement_en_ligne(sous);
                fichier.chemin = std::move(sous);
                fichier.dossier = projet.dossier;
                fichier.projet = projet.nom;
                fichier.sous_dossiers = sous_dossiers;
                fichier.nom = std::move(nom);
                fichier.taille = static_cast<std::uint64_t>(propre.st_size);
                fichier.modifie = secondes(propre);
                sortie.fichiers.push_back(std::move(fichier));
            }
        });
    }

    const ClesDossiers& projets_;
    const ClesDossiers& au_dessus_;
    std::vector<std::string> noms_; // the folders from the root down to the current one
    CleDossier cle_;                // their keys
    std::vector<Identite> sur_le_chemin_;
};

} // namespace

Parcours parcourir(const fs::path& racine, const ClesDossiers& projets,
                   const ClesDossiers& au_dessus) {
    Marche marche(projets, au_dessus);
    struct stat etat {};
    if (::stat(racine.c_str(), &etat) == 0 && S_ISDIR(etat.st_mode)) {
        marche.dossier(racine, etat);
    }
    return std::move(marche.sortie);
}

} // namespace velk::miroir
