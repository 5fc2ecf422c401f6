// The four requests of the deposit routes, their gate, the reply reader and the refusal table.

#include "envois/depot.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "envois/fenetre_active.hpp"
#include "etat/json.hpp"
#include "noyau/client_http.hpp"
#include "socle/http.hpp"

namespace velk::depot {

using nlohmann::json;

namespace {

// 8 MiB, used when the reply to /init gives no readable chunk size.
constexpr std::uint64_t TAILLE_MORCEAU_DEFAUT = 8'388'608;
// 64 MiB, the largest chunk size accepted from the site.
constexpr std::uint64_t TAILLE_MORCEAU_MAX = 67'108'864;

std::optional<std::uint64_t> membre_positif(const json& objet, const char* cle) {
    if (!objet.is_object()) {
        return std::nullopt;
    }
    const auto it = objet.find(cle);
    return it == objet.end() ? std::nullopt : velk::json::valeur_entier_positif(*it);
}

// The project goes into the path as it stands, so `verifier` has to pass before a route is built.
std::string route(const ContexteDepot& contexte, std::string_view suffixe) {
    return fmt::format("{}/api/depot/{}{}", contexte.adresse_site, contexte.projet, suffixe);
}

socle::http::Entetes autorisation(const ContexteDepot& contexte) {
    return {{"Authorization", fmt::format("Bearer {}", contexte.jeton)}};
}

// Ids that reach a route or a header unencoded; a CR/LF or "/" there would change the request.
std::optional<std::string> verifier(const ContexteDepot& contexte, const FichierADeposer* fichier) {
    if (auto refus = identifiant_refuse("projet", contexte.projet)) {
        return refus;
    }
    // A null `fichier` is for the requests that carry no file or folder identifier: the chunk PUT
    // and the closing POST.
    if (fichier != nullptr) {
        if (fichier->file_id) {
            if (auto refus = identifiant_refuse("fichier", *fichier->file_id)) {
                return refus;
            }
        }
        if (fichier->dossier_id) {
            if (auto refus = identifiant_refuse("dossier", *fichier->dossier_id)) {
                return refus;
            }
        }
    }
    return std::nullopt;
}

// `gabarit` is read at run time, so the compiler does not check it: its first "{}" receives the
// readable refusal, its second the raw reply. A malformed template or a third "{}" would throw.
std::string refus(std::string_view gabarit, int statut, const json& reponse) {
    return fmt::format(fmt::runtime(gabarit), lire_refus(statut, reponse), reponse.dump());
}

bool reussi(int statut) {
    return statut >= 200 && statut <= 299;
}

// One deposit request on the program's client: its status and reply value, or the failure.
boost::asio::awaitable<Resultat<std::pair<int, json>>> envoyer_et_lire(socle::http::Requete req) {
    const auto client = main::client_http();
    auto envoi = client.envoyer(std::move(req));
    const auto issue = co_await std::move(envoi);
    co_return depot::requete(issue);
}

} // namespace

// One gate of three permits for the whole program, built at the first call and shared by the four
// requests.
const socle::Semaphore& PORTE() {
    static const socle::Semaphore porte_(3);
    return porte_;
}

// With `PRINCIPALE_ACTIVE` set, a request takes all three permits and so runs alone; otherwise it
// takes one and up to three run together. The flag is read once, before the wait, so a later
// change does not alter what this request asks for. Callers keep the permit in a local until their
// coroutine ends, which covers both the sending and the reading of the reply.
boost::asio::awaitable<socle::Permis> porte() {
    const std::size_t nombre = main::PRINCIPALE_ACTIVE.load() ? 3 : 1;
    co_return co_await PORTE().acquerir(nombre);
}

// Fails only when no reply came. An HTTP error status is still a value here, so callers must test
// the status themselves.
Resultat<std::pair<int, json>>
requete(const std::expected<socle::http::Reponse, socle::http::ErreurHttp>& issue) {
    if (!issue) {
        return Echec(fmt::format("La connexion s'est interrompue : {}", issue.error().message));
    }
    const auto& reponse = *issue;
    std::optional<std::string_view> retry_after = reponse.entetes.valeur("retry-after");
    // A value with a byte other than a tab or printable ASCII is treated as absent, which on a 503
    // means the default of 10 seconds.
    if (retry_after) {
        for (const char c : *retry_after) {
            const auto u = static_cast<unsigned char>(c);
            if (!(u == '\t' || (u >= 32 && u <= 126))) {
                retry_after.reset();
                break;
            }
        }
    }
    const auto attente = delai_503(reponse.statut, retry_after);
    // Invalid UTF-8 is replaced rather than refused: an error page in Latin-1 still reads.
    json valeur = json::parse(reponse.corps, nullptr, false);
    if (valeur.is_discarded()) {
        // The round trip through a JSON string is what repairs the text: `dump` with `replace`
        // swaps invalid bytes for U+FFFD, and parsing gives the plain string back. The later
        // `dump()` calls without that handler would throw on invalid UTF-8.
        const auto texte = json(reponse.corps).dump(-1, ' ', false, json::error_handler_t::replace);
        const auto propre = json::parse(texte).get<std::string>();
        valeur = json{{"texte", resume_reponse(propre)}};
    }
    // The delay travels inside the reply, where `lire_refus` looks for it, and overwrites a
    // `retryAfter` the site sent. A reply that is an array or a scalar cannot hold it, and the
    // message then falls back to 10.
    if (valeur.is_object() && attente) {
        valeur["retryAfter"] = *attente;
    }
    return std::pair<int, json>(reponse.statut, std::move(valeur));
}

// `detail` is the first of the three members that is present, whatever its type, and only the
// default case shows it. It is dumped as JSON, so a string keeps its quotes: status 500 with
// {"error":"x"} ends in "x" between quotes.
std::string lire_refus(int statut, const json& reponse) {
    std::string detail;
    if (reponse.is_object()) {
        for (const char* cle : {"error", "erreur", "texte"}) {
            if (const auto it = reponse.find(cle); it != reponse.end()) {
                detail = it->dump();
                break;
            }
        }
    }
    switch (statut) {
    case 401:
        return "La session a expiré pendant l'envoi : VELK la renouvelle et relance.";
    case 403:
        return "Ce projet ne t'est pas ouvert.";
    case 413: {
        if (reponse.is_object()) {
            // Here the site's own sentence replaces the fixed one, without quotes. `erreur` is
            // looked at only when `error` is absent; an `error` that is not a string leads to the
            // fixed sentence.
            auto it = reponse.find("error");
            if (it == reponse.end()) {
                it = reponse.find("erreur");
            }
            if (it != reponse.end() && it->is_string()) {
                return it->get<std::string>();
            }
        }
        return "L'espace de stockage est plein.";
    }
    case 422:
        return "Le site a relu le fichier et n'a pas trouvé la même empreinte : rien n'a été "
               "inscrit. Réessaie.";
    case 503:
        return fmt::format(
            "Refusé par le site (503). Le stockage est occupé, nouvel essai dans {} s.",
            membre_positif(reponse, "retryAfter").value_or(10));
    default:
        return fmt::format("Refusé par le site ({}). {}", statut, detail);
    }
}

// Accepts a bare number or an object: 3, {"n":3} and {"numero":3} all give 3. When `n` is present
// it decides alone, so an unreadable `n` gives nothing even beside a good `numero`.
std::optional<std::uint64_t> numero_de_morceau(const json& entree) {
    if (auto n = velk::json::valeur_entier_positif(entree)) {
        return n;
    }
    if (!entree.is_object()) {
        return std::nullopt;
    }
    if (entree.contains("n")) {
        return velk::json::valeur_entier_positif(entree.at("n"));
    }
    return membre_positif(entree, "numero");
}

// Unreadable entries are skipped without failing the list; order and duplicates are kept, and
// anything but an array gives an empty list.
std::vector<std::uint64_t> numeros_de_morceaux(const json& morceaux) {
    std::vector<std::uint64_t> numeros;
    if (!morceaux.is_array()) {
        return numeros;
    }
    for (const auto& entree : morceaux) {
        if (auto n = numero_de_morceau(entree)) {
            numeros.push_back(*n);
        }
    }
    return numeros;
}

// Unlike `numeros_de_morceaux`, takes bare numbers only: an object such as {"n":3} is skipped.
std::vector<std::uint64_t> numeros_manquants(const json& manquants) {
    std::vector<std::uint64_t> numeros;
    if (!manquants.is_array()) {
        return numeros;
    }
    for (const auto& entree : manquants) {
        if (auto n = velk::json::valeur_entier_positif(entree)) {
            numeros.push_back(*n);
        }
    }
    return numeros;
}

// Works byte by byte, keeping the unreserved characters of URLs: "é a" in UTF-8 becomes
// "%C3%A9%20a". The cast to unsigned matters for bytes above 127, which a signed `char` would
// format as negative numbers.
std::string encoder_pourcent(std::string_view texte) {
    std::string sortie;
    sortie.reserve(texte.size());
    for (const char c : texte) {
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
            u == '-' || u == '.' || u == '_' || u == '~') {
            sortie += c;
        } else {
            sortie += fmt::format("%{:02X}", u);
        }
    }
    return sortie;
}

// Returns the refusal message, or nothing when the identifier is acceptable: 1 to 128 ASCII
// letters, digits, "-" or "_". This is what lets identifiers go unencoded into routes and headers.
std::optional<std::string> identifiant_refuse(std::string_view quoi, std::string_view id) {
    bool conforme = !id.empty() && id.size() <= 128;
    for (const char c : id) {
        const auto u = static_cast<unsigned char>(c);
        if (!((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
              u == '-' || u == '_')) {
            conforme = false;
            break;
        }
    }
    if (conforme) {
        return std::nullopt;
    }
    // Dumping the identifier as JSON escapes line breaks and control characters and replaces
    // invalid UTF-8, so a bad identifier cannot break up the message that quotes it.
    return fmt::format("Identifiant de {} refusé : « {} » n'a pas la forme d'un identifiant du "
                       "site.",
                       quoi,
                       json(std::string(id)).dump(-1, ' ', false, json::error_handler_t::replace));
}

// A successful reply leads to one of three outcomes, tested in this order: nothing to send, a
// simple upload, or an upload in chunks with its identifier, chunk size and count. The parameters
// are taken by value so that they live in the coroutine's frame across the waits.
boost::asio::awaitable<Resultat<ReponseInit>> ouvrir_envoi(ContexteDepot contexte,
                                                           FichierADeposer fichier) {
    if (auto refus_id = verifier(contexte, &fichier)) {
        co_return Echec(std::move(*refus_id));
    }
    // Taken after the identifier check, so a refused request never waits at the gate.
    auto permis = co_await porte();
    json corps = {{"nom", fichier.nom},
                  {"octets", fichier.octets},
                  {"sha256", fichier.sha256},
                  {"nature", fichier.nature}};
    // Optional members are left out when unset, not sent as null.
    if (fichier.file_id) {
        corps["fileId"] = *fichier.file_id;
    }
    if (fichier.dossier_id) {
        corps["dossierId"] = *fichier.dossier_id;
    }
    if (fichier.modifie_le) {
        corps["modifieLe"] = *fichier.modifie_le;
    }
    if (fichier.plusieurs_places) {
        corps["plusieursPlaces"] = true;
    }
    socle::http::Requete req;
    req.methode = "POST";
    req.adresse = route(contexte, "/init");
    req.entetes = autorisation(contexte);
    req.entetes.ajouter("Content-Type", "application/json");
    // A file name may hold invalid UTF-8, on which a plain `dump` would throw; `replace`
    // substitutes those bytes.
    req.corps = corps.dump(-1, ' ', false, json::error_handler_t::replace);
    auto envoi = envoyer_et_lire(std::move(req));
    auto lu = co_await std::move(envoi);
    if (!lu) {
        co_return Echec(std::move(lu.error()));
    }
    auto& [statut, reponse] = *lu;
    if (!reussi(statut)) {
        co_return Echec(refus("{} [POST /init, réponse : {}]", statut, reponse));
    }
    ReponseInit r;
    if (reponse.is_object()) {
        // Only a JSON `false` counts here, and only a JSON `true` for `simple` below: null, 0 or a
        // string is of another type and compares unequal.
        if (const auto it = reponse.find("aEnvoyer"); it != reponse.end() && *it == false) {
            r.genre = ReponseInit::Genre::rien_a_envoyer;
            r.reponse = std::make_shared<const json>(reponse);
            co_return r;
        }
        if (const auto it = reponse.find("simple"); it != reponse.end() && *it == true) {
            r.genre = ReponseInit::Genre::envoi_simple;
            co_return r;
        }
    }
    if (!reponse.is_object() || !reponse.contains("envoiId") || !reponse["envoiId"].is_string()) {
        co_return Echec(std::string("Le site n'a pas ouvert d'envoi."));
    }
    r.genre = ReponseInit::Genre::envoi_en_morceaux;
    r.envoi_id = reponse["envoiId"].get<std::string>();
    r.taille_morceau = membre_positif(reponse, "tailleMorceau").value_or(TAILLE_MORCEAU_DEFAUT);
    // The default passes this test, so it can only refuse a size the site gave: 0 or more than 64
    // MiB.
    if (r.taille_morceau < 1 || r.taille_morceau > TAILLE_MORCEAU_MAX) {
        co_return Echec(
            fmt::format("Le site demande des morceaux de {} octets : refusé.", r.taille_morceau));
    }
    // The count has no default, unlike the chunk size: without it the upload is refused.
    const auto total = membre_positif(reponse, "morceauxTotal");
    if (!total) {
        co_return Echec(std::string("Le site n'a pas dit combien de morceaux."));
    }
    // The count sizes the list of chunks to send: one that does not describe this file is
    // refused before anything is listed.
    if (auto refus = refus_morceaux(fichier.octets, r.taille_morceau, *total)) {
        co_return Echec(std::move(*refus));
    }
    r.morceaux_total = *total;
    // `recu` and `morceaux` are optional: without them the result holds 0 and no chunk numbers.
    r.recu = membre_positif(reponse, "recu").value_or(0);
    if (const auto it = reponse.find("morceaux"); it != reponse.end()) {
        r.morceaux = numeros_de_morceaux(*it);
    }
    co_return r;
}

// Sends the whole file, held in memory, in one POST. The body is the raw bytes, so the name,
// nature, date and identifiers travel as headers, and the site's reply is returned as it is.
boost::asio::awaitable<Resultat<json>> envoi_simple(ContexteDepot contexte, FichierADeposer fichier,
                                                    std::string octets) {
    if (auto refus_id = verifier(contexte, &fichier)) {
        co_return Echec(std::move(*refus_id));
    }
    auto permis = co_await porte();
    socle::http::Requete req;
    req.methode = "POST";
    req.adresse = route(contexte, "");
    req.entetes = autorisation(contexte);
    req.entetes.ajouter("Content-Type", "application/octet-stream");
    // Encoding keeps the header plain ASCII and free of line breaks, whatever the file is called.
    req.entetes.ajouter("x-nom-fichier", encoder_pourcent(fichier.nom));
    req.entetes.ajouter("x-enregistrer", "1");
    // The nature is one of four fixed words; anything else would be a caller's fault, and is
    // encoded rather than sent raw into a header.
    req.entetes.ajouter("x-nature", encoder_pourcent(fichier.nature));
    if (fichier.modifie_le) {
        req.entetes.ajouter("x-modifie-le", fmt::format("{}", *fichier.modifie_le));
    }
    // Both identifiers passed `verifier` above, so they need no encoding.
    if (fichier.file_id) {
        req.entetes.ajouter("x-file-id", *fichier.file_id);
    }
    if (fichier.dossier_id) {
        req.entetes.ajouter("x-dossier-id", *fichier.dossier_id);
    }
    req.corps = std::move(octets);
    auto envoi = envoyer_et_lire(std::move(req));
    auto lu = co_await std::move(envoi);
    if (!lu) {
        co_return Echec(std::move(lu.error()));
    }
    auto& [statut, reponse] = *lu;
    if (!reussi(statut)) {
        co_return Echec(refus("{} [POST (envoi simple), réponse : {}]", statut, reponse));
    }
    // `reponse` names a part of `lu`, so without the explicit move it would be copied.
    co_return std::move(reponse);
}

namespace {

// The chunk PUT, with the chunk's bytes in memory or read from the file as they go out.
boost::asio::awaitable<Resultat<void>>
mettre_morceau(ContexteDepot contexte, std::string envoi_id, std::uint64_t n,
               std::variant<std::monostate, std::string, socle::http::TrancheFichier> corps) {
    if (auto refus_id = verifier(contexte, nullptr)) {
        co_return Echec(std::move(*refus_id));
    }
    auto permis = co_await porte();
    socle::http::Requete req;
    req.methode = "PUT";
    // `envoi_id` comes from the site and is not covered by `verifier`, so it is encoded: an "&" in
    // it would otherwise start another query parameter.
    req.adresse =
        fmt::format("{}?envoi={}&n={}", route(contexte, "/morceau"), encoder_pourcent(envoi_id), n);
    req.entetes = autorisation(contexte);
    req.entetes.ajouter("Content-Type", "application/octet-stream");
    req.corps = std::move(corps);
    // Sends directly instead of through `envoyer_et_lire`, because the kind of error is needed
    // below and `requete` would turn a file error into a lost connection.
    const auto client = main::client_http();
    auto envoi = client.envoyer(std::move(req));
    const auto issue = co_await std::move(envoi);
    if (!issue && issue.error().genre == socle::http::ErreurHttp::Genre::fichier) {
        // The file ended, or could not be read, while the chunk went out: not the network's
        // failure.
        const auto& systeme = issue.error().systeme;
        // An empty system error means that no read failed but the file was shorter than the chunk.
        co_return Echec(fmt::format("Le fichier a changé pendant l'envoi : {}",
                                    systeme ? systeme.message()
                                            : "fin du fichier atteinte avant la fin du morceau"));
    }
    auto lu = depot::requete(issue);
    if (!lu) {
        co_return Echec(std::move(lu.error()));
    }
    if (!reussi(lu->first)) {
        co_return Echec(refus("{} [PUT /morceau, réponse : {}]", lu->first, lu->second));
    }
    co_return Resultat<void>{};
}

} // namespace

// The bytes are moved into the request body, so the caller gives up its copy of the chunk if it
// moves it in.
boost::asio::awaitable<Resultat<void>> envoyer_morceau(ContexteDepot contexte, std::string envoi_id,
                                                       std::uint64_t n, std::string octets) {
    auto tache = mettre_morceau(std::move(contexte), std::move(envoi_id), n, std::move(octets));
    co_return co_await std::move(tache);
}

// Same request, but the body is a slice of the file, so a file that shrinks or cannot be read is
// discovered only while sending.
boost::asio::awaitable<Resultat<void>> envoyer_morceau(ContexteDepot contexte, std::string envoi_id,
                                                       std::uint64_t n,
                                                       socle::http::TrancheFichier morceau) {
    auto tache = mettre_morceau(std::move(contexte), std::move(envoi_id), n, std::move(morceau));
    co_return co_await std::move(tache);
}

// Closes a chunked upload. Two outcomes are successes of the call: a 2xx sets `fini` to the site's
// reply, and a 409 leaves `fini` null and lists the missing chunks. Callers must therefore look at
// `fini` before treating the upload as complete.
boost::asio::awaitable<Resultat<ReponseFin>> finir_envoi(ContexteDepot contexte,
                                                         std::string envoi_id) {
    if (auto refus_id = verifier(contexte, nullptr)) {
        co_return Echec(std::move(*refus_id));
    }
    auto permis = co_await porte();
    socle::http::Requete req;
    req.methode = "POST";
    req.adresse = route(contexte, "/fin");
    req.entetes = autorisation(contexte);
    req.entetes.ajouter("Content-Type", "application/json");
    req.corps = json{{"envoiId", envoi_id}}.dump(-1, ' ', false, json::error_handler_t::replace);
    auto envoi = envoyer_et_lire(std::move(req));
    auto lu = co_await std::move(envoi);
    if (!lu) {
        co_return Echec(std::move(lu.error()));
    }
    auto& [statut, reponse] = *lu;
    ReponseFin fin;
    if (reussi(statut)) {
        fin.fini = std::make_shared<const json>(std::move(reponse));
        co_return fin;
    }
    if (statut == 409) {
        if (reponse.is_object()) {
            if (const auto it = reponse.find("manquants"); it != reponse.end()) {
                fin.manquants = numeros_manquants(*it);
            }
        }
        // A 409 whose list is absent or unreadable still returns here, with `manquants` empty, so
        // an empty list does not mean that the upload is finished.
        co_return fin;
    }
    co_return Echec(refus("{} [POST /fin, réponse : {}]", statut, reponse));
}

} // namespace velk::depot
