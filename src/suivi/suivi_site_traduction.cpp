// The decision step between the service's journal and the disk: one event, the caller's picture
// of this computer, and the one local operation that follows, or the reason for none.

#include "suivi/suivi_site.hpp"

#include "etat/chemins.hpp"
#include "etat/json.hpp"
#include "etat/noms.hpp"
#include "etat/registre.hpp"
#include "etat/texte.hpp"
#include "veille/importation.hpp"

namespace velk::suivi_site {

namespace fs = std::filesystem;

namespace {

// The last component, bytes as they are; empty for a path without one (empty, or the root).
fs::path dernier_composant(const fs::path& chemin) {
    const auto parties = chemins::composants(chemin);
    if (parties.empty() || parties.back() == "/") {
        return {};
    }
    return fs::path(std::string(parties.back()));
}

// The same as text, for comparisons.
std::string dernier_nom(const fs::path& chemin) {
    return chemins::texte_de(dernier_composant(chemin));
}

// The path less its last component: the empty path for a single relative name, nothing for the
// empty path and for the root.
std::optional<fs::path> parent_de(const fs::path& chemin) {
    // `/S/P/kick.wav` gives `/S/P`, and `kick.wav` alone gives the empty path.
    const auto parties = chemins::composants(chemin);
    if (parties.empty() || (parties.size() == 1 && parties.front() == "/")) {
        return std::nullopt;
    }
    fs::path parent;
    for (std::size_t i = 0; i + 1 < parties.size(); ++i) {
        parent /= fs::path(std::string(parties[i]));
    }
    return parent;
}

// `base` joined with each part that is not empty (an empty part would add a trailing "/").
fs::path joindre(fs::path base, std::initializer_list<const fs::path*> parties) {
    for (const fs::path* partie : parties) {
        if (!partie->empty()) {
            base /= *partie;
        }
    }
    return base;
}

// The same place under another name: `/S/P/a.wav` with `b.wav` gives `/S/P/b.wav`.
fs::path avec_nom(const fs::path& chemin, std::string_view nom) {
    const fs::path n{std::string(nom)};
    return joindre(parent_de(chemin).value_or(fs::path()), {&n});
}

const fs::path* trouver(const CheminsParId& carte, const std::string& id) {
    const auto trouve = carte.find(id);
    return trouve == carte.end() ? nullptr : &trouve->second;
}

// What every rule reads of the event once.
struct Lecture {
    // Both members are references: a Lecture is valid only while the event and the context it was
    // built from are alive.
    const EvenementProjet& e;
    const ContexteTraduction& c;

    std::optional<std::string> apres(std::string_view cle) const {
        return json::champ_texte(e.apres, cle);
    }
    std::optional<std::string> avant(std::string_view cle) const {
        return json::champ_texte(e.avant, cle);
    }
    // The event's project folder.
    const fs::path* dossier_du_projet() const {
        // Null when the event has no project or the project has no folder here. A non-null answer
        // therefore also proves that project_id is set, and the folder rules dereference it on
        // that ground.
        return e.project_id ? trouver(c.dossiers, *e.project_id) : nullptr;
    }
};

Traduction contenu_du_projet(const Lecture& l) {
    if (!l.e.project_id) {
        return Raison{SANS_PROJET};
    }
    return Descendre{*l.e.project_id};
}

Traduction projet_supprime(const Lecture& l) {
    // A project event carries its project in objet_id, so the folder is looked up by that and not
    // by project_id.
    const fs::path* dossier = trouver(l.c.dossiers, l.e.objet_id);
    if (!dossier || !l.c.existe(*dossier)) {
        return Raison{DEJA_ABSENT};
    }
    return Corbeille{*dossier};
}

Traduction projet_renomme(const Lecture& l) {
    const fs::path* dossier = trouver(l.c.dossiers, l.e.objet_id);
    const auto titre = l.apres("titre");
    if (!dossier || !titre) {
        return Raison{PROJET_SANS_DOSSIER};
    }
    // A folder whose name already reduces to the new title is left alone, even if it is spelt
    // differently from the title.
    if (importation::cle_de_titre(dernier_nom(*dossier)) ==
        texte::composer(texte::rogner(*titre))) {
        return Raison{TITRE_SANS_PROJECT};
    }
    fs::path vers = avec_nom(*dossier, noms::chemin_sur(*titre));
    // Three cases end the same way: the name is already right, the folder is gone, or another item
    // holds the new name. This also makes an event harmless when it is read a second time.
    if (chemins::meme_chemin(vers, *dossier) || !l.c.existe(*dossier) ||
        cible_prise(l.c.existe, *dossier, vers)) {
        return Raison{DEJA_A_CE_NOM};
    }
    return Deplacer{*dossier, std::move(vers)};
}

Traduction fichier_supprime(const Lecture& l) {
    const fs::path* chemin = trouver(l.c.fichiers, l.e.objet_id);
    if (!chemin) {
        return Raison{DEJA_ABSENT};
    }
    // The registry and the links disagree: the path is now linked to another file. Trashing it
    // would take away that other file, so nothing is done.
    if (const auto autre = l.c.fichier_a_chemin(*chemin); autre && *autre != l.e.objet_id) {
        return Raison{DOUBLON_DU_SITE};
    }
    if (!l.c.existe(*chemin)) {
        return Raison{DEJA_ABSENT};
    }
    return Corbeille{*chemin};
}

Traduction fichier_renomme(const Lecture& l) {
    const fs::path* chemin = trouver(l.c.fichiers, l.e.objet_id);
    const auto nom = l.apres("nom");
    if (!chemin || !nom || !l.c.existe(*chemin)) {
        return Raison{FICHIER_ABSENT};
    }
    fs::path vers = avec_nom(*chemin, noms::chemin_sur(*nom));
    // cible_prise rather than a plain existence test, so that a rename that only changes the case
    // is not refused because of the file itself.
    if (chemins::meme_chemin(vers, *chemin) || cible_prise(l.c.existe, *chemin, vers)) {
        return Raison{NOM_PRIS};
    }
    return Deplacer{*chemin, std::move(vers)};
}

Traduction fichier_deplace(const Lecture& l) {
    const fs::path* chemin = trouver(l.c.fichiers, l.e.objet_id);
    if (!chemin || !l.e.project_id) {
        return Raison{FICHIER_ABSENT};
    }
    const fs::path* dossier = l.dossier_du_projet();
    if (!dossier) {
        return Raison{PROJET_SANS_DOSSIER};
    }
    // Without a folderId the file goes to the top of the project, an empty path; a folder that
    // cannot be placed gives no value and stops the rule.
    const auto rel = l.c.chemin_du_dossier(*l.e.project_id, l.apres("folderId"));
    if (!rel) {
        return Raison{DOSSIER_INCONNU};
    }
    // The name's own bytes: a name that is not valid text keeps them.
    const fs::path nom = dernier_composant(*chemin);
    // With `Drums` as the folder the target is `Drums/kick.wav` under the project; with the empty
    // path, joindre skips it and the file lands directly in the project folder.
    fs::path vers = joindre(*dossier, {&*rel, &nom});
    if (chemins::meme_chemin(vers, *chemin) || !l.c.existe(*chemin) || l.c.existe(vers)) {
        return Raison{DEJA_EN_PLACE};
    }
    return Deplacer{*chemin, std::move(vers)};
}

Traduction dossier_cree(const Lecture& l) {
    const fs::path* dossier = l.dossier_du_projet();
    if (!dossier) {
        return Raison{PROJET_SANS_DOSSIER};
    }
    // The path comes from the tree read for this pass, so a folder that is no longer in it has no
    // place and is not created.
    const auto rel = l.c.chemin_du_dossier(*l.e.project_id, l.e.objet_id);
    if (!rel) {
        return Raison{DEJA_LA};
    }
    fs::path cible = joindre(*dossier, {&*rel});
    if (l.c.existe(cible)) {
        return Raison{DEJA_LA};
    }
    return CreerDossier{std::move(cible)};
}

// `vers` is the folder's place in the current tree; `de` is rebuilt from what the event says of
// the former state.
Traduction dossier_renomme_ou_deplace(const Lecture& l, bool renomme) {
    const fs::path* dossier = l.dossier_du_projet();
    if (!dossier) {
        return Raison{PROJET_SANS_DOSSIER};
    }
    const auto rel = l.c.chemin_du_dossier(*l.e.project_id, l.e.objet_id);
    if (!rel) {
        return Raison{DOSSIER_INCONNU};
    }
    fs::path vers = joindre(*dossier, {&*rel});
    // The former place: the same parent under the former name, or the former parent under the
    // same name.
    std::optional<fs::path> parent;
    std::optional<std::string> nom;
    if (renomme) {
        // For `Drums/Kicks` formerly named `BD`, the parent `Drums` and the old name give
        // `Drums/BD` as the source.
        parent = parent_de(*rel);
        if (const auto avant = l.avant("nom")) {
            nom = noms::chemin_sur(*avant);
        }
    } else {
        // For `Perc/Kicks` whose former parent was `Drums`, the source is `Drums/Kicks`. A former
        // parent that is no longer in the tree leaves the source unknown.
        parent = l.c.chemin_du_dossier(*l.e.project_id, l.avant("parentId"));
        if (!chemins::composants(*rel).empty()) {
            nom = dernier_nom(*rel);
        }
    }
    if (!parent || !nom) {
        return Raison{ANCIEN_EMPLACEMENT_INCONNU};
    }
    const fs::path n{*nom};
    fs::path de = joindre(*dossier, {&*parent, &n});
    // The source must still be there: a replayed event, or a later rename of the same folder,
    // finds nothing at `de` and ends here.
    if (chemins::meme_chemin(de, vers) || !l.c.existe(de) || cible_prise(l.c.existe, de, vers)) {
        return Raison{DEJA_EN_PLACE};
    }
    return Deplacer{std::move(de), std::move(vers)};
}

Traduction dossier_supprime(const Lecture& l) {
    const fs::path* dossier = l.dossier_du_projet();
    if (!dossier) {
        return Raison{PROJET_SANS_DOSSIER};
    }
    // The place is rebuilt from the former parent and the former name in the event, without
    // looking up the folder itself. If the parent has also left the tree, the place is unknown and
    // nothing is trashed.
    const auto rel = l.c.chemin_du_dossier(*l.e.project_id, l.avant("parentId"));
    const auto nom = l.avant("nom");
    if (!rel || !nom) {
        return Raison{EMPLACEMENT_INCONNU};
    }
    const fs::path n{noms::chemin_sur(*nom)};
    fs::path chemin = joindre(*dossier, {&*rel, &n});
    if (l.c.existe(chemin)) {
        return Corbeille{std::move(chemin)};
    }
    return Raison{DEJA_ABSENT};
}

} // namespace

// Chooses the rule from the object, then the action. It moves, creates and deletes nothing itself;
// what it needs to know of the disk it asks through the context's functions.
Traduction traduire_evenement(const EvenementProjet& evenement,
                              const ContexteTraduction& contexte) {
    const Lecture l{evenement, contexte};
    const std::string& objet = evenement.objet;
    const std::string& action = evenement.action;
    if (objet == "projet") {
        if (action == "cree" || action == "restaure") {
            return Descendre{evenement.objet_id};
        }
        if (action == "sortie" || action == "deplace") {
            return Ranger{};
        }
        if (action == "supprime" || action == "efface") {
            return projet_supprime(l);
        }
        if (action == "renomme") {
            return projet_renomme(l);
        }
    } else if (objet == "fichier") {
        if (action == "supprime" || action == "efface") {
            return fichier_supprime(l);
        }
        if (action == "renomme") {
            return fichier_renomme(l);
        }
        if (action == "deplace") {
            return fichier_deplace(l);
        }
        // Any other action on a file is taken as new content and asks for the project's download.
        return contenu_du_projet(l);
    } else if (objet == "version") {
        if (action == "cree") {
            return contenu_du_projet(l);
        }
    } else if (objet == "dossier") {
        if (action == "cree") {
            return dossier_cree(l);
        }
        if (action == "renomme" || action == "deplace") {
            return dossier_renomme_ou_deplace(l, action == "renomme");
        }
        if (action == "supprime" || action == "efface") {
            return dossier_supprime(l);
        }
    }
    // Reached by every pair of object and action that has no rule above, so an unfamiliar event is
    // passed over and does not block the cursor.
    return Raison{SANS_EFFET};
}

// Is the target held by something other than the source itself? On a volume that ignores case,
// renaming `Kick.wav` to `kick.wav` finds the target existing although it is the same file.
bool cible_prise(const std::function<bool(const fs::path&)>& existe, const fs::path& de,
                 const fs::path& vers) {
    if (!existe(vers)) {
        return false;
    }
    const auto parent_de_de = parent_de(de);
    const auto parent_de_vers = parent_de(vers);
    if (parent_de_de.has_value() != parent_de_vers.has_value()) {
        return true;
    }
    // In another folder the existing target cannot be the source under another spelling.
    if (parent_de_de && !chemins::meme_chemin(*parent_de_de, *parent_de_vers)) {
        return true;
    }
    // The same item spelt otherwise: equal once composed and lower-cased.
    const std::string a = texte::composer(dernier_nom(de));
    const std::string b = texte::composer(dernier_nom(vers));
    // `Kick.wav` and `kick.wav` differ but are the same name, so the target is free; `kick.wav`
    // and an existing `snare.wav` are not, so it is taken. Equal composed names also mean the same
    // item.
    return a != b && !texte::meme_nom(a, b);
}

// Gives every link at or under `ancien` its place under `nouveau`. For `/S/Old` moved to `/S/New`,
// the link of `/S/Old/Drums/k.wav` is also recorded for `/S/New/Drums/k.wav`.
void reporter_liens(Liens& liens, const fs::path& ancien, const fs::path& nouveau) {
    const std::size_t profondeur = chemins::composants(ancien).size();
    // Collected aside first: inserting into the map during its own walk could upset the walk or
    // make it meet the new entries.
    std::vector<std::pair<std::string, std::string>> nouveaux;
    for (const auto& [cle, fichier] : liens) {
        const fs::path chemin{cle};
        if (!chemins::commence_par(chemin, ancien)) {
            continue;
        }
        const auto parties = chemins::composants(chemin);
        fs::path reporte = nouveau;
        for (std::size_t i = profondeur; i < parties.size(); ++i) {
            reporte /= fs::path(std::string(parties[i]));
        }
        nouveaux.emplace_back(registre::cle_de(reporte), fichier);
    }
    for (auto& [cle, fichier] : nouveaux) {
        // A link already recorded at the new place gives way to that of the file moved there.
        liens.insert_or_assign(std::move(cle), std::move(fichier));
    }
}

} // namespace velk::suivi_site
