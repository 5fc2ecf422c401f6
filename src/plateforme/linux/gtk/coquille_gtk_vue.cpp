// The GTK shell's web side: the web context, the schemes, navigation decisions, page commands,
// events to pages, cookies and file drags.

#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "etat/json.hpp"
#include "etat/texte.hpp"
#include "interface/actifs.hpp"
#include "interface/configuration.hpp"
#include "plateforme/linux/gtk/coquille_gtk_interne.hpp"
#include "plateforme/page_globale.hpp"
#include "velk/reglages_construction.hpp"

namespace velk::plateforme::gtk {

namespace {

// What a page may send in one request to the program's schemes. The bridge's bodies are small
// JSON objects; anything this large is no request of the site.
constexpr std::size_t CORPS_MAX = 8 * 1024 * 1024;
// Events held for a page that is still loading; past this the oldest give way.
constexpr std::size_t EVENEMENTS_EN_ATTENTE_MAX = 1000;

// "scheme://host[:port]" of an address, lower-cased; empty when it has no host (its origin is
// opaque to the page as well).
std::string origine_de(std::string_view adresse) {
    auto u = boost::urls::parse_uri(adresse);
    if (!u || !u->has_authority() || u->encoded_host().empty()) {
        return {};
    }
    std::string r =
        texte::minuscules_ascii(u->scheme()) + "://" + texte::minuscules_ascii(u->encoded_host());
    if (u->has_port()) {
        r += ":" + std::string(u->port());
    }
    return r;
}

// JSON text as the page's script may take it literally: valid, and without the two line
// separators that older engines refuse inside a script.
std::optional<std::string> json_pour_script(std::string_view texte) {
    auto valeur = nlohmann::json::parse(texte, nullptr, false);
    if (valeur.is_discarded()) {
        return std::nullopt;
    }
    return json::sans_separateurs(
        valeur.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string json_texte(std::string_view t) {
    return nlohmann::json(std::string(t))
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// --- Scheme answers ---

struct RequeteGardee {
    WebKitURISchemeRequest* requete;
};

void finir_requete(WebKitURISchemeRequest* requete, const std::optional<ReponseSchema>& reponse) {
    if (!reponse) {
        GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED,
                                        "la demande est restée sans réponse");
        webkit_uri_scheme_request_finish_error(requete, e);
        g_error_free(e);
        return;
    }
    const auto& r = *reponse;
    GBytes* octets = g_bytes_new(r.corps.data(), r.corps.size());
    GInputStream* flux = g_memory_input_stream_new_from_bytes(octets);
    WebKitURISchemeResponse* rep =
        webkit_uri_scheme_response_new(flux, static_cast<gint64>(r.corps.size()));
    webkit_uri_scheme_response_set_status(rep, static_cast<guint>(r.statut), nullptr);
    // The page reads its headers from these: set_content_type alone leaves Content-Type unseen.
    SoupMessageHeaders* entetes = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& e : r.entetes) {
        soup_message_headers_append(entetes, e.nom.c_str(), e.valeur.c_str());
        if (texte::minuscules_ascii(e.nom) == "content-type") {
            webkit_uri_scheme_response_set_content_type(rep, e.valeur.c_str());
        }
    }
    webkit_uri_scheme_response_set_http_headers(rep, entetes); // takes the headers
    webkit_uri_scheme_request_finish_with_response(requete, rep);
    g_object_unref(rep);
    g_object_unref(flux);
    g_bytes_unref(octets);
}

void sur_requete_schema(WebKitURISchemeRequest* requete, gpointer d) {
    static_cast<CoquilleGtk*>(d)->requete_schema(requete);
}

void sur_requete_ressource(WebKitURISchemeRequest* requete, gpointer d) {
    static_cast<CoquilleGtk*>(d)->requete_ressource(requete);
}

// --- Cookies ---

Cookie cookie_de(SoupCookie* c) {
    Cookie r;
    r.nom = soup_cookie_get_name(c);
    r.valeur = soup_cookie_get_value(c);
    r.domaine = soup_cookie_get_domain(c);
    const char* chemin = soup_cookie_get_path(c);
    r.chemin = chemin ? chemin : "/";
    if (GDateTime* fin = soup_cookie_get_expires(c)) {
        r.expiration = g_date_time_to_unix(fin);
    }
    r.securise = soup_cookie_get_secure(c) != FALSE;
    r.http_seulement = soup_cookie_get_http_only(c) != FALSE;
    switch (soup_cookie_get_same_site_policy(c)) {
    case SOUP_SAME_SITE_POLICY_NONE:
        r.same_site = "None";
        break;
    case SOUP_SAME_SITE_POLICY_LAX:
        r.same_site = "Lax";
        break;
    case SOUP_SAME_SITE_POLICY_STRICT:
        r.same_site = "Strict";
        break;
    }
    return r;
}

struct LectureCookies {
    std::function<void(Resultat<std::vector<Cookie>>)> rappel;
    bool tous = false;
};

void fin_lecture_cookies(GObject* objet, GAsyncResult* resultat, gpointer d) {
    std::unique_ptr<LectureCookies> l(static_cast<LectureCookies*>(d));
    GError* erreur = nullptr;
    auto* gestionnaire = WEBKIT_COOKIE_MANAGER(objet);
    GList* liste =
        l->tous ? webkit_cookie_manager_get_all_cookies_finish(gestionnaire, resultat, &erreur)
                : webkit_cookie_manager_get_cookies_finish(gestionnaire, resultat, &erreur);
    if (erreur != nullptr) {
        std::string texte = erreur->message;
        g_error_free(erreur);
        if (l->rappel) {
            l->rappel(Echec(fmt::format("cookies illisibles : {}", texte)));
        }
        return;
    }
    std::vector<Cookie> cookies;
    for (GList* i = liste; i != nullptr; i = i->next) {
        cookies.push_back(cookie_de(static_cast<SoupCookie*>(i->data)));
    }
    g_list_free_full(liste, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
    if (l->rappel) {
        l->rappel(std::move(cookies));
    }
}

struct AjoutCookie {
    std::function<void(Resultat<void>)> rappel;
};

void fin_ajout_cookie(GObject* objet, GAsyncResult* resultat, gpointer d) {
    std::unique_ptr<AjoutCookie> a(static_cast<AjoutCookie*>(d));
    GError* erreur = nullptr;
    const bool ok =
        webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(objet), resultat, &erreur);
    if (!a->rappel) {
        if (erreur) {
            g_error_free(erreur);
        }
        return;
    }
    if (!ok) {
        std::string texte = erreur ? erreur->message : "refusé";
        if (erreur) {
            g_error_free(erreur);
        }
        a->rappel(Echec(fmt::format("cookie non enregistré : {}", texte)));
        return;
    }
    a->rappel({});
}

// --- Page command replies ---

struct ReponseEnAttente {
    WebKitScriptMessageReply* reponse = nullptr;
    JSCContext* contexte = nullptr;
};

void rendre_reponse(const std::shared_ptr<ReponseEnAttente>& attente, std::string enveloppe) {
    JSCValue* v = jsc_value_new_string(attente->contexte, enveloppe.c_str());
    webkit_script_message_reply_return_value(attente->reponse, v);
    g_object_unref(v);
}

std::string enveloppe_ok(std::string_view json) {
    auto valeur = nlohmann::json::parse(json, nullptr, false);
    if (valeur.is_discarded()) {
        return nlohmann::json{{"ok", false}, {"erreur", "réponse de commande illisible"}}.dump();
    }
    return nlohmann::json{{"ok", true}, {"valeur", std::move(valeur)}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string enveloppe_erreur(std::string_view message) {
    return nlohmann::json{{"ok", false}, {"erreur", std::string(message)}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

// --- The web context ---

namespace {

// The web view's data holds the session (its cookie store): the user's alone. The store is made
// empty (an empty file is an empty database) with its mode before WebKit opens it, and SQLite
// gives its journal files the database's mode.
void proteger_donnees_vue(const DossiersVueWeb& dossiers) {
    for (const auto& dossier : {dossiers.donnees, dossiers.cache}) {
        ::chmod(dossier.c_str(), 0700);
    }
    const int fd =
        ::open(dossiers.cookies.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        ::fchmod(fd, 0600);
        ::close(fd);
    }
}

} // namespace

void CoquilleGtk::preparer_contexte() {
    if (contexte_ != nullptr) {
        return;
    }
    auto dossiers =
        options_.dossiers ? options_.dossiers : dossiers_vue_web(construction::IDENTIFIANT);
    if (dossiers) {
        std::error_code ec;
        std::filesystem::create_directories(dossiers->donnees, ec);
        std::filesystem::create_directories(dossiers->cache, ec);
        proteger_donnees_vue(*dossiers);
        donnees_ = webkit_website_data_manager_new("base-data-directory", dossiers->donnees.c_str(),
                                                   "base-cache-directory", dossiers->cache.c_str(),
                                                   nullptr);
    } else {
        // No home folder: the web views still work, their data for this run only.
        donnees_ = webkit_website_data_manager_new_ephemeral();
    }
    contexte_ = webkit_web_context_new_with_website_data_manager(donnees_);
    if (dossiers && !webkit_website_data_manager_is_ephemeral(donnees_)) {
        webkit_cookie_manager_set_persistent_storage(
            webkit_website_data_manager_get_cookie_manager(donnees_), dossiers->cookies.c_str(),
            WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    }
    // Under the sandbox, the web process reaches the display only with its authority file.
    // Without it there is nothing to add (and WebKit's path check reads HOME, which may be unset).
    if (const char* xauth = g_getenv("XAUTHORITY");
        webkit_web_context_get_sandbox_enabled(contexte_) && xauth != nullptr && *xauth != '\0') {
        char* dossier = g_path_get_dirname(xauth);
        webkit_web_context_add_path_to_sandbox(contexte_, dossier, TRUE);
        g_free(dossier);
    }

    WebKitSecurityManager* securite = webkit_web_context_get_security_manager(contexte_);
    const std::string actifs(configuration::SCHEMA_ACTIFS);
    webkit_web_context_register_uri_scheme(contexte_, actifs.c_str(), sur_requete_ressource, this,
                                           nullptr);
    // Secure, so that the pages count as a secure context; local, so that no site page can load
    // or frame them; CORS-enabled, or their own fonts and fetches would be refused to them.
    webkit_security_manager_register_uri_scheme_as_secure(securite, actifs.c_str());
    webkit_security_manager_register_uri_scheme_as_local(securite, actifs.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(securite, actifs.c_str());
    for (const auto& schema : schemas()) {
        if (schema == actifs) {
            continue;
        }
        webkit_web_context_register_uri_scheme(contexte_, schema.c_str(), sur_requete_schema, this,
                                               nullptr);
        // Secure, or the site's https pages would be refused it as mixed content.
        webkit_security_manager_register_uri_scheme_as_secure(securite, schema.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(securite, schema.c_str());
    }

    // Extra roots: VELK_CA (the local stand-in of the service and the tests) and the options'.
    std::string pem;
    std::vector<std::filesystem::path> fichiers = options_.autorites;
    if (const char* ca = std::getenv("VELK_CA"); ca != nullptr && *ca != '\0') {
        fichiers.emplace_back(ca);
    }
    for (const auto& f : fichiers) {
        gchar* contenu = nullptr;
        gsize taille = 0;
        if (g_file_get_contents(f.c_str(), &contenu, &taille, nullptr)) {
            pem.append(contenu, taille);
            pem += '\n';
            g_free(contenu);
        }
    }
    if (!pem.empty()) {
        // GLib reads a CA list only from a file: one private file holding them all.
        gchar* chemin = nullptr;
        const int fd = g_file_open_tmp("velk-autorites-XXXXXX.pem", &chemin, nullptr);
        if (fd >= 0) {
            close(fd);
            if (g_file_set_contents(chemin, pem.c_str(), static_cast<gssize>(pem.size()),
                                    nullptr)) {
                autorites_ = g_tls_file_database_new(chemin, nullptr);
            }
            g_unlink(chemin);
            g_free(chemin);
        }
    }

    const auto icone = actifs::icone_fenetre_rgba();
    if (icone.size() == 32 * 32 * 4) {
        GdkPixbuf* image = gdk_pixbuf_new_from_data(icone.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32,
                                                    32, 32 * 4, nullptr, nullptr);
        gtk_window_set_default_icon(image);
        g_object_unref(image);
    }
}

// --- Schemes ---

void CoquilleGtk::requete_ressource(WebKitURISchemeRequest* requete) {
    const char* uri = webkit_uri_scheme_request_get_uri(requete);
    auto u = boost::urls::parse_uri(uri ? uri : "");
    ReponseSchema reponse;
    reponse.statut = 404;
    auto fournisseur = ressources();
    if (u && texte::minuscules_ascii(u->encoded_host()) == "localhost" && fournisseur) {
        std::string chemin = u->path();
        std::optional<Ressource> r;
        try {
            r = fournisseur(chemin);
        } catch (const std::exception& e) {
            // Handled: the page gets the 404 of a missing resource.
            noter_debogage(fmt::format("ressource « {} » non servie : {}", chemin, e.what()));
        } catch (...) {
            noter_debogage(fmt::format("ressource « {} » non servie", chemin));
        }
        if (r) {
            reponse.statut = 200;
            std::string type = r->type.empty() ? "application/octet-stream" : r->type;
            // A page served by a scheme of our own is not taken as UTF-8 unless it says so.
            const bool texte = type.starts_with("text/") || type == "application/javascript" ||
                               type == "application/json" || type == "image/svg+xml";
            if (texte && texte::minuscules_ascii(type).find("charset") == std::string::npos) {
                type += "; charset=utf-8";
            }
            reponse.entetes.push_back({"Content-Type", type});
            reponse.corps = std::move(r->octets);
        }
    }
    finir_requete(requete, reponse);
}

void CoquilleGtk::requete_schema(WebKitURISchemeRequest* requete) {
    const char* uri = webkit_uri_scheme_request_get_uri(requete);
    const std::string adresse = uri ? uri : "";
    const std::string schema =
        texte::minuscules_ascii(webkit_uri_scheme_request_get_scheme(requete));
    auto gestionnaire = gestionnaire_schema(schema);
    auto u = boost::urls::parse_uri(adresse);
    // The program's schemes answer at one host only; "velk-bureau://autre/" is no address of
    // ours, and no handler should take it for one.
    if (!gestionnaire || !u || texte::minuscules_ascii(u->encoded_host()) != "localhost") {
        finir_requete(requete, ReponseSchema{404, {}, {}});
        return;
    }

    RequeteSchema r;
    r.adresse = adresse;
    const char* methode = webkit_uri_scheme_request_get_http_method(requete);
    r.methode = methode ? methode : "GET";
    if (SoupMessageHeaders* entetes = webkit_uri_scheme_request_get_http_headers(requete)) {
        SoupMessageHeadersIter it;
        const char* nom = nullptr;
        const char* valeur = nullptr;
        soup_message_headers_iter_init(&it, entetes);
        while (soup_message_headers_iter_next(&it, &nom, &valeur)) {
            r.entetes.push_back({nom, valeur ? valeur : ""});
        }
    }
    FenetreGtk* f = trouver_vue(webkit_uri_scheme_request_get_web_view(requete));
    if (f != nullptr) {
        r.fenetre = f->etiquette;
    }

    // The body is read last, and only for a page that the program serves: reading some bodies
    // (a Blob) takes the whole program down inside WebKit, and any page or frame can send one.
    // Such a page is the top page of one of our windows, whose origin the request carries, and
    // that the rules let listen to the program (its own pages, the site in the main window).
    const std::string m = texte::minuscules_ascii(r.methode);
    if (m != "get" && m != "head" && m != "options" && f != nullptr) {
        const std::string* origine = r.entete("Origin");
        const char* page = webkit_web_view_get_uri(f->vue);
        const std::string adresse_page = page ? page : "";
        const bool admise = origine != nullptr && !origine->empty() &&
                            texte::minuscules_ascii(*origine) == origine_de(adresse_page) &&
                            page_admise(*f, adresse_page);
        if (admise) {
            if (GInputStream* corps = webkit_uri_scheme_request_get_http_body(requete)) {
                char tampon[65536];
                gssize n = 0;
                bool trop = false;
                while ((n = g_input_stream_read(corps, tampon, sizeof tampon, nullptr, nullptr)) >
                       0) {
                    if (r.corps.size() + static_cast<std::size_t>(n) > CORPS_MAX) {
                        trop = true;
                        break;
                    }
                    r.corps.append(tampon, static_cast<std::size_t>(n));
                }
                g_object_unref(corps);
                if (trop) {
                    ReponseSchema refus{413, {}, {}};
                    refus.entetes.push_back({"Content-Type", "application/json; charset=utf-8"});
                    // The bridge's own answers name the site, never the asking page: a
                    // refusal must not open the program to an origin the bridge would not.
                    if (const auto& site = reglages_coquille().origine_site; !site.empty()) {
                        refus.entetes.push_back({"Access-Control-Allow-Origin", site});
                    }
                    refus.entetes.push_back({"Vary", "Origin"});
                    refus.corps =
                        nlohmann::json{{"erreur", "La demande est trop volumineuse."}}.dump();
                    finir_requete(requete, refus);
                    return;
                }
            }
        }
    }

    g_object_ref(requete);
    Repondeur repondeur([requete](std::optional<ReponseSchema> reponse) {
        // From any thread: the answer goes to the loop, which owns the request.
        sur_boucle_gtk([requete, reponse = std::move(reponse)] {
            finir_requete(requete, reponse);
            g_object_unref(requete);
        });
    });
    try {
        gestionnaire(std::move(r), repondeur);
    } catch (...) {
        // The handler failed before it answered: the request ends unanswered with the last copy.
    }
}

// --- Navigation ---

bool CoquilleGtk::decider_navigation(FenetreGtk& f, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type) {
    const auto& garde = f.reglages.sur_navigation;
    const auto decider = [&](const std::string& adresse) {
        bool permise = true;
        try {
            permise = garde(adresse);
        } catch (...) {
            permise = false;
        }
        if (permise) {
            webkit_policy_decision_use(decision);
        } else {
            webkit_policy_decision_ignore(decision);
        }
        return permise;
    };
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        if (!garde) {
            return false;
        }
        auto* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* requete = webkit_navigation_action_get_request(action);
        const char* uri = requete ? webkit_uri_request_get_uri(requete) : nullptr;
        const std::string adresse = uri ? uri : "";
        // Frames and the top page look alike at this stage; what the user started (a link, a
        // form, history, reload) is decided now, and the loads of scripts and frames at their
        // response, where the top page is known. Addresses no frame can show (mail, telephone,
        // other schemes) never get a response, so they are decided now as well.
        const auto genre = webkit_navigation_action_get_navigation_type(action);
        noter_debogage(fmt::format(
            "{} : navigation proposée (genre {}{}) : {}", f.etiquette, static_cast<int>(genre),
            webkit_navigation_action_is_user_gesture(action) ? ", geste" : "", adresse));
        bool maintenant = genre != WEBKIT_NAVIGATION_TYPE_OTHER;
        if (!maintenant) {
            const auto u = boost::urls::parse_uri(adresse);
            const std::string schema = u ? texte::minuscules_ascii(u->scheme()) : std::string{};
            const bool charge = schema == "http" || schema == "https" || schema == "about" ||
                                schema == "blob" || schema == "data" ||
                                schema == configuration::SCHEMA_ACTIFS ||
                                gestionnaire_schema(schema);
            maintenant = !charge;
        }
        if (!maintenant) {
            return false;
        }
        if (decider(adresse)) {
            f.derniere_permise = adresse;
        }
        return true;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* requete = webkit_navigation_action_get_request(action);
        const char* uri = requete ? webkit_uri_request_get_uri(requete) : nullptr;
        webkit_policy_decision_ignore(decision);
        nouvelle_fenetre_demandee(f, uri ? uri : "");
        return true;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        auto* reponse = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!garde || !webkit_response_policy_decision_is_main_frame_main_resource(reponse)) {
            return false;
        }
        WebKitURIRequest* requete = webkit_response_policy_decision_get_request(reponse);
        const char* uri = requete ? webkit_uri_request_get_uri(requete) : nullptr;
        const std::string adresse = uri ? uri : "";
        if (!f.derniere_permise.empty() && adresse == f.derniere_permise) {
            f.derniere_permise.clear();
            return false; // already let through when the page asked for it
        }
        f.derniere_permise.clear();
        (void)decider(adresse);
        return true;
    }
    default:
        return false;
    }
}

std::optional<std::string> CoquilleGtk::hote_approuve(const char* adresse,
                                                      GTlsCertificate* certificat) {
    if (autorites_ == nullptr || adresse == nullptr || certificat == nullptr) {
        return std::nullopt;
    }
    auto u = boost::urls::parse_uri(adresse);
    if (!u || texte::minuscules_ascii(u->scheme()) != "https" || u->encoded_host().empty()) {
        return std::nullopt;
    }
    std::string hote = texte::minuscules_ascii(u->encoded_host());
    if (hote.size() > 2 && hote.front() == '[' && hote.back() == ']') {
        hote = hote.substr(1, hote.size() - 2);
    }
    // Trusted only when the certificate chains to one of the extra roots and names this host:
    // exactly what the system's roots would have checked.
    GSocketConnectable* identite = g_network_address_new(
        hote.c_str(),
        u->has_port() ? static_cast<guint16>(std::atoi(std::string(u->port()).c_str())) : 443);
    const GTlsCertificateFlags drapeaux = g_tls_database_verify_chain(
        autorites_, certificat, G_TLS_DATABASE_PURPOSE_AUTHENTICATE_SERVER, identite, nullptr,
        G_TLS_DATABASE_VERIFY_NONE, nullptr, nullptr);
    g_object_unref(identite);
    if (drapeaux != 0) {
        return std::nullopt;
    }
    return hote;
}

void CoquilleGtk::erreur_tls_ressource(WebKitWebView* vue, const char* adresse,
                                       GTlsCertificate* certificat) {
    const auto hote = hote_approuve(adresse, certificat);
    FenetreGtk* f = trouver_vue(vue);
    if (!hote || f == nullptr) {
        return;
    }
    webkit_web_context_allow_tls_certificate_for_host(contexte_, certificat, hote->c_str());
    const char* page = webkit_web_view_get_uri(vue);
    if (page != nullptr && est_adresse_interne(page) &&
        f->tls_essayes["ressource " + *hote]++ == 0) {
        // The same page again, unless the page or the user has moved on meanwhile (the opening
        // page goes to the site as soon as it can): that load must not be cancelled. A page
        // still loading finishes first.
        if (webkit_web_view_is_loading(vue)) {
            f->a_recharger = page;
            f->tour_a_recharger = f->chargements;
        } else {
            relancer_si_rien_depuis(*f, f->chargements, page, "après un certificat accepté");
        }
    }
}

bool CoquilleGtk::erreur_tls(FenetreGtk& f, const char* adresse, GTlsCertificate* certificat) {
    const auto approuve = hote_approuve(adresse, certificat);
    if (!approuve) {
        return false;
    }
    const std::string& hote = *approuve;
    GByteArray* der = nullptr;
    g_object_get(certificat, "certificate", &der, nullptr);
    std::string cle = hote;
    if (der != nullptr) {
        cle.append(reinterpret_cast<const char*>(der->data), der->len);
        g_byte_array_unref(der);
    }
    // The load asked for again may still meet the refusal under load (its connection checked
    // before the allowance reached WebKit's network side): a few tries, never a loop.
    constexpr int ESSAIS_MAX = 3;
    if (f.tls_essayes[cle]++ >= ESSAIS_MAX) {
        return false;
    }
    webkit_web_context_allow_tls_certificate_for_host(contexte_, certificat, hote.c_str());
    relancer_si_rien_depuis(f, f.chargements, adresse, "après un certificat accepté");
    return true;
}

// --- Page commands ---

bool CoquilleGtk::page_admise(const FenetreGtk& f, const std::string& adresse) const {
    Invocation i{f.etiquette, adresse, std::string(plateforme::ECOUTER), "{}"};
    auto controle = controle_acces();
    if (!controle) {
        return est_adresse_interne(adresse);
    }
    try {
        return controle(i);
    } catch (...) {
        return false;
    }
}

void CoquilleGtk::message_page(FenetreGtk& f, JSCValue* valeur, WebKitScriptMessageReply* reponse) {
    auto attente = std::shared_ptr<ReponseEnAttente>(
        new ReponseEnAttente{webkit_script_message_reply_ref(reponse),
                             JSC_CONTEXT(g_object_ref(jsc_value_get_context(valeur)))},
        [](ReponseEnAttente* a) {
            webkit_script_message_reply_unref(a->reponse);
            g_object_unref(a->contexte);
            delete a;
        });

    std::string texte;
    if (jsc_value_is_string(valeur)) {
        char* s = jsc_value_to_string(valeur);
        texte = s ? s : "";
        g_free(s);
    } else {
        char* s = jsc_value_to_json(valeur, 0);
        texte = s ? s : "";
        g_free(s);
    }
    auto demande = nlohmann::json::parse(texte, nullptr, false);
    if (demande.is_discarded() || !demande.is_object() || !demande.contains("nom") ||
        !demande["nom"].is_string()) {
        rendre_reponse(attente, enveloppe_erreur("Demande illisible."));
        return;
    }
    Invocation invocation;
    invocation.fenetre = f.etiquette;
    const char* uri = webkit_web_view_get_uri(f.vue);
    invocation.adresse_page = uri ? uri : "";
    invocation.commande = demande["nom"].get<std::string>();
    const auto args = demande.value("args", nlohmann::json::object());
    invocation.arguments = (args.is_null() ? nlohmann::json::object() : args)
                               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

    if (invocation.commande.find(':') != std::string::npos) {
        // The shell's own operations: the rules decide them, for remote pages too.
        auto controle = controle_acces();
        bool admise = false;
        try {
            admise = controle ? controle(invocation) : est_adresse_interne(invocation.adresse_page);
        } catch (...) {
            // Handled: a rule that cannot decide refuses, as the answer below says.
            admise = false;
        }
        if (!admise) {
            rendre_reponse(attente, enveloppe_erreur(fmt::format("Command {} not allowed by ACL",
                                                                 invocation.commande)));
            return;
        }
        if (invocation.commande == plateforme::ECOUTER ||
            invocation.commande == plateforme::CESSER_D_ECOUTER) {
            // Every admitted page gets the events; its page global keeps the listeners.
            rendre_reponse(attente, enveloppe_ok("null"));
        } else if (invocation.commande == plateforme::PRENDRE_FOCUS) {
            gtk_window_present(GTK_WINDOW(f.fenetre));
            rendre_reponse(attente, enveloppe_ok("null"));
        } else {
            rendre_reponse(attente, enveloppe_erreur(
                                        fmt::format("Command {} not found", invocation.commande)));
        }
        return;
    }

    const std::string nom = invocation.commande;
    RepondeurCommande repondeur([attente, nom](std::optional<ReponseCommande> r) {
        std::string enveloppe;
        if (!r) {
            enveloppe = enveloppe_erreur(fmt::format("Command {} gave no answer", nom));
        } else if (*r) {
            enveloppe = enveloppe_ok(**r);
        } else {
            enveloppe = enveloppe_erreur(r->error());
        }
        sur_boucle_gtk(
            [attente, enveloppe = std::move(enveloppe)] { rendre_reponse(attente, enveloppe); });
    });
    invoquer(std::move(invocation), std::move(repondeur));
}

// --- Events ---

Resultat<void> CoquilleGtk::emettre_aux_pages(std::string_view nom, std::string_view charge) {
    auto texte = json_pour_script(charge);
    if (!texte) {
        return Echec(fmt::format("événement {} : charge JSON invalide", nom));
    }
    const auto nom_json = json_texte(nom);
    sur_la_boucle_sans_attendre([this, nom_json, texte = std::move(*texte)] {
        for (auto& [e, f] : fenetres_) {
            if (!f->page_prete) {
                if (f->evenements_en_attente.size() >= EVENEMENTS_EN_ATTENTE_MAX) {
                    f->evenements_en_attente.pop_front();
                }
                f->evenements_en_attente.emplace_back(nom_json, texte);
            } else {
                livrer_evenement(*f, nom_json, texte);
            }
        }
    });
    return {};
}

Resultat<void> CoquilleGtk::emettre_vers(std::string_view etiquette, std::string_view nom,
                                         std::string_view charge) {
    if (!fenetre_existe(etiquette)) {
        return Echec(fmt::format("fenêtre introuvable : {}", etiquette));
    }
    auto texte = json_pour_script(charge);
    if (!texte) {
        return Echec(fmt::format("événement {} : charge JSON invalide", nom));
    }
    sur_la_boucle_sans_attendre(
        [this, e = std::string(etiquette), nom_json = json_texte(nom), texte = std::move(*texte)] {
            auto* f = trouver(e);
            if (f == nullptr) {
                return;
            }
            if (!f->page_prete) {
                if (f->evenements_en_attente.size() >= EVENEMENTS_EN_ATTENTE_MAX) {
                    f->evenements_en_attente.pop_front();
                }
                f->evenements_en_attente.emplace_back(nom_json, texte);
                return;
            }
            livrer_evenement(*f, nom_json, texte);
        });
    return {};
}

void CoquilleGtk::livrer_evenement(FenetreGtk& f, const std::string& nom_json,
                                   const std::string& charge) {
    const char* uri = webkit_web_view_get_uri(f.vue);
    const std::string adresse = uri ? uri : "";
    const std::string origine = origine_de(adresse);
    if (origine.empty() || !page_admise(f, adresse)) {
        return;
    }
    // The page may have moved on since its address was read: the script checks the origin again
    // in the page, so that an event never reaches the document that came next.
    const auto script =
        fmt::format("(()=>{{if(location.origin!=={})return;const f=window.__VELK_COQUILLE_EVT__;"
                    "if(typeof f===\"function\")f({},{});}})()",
                    json_texte(origine), nom_json, charge);
    webkit_web_view_evaluate_javascript(f.vue, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

// --- Cookies ---

void CoquilleGtk::lire_cookies(std::string_view etiquette, std::optional<std::string> adresse,
                               std::function<void(Resultat<std::vector<Cookie>>)> rappel) {
    sur_la_boucle_sans_attendre([this, e = std::string(etiquette), adresse = std::move(adresse),
                                 rappel = std::move(rappel)]() mutable {
        if (trouver(e) == nullptr || donnees_ == nullptr) {
            if (rappel) {
                sur_boucle_gtk([rappel = std::move(rappel), e] {
                    rappel(Echec(fmt::format("fenêtre introuvable : {}", e)));
                });
            }
            return;
        }
        WebKitCookieManager* cm = webkit_website_data_manager_get_cookie_manager(donnees_);
        auto* l = new LectureCookies{std::move(rappel), !adresse.has_value()};
        if (adresse) {
            webkit_cookie_manager_get_cookies(cm, adresse->c_str(), nullptr, fin_lecture_cookies,
                                              l);
        } else {
            webkit_cookie_manager_get_all_cookies(cm, nullptr, fin_lecture_cookies, l);
        }
    });
}

void CoquilleGtk::poser_cookie(std::string_view etiquette, Cookie cookie,
                               std::function<void(Resultat<void>)> rappel) {
    sur_la_boucle_sans_attendre([this, e = std::string(etiquette), cookie = std::move(cookie),
                                 rappel = std::move(rappel)]() mutable {
        if (trouver(e) == nullptr || donnees_ == nullptr) {
            if (rappel) {
                sur_boucle_gtk([rappel = std::move(rappel), e] {
                    rappel(Echec(fmt::format("fenêtre introuvable : {}", e)));
                });
            }
            return;
        }
        SoupCookie* c =
            soup_cookie_new(cookie.nom.c_str(), cookie.valeur.c_str(), cookie.domaine.c_str(),
                            cookie.chemin.empty() ? "/" : cookie.chemin.c_str(), -1);
        if (cookie.expiration) {
            GDateTime* fin = g_date_time_new_from_unix_utc(*cookie.expiration);
            soup_cookie_set_expires(c, fin);
            g_date_time_unref(fin);
        }
        soup_cookie_set_secure(c, cookie.securise);
        soup_cookie_set_http_only(c, cookie.http_seulement);
        if (cookie.same_site) {
            const auto s = texte::minuscules_ascii(*cookie.same_site);
            soup_cookie_set_same_site_policy(c, s == "strict" ? SOUP_SAME_SITE_POLICY_STRICT
                                                : s == "lax"  ? SOUP_SAME_SITE_POLICY_LAX
                                                              : SOUP_SAME_SITE_POLICY_NONE);
        }
        WebKitCookieManager* cm = webkit_website_data_manager_get_cookie_manager(donnees_);
        webkit_cookie_manager_add_cookie(cm, c, nullptr, fin_ajout_cookie,
                                         new AjoutCookie{std::move(rappel)});
        soup_cookie_free(c);
    });
}

// --- File drags over a web view ---

namespace {
std::vector<std::filesystem::path> chemins_de(GtkSelectionData* donnees) {
    std::vector<std::filesystem::path> chemins;
    gchar** uris = gtk_selection_data_get_uris(donnees);
    if (uris == nullptr) {
        return chemins;
    }
    for (gchar** u = uris; *u != nullptr; ++u) {
        if (gchar* chemin = g_filename_from_uri(*u, nullptr, nullptr)) {
            chemins.emplace_back(chemin);
            g_free(chemin);
        }
    }
    g_strfreev(uris);
    return chemins;
}

GdkAtom cible_uris() {
    return gdk_atom_intern_static_string("text/uri-list");
}
} // namespace

void CoquilleGtk::glisser_mouvement(FenetreGtk& f, GdkDragContext* contexte, int x, int y,
                                    guint temps) {
    gdk_drag_status(contexte, GDK_ACTION_COPY, temps);
    if (!f.glisser.dedans) {
        // The files are named only once their list arrives; the entry waits for it.
        f.glisser = Glissement{true, false, true, f.glisser.tour + 1};
        gtk_drag_get_data(GTK_WIDGET(f.vue), contexte, cible_uris(), temps);
        return;
    }
    if (f.glisser.liste_demandee) {
        return; // still entering
    }
    EvenementFenetre e;
    e.genre = GenreEvenementFenetre::glisser;
    e.glisser = EtapeGlisser::survol;
    e.position = {static_cast<double>(x), static_cast<double>(y)};
    signaler_fenetre(f, std::move(e));
}

void CoquilleGtk::glisser_sortie(FenetreGtk& f) {
    // GTK announces a leave just before a drop; the drop decides, so the leave waits one turn.
    sur_boucle_gtk([this, e = f.etiquette, tour = f.glisser.tour] {
        auto* g = trouver(e);
        if (g == nullptr || !g->glisser.dedans || g->glisser.depose || g->glisser.tour != tour) {
            return;
        }
        g->glisser = Glissement{false, false, false, tour};
        EvenementFenetre ev;
        ev.genre = GenreEvenementFenetre::glisser;
        ev.glisser = EtapeGlisser::sortie;
        signaler_fenetre(*g, std::move(ev));
    });
}

void CoquilleGtk::glisser_depot(FenetreGtk& f, GdkDragContext* contexte, int, int, guint temps) {
    f.glisser.depose = true;
    f.glisser.liste_demandee = true;
    gtk_drag_get_data(GTK_WIDGET(f.vue), contexte, cible_uris(), temps);
}

void CoquilleGtk::glisser_donnees(FenetreGtk& f, GdkDragContext* contexte, int x, int y,
                                  GtkSelectionData* donnees, guint temps) {
    f.glisser.liste_demandee = false;
    EvenementFenetre e;
    e.genre = GenreEvenementFenetre::glisser;
    e.position = {static_cast<double>(x), static_cast<double>(y)};
    e.chemins = chemins_de(donnees);
    if (f.glisser.depose) {
        gtk_drag_finish(contexte, TRUE, FALSE, temps);
        f.glisser = Glissement{false, false, false, f.glisser.tour};
        e.glisser = EtapeGlisser::depot;
    } else {
        e.glisser = EtapeGlisser::entree;
    }
    signaler_fenetre(f, std::move(e));
}

} // namespace velk::plateforme::gtk
