#pragma once
// The application handle: what every subsystem reaches through `Appli&`.
//
// Kept light on purpose: it is included nearly everywhere, so heavy headers (Asio, JSON, GTK)
// stay out of it. Managed state objects are stored type-erased and created by their owners.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>

namespace velk::app {

// Addresses of the service. Built from the build-time settings; tests point them at their
// fake servers, and VELK_ADRESSE_SITE / VELK_DOMAINE_BASE override them for development.
struct Reglages {
    std::string adresse_site; // scheme and host, no trailing "/"
    std::string domaine_base; // hosted database domain: https://<ref>.<domaine_base>/rest/v1
    std::string identifiant;  // application identifier
    std::string version;      // "1.6.12"
    static Reglages depuis_construction();
};

class Appli {
public:
    // `donnees` is the data folder the shell gives, or nothing when it has none.
    explicit Appli(std::optional<std::filesystem::path> donnees,
                   Reglages reglages = Reglages::depuis_construction());
    ~Appli();
    Appli(const Appli&) = delete;
    Appli& operator=(const Appli&) = delete;

    const std::optional<std::filesystem::path>& dossier_donnees() const { return donnees_; }
    const Reglages& reglages() const { return reglages_; }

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
    std::optional<std::filesystem::path> donnees_;
    Reglages reglages_;
    std::mutex verrou_etats_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> etats_;
};

} // namespace velk::app
