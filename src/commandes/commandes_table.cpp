// The table of the page commands: name, arguments and their kinds, form, guard and body.

#include <algorithm>

#include "commandes/commandes_interne.hpp"

namespace velk::commandes {

namespace {

// The four helpers differ only in the kind they set and in the last flag, which is true when the
// page may leave the argument out.
constexpr Argument texte(std::string_view cle) {
    return {cle, Genre::texte, false};
}
constexpr Argument texte_optionnel(std::string_view cle) {
    return {cle, Genre::texte, true};
}
constexpr Argument drapeau(std::string_view cle) {
    return {cle, Genre::drapeau, false};
}
constexpr Argument drapeau_optionnel(std::string_view cle) {
    return {cle, Genre::drapeau, true};
}

constexpr auto I = Forme::en_ligne;
constexpr auto S = Forme::synchrone;
constexpr auto T = Forme::tache;
constexpr auto LIBRE = Garde::aucune;
// A refusing row turns the site's window away before its body runs, but after its arguments have
// been checked.
constexpr auto REFUSE = Garde::refuse;
constexpr auto IGNORE = Garde::ignore;

// Fills the direct body's slot and leaves the coroutine's null. The body borrows the `Appel` by
// reference, so it has to be done with it when it returns. `vide` stays NUL unless the row gives
// its own text.
Ligne directe(std::string_view nom, std::vector<Argument> arguments, Forme forme, Garde garde,
              CorpsDirect corps = nullptr, std::string_view vide = NUL) {
    return {nom, std::move(arguments), forme, garde, vide, corps, nullptr};
}

// Mirror of `directe`: the coroutine's slot is filled and the direct one is null. Such a body
// takes its `Appel` by value, because its frame can outlive the caller's across a `co_await`.
Ligne tache(std::string_view nom, std::vector<Argument> arguments, Garde garde,
            CorpsTache corps = nullptr) {
    return {nom, std::move(arguments), T, garde, NUL, nullptr, corps};
}

// Rows must stay in ascending byte order of their names, since `trouver` searches by halves and
// nothing here sorts them. The underscore comes before the lower-case letters, so
// "activite_oublier" precedes "activites" and "version_restaurer" precedes "versions_choisir". A
// row out of place can make its own name, or another one, impossible to find.
std::vector<Ligne> construire() {
    std::vector<Ligne> l;
    l.push_back(directe("accueil", {}, S, LIBRE, accueil));
    l.push_back(directe("accueil_vu", {}, S, LIBRE, accueil_vu));
    l.push_back(tache("activite_arbre", {texte("org"), texte_optionnel("recherche")}, LIBRE,
                      activite_arbre));
    l.push_back(tache("activite_choisir", {texte("org")}, REFUSE, activite_choisir));
    l.push_back(
        tache("activite_descendre", {texte("org"), texte("projet")}, REFUSE, activite_descendre));
    l.push_back(tache("activite_etat", {texte("projet")}, LIBRE, activite_etat));
    l.push_back(directe("activite_finder", {texte("org")}, S, REFUSE, activite_finder));
    l.push_back(tache("activite_monter", {texte("org"), texte("projet")}, REFUSE, activite_monter));
    l.push_back(tache("activite_oublier", {texte("org")}, REFUSE, activite_oublier));
    l.push_back(tache("activites", {}, LIBRE, activites));
    l.push_back(directe("canari_phrase", {}, S, LIBRE, canari_phrase));
    l.push_back(directe("cesser_veille", {texte("id")}, S, IGNORE, cesser_veille));
    // A task because the folder dialog is awaited from the blocking pool; a cancelled or failed
    // dialog both answer NUL.
    l.push_back(tache("choisir_dossier", {}, LIBRE, choisir_dossier));
    l.push_back(directe("demarrage_actif", {}, S, LIBRE, demarrage_actif));
    l.push_back(
        directe("demarrage_automatique", {drapeau("actif")}, I, REFUSE, demarrage_automatique));
    l.push_back(tache("dossier_ouvrir", {texte("projet")}, LIBRE, dossier_ouvrir));
    // The one row with its own `vide`, the text "0" instead of NUL.
    l.push_back(directe("envoyer_reperes", {}, S, IGNORE, envoyer_reperes, "0"));
    l.push_back(directe("erreur_panneau", {texte("texte")}, I, LIBRE, erreur_panneau));
    l.push_back(tache("essayer_notification", {}, LIBRE, essayer_notification));
    l.push_back(directe("etat_reseau", {}, I, LIBRE, etat_reseau));
    l.push_back(tache("etat_session", {}, LIBRE, etat_session));
    l.push_back(directe("file", {}, I, LIBRE, file));
    l.push_back(
        tache("garder_sur_le_mac", {texte("projet"), drapeau("oui")}, REFUSE, garder_sur_le_mac));
    // Only `lot` is required; the body has to cope with the absence of each of the other four.
    l.push_back(directe("import_ajuster",
                        {texte("lot"), drapeau_optionnel("retenu"), texte_optionnel("projet"),
                         texte_optionnel("projetTitre"), drapeau_optionnel("creer")},
                        S, LIBRE, import_ajuster));
    l.push_back(tache("import_choisir", {}, LIBRE, import_choisir));
    l.push_back(tache("import_lire", {texte("racine")}, LIBRE, import_lire));
    l.push_back(directe("import_plan", {}, S, LIBRE, import_plan));
    l.push_back(tache("import_valider", {}, REFUSE, import_valider));
    l.push_back(tache("liste_projets", {}, LIBRE, liste_projets));
    l.push_back(directe("maj_disponible", {}, S, LIBRE, maj_disponible));
    l.push_back(tache("maj_installer", {}, REFUSE, maj_installer));
    l.push_back(directe("miroir_etat", {}, S, LIBRE, miroir_etat));
    l.push_back(directe("nettoyer", {}, S, IGNORE, nettoyer));
    l.push_back(directe("nouvelles", {}, I, LIBRE, nouvelles));
    // Open to any window because the body filters the link itself: an address that is not https on
    // the site's own host and port is dropped, and the answer is NUL either way.
    l.push_back(directe("ouvrir_lien", {texte("lien")}, S, LIBRE, ouvrir_lien));
    l.push_back(directe("place_etat", {}, I, LIBRE, place_etat));
    l.push_back(tache("reglages_import", {}, REFUSE, reglages_import));
    l.push_back(tache("regler_import", {texte("projet"), drapeau("oui")}, REFUSE, regler_import));
    l.push_back(directe("relancer", {texte("id")}, I, IGNORE, relancer));
    l.push_back(directe("rendus_ajouter",
                        {texte("als"), texte_optionnel("projet"), drapeau("stems")}, S, REFUSE,
                        rendus_ajouter));
    l.push_back(directe("rendus_choisir", {texte("genre"), texte("cle"), drapeau("rendre")}, S,
                        REFUSE, rendus_choisir));
    l.push_back(directe("rendus_en_retard", {}, S, REFUSE, rendus_en_retard));
    l.push_back(directe("rendus_essai", {}, S, REFUSE, rendus_essai));
    l.push_back(directe("rendus_etat", {}, S, REFUSE, rendus_etat));
    l.push_back(directe("rendus_feu_vert", {drapeau("oui")}, S, REFUSE, rendus_feu_vert));
    l.push_back(tache("rendus_file", {}, REFUSE, rendus_file));
    l.push_back(directe("rendus_live", {drapeau("oui")}, S, REFUSE, rendus_live));
    l.push_back(directe("rendus_reessayer", {texte("id")}, S, REFUSE, rendus_reessayer));
    l.push_back(directe("rendus_stop", {}, S, REFUSE, rendus_stop));
    l.push_back(directe("retirer", {texte("id")}, S, IGNORE, retirer));
    l.push_back(tache("stockage_etat", {}, LIBRE, stockage_etat));
    l.push_back(tache("stockage_passer", {}, REFUSE, stockage_passer));
    // Written out in full because the helpers set no check. `controler_reglages` rejects a
    // malformed object before the guard is applied; the body then parses it again and clamps the
    // values before saving them.
    l.push_back(directe("stockage_regler", {{"reglages", Genre::objet, false, controler_reglages}},
                        I, REFUSE, stockage_regler));
    // Served as tasks: an import watch walks its whole folder, which must not hold the windows.
    l.push_back(tache("surveiller_import", {texte("dossier"), texte("projet"), texte("titre")},
                      REFUSE, surveiller_import));
    // Same arguments as `surveiller_import`, but a `projet` that is blank once trimmed is refused
    // here and accepted there.
    l.push_back(
        tache("veiller", {texte("dossier"), texte("projet"), texte("titre")}, REFUSE, veiller));
    l.push_back(directe("veilles", {}, S, LIBRE, veilles));
    l.push_back(directe("version", {}, I, LIBRE, version));
    // The key "no" and its u32 kind must match the body, which reads it with `appel.u32("no")`.
    l.push_back(tache("version_restaurer", {texte("chemin"), {"no", Genre::u32, false}}, LIBRE,
                      version_restaurer));
    l.push_back(tache("versions_choisir", {}, LIBRE, versions_choisir));
    return l;
}

} // namespace

// Built once, at the first call, even if several threads arrive together. It is const from then
// on, so pointers into it stay valid until the program ends.
const std::vector<Ligne>& lignes() {
    static const std::vector<Ligne> table = construire();
    return table;
}

// Returns the row of exactly that name, or null; the row belongs to the table.
const Ligne* trouver(std::string_view nom) {
    const auto& table = lignes();
    const auto place =
        std::lower_bound(table.begin(), table.end(), nom,
                         [](const Ligne& l, std::string_view n) { return l.nom < n; });
    // The search gives the first name not below the one asked, which may be another: "veille"
    // lands on "veiller" and must yield null. The end is tested first, as a name past the last row
    // has nothing to dereference.
    return place != table.end() && place->nom == nom ? &*place : nullptr;
}

} // namespace velk::commandes
