/*
 * Manages accounts and their sign-in state: password hashes, signed access tokens, rotating
 * refresh tokens, one-time codes and the session cookie. A sign-in ends in `construire_session`,
 * which signs the token and stores a digest of the refresh token; `cookies_de_session` spreads the
 * resulting JSON over cookies, and `session_des_cookies` joins them again for `identifier`.
 * Functions that take a `Transaction` leave the commit to their caller. Those that take only a
 * `Service` and touch the base open their own, so they must not be called while one is held: the
 * lock is not recursive.
 */
#include "comptes.hpp"

#include <map>

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/evp.h>

#include "jwt.hpp"
#include "outils.hpp"
#include "service.hpp"

namespace velk::service_local {

namespace {

// Salted PBKDF2: enough for the test and demo accounts of a local stand-in, and quick to check
// on a loaded test machine.
constexpr int ITERATIONS = 20'000;
constexpr std::int64_t DUREE_RAFRAICHISSEMENT = 30LL * 86'400;
constexpr std::int64_t DUREE_CODE = 300;
// Two page loads racing with the same refresh token both get a session, as the hosted service
// allows within its reuse interval; past it a reused token is refused.
constexpr std::int64_t GRACE_REUTILISATION = 10;

// `sel` is used as the stored text, not decoded back to bytes, so creation and checking must both
// pass the same string. The iteration count is not stored with the account: changing ITERATIONS
// makes existing hashes stop matching.
std::string hacher(const std::string& mot_de_passe, const std::string& sel) {
    unsigned char sortie[32];
    PKCS5_PBKDF2_HMAC(mot_de_passe.data(), static_cast<int>(mot_de_passe.size()),
                      reinterpret_cast<const unsigned char*>(sel.data()),
                      static_cast<int>(sel.size()), ITERATIONS, EVP_sha256(), sizeof sortie,
                      sortie);
    return hexa(std::string_view(reinterpret_cast<const char*>(sortie), sizeof sortie));
}

// Splits at the first "=" only, so "a=1;b=x=y" gives a → "1" and b → "x=y". A piece without "=" is
// skipped, and of two cookies with the same name the later one wins.
std::map<std::string, std::string> cookies_de_requete(const httplib::Request& req) {
    std::map<std::string, std::string> cookies;
    const auto n = req.get_header_value_count("Cookie");
    for (std::size_t k = 0; k < n; ++k) {
        const auto entete = req.get_header_value("Cookie", k);
        std::size_t debut = 0;
        while (debut < entete.size()) {
            auto fin = entete.find(';', debut);
            if (fin == std::string::npos)
                fin = entete.size();
            const auto paire = rogner(std::string_view(entete).substr(debut, fin - debut));
            const auto egal = paire.find('=');
            if (egal != std::string::npos)
                cookies[paire.substr(0, egal)] = paire.substr(egal + 1);
            debut = fin + 1;
        }
    }
    return cookies;
}

// Max-Age is 400 days, longer than the 30 days of a refresh token, so the browser may still send a
// cookie whose tokens have expired.
std::string attributs() {
    return "; Path=/; Max-Age=34560000; SameSite=Lax; Secure";
}
// A browser replaces a cookie only when name and path agree, so Path must stay the same as in
// `attributs`.
std::string effacement(const std::string& nom) {
    return nom + "=; Path=/; Max-Age=0; SameSite=Lax; Secure";
}

// The names among the request's cookies that belong to the session cookie: the whole name and
// its numbered chunks.
std::map<int, std::string> morceaux_presents(const Service& s, const httplib::Request& req) {
    // Key -1 stands for the whole cookie and 0 upwards for the chunks. Integer keys sort by
    // number, so chunk 10 follows 9 and not 1, which the joining in `session_des_cookies` relies
    // on.
    std::map<int, std::string> morceaux;
    const auto base = nom_cookie(s);
    for (const auto& [nom, valeur] : cookies_de_requete(req)) {
        if (nom == base) {
            morceaux[-1] = valeur;
        } else if (nom.size() > base.size() + 1 && nom.starts_with(base + ".")) {
            const auto suffixe = nom.substr(base.size() + 1);
            // Four digits at most keep `std::stoi` within range, and digits alone keep it from
            // throwing or giving a negative key that could be taken for -1.
            if (suffixe.size() <= 4 && suffixe.find_first_not_of("0123456789") == std::string::npos)
                morceaux[std::stoi(suffixe)] = valeur;
        }
    }
    return morceaux;
}

} // namespace

// Writes four rows, user, profile, organization and membership, in the caller's transaction.
// Nothing lasts until the caller calls `valider`; a refusal thrown here lets the caller's
// transaction undo whatever it had done.
nlohmann::json creer_utilisateur(Transaction& t, const NouvelUtilisateur& u) {
    auto& b = t.base();
    const auto email = rogner(u.email);
    if (email.empty() || email.find('@') == std::string::npos)
        throw refus(400, "Adresse e-mail invalide.");
    // The length counts bytes, so an accented letter in UTF-8 counts for two.
    if (u.mot_de_passe.size() < 6)
        throw refus(400, "Le mot de passe doit compter au moins 6 caractères.");
    // Looking first and inserting later holds together because the transaction keeps the base's
    // lock throughout.
    if (b.une("SELECT 1 FROM utilisateurs WHERE email = ?", {email}))
        throw refus(409, "Cette adresse a déjà un compte.");
    const auto id = uuid_v4();
    const auto sel = hexa(octets_aleatoires(16));
    const auto maintenant = horodatage_maintenant();
    const auto nom = u.nom.empty() ? email.substr(0, email.find('@')) : u.nom;
    b.ecrire("INSERT INTO utilisateurs (id, email, sel, hache, nom, metadonnees, cree_le) "
             "VALUES (?, ?, ?, ?, ?, ?, ?)",
             {id, email, sel, hacher(u.mot_de_passe, sel), nom, u.metadonnees.dump(), maintenant});
    b.ecrire("INSERT INTO profiles (id, email, nom, logiciels, created_at) VALUES (?, ?, ?, ?, ?)",
             {id, email, nom, std::string("[]"), maintenant});
    const auto org = uuid_v4();
    b.ecrire("INSERT INTO organizations (id, name, kind, created_at) VALUES (?, ?, 'solo', ?)",
             {org, nom, maintenant});
    b.ecrire("INSERT INTO organization_members (id, org_id, user_id, role, status, created_at) "
             "VALUES (?, ?, ?, 'proprietaire', 'active', ?)",
             {uuid_v4(), org, id, maintenant});
    return {{"id", id}, {"org", org}, {"email", email}};
}

std::optional<std::string> verifier_identifiants(Service& s, const std::string& email,
                                                 const std::string& mot_de_passe) {
    std::optional<Ligne> l;
    {
        // The scope ends the transaction before the password is hashed, so the deliberately slow
        // PBKDF2 does not hold up other users of the base. It only reads, so no commit is needed.
        Transaction t(s.base());
        l = s.base().une("SELECT id, sel, hache FROM utilisateurs WHERE email = ?",
                         {rogner(email)});
    }
    if (!l)
        return std::nullopt;
    if (!egal_constant(hacher(mot_de_passe, texte((*l)[1])), texte((*l)[2])))
        return std::nullopt;
    return texte((*l)[0]);
}

namespace {

// Builds the access token, the refresh token and the JSON that carries both. The refresh token's
// row is written in `t`, so the session can be renewed only once the caller has committed.
SessionEmise construire_session(Service& s, Transaction& t, const std::string& utilisateur,
                                const std::string& session_id, std::int64_t duree) {
    auto& b = t.base();
    const auto l = b.une("SELECT email, nom, metadonnees, cree_le FROM utilisateurs WHERE id = ?",
                         {utilisateur});
    if (!l)
        throw refus(404, "Compte inconnu.");
    const auto email = texte((*l)[0]);
    // Parsing runs without exceptions: unreadable text gives a discarded value, which is not an
    // object and is replaced by an empty one. The name column then overrides any "nom" in the
    // metadata.
    auto metadonnees = nlohmann::ordered_json::parse(texte((*l)[2]), nullptr, false);
    if (!metadonnees.is_object())
        metadonnees = nlohmann::ordered_json::object();
    metadonnees["nom"] = texte((*l)[1]);

    const auto maintenant = maintenant_unix();
    nlohmann::ordered_json revendications;
    revendications["aud"] = "authenticated";
    // A negative `duree` puts the expiry before the issue time: at 1000 with -60, exp is 940.
    revendications["exp"] = maintenant + duree;
    revendications["iat"] = maintenant;
    revendications["iss"] = s.origine_base() + "/auth/v1";
    revendications["sub"] = utilisateur;
    revendications["email"] = email;
    revendications["role"] = "authenticated";
    revendications["session_id"] = session_id;
    const auto jeton = signer_jwt(revendications, s.secret_jwt());

    const auto rafraichissement = base64url(octets_aleatoires(32));
    // Only the digest is stored; the token itself leaves through the JSON alone. Lookups therefore
    // hash what the client sends and compare digests.
    b.ecrire(
        "INSERT INTO jetons_rafraichissement (empreinte, user_id, session_id, expire) "
        "VALUES (?, ?, ?, ?)",
        {sha256(rafraichissement), utilisateur, session_id, maintenant + DUREE_RAFRAICHISSEMENT});

    nlohmann::ordered_json utilisateur_json;
    utilisateur_json["id"] = utilisateur;
    utilisateur_json["aud"] = "authenticated";
    utilisateur_json["role"] = "authenticated";
    utilisateur_json["email"] = email;
    utilisateur_json["app_metadata"] = {{"provider", "email"}, {"providers", {"email"}}};
    utilisateur_json["user_metadata"] = metadonnees;
    utilisateur_json["created_at"] = texte((*l)[3]);

    SessionEmise e;
    e.jeton = jeton;
    e.expire = maintenant + duree;
    e.json["access_token"] = jeton;
    e.json["token_type"] = "bearer";
    e.json["expires_in"] = duree;
    e.json["expires_at"] = maintenant + duree;
    e.json["refresh_token"] = rafraichissement;
    e.json["user"] = utilisateur_json;
    return e;
}

} // namespace

// A fresh session id for each call, whereas `rafraichir` hands on the old one, which lets
// `revoquer` end a whole chain of refreshed tokens. The default lifetime is read at the time of
// the call.
SessionEmise emettre_session(Service& s, Transaction& t, const std::string& utilisateur,
                             std::optional<std::int64_t> duree) {
    return construire_session(s, t, utilisateur, uuid_v4(), duree.value_or(s.duree_jeton.load()));
}

// Trades a refresh token for a new session with the same session id. Marking the old token and
// storing the new one share one transaction, so a failure between them leaves the old token
// usable.
std::optional<SessionEmise> rafraichir(Service& s, const std::string& jeton_rafraichissement) {
    Transaction t(s.base());
    auto& b = t.base();
    const auto maintenant = maintenant_unix();
    const auto l = b.une("SELECT user_id, session_id, expire, revoque FROM jetons_rafraichissement "
                         "WHERE empreinte = ?",
                         {sha256(jeton_rafraichissement)});
    // An expiry equal to the current second already counts as past. `revoquer` sets it to 0, so a
    // signed-out token stops here and never reaches the grace period below.
    if (!l || entier((*l)[2]) <= maintenant)
        return std::nullopt;
    const auto revoque = entier((*l)[3]);
    // Here `revoque` is the time of first use, 0 if unused. For a token first used at 1000, a
    // repeat at 1010 still passes and one at 1011 is refused.
    if (revoque != 0 && maintenant - revoque > GRACE_REUTILISATION)
        return std::nullopt;
    // Checked here so that a vanished account gives an empty result; `construire_session` would
    // throw a 404 instead.
    if (!b.une("SELECT 1 FROM utilisateurs WHERE id = ?", {(*l)[0]}))
        return std::nullopt;
    // Only the first use sets the time. Were a repeat to update it, each one would extend the
    // grace period by another 10 seconds.
    if (revoque == 0)
        b.ecrire("UPDATE jetons_rafraichissement SET revoque = ? WHERE empreinte = ?",
                 {maintenant, sha256(jeton_rafraichissement)});
    auto e = construire_session(s, t, texte((*l)[0]), texte((*l)[1]), s.duree_jeton.load());
    t.valider();
    return e;
}

// Ends every refresh token of the session, not just the one presented, including those issued by
// earlier refreshes. An unknown token changes nothing and raises no error.
void revoquer(Service& s, const std::string& jeton_rafraichissement) {
    Transaction t(s.base());
    const auto l =
        t.base().une("SELECT session_id FROM jetons_rafraichissement WHERE empreinte = ?",
                     {sha256(jeton_rafraichissement)});
    if (l)
        t.base().ecrire("UPDATE jetons_rafraichissement SET revoque = ?, expire = 0 "
                        "WHERE session_id = ?",
                        {maintenant_unix(), (*l)[0]});
    t.valider();
}

// Returns the code in clear and keeps only its digest. It is committed before it is returned, so
// the exchange can arrive on another request at once.
std::string creer_code(Service& s, const std::string& utilisateur) {
    const auto code = base64url(octets_aleatoires(24));
    Transaction t(s.base());
    t.base().ecrire("INSERT INTO codes_connexion (empreinte, user_id, expire) VALUES (?, ?, ?)",
                    {sha256(code), utilisateur, maintenant_unix() + DUREE_CODE});
    t.valider();
    return code;
}

std::optional<std::string> echanger_code(Service& s, const std::string& code) {
    Transaction t(s.base());
    // The row must be read before the delete below removes it.
    const auto l = t.base().une("SELECT user_id, expire FROM codes_connexion WHERE empreinte = ?",
                                {sha256(code)});
    // A code serves once, even when it came too late.
    t.base().ecrire("DELETE FROM codes_connexion WHERE empreinte = ? OR expire <= ?",
                    {sha256(code), maintenant_unix()});
    // Committed before the expiry is judged; returning first would roll back the delete and leave
    // a late code in place. A code made at 1000 expires at 1300: accepted at 1299, refused at
    // 1300.
    t.valider();
    if (!l || entier((*l)[1]) <= maintenant_unix())
        return std::nullopt;
    return texte((*l)[0]);
}

std::string nom_cookie(const Service& s) {
    return "sb-" + s.reglages().reference + "-auth-token";
}

// Gives one cookie or numbered chunks, then clears leftovers from the request, because
// `session_des_cookies` would otherwise join old chunks to the new ones. A value of 7000
// characters becomes .0 and .1 with 3180 each and .2 with 640; a .3 or a whole cookie sent by the
// browser is cleared. The limit counts the value only, not the name or attributes.
std::vector<std::string> cookies_de_session(const Service& s, const nlohmann::ordered_json& session,
                                            const httplib::Request& req) {
    const auto base = nom_cookie(s);
    const auto valeur = "base64-" + base64url(session.dump());
    const auto presents = morceaux_presents(s, req);
    std::vector<std::string> entetes;
    if (valeur.size() <= TAILLE_MORCEAU_COOKIE) {
        entetes.push_back(base + "=" + valeur + attributs());
        // Chunks take precedence over a whole cookie when read back, so any that remain must go or
        // they would hide this one.
        for (const auto& [n, _] : presents)
            if (n >= 0)
                entetes.push_back(effacement(fmt::format("{}.{}", base, n)));
        return entetes;
    }
    int n = 0;
    for (std::size_t debut = 0; debut < valeur.size(); debut += TAILLE_MORCEAU_COOKIE, ++n)
        entetes.push_back(fmt::format("{}.{}={}{}", base, n,
                                      valeur.substr(debut, TAILLE_MORCEAU_COOKIE), attributs()));
    // `n` is now the number of chunks written: lower numbers have just been overwritten, so only
    // those from `n` on need clearing.
    for (const auto& [k, _] : presents) {
        if (k < 0)
            entetes.push_back(effacement(base));
        else if (k >= n)
            entetes.push_back(effacement(fmt::format("{}.{}", base, k)));
    }
    return entetes;
}

// Clears only what the request carried, so a request without session cookies gives an empty list.
std::vector<std::string> cookies_effaces(const Service& s, const httplib::Request& req) {
    const auto base = nom_cookie(s);
    std::vector<std::string> entetes;
    for (const auto& [k, _] : morceaux_presents(s, req))
        entetes.push_back(effacement(k < 0 ? base : fmt::format("{}.{}", base, k)));
    return entetes;
}

// Rebuilds the session JSON from the cookies, empty if anything is missing or unreadable. The
// content is only decoded, not verified: `identifier` still passes the access token through
// `verifier_jeton_utilisateur`.
std::optional<nlohmann::json> session_des_cookies(const Service& s, const httplib::Request& req) {
    const auto morceaux = morceaux_presents(s, req);
    if (morceaux.empty())
        return std::nullopt;
    std::string valeur;
    if (morceaux.contains(-1) && morceaux.size() == 1) {
        valeur = morceaux.at(-1);
    } else {
        // Chunks must run 0, 1, 2 ... without a gap; a lone whole cookie beside them is stale.
        int attendu = 0;
        for (const auto& [k, v] : morceaux) {
            if (k < 0)
                continue;
            // Chunks 0 and 2 fail here, since 1 was expected at the second step; a set that starts
            // at 1 fails at once. A missing last chunk cannot be noticed by number, only by the
            // decoding that follows.
            if (k != attendu++)
                return std::nullopt;
            valeur += v;
        }
    }
    // Decoded after joining, because a chunk border may fall inside a percent escape.
    valeur = rogner(pourcent_decoder(valeur, false));
    std::string json_texte;
    // Plain JSON is accepted as well as the "base64-" form that `cookies_de_session` writes; 7 is
    // the length of that prefix.
    if (valeur.starts_with("{")) {
        json_texte = valeur;
    } else if (valeur.starts_with("base64-")) {
        const auto d = depuis_base64url(std::string_view(valeur).substr(7));
        if (!d)
            return std::nullopt;
        json_texte = *d;
    } else {
        return std::nullopt;
    }
    auto j = nlohmann::json::parse(json_texte, nullptr, false);
    if (!j.is_object())
        return std::nullopt;
    return j;
}

// Checks the token, then that its account still exists, so a deleted user is refused even with an
// unexpired token. The e-mail comes from the table rather than the claims, so it is the current
// one.
std::expected<Identite, RefusAcces> verifier_jeton_utilisateur(Service& s,
                                                               const std::string& jeton) {
    const auto v = verifier_jwt(jeton, s.secret_jwt(), maintenant_unix());
    if (!v)
        return std::unexpected(v.error() == RefusJeton::expire ? RefusAcces::expire
                                                               : RefusAcces::invalide);
    const auto& c = *v;
    if (c.value("role", "") != "authenticated" || !c.contains("sub") || !c["sub"].is_string())
        return std::unexpected(RefusAcces::invalide);
    const auto id = c["sub"].get<std::string>();
    Transaction t(s.base());
    const auto l = t.base().une("SELECT email FROM utilisateurs WHERE id = ?", {id});
    if (!l)
        return std::unexpected(RefusAcces::invalide);
    return Identite{id, texte((*l)[0])};
}

// An Authorization header decides alone: if it is not a bearer token, or the token is refused, the
// cookie is not tried. `absent` means that no token was found at all, which lets a caller tell a
// visitor who is not signed in from one with a bad or expired token.
std::expected<Identite, RefusAcces> identifier(Service& s, const httplib::Request& req,
                                               bool cookie) {
    const auto autorisation = req.get_header_value("Authorization");
    if (autorisation.starts_with("Bearer "))
        return verifier_jeton_utilisateur(s, rogner(autorisation.substr(7)));
    if (!autorisation.empty())
        return std::unexpected(RefusAcces::invalide);
    if (cookie) {
        const auto session = session_des_cookies(s, req);
        // A cookie without a text access token is treated as no sign-in and falls through to
        // `absent`.
        if (session && session->contains("access_token") && (*session)["access_token"].is_string())
            return verifier_jeton_utilisateur(s, (*session)["access_token"].get<std::string>());
    }
    return std::unexpected(RefusAcces::absent);
}

} // namespace velk::service_local
