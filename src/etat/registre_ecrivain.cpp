// The registry writer: the thread "velk-registre", its one-message wake-up channel, and the
// write itself with its guards.

#include "etat/registre_interne.hpp"

#include <cerrno>
#include <cstdio>
#include <fmt/format.h>
#include <system_error>

#include "etat/disque.hpp"
#include "etat/journal.hpp"
#include "noyau/appli.hpp"
#include "noyau/lancements.hpp"
#include "socle/faute.hpp"
#include "socle/horloge.hpp"
#include "socle/nom_fil.hpp"
#include "socle/systeme.hpp"

namespace velk::registre {

namespace fs = std::filesystem;

namespace {

constexpr auto PAUSE_ECRIVAIN = std::chrono::seconds(2);
// An empty registry never replaces a file of this size or more: that file holds the user's
// registry, and the empty one is far more likely a slip than every link forgotten.
constexpr std::uint64_t TAILLE_PROTEGEE = 1'025;

std::error_code renommer(const fs::path& de, const fs::path& vers) {
    if (std::rename(de.c_str(), vers.c_str()) != 0) {
        return {errno, std::system_category()};
    }
    return {};
}

// The rename is durable only once the folder's entry is on the disk too; the write has
// succeeded by then, so a failure here is not reported.
void synchroniser_dossier(const fs::path& cible) {
    const fs::path dossier = cible.has_parent_path() ? cible.parent_path() : fs::path(".");
    (void)plateforme::synchroniser_dossier(dossier);
}

void retirer_temporaire(const fs::path& temporaire) {
    std::error_code ignoree; // a copy left behind is replaced by the next write
    fs::remove(temporaire, ignoree);
}

void noter_echec(Ecrivain& ecrivain, const std::error_code& erreur) {
    ecrivain.journal(fmt::format("registre : écriture impossible ({}), la mémoire est à jour, on "
                                 "réessaie au prochain changement",
                                 erreur.message()));
}

} // namespace

Ecrivain::Ecrivain(app::Appli& appli_, fs::path chemin_,
                   std::function<void(std::string_view)> journal_, Emplacement& emplacement_,
                   const essai::Reglages& essai_)
    : appli(appli_), chemin(std::move(chemin_)), journal(std::move(journal_)),
      emplacement(emplacement_), essai(essai_) {}

std::shared_ptr<Ecrivain> ECRIVAIN(app::Appli& appli) {
    Etat& etat = etat_de(appli);
    std::lock_guard verrou(etat.verrou_ecrivain);
    return etat.ecrivain;
}

std::shared_ptr<Ecrivain> demarrer_ecrivain(app::Appli& appli, fs::path chemin,
                                            std::function<void(std::string_view)> journal) {
    Etat& etat = etat_de(appli);
    std::lock_guard verrou(etat.verrou_ecrivain);
    if (etat.ecrivain) {
        return etat.ecrivain;
    }
    auto ecrivain = std::make_shared<Ecrivain>(appli, std::move(chemin), std::move(journal),
                                               etat.emplacement, etat.essai);
    etat.ecrivain = ecrivain;
    try {
        if (etat.essai.refuser_fil) {
            throw std::system_error(EAGAIN, std::system_category());
        }
        ecrivain->fil_vivant.store(true);
        // Joinable, unlike the program's other dedicated threads: the application that owns
        // the registry stops it before going away.
        ecrivain->fil = std::thread(socle::corps_protege([ecrivain] {
            struct Fin {
                Ecrivain& e;
                ~Fin() { e.fil_vivant.store(false); }
            } fin{*ecrivain};
            fil_ecrivain(ecrivain);
        }));
        app::CompteLancements::noter_fil();
    } catch (const std::system_error& erreur) {
        ecrivain->fil_vivant.store(false);
        ecrivain->journal(fmt::format("registre : pas de fil d'écriture ({}), le registre ne sera "
                                      "écrit qu'à la sortie",
                                      erreur.code().message()));
    }
    return ecrivain;
}

void reveiller(Ecrivain& ecrivain) {
    ecrivain.reveils.fetch_add(1);
    {
        std::lock_guard verrou(ecrivain.verrou_canal);
        ecrivain.message = true;
    }
    ecrivain.signal.notify_all();
}

void arreter(Ecrivain& ecrivain) {
    {
        std::lock_guard verrou(ecrivain.verrou_canal);
        ecrivain.ferme = true;
    }
    ecrivain.signal.notify_all();
    if (ecrivain.fil.joinable()) {
        ecrivain.fil.join();
    }
}

void fil_ecrivain(std::shared_ptr<Ecrivain> ecrivain) {
    socle::nommer_fil("velk-registre");
    Ecrivain& e = *ecrivain;
    for (;;) {
        {
            std::unique_lock verrou(e.verrou_canal);
            e.attentes.fetch_add(1);
            e.signal.wait(verrou, [&e] { return e.message || e.ferme; });
            if (e.ferme) {
                return;
            }
            e.message = false;
        }
        // The pause lets a burst of changes end in one write.
        if (e.essai.pause_ecrivain) {
            e.essai.pause_ecrivain();
        } else {
            std::unique_lock verrou(e.verrou_canal);
            if (socle::horloge::attendre_condition_pendant(verrou, e.signal, PAUSE_ECRIVAIN,
                                                           [&e] { return e.ferme; })) {
                return;
            }
        }
        {
            std::lock_guard verrou(e.verrou_canal);
            if (e.ferme) {
                return;
            }
            e.message = false;
        }
        ecrire(e);
    }
}

void ecrire(Ecrivain& e) {
    std::lock_guard ecriture(e.verrou_ecriture);
    Emplacement& place = e.emplacement;

    Instantane instantane;
    std::uint64_t changements = 0;
    std::uint64_t epoque = 0;
    bool a_garder = false;
    {
        std::lock_guard verrou(place.verrou);
        if (place.etat == Emplacement::Etat::jamais_lu) {
            return;
        }
        instantane = place.registre;
        changements = place.changements;
        epoque = place.epoque;
        a_garder = place.a_garder;
    }
    if (instantane->illisible) {
        return;
    }
    if (instantane->projets.empty() && instantane->fichiers.empty()) {
        if (const auto taille = taille_fichier(e.chemin); taille && *taille >= TAILLE_PROTEGEE) {
            e.journal("registre : écriture d'un registre vide refusée (le registre existant est "
                      "gardé)");
            return;
        }
    }
    if (a_garder) {
        // A small damaged file would otherwise be lost with everything it still held.
        if (!disque::garder_illisible(e.appli, e.chemin)) {
            return;
        }
        std::lock_guard verrou(place.verrou);
        if (place.epoque == epoque) {
            place.a_garder = false;
        }
    }

    encoder(*instantane, e.tampon);
    const std::string_view octets = e.tampon;
    instantane.reset();
    if (e.essai.pendant_ecriture) {
        e.essai.pendant_ecriture();
    }

    const auto temporaire = disque::ecrire_temporaire(e.chemin, octets);
    if (!temporaire) {
        noter_echec(e, temporaire.error());
        return;
    }
    {
        std::unique_lock verrou(place.verrou);
        if (place.epoque != epoque) {
            // The file was read again meanwhile: it is newer than the registry serialised here.
            verrou.unlock();
            retirer_temporaire(*temporaire);
            return;
        }
        const auto erreur = e.essai.renommer ? e.essai.renommer(*temporaire, e.chemin)
                                             : renommer(*temporaire, e.chemin);
        if (erreur) {
            verrou.unlock();
            // The next write serialises the registry anew: this copy would only linger.
            retirer_temporaire(*temporaire);
            noter_echec(e, erreur);
            return;
        }
        place.cle = cle_fichier(e.chemin);
        place.etat = place.cle ? Emplacement::Etat::lu_avec_cle : Emplacement::Etat::lu_sans_cle;
        place.ecrits = changements;
        e.ecritures.fetch_add(1);
    }
    synchroniser_dossier(e.chemin);
}

void ecrire_avant_sortie(app::Appli& appli) {
    const auto ecrivain = ECRIVAIN(appli);
    if (!ecrivain) {
        return;
    }
    std::error_code ec;
    if (!fs::is_directory(ecrivain->chemin.parent_path(), ec)) {
        return;
    }
    appliquer_en_attente(appli);
    ecrire(*ecrivain);
}

} // namespace velk::registre
