#pragma once
// The updater's double: scripted answers for the check, the download (with its pieces) and the
// installation, a record of what it was asked, and a download that can be held on the program's
// clock. Every updater built by `fabrique` shares one state, which the test keeps.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plateforme/actualiseur.hpp"
#include "socle/horloge.hpp"

namespace velk::plateforme::essai {

// A package of the double: its bytes, in memory.
struct PaquetEssai final : PaquetTelecharge {
    explicit PaquetEssai(std::string o) : octets(std::move(o)) {}
    std::uint64_t taille() const override { return octets.size(); }
    bool reessayable() const override { return intact; }
    std::string octets;
    bool intact = true;
};
inline std::shared_ptr<PaquetTelecharge> paquet_essai(std::string octets) {
    return std::make_shared<PaquetEssai>(std::move(octets));
}

struct EtatActualiseurEssai {
    mutable std::mutex verrou;
    Resultat<std::optional<MiseAJour>> verification = std::optional<MiseAJour>{};
    Resultat<std::string> paquet = std::string("paquet");
    // Pieces reported before the download answers: (received, total).
    std::vector<std::pair<std::uint64_t, std::uint64_t>> morceaux;
    // Called after the program has been told of each piece.
    std::function<void()> apres_morceau;
    // The download waits this long on the program's clock before it answers.
    socle::horloge::Duree duree_telechargement{};
    Resultat<void> installation = {};
    // After a failed installation, whether the package is still whole (may be tried again).
    bool intact_apres_echec = false;
    // Called inside each installation, before it is recorded (the double's lock is not held).
    std::function<void()> pendant_installation;
    bool remplacable = true;

    // What it was asked.
    int verifications = 0;
    std::vector<MiseAJour> telechargements;
    std::vector<std::string> installes; // package bytes, in order
};

class ActualiseurEssai final : public Actualiseur {
public:
    explicit ActualiseurEssai(std::shared_ptr<EtatActualiseurEssai> etat)
        : etat_(std::move(etat)) {}

    boost::asio::awaitable<Resultat<std::optional<MiseAJour>>> verifier() override;
    boost::asio::awaitable<Resultat<std::shared_ptr<PaquetTelecharge>>>
    telecharger(MiseAJour maj, Avancement avancement) override;
    Resultat<void> installer(PaquetTelecharge& paquet) override;
    bool remplacable() const override;

private:
    std::shared_ptr<EtatActualiseurEssai> etat_;
};

} // namespace velk::plateforme::essai
