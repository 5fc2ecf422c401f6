/*
 * Fills the base with an account that has something to look at: organizations, projects with
 * sounds and a Live set, a concert set and a studio. One Transaction covers the whole seeding; the
 * helpers write through it and leave valider to preparer_demo. File contents are built in memory,
 * written to the service's storage, then recorded as an object and a version. Order matters:
 * folders and sounds come before the rows that refer to their ids, while the e-mail address and
 * the fixed studio id show what is already there.
 */
#include "demo.hpp"

#include <fstream>

#include <zlib.h>

#include "base.hpp"
#include "comptes.hpp"
#include "metier.hpp"
#include "outils.hpp"
#include "service.hpp"
#include "stockage.hpp"

namespace velk::service_local {

namespace {

// One second of quiet 16-bit mono PCM at 44.1 kHz: a small, valid file to download and open.
std::string wav_silencieux() {
    const std::uint32_t echantillons = 44'100;
    const std::uint32_t donnees = echantillons * 2;
    std::string w;
    // Appends a number lowest byte first, as WAV wants it, whatever the byte order of the machine:
    // 44100, or 0xAC44, gives 44 AC 00 00.
    const auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            w += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    const auto u16 = [&](std::uint16_t v) {
        w += static_cast<char>(v & 0xFF);
        w += static_cast<char>(v >> 8);
    };
    w += "RIFF";
    // The RIFF size leaves out the first 8 bytes of the file: 36 bytes of header remain plus 88200
    // of samples, so 88236 for a file of 88244 bytes.
    u32(36 + donnees);
    w += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(1);
    u32(44'100);
    // Bytes per second: 44100 samples of 2 bytes. A change of format must keep this, the two
    // fields after it and donnees in agreement.
    u32(88'200);
    u16(2);
    u16(16);
    w += "data";
    u32(donnees);
    w.append(donnees, '\0');
    return w;
}

// The text in gzip form, as Live writes its sets.
std::string gzip(const std::string& texte) {
    z_stream z{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("gzip indisponible");
    // deflateBound gives the largest size the result can reach, so one deflate call with Z_FINISH
    // is enough and anything but Z_STREAM_END is an error.
    std::string sortie(deflateBound(&z, static_cast<uLong>(texte.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(texte.data()));
    z.avail_in = static_cast<uInt>(texte.size());
    z.next_out = reinterpret_cast<Bytef*>(sortie.data());
    z.avail_out = static_cast<uInt>(sortie.size());
    const int fin = deflate(&z, Z_FINISH);
    // The string is cut to the bytes written while z still holds the count. deflateEnd then runs
    // before the check, so that the throw does not leak zlib's state.
    sortie.resize(z.total_out);
    deflateEnd(&z);
    if (fin != Z_STREAM_END)
        throw std::runtime_error("gzip incomplet");
    return sortie;
}

// A small Live set whose audio clips play the sounds at these paths, relative to the set.
std::string set_live(const std::vector<std::string>& sons) {
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<Ableton MajorVersion=\"5\" MinorVersion=\"11.0_433\" "
                    "Creator=\"Ableton Live 11.3\">\n<LiveSet>\n<Tracks>\n";
    for (const auto& son : sons) {
        x += "<AudioTrack><DeviceChain><MainSequencer><Sample><ArrangerAutomation><Events>"
             "<AudioClip><SampleRef><FileRef><RelativePathType Value=\"3\" />"
             "<RelativePath Value=\"" +
             son +
             "\" /><Type Value=\"1\" /></FileRef></SampleRef></AudioClip></Events>"
             "</ArrangerAutomation></Sample></MainSequencer></DeviceChain></AudioTrack>\n";
    }
    x += "</Tracks>\n</LiveSet>\n</Ableton>\n";
    return gzip(x);
}

// The program's fingerprint of a file: SHA-256 over its size (64-bit little-endian), its first
// 256 KiB and, above 512 KiB, its last 256 KiB.
std::string empreinte_bureau(const std::string& contenu) {
    constexpr std::size_t BLOC = 256 * 1024;
    std::string octets;
    for (int i = 0; i < 8; ++i)
        octets += static_cast<char>((static_cast<std::uint64_t>(contenu.size()) >> (8 * i)) & 0xFF);
    // substr stops at the end of a shorter text, so a file up to 256 KiB is covered whole: the
    // silent sound is hashed as 8 size bytes plus all its 88244 bytes.
    octets += contenu.substr(0, BLOC);
    // Strictly above: at 512 KiB or less no tail is added, so between 256 and 512 KiB the bytes
    // past the first block count only through the size. At 600 KiB the two blocks leave out the 88
    // KiB in the middle.
    if (contenu.size() > 2 * BLOC)
        octets += contenu.substr(contenu.size() - BLOC);
    return sha256(octets);
}

// Stores the content in the project and returns the file's id, which nouveau_set can refer to.
// v.fichier is left unset, so each call makes a new file rather than a version of an earlier one.
std::string ajouter_fichier(Service& s, Transaction& t, const Projet& p,
                            const std::string& utilisateur, const std::string& nom,
                            const std::string& contenu, const std::optional<std::string>& dossier,
                            const char* type, const char* nature) {
    const auto fichier = nouveau_fichier_objet(s);
    std::ofstream(fichier, std::ios::binary) << contenu;
    const Recu recu{contenu.size(), sha256(contenu)};
    const auto chemin = nouveau_chemin(p.id, nom);
    enregistrer_objet(t, chemin, p.id, utilisateur, recu, fichier, type);
    NouvelleVersion v;
    v.projet = p.id;
    v.nom = nom;
    v.dossier = dossier;
    v.chemin = chemin;
    v.octets = static_cast<std::int64_t>(recu.octets);
    v.sha256 = recu.sha256;
    v.nature = nature;
    v.empreinte = empreinte_bureau(contenu);
    return enregistrer_version(t, p, v, utilisateur)["fileId"].get<std::string>();
}

// Every sound has the same bytes, hence the same sha256 and fingerprint; only the name, folder and
// storage path tell them apart.
std::string ajouter_son(Service& s, Transaction& t, const Projet& p, const std::string& utilisateur,
                        const std::string& nom, const std::optional<std::string>& dossier) {
    return ajouter_fichier(s, t, p, utilisateur, nom, wav_silencieux(), dossier, "audio/wav",
                           "piste");
}

// A set of the user: its songs in order, each with the file of its live version.
void nouveau_set(Transaction& t, const std::string& utilisateur, const std::string& titre,
                 const std::vector<std::pair<std::string, std::string>>& morceaux) {
    const auto set = uuid_v4();
    t.base().ecrire("INSERT INTO sets (id, user_id, titre, cree_le) VALUES (?, ?, ?, ?)",
                    {set, utilisateur, titre, horodatage_maintenant()});
    // Ranks start at 0 in the order given: in the demo's set Batterie gets 0 and Basse 1.
    std::int64_t rang = 0;
    for (const auto& [morceau, fichier] : morceaux) {
        t.base().ecrire("INSERT INTO lignes_set (id, set_id, rang, morceau_id, titre, "
                        "version_file_id) VALUES (?, ?, ?, ?, ?, ?)",
                        {uuid_v4(), set, rang++, uuid_v4(), morceau, fichier});
    }
}

Projet nouveau_projet(Transaction& t, const std::string& org, const std::string& utilisateur,
                      const std::string& titre) {
    const auto id = uuid_v4();
    const auto maintenant = horodatage_maintenant();
    t.base().ecrire("INSERT INTO projects (id, slug, org_id, owner_id, title, bac, instrus, idees, "
                    "import_auto, created_at, updated_at) VALUES (?, ?, ?, ?, ?, 0, 0, 0, 1, ?, ?)",
                    {id, slug(t.base(), titre), org, utilisateur, titre, maintenant, maintenant});
    Projet p{id, org, titre, false};
    noter_evenement(t, p, "projet", id, "cree", nullptr, {{"titre", titre}}, utilisateur);
    return p;
}

std::string nouveau_dossier(Transaction& t, const Projet& p, const std::string& nom) {
    const auto id = uuid_v4();
    t.base().ecrire("INSERT INTO file_folders (id, project_id, parent_id, name, created_at) VALUES "
                    "(?, ?, NULL, ?, ?)",
                    {id, p.id, nom, horodatage_maintenant()});
    return id;
}

// The studio "Orvan Dell" of the demo user, with its client Alice and her folder there; added
// to a data folder seeded before it existed too.
void preparer_studio(Transaction& t, const std::string& utilisateur) {
    auto& b = t.base();
    // The fixed id decides: if that organization exists nothing is added, whatever its name or
    // contents, so repeated starts do not double it.
    if (b.une("SELECT 1 FROM organizations WHERE id = ?", {std::string(STUDIO_DEMO)}))
        return;
    const auto maintenant = horodatage_maintenant();
    b.ecrire(
        "INSERT INTO organizations (id, name, kind, created_at) VALUES (?, ?, ?, ?)",
        {std::string(STUDIO_DEMO), std::string("Orvan Dell"), std::string("group"), maintenant});
    b.ecrire("INSERT INTO organization_members (id, org_id, user_id, role, status, created_at) "
             "VALUES (?, ?, ?, 'proprietaire', 'active', ?)",
             {uuid_v4(), std::string(STUDIO_DEMO), utilisateur, maintenant});
    const auto dossier = uuid_v4();
    b.ecrire("INSERT INTO project_folders (id, org_id, user_id, parent_id, name, created_at) "
             "VALUES (?, ?, ?, NULL, ?, ?)",
             {dossier, std::string(STUDIO_DEMO), utilisateur, std::string("Alice"), maintenant});
    b.ecrire("INSERT INTO contacts (id, org_id, dossier_id, name, created_at) VALUES (?, ?, ?, ?, "
             "?)",
             {uuid_v4(), std::string(STUDIO_DEMO), dossier, std::string("Alice"), maintenant});
}

} // namespace

void preparer_demo(Service& s) {
    Transaction t(s.base());
    // An existing account gets only the studio: its projects are left as they are, and a changed
    // mot_de_passe_demo does not reach it.
    if (const auto deja = t.base().une("SELECT id FROM utilisateurs WHERE email = ?",
                                       {std::string(EMAIL_DEMO)})) {
        preparer_studio(t, texte((*deja)[0]));
        t.valider();
        return;
    }
    NouvelUtilisateur u;
    u.email = EMAIL_DEMO;
    u.mot_de_passe = s.reglages().mot_de_passe_demo;
    u.nom = "Démo";
    const auto cree = creer_utilisateur(t, u);
    const auto utilisateur = cree["id"].get<std::string>();
    // The new user comes with an organization, which takes the first project; the group created
    // next holds the two others.
    const auto perso = cree["org"].get<std::string>();

    const auto groupe = uuid_v4();
    const auto maintenant = horodatage_maintenant();
    t.base().ecrire("INSERT INTO organizations (id, name, kind, created_at) VALUES (?, ?, ?, ?)",
                    {groupe, std::string("Les Nuits Courtes"), std::string("group"), maintenant});
    t.base().ecrire("INSERT INTO organization_members (id, org_id, user_id, role, status, "
                    "created_at) VALUES (?, ?, ?, 'proprietaire', 'active', ?)",
                    {uuid_v4(), groupe, utilisateur, maintenant});

    const auto maquette = nouveau_projet(t, perso, utilisateur, "Maquette été");
    ajouter_son(s, t, maquette, utilisateur, "Idée guitare.wav", std::nullopt);
    const auto brume = nouveau_projet(t, groupe, utilisateur, "EP Brume");
    const auto pistes = nouveau_dossier(t, brume, "Pistes");
    const auto batterie = ajouter_son(s, t, brume, utilisateur, "Batterie.wav", pistes);
    const auto basse = ajouter_son(s, t, brume, utilisateur, "Basse.wav", pistes);
    // The relative paths in the set match the folder Pistes and the two sound names above; rename
    // one side and the other must follow.
    ajouter_fichier(s, t, brume, utilisateur, "EP Brume.als",
                    set_live({"Pistes/Batterie.wav", "Pistes/Basse.wav"}), std::nullopt,
                    "application/octet-stream", "session");
    nouveau_projet(t, groupe, utilisateur, "Live au Trabendo");
    nouveau_set(t, utilisateur, "Concert Brume", {{"Batterie", batterie}, {"Basse", basse}});
    preparer_studio(t, utilisateur);
    t.valider();
}

} // namespace velk::service_local
