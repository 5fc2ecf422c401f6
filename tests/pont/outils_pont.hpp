/*
 * Lets a test send a request to the program's entry and check the reply. A request built by
 * demande goes through the shell to the handler that Pont registers, which passes it on with its
 * responder, and the reply comes back through a future. Sending and waiting are separate steps, so
 * a test can act while a request is pending; envoyer joins them.
 */
#pragma once
// The bridge as the site reaches it: an application over the headless shell whose scheme
// "velk-bureau" is served by the program's entry, and requests injected into it.

#include <chrono>
#include <future>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/affichage.hpp"
#include "app/entree_pont.hpp"
#include "envois/envois.hpp"
#include "soutien/appli_essai.hpp"

namespace velk::essais_pont {

inline constexpr const char* SITE = "https://velk.fr";

inline soutien::OptionsAppliEssai options_site() {
    soutien::OptionsAppliEssai o;
    o.reglages.adresse_site = SITE;
    return o;
}

// The default origin equals the configured site address. With nullopt the Origin header is left
// out, while an empty string still sends it, with an empty value.
inline plateforme::RequeteSchema demande(std::string methode, std::string adresse,
                                         std::optional<std::string> origine = SITE,
                                         std::string corps = {}) {
    plateforme::RequeteSchema r;
    r.methode = std::move(methode);
    r.adresse = std::move(adresse);
    if (origine) {
        r.entetes.push_back({"Origin", *origine});
    }
    r.corps = std::move(corps);
    r.fenetre = "principale";
    return r;
}

// The value of a reply header, or nothing.
inline std::optional<std::string> entete(const plateforme::ReponseSchema& r, std::string_view nom) {
    for (const auto& e : r.entetes) {
        // Names are compared exactly, case included, and the first match wins.
        if (e.nom == nom) {
            return e.valeur;
        }
    }
    return std::nullopt;
}

// The handler captures this, so a Pont must stay at its address while requests can arrive.
struct Pont {
    explicit Pont(soutien::OptionsAppliEssai options = options_site()) : essai(std::move(options)) {
        essai.coquille.sur_schema(
            "velk-bureau", [this](plateforme::RequeteSchema r, plateforme::Repondeur rep) {
                main::sur_requete_pont(essai.appli, std::move(r), std::move(rep));
            });
    }
    // Process-wide flags the routes change.
    ~Pont() {
        // Without these resets, a value set in one test would carry into the next one in the same
        // process.
        envois::SUSPENDUS.store(false);
        affichage::PREMIER_RENDU.store(false);
    }

    std::future<std::optional<plateforme::ReponseSchema>> lancer(plateforme::RequeteSchema r) {
        return essai.coquille.injecter_requete(std::move(r));
    }
    // A timeout or an empty result records a non-fatal failure and gives a default reply, so the
    // calling test runs on.
    plateforme::ReponseSchema attendre(std::future<std::optional<plateforme::ReponseSchema>> f) {
        if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "pas de réponse";
            return {};
        }
        auto r = f.get();
        if (!r) {
            ADD_FAILURE() << "demande laissée sans réponse";
            return {};
        }
        return *r;
    }
    plateforme::ReponseSchema envoyer(plateforme::RequeteSchema r) {
        return attendre(lancer(std::move(r)));
    }

    std::size_t lignes(std::string_view texte) const {
        const auto journal = essai.journal();
        std::size_t n = 0;
        // Counts occurrences, not lines: the search resumes one character after each match's
        // start, so "aa" is found twice in "aaa".
        for (auto i = journal.find(texte); i != std::string::npos; i = journal.find(texte, i + 1)) {
            ++n;
        }
        return n;
    }

    soutien::AppliEssai essai;
};

} // namespace velk::essais_pont
