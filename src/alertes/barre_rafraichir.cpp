// The tray status task: the sync entry, the icon's label, the upload rate and the low-disk
// notice, rebuilt every 5 s from the program's state.

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "alertes/barre.hpp"
#include "alertes/maj.hpp"
#include "envois/envois.hpp"
#include "etat/chemins.hpp"
#include "etat/journal.hpp"
#include "miroir/etat_miroir.hpp"
#include "miroir/raisons.hpp"
#include "noyau/appli.hpp"
#include "socle/horloge_asio.hpp"
#include "studio/studio_config.hpp"

namespace velk::barre {

namespace {

// A new measure moves the rate by 30 %: from 10 MB/s, a cycle measured at 20 MB/s gives 0.7 × 10 +
// 0.3 × 20 = 13 MB/s.
constexpr double POIDS_ANCIEN = 0.7;
constexpr double POIDS_MESURE = 0.3;
// Must equal PERIODE, the sleep between two cycles: the rate divides by this constant, not by a
// measured time, so changing only one of them scales the published rate and the time left.
constexpr double CYCLE_SECONDES = 5.0;
constexpr double TEMPS_MAX = 3600.0;
constexpr std::string_view CE_PC = "ce PC";

std::uint64_t go_entiers(std::uint64_t octets) {
    return octets / 1'000'000'000;
}

// A known code gets its own text. Otherwise the raw reason is searched for the consecutive-errors
// wording, and what remains is shown shortened.
std::string texte_arret(std::string_view raison) {
    if (const auto code = raison_arret(raison)) {
        switch (*code) {
        case RaisonArret::place_mac:
            return fmt::format("Synchro arrêtée : place basse sur {}", CE_PC);
        case RaisonArret::reconnexion:
            return "Synchro arrêtée : reconnecte-toi dans la fenêtre VELK";
        case RaisonArret::reserve_pleine:
            return "Synchro arrêtée : réserve VELK pleine";
        case RaisonArret::suspendu:
            return "Synchro en pause";
        }
    }
    if (raison.find("erreurs de suite") != std::string_view::npos) {
        return "Synchro en pause après des erreurs, elle reprendra seule";
    }
    return fmt::format("Synchro arrêtée : {}", miroir::raison_courte(raison));
}

// The rate comes from the drop in remaining bytes between two cycles. A rise, when files join the
// queue, hides what was sent meanwhile, so the rate stays as it was. An empty queue resets it to
// 0.
void mettre_a_jour_debit(EtatBarre& etat, std::uint64_t restant) {
    if (restant == 0) {
        etat.debit = 0;
    } else if (etat.precedent_connu) {
        if (etat.precedent > restant) {
            const double mesure = static_cast<double>(etat.precedent - restant) / CYCLE_SECONDES;
            // A rate of 0 means nothing measured yet: the first measure is taken whole, since
            // smoothing it against 0 would show only 30 % of the real speed.
            etat.debit =
                etat.debit == 0 ? mesure : POIDS_ANCIEN * etat.debit + POIDS_MESURE * mesure;
        } else if (etat.precedent == restant) {
            // With no progress the rate fades rather than dropping at once: 10 MB/s, then 7, then
            // 4.9.
            etat.debit *= POIDS_ANCIEN;
        }
    }
    etat.precedent = restant;
    etat.precedent_connu = true;
}

} // namespace

std::string go_une_decimale(std::uint64_t octets) {
    auto t = fmt::format("{:.1f}", static_cast<double>(octets) / 1e9);
    // The format gives a point whatever the locale; the French text wants a comma: 1,260,000,000
    // bytes read "1,3".
    if (const auto point = t.find('.'); point != std::string::npos) {
        t[point] = ',';
    }
    return t;
}

std::string taille_restante(std::uint64_t octets) {
    if (octets < 1'000'000) {
        // Rounded up, so a last byte still shows "1 ko" and not "0 ko"; 1,500 bytes give "2 ko".
        // Megabytes below are cut instead: 1,999,999 bytes give "1 Mo".
        return fmt::format("{} ko", octets / 1000 + (octets % 1000 != 0 ? 1 : 0));
    }
    if (octets < 1'000'000'000) {
        return fmt::format("{} Mo", octets / 1'000'000);
    }
    return fmt::format("{} Go", go_une_decimale(octets));
}

std::optional<std::string> temps_restant(std::uint64_t octets, double debit) {
    // Written as a negation so that NaN is turned away along with zero and negative rates.
    if (!(debit > 0)) {
        return std::nullopt;
    }
    const double quotient = static_cast<double>(octets) / debit;
    // Beyond one hour no estimate is given; exactly 3,600 s still passes and reads "encore 60
    // min".
    if (!std::isfinite(quotient) || quotient <= 0 || quotient > TEMPS_MAX) {
        return std::nullopt;
    }
    const auto secondes = static_cast<std::uint64_t>(std::ceil(quotient));
    if (secondes < 60) {
        // Rounded up to a multiple of 5, which keeps the text from changing every second: 12 s
        // gives 15, and 56 to 59 s give "encore 60 s".
        const auto pas = std::max<std::uint64_t>(5, (secondes + 4) / 5 * 5);
        return fmt::format("encore {} s", pas);
    }
    return fmt::format("encore {} min", (secondes + 59) / 60);
}

std::uint64_t debit_publie(double debit) {
    if (std::isnan(debit) || debit <= 0) {
        return 0;
    }
    constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
    // As a double, MAX rounds up to 2^64, hence `>=`: converting a value at or above that bound to
    // 64 bits is undefined behaviour.
    if (debit >= static_cast<double>(MAX)) {
        return MAX;
    }
    return static_cast<std::uint64_t>(debit);
}

std::string ligne_synchro(const Instantane& i) {
    // The order of the tests is the priority: low disk, suspension, the first stopped mirror in
    // list order, mirror progress, then the studio.
    if (i.libre < PLANCHER_DISQUE) {
        return fmt::format("Place basse : {} Go libres, téléchargements en attente",
                           go_entiers(i.libre));
    }
    if (i.suspendu) {
        return "Envois suspendus";
    }
    for (const auto& m : i.miroirs) {
        if (m.arrete) {
            return texte_arret(*m.arrete);
        }
    }
    bool un_miroir = false;
    std::uint64_t faits = 0;
    std::uint64_t total = 0;
    for (const auto& m : i.miroirs) {
        // A finished mirror counts only while active. An active one at 10 of 10 and an inactive
        // one at 3 of 5 give "13 fichiers sur 15".
        if (m.actif || m.fichiers_faits < m.fichiers_total) {
            un_miroir = true;
            faits += m.fichiers_faits;
            total += m.fichiers_total;
        }
    }
    if (un_miroir) {
        return fmt::format("Synchro : {} fichiers sur {}", faits, total);
    }
    if (i.studio && i.studio->actif) {
        return fmt::format("Artistes : {} Go envoyés", go_une_decimale(i.studio->octets_montes));
    }
    return "Synchro : tout est à jour";
}

// Reads no clock and no program state: everything comes from the arguments. The same `etat` must
// come back at each call, since it holds the rate, the last texts and the time of the last notice.
Sortie cycle(EtatBarre& etat, const Instantane& i, socle::horloge::Instant maintenant) {
    Sortie sortie;
    const bool disque_bas = i.libre < PLANCHER_DISQUE;
    const auto synchro = ligne_synchro(i);

    std::int32_t en_attente = 0;
    std::uint64_t en_echec = 0;
    std::uint64_t restant = 0;
    for (const auto& e : i.envois) {
        if (e.genre == EnvoiLu::Genre::en_attente) {
            ++en_attente;
            // The sizes are unsigned: without the test, a task whose sent count exceeds its size
            // would wrap to a huge remainder.
            restant += e.envoye < e.taille ? e.taille - e.envoye : 0;
        } else if (e.genre == EnvoiLu::Genre::en_echec) {
            ++en_echec;
        }
    }
    etat.en_attente = en_attente;
    // Runs before the texts, which use the new rate for the time left, and also while suspended,
    // so that the remembered remainder stays current.
    mettre_a_jour_debit(etat, restant);
    sortie.debit = debit_publie(etat.debit);

    Textes textes;
    if (disque_bas || i.suspendu) {
        textes.synchro = synchro;
    } else {
        std::optional<std::string> echecs;
        if (en_echec == 1) {
            echecs = "1 envoi en échec, clique pour réessayer";
        } else if (en_echec >= 2) {
            echecs = fmt::format("{} envois en échec, clique pour réessayer", en_echec);
        }
        if (en_attente > 0) {
            textes.synchro = fmt::format("Envoi : {} fichier{}, {} restants", en_attente,
                                         en_attente >= 2 ? "s" : "", taille_restante(restant));
            // 12,000,000 bytes at 1 MB/s for two files give "Envoi : 2 fichiers, 12 Mo restants ·
            // encore 15 s"; failures are appended after it.
            if (const auto temps = temps_restant(restant, etat.debit)) {
                textes.synchro += fmt::format(" · {}", *temps);
            }
            if (echecs) {
                textes.synchro += fmt::format(" · {}", *echecs);
            }
        } else if (echecs) {
            textes.synchro = *echecs;
        } else {
            // The update line shows only when no upload is waiting or failed; it then replaces
            // whatever ligne_synchro gave.
            textes.synchro = i.ligne_maj ? *i.ligne_maj : synchro;
        }
    }
    // Suspension hides the icon's count; low disk alone does not.
    if (!i.suspendu && en_attente > 0) {
        textes.titre = fmt::format("↑ {}", en_attente);
    }

    // The first low cycle notifies, then one notice at most per 12 hours. Space coming back does
    // not clear the time, so a disk hovering around the floor does not notify at each crossing.
    if (disque_bas && (!etat.derniere_notice ||
                       maintenant - *etat.derniere_notice >
                           std::chrono::duration_cast<socle::horloge::Duree>(INTERVALLE_NOTICE))) {
        etat.derniere_notice = maintenant;
        const auto go = go_entiers(i.libre);
        sortie.notice = std::pair{
            fmt::format("Place basse sur {}", CE_PC),
            fmt::format("{} Go libres : VELK ne télécharge plus rien. Libère de la place pour "
                        "qu'il reprenne.",
                        go)};
        sortie.ligne_journal = fmt::format("place basse : {} Go libres, notification posée", go);
    }

    if (textes != etat.derniers) {
        // Copied before the move below, which empties `textes`; the next cycle compares against
        // this copy.
        etat.derniers = textes;
        sortie.a_poser = std::move(textes);
    }
    return sortie;
}

Instantane lire_instantane(app::Appli& appli) {
    Instantane i;
    i.libre = chemins::place_libre();
    i.suspendu = envois::SUSPENDUS.load();
    for (const auto& m : miroir::etats(appli)) {
        i.miroirs.push_back({m.actif, m.arrete, m.fichiers_total, m.fichiers_faits});
    }
    if (const auto studio = studio::lire_config(appli)) {
        i.studio = StudioLu{studio->actif, studio->octets_montes};
    }
    for (const auto& t : envois::toutes_les_taches(appli)) {
        EnvoiLu e;
        e.taille = t.taille;
        e.envoye = t.envoye;
        // The running task counts as waiting too, so the number shown includes the file being
        // sent. Other states stay `autre`, which cycle ignores.
        if (t.etat == envois::EtatTache::attente || t.etat == envois::EtatTache::encours) {
            e.genre = EnvoiLu::Genre::en_attente;
        } else if (t.etat == envois::EtatTache::echec) {
            e.genre = EnvoiLu::Genre::en_echec;
        }
        i.envois.push_back(e);
    }
    i.ligne_maj = maj::LIGNE_BARRE(appli);
    return i;
}

boost::asio::awaitable<void> rafraichir(app::Appli& appli, Receveurs receveurs) {
    // Lives in the coroutine's frame, so rates and texts carry over from one turn to the next
    // without a lock or a global.
    EtatBarre etat;
    for (;;) {
        const auto instantane = lire_instantane(appli);
        auto sortie = cycle(etat, instantane, socle::horloge::maintenant());
        // Published at every cycle, even when no text changed, so the rate falls back to 0 once
        // the queue is empty.
        envois::OCTETS_PAR_SECONDE.store(sortie.debit);
        if (sortie.notice && receveurs.notification) {
            receveurs.notification(sortie.notice->first, sortie.notice->second);
        }
        if (sortie.ligne_journal) {
            journal::noter(appli, *sortie.ligne_journal);
        }
        if (sortie.a_poser && receveurs.textes) {
            receveurs.textes(*sortie.a_poser);
        }
        co_await socle::horloge::dormir(PERIODE);
    }
}

} // namespace velk::barre
