#pragma once
// The application handle: what every subsystem reaches through `Appli&`.
//
// Kept light on purpose: it is included nearly everywhere, so heavy headers (Asio, JSON, GTK)
// stay out of it. Managed state objects are stored type-erased and created by their owners.
//
// The entry point builds one Appli over the desktop shell, after the shell and before the event
// loop runs, and keeps both until the process ends: tasks and threads hold `Appli&` for the whole
// run. Tests build theirs over the headless shell (tests/soutien/appli_essai.hpp).
//
// Managed state objects of the entry point, in the order it registers them (each is created
// empty there and filled by its owner): envois::File, config::Cle, veille::Veilles,
// alertes::Alertes, reseau::Reseau, importation::Importation, Maj. A type whose subsystem is
// not built yet is simply absent from the registration.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <stop_token>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "socle/resultat.hpp"

namespace velk::plateforme {
class Coquille;
}
namespace velk::socle {
class Runtime;
}

namespace velk::app {

// Addresses of the service. Built from the build-time settings; tests point them at their
// fake servers, and VELK_ADRESSE_SITE / VELK_DOMAINE_BASE override them for development.
struct Reglages {
    std::string adresse_site; // scheme and host, no trailing "/"
    std::string domaine_base; // hosted database domain: https://<ref>.<domaine_base>/rest/v1
    std::string identifiant;  // application identifier
    std::string version;      // "1.6.12"
    // A PEM file of root certificates the HTTP client trusts beside the system's (VELK_CA, for
    // the local stand-in of the service); empty for none.
    std::string autorite_supplementaire;
    // Studio mode: the record identifier of the studio's organization (VELK_STUDIO_ORG; empty
    // leaves studio mode without service calls) and the studio's name in its journal lines
    // (VELK_STUDIO_NOM).
    std::string studio_org;
    std::string studio_nom;
    static Reglages depuis_construction();
};

class Appli {
public:
    // `donnees` is the data folder the shell gives, or nothing when it has none. Without a
    // shell: for code that never reaches it (`coquille()` is then a programming fault).
    explicit Appli(std::optional<std::filesystem::path> donnees,
                   Reglages reglages = Reglages::depuis_construction());
    // Over a shell, which must outlive the Appli. `arguments` is this launch's argument list,
    // the program path first.
    Appli(plateforme::Coquille& coquille, std::optional<std::filesystem::path> donnees,
          Reglages reglages = Reglages::depuis_construction(),
          std::vector<std::string> arguments = {});
    // Stops the dedicated threads started through `lancer_fil`, runs what `a_la_fin` was given
    // and waits for the threads, all before any state goes.
    ~Appli();
    Appli(const Appli&) = delete;
    Appli& operator=(const Appli&) = delete;

    const std::optional<std::filesystem::path>& dossier_donnees() const { return donnees_; }
    const Reglages& reglages() const { return reglages_; }
    const std::vector<std::string>& arguments() const { return arguments_; }

    // The desktop shell. Throws a socle::Faute on an Appli built without one.
    plateforme::Coquille& coquille() const;
    bool a_une_coquille() const { return coquille_ != nullptr; }

    // The two async run times, process-wide and built on first use: the shell's (bridge
    // requests, page commands, most start-up tasks) and FOND (long-lived and delayed jobs).
    Resultat<std::reference_wrapper<socle::Runtime>> runtime_coquille() const;
    Resultat<std::reference_wrapper<socle::Runtime>> runtime_fond() const;

    // Starts a dedicated thread of this application; its body is protected (an escaped
    // exception gives a panic line). In the program the application lives until the process
    // ends, and so do these threads. An application that goes away first (a test's) asks them
    // to stop through the token and waits for them, so a body must wake up when asked: sleep
    // with `main::dormir_sauf_arret`. Fails when the system refuses the thread.
    Resultat<void> lancer_fil(std::function<void(std::stop_token)> corps,
                              std::source_location lieu = std::source_location::current());

    // Runs `fin` when the application goes away, once its dedicated threads have been asked to
    // stop and before they are waited for, while its state is whole (in the program, never).
    void a_la_fin(std::function<void()> fin);

    // A managed state object, created on first use with its default constructor.
    template <class T> T& etat() {
        std::lock_guard verrou(verrou_etats_);
        auto& place = etats_[std::type_index(typeid(T))];
        if (!place) {
            place = std::shared_ptr<void>(std::make_shared<T>());
        }
        return *static_cast<T*>(place.get());
    }
    // Installs a managed state object built by its owner (replaces none already there).
    template <class T> T& installer(std::shared_ptr<T> objet) {
        std::lock_guard verrou(verrou_etats_);
        auto& place = etats_[std::type_index(typeid(T))];
        if (!place) {
            place = std::move(objet);
        }
        return *static_cast<T*>(place.get());
    }

private:
    struct Fils;

    plateforme::Coquille* coquille_ = nullptr;
    std::optional<std::filesystem::path> donnees_;
    Reglages reglages_;
    std::vector<std::string> arguments_;
    std::mutex verrou_etats_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> etats_;
    // Declared last: its threads use the state above, so they stop before it goes.
    std::unique_ptr<Fils> fils_;
};

} // namespace velk::app
