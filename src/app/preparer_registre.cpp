// The registry checks of the set-up hook: the dry check and the removal of links that lie in
// program-made folders.

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/preparer.hpp"
#include "etat/journal.hpp"
#include "etat/registre.hpp"
#include "rendus/rendu.hpp"
#include "socle/systeme.hpp"

namespace velk::main {

namespace {

bool a_des_metadonnees(const std::string& chemin) {
    return plateforme::examiner(chemin).has_value();
}

// Escapes backslashes and double quotes only, so that the end of each text stays clear in the
// journal line: a"b comes out as "a\"b". Other characters pass through as they are.
std::string entre_guillemets(std::string_view texte) {
    std::string r = "\"";
    for (char c : texte) {
        if (c == '\\' || c == '"') {
            r += '\\';
        }
        r += c;
    }
    r += '"';
    return r;
}

// Joins the elements without quoting them, so callers quote plain texts first; an empty vector
// gives [].
std::string liste(const std::vector<std::string>& elements) {
    std::string r = "[";
    for (std::size_t i = 0; i < elements.size(); ++i) {
        if (i > 0) {
            r += ", ";
        }
        r += elements[i];
    }
    r += ']';
    return r;
}

} // namespace

void registre_a_blanc(app::Appli& appli) {
    const auto instantane = registre::lire(appli);
    std::vector<std::string> morts;
    std::map<std::string, std::vector<std::string>> dossiers_par_projet;
    for (const auto& [dossier, projet] : instantane->projets) {
        // Only folders that can be examined count towards sharing: a project with one live folder
        // and one dead one gives a dead link and no entry among the shared projects.
        if (!a_des_metadonnees(dossier)) {
            morts.push_back(dossier);
        } else {
            dossiers_par_projet[projet].push_back(dossier);
        }
    }
    std::sort(morts.begin(), morts.end());
    std::vector<std::string> partages;
    for (auto& [projet, dossiers] : dossiers_par_projet) {
        if (dossiers.size() < 2) {
            continue;
        }
        // Sorting here, as for the dead links above, makes the journal line depend on the
        // registry's content alone and not on its iteration order.
        std::sort(dossiers.begin(), dossiers.end());
        std::vector<std::string> textes;
        for (const auto& d : dossiers) {
            textes.push_back(entre_guillemets(d));
        }
        // A project p1 held by /b and /a is written as ("p1", ["/a", "/b"]).
        partages.push_back(fmt::format("({}, {})", entre_guillemets(projet), liste(textes)));
    }
    if (morts.empty() && partages.empty()) {
        return;
    }
    std::vector<std::string> textes_morts;
    for (const auto& m : morts) {
        textes_morts.push_back(entre_guillemets(m));
    }
    journal::noter(appli, fmt::format("registre, à blanc : {} lien(s) mort(s) {} ; {} projet(s) à "
                                      "plusieurs dossiers {} ; rien n'est corrigé",
                                      morts.size(), liste(textes_morts), partages.size(),
                                      liste(partages)));
}

void retirer_liens_fabriques(app::Appli& appli) {
    std::size_t retires = 0;
    // The protocol makes sure the writer exists, and says so itself when the registry was never
    // read. Only a change that removed something wakes the writer.
    registre::modifier(appli, [&retires](registre::Registre& r) {
        // The test looks at the entry's key, the folder path, and not at its project, so a project
        // loses its fabricated links and keeps its other folders. The count goes out through the
        // captured reference for the journal line below.
        retires = std::erase_if(r.projets, [](const auto& entree) {
            return rendu::chemin_fabrique(std::filesystem::path(entree.first));
        });
        return retires > 0;
    });
    if (retires > 0) {
        journal::noter(
            appli,
            fmt::format("registre : {} lien(s) parasite(s) retiré(s) (exports, rendus)", retires));
    }
}

} // namespace velk::main
