// The walk of a mirrored root: its project folders and their files.

#include "miroir/parcours.hpp"
#include "miroir/noms_ignores.hpp"

#include <algorithm>
#include <utility>

#include "envois/depot.hpp"
#include "etat/inventaire.hpp"
#include "etat/texte.hpp"
#include "live/logiciels.hpp"
#include "socle/fichiers_plateforme.hpp"
#include "socle/systeme.hpp"

namespace velk::miroir {

namespace fs = std::filesystem;

namespace {

using Identite = std::pair<std::uint64_t, std::uint64_t>;

// One folder listed once, its entries in the byte order of their names: the test for a session
// file and the walk or collection that follows read the same listing.
struct Liste {
    inventaire::Listage listage;
    std::vector<inventaire::Entree> entrees;
};

std::optional<Liste> lister(const fs::path& dossier) {
    auto listage = inventaire::Listage::ouvrir(dossier);
    if (!listage) {
        return std::nullopt;
    }
    std::vector<inventaire::Entree> entrees;
    while (auto entree = listage->suivant()) {
        entrees.push_back(std::move(*entree));
    }
    std::sort(entrees.begin(), entrees.end(),
              [](const auto& a, const auto& b) { return a.nom < b.nom; });
    return Liste{std::move(*listage), std::move(entrees)};
}

// The names (keys) of the folders by which the first level arranges projects.
bool est_dossier_de_rangement(std::string_view cle) {
    return cle == "en cours" || cle == "sortis" || cle == "sur velk" || cle == "fourre-tout";
}

std::uint64_t secondes(const plateforme::Fiche& etat) {
    return etat.modifie < 0 ? 0 : static_cast<std::uint64_t>(etat.modifie);
}

class Marche {
public:
    Marche(const ClesDossiers& projets, const ClesDossiers& au_dessus)
        : projets_(projets), au_dessus_(au_dessus) {}

    void dossier(const Liste& liste, const plateforme::Fiche& etat) {
        const auto& listage = liste.listage;
        pour_les_entrees(liste, etat, [&](const inventaire::Entree& entree, std::string nom) {
            // A pipe, a socket or a device is no file of the user's: never listed.
            if (entree.genre == inventaire::Genre::autre) {
                return;
            }
            fs::path sous = listage.chemin_de(entree);
            if (entree.genre == inventaire::Genre::fichier) {
                sortie.hors_projet.push_back(std::move(sous));
                return;
            }
            // Between projects links are followed: a link to a folder is a folder, and a
            // dangling link is a loose file like a link to a file.
            const auto cible = listage.examiner(entree);
            if (cible && cible->dossier()) {
                if (!deja_sur_le_chemin(*cible)) {
                    sous_dossier(std::move(sous), std::move(nom), *cible);
                }
            } else if (cible ? cible->fichier() : entree.genre == inventaire::Genre::lien) {
                sortie.hors_projet.push_back(std::move(sous));
            }
        });
    }

    // One project folder taken whole, as a project the walk meets is.
    void projet(const Liste& liste, const plateforme::Fiche& etat) {
        std::vector<std::string> sous_dossiers;
        collecter(Projet{}, liste, fs::path(), sous_dossiers, etat);
    }

    Parcours sortie;

private:
    // Each entry of the folder not skipped by name, with its name as text; the folder counts as on
    // the way down meanwhile.
    template <class Traiter>
    void pour_les_entrees(const Liste& liste, const plateforme::Fiche& etat, Traiter&& traiter) {
        sur_le_chemin_.emplace_back(etat.volume, etat.noeud);
        for (const auto& entree : liste.entrees) {
            std::string nom = texte::utf8_lossy(entree.nom);
            if (!nom_a_ignorer(nom)) {
                traiter(entree, std::move(nom));
            }
        }
        sur_le_chemin_.pop_back();
    }

    bool deja_sur_le_chemin(const plateforme::Fiche& etat) const {
        // A link back to a folder above would make the walk endless.
        return std::find(sur_le_chemin_.begin(), sur_le_chemin_.end(),
                         Identite(etat.volume, etat.noeud)) != sur_le_chemin_.end();
    }

    void sous_dossier(const fs::path& chemin, std::string nom, const plateforme::Fiche& etat) {
        // A folder that cannot be listed contributes nothing, project or not.
        const auto liste = lister(chemin);
        if (!liste) {
            return;
        }
        cle_.push_back(texte::sans_accents(nom));
        noms_.push_back(std::move(nom));
        if (est_un_projet(chemin, *liste)) {
            std::string dossier_texte;
            for (std::size_t i = 0; i + 1 < noms_.size(); ++i) {
                if (i > 0) {
                    dossier_texte += '/';
                }
                dossier_texte += noms_[i];
            }
            Projet projet{std::move(dossier_texte), noms_.back()};
            std::vector<std::string> sous_dossiers;
            collecter(projet, *liste, fs::path(), sous_dossiers, etat);
        } else {
            dossier(*liste, etat);
        }
        noms_.pop_back();
        cle_.pop_back();
    }

    bool est_un_projet(const fs::path& chemin, const Liste& liste) const {
        if (projets_.contains(cle_)) {
            return true;
        }
        // The first level holds the folders that arrange projects; a folder there is a project
        // only when it plainly is one (a session file of its own) and bears none of their names.
        if (noms_.size() == 1 && est_dossier_de_rangement(cle_.back())) {
            return false;
        }
        if (au_dessus_.contains(cle_) || logiciels::est_dossier_de_travail(chemin)) {
            return false;
        }
        return std::any_of(liste.entrees.begin(), liste.entrees.end(), [](const auto& entree) {
            return logiciels::entree_de_session(entree.nom);
        });
    }

    struct Projet {
        std::string dossier;
        std::string nom;
    };

    // Everything of one project folder; links inside it are never followed.
    void collecter(const Projet& projet, const Liste& liste, const fs::path& relatif,
                   std::vector<std::string>& sous_dossiers, const plateforme::Fiche& etat) {
        const auto& listage = liste.listage;
        // Whether the folders on the way make a file a session file does not change from one
        // file of the folder to the next: asked once, with a name that has no extension.
        const bool dossier_de_session = depot::nature_fichier(relatif / "_") == "session";
        pour_les_entrees(liste, etat, [&](const inventaire::Entree& entree, std::string nom) {
            const auto propre = listage.examiner(entree, plateforme::Liens::non_suivis);
            if (!propre) {
                return;
            }
            fs::path sous = listage.chemin_de(entree);
            if (propre->dossier()) {
                if (deja_sur_le_chemin(*propre)) {
                    return;
                }
                if (const auto sous_liste = lister(sous)) {
                    sous_dossiers.push_back(std::move(nom));
                    collecter(projet, *sous_liste, relatif / entree.nom, sous_dossiers, *propre);
                    sous_dossiers.pop_back();
                }
            } else if (propre->fichier() && propre->taille > 0) {
                FichierMiroir fichier;
                fichier.nature = dossier_de_session ? std::string("session")
                                                    : depot::nature_fichier(fs::path(entree.nom));
                fichier.nuage = plateforme::seulement_en_ligne(sous);
                fichier.chemin = std::move(sous);
                fichier.dossier = projet.dossier;
                fichier.projet = projet.nom;
                fichier.sous_dossiers = sous_dossiers;
                fichier.nom = std::move(nom);
                fichier.taille = propre->taille;
                fichier.modifie = secondes(*propre);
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

std::vector<FichierMiroir> fichiers_du_dossier(const fs::path& dossier) {
    const ClesDossiers aucun;
    Marche marche(aucun, aucun);
    if (const auto etat = plateforme::examiner(dossier); etat && etat->dossier()) {
        if (const auto liste = lister(dossier)) {
            marche.projet(*liste, *etat);
        }
    }
    return std::move(marche.sortie.fichiers);
}

Parcours parcourir(const fs::path& racine, const ClesDossiers& projets,
                   const ClesDossiers& au_dessus) {
    Marche marche(projets, au_dessus);
    if (const auto etat = plateforme::examiner(racine); etat && etat->dossier()) {
        if (const auto liste = lister(racine)) {
            marche.dossier(*liste, *etat);
        }
    }
    return std::move(marche.sortie);
}

} // namespace velk::miroir
