// The updater's pieces that do not depend on the system: manifest addresses and reading,
// version precedence, and the minisign key and signature checks (Ed25519 through libsodium).

#include "plateforme/actualiseur.hpp"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include "socle/version_semantique.hpp"

namespace velk::plateforme {

namespace {

// Turns update metadata into checked values, and refuses with a French error text whatever does
// not fit. A manifest's text becomes an offered update, and the configured text becomes a key.
// That key is needed to read a signature, because reading already compares the key ids. The
// signature read is then checked against the package's bytes or their hash, and both ways end with
// the signature over the trusted comment. Whether that comment names the expected version and file
// is a separate call, which means something only after the signature check has succeeded.
constexpr std::string_view COMMENTAIRE_LIBRE = "untrusted comment:";
constexpr std::string_view COMMENTAIRE_DE_CONFIANCE = "trusted comment: ";
// Both decoded lines start with a two-byte algorithm tag and an eight-byte key id. A 32-byte
// public key follows in one (42 bytes in all), a 64-byte signature in the other (74 bytes). The
// offsets 2 and 10 used further down come from this layout.
constexpr std::size_t TAILLE_LIGNE_CLE = 2 + 8 + 32;
constexpr std::size_t TAILLE_LIGNE_SIGNATURE = 2 + 8 + 64;

// The search resumes after the inserted value, so a value that itself contains the pattern is not
// expanded again and the loop ends. The pattern must not be empty.
void remplacer_tout(std::string& texte, std::string_view motif, std::string_view valeur) {
    for (std::size_t pos = texte.find(motif); pos != std::string::npos;
         pos = texte.find(motif, pos + valeur.size())) {
        texte.replace(pos, motif.size(), valeur);
    }
}

std::optional<std::string> base64(std::string_view texte) {
    // Decoded base64 is shorter than its text, so a buffer of the text's size is enough; it is cut
    // to the real length afterwards.
    std::string octets(texte.size(), '\0');
    std::size_t longueur = 0;
    // No ignored characters and no end pointer are given, so a line break, a space or anything
    // left after the base64 makes the whole decoding fail instead of returning a prefix.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(octets.data()), octets.size(),
                          texte.data(), texte.size(), nullptr, &longueur, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
        return std::nullopt;
    }
    octets.resize(longueur);
    return octets;
}

// The lines of a key or signature file, carriage returns and trailing blank lines dropped.
std::vector<std::string_view> lignes(std::string_view texte) {
    // The views point into the caller's text, which must outlive the returned list.
    std::vector<std::string_view> r;
    while (!texte.empty()) {
        const auto fin = texte.find('\n');
        auto ligne = texte.substr(0, fin);
        if (ligne.ends_with('\r')) {
            ligne.remove_suffix(1);
        }
        r.push_back(ligne);
        if (fin == std::string_view::npos) {
            break;
        }
        texte.remove_prefix(fin + 1);
    }
    while (!r.empty() && r.back().empty()) {
        r.pop_back();
    }
    return r;
}

// A minisign file's text, given as it is or in base64 (the manifest's and the setting's form).
std::optional<std::string> texte_minisign(std::string_view donne) {
    // Trailing line ends and spaces are dropped first because the strict base64 decoding below
    // would refuse them.
    while (!donne.empty() &&
           (donne.back() == '\n' || donne.back() == '\r' || donne.back() == ' ')) {
        donne.remove_suffix(1);
    }
    if (donne.starts_with(COMMENTAIRE_LIBRE)) {
        return std::string(donne);
    }
    auto decode = base64(donne);
    // Text that decodes but does not begin with the comment line is not taken for a minisign file.
    // A bare key line therefore gives nothing here, and `lire_cle_publique` then reads it
    // directly.
    if (decode && std::string_view(*decode).starts_with(COMMENTAIRE_LIBRE)) {
        return decode;
    }
    return std::nullopt;
}

// Identifiers of a pre-release compared as semantic versioning says: numeric ones by value and
// before alphanumeric ones, which compare as ASCII; a longer list wins when all else is equal.
int comparer_pre_publication(std::string_view a, std::string_view b) {
    // An empty pre-release means a finished release, which ranks above any pre-release of the same
    // numbers: 1.6.13 comes after 1.6.13-rc1.
    if (a.empty() || b.empty()) {
        return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
    }
    for (;;) {
        const auto pa = a.find('.');
        const auto pb = b.find('.');
        const auto ia = a.substr(0, pa);
        const auto ib = b.substr(0, pb);
        const auto numerique = [](std::string_view s) {
            return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
        };
        const bool na = numerique(ia);
        const bool nb = numerique(ib);
        int c = 0;
        if (na && nb) {
            // Digits are compared by length and then as text, so no number is converted and a long
            // one cannot overflow. With "rc.2" and "rc.10", "rc" ties, then "2" is shorter than
            // "10" and ranks lower. This equals the order by value as long as there are no leading
            // zeros.
            c = ia.size() != ib.size() ? (ia.size() < ib.size() ? -1 : 1) : ia.compare(ib);
        } else if (na != nb) {
            c = na ? -1 : 1;
        } else {
            c = ia.compare(ib);
        }
        if (c != 0) {
            return c < 0 ? -1 : 1;
        }
        // Everything so far is equal and at least one list has ended: the one that still has
        // identifiers wins, so "alpha" ranks below "alpha.1".
        if (pa == std::string_view::npos || pb == std::string_view::npos) {
            return pa == pb ? 0 : (pa == std::string_view::npos ? -1 : 1);
        }
        a.remove_prefix(pa + 1);
        b.remove_prefix(pb + 1);
    }
}

} // namespace

// Replaces each known variable wherever it occurs and leaves other text alone, including unknown
// variables. Only the version is also recognised percent-encoded, with its hexadecimal digits in
// capitals.
std::string adresse_manifeste(std::string_view modele, std::string_view version) {
    std::string adresse(modele);
    remplacer_tout(adresse, "{{current_version}}", version);
    remplacer_tout(adresse, "%7B%7Bcurrent_version%7D%7D", version);
    remplacer_tout(adresse, "{{target}}", "linux");
    remplacer_tout(adresse, "{{arch}}", "x86_64");
    remplacer_tout(adresse, "{{bundle_type}}", "executable");
    return adresse;
}

bool plus_recente(std::string_view a, std::string_view b) {
    const auto va = socle::lire_version(a);
    const auto vb = socle::lire_version(b);
    if (!va || !vb) {
        return false;
    }
    // Tuples compare field by field as numbers, so 1.10.0 is newer than 1.9.3. The pre-release
    // counts only when all three numbers are equal.
    const auto ta = std::tie(va->majeure, va->mineure, va->correctif);
    const auto tb = std::tie(vb->majeure, vb->mineure, vb->correctif);
    if (ta != tb) {
        return ta > tb;
    }
    return comparer_pre_publication(va->pre_publication, vb->pre_publication) > 0;
}

Resultat<std::optional<MiseAJour>> lire_manifeste(std::string_view texte,
                                                  std::string_view version_courante) {
    // With exceptions turned off, text that is not JSON gives a discarded value, which the object
    // test below refuses like any other non-object.
    const auto manifeste = nlohmann::json::parse(texte, nullptr, false);
    if (!manifeste.is_object()) {
        return Echec("manifeste illisible : ce n'est pas un objet JSON");
    }
    const auto version = manifeste.find("version");
    if (version == manifeste.end() || !version->is_string() ||
        !socle::lire_version(version->get<std::string>())) {
        return Echec("manifeste illisible : sa version n'est pas une version sémantique");
    }
    const auto plateformes = manifeste.find("platforms");
    if (plateformes != manifeste.end() && !plateformes->is_object()) {
        return Echec("manifeste illisible : « platforms » n'est pas un objet");
    }
    // This test must come before the lookup below: indexing a constant JSON object with a key it
    // lacks is undefined behaviour.
    if (plateformes == manifeste.end() || !plateformes->contains(CIBLE_MAJ)) {
        return std::optional<MiseAJour>{};
    }
    const auto& entree = (*plateformes)[std::string(CIBLE_MAJ)];
    // `find` is called only on an object. For any other kind the end iterator is a placeholder,
    // and the condition below tests the kind again before it looks at the iterator.
    const auto adresse = entree.is_object() ? entree.find("url") : entree.end();
    if (!entree.is_object() || adresse == entree.end() || !adresse->is_string() ||
        adresse->get<std::string>().empty()) {
        return Echec(
            fmt::format("manifeste illisible : pas d'adresse de paquet pour {}", CIBLE_MAJ));
    }
    // The version is compared only after the entry has been checked, so a malformed entry for this
    // computer is reported as an error even when the manifest offers nothing newer. An equal
    // version offers nothing either.
    if (!plus_recente(version->get<std::string>(), version_courante)) {
        return std::optional<MiseAJour>{};
    }
    MiseAJour maj;
    maj.version = version->get<std::string>();
    maj.adresse = adresse->get<std::string>();
    // A missing signature is the download's refusal, not the manifest's.
    if (const auto s = entree.find("signature"); s != entree.end() && s->is_string()) {
        maj.signature = s->get<std::string>();
    }
    return std::optional<MiseAJour>(std::move(maj));
}

Resultat<ClePublique> lire_cle_publique(std::string_view texte) {
    if (texte.empty()) {
        return Echec("aucune clé de vérification des mises à jour n'est configurée");
    }
    std::string_view ligne_cle = texte;
    // Kept outside the block below because `ligne_cle` may end up pointing into this decoded text,
    // which has to live until the key line is decoded.
    const auto fichier = texte_minisign(texte);
    if (fichier) {
        const auto l = lignes(*fichier);
        // A public key file is exactly its comment line and its key line.
        if (l.size() != 2) {
            return Echec("clé de vérification des mises à jour illisible");
        }
        ligne_cle = l[1];
    }
    const auto octets = base64(ligne_cle);
    if (!octets || octets->size() != TAILLE_LIGNE_CLE || !octets->starts_with("Ed")) {
        return Echec("clé de vérification des mises à jour illisible");
    }
    ClePublique cle;
    // Bytes 2 to 9 are the key id and bytes 10 to 41 the key itself; the size test above
    // guarantees that they are there.
    std::copy_n(octets->begin() + 2, 8, cle.id.begin());
    std::copy_n(octets->begin() + 10, 32, cle.octets.begin());
    return cle;
}

// Reads the form of the signature and compares the key id, without any cryptographic check. The
// result proves nothing about a package until `verifier_signature` or `verifier_empreinte` has
// accepted it.
Resultat<SignatureMinisign> lire_signature(std::string_view signature, const ClePublique& cle) {
    if (signature.empty()) {
        return Echec("le paquet n'a pas de signature");
    }
    const auto fichier = texte_minisign(signature);
    const auto l = fichier ? lignes(*fichier) : std::vector<std::string_view>{};
    // The four lines are the untrusted comment, the content's signature, the trusted comment and
    // the global signature. When the text was not a minisign file the list is empty and is refused
    // here too.
    if (l.size() != 4 || !l[2].starts_with(COMMENTAIRE_DE_CONFIANCE)) {
        return Echec("signature du paquet illisible");
    }
    const auto ligne = base64(l[1]);
    const auto globale = base64(l[3]);
    if (!ligne || ligne->size() != TAILLE_LIGNE_SIGNATURE || !globale ||
        globale->size() != crypto_sign_BYTES) {
        return Echec("signature du paquet illisible");
    }
    const std::string_view algorithme = std::string_view(*ligne).substr(0, 2);
    if (algorithme != "ED" && algorithme != "Ed") {
        return Echec("signature du paquet illisible : algorithme inconnu");
    }
    // A different id means that the signature was made with another key, which deserves its own
    // message rather than a plain verification failure later.
    if (!std::equal(cle.id.begin(), cle.id.end(),
                    reinterpret_cast<const unsigned char*>(ligne->data() + 2))) {
        return Echec("signature du paquet faite avec une autre clé");
    }
    SignatureMinisign s;
    s.prehachee = algorithme == "ED";
    std::copy_n(ligne->begin() + 10, 64, s.signature.begin());
    // The prefix is cut off, its final space included, because the global signature covers only
    // the text after it.
    s.commentaire = std::string(l[2].substr(COMMENTAIRE_DE_CONFIANCE.size()));
    std::copy_n(globale->begin(), 64, s.globale.begin());
    return s;
}

namespace {

bool sodium_pret() {
    // The static local runs the initialisation once, even when several threads arrive together. A
    // failure is remembered for the rest of the process.
    static const bool pret = sodium_init() >= 0;
    return pret;
}

// The global signature covers the content's signature and the trusted comment.
Resultat<void> verifier_globale(const SignatureMinisign& signature, const ClePublique& cle) {
    // The signed message is the 64 raw signature bytes followed directly by the comment. This ties
    // the comment to this one signature: a comment taken from another package's signature does not
    // verify.
    std::string couvert(signature.signature.begin(), signature.signature.end());
    couvert += signature.commentaire;
    if (crypto_sign_verify_detached(signature.globale.data(),
                                    reinterpret_cast<const unsigned char*>(couvert.data()),
                                    couvert.size(), cle.octets.data()) != 0) {
        return Echec("signature du paquet invalide : commentaire de confiance altéré");
    }
    return {};
}

bool alphanumerique(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The version standing whole in a file name: after its start, "-", "_" or "-v", and before its
// end or an extension ("velk-bureau-1.6.13", "velk_v1.6.13.AppImage"; not "velk-1.6.130" nor
// "velk-1.6.13-rc1").
bool nomme_la_version(std::string_view nom, std::string_view version) {
    // Each occurrence is tried, since an early one may be part of a longer number while a later
    // one stands whole.
    for (auto pos = nom.find(version); pos != std::string_view::npos;
         pos = nom.find(version, pos + 1)) {
        auto avant = nom.substr(0, pos);
        if (avant.ends_with('v') || avant.ends_with('V')) {
            avant.remove_suffix(1);
        }
        const bool debut = avant.empty() || avant.ends_with('-') || avant.ends_with('_');
        const auto apres = nom.substr(pos + version.size());
        const bool fin =
            apres.empty() || (apres.size() >= 2 && apres[0] == '.' && alphanumerique(apres[1]) &&
                              !(apres[1] >= '0' && apres[1] <= '9'));
        if (debut && fin) {
            return true;
        }
    }
    return false;
}

// "scheme://host[:port]" of an address, lower-cased; empty without "://".
std::string origine(std::string_view adresse) {
    const auto separateur = adresse.find("://");
    if (separateur == std::string_view::npos) {
        return {};
    }
    // The search starts after "://" so that its own slashes do not end the origin. A port stays as
    // written: an address that spells out the default port has another origin than one that omits
    // it.
    const auto fin = adresse.find_first_of("/?#", separateur + 3);
    std::string o(adresse.substr(0, fin));
    for (char& c : o) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return o;
}

} // namespace

Resultat<void> verifier_signature(std::string_view octets, const SignatureMinisign& signature,
                                  const ClePublique& cle) {
    if (!sodium_pret()) {
        return Echec("vérification des signatures indisponible (libsodium)");
    }
    const auto* contenu = reinterpret_cast<const unsigned char*>(octets.data());
    if (signature.prehachee) {
        // The unkeyed hash at its maximum size is 64 bytes, the exact array type
        // `verifier_empreinte` takes, so content held in memory and content hashed as it is read
        // share one check.
        std::array<unsigned char, crypto_generichash_BYTES_MAX> empreinte{};
        crypto_generichash(empreinte.data(), empreinte.size(), contenu, octets.size(), nullptr, 0);
        return verifier_empreinte(empreinte, signature, cle);
    }
    // In the legacy form the signature covers the content itself, so all the bytes are needed at
    // once.
    if (crypto_sign_verify_detached(signature.signature.data(), contenu, octets.size(),
                                    cle.octets.data()) != 0) {
        return Echec("signature du paquet invalide");
    }
    return verifier_globale(signature, cle);
}

Resultat<void> verifier_empreinte(const std::array<unsigned char, 64>& empreinte,
                                  const SignatureMinisign& signature, const ClePublique& cle) {
    if (!sodium_pret()) {
        return Echec("vérification des signatures indisponible (libsodium)");
    }
    // A legacy signature is refused outright, because it covers the content and cannot be checked
    // from a hash.
    if (!signature.prehachee ||
        crypto_sign_verify_detached(signature.signature.data(), empreinte.data(), empreinte.size(),
                                    cle.octets.data()) != 0) {
        return Echec("signature du paquet invalide");
    }
    return verifier_globale(signature, cle);
}

std::string nom_du_paquet(std::string_view adresse) {
    auto chemin = adresse.substr(0, adresse.find_first_of("?#"));
    if (const auto separateur = chemin.find("://"); separateur != std::string_view::npos) {
        chemin.remove_prefix(separateur + 3);
        const auto barre = chemin.find('/');
        // An address with a host and no path gives an empty name, not the host. A path ending in a
        // slash also gives an empty name, and `verifier_commentaire` refuses both.
        chemin = barre == std::string_view::npos ? std::string_view() : chemin.substr(barre);
    }
    const auto barre = chemin.rfind('/');
    return std::string(barre == std::string_view::npos ? chemin : chemin.substr(barre + 1));
}

// Needs two facts from the comment: a "file:" field equal to the expected name, and the version,
// given either by a "version:" field or within that same file name. "file:velk-1.6.13" alone is
// enough for version 1.6.13 when the package has that name.
Resultat<void> verifier_commentaire(const SignatureMinisign& signature, std::string_view version,
                                    std::string_view nom_fichier) {
    bool fichier = false;
    bool version_nommee = false;
    std::string_view reste = signature.commentaire;
    while (!reste.empty()) {
        const auto fin = reste.find_first_of("\t ");
        const auto champ = reste.substr(0, fin);
        reste = fin == std::string_view::npos ? std::string_view() : reste.substr(fin + 1);
        if (champ.starts_with("file:")) {
            const auto nom = champ.substr(5);
            if (!nom_fichier.empty() && nom == nom_fichier) {
                fichier = true;
                // Only the name that matched may vouch for the version; a "file:" field for
                // another package counts for nothing.
                version_nommee = version_nommee || nomme_la_version(nom, version);
            }
        } else if (champ.starts_with("version:") && champ.substr(8) == version) {
            version_nommee = true;
        }
    }
    // An empty version is refused explicitly, since it would equal an empty "version:" field.
    if (!fichier || !version_nommee || version.empty()) {
        return Echec(std::string(MAJ_AUTRE_VERSION));
    }
    return {};
}

Resultat<void> adresse_de_paquet_admise(std::string_view adresse,
                                        const std::vector<std::string>& manifestes) {
    const auto o = origine(adresse);
    if (o.starts_with("https://") && o.size() > 8) {
        return {};
    }
    // A manifest fetched in plain http (a stand-in of the service on this computer) may name
    // packages of its own origin, and no other.
    const bool meme_origine = o.starts_with("http://") &&
                              std::any_of(manifestes.begin(), manifestes.end(),
                                          [&](const std::string& m) { return origine(m) == o; });
    if (!meme_origine) {
        return Echec(fmt::format("adresse du paquet refusée (https exigé) : « {} »", adresse));
    }
    return {};
}

Resultat<void> verifier_signature(std::string_view octets, std::string_view signature,
                                  const ClePublique& cle) {
    // Reading comes first, so a malformed signature or one from another key is refused with its
    // own message before any content is hashed.
    auto lue = lire_signature(signature, cle);
    if (!lue) {
        return Echec(lue.error());
    }
    return verifier_signature(octets, *lue, cle);
}

} // namespace velk::plateforme
