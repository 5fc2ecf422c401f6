#pragma once
// A folder watcher that watches nothing: a test feeds its queue and scripts its failures.

#include <deque>
#include <mutex>

#include "plateforme/veilleur.hpp"

namespace velk::plateforme::essai {

class VeilleurEssai : public Veilleur {
public:
    explicit VeilleurEssai(std::shared_ptr<FileVeille> file);
    ~VeilleurEssai() override;

    std::expected<void, ErreurVeille> veiller(const std::filesystem::path& racine,
                                              bool recursif = true,
                                              bool en_partie = false) override;
    void cesser(const std::filesystem::path& racine) override;
    std::vector<std::filesystem::path> racines() const override;
    void arreter() override;

    // What the system would report.
    void injecter(EvenementVeille evenement);
    // The next `veiller` fails with this.
    void echouer_prochain(ErreurVeille erreur);
    bool arrete() const;
    // The queue it reports into, as the code under test reads it.
    std::shared_ptr<FileVeille> file() const { return file_; }

private:
    std::shared_ptr<FileVeille> file_;
    mutable std::mutex m_;
    std::vector<std::filesystem::path> racines_;
    std::deque<ErreurVeille> echecs_;
    bool arrete_ = false;
};

// Makes the watchers of code that creates its own, and keeps them reachable by the test after
// the code has let them go.
class AtelierVeilleurs {
public:
    FabriqueVeilleur fabrique();
    std::vector<std::shared_ptr<VeilleurEssai>> veilleurs() const;
    std::shared_ptr<VeilleurEssai> dernier() const;
    // The first `veiller` of the next watcher made fails with this.
    void echouer_prochain(ErreurVeille erreur);

private:
    struct Partage {
        std::mutex m;
        std::vector<std::shared_ptr<VeilleurEssai>> veilleurs;
        std::deque<ErreurVeille> echecs;
    };
    std::shared_ptr<Partage> partage_ = std::make_shared<Partage>();
};

} // namespace velk::plateforme::essai
