// The commands served inside the dispatcher: the panel's cheap reads of shared state, its few
// direct actions and its error report.

#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "commandes/commandes_interne.hpp"
#include "envois/envois.hpp"
#include "etat/chemins.hpp"
#include "etat/erreurs.hpp"
#include "etat/journal.hpp"
#include "miroir/place_liberee.hpp"
#include "miroir/rest.hpp"
#include "noyau/appli.hpp"
#include "service/reseau.hpp"

namespace velk::commandes {

namespace {

constexpr std::size_t CARACTERES_PANNEAU = 500;

// The length of the UTF-8 sequence that starts at `i` when it encodes a character the journal
// line must not carry (C0 controls, DEL, C1 controls, U+2028, U+2029); 0 otherwise.
std::size_t controle_en(std::string_view texte, std::size_t i) {
    // Past the end it reads as 0, so a sequence cut short at the end of the text matches none of
    // the multi-byte cases.
    const auto octet = [&](std::size_t j) {
        return j < texte.size() ? static_cast<unsigned char>(texte[j]) : 0;
    };
    const unsigned char c = octet(i);
    if (c < 0x20 || c == 0x7F) {
        return 1;
    }
    if (c == 0xC2 && octet(i + 1) >= 0x80 && octet(i + 1) <= 0x9F) {
        return 2;
    }
    if (c == 0xE2 && octet(i + 1) == 0x80 && (octet(i + 2) == 0xA8 || octet(i + 2) == 0xA9)) {
        return 3;
    }
    return 0;
}

} // namespace

// Cuts first, then puts one space for each control character, whatever its byte length, so the
// line never outgrows the reserved size. A carriage return and a line feed between two words
// become two spaces, and the report stays on one journal line.
std::string ligne_du_panneau(std::string_view texte) {
    const auto coupe = miroir::premiers_caracteres(texte, CARACTERES_PANNEAU);
    std::string ligne;
    ligne.reserve(coupe.size());
    for (std::size_t i = 0; i < coupe.size();) {
        if (const auto n = controle_en(coupe, i)) {
            ligne += ' ';
            i += n;
        } else {
            // Copying byte by byte keeps other characters whole, since a UTF-8 continuation byte
            // cannot pass for the start of a control sequence.
            ligne += coupe[i++];
        }
    }
    return ligne;
}

ReponseCommande file(Appel& appel) {
    auto& file = appel.app().etat<envois::File>();
    std::vector<envois::Tache> copie;
    {
        // Only the copy is made under the lock; the JSON is built afterwards, so the queue is not
        // held up by it.
        std::lock_guard verrou(file.verrou);
        copie = file.taches;
    }
    return envois::json_taches(copie);
}

ReponseCommande version(Appel& appel) {
    return json_reponse(appel.app().reglages().version);
}

ReponseCommande relancer(Appel& appel) {
    (void)envois::reessayer(appel.app(), appel.texte("id"));
    // The page gets null whether or not the retry took effect.
    return std::string(NUL);
}

ReponseCommande place_etat(Appel& appel) {
    const auto libres = chemins::place_libre();
    // An unavailable amount counts as 0, in the field and in the sentence alike.
    const auto liberes = miroir::place_liberee(appel.app()).value_or(0);
    return json_reponse({{"libres", libres},
                         {"liberes", liberes},
                         {"phrase", main::phrase_place(libres, liberes)}});
}

ReponseCommande etat_reseau(Appel& appel) {
    return reseau::ecrire_etat(reseau::etat(appel.app()));
}

ReponseCommande erreur_panneau(Appel& appel) {
    journal::noter(appel.app(),
                   fmt::format("erreur du panneau : {}", ligne_du_panneau(appel.texte("texte"))));
    return std::string(NUL);
}

ReponseCommande demarrage_automatique(Appel& appel) {
    auto& appli = appel.app();
    auto& coquille = appli.coquille();
    if (auto change = coquille.regler_demarrage_auto(appel.drapeau("actif")); !change) {
        return std::unexpected(erreurs::demarrage_refuse(appli, change.error()));
    }
    // Read back from the shell, so the journal and the page get the setting in force and not the
    // one requested; if it cannot be read, it is reported as off.
    const bool actif = coquille.demarrage_auto().value_or(false);
    journal::noter(appli,
                   fmt::format("lancement à l'ouverture de session : {}", actif ? "oui" : "non"));
    return json_reponse(actif);
}

} // namespace velk::commandes
