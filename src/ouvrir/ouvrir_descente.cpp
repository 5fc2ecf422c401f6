// Bringing a project's missing files down before it opens: six downloads at a time, the
// free-space floor, the registry records of the written files and the progress of the page
// that asked.

#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <limits>
#include <map>
#include <memory>
#include <system_error>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "etat/chemins.hpp"
#include "etat/empreinte.hpp"
#include "etat/erreurs.hpp"
#include "etat/journal.hpp"
#include "etat/registre.hpp"
#include "noyau/appli.hpp"
#include "ouvrir/descente.hpp"
#include "ouvrir/ouvrir.hpp"
#include "service/session_valide.hpp"
#include "socle/canal.hpp"
#include "socle/runtime.hpp"
#include "socle/systeme.hpp"

namespace velk::ouvrir {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t EN_VOL_MAX = 6;
// Free space that must remain once the files are down.
constexpr std::uint64_t PLANCHER = 15'000'000'000;

std::uint64_t plus_borne(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

// Decimal gigabytes with one decimal, an exact half rounded up.
std::string gigaoctets(std::uint64_t octets) {
    constexpr std::uint64_t DIXIEME = 100'000'000;
    const std::uint64_t dixiemes = octets / DIXIEME + (octets % DIXIEME >= DIXIEME / 2 ? 1 : 0);
    return fmt::format("{}.{}", dixiemes / 10, dixiemes % 10);
}

// What the registry learns of one written file.
struct Ecrit {
    std::uint64_t octets = 0;
    std::uint64_t modifie = 0; // whole seconds since 1970, 0 before
    std::string empreinte;
};

std::expected<Ecrit, std::error_code> constater_ecrit(const fs::path& destination,
                                                      std::uint64_t octets) {
    const auto etat = plateforme::examiner(destination);
    if (!etat) {
        return std::unexpected(etat.error());
    }
    Ecrit ecrit;
    ecrit.octets = octets;
    ecrit.modifie = etat->modifie > 0 ? static_cast<std::uint64_t>(etat->modifie) : 0;
    ecrit.empreinte = empreinte::calculer(destination, octets).value_or("");
    return ecrit;
}

// One file brought down; what the registry learns of it comes after, from `constater`.
asio::awaitable<Resultat<Ecrit>> descendre_un(app::Appli& appli, session::Session session,
                                              descente::FichierADescendre fichier) {
    std::optional<std::string> empreinte;
    if (!fichier.empreinte.empty()) {
        empreinte = fichier.empreinte;
    }
    auto descente = descente::telecharger_fichier(appli, std::move(session), fichier.fichier,
                                                  fichier.destination, std::move(empreinte));
    const auto octets = co_await std::move(descente);
    if (!octets) {
        co_return Echec(octets.error());
    }
    Ecrit ecrit;
    ecrit.octets = *octets;
    co_return ecrit;
}

asio::awaitable<Resultat<Ecrit>> constater(app::Appli& appli, fs::path destination,
                                           std::uint64_t octets) {
    auto constat = [destination = std::move(destination), octets] {
        return constater_ecrit(destination, octets);
    };
    auto tache = socle::bloquant(std::move(constat));
    auto ecrit = co_await std::move(tache);
    if (!ecrit) {
        // The system's words go to the journal; the page gets the sentence.
        co_return Echec(erreurs::disque(appli, ecrit.error()));
    }
    co_return std::move(*ecrit);
}

// The end of one task, as it hands it over: a download, or the reading of what it wrote.
struct Fin {
    std::size_t indice = 0;
    bool constat = false;
    Resultat<Ecrit> issue;
    std::exception_ptr exception;
};

// The tasks running, each with the signal that cancels it. The signals are emitted on the
// downloads' strand, where their slots are used; whatever is still running when the caller
// goes (cancelled itself) is cancelled too.
class EnVol {
public:
    using Brin = asio::strand<asio::any_io_executor>;
    explicit EnVol(Brin brin) : brin_(std::move(brin)) {}
    ~EnVol() { annuler_tout(); }
    EnVol(const EnVol&) = delete;
    EnVol& operator=(const EnVol&) = delete;

    void lancer(asio::awaitable<Resultat<Ecrit>> tache, std::size_t indice, bool constat,
                const socle::Canal<Fin>& fins) {
        auto signal = std::make_shared<asio::cancellation_signal>();
        signaux_.emplace(cle(indice, constat), signal);
        asio::co_spawn(
            brin_, std::move(tache),
            asio::bind_cancellation_slot(
                signal->slot(), [fins, indice, constat, signal](std::exception_ptr exception,
                                                                Resultat<Ecrit> issue) mutable {
                    Fin fin{indice, constat, std::move(issue), exception};
                    (void)fins.essayer_envoyer(fin);
                }));
    }
    void fini(const Fin& fin) { signaux_.erase(cle(fin.indice, fin.constat)); }
    std::size_t nombre() const { return signaux_.size(); }
    void annuler_tout() {
        for (const auto& [cle, signal] : signaux_) {
            asio::post(brin_, [signal] { signal->emit(asio::cancellation_type::all); });
        }
    }

private:
    static std::size_t cle(std::size_t indice, bool constat) {
        return indice * 2 + (constat ? 1 : 0);
    }
    Brin brin_;
    std::map<std::size_t, std::shared_ptr<asio::cancellation_signal>> signaux_;
};

} // namespace

asio::awaitable<Resultat<void>>
descendre_fichiers(std::vector<descente::FichierADescendre> fichiers, app::Appli& appli,
                   std::string id_annonce, std::string projet,
                   std::unordered_map<std::string, std::int32_t> versions, bool annoncer) {
    if (fichiers.empty()) {
        co_return Resultat<void>{};
    }
    std::uint64_t total = 0;
    for (const auto& f : fichiers) {
        total = plus_borne(total, f.taille);
    }
    auto demande = main::session_valide(appli, 30);
    const auto session = co_await std::move(demande);
    if (!session) {
        co_return Echec(std::string("Connecte-toi dans la fenêtre VELK."));
    }
    const auto nombre = fichiers.size();
    journal::noter(appli,
                   fmt::format("ouvrir : {} fichier(s) du site à télécharger pour le projet {} "
                               "({} Mo)",
                               nombre, projet, total / 1'000'000));
    // The service's sizes, tested once before anything comes down.
    if (chemins::place_libre() < plus_borne(total, PLANCHER)) {
        co_return Echec(fmt::format("Ce projet pèse {} Go, et il resterait moins de 15 Go libres "
                                    "sur {} : libère de la place, puis réessaie.",
                                    gigaoctets(total), "ce PC"));
    }
    const auto debut = socle::horloge::maintenant();
    std::uint64_t faits = 0;
    std::uint64_t octets = 0;
    if (annoncer) {
        annoncer_ouverture(appli, id_annonce, "descente", 0, nombre, 0, total, debut);
    }

    // The downloads interleave on one strand of the caller's executor: no thread of their own.
    const auto executeur = co_await asio::this_coro::executor;
    EnVol en_vol(asio::make_strand(executeur));
    socle::Canal<Fin> fins;
    std::size_t prochain = 0;
    std::size_t descentes = 0; // downloads running, reading of what they wrote aside
    std::optional<std::string> erreur;
    std::exception_ptr faute;
    const auto lancer_descente = [&] {
        en_vol.lancer(descendre_un(appli, *session, fichiers[prochain]), prochain, false, fins);
        ++prochain;
        ++descentes;
    };
    while (prochain < nombre && descentes < EN_VOL_MAX) {
        lancer_descente();
    }
    while (en_vol.nombre() > 0) {
        auto reception = fins.recevoir();
        auto fin = co_await std::move(reception);
        en_vol.fini(*fin);
        if (!fin->constat) {
            --descentes;
        }
        const bool arrete = erreur || faute;
        if (fin->exception || !fin->issue) {
            // Once the others are cancelled, how they end says nothing more.
            if (!arrete) {
                if (fin->exception) {
                    faute = fin->exception;
                } else {
                    erreur = std::move(fin->issue.error());
                }
                en_vol.annuler_tout();
            }
            continue;
        }
        const auto& fichier = fichiers[fin->indice];
        if (!fin->constat) {
            // A download is over once its file is in place: the next one starts while this
            // file's size, time and fingerprint are read.
            en_vol.lancer(constater(appli, fichier.destination, fin->issue->octets), fin->indice,
                          true, fins);
            if (!arrete && prochain < nombre) {
                lancer_descente();
            }
            continue;
        }
        // A file that came down is recorded even after another failed: it is on the disk.
        const auto& ecrit = *fin->issue;
        const auto version = versions.find(fichier.fichier);
        const std::int32_t numero = version != versions.end() ? version->second : 1;
        registre::noter_fichier(appli, fichier.destination, fichier.fichier, projet,
                                static_cast<std::uint32_t>(std::max(numero, 0)), ecrit.empreinte,
                                ecrit.octets, ecrit.modifie, "site");
        ++faits;
        octets = plus_borne(octets, ecrit.octets);
        if (annoncer) {
            annoncer_ouverture(appli, id_annonce, "descente", faits, nombre, octets, total, debut);
        }
    }
    if (faute) {
        std::rethrow_exception(faute);
    }
    if (erreur) {
        co_return Echec(std::move(*erreur));
    }
    registre::appliquer_en_attente(appli);
    const double ecoule =
        std::chrono::duration<double>(socle::horloge::maintenant() - debut).count();
    journal::noter(appli,
                   fmt::format("ouvrir : {} fichier(s) descendu(s) en {:.1f} s", faits, ecoule));
    co_return Resultat<void>{};
}

} // namespace velk::ouvrir
