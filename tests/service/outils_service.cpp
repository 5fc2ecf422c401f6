/*
 * Builds the sign-in state and the time control that the service tests share. A session is made in
 * layers: claims become a token, the token goes into a session JSON, and its encoded form becomes
 * a cookie in the headless shell. The conduire function then moves a manual clock step by step
 * while tasks run on a runtime.
 */
#include "service/outils_service.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "interface/acces.hpp"

namespace velk::essais_service {

// Collects bytes in acc and emits a sign for each 6 bits, without padding. The byte "M" (01001101)
// gives 010011, T, then the remaining 01 filled with zeros to 010000, Q.
std::string base64_url(std::string_view octets) {
    static constexpr std::string_view SIGNES =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string sortie;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : octets) {
        // The cast keeps bytes from 0x80 up from being sign-extended over earlier bits. Old bits
        // are never cleared; they shift out of the unsigned value and the mask ignores them.
        acc = (acc << 8) | static_cast<unsigned char>(c);
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            sortie.push_back(SIGNES[(acc >> bits) & 0x3F]);
        }
    }
    if (bits > 0) {
        sortie.push_back(SIGNES[(acc << (6 - bits)) & 0x3F]);
    }
    return sortie;
}

std::string base64_standard(std::string_view octets) {
    std::string s = base64_url(octets);
    for (char& c : s) {
        c = c == '-' ? '+' : c == '_' ? '/' : c;
    }
    // Unpadded text has a length of 0, 2 or 3 modulo 4, so at most two signs are added: "TQ"
    // becomes "TQ==".
    while (s.size() % 4 != 0) {
        s.push_back('=');
    }
    return s;
}

std::string jeton(const nlohmann::json& revendications) {
    return base64_url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64_url(revendications.dump()) +
           ".signature";
}

std::int64_t secondes_mur() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               socle::horloge::mur().time_since_epoch())
        .count();
}

// A negative value gives a token that has already expired: at second 1000, -60 sets exp to 940.
std::string jeton_pour(std::int64_t restantes) {
    return jeton({{"exp", secondes_mur() + restantes}, {"sub", "u-1"}});
}

std::string valeur_session(const std::string& jeton_acces, const std::string& courriel,
                           const std::string& utilisateur) {
    nlohmann::json s = {{"access_token", jeton_acces},
                        {"user", {{"id", utilisateur}, {"email", courriel}}}};
    return "base64-" + base64_url(s.dump());
}

plateforme::Cookie cookie(std::string nom, std::string valeur, std::string domaine) {
    plateforme::Cookie c;
    c.nom = std::move(nom);
    c.valeur = std::move(valeur);
    c.domaine = std::move(domaine);
    return c;
}

soutien::OptionsAppliEssai options_site(std::string adresse) {
    soutien::OptionsAppliEssai options;
    options.reglages.adresse_site = std::move(adresse);
    return options;
}

// The other methods find the window by this label, and rechargements dereferences the lookup
// unchecked, so the window must exist from construction.
AppliService::AppliService(soutien::OptionsAppliEssai options)
    : soutien::AppliEssai(std::move(options)) {
    plateforme::ReglagesFenetre r;
    r.etiquette = std::string(acces::FENETRE_PRINCIPALE);
    // In the background, as while the program works for the user.
    r.prendre_focus = false;
    (void)coquille.creer_fenetre(r);
}

void AppliService::connecter(std::int64_t restantes, const std::string& courriel) {
    coquille.ajouter_cookie(
        cookie("sb-abc-auth-token", valeur_session(jeton_pour(restantes), courriel)));
}

// Uses the same cookie name and default domain as connecter; the two must change together.
void AppliService::deconnecter() {
    coquille.ajouter_cookie(cookie("sb-abc-auth-token", ""));
}

void AppliService::regler_focus(bool focus) {
    coquille.regler_fenetre(acces::FENETRE_PRINCIPALE, std::nullopt, std::nullopt, focus);
}

int AppliService::rechargements() const {
    return coquille.fenetre(acces::FENETRE_PRINCIPALE)->rechargements;
}

std::vector<plateforme::essai::EvenementEmis> AppliService::evenements(std::string_view nom) const {
    std::vector<plateforme::essai::EvenementEmis> r;
    for (auto& e : coquille.evenements()) {
        if (e.nom == nom) {
            r.push_back(e);
        }
    }
    return r;
}

socle::Runtime::Options options_runtime() {
    socle::Runtime::Options o;
    o.nom = "essai-service";
    o.fils = 1;
    o.fils_bloquants = 1;
    return o;
}

int conduire(socle::horloge::Manuelle& manuelle, const std::function<bool()>& fini,
             socle::horloge::Duree pas, std::size_t dormeurs,
             const std::function<void(int)>& avant_pas, int pas_max) {
    int pas_faits = 0;
    while (!fini()) {
        // A finished task no longer sleeps, so the wait also watches fini; otherwise a normal end
        // would time out and return -1.
        if (!attendre_que([&] { return fini() || manuelle.dormeurs() >= dormeurs; })) {
            return -1;
        }
        // The task may have ended during the wait, and another step would be counted and move time
        // for nothing.
        if (fini()) {
            break;
        }
        // Reaching the limit returns pas_max, as does ending on exactly that step, so only fini
        // tells the two apart.
        if (pas_faits == pas_max) {
            return pas_faits;
        }
        ++pas_faits;
        if (avant_pas) {
            avant_pas(pas_faits);
        }
        manuelle.avancer(pas);
    }
    return pas_faits;
}

} // namespace velk::essais_service
