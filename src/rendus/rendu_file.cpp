// The render queue planner: for every waiting mission, whether its session would be rendered and
// why not, its dates and estimated length and the plug-ins its set lacks, grouped by project.
// It only reads; three caches live for the run (the installed plug-ins, each set's missing list,
// each export's length).

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "etat/chemins.hpp"
#include "etat/inventaire.hpp"
#include "etat/texte.hpp"
#include "miroir/etat_miroir.hpp"
#include "plateforme/processus.hpp"
#include "rendus/choix.hpp"
#include "rendus/plugins.hpp"
#include "rendus/rendu.hpp"

namespace velk::rendu {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Seconds added to the length of the last export when a mission has no estimate.
constexpr std::uint64_t MARGE_ESTIMATION_S = 30;

// A failed measure is stored as none and not tried again while it stays in the map. The key is the
// path alone, so a file exported again under the same name keeps its first length.
struct CacheDurees {
    std::mutex verrou;
    std::map<fs::path, std::optional<std::uint64_t>> durees;
};
CacheDurees& cache_durees() {
    static CacheDurees c;
    return c;
}

json ou_null(const std::optional<std::uint64_t>& valeur) {
    return valeur ? json(*valeur) : json(nullptr);
}

std::string nom_de(const fs::path& chemin) {
    return chemin.has_filename() ? texte::utf8_lossy(chemin.filename().string()) : std::string();
}

// The session or one of its folders up to the project folder names a live version.
bool version_live(const fs::path& als, const fs::path& projet) {
    if (choix::mentionne_live(texte::utf8_lossy(als.stem().string()))) {
        return true;
    }
    fs::path dossier = als.parent_path();
    for (;;) {
        if (choix::mentionne_live(nom_de(dossier))) {
            return true;
        }
        // The folder is tested before this stop, so the project folder counts too. For
        // /m/Tune/Live/a.als in /m/Tune the names to try are "a", "Live" and "Tune", up to the
        // first match. A session outside the project stops after its own folder.
        if (dossier == projet || !est_dedans(dossier, projet)) {
            return false;
        }
        fs::path parent = dossier.parent_path();
        // parent_path gives the root again at the root, and an empty path above a single relative
        // name; the climb ends at either.
        if (parent == dossier || parent.empty()) {
            return false;
        }
        dossier = std::move(parent);
    }
}

bool sous_sortis(const fs::path& als) {
    return std::any_of(als.begin(), als.end(), [](const fs::path& composant) {
        return texte::minuscules(texte::cle_nom(texte::utf8_lossy(composant.string()))) == "sortis";
    });
}

struct Export {
    fs::path chemin;
    std::int64_t modifie = 0;
};

// Carries dernier from folder to folder, so the caller gets the newest over all of them. A folder
// that cannot be opened changes nothing.
void exports_du_dossier(const fs::path& dossier, std::optional<Export>& dernier) {
    auto listage = inventaire::Listage::ouvrir(dossier);
    if (!listage) {
        return;
    }
    while (auto chemin = entree_suivante(*listage)) {
        if (!chemins::est_audio(*chemin)) {
            continue;
        }
        // Files with no readable time or one before 1970 are passed over, so the cast to unsigned
        // in file_des_rendus never meets a negative value.
        const auto quand = modifie_le(*chemin);
        // Of equal times the one met later wins.
        if (quand && *quand >= 0 && (!dernier || *quand >= dernier->modifie)) {
            dernier = Export{std::move(*chemin), *quand};
        }
    }
}

// The newest export of a session inside the mirror root `racine`.
std::optional<Export> dernier_export(const fs::path& racine, const fs::path& projet) {
    std::optional<Export> dernier;
    if (auto en_cours = inventaire::Listage::ouvrir(racine / "En cours")) {
        while (auto dossier = parcourir_hors_exports(*en_cours, nom_de(projet))) {
            exports_du_dossier(*dossier, dernier);
        }
    }
    // Searched last, so on equal times the project's own export wins over one from "En cours".
    exports_du_dossier(projet / "Exports", dernier);
    return dernier;
}

struct Projet {
    std::string cle;
    std::string titre;
    json sessions = json::array();
};

} // namespace

// Takes the first line with the mark: "estimated duration: 212.480 sec" gives "212.480", then 212
// with the fraction dropped. None means no such line, or a value that cannot be used.
std::optional<std::uint64_t> duree_de_sortie(std::string_view sortie) {
    constexpr std::string_view MARQUE = "estimated duration:";
    while (!sortie.empty()) {
        const auto fin = sortie.find('\n');
        const auto ligne = sortie.substr(0, fin);
        sortie = fin == std::string_view::npos ? std::string_view{} : sortie.substr(fin + 1);
        if (ligne.find(MARQUE) == std::string_view::npos) {
            continue;
        }
        auto apres = ligne.substr(ligne.find(':') + 1);
        apres = apres.substr(0, apres.find(':'));
        constexpr std::string_view BLANCS = " \t\r\n\f\v";
        const auto debut = apres.find_first_not_of(BLANCS);
        if (debut == std::string_view::npos) {
            return std::nullopt;
        }
        apres = apres.substr(debut);
        const auto mot = apres.substr(0, apres.find_first_of(BLANCS));
        double secondes = 0;
        const auto [bout, erreur] = std::from_chars(mot.data(), mot.data() + mot.size(), secondes);
        // The whole word must be a number, so "12s" is refused. from_chars also accepts "inf" and
        // "nan", hence the finite check.
        if (erreur != std::errc() || bout != mot.data() + mot.size() || !std::isfinite(secondes)) {
            return std::nullopt;
        }
        if (secondes <= 0) {
            return 0;
        }
        // 2^64 is about 1.845e19, and casting a double beyond the range of the integer is
        // undefined.
        if (secondes >= 1.8e19) {
            return std::nullopt;
        }
        return static_cast<std::uint64_t>(secondes);
    }
    return std::nullopt;
}

// The tool runs once per path until the cache is cleared. None covers a tool that gave no result,
// ran out of time or printed no usable length.
std::optional<std::uint64_t> durees_des_exports(const fs::path& export_audio) {
    auto& cache = cache_durees();
    // Held across the tool's run: concurrent planners measuring wait for each other, and the
    // tool's time limit bounds that wait.
    std::lock_guard verrou(cache.verrou);
    if (const auto place = cache.durees.find(export_audio); place != cache.durees.end()) {
        return place->second;
    }
    const auto lieux = plugins::lieux();
    plateforme::Commande commande;
    commande.programme = lieux.afinfo;
    commande.arguments = {export_audio.string()};
    commande.limite = lieux.limite;
    std::optional<std::uint64_t> duree;
    if (auto issue = plateforme::executer_commande(commande); issue && !issue->delai_depasse) {
        duree = duree_de_sortie(texte::utf8_lossy(issue->sortie));
    }
    cache.durees.emplace(export_audio, duree);
    return duree;
}

void oublier_durees_pour_essai() {
    std::lock_guard verrou(cache_durees().verrou);
    cache_durees().durees.clear();
}

// Reads the choices, the mirror roots and the state once, then judges each waiting mission on its
// own. lire_etat shows missions left en_cours as waiting, so these are planned too. A call may be
// slow while exports not yet in the cache are measured.
json file_des_rendus(app::Appli& appli) {
    const auto choix = choix::lire_choix(appli);
    std::vector<fs::path> racines;
    for (const auto& etat : miroir::etats(appli)) {
        racines.emplace_back(etat.racine);
    }
    const auto etat = lire_etat(appli);

    std::uint64_t total = 0;
    std::uint64_t retenues = 0;
    std::uint64_t par_live = 0;
    std::map<std::string, std::uint64_t> comptes; // display text -> sessions
    std::vector<Projet> projets;

    for (const auto& mission : etat.missions) {
        if (mission.etat != EtatMission::en_attente) {
            continue;
        }
        const fs::path als(mission.als);
        const fs::path projet = dossier_du_projet(als);
        const bool live = version_live(als, projet);
        // This key both groups the sessions and is looked up in projets_exclus, so a mission's own
        // projet must match the keys held there.
        const std::string cle_projet =
            mission.projet ? *mission.projet : choix::cle_de_chemin(projet);
        const std::string cle_session = choix::cle_de_chemin(als);

        const auto manquants = plugins::manquants_du_set(als);
        ++total;
        json plugins_json = json::array();
        std::vector<std::string> noms;
        // The full label goes to the totals and the session; the bare name goes into the reason.
        for (const auto& r : manquants) {
            const auto texte = plugins::libelle(r);
            ++comptes[texte];
            plugins_json.push_back(texte);
            noms.push_back(r.nom);
        }

        const auto choisie = choix.sessions.find(cle_session);
        const std::optional<bool> choix_session =
            choisie == choix.sessions.end() ? std::nullopt : std::optional<bool>(choisie->second);
        bool retenue = false;
        json raison = nullptr;
        // The first case that fits decides. A path with "sortis" holds the session whatever the
        // choices. Missing plug-ins hold it unless its own choice is true, but an unticked project
        // holds it even then. Only after that does the session's choice count, and the live rule
        // applies only where there is none: a live session chosen true can be kept with
        // rendre_live off.
        if (sous_sortis(als)) {
            raison = "en attente du site (projet sorti)";
        } else if (!manquants.empty() && choix_session != true) {
            std::string texte = "plugins manquants : ";
            for (std::size_t i = 0; i < noms.size(); ++i) {
                texte += (i ? ", " : "") + noms[i];
            }
            raison = std::move(texte);
        } else if (choix.projets_exclus.contains(cle_projet)) {
            raison = "projet décoché";
        } else if (choix_session == true) {
            retenue = true;
        } else if (choix_session == false) {
            raison = "ne pas rendre";
        } else if (live && !choix.rendre_live) {
            raison = "version live";
            // Counts only sessions that reach this rule; a live one held for missing plug-ins is
            // not in it.
            ++par_live;
        } else {
            retenue = true;
        }
        retenues += retenue ? 1 : 0;

        std::optional<std::uint64_t> als_modifie;
        if (const auto quand = modifie_le(als); quand && *quand >= 0) {
            als_modifie = static_cast<std::uint64_t>(*quand);
        }
        std::optional<Export> dernier;
        // The first root that holds the session is used. Outside all roots there is no last
        // export, hence no date and no estimate from it.
        const auto racine = std::find_if(racines.begin(), racines.end(),
                                         [&](const fs::path& r) { return est_dedans(als, r); });
        if (racine != racines.end()) {
            dernier = dernier_export(*racine, projet);
        }
        std::optional<std::uint64_t> estime = mission.estime_s;
        // The mission's own estimate comes first, and then nothing is measured. Otherwise an
        // export of 212 seconds gives 212 + 30 = 242.
        if (!estime && dernier) {
            if (const auto duree = durees_des_exports(dernier->chemin)) {
                estime = *duree + MARGE_ESTIMATION_S;
            }
        }

        json session = {
            {"id", mission.id},
            {"session", als.has_filename() ? texte::utf8_lossy(als.stem().string()) : ""},
            {"cle", cle_session},
            {"alsModifieLe", ou_null(als_modifie)},
            {"dernierExportLe",
             dernier ? json(static_cast<std::uint64_t>(dernier->modifie)) : json(nullptr)},
            {"estimeS", ou_null(estime)},
            {"live", live},
            {"retenue", retenue},
            {"raison", std::move(raison)},
            {"plugins", std::move(plugins_json)},
        };
        auto place = std::find_if(projets.begin(), projets.end(),
                                  [&](const Projet& p) { return p.cle == cle_projet; });
        if (place == projets.end()) {
            // A project takes the title of its first waiting mission. place is set again
            // afterwards because push_back may move the elements.
            projets.push_back(Projet{cle_projet, mission.titre});
            place = projets.end() - 1;
        }
        place->sessions.push_back(std::move(session));
    }

    // Stable, so projects with equal titles stay in mission order, as the sessions inside each
    // project do.
    std::stable_sort(projets.begin(), projets.end(), [](const Projet& a, const Projet& b) {
        return texte::minuscules(texte::cle_nom(a.titre)) <
               texte::minuscules(texte::cle_nom(b.titre));
    });
    // The map gives byte order; the stable sort keeps it among equal counts.
    std::vector<std::pair<std::string, std::uint64_t>> manquants(comptes.begin(), comptes.end());
    std::stable_sort(manquants.begin(), manquants.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });

    json plugins_manquants = json::array();
    // The pairs in the vector have plain keys, unlike those in the map, so nom can be moved out.
    for (auto& [nom, sessions] : manquants) {
        plugins_manquants.push_back({{"nom", std::move(nom)}, {"sessions", sessions}});
    }
    json projets_json = json::array();
    for (auto& p : projets) {
        // Looked up before p.cle is moved away on the next line.
        const bool coche = !choix.projets_exclus.contains(p.cle);
        projets_json.push_back({{"cle", std::move(p.cle)},
                                {"titre", std::move(p.titre)},
                                {"coche", coche},
                                {"sessions", std::move(p.sessions)}});
    }
    return json{{"rendreLive", choix.rendre_live},
                {"total", total},
                {"retenues", retenues},
                {"retireesParLive", par_live},
                {"pluginsManquants", std::move(plugins_manquants)},
                {"projets", std::move(projets_json)}};
}

json calculer_file(app::Appli& appli) {
    return file_des_rendus(appli);
}

} // namespace velk::rendu
