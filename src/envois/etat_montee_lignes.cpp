// Upload-state lines: their stored form, the record sent, the producers' lists and the merge.

#include "envois/etat_montee.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "etat/json.hpp"

namespace velk::etat_montee {

namespace {

using Json = nlohmann::json;

Json texte_ou_nul(const std::optional<std::string>& texte) {
    return texte ? Json(*texte) : Json(nullptr);
}

} // namespace

// `org` stays empty and `quand` 0: `collecter` stamps the time when it takes the line, and
// `fusionner` fills in the activity or leaves the line out.
Ligne ligne_en_attente(std::string dossier, std::optional<std::string> projet) {
    Ligne l;
    l.projet = std::move(projet);
    l.dossier = std::move(dossier);
    l.etat = "en_attente";
    return l;
}

// `envoyer` dereferences the result without testing it, which holds because `fusionner` lets no
// line without a project through.
std::optional<Json> ligne(const Ligne& l) {
    if (!l.projet) {
        return std::nullopt;
    }
    const bool en_pause = l.etat == "en_pause" && l.motif;
    // The folder's own counts cap the uploaded ones: 12 files uploaded out of 10 present are sent
    // as 10, while `l` and its stored form keep 12.
    return Json{{"projectId", *l.projet},
                {"fichiersMac", l.fichiers},
                {"octetsMac", l.octets},
                {"fichiersMontes", std::min(l.montes, l.fichiers)},
                {"octetsMontes", std::min(l.octets_montes, l.octets)},
                {"echecs", l.echecs},
                {"etat", l.etat},
                {"motifPause", en_pause ? Json(*l.motif) : Json(nullptr)}};
}

std::string texte_ligne(const Ligne& l) {
    nlohmann::ordered_json o;
    o["org"] = l.org;
    o["projet"] = texte_ou_nul(l.projet);
    o["dossier"] = l.dossier;
    o["fichiers"] = l.fichiers;
    o["octets"] = l.octets;
    o["montes"] = l.montes;
    o["octets_montes"] = l.octets_montes;
    o["echecs"] = l.echecs;
    o["etat"] = l.etat;
    o["motif"] = texte_ou_nul(l.motif);
    o["quand"] = l.quand;
    // Invalid UTF-8 is replaced, since the default handler would throw. Line feeds inside a value
    // come out escaped, so the final one is the only raw one and the reader can split the file on
    // it.
    return o.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::optional<Ligne> lire_ligne(std::string_view texte) {
    const auto valeur = json::lire_strict(texte);
    if (!valeur) {
        return std::nullopt;
    }
    const auto e =
        json::Enregistrement::lire(*valeur, "Ligne",
                                   {"org", "projet", "dossier", "fichiers", "octets", "montes",
                                    "octets_montes", "echecs", "etat", "motif", "quand"});
    if (!e) {
        return std::nullopt;
    }
    // Every field is read even after a failure: simpler than stopping, and the line is dropped.
    bool lisible = true;
    // A null pointer stands for a missing key and fails the line just as a wrong type does. The
    // empty text returned then is only a filler.
    auto un_texte = [&](const Json* v) {
        auto t = v ? json::lire_texte(*v) : Resultat<std::string>(Echec(std::string()));
        lisible = lisible && t.has_value();
        return std::move(t).value_or(std::string());
    };
    // Here a missing key is a valid absence; only a value that does not read fails the line.
    auto texte_ou_rien = [&](const Json* v) {
        if (v == nullptr) {
            return std::optional<std::string>();
        }
        auto t = json::lire_texte_ou_rien(*v);
        lisible = lisible && t.has_value();
        return std::move(t).value_or(std::nullopt);
    };
    auto compte = [&](const Json* v) {
        const auto n = v ? json::lire_u64(*v) : Resultat<std::uint64_t>(Echec(std::string()));
        lisible = lisible && n.has_value();
        return n.value_or(0);
    };
    auto champ = [&e](std::string_view nom) { return e->champ(nom); };

    Ligne l;
    if (const auto* org = champ("org")) {
        l.org = un_texte(org);
    }
    l.projet = texte_ou_rien(champ("projet"));
    l.dossier = un_texte(champ("dossier"));
    l.fichiers = compte(champ("fichiers"));
    l.octets = compte(champ("octets"));
    l.montes = compte(champ("montes"));
    l.octets_montes = compte(champ("octets_montes"));
    l.echecs = compte(champ("echecs"));
    l.etat = un_texte(champ("etat"));
    l.motif = texte_ou_rien(champ("motif"));
    l.quand = compte(champ("quand"));
    if (!lisible) {
        return std::nullopt;
    }
    return l;
}

Lignes& LIGNES() {
    // Never destroyed: producers may still hand lines over while the process ends.
    static auto* lignes = new Lignes;
    return *lignes;
}

void ajouter_lignes(std::vector<Ligne> lignes) {
    auto& liste = LIGNES();
    std::lock_guard verrou(liste.verrou);
    liste.lignes.insert(liste.lignes.end(), std::make_move_iterator(lignes.begin()),
                        std::make_move_iterator(lignes.end()));
}

LignesMiroir& PASSE() {
    static auto* passe = new LignesMiroir;
    return *passe;
}

// The map gives two results at once: one line per key, and the lines of one activity side by side,
// which `appels_de` needs to group them into few calls.
std::vector<Ligne> fusionner(std::vector<Ligne> du_fichier, std::vector<Ligne> gardees,
                             std::vector<Ligne> nouvelles, const std::optional<std::string>& org) {
    // std::string compares its bytes as unsigned values: "É" comes after "Z".
    std::map<std::pair<std::string, std::string>, Ligne> par_cle;
    // The order of the lists decides which line wins: with 3 files uploaded in the file's line and
    // 5 in a new one for the same key, the 5 stays.
    for (auto* lignes : {&du_fichier, &gardees, &nouvelles}) {
        for (auto& l : *lignes) {
            if (l.org.empty()) {
                if (!org) {
                    continue;
                }
                l.org = *org;
            }
            // The key is copied before `l` is moved and after `org` is filled in, so lines of one
            // folder that came with and without an activity meet under one key.
            auto cle = std::make_pair(l.org, l.dossier);
            par_cle.insert_or_assign(std::move(cle), std::move(l));
        }
    }
    std::vector<Ligne> sortie;
    sortie.reserve(par_cle.size());
    for (auto& [cle, l] : par_cle) {
        // Tested after the merge, so a newer line without a project still replaces an older one
        // that had one, and nothing goes out for that folder.
        if (l.projet) {
            sortie.push_back(std::move(l));
        }
    }
    return sortie;
}

} // namespace velk::etat_montee
