// The local folders of an activity's project, laid out like the service.

#include "service/dossier.hpp"

#include <algorithm>
#include <ctime>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "activites/activite.hpp"
#include "app/appli.hpp"
#include "etat/chemins.hpp"
#include "etat/erreurs.hpp"
#include "etat/journal.hpp"
#include "etat/json.hpp"
#include "etat/noms.hpp"
#include "etat/registre.hpp"
#include "etat/texte.hpp"

namespace velk::dossier {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr std::size_t LONGUEUR_NOM = 200;
constexpr int PARENTS_MAX = 32;
constexpr std::string_view SEANCES = "Séances";

// Splits at Unicode white space and joins the words with single blanks.
std::string resserrer(std::string_view texte) {
    std::string sortie;
    bool blanc_en_attente = false;
    std::int32_t i = 0;
    const auto n = static_cast<std::int32_t>(texte.size());
    while (i < n) {
        const std::int32_t debut = i;
        UChar32 c = 0;
        U8_NEXT(texte.data(), i, n, c);
        if (c >= 0 && u_isUWhiteSpace(c)) {
            blanc_en_attente = !sortie.empty();
            continue;
        }
        if (blanc_en_attente) {
            sortie.push_back(' ');
            blanc_en_attente = false;
        }
        sortie.append(
            texte.substr(static_cast<std::size_t>(debut), static_cast<std::size_t>(i - debut)));
    }
    return sortie;
}

std::string remplacer_tout(std::string texte, std::string_view quoi, std::string_view par) {
    std::string sortie;
    std::size_t depuis = 0;
    for (auto p = texte.find(quoi); p != std::string::npos; p = texte.find(quoi, depuis)) {
        sortie.append(texte, depuis, p - depuis);
        sortie += par;
        depuis = p + quoi.size();
    }
    sortie.append(texte, depuis);
    return sortie;
}

// --- RFC 3339 ---

std::int64_t jours_depuis_1970(std::int64_t a, unsigned m, unsigned j) {
    a -= m <= 2;
    const std::int64_t ere = (a >= 0 ? a : a - 399) / 400;
    const auto annee_ere = static_cast<unsigned>(a - ere * 400);
    const unsigned jour_annee = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + j - 1;
    const unsigned jour_ere = annee_ere * 365 + annee_ere / 4 - annee_ere / 100 + jour_annee;
    return ere * 146097 + static_cast<std::int64_t>(jour_ere) - 719468;
}

struct Civil {
    std::int64_t annee;
    unsigned mois, jour, heure, minute;
};

Civil civil_de(std::int64_t secondes) {
    std::int64_t jours = secondes >= 0 ? secondes / 86400 : (secondes - 86399) / 86400;
    const std::int64_t reste = secondes - jours * 86400;
    jours += 719468;
    const std::int64_t ere = (jours >= 0 ? jours : jours - 146096) / 146097;
    const auto jour_ere = static_cast<unsigned>(jours - ere * 146097);
    const unsigned annee_ere =
        (jour_ere - jour_ere / 1460 + jour_ere / 36524 - jour_ere / 146096) / 365;
    const unsigned jour_annee = jour_ere - (365 * annee_ere + annee_ere / 4 - annee_ere / 100);
    const unsigned mp = (5 * jour_annee + 2) / 153;
    const unsigned jour = jour_annee - (153 * mp + 2) / 5 + 1;
    const unsigned mois = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t annee = static_cast<std::int64_t>(annee_ere) + ere * 400 + (mois <= 2);
    return {annee, mois, jour, static_cast<unsigned>(reste / 3600),
            static_cast<unsigned>(reste % 3600 / 60)};
}

bool chiffres(std::string_view t, std::size_t debut, std::size_t n, unsigned& valeur) {
    if (debut + n > t.size()) {
        return false;
    }
    valeur = 0;
    for (std::size_t i = debut; i < debut + n; ++i) {
        if (t[i] < '0' || t[i] > '9') {
            return false;
        }
        valeur = valeur * 10 + static_cast<unsigned>(t[i] - '0');
    }
    return true;
}

unsigned jours_du_mois(std::int64_t a, unsigned m) {
    static constexpr unsigned JOURS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool bissextile = (a % 4 == 0 && a % 100 != 0) || a % 400 == 0;
    return m == 2 && bissextile ? 29 : JOURS[m - 1];
}

struct DateLue {
    Civil ecrite;
    std::int64_t decalage; // seconds east of UTC, as written
};

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)"; "t" or a blank may stand for "T".
std::optional<DateLue> lire_rfc3339(std::string_view t) {
    unsigned a = 0, mo = 0, j = 0, h = 0, mi = 0, s = 0;
    if (!chiffres(t, 0, 4, a) || t.size() < 19 || t[4] != '-' || !chiffres(t, 5, 2, mo) ||
        t[7] != '-' || !chiffres(t, 8, 2, j) || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') ||
        !chiffres(t, 11, 2, h) || t[13] != ':' || !chiffres(t, 14, 2, mi) || t[16] != ':' ||
        !chiffres(t, 17, 2, s)) {
        return std::nullopt;
    }
    if (mo < 1 || mo > 12 || j < 1 || j > jours_du_mois(a, mo) || h > 23 || mi > 59 || s > 60) {
        return std::nullopt;
    }
    std::size_t i = 19;
    if (i < t.size() && t[i] == '.') {
        ++i;
        const std::size_t debut = i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
            ++i;
        }
        if (i == debut) {
            return std::nullopt;
        }
    }
    std::int64_t decalage = 0;
    if (i < t.size() && (t[i] == 'Z' || t[i] == 'z')) {
        ++i;
    } else if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
        unsigned dh = 0, dm = 0;
        if (!chiffres(t, i + 1, 2, dh) || i + 3 >= t.size() || t[i + 3] != ':' ||
            !chiffres(t, i + 4, 2, dm) || dh > 23 || dm > 59) {
            return std::nullopt;
        }
        decalage = (t[i] == '-' ? -1 : 1) * static_cast<std::int64_t>(dh * 3600 + dm * 60);
        i += 6;
    } else {
        return std::nullopt;
    }
    if (i != t.size()) {
        return std::nullopt;
    }
    return DateLue{{a, mo, j, h, mi}, decalage};
}

std::optional<std::int64_t> decalage_local_actuel() {
    const std::time_t maintenant = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&maintenant, &local) == nullptr) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(local.tm_gmtoff);
}

// Built outside the coroutine below: g++ 12 miscompiles braced pair lists in coroutine frames.
miroir::Paires paires_dossiers(const std::string& filtre) {
    return {{"select", "id,project_id,parent_id,name"}, {"project_id", filtre}};
}

miroir::Paires paires_reservations(const std::string& filtre) {
    return {{"select", "starts_at"},
            {"project_id", filtre},
            {"annulee_le", "is.null"},
            {"limit", "1000"}};
}

miroir::Paires paires_liens_reservations(const std::string& filtre) {
    return {
        {"select", "bookings(starts_at,annulee_le)"}, {"project_id", filtre}, {"limit", "1000"}};
}

} // namespace

std::optional<std::string> nom_de_seance(std::string_view debut,
                                         std::optional<std::int64_t> decalage) {
    const auto lue = lire_rfc3339(debut);
    if (!lue) {
        return std::nullopt;
    }
    Civil montre = lue->ecrite;
    if (decalage) {
        const std::int64_t utc = jours_depuis_1970(montre.annee, montre.mois, montre.jour) * 86400 +
                                 montre.heure * 3600 + montre.minute * 60 - lue->decalage;
        const Civil local = civil_de(utc + *decalage);
        // Beyond four digits of year the written time is kept.
        if (local.annee >= 0 && local.annee <= 9999) {
            montre = local;
        }
    }
    return fmt::format("{:04}-{:02}-{:02} {:02}h{:02}", montre.annee, montre.mois, montre.jour,
                       montre.heure, montre.minute);
}

std::string nom_local(std::string_view titre) {
    std::string texte;
    bool separateurs = false;
    std::int32_t i = 0;
    const auto n = static_cast<std::int32_t>(titre.size());
    while (i < n) {
        const std::int32_t debut = i;
        UChar32 c = 0;
        U8_NEXT(titre.data(), i, n, c);
        if (c == '/' || c == ':' || c == '\\') {
            separateurs = true;
            texte.push_back('-');
        } else if ((c >= 0 && c <= 31) || (c >= 127 && c <= 159)) {
            texte.push_back(' ');
        } else {
            texte.append(
                titre.substr(static_cast<std::size_t>(debut), static_cast<std::size_t>(i - debut)));
        }
    }
    texte = resserrer(texte);
    if (separateurs) {
        texte = resserrer(remplacer_tout(remplacer_tout(std::move(texte), " - ", "-"), "-", " - "));
    }
    while (!texte.empty() && (texte.back() == '.' || texte.back() == ' ')) {
        texte.pop_back();
    }
    if (texte.empty()) {
        return "Sans nom";
    }
    // 200 characters, held to what Linux takes in bytes; the lossy pass first, so that the
    // cut is made on the bytes that end up on the disk.
    const auto propre = texte::utf8_lossy(texte);
    return noms::nom_sur(noms::debut_du_nom(propre, LONGUEUR_NOM));
}

std::map<std::string, fs::path> chemins_des_dossiers(const std::vector<ProjetSite>& projets) {
    std::vector<const ProjetSite*> ordre;
    ordre.reserve(projets.size());
    for (const auto& p : projets) {
        ordre.push_back(&p);
    }
    std::stable_sort(ordre.begin(), ordre.end(), [](const ProjetSite* a, const ProjetSite* b) {
        if (a->cree_le != b->cree_le) {
            return a->cree_le < b->cree_le;
        }
        return a->id < b->id;
    });
    std::map<std::pair<std::string, std::string>, unsigned> compteurs;
    std::map<std::string, fs::path> noms;
    for (const auto* p : ordre) {
        std::string nom = nom_local(p->titre);
        const unsigned rang = ++compteurs[{p->org, texte::minuscules(nom)}];
        if (rang > 1) {
            nom = noms::avec_suffixe(nom, fmt::format(" ({})", rang));
        }
        noms[p->id] = fs::path(nom);
    }
    return noms;
}

std::vector<Disposition> disposer_projets(const ProjetSite& projet,
                                          const std::vector<DossierSite>& dossiers,
                                          const std::vector<Seance>& seances) {
    const fs::path racine = chemins_des_dossiers({projet}).at(projet.id);
    std::unordered_map<std::string, const DossierSite*> index;
    for (const auto& d : dossiers) {
        index[d.id] = &d;
    }

    std::vector<fs::path> chemins{racine};
    std::size_t places = 0;
    for (const auto& d : dossiers) {
        if (d.projet != projet.id) {
            continue;
        }
        std::vector<std::string> noms{nom_local(d.nom)};
        const DossierSite* courant = &d;
        bool complet = true;
        int recherches = 0;
        while (courant->parent) {
            const auto trouve = index.find(*courant->parent);
            // A missing parent, or a chain longer than any real tree (a cycle), leaves it out.
            if (trouve == index.end() || recherches == PARENTS_MAX) {
                complet = false;
                break;
            }
            ++recherches;
            courant = trouve->second;
            noms.insert(noms.begin(), nom_local(courant->nom));
        }
        if (!complet) {
            continue;
        }
        fs::path chemin = racine;
        for (const auto& nom : noms) {
            chemin /= nom;
        }
        chemins.push_back(std::move(chemin));
        ++places;
    }

    const auto decalage = decalage_local_actuel();
    std::size_t nombre_seances = 0;
    for (const auto& s : seances) {
        if (s.projet != projet.id) {
            continue;
        }
        ++nombre_seances;
        const auto nom = nom_de_seance(s.debut, decalage);
        chemins.push_back(racine / fs::path(SEANCES) / (nom ? *nom : nom_local(s.debut)));
    }

    std::vector<Disposition> r;
    r.reserve(chemins.size());
    for (auto& c : chemins) {
        r.push_back({projet.id, std::move(c), places, nombre_seances});
    }
    return r;
}

std::vector<fs::path> chemins_relatifs(const std::vector<fs::path>& chemins,
                                       const fs::path& racine) {
    std::vector<fs::path> r;
    r.reserve(chemins.size());
    for (const auto& c : chemins) {
        auto ic = c.begin();
        bool dessous = true;
        for (auto ir = racine.begin(); ir != racine.end(); ++ir, ++ic) {
            if (ic == c.end() || *ic != *ir) {
                dessous = false;
                break;
            }
        }
        if (!dessous) {
            r.push_back(c);
            continue;
        }
        fs::path reste;
        for (; ic != c.end(); ++ic) {
            if (!ic->empty()) {
                reste /= *ic;
            }
        }
        r.push_back(std::move(reste));
    }
    return r;
}

std::expected<std::size_t, std::error_code>
creer_sous_dossiers(const fs::path& base, const std::vector<fs::path>& chemins) {
    std::size_t crees = 0;
    for (const auto& c : chemins) {
        const fs::path cible = c.empty() ? base : base / c;
        std::error_code ec;
        // Links are followed; anything already there, a file too, is left as it is.
        if (fs::exists(cible, ec)) {
            continue;
        }
        ec.clear();
        fs::create_directories(cible, ec);
        if (ec) {
            return std::unexpected(ec);
        }
        ++crees;
    }
    return crees;
}

asio::awaitable<Resultat<fs::path>> preparer_dossiers_projet(app::Appli& appli,
                                                             std::string projet) {
    // The identifier goes into every filter below: only the service's own form is taken.
    auto filtre = miroir::filtre_egal(projet);
    if (!filtre) {
        co_return Echec(std::move(filtre.error()));
    }
    auto acces = co_await session_et_cle(appli, "Le dossier sera créé");
    if (!acces) {
        co_return Echec(std::move(acces.error()));
    }
    auto liste = co_await lister_projets(appli, *acces, std::nullopt, projet, std::nullopt, false);
    if (!liste) {
        co_return Echec(std::move(liste.error()));
    }
    if (liste->empty()) {
        co_return Echec(std::string("Ce projet n'est pas dans ta liste."));
    }
    const ProjetSite fiche = liste->front();

    const auto dossier_activite = activite::dossier_suivi(appli, fiche.org);
    if (!dossier_activite) {
        co_return Echec(
            fmt::format("Choisis d'abord le dossier de l'activité « {} ».", fiche.activite));
    }

    const auto registre = registre::lire(appli);
    fs::path dossier_projet;
    const auto lies = registre::dossiers_du_projet(registre->projets, projet);
    if (const auto lie = lies.find(projet); lie != lies.end()) {
        dossier_projet = lie->second;
    } else {
        auto projets_activite =
            co_await lister_projets(appli, *acces, fiche.org, std::nullopt, std::nullopt, false);
        if (!projets_activite) {
            co_return Echec(std::move(projets_activite.error()));
        }
        const auto noms = chemins_des_dossiers(*projets_activite);
        const auto nom = noms.find(projet);
        const std::string base =
            nom != noms.end() ? chemins::texte_de(nom->second) : nom_local(fiche.titre);
        const auto libre = noms::nom_libre(base, *dossier_activite, registre->projets, projet);
        dossier_projet = *dossier_activite / libre.nom;
    }

    auto lignes =
        co_await lire_toutes_les_pages(appli, *acces, "file_folders", paires_dossiers(*filtre));
    if (!lignes) {
        co_return Echec(std::move(lignes.error()));
    }
    const auto dossiers = collecter_entrees(*lignes);

    std::vector<Seance> seances;
    auto reservations =
        co_await requete_get(appli, *acces, "bookings", paires_reservations(*filtre));
    if (!reservations) {
        co_return Echec(std::move(reservations.error()));
    }
    for (const auto& r : *reservations) {
        if (auto debut = json::texte(r, "starts_at")) {
            seances.push_back({projet, std::move(*debut)});
        }
    }
    auto liens =
        co_await requete_get(appli, *acces, "booking_projects", paires_liens_reservations(*filtre));
    if (!liens) {
        co_return Echec(std::move(liens.error()));
    }
    for (const auto& l : *liens) {
        const auto& reservation = json::membre(l, "bookings");
        if (reservation.is_null()) {
            continue;
        }
        if (!json::membre(reservation, "annulee_le").is_null()) {
            continue;
        }
        auto debut = json::texte(reservation, "starts_at");
        if (!debut) {
            continue;
        }
        const bool deja = std::any_of(seances.begin(), seances.end(),
                                      [&](const Seance& s) { return s.debut == *debut; });
        if (!deja) {
            seances.push_back({projet, std::move(*debut)});
        }
    }

    const auto disposition = disposer_projets(fiche, dossiers, seances);
    std::vector<fs::path> chemins;
    chemins.reserve(disposition.size());
    for (const auto& d : disposition) {
        chemins.push_back(d.chemin);
    }
    const fs::path racine = chemins_des_dossiers({fiche}).at(fiche.id);
    const auto crees = creer_sous_dossiers(dossier_projet, chemins_relatifs(chemins, racine));
    if (!crees) {
        co_return Echec(erreurs::disque(appli, crees.error()));
    }
    journal::noter(appli, fmt::format("dossier « {} » : {} dossier(s), {} séance(s) — {} créé(s)",
                                      fiche.titre, dossiers.size(), seances.size(), *crees));
    co_return dossier_projet;
}

} // namespace velk::dossier
