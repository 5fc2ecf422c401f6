/*
 * Decides whether a call from a page may run, by looking its identifier up in tables of grants and
 * matching the window label, the kind of page and, for remote pages, the address.
 * `regles_programme` builds the tables once the site's origin is known; `genre_de_page` sorts an
 * address into local or remote, and `decider` combines both into a yes or a refusal. Scopes are a
 * separate check: `portee_admet` looks at the value an operation receives, not at who calls, so a
 * caller needs both answers where an area has a scope. The rules are plain data passed in by
 * reference, and the only shared state is the constant list of local operations.
 */
#include "interface/acces.hpp"

#include <algorithm>
#include <utility>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "interface/configuration.hpp"
#include "interface/motif_url.hpp"

namespace velk::acces {

namespace {

// One area of the table. The views point at string literals, so they stay valid for the whole run.
struct Zone {
    std::string_view nom;
    std::vector<std::string_view> operations;
};

// The local rule's table, area by area, in the order the rules list them.
const std::vector<Zone>& zones_locales() {
    // Adding a name here grants it to the local pages of "envois" and "rendus", since
    // `regles_programme` turns each entry into a grant.
    static const std::vector<Zone> zones = {
        {"application",
         {"type_paquet", "identifiant", "nom", "version", "version_coquille", "plusieurs_fenetres",
          "ajouter_ecouteur", "retirer_ecouteur"}},
        {"demarrage_auto", {"activer", "desactiver", "est_active"}},
        {"lien_profond", {"actuel"}},
        {"dialogue", {"ouvrir"}},
        {"evenement", {"ecouter", "cesser", "emettre", "emettre_vers"}},
        {"image", {"nouvelle", "depuis_octets", "depuis_chemin", "rgba", "taille"}},
        {"menu",
         {"nouveau",
          "par_defaut",
          "obtenir",
          "ajouter",
          "ajouter_devant",
          "inserer",
          "retirer",
          "retirer_a",
          "elements",
          "afficher_contextuel",
          "texte",
          "changer_texte",
          "est_actif",
          "changer_actif",
          "est_coche",
          "changer_coche",
          "changer_icone",
          "changer_raccourci",
          "comme_menu_application",
          "comme_menu_fenetre",
          "comme_menu_aide",
          "comme_menu_fenetres"}},
        {"notification",
         {"permission_accordee", "demander_permission", "verifier_permissions", "etat_permission",
          "notifier", "montrer", "lot", "annuler", "en_attente", "actives", "retirer_actives",
          "enregistrer_types_actions", "ajouter_ecouteur", "creer_canal", "supprimer_canal",
          "canaux"}},
        {"ouvreur", {"ouvrir_adresse", "montrer_dans_dossier"}},
        {"chemin",
         {"dossier", "resoudre", "normaliser", "joindre", "parent", "extension", "nom_base",
          "est_absolu"}},
        {"ressources", {"fermer"}},
        {"barre",
         {"nouvelle", "par_id", "retirer_par_id", "changer_icone", "icone_modele",
          "icone_avec_modele", "changer_menu", "changer_infobulle", "changer_titre",
          "changer_visible", "dossier_temporaire", "menu_au_clic_gauche"}},
        {"mise_a_jour", {"verifier", "telecharger", "installer", "telecharger_et_installer"}},
        {"vue", {"toutes", "position", "taille", "outils_developpement"}},
        {"fenetre",
         {"toutes",
          "facteur_echelle",
          "position_interieure",
          "position_exterieure",
          "taille_interieure",
          "taille_exterieure",
          "est_plein_ecran",
          "est_reduite",
          "est_agrandie",
          "a_le_focus",
          "est_decoree",
          "est_redimensionnable",
          "est_agrandissable",
          "est_reductible",
          "est_fermable",
          "est_visible",
          "est_active",
          "est_toujours_devant",
          "titre",
          "theme",
          "ecran_actuel",
          "ecran_principal",
          "ecran_au_point",
          "ecrans",
          "position_curseur",
          "nom_activite",
          "identifiant_scene",
          "basculer_agrandie",
          "prendre_focus",
          "fermer"}},
    };
    return zones;
}

// "*" stands for any run of characters; everything else stands for itself.
bool glob(std::string_view motif, std::string_view texte) {
    // Walks both strings and, on a mismatch, goes back to the last "*" and lets it take one more
    // character. With "*ab" and "aab", the star first takes nothing, "b" fails against the second
    // "a", then the star takes one "a" and the rest matches. Only the last star needs remembering,
    // as an earlier one could gain nothing by taking more. Bytes compare exactly, letter case
    // included.
    std::size_t m = 0;
    std::size_t t = 0;
    std::optional<std::size_t> etoile;
    std::size_t reprise = 0;
    while (t < texte.size()) {
        if (m < motif.size() && motif[m] == '*') {
            etoile = m++;
            reprise = t;
        } else if (m < motif.size() && motif[m] == texte[t]) {
            ++m;
            ++t;
        } else if (etoile) {
            m = *etoile + 1;
            t = ++reprise;
        } else {
            return false;
        }
    }
    // The text is used up, so what is left of the pattern may only be stars: "tel:*" admits
    // "tel:".
    while (m < motif.size() && motif[m] == '*') {
        ++m;
    }
    return m == motif.size();
}

bool un_motif_admet(const std::vector<std::string>& motifs, std::string_view texte) {
    return std::any_of(motifs.begin(), motifs.end(),
                       [&](const std::string& m) { return glob(m, texte); });
}

// Whether one grant covers the call: the kind of page must be the same, then the address must
// match for a remote page, then a label must match. A grant with neither window nor view patterns
// covers nothing.
bool s_applique(const Autorisation& a, const Appel& appel) {
    if (a.contexte.genre != appel.genre) {
        return false;
    }
    if (a.contexte.genre == GenrePage::distante) {
        const auto& motif = a.contexte.motif;
        // A remote grant without a usable pattern applies to no page, rather than to every remote
        // page.
        if (!motif || !motif->motif || !motif->motif->correspond(appel.adresse)) {
            return false;
        }
    }
    // One match is enough, by window or by view. A call without a view label of its own is tested
    // against the view patterns under its window's label.
    return un_motif_admet(a.fenetres, appel.fenetre) ||
           un_motif_admet(a.vues, appel.vue.value_or(appel.fenetre));
}

bool une_autorisation_s_applique(
    const std::map<std::string, std::vector<Autorisation>, std::less<>>& table,
    const Appel& appel) {
    // The identifier is looked up exactly, with no wildcard; one that is not in the table has no
    // grant.
    const auto it = table.find(appel.identifiant);
    return it != table.end() && std::any_of(it->second.begin(), it->second.end(),
                                            [&](const auto& a) { return s_applique(a, appel); });
}

bool egal_sans_casse(std::string_view a, std::string_view b) {
    // Sizes are compared first because `std::equal` reads as many characters from `b` as `a` has.
    // Only ASCII letters are folded, which is enough for schemes and for "localhost".
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto bas = [](char c) {
                   return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
               };
               return bas(x) == bas(y);
           });
}

} // namespace

const std::vector<std::string_view>& operations_locales() {
    // Owns the joined texts, such as "menu:nouveau". The list below holds views into these
    // strings, so this vector must stay static and unchanged once filled.
    static const std::vector<std::string> textes = [] {
        std::vector<std::string> t;
        for (const auto& zone : zones_locales()) {
            for (auto op : zone.operations) {
                t.push_back(fmt::format("{}:{}", zone.nom, op));
            }
        }
        return t;
    }();
    static const std::vector<std::string_view> operations(textes.begin(), textes.end());
    return operations;
}

Resultat<Regles> regles_programme(std::string_view origine_site) {
    Regles regles;
    // The last list, the view patterns, is empty: these grants go by window label alone.
    const Autorisation locale{{GenrePage::locale, std::nullopt},
                              {std::string(FENETRE_ENVOIS), std::string(FENETRE_RENDUS)},
                              {}};
    for (auto op : operations_locales()) {
        regles.permises[std::string(op)].push_back(locale);
    }
    // The site's pages may listen to events and nothing more; the rest reaches the program
    // through the local bridge, which checks the site's origin itself.
    for (auto op : {ECOUTER, CESSER_D_ECOUTER}) {
        // Built anew on each turn because the grant below takes it by move. If it cannot be built,
        // the rules gathered so far are dropped and the caller gets the error alone.
        auto motif = main::motif_url_distant_de(std::string(origine_site) + "/*");
        if (!motif) {
            return Echec(motif.error());
        }
        // The entry may already hold the grant of the local rule, so grants are appended:
        // assigning a new list would take listening away from "envois" and "rendus".
        auto& autorisations = regles.permises[std::string(op)];
        autorisations.push_back(
            {{GenrePage::locale, std::nullopt}, {std::string(FENETRE_PRINCIPALE)}, {}});
        Autorisation distante;
        distante.contexte.genre = GenrePage::distante;
        distante.contexte.motif = std::move(*motif);
        distante.fenetres.emplace_back(FENETRE_PRINCIPALE);
        autorisations.push_back(std::move(distante));
    }
    // Once the area has a scope, an address that fits none of these patterns is refused, for
    // instance one starting with "file:".
    regles.portees_zones[std::string(ZONE_OUVREUR)] = {
        {"mailto:*", "tel:*", "http://*", "https://*"}, {}};
    return regles;
}

GenrePage genre_de_page(std::string_view adresse) {
    // `parse_uri` wants a full address with its scheme, so a relative one fails. All doubtful
    // cases end as remote, the kind that gets no page command without a grant.
    const auto analyse = boost::urls::parse_uri(adresse);
    if (!analyse || !analyse->has_authority()) {
        return GenrePage::distante;
    }
    const std::string_view schema = analyse->scheme();
    const bool des_notres = egal_sans_casse(schema, configuration::SCHEMA_ACTIFS) ||
                            egal_sans_casse(schema, configuration::SCHEMA_PONT);
    return des_notres && egal_sans_casse(analyse->encoded_host(), "localhost")
               ? GenrePage::locale
               : GenrePage::distante;
}

Resultat<void> decider(const Regles& regles, const Appel& appel) {
    // The colon alone tells a shell operation from a page command. A page command from a remote
    // page does not take the shortcut below and needs a grant like any operation.
    const bool operation = appel.identifiant.find(':') != std::string_view::npos;
    if (!operation && appel.genre == GenrePage::locale) {
        return {};
    }
    // A refusal wins over any grant for the same identifier, whatever their order. An identifier
    // in neither table is refused.
    if (!une_autorisation_s_applique(regles.refusees, appel) &&
        une_autorisation_s_applique(regles.permises, appel)) {
        return {};
    }
    return Echec(fmt::format("Command {} not allowed by ACL", appel.identifiant));
}

bool portee_admet(const Regles& regles, std::string_view zone, std::string_view valeur) {
    const auto it = regles.portees_zones.find(zone);
    if (it == regles.portees_zones.end()) {
        return true;
    }
    const auto admet = [&](const std::vector<std::string>& motifs) {
        return un_motif_admet(motifs, valeur);
    };
    // Refused patterns win over permitted ones, and a scope whose permitted list is empty admits
    // nothing.
    return !admet(it->second.refusees) && admet(it->second.permises);
}

bool peut_recevoir_evenements(const Regles& regles, std::string_view fenetre,
                              std::string_view adresse) {
    // Asks the same question as a real call to listen, so delivery and listening cannot follow
    // different rules. The kind is worked out from the address given, which must therefore be the
    // page now shown and not an earlier one.
    return decider(regles, {fenetre, std::nullopt, genre_de_page(adresse), adresse, ECOUTER})
        .has_value();
}

} // namespace velk::acces
