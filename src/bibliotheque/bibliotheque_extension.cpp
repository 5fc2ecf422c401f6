/*
 * Hands the current session to the extension through a JSON file in a shared folder, and keeps the
 * library tree written for it. An endless task runs one cycle after another; a cycle writes the
 * session, runs the deposit pass, then writes the tree if its turn has come or a rewrite was
 * requested. The session comes first, and a failure there ends the cycle before the other two
 * steps. The tree writer and the deposit pass are handed in as callables, so a cycle can run with
 * others. The rewrite request is a flag obtained from the registry for the application.
 */
#include "bibliotheque/extension.hpp"

#include "bibliotheque/arbre.hpp"
#include "envois/depose.hpp"
#include "etat/disque.hpp"
#include "etat/journal.hpp"
#include "etat/paquet.hpp"
#include "etat/registre.hpp"
#include "noyau/appli.hpp"
#include "service/config.hpp"
#include "service/session_valide.hpp"
#include "socle/horloge_asio.hpp"
#include "socle/systeme.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <string>
#include <system_error>

namespace fs = std::filesystem;
using nlohmann::json;

namespace velk::fichiers {

namespace {

// The temporary file is made for this user only before the atomic write fills it, so the token
// is never readable by others, not even for a moment.
std::error_code preparer_temporaire(const fs::path& temporaire) {
    plateforme::Ouverture ouverture;
    ouverture.acces = plateforme::Ouverture::Acces::ecriture;
    ouverture.creer = true;
    ouverture.sans_lien = true;
    auto fd = plateforme::Descripteur::ouvrir(temporaire, ouverture);
    if (!fd) {
        return fd.error();
    }
    // Rights are set on the open descriptor, so a temporary file left by an earlier run is
    // narrowed to its owner as well.
    if (auto droits = fd->changer_droits(0600); !droits) {
        return droits.error();
    }
    return {};
}

// The optional is a failure text: an empty result means the session was written.
boost::asio::awaitable<std::optional<std::string>>
transmettre(app::Appli& appli, const std::optional<fs::path>& lieu) {
    auto session = co_await main::session_valide(appli, VALIDITE_SESSION_EXTENSION);
    if (!session) {
        co_return std::string("pas de session");
    }
    auto cle = co_await config::obtenir_cle(appli, session->reference);
    if (!cle) {
        co_return std::string(cle.error());
    }
    if (!lieu) {
        co_return std::string("pas de dossier personnel");
    }
    std::error_code ec;
    fs::create_directories(*lieu, ec);
    if (!ec) {
        // This replaces the rights of the folder: the owner keeps full access, group and others
        // lose theirs. The test below covers both this call and the creation, as they share `ec`.
        fs::permissions(*lieu, fs::perms::owner_all, ec);
    }
    if (ec) {
        co_return ec.message();
    }
    json contenu = json::object();
    contenu["cle"] = *cle;
    contenu["jeton"] = session->jeton;
    contenu["org"] = ORGANISATION_EXTENSION;
    contenu["rest"] = config::adresse_rest(appli, session->reference);
    contenu["site"] = appli.reglages().adresse_site;
    const fs::path cible = *lieu / FICHIER_SESSION;
    fs::path temporaire = cible;
    // This has to be the name `ecrire_atomique` writes to; otherwise the narrowed rights would
    // land on a file it never fills.
    temporaire += ".ecriture";
    if (auto erreur = preparer_temporaire(temporaire)) {
        co_return erreur.message();
    }
    // With `replace`, invalid UTF-8 in a value is substituted instead of making `dump` throw.
    if (auto ecrit = disque::ecrire_atomique(
            cible, contenu.dump(-1, ' ', false, json::error_handler_t::replace));
        !ecrit) {
        co_return ecrit.error().message();
    }
    co_return std::nullopt;
}

// An ordinary function, not a coroutine: it passes on the awaitable it receives, and the cycle
// awaits it.
boost::asio::awaitable<void> arbre_par_defaut(app::Appli& appli) {
    return bibliotheque::ecrire_arbre(appli);
}

boost::asio::awaitable<bool> passe_par_defaut(app::Appli& appli,
                                              std::optional<fs::path> conteneur) {
    return depose::traiter_depot(appli, std::move(conteneur));
}

} // namespace

boost::asio::awaitable<void> cycle_extension(app::Appli& appli,
                                             const std::optional<fs::path>& conteneur,
                                             std::uint64_t& cycles, const EcrivainArbre& arbre,
                                             const PasseDepot& passe) {
    // Leaving here does not advance `cycles`, so a failed session never uses up the turn of the
    // tree.
    if (auto echec = co_await transmettre(appli, conteneur)) {
        journal::noter(appli,
                       fmt::format("fichiers : session pas transmise à l'extension ({})", *echec));
        co_return;
    }
    auto& a_refaire = registre::ARBRE_A_REFAIRE(appli);
    auto depot = passe(appli, conteneur);
    if (co_await std::move(depot)) {
        a_refaire = true;
    }
    // The counter starts at 0, so the first cycle to get this far writes the tree. Between regular
    // turns, `exchange` reads and clears the request in one step, before the write: a request
    // raised while the tree is being written stays for the next cycle.
    if (cycles % CYCLES_PAR_ARBRE == 0 || a_refaire.exchange(false)) {
        co_await arbre(appli);
    }
    ++cycles;
}

// The counter and both callables live in this coroutine's frame, because the cycle takes them by
// reference and suspends. The container is looked up again each round, so one that appears later
// is picked up.
boost::asio::awaitable<void> tache_extension(app::Appli& appli) {
    co_await socle::horloge::dormir(PREMIERE_SESSION_EXTENSION);
    std::uint64_t cycles = 0;
    const EcrivainArbre arbre = arbre_par_defaut;
    const PasseDepot passe = passe_par_defaut;
    for (;;) {
        const auto conteneur = conteneur_groupe();
        co_await cycle_extension(appli, conteneur, cycles, arbre, passe);
        co_await socle::horloge::dormir(ENTRE_DEUX_SESSIONS_EXTENSION);
    }
}

} // namespace velk::fichiers
