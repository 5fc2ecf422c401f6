#include "metier.hpp"

#include "base.hpp"
#include "outils.hpp"
#include "rest.hpp"
#include "service.hpp"

namespace velk::service_local {

std::optional<Projet> projet_ouvert(Transaction& t, const std::string& utilisateur,
                                    const std::string& projet) {
    const auto l = t.base().une(
        "SELECT p.id, p.org_id, p.title, p.deleted_at FROM projects AS p WHERE p.id = ? AND "
        "(p.owner_id = ? OR p.org_id IN (SELECT m.org_id FROM organization_members AS m "
        "WHERE m.user_id = ? AND m.status = 'active'))",
        {projet, utilisateur, utilisateur});
    if (!l)
        return std::nullopt;
    return Projet{texte((*l)[0]), texte((*l)[1]), texte((*l)[2]), !est_nul((*l)[3])};
}

std::optional<FichierOuvert> fichier_ouvert(Transaction& t, const std::string& utilisateur,
                                            const std::string& fichier) {
    const auto l = t.base().une(
        "SELECT id, name, folder_id, project_id FROM files WHERE id = ? AND deleted_at IS NULL",
        {fichier});
    if (!l)
        return std::nullopt;
    const auto p = projet_ouvert(t, utilisateur, texte((*l)[3]));
    if (!p)
        return std::nullopt;
    return FichierOuvert{texte((*l)[0]), texte((*l)[1]), texte_optionnel((*l)[2]), *p};
}

void changer_titre_projet(Transaction& t, const Projet& p, const std::string& titre,
                          const std::string& utilisateur) {
    const auto nouveau = rogner(titre);
    if (nouveau.empty())
        throw ErreurRest{400, "P0001", "titre vide"};
    t.base().ecrire("UPDATE projects SET title = ?, updated_at = ? WHERE id = ?",
                    {nouveau, horodatage_maintenant(), p.id});
    noter_evenement(t, p, "projet", p.id, "renomme", {{"titre", p.titre}}, {{"titre", nouveau}},
                    utilisateur);
}

namespace {
constexpr std::int64_t DELAI_ALLER_RETOUR = 60;
}

nlohmann::json changer_nom_fichier(Transaction& t, const FichierOuvert& f, const std::string& nom,
                                   const std::string& utilisateur) {
    using json = nlohmann::json;
    const auto nouveau = rogner(nom);
    if (nouveau.empty() || nouveau.find('/') != std::string::npos)
        throw ErreurRest{400, "P0001", "nom de fichier invalide"};
    auto& b = t.base();
    if (nouveau == f.nom)
        return json{{"id", f.id}, {"nom", f.nom}, {"aller_retour", false}};
    const auto dernier = b.une("SELECT avant, created_at FROM evenements_projet WHERE objet = "
                               "'fichier' AND action = 'renomme' AND objet_id = ? ORDER BY id DESC "
                               "LIMIT 1",
                               {f.id});
    if (dernier) {
        const auto avant = json::parse(texte((*dernier)[0]), nullptr, false);
        const auto quand = texte((*dernier)[1]);
        const auto limite = horodatage(micro_maintenant() - DELAI_ALLER_RETOUR * 1'000'000);
        if (avant.is_object() && avant.value("nom", "") == nouveau && quand >= limite)
            return json{{"id", f.id}, {"nom", f.nom}, {"aller_retour", true}};
    }
    b.ecrire("UPDATE files SET name = ?, updated_at = ? WHERE id = ?",
             {nouveau, horodatage_maintenant(), f.id});
    noter_evenement(t, f.projet, "fichier", f.id, "renomme", {{"nom", f.nom}}, {{"nom", nouveau}},
                    utilisateur);
    return json{{"id", f.id}, {"nom", nouveau}, {"aller_retour", false}};
}

bool est_membre(Transaction& t, const std::string& utilisateur, const std::string& org) {
    return t.base()
        .une("SELECT 1 FROM organization_members WHERE user_id = ? AND org_id = ? AND "
             "status = 'active'",
             {utilisateur, org})
        .has_value();
}

std::optional<std::string> activite_personnelle(Transaction& t, const std::string& utilisateur) {
    const auto l = t.base().une(
        "SELECT o.id FROM organizations AS o JOIN organization_members AS m ON m.org_id = o.id "
        "WHERE m.user_id = ? AND m.status = 'active' AND o.kind = 'solo' ORDER BY o.created_at "
        "LIMIT 1",
        {utilisateur});
    if (!l)
        return std::nullopt;
    return texte((*l)[0]);
}

std::optional<std::int64_t> place_libre(Transaction& t, const std::string& org) {
    const auto quota =
        t.base().une("SELECT octets_max FROM quotas_stockage WHERE org_id = ?", {org});
    if (!quota || est_nul((*quota)[0]))
        return std::nullopt;
    const auto utilise =
        t.base().une("SELECT COALESCE(SUM(o.octets), 0) FROM objets AS o JOIN projects AS p ON "
                     "p.id = o.project_id WHERE p.org_id = ?",
                     {org});
    return entier((*quota)[0]) - entier((*utilise)[0]);
}

void noter_evenement(Transaction& t, const Projet& p, const std::string& objet,
                     const std::string& objet_id, const std::string& action,
                     const nlohmann::json& avant, const nlohmann::json& apres,
                     const std::string& utilisateur) {
    t.base().ecrire("INSERT INTO evenements_projet (org_id, project_id, objet, objet_id, action, "
                    "avant, apres, user_id, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                    {p.org, p.id, objet, objet_id, action, avant.dump(), apres.dump(), utilisateur,
                     horodatage_maintenant()});
}

namespace {

Valeur optionnel(const std::optional<std::string>& v) {
    return v ? Valeur(*v) : Valeur(std::monostate{});
}

} // namespace

std::optional<std::string> fichier_cible(Transaction& t, const NouvelleVersion& v) {
    auto& b = t.base();
    if (v.dossier && !b.une("SELECT 1 FROM file_folders WHERE id = ? AND project_id = ?",
                            {*v.dossier, v.projet}))
        throw refus(404, "Dossier introuvable");
    if (v.fichier) {
        if (!b.une("SELECT 1 FROM files WHERE id = ? AND project_id = ? AND deleted_at IS NULL",
                   {*v.fichier, v.projet}))
            throw refus(404, "Fichier introuvable");
        return v.fichier;
    }
    if (v.plusieurs_places)
        return std::nullopt;
    const auto l = b.une("SELECT id FROM files WHERE project_id = ? AND deleted_at IS NULL AND "
                         "name = ? AND folder_id IS ? ORDER BY created_at, id LIMIT 1",
                         {v.projet, v.nom, optionnel(v.dossier)});
    if (!l)
        return std::nullopt;
    return texte((*l)[0]);
}

std::optional<nlohmann::json> version_identique(Transaction& t, const std::string& fichier,
                                                const std::string& sha256, std::int64_t octets) {
    const auto l = t.base().une(
        "SELECT f.current_version, v.contenu_sha256, v.size_bytes, v.storage_path, f.name, "
        "f.folder_id FROM files AS f JOIN file_versions AS v ON v.file_id = f.id AND "
        "v.version_no = f.current_version WHERE f.id = ?",
        {fichier});
    if (!l || texte((*l)[1]) != sha256 || entier((*l)[2]) != octets)
        return std::nullopt;
    return nlohmann::json{
        {"aEnvoyer", false},
        {"fileId", fichier},
        {"version", entier((*l)[0])},
        {"sha256", sha256},
        {"octets", octets},
        {"chemin", texte((*l)[3])},
        {"nom", texte((*l)[4])},
        {"dossierId", est_nul((*l)[5]) ? nlohmann::json(nullptr) : nlohmann::json(texte((*l)[5]))}};
}

nlohmann::json enregistrer_version(Transaction& t, const Projet& p, const NouvelleVersion& v,
                                   const std::string& utilisateur) {
    auto& b = t.base();
    const auto maintenant = horodatage_maintenant();
    const auto cible = fichier_cible(t, v);
    std::string fichier;
    std::int64_t numero = 1;
    std::optional<std::string> dossier = v.dossier;
    std::string nom = v.nom;
    if (cible) {
        fichier = *cible;
        const auto l = b.une("SELECT COALESCE(MAX(version_no), 0) + 1 FROM file_versions WHERE "
                             "file_id = ?",
                             {fichier});
        numero = entier((*l)[0]);
        const auto f = b.une("SELECT name, folder_id FROM files WHERE id = ?", {fichier});
        nom = texte((*f)[0]);
        dossier = texte_optionnel((*f)[1]);
        b.ecrire("UPDATE files SET current_version = ?, updated_at = ? WHERE id = ?",
                 {numero, maintenant, fichier});
        noter_evenement(t, p, "version", fichier, "cree", nullptr,
                        {{"nom", nom}, {"version", numero}}, utilisateur);
    } else {
        fichier = uuid_v4();
        b.ecrire(
            "INSERT INTO files (id, project_id, folder_id, name, kind, current_version, "
            "created_by, created_at, updated_at) VALUES (?, ?, ?, ?, ?, 1, ?, ?, ?)",
            {fichier, p.id, optionnel(dossier), nom, v.genre, utilisateur, maintenant, maintenant});
        noter_evenement(
            t, p, "fichier", fichier, "cree", nullptr,
            {{"nom", nom}, {"folderId", dossier ? nlohmann::json(*dossier) : nlohmann::json()}},
            utilisateur);
    }
    b.ecrire("INSERT INTO file_versions (id, file_id, version_no, size_bytes, contenu_sha256, "
             "empreinte, storage_path, provider, nature, modifie_le, created_by, created_at) "
             "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
             {uuid_v4(), fichier, numero, v.octets, v.sha256, optionnel(v.empreinte), v.chemin,
              v.fournisseur, v.nature.empty() ? Valeur{} : Valeur(v.nature),
              v.modifie_le ? Valeur(*v.modifie_le) : Valeur{}, utilisateur, maintenant});
    b.ecrire("UPDATE projects SET updated_at = ? WHERE id = ?", {maintenant, p.id});
    return {{"fileId", fichier},
            {"version", numero},
            {"sha256", v.sha256},
            {"octets", v.octets},
            {"chemin", v.chemin},
            {"nom", nom},
            {"dossierId", dossier ? nlohmann::json(*dossier) : nlohmann::json(nullptr)}};
}

std::string slug(const std::string& titre) {
    std::string s;
    for (unsigned char c : en_minuscules(titre)) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            s += static_cast<char>(c);
        else if (!s.empty() && s.back() != '-')
            s += '-';
    }
    while (!s.empty() && s.back() == '-')
        s.pop_back();
    if (s.empty())
        s = "projet";
    return s + "-" + hexa(octets_aleatoires(3));
}

} // namespace velk::service_local
