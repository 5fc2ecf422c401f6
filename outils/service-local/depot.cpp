/*
 * Takes uploaded files into a local storage service, in one request or in numbered chunks, and
 * streams stored objects back. A chunked upload is a row in envois plus one partial file; each
 * received chunk adds a row in morceaux, and the partial file is renamed to an object once no
 * chunk is missing. Rows come in three kinds: "simple" announces a one-request deposit, "depot"
 * ends in a recorded file version, and "r2" is filled through signed addresses and ends in a bare
 * object. Bytes are received and hashed between transactions, so handlers look up the project or
 * upload again afterwards. Refusals leave the handlers as exceptions.
 */
#include "depot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <httplib.h>

#include "base.hpp"
#include "comptes.hpp"
#include "http.hpp"
#include "metier.hpp"
#include "outils.hpp"
#include "service.hpp"
#include "stockage.hpp"

namespace velk::service_local {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Smallest chunk size, 8 MiB; taille_morceau_pour only ever goes up from here.
constexpr std::int64_t TAILLE_MORCEAU = 8'388'608;
// A deposit up to one chunk goes in one request; the program accepts up to 64 MiB that way.
constexpr std::int64_t SEUIL_SIMPLE = TAILLE_MORCEAU;
constexpr std::uint64_t MAX_UN_BLOC = 67'108'864;
// Lifetimes of upload rows in seconds, added to the Unix time in ecrire_envoi: one day here, seven
// days for the "r2" kind.
constexpr std::int64_t DUREE_ENVOI_DEPOT = 86'400;
constexpr std::int64_t DUREE_ENVOI_R2 = 7 * 86'400;
constexpr std::int64_t DUREE_ADRESSE = 3600;
// Most chunk numbers accepted in one "morceaux" request, so one reply carries at most this many
// signed addresses.
constexpr std::size_t MAX_NUMEROS = 8;
// As object storage limits a multipart upload to 10,000 parts, a large file gets larger chunks,
// within what the program accepts (64 MiB).
constexpr std::int64_t MAX_MORCEAUX = 10'000;
// Ceiling for chunk growth. With 10,000 chunks it puts the largest chunked file at 671,088,640,000
// bytes; one byte more is refused with 413.
constexpr std::int64_t MAX_TAILLE_MORCEAU = 67'108'864;

// Picks the chunk size that keeps a file within MAX_MORCEAUX chunks. The size is divided by 10,000
// rounding up, then rounded up to a whole MiB, and never falls below 8 MiB. A file of
// 107,374,182,400 bytes needs 10,737,419 bytes per chunk, which becomes 11 MiB (11,534,336). Zero
// bytes gives the 8 MiB minimum.
std::int64_t taille_morceau_pour(std::int64_t octets) {
    constexpr std::int64_t MIO = 1'048'576;
    const auto juste = (octets + MAX_MORCEAUX - 1) / MAX_MORCEAUX;
    const auto arrondi = (juste + MIO - 1) / MIO * MIO;
    const auto taille = std::max(TAILLE_MORCEAU, arrondi);
    if (taille > MAX_TAILLE_MORCEAU)
        throw refus(413, "Fichier trop gros pour le stockage.");
    return taille;
}

// Turns an absent text into SQL NULL rather than an empty string, which the "IS ?" lookup in
// ouvrir_depot relies on.
Valeur optionnel(const std::optional<std::string>& v) {
    return v ? Valeur(*v) : Valeur(std::monostate{});
}

// Returns true when the 503 reply has already been written, so the caller must return at once
// without touching the response. The delay goes out twice, as the Retry-After header and in the
// JSON body.
bool stockage_occupe(Service& s, const httplib::Request& req, httplib::Response& res) {
    const auto delai = s.pannes().stockage_occupe(req.path);
    if (!delai)
        return false;
    res.set_header("Retry-After", std::to_string(*delai));
    repondre_json(res, 503, {{"error", "Le stockage est occupé."}, {"retryAfter", *delai}});
    return true;
}

// One row of envois in memory. The member names do not all follow the column names: fichier holds
// file_id, while partiel holds the column called fichier, the name of the partial file on disk. An
// empty partiel means there is no such file, as for the "simple" kind.
struct Envoi {
    std::string id;
    std::string sorte;
    std::string projet;
    std::string utilisateur;
    std::string chemin;
    std::string nom;
    std::string type;
    std::int64_t octets = 0;
    std::int64_t taille_morceau = TAILLE_MORCEAU;
    std::string sha256;
    std::string nature;
    std::optional<std::string> fichier;
    std::optional<std::string> dossier;
    std::optional<std::int64_t> modifie_le;
    bool plusieurs_places = false;
    std::string partiel;

    // Number of chunks, rounding up: 20,000,000 bytes in chunks of 8,388,608 make 3. An empty file
    // has 0 chunks, so nothing can be missing from it. The guard avoids a division by zero.
    std::int64_t total() const {
        return taille_morceau > 0 ? (octets + taille_morceau - 1) / taille_morceau : 0;
    }
    // Expected length of chunk n, counted from 1 and to be within 1..total(). All chunks are full
    // except possibly the last: for 20,000,000 bytes, chunk 3 is 20,000,000 - 16,777,216 =
    // 3,222,784 bytes.
    std::int64_t longueur(std::int64_t n) const {
        return std::min(taille_morceau, octets - (n - 1) * taille_morceau);
    }
};

// The order of this list is a contract: lire_envoi reads the columns by position and ecrire_envoi
// binds its values in the same order. A column added or moved here must change in both.
const char* const COLONNES_ENVOI =
    "id, sorte, project_id, user_id, chemin, nom, type, octets, taille_morceau, sha256, nature, "
    "file_id, dossier_id, modifie_le, plusieurs_places, fichier";

// Expects a row selected with COLONNES_ENVOI, since the indexes are positions in that list.
Envoi lire_envoi(const Ligne& l) {
    Envoi e;
    e.id = texte(l[0]);
    e.sorte = texte(l[1]);
    e.projet = texte(l[2]);
    e.utilisateur = texte(l[3]);
    e.chemin = texte(l[4]);
    e.nom = texte(l[5]);
    e.type = texte(l[6]);
    e.octets = entier(l[7]);
    e.taille_morceau = entier(l[8]);
    e.sha256 = texte(l[9]);
    e.nature = texte(l[10]);
    e.fichier = texte_optionnel(l[11]);
    e.dossier = texte_optionnel(l[12]);
    // NULL stays an absent date; reading it as a number would lose the difference from a real
    // value.
    if (!est_nul(l[13]))
        e.modifie_le = entier(l[13]);
    e.plusieurs_places = entier(l[14]) != 0;
    e.partiel = texte(l[15]);
    return e;
}

// Finds an upload only for its own user, its kind and while it has not expired, so a foreign,
// expired or finished upload looks the same as an unknown one. The test "expire > now" is the
// exact opposite of the "expire <= now" used by purger_envois, so a row is either usable or due
// for removal.
std::optional<Envoi> trouver_envoi(Transaction& t, const std::string& id, const std::string& sorte,
                                   const std::string& utilisateur) {
    const auto l = t.base().une(fmt::format("SELECT {} FROM envois WHERE id = ? AND sorte = ? AND "
                                            "user_id = ? AND expire > ?",
                                            COLONNES_ENVOI),
                                {id, sorte, utilisateur, maintenant_unix()});
    if (!l)
        return std::nullopt;
    return lire_envoi(*l);
}

// Inserts the 16 columns of COLONNES_ENVOI followed by expire and cree_le, hence 18 placeholders.
// The expiry is fixed here and receiving chunks does not extend it.
void ecrire_envoi(Transaction& t, const Envoi& e, std::int64_t duree) {
    t.base().ecrire(fmt::format("INSERT INTO envois ({}, expire, cree_le) VALUES "
                                "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                COLONNES_ENVOI),
                    {e.id, e.sorte, e.projet, e.utilisateur, e.chemin, e.nom, e.type, e.octets,
                     e.taille_morceau, e.sha256, e.nature, optionnel(e.fichier),
                     optionnel(e.dossier),
                     e.modifie_le ? Valeur(*e.modifie_le) : Valeur(std::monostate{}),
                     std::int64_t{e.plusieurs_places ? 1 : 0}, e.partiel, maintenant_unix() + duree,
                     horodatage_maintenant()});
}

// Lists (number, bytes) pairs in ascending order; manquants depends on that order.
std::vector<std::pair<std::int64_t, std::int64_t>> morceaux_recus(Transaction& t,
                                                                  const std::string& envoi) {
    std::vector<std::pair<std::int64_t, std::int64_t>> m;
    for (const auto& l : t.base().lire(
             "SELECT numero, octets FROM morceaux WHERE envoi_id = ? ORDER BY numero", {envoi}))
        m.emplace_back(entier(l[0]), entier(l[1]));
    return m;
}

// Walks the numbers 1..total() and the received list side by side, in one pass. The list must be
// sorted by number. With 4 chunks expected and 1 and 3 received, the result is 2 and 4.
std::vector<std::int64_t> manquants(const Envoi& e,
                                    const std::vector<std::pair<std::int64_t, std::int64_t>>& m) {
    std::vector<std::int64_t> absents;
    std::size_t i = 0;
    for (std::int64_t n = 1; n <= e.total(); ++n) {
        while (i < m.size() && m[i].first < n)
            ++i;
        if (i >= m.size() || m[i].first != n)
            absents.push_back(n);
    }
    return absents;
}

// Deletes the chunk rows, the upload row and the partial file, inside the caller's transaction. A
// caller that has renamed the partial file clears partiel first, which limits this to the rows.
void effacer_envoi(Service& s, Transaction& t, const Envoi& e) {
    t.base().ecrire("DELETE FROM morceaux WHERE envoi_id = ?", {e.id});
    t.base().ecrire("DELETE FROM envois WHERE id = ?", {e.id});
    // Joining an empty name to the folder would give the folder itself, which fs::remove deletes
    // if it is empty.
    if (!e.partiel.empty()) {
        std::error_code ec;
        fs::remove(s.dossier_envois() / e.partiel, ec);
    }
}

// A deleted project gets the same 403 as one the user cannot open, so the reply does not tell the
// two apart.
Projet projet_ou_refus(Transaction& t, const std::string& utilisateur, const std::string& projet) {
    const auto p = projet_ouvert(t, utilisateur, projet);
    if (!p || p->supprime)
        throw refus(403, "Ce projet ne t'est pas ouvert.");
    return *p;
}

// An absent value from place_libre means no limit is applied. A file exactly as large as the free
// space still passes.
void verifier_place(Transaction& t, const Projet& p, std::int64_t octets) {
    const auto libre = place_libre(t, p.org);
    if (libre && octets > *libre)
        throw refus(413, "L'espace de stockage est plein.");
}

std::string texte_requis(const json& j, const char* cle) {
    if (!j.contains(cle) || !j[cle].is_string())
        throw refus(400, fmt::format("« {} » manque ou n'est pas un texte.", cle));
    return j[cle].get<std::string>();
}

// Zero is accepted, which empty files need; negative numbers and numbers written with a decimal
// point are refused.
std::int64_t entier_requis(const json& j, const char* cle) {
    if (!j.contains(cle) || !j[cle].is_number_integer() || j[cle].get<std::int64_t>() < 0)
        throw refus(400, fmt::format("« {} » manque ou n'est pas un entier positif.", cle));
    return j[cle].get<std::int64_t>();
}

// A missing key and an explicit null both count as absent, while a value of another type is an
// error rather than being ignored.
std::optional<std::string> texte_facultatif(const json& j, const char* cle) {
    if (!j.contains(cle) || j[cle].is_null())
        return std::nullopt;
    if (!j[cle].is_string())
        throw refus(400, fmt::format("« {} » n'est pas un texte.", cle));
    return j[cle].get<std::string>();
}

// Digests are compared as plain strings further on, so a single spelling is admitted: 64 lowercase
// hexadecimal digits.
bool est_sha256(const std::string& t) {
    return t.size() == 64 && t.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The partial file of a chunked upload: all chunks land in it at their own offsets, so the
// finished object needs no second copy.
fs::path fichier_partiel(Service& s, const Envoi& e) {
    return s.dossier_envois() / e.partiel;
}

// The path of a complete partial file together with its measured size and digest, in the form
// enregistrer_objet takes.
struct Assemble {
    fs::path fichier;
    Recu recu;
};

// Checks that a finished upload holds exactly its bytes and gives its digest.
std::optional<Assemble> verifier_partiel(Service& s, const Envoi& e) {
    const auto partiel = fichier_partiel(s, e);
    // An empty file has no chunks, so no request ever created its partial file. Creating it here
    // lets a zero-byte upload pass the size check below; for any other size the new empty file
    // simply fails that check.
    if (!fs::exists(partiel)) {
        const int fd = ::open(partiel.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0)
            ::close(fd);
    }
    std::error_code ec;
    const auto taille = fs::file_size(partiel, ec);
    if (ec || static_cast<std::int64_t>(taille) != e.octets)
        return std::nullopt;
    // The digest is computed over the whole file and only returned. finir_depot compares it with
    // the announced one, while the "r2" kind has none to compare and passes it on to the client.
    const auto sha = sha256_fichier(partiel);
    if (!sha)
        return std::nullopt;
    return Assemble{partiel, Recu{taille, *sha}};
}

// --- /api/depot/{projet}/init ---------------------------------------------------------------

void ouvrir_depot(Service& s, const Identite& qui, const std::string& projet, Corps& corps,
                  httplib::Response& res) {
    // Decides how a file will be sent. If the target already has a version with the same digest
    // and size, that version is the answer and nothing is uploaded. Otherwise a file of 1 byte to
    // 8 MiB is announced as "simple", and anything else, empty files included, opens or resumes a
    // chunked upload.
    const auto j = lire_objet(corps);
    NouvelleVersion v;
    v.projet = projet;
    v.nom = rogner(texte_requis(j, "nom"));
    v.octets = entier_requis(j, "octets");
    v.sha256 = texte_requis(j, "sha256");
    v.nature = texte_facultatif(j, "nature").value_or("autre");
    v.fichier = texte_facultatif(j, "fileId");
    v.dossier = texte_facultatif(j, "dossierId");
    if (j.contains("modifieLe") && j["modifieLe"].is_number_integer())
        v.modifie_le = j["modifieLe"].get<std::int64_t>();
    v.plusieurs_places = j.value("plusieursPlaces", false) == true;
    // A slash is refused because the name is used as a single path element, not as a path.
    if (v.nom.empty() || v.nom.find('/') != std::string::npos)
        throw refus(400, "Nom de fichier invalide.");
    if (!est_sha256(v.sha256))
        throw refus(400, "« sha256 » : 64 chiffres hexadécimaux en minuscules attendus.");

    // Called before t exists, because purger_envois opens a transaction of its own.
    purger_envois(s);
    Transaction t(s.base());
    const auto p = projet_ou_refus(t, qui.utilisateur, projet);
    if (const auto cible = fichier_cible(t, v))
        if (auto identique = version_identique(t, *cible, v.sha256, v.octets)) {
            t.valider();
            repondre_json(res, 200, *identique);
            return;
        }
    verifier_place(t, p, v.octets);

    Envoi e;
    e.projet = projet;
    e.utilisateur = qui.utilisateur;
    e.nom = v.nom;
    e.octets = v.octets;
    e.sha256 = v.sha256;
    e.nature = v.nature;
    e.fichier = v.fichier;
    e.dossier = v.dossier;
    e.modifie_le = v.modifie_le;
    e.plusieurs_places = v.plusieurs_places;
    // An empty file fails the first test and takes the chunked way: it gets 0 chunks, and the
    // client can go straight to /fin.
    if (v.octets > 0 && v.octets <= SEUIL_SIMPLE) {
        // The reply does not carry this id. deposer_un_bloc finds the row again by user, project,
        // name and size, and reads the announced digest from it.
        e.id = uuid_v4();
        e.sorte = "simple";
        ecrire_envoi(t, e, DUREE_ENVOI_DEPOT);
        t.valider();
        repondre_json(res, 200, {{"aEnvoyer", true}, {"simple", true}});
        return;
    }
    // The same file asked again resumes its open upload, with what the storage already holds.
    const auto ouvert = t.base().une(
        "SELECT id FROM envois WHERE sorte = 'depot' AND user_id = ? AND project_id = ? AND "
        "nom = ? AND octets = ? AND sha256 = ? AND file_id IS ? AND dossier_id IS ? AND "
        "expire > ? ORDER BY cree_le DESC LIMIT 1",
        {qui.utilisateur, projet, v.nom, v.octets, v.sha256, optionnel(v.fichier),
         optionnel(v.dossier), maintenant_unix()});
    // A resumed upload keeps its stored row, including the chunk size its offsets were computed
    // with and the nature and modification date given the first time; those of the new request are
    // not written.
    if (ouvert) {
        e = *trouver_envoi(t, texte((*ouvert)[0]), "depot", qui.utilisateur);
    } else {
        e.id = uuid_v4();
        e.sorte = "depot";
        e.taille_morceau = taille_morceau_pour(v.octets);
        e.partiel = e.id + ".part";
        ecrire_envoi(t, e, DUREE_ENVOI_DEPOT);
    }
    const auto recus = morceaux_recus(t, e.id);
    t.valider();
    // Sums what was recorded for each chunk, so the client can show progress and send just the
    // numbers absent from the list.
    std::int64_t octets_recus = 0;
    json numeros = json::array();
    for (const auto& [n, o] : recus) {
        octets_recus += o;
        numeros.push_back(n);
    }
    repondre_json(res, 200,
                  {{"aEnvoyer", true},
                   {"simple", false},
                   {"envoiId", e.id},
                   {"tailleMorceau", e.taille_morceau},
                   {"morceauxTotal", e.total()},
                   {"recu", octets_recus},
                   {"morceaux", numeros}});
}

// --- /api/depot/{projet} (one request) ------------------------------------------------------

void deposer_un_bloc(Service& s, const Identite& qui, const std::string& projet,
                     const httplib::Request& req, Corps& corps, httplib::Response& res) {
    // Receives a whole file in one request body. The header x-enregistrer decides the outcome:
    // with "1" the bytes become a file version, otherwise just an object whose path is returned.
    // The bytes go to a new object file first; rows are written afterwards, and the file is
    // removed again if no row comes to name it.
    const auto nom = rogner(pourcent_decoder(req.get_header_value("x-nom-fichier"), false));
    if (nom.empty() || nom.find('/') != std::string::npos)
        throw refus(400, "« x-nom-fichier » manque ou n'est pas un nom de fichier.");
    const bool enregistrer = req.get_header_value("x-enregistrer") == "1";
    // Content-Length may be absent. It serves to refuse early, before any byte is read; the limit
    // passed to recevoir and the check on the received size below hold in either case.
    const auto annonce = entete_entier(req, "Content-Length");
    if (annonce && *annonce > MAX_UN_BLOC)
        throw refus(413, "Fichier trop gros pour un envoi d'un bloc.");
    {
        Transaction t(s.base());
        const auto p = projet_ou_refus(t, qui.utilisateur, projet);
        if (annonce)
            verifier_place(t, p, static_cast<std::int64_t>(*annonce));
    }
    if (!corps.lecteur)
        throw refus(400, "Corps vide.");
    const auto fichier = nouveau_fichier_objet(s);
    // Set before reading starts, so the body also counts as read when the reception fails halfway.
    corps.lu = true;
    const auto recu = recevoir(s, req, *corps.lecteur, fichier, 0, MAX_UN_BLOC);
    if (!recu) {
        std::error_code ec;
        fs::remove(fichier, ec);
        if (recu.error() == EchecReception::trop_long)
            throw refus(413, "Fichier trop gros pour un envoi d'un bloc.");
        if (recu.error() == EchecReception::ecriture)
            throw refus(507, "Le stockage n'a pas pu écrire le fichier.");
        throw refus(400, "Envoi interrompu.");
    }
    // Declared outside the try block so that the handler below can use it too. Errors are ignored,
    // as the file may already be gone.
    const auto jeter = [&] {
        std::error_code ec;
        fs::remove(fichier, ec);
    };
    // The project and the free space are checked again, now with the real size: the first
    // transaction ended before the reception, and both may have changed while the bytes came in.
    try {
        Transaction t(s.base());
        const auto p = projet_ou_refus(t, qui.utilisateur, projet);
        verifier_place(t, p, static_cast<std::int64_t>(recu->octets));
        const auto type = req.get_header_value("Content-Type");
        const auto chemin = nouveau_chemin(projet, nom);
        // Here the object keeps the Content-Type of the request; on the version path below it is
        // stored as application/octet-stream.
        if (!enregistrer) {
            enregistrer_objet(t, chemin, projet, qui.utilisateur, *recu, fichier, type);
            t.valider();
            repondre_json(res, 200,
                          {{"chemin", chemin}, {"octets", recu->octets}, {"sha256", recu->sha256}});
            return;
        }
        NouvelleVersion v;
        v.projet = projet;
        v.nom = nom;
        v.octets = static_cast<std::int64_t>(recu->octets);
        v.sha256 = recu->sha256;
        v.nature = req.get_header_value("x-nature");
        if (const auto m = entete_entier(req, "x-modifie-le"))
            v.modifie_le = static_cast<std::int64_t>(*m);
        if (req.has_header("x-file-id"))
            v.fichier = req.get_header_value("x-file-id");
        if (req.has_header("x-dossier-id"))
            v.dossier = req.get_header_value("x-dossier-id");
        // The fingerprint announced at /init must be the one of the bytes that came.
        const auto annonce_init =
            t.base().une("SELECT id, sha256, plusieurs_places FROM envois WHERE sorte = "
                         "'simple' AND user_id = ? AND project_id = ? AND nom = ? AND octets = ? "
                         "ORDER BY cree_le DESC LIMIT 1",
                         {qui.utilisateur, projet, nom, v.octets});
        // The announcement serves once and is deleted whether or not the digest matches. It is
        // also the one source of plusieurs_places on this route, as no header carries it. Without
        // an announcement the deposit goes on, with nothing to compare the digest to.
        if (annonce_init) {
            t.base().ecrire("DELETE FROM envois WHERE id = ?", {(*annonce_init)[0]});
            v.plusieurs_places = entier((*annonce_init)[2]) != 0;
            if (texte((*annonce_init)[1]) != v.sha256) {
                // Validated before the throw so that the deletion of the announcement is kept; the
                // next attempt has to go through /init again.
                t.valider();
                jeter();
                throw ErreurMetier{422,
                                   {{"error", "Le contenu reçu n'a pas l'empreinte "
                                              "annoncée : rien n'est inscrit."}}};
            }
        }
        // Even after the upload, the same content on the same target makes no new version: the
        // bytes just received are dropped and the existing record is returned.
        if (const auto cible = fichier_cible(t, v))
            if (auto identique = version_identique(t, *cible, v.sha256, v.octets)) {
                t.valider();
                jeter();
                repondre_json(res, 200, *identique);
                return;
            }
        v.chemin = chemin;
        enregistrer_objet(t, chemin, projet, qui.utilisateur, *recu, fichier,
                          "application/octet-stream");
        const auto record = enregistrer_version(t, p, v, qui.utilisateur);
        t.valider();
        repondre_json(res, 200, record);
    } catch (...) {
        // The transaction of the try block is destroyed before the handler runs, so a new one can
        // be opened here. If the failure came after the object row was validated, for instance
        // while replying, the row is found and the file stays. After the 422 above the file is
        // already gone and this is skipped.
        if (fs::exists(fichier)) {
            // Only an object that no row names is dropped.
            Transaction t(s.base());
            if (!t.base().une("SELECT 1 FROM objets WHERE fichier = ?",
                              {fichier.filename().string()}))
                jeter();
        }
        throw;
    }
}

// --- /api/depot/{projet}/morceau ------------------------------------------------------------

struct Morceau {
    // The upload as read when the number was checked; recevoir_morceau looks it up again once the
    // bytes are in.
    Envoi envoi;
    std::int64_t numero = 0;
};

Morceau morceau_attendu(Service& s, const std::string& utilisateur, const std::string& sorte,
                        const std::string& envoi, const std::string& numero_texte,
                        const std::optional<std::string>& projet) {
    // Resolves an upload id and a chunk number given as text. When projet is given, the upload
    // must also belong to it; the signed route passes none and relies on its signature.
    Transaction t(s.base());
    const auto e = trouver_envoi(t, envoi, sorte, utilisateur);
    if (!e || (projet && e->projet != *projet))
        throw refus(404, "Envoi inconnu ou expiré chez le stockage.");
    // Zero stands for "not a number". stoll stops at the first foreign character, so "12abc" reads
    // 2 characters out of 5 and is turned back into 0, which the range check refuses.
    std::int64_t n = 0;
    try {
        std::size_t lu = 0;
        n = std::stoll(numero_texte, &lu);
        if (lu != numero_texte.size())
            n = 0;
    } catch (const std::exception&) {
        n = 0;
    }
    if (n < 1 || n > e->total())
        throw refus(400, fmt::format("Le morceau {} n'est pas dans l'envoi ({} morceaux).",
                                     numero_texte, e->total()));
    return Morceau{*e, n};
}

json recevoir_morceau(Service& s, const httplib::Request& req, Corps& corps, const Morceau& m) {
    // Writes one chunk at its offset in the partial file and records it. The length must be exact,
    // whether announced or counted, because a short chunk would leave a gap in the file.
    const auto attendu = m.envoi.longueur(m.numero);
    const auto annonce = entete_entier(req, "Content-Length");
    if (annonce && static_cast<std::int64_t>(*annonce) != attendu)
        throw refus(400, fmt::format("Le morceau {} doit faire {} octets.", m.numero, attendu));
    if (!corps.lecteur)
        throw refus(400, "Corps vide.");
    corps.lu = true;
    // Chunk numbers start at 1, so chunk 3 of 8 MiB chunks begins at byte 16,777,216. Chunks can
    // therefore arrive in any order.
    const auto recu = recevoir(s, req, *corps.lecteur, fichier_partiel(s, m.envoi),
                               static_cast<std::uint64_t>((m.numero - 1) * m.envoi.taille_morceau),
                               static_cast<std::uint64_t>(attendu));
    if (!recu) {
        if (recu.error() == EchecReception::ecriture)
            throw refus(507, "Le stockage n'a pas pu écrire le morceau.");
        throw refus(400, fmt::format("Le morceau {} doit faire {} octets.", m.numero, attendu));
    }
    if (static_cast<std::int64_t>(recu->octets) != attendu)
        throw refus(400, fmt::format("Le morceau {} doit faire {} octets.", m.numero, attendu));
    Transaction t(s.base());
    // The upload may have expired or been finished during the reception. Without this test a chunk
    // row could be written for an upload that no longer exists.
    if (!trouver_envoi(t, m.envoi.id, m.envoi.sorte, m.envoi.utilisateur))
        throw refus(404, "Envoi inconnu ou expiré chez le stockage.");
    // Recorded only after all the bytes are in. Replacing lets a client send the same chunk again
    // without an error.
    t.base().ecrire("INSERT OR REPLACE INTO morceaux (envoi_id, numero, octets) VALUES (?, ?, ?)",
                    {m.envoi.id, m.numero, attendu});
    t.valider();
    return {{"n", m.numero}, {"octets", attendu}, {"sha256", recu->sha256}};
}

// --- /api/depot/{projet}/fin ----------------------------------------------------------------

void finir_depot(Service& s, const Identite& qui, const std::string& projet, Corps& corps,
                 httplib::Response& res) {
    // Turns a complete "depot" upload into an object and a file version. The steps are: check that
    // no chunk is missing, hash the file outside any transaction since that reads all of it, then
    // look the upload up again and write everything in a second transaction.
    const auto j = lire_objet(corps);
    const auto id = texte_requis(j, "envoiId");
    Envoi e;
    {
        Transaction t(s.base());
        const auto trouve = trouver_envoi(t, id, "depot", qui.utilisateur);
        if (!trouve || trouve->projet != projet)
            throw refus(404, "Envoi inconnu ou expiré chez le stockage.");
        e = *trouve;
        const auto absents = manquants(e, morceaux_recus(t, e.id));
        // The upload stays open: the client sends the numbers listed and calls again.
        if (!absents.empty()) {
            repondre_json(res, 409, {{"error", "Il manque des morceaux."}, {"manquants", absents}});
            return;
        }
    }
    const auto assemble = verifier_partiel(s, e);
    Transaction t(s.base());
    // Another /fin call or a purge may have removed the upload while the file was being hashed.
    if (!trouver_envoi(t, e.id, "depot", qui.utilisateur))
        throw refus(404, "Envoi inconnu ou expiré chez le stockage.");
    if (!assemble || assemble->recu.sha256 != e.sha256) {
        // The chunks do not make the announced file: they are dropped, the next try starts over.
        effacer_envoi(s, t, e);
        // The deletion must be validated before the throw, otherwise the next /init would find
        // this upload and resume it with the same bad chunks.
        t.valider();
        throw ErreurMetier{422,
                           {{"error", "Les morceaux reçus n'ont pas l'empreinte annoncée : "
                                      "rien n'est inscrit."}}};
    }
    const auto p = projet_ou_refus(t, qui.utilisateur, projet);
    NouvelleVersion v;
    v.projet = projet;
    v.nom = e.nom;
    v.dossier = e.dossier;
    v.fichier = e.fichier;
    v.plusieurs_places = e.plusieurs_places;
    v.octets = e.octets;
    v.sha256 = e.sha256;
    v.nature = e.nature;
    v.modifie_le = e.modifie_le;
    v.chemin = nouveau_chemin(projet, e.nom);
    const auto objet = nouveau_fichier_objet(s);
    // Moving the file avoids copying it, but a rename works only within one file system, so the
    // upload and object folders must share one.
    fs::rename(assemble->fichier, objet);
    enregistrer_objet(t, v.chemin, projet, qui.utilisateur, assemble->recu, objet,
                      "application/octet-stream");
    // The partial file now lives under its object name, so only the rows remain to be deleted.
    e.partiel.clear();
    effacer_envoi(s, t, e);
    const auto record = enregistrer_version(t, p, v, qui.utilisateur);
    t.valider();
    repondre_json(res, 200, record);
}

} // namespace

// Removes expired uploads of all kinds. The file names are collected first, since they are known
// only from the rows about to be deleted, and the files go last, once the deletion of the rows is
// validated.
void purger_envois(Service& s) {
    std::vector<std::string> fichiers;
    {
        Transaction t(s.base());
        // Read once so that the three statements select the same rows; a clock tick between them
        // could delete a row whose file was not collected.
        const auto maintenant = maintenant_unix();
        for (const auto& l :
             t.base().lire("SELECT fichier FROM envois WHERE expire <= ?", {maintenant}))
            if (!texte(l[0]).empty())
                fichiers.push_back(texte(l[0]));
        // Goes before the deletion from envois, because the subquery needs those rows to find the
        // chunks.
        t.base().ecrire("DELETE FROM morceaux WHERE envoi_id IN (SELECT id FROM envois WHERE "
                        "expire <= ?)",
                        {maintenant});
        t.base().ecrire("DELETE FROM envois WHERE expire <= ?", {maintenant});
        t.valider();
    }
    for (const auto& f : fichiers) {
        // A partial file may not exist, for instance when no chunk ever came; the error is ignored
        // and the loop goes on.
        std::error_code ec;
        fs::remove(s.dossier_envois() / f, ec);
    }
}

void route_depot(Service& s, const httplib::Request& req, httplib::Response& res, Corps& corps,
                 const std::string& projet, const std::string& suite) {
    // Tested before the identity and before the body is touched, so a client told to wait has sent
    // nothing that counts.
    if (stockage_occupe(s, req, res))
        return;
    const auto qui = exiger_identite(s, req);
    // An empty suite is the deposit in one request. A known suite with another method ends in the
    // same 405 as an unknown one.
    if (suite == "/init" && req.method == "POST")
        ouvrir_depot(s, qui, projet, corps, res);
    else if (suite.empty() && req.method == "POST")
        deposer_un_bloc(s, qui, projet, req, corps, res);
    else if (suite == "/morceau" && req.method == "PUT") {
        const auto m = morceau_attendu(s, qui.utilisateur, "depot", req.get_param_value("envoi"),
                                       req.get_param_value("n"), projet);
        repondre_json(res, 200, recevoir_morceau(s, req, corps, m));
    } else if (suite == "/fin" && req.method == "POST")
        finir_depot(s, qui, projet, corps, res);
    else
        throw refus(405, "Méthode non servie sur cette route.");
}

void route_depot_morceaux(Service& s, const httplib::Request& req, httplib::Response& res,
                          Corps& corps) {
    // Handles the "r2" kind through an action field. "ouvrir" creates the upload and its final
    // path, "morceaux" hands out signed addresses for the PUT requests, "recus" lists what has
    // arrived, and "terminer" makes the object. No file version is recorded here; the client gets
    // the path, size and digest.
    if (stockage_occupe(s, req, res))
        return;
    const auto qui = exiger_identite(s, req);
    if (req.method != "POST")
        throw refus(405, "Méthode non servie sur cette route.");
    const auto j = lire_objet(corps);
    const auto action = texte_requis(j, "action");
    const auto projet = texte_requis(j, "projetId");
    if (action == "ouvrir") {
        const auto octets = entier_requis(j, "octets");
        const auto nom = rogner(texte_requis(j, "nom"));
        if (nom.empty() || nom.find('/') != std::string::npos)
            throw refus(400, "Nom de fichier invalide.");
        purger_envois(s);
        Transaction t(s.base());
        const auto p = projet_ou_refus(t, qui.utilisateur, projet);
        verifier_place(t, p, octets);
        Envoi e;
        e.id = uuid_v4();
        e.sorte = "r2";
        e.projet = projet;
        e.utilisateur = qui.utilisateur;
        // The object path is chosen at opening, before any byte comes. The client must send it
        // back with each later action, and it has to match the row.
        e.chemin = nouveau_chemin(projet, nom);
        e.nom = nom;
        e.type = texte_facultatif(j, "type").value_or("application/octet-stream");
        e.octets = octets;
        e.taille_morceau = taille_morceau_pour(octets);
        e.partiel = e.id + ".part";
        ecrire_envoi(t, e, DUREE_ENVOI_R2);
        t.valider();
        repondre_json(
            res, 200,
            {{"chemin", e.chemin}, {"envoiId", e.id}, {"tailleMorceau", e.taille_morceau}});
        return;
    }
    const auto chemin = texte_requis(j, "chemin");
    const auto id = texte_requis(j, "envoiId");
    Envoi e;
    {
        // Shared by the three remaining actions: an upload of another project or with another path
        // is reported as unknown. An unknown action is therefore refused only after this lookup.
        Transaction t(s.base());
        const auto trouve = trouver_envoi(t, id, "r2", qui.utilisateur);
        if (!trouve || trouve->projet != projet || trouve->chemin != chemin)
            throw refus(404, "Envoi inconnu ou expiré chez le stockage.");
        e = *trouve;
    }
    if (action == "recus") {
        Transaction t(s.base());
        json recus = json::array();
        for (const auto& [n, o] : morceaux_recus(t, e.id))
            recus.push_back({{"numero", n}, {"octets", o}});
        repondre_json(res, 200, {{"recus", recus}});
    } else if (action == "morceaux") {
        if (!j.contains("numeros") || !j["numeros"].is_array())
            throw refus(400, "« numeros » : un tableau est attendu.");
        // Checked before the loop, so an oversized request signs nothing.
        if (j["numeros"].size() > MAX_NUMEROS)
            throw refus(400, fmt::format("{} morceaux au plus par demande.", MAX_NUMEROS));
        json urls = json::array();
        for (const auto& n : j["numeros"]) {
            if (!n.is_number_integer() || n.get<std::int64_t>() < 1 ||
                n.get<std::int64_t>() > e.total())
                throw refus(400, fmt::format("Le morceau {} n'est pas dans l'envoi.", n.dump()));
            // This same path is what gets signed, and route_stockage_morceau checks the signature
            // against the path it receives. A change to its form must be made on both sides.
            const auto cible = fmt::format("/stockage/morceau/{}/{}", e.id, n.get<std::int64_t>());
            urls.push_back(
                {{"numero", n}, {"url", adresse_signee(s, "PUT", cible, cible, DUREE_ADRESSE)}});
        }
        repondre_json(res, 200, {{"urls", urls}});
    } else if (action == "terminer") {
        {
            Transaction t(s.base());
            const auto absents = manquants(e, morceaux_recus(t, e.id));
            if (!absents.empty()) {
                repondre_json(res, 409,
                              {{"error", "Il manque des morceaux."}, {"manquants", absents}});
                return;
            }
        }
        // No digest was announced for this kind, so only the size can be wrong. Unlike
        // finir_depot, a failure leaves the upload and its chunks in place.
        const auto assemble = verifier_partiel(s, e);
        if (!assemble)
            throw refus(409, "Les morceaux reçus ne font pas la taille annoncée.");
        Transaction t(s.base());
        // Repeated because the hashing ran outside a transaction, during which the upload may have
        // been finished or purged.
        if (!trouver_envoi(t, e.id, "r2", qui.utilisateur))
            throw refus(404, "Envoi inconnu ou expiré chez le stockage.");
        const auto objet = nouveau_fichier_objet(s);
        fs::rename(assemble->fichier, objet);
        enregistrer_objet(t, e.chemin, projet, qui.utilisateur, assemble->recu, objet, e.type);
        // The file has just been moved to its object name, so effacer_envoi is left with the rows
        // alone.
        e.partiel.clear();
        effacer_envoi(s, t, e);
        t.valider();
        repondre_json(res, 200,
                      {{"octets", assemble->recu.octets},
                       {"chemin", e.chemin},
                       {"sha256", assemble->recu.sha256}});
    } else {
        throw refus(400, "Action inconnue.");
    }
}

void route_stockage_morceau(Service& s, const httplib::Request& req, httplib::Response& res,
                            Corps& corps, const std::string& envoi, const std::string& numero) {
    // Takes a chunk sent to a signed address. No identity is asked for: the signature covers the
    // method and the path, hence the upload and the chunk number.
    if (req.method != "PUT")
        throw refus(405, "Méthode non servie sur cette adresse.");
    if (!signature_valide(s, "PUT", req.path, req))
        throw refus(403, "Signature refusée ou expirée.");
    if (stockage_occupe(s, req, res))
        return;
    std::string utilisateur;
    {
        Transaction t(s.base());
        // The user comes from the row itself, because morceau_attendu searches by user. Expiry is
        // not tested here; that call does it.
        const auto l =
            t.base().une("SELECT user_id FROM envois WHERE id = ? AND sorte = 'r2'", {envoi});
        if (!l)
            throw refus(404, "Envoi inconnu ou expiré chez le stockage.");
        utilisateur = texte((*l)[0]);
    }
    const auto m = morceau_attendu(s, utilisateur, "r2", envoi, numero, std::nullopt);
    const auto r = recevoir_morceau(s, req, corps, m);
    res.status = 200;
    // The tag is the first 32 digits of the chunk's SHA-256, in the quotes the ETag syntax
    // requires.
    res.set_header("ETag", "\"" + r["sha256"].get<std::string>().substr(0, 32) + "\"");
}

void route_stockage_objet(Service& s, const httplib::Request& req, httplib::Response& res,
                          const std::string& chemin) {
    // Streams an object to the holder of a signed address. The row gives the file name, size and
    // type; the bytes are then read by a provider that httplib calls after this function has
    // returned, so it captures copies of the path and size. Two simulated faults can alter the
    // reply: ignoring the requested range, or cutting the connection at a given offset.
    if (req.method != "GET")
        throw refus(405, "Méthode non servie sur cette adresse.");
    if (!signature_valide(s, "GET", req.path, req))
        throw refus(403, "Signature refusée ou expirée.");
    std::optional<Ligne> l;
    {
        Transaction t(s.base());
        l = t.base().une("SELECT fichier, octets, type FROM objets WHERE chemin = ?", {chemin});
    }
    if (!l)
        throw refus(404, "Objet introuvable.");
    const auto fichier = s.dossier_objets() / texte((*l)[0]);
    const auto taille = static_cast<std::size_t>(entier((*l)[1]));
    const auto coupure = s.pannes().coupure(req.path);
    auto type = texte((*l)[2]);
    if (type.empty())
        type = "application/octet-stream";
    res.set_header("Accept-Ranges", "bytes");
    // Without a Range header there is nothing to ignore, and the normal provider below is used.
    // The cut offset has no effect in this branch.
    if (!req.ranges.empty() && s.pannes().ignorer_plage(req.path)) {
        // A storage that ignores the range: all of the object, streamed in a plain 200.
        res.status = 200;
        // A chunked provider has no declared length, so httplib cannot carve the range out of it.
        // It is called again and again with the count already sent, until done() ends the stream.
        res.set_chunked_content_provider(
            type, [fichier, taille](std::size_t deja, httplib::DataSink& puits) {
                if (deja >= taille) {
                    puits.done();
                    return true;
                }
                // At most 1 MiB is read per call, which bounds the memory used whatever the
                // object's size. The file is opened anew each time, so no descriptor stays open if
                // the client leaves.
                std::vector<char> tampon(std::min<std::size_t>(taille - deja, 1 << 20));
                const int fd = ::open(fichier.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0)
                    return false;
                const auto lu = ::pread(fd, tampon.data(), tampon.size(), static_cast<off_t>(deja));
                ::close(fd);
                // Reading nothing before the recorded size is reached means the file is shorter
                // than its row says; returning false ends the stream as a failure.
                return lu > 0 && puits.write(tampon.data(), static_cast<std::size_t>(lu));
            });
        return;
    }
    // The request is captured by address, which holds because httplib keeps it alive until the
    // response has been written.
    const auto* requete = &req;
    // With a known length httplib applies the ranges itself and passes in offsets counted from the
    // start of the object.
    res.set_content_provider(taille, type,
                             [fichier, coupure, requete](std::size_t decalage, std::size_t longueur,
                                                         httplib::DataSink& puits) {
                                 // The offset is absolute, so a resumed download that starts at or
                                 // beyond the cut is broken off at once.
                                 if (coupure && decalage >= *coupure) {
                                     couper_connexion(*requete);
                                     return false;
                                 }
                                 std::size_t n = std::min<std::size_t>(longueur, 1 << 20);
                                 // Stops the block exactly at the cut. With a cut at 1,500,000, a
                                 // full download sends 1,048,576 bytes, then 451,424, and the next
                                 // call breaks the connection.
                                 if (coupure)
                                     n = std::min<std::size_t>(n, *coupure - decalage);
                                 std::vector<char> tampon(n);
                                 const int fd = ::open(fichier.c_str(), O_RDONLY | O_CLOEXEC);
                                 if (fd < 0)
                                     return false;
                                 const auto lu =
                                     ::pread(fd, tampon.data(), n, static_cast<off_t>(decalage));
                                 ::close(fd);
                                 if (lu <= 0)
                                     return false;
                                 return puits.write(tampon.data(), static_cast<std::size_t>(lu));
                             });
}

} // namespace velk::service_local
