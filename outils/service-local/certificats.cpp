/*
 * Makes and keeps two certificates in one folder: a self-signed authority and a server certificate
 * that it signs. `preparer_certificats` first loads or creates the authority, then asks
 * `serveur_encore_bon` whether the stored server certificate can stay, and issues a new one if
 * not. Both kinds start in `nouveau_certificat`, which leaves issuer, extensions and signature to
 * its caller, in that order. OpenSSL objects are held by `unique_ptr`, so a throw from `echouer`
 * frees them.
 */
#include "certificats.hpp"

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace velk::service_local {

namespace {

namespace fs = std::filesystem;

struct LibereCle {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct LibereX509 {
    void operator()(X509* p) const { X509_free(p); }
};
struct LibereBio {
    void operator()(BIO* p) const { BIO_free(p); }
};
using Cle = std::unique_ptr<EVP_PKEY, LibereCle>;
using Certificat = std::unique_ptr<X509, LibereX509>;
using Bio = std::unique_ptr<BIO, LibereBio>;

constexpr long JOUR = 86'400;

[[noreturn]] void echouer(const std::string& quoi) {
    throw std::runtime_error("certificats : " + quoi);
}

// A file that cannot be opened gives "", not an error. The PEM readers then return null, and a
// missing serveur.noms simply compares as an empty list.
std::string lire_fichier(const fs::path& chemin) {
    std::ifstream f(chemin, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Writes beside the target and renames, so that a stopped start never leaves half a key.
void ecrire_fichier(const fs::path& chemin, const std::string& contenu, bool prive) {
    const fs::path provisoire = chemin.string() + ".ecriture";
    {
        // The inner scope closes the stream, so buffered bytes reach the file before the rename.
        std::ofstream f(provisoire, std::ios::binary | std::ios::trunc);
        // Rights are narrowed while the file is still empty, before any key bytes go in; the
        // rename carries them over to the final name.
        if (prive)
            fs::permissions(provisoire, fs::perms::owner_read | fs::perms::owner_write,
                            fs::perm_options::replace);
        f << contenu;
        if (!f)
            echouer("écriture impossible de " + chemin.string());
    }
    fs::rename(provisoire, chemin);
}

Cle nouvelle_cle() {
    Cle cle(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!cle)
        echouer("clé EC impossible");
    return cle;
}

std::string en_pem(X509* x) {
    Bio bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), x);
    char* donnees = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &donnees);
    // `donnees` points into the BIO's own buffer, so the bytes are copied out before `bio` is
    // freed on return.
    return std::string(donnees, static_cast<std::size_t>(n));
}

std::string en_pem(EVP_PKEY* cle) {
    Bio bio(BIO_new(BIO_s_mem()));
    // No cipher is given, so the key is written as unencrypted PEM; callers pass `prive` to
    // `ecrire_fichier` for it.
    PEM_write_bio_PrivateKey(bio.get(), cle, nullptr, nullptr, 0, nullptr, nullptr);
    char* donnees = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &donnees);
    return std::string(donnees, static_cast<std::size_t>(n));
}

Certificat lire_certificat(const fs::path& chemin) {
    const auto texte = lire_fichier(chemin);
    // The BIO reads `texte` in place without copying, so the string must outlive it.
    Bio bio(BIO_new_mem_buf(texte.data(), static_cast<int>(texte.size())));
    // Null when the text holds no readable certificate; callers test for that rather than catch.
    return Certificat(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

Cle lire_cle(const fs::path& chemin) {
    const auto texte = lire_fichier(chemin);
    Bio bio(BIO_new_mem_buf(texte.data(), static_cast<int>(texte.size())));
    return Cle(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

// `X509_add_ext` stores a copy, hence the free here; -1 appends, so extensions keep the order of
// the calls.
void ajouter_extension(X509* x, X509V3_CTX* ctx, int nid, const std::string& valeur) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, ctx, nid, valeur.c_str());
    if (!e)
        echouer("extension refusée : " + valeur);
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
}

Certificat nouveau_certificat(EVP_PKEY* cle, const std::string& nom_commun, long jours) {
    Certificat x(X509_new());
    // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(x.get(), 2);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> serie(BN_new(), &BN_free);
    // At most 127 bits keeps the serial positive within 16 bytes.
    BN_rand(serie.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
    BN_to_ASN1_INTEGER(serie.get(), X509_get_serialNumber(x.get()));
    // A little in the past, so that a clock a few minutes behind still accepts it.
    X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
    // For 397 days this adds 34,300,800 seconds to the current time, not to the start date set
    // above.
    X509_gmtime_adj(X509_getm_notAfter(x.get()), jours * JOUR);
    X509_set_pubkey(x.get(), cle);
    X509_NAME* nom = X509_get_subject_name(x.get());
    X509_NAME_add_entry_by_txt(nom, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("VELK service local"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(nom, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(nom_commun.c_str()), -1, -1,
                               0);
    return x;
}

struct Autorite {
    Certificat certificat;
    Cle cle;
};

// The stored pair is reused only if both files exist and parse. Otherwise a new authority replaces
// it, and a server certificate signed by the former one then fails the check in
// `serveur_encore_bon`.
Autorite preparer_autorite(const fs::path& dossier) {
    const auto chemin_ac = dossier / "ac.pem";
    const auto chemin_cle = dossier / "ac-cle.pem";
    if (fs::exists(chemin_ac) && fs::exists(chemin_cle)) {
        Autorite a{lire_certificat(chemin_ac), lire_cle(chemin_cle)};
        if (a.certificat && a.cle)
            return a;
    }
    auto cle = nouvelle_cle();
    auto x = nouveau_certificat(cle.get(), "Autorité du service local VELK", 3650);
    // Issuer equals subject: the authority signs itself.
    X509_set_issuer_name(x.get(), X509_get_subject_name(x.get()));
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
    // pathlen:0 lets this authority sign end certificates but no further authority below it.
    ajouter_extension(x.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    ajouter_extension(x.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
    // This must come before the authority key identifier, which "keyid:always" copies from the
    // issuer's subject key identifier; here the issuer is `x` itself.
    ajouter_extension(x.get(), &ctx, NID_subject_key_identifier, "hash");
    ajouter_extension(x.get(), &ctx, NID_authority_key_identifier, "keyid:always");
    // The signature covers the extensions, so nothing may be added to `x` after this.
    if (!X509_sign(x.get(), cle.get(), EVP_sha256()))
        echouer("signature de l'autorité impossible");
    ecrire_fichier(chemin_cle, en_pem(cle.get()), true);
    ecrire_fichier(chemin_ac, en_pem(x.get()), false);
    return Autorite{std::move(x), std::move(cle)};
}

// One name per line, in the order given, so the same names in another order count as a change and
// lead to a new server certificate.
std::string liste_noms(const std::vector<std::string>& noms) {
    std::string sortie;
    for (const auto& n : noms)
        sortie += n + "\n";
    return sortie;
}

bool serveur_encore_bon(const fs::path& dossier, const Autorite& ac,
                        const std::vector<std::string>& noms) {
    const auto chemin = dossier / "serveur.pem";
    if (!fs::exists(chemin) || !fs::exists(dossier / "serveur-cle.pem") ||
        lire_fichier(dossier / "serveur.noms") != liste_noms(noms))
        return false;
    const auto x = lire_certificat(chemin);
    if (!x || X509_verify(x.get(), X509_get0_pubkey(ac.certificat.get())) != 1)
        return false;
    // With 397 days of validity, replacement starts once about 367 have passed. `X509_cmp_time`
    // gives 0 on an unreadable date, which also counts as not good.
    time_t dans_un_mois = time(nullptr) + 30 * JOUR;
    return X509_cmp_time(X509_get0_notAfter(x.get()), &dans_un_mois) > 0;
}

} // namespace

Certificats preparer_certificats(const fs::path& dossier, const std::vector<std::string>& noms) {
    fs::create_directories(dossier);
    const auto ac = preparer_autorite(dossier);
    Certificats sortie{dossier / "ac.pem", dossier / "serveur.pem", dossier / "serveur-cle.pem"};
    if (serveur_encore_bon(dossier, ac, noms))
        return sortie;

    auto cle = nouvelle_cle();
    auto x = nouveau_certificat(cle.get(), "localhost", 397);
    X509_set_issuer_name(x.get(), X509_get_subject_name(ac.certificat.get()));
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Issuer and subject differ here, so the authority key identifier is taken from the
    // authority's certificate and the subject's from `x`.
    X509V3_set_ctx(&ctx, ac.certificat.get(), x.get(), nullptr, nullptr, 0);
    std::string san;
    for (const auto& n : noms)
        san += "DNS:" + n + ",";
    san += "IP:127.0.0.1,IP:::1";
    ajouter_extension(x.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE");
    ajouter_extension(x.get(), &ctx, NID_key_usage, "critical,digitalSignature");
    ajouter_extension(x.get(), &ctx, NID_ext_key_usage, "serverAuth");
    ajouter_extension(x.get(), &ctx, NID_subject_key_identifier, "hash");
    ajouter_extension(x.get(), &ctx, NID_authority_key_identifier, "keyid:always");
    ajouter_extension(x.get(), &ctx, NID_subject_alt_name, san);
    if (!X509_sign(x.get(), ac.cle.get(), EVP_sha256()))
        echouer("signature du certificat du serveur impossible");
    ecrire_fichier(sortie.cle, en_pem(cle.get()), true);
    ecrire_fichier(sortie.chaine, en_pem(x.get()) + en_pem(ac.certificat.get()), false);
    // Written last: if the names changed and the program stops before this, the old list still
    // differs from `noms` and the next start issues again.
    ecrire_fichier(dossier / "serveur.noms", liste_noms(noms), false);
    return sortie;
}

} // namespace velk::service_local
