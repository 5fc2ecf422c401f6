// The panel's actions on the upload queue: remove one entry, clear the finished ones, and send
// what the folder watcher spotted. The queue lock covers the scan only; the announcement takes
// its own copy afterwards, so a change the worker made meanwhile is announced too.

#include <algorithm>
#include <cstdint>
#include <mutex>

#include <fmt/format.h>

#include "commandes/commandes_interne.hpp"
#include "envois/envois.hpp"
#include "etat/journal.hpp"
#include "noyau/appli.hpp"

namespace velk::commandes {

namespace {

template <class Garder> void retirer_si(app::Appli& appli, Garder retirer_la) {
    auto& file = appli.etat<envois::File>();
    {
        std::lock_guard verrou(file.verrou);
        std::erase_if(file.taches, retirer_la);
    }
    envois::file_changee(appli);
}

} // namespace

ReponseCommande retirer(Appel& appel) {
    // Whatever its state: an entry being sent is dropped too, and the worker, which finds the
    // entry again by its identifier, leaves it gone.
    const auto id = appel.texte("id");
    retirer_si(appel.app(), [&](const envois::Tache& t) { return t.id == id; });
    return std::string(NUL);
}

ReponseCommande nettoyer(Appel& appel) {
    retirer_si(appel.app(),
               [](const envois::Tache& t) { return t.etat == envois::EtatTache::fait; });
    return std::string(NUL);
}

ReponseCommande envoyer_reperes(Appel& appel) {
    auto& appli = appel.app();
    auto& file = appli.etat<envois::File>();
    std::uint64_t mis = 0;
    {
        std::lock_guard verrou(file.verrou);
        for (auto& t : file.taches) {
            if (t.etat == envois::EtatTache::repere) {
                t.etat = envois::EtatTache::attente;
                t.essais = 0;
                ++mis;
            }
        }
    }
    envois::file_changee(appli);
    journal::noter(appli, fmt::format("{} fichier(s) repéré(s) mis en envoi", mis));
    return json_reponse(mis);
}

} // namespace velk::commandes
