/*
 * Records the roots it is asked to watch and passes on events pushed by hand. The function from
 * fabrique makes a VeilleurEssai, keeps a shared reference to it and returns a Mandataire holding
 * another, so the calls of the code under test reach the object the test inspects. That function
 * also shares ownership of the workshop's lists, and so can outlive the workshop.
 */
#include "plateforme/essai/veilleur_essai.hpp"

namespace velk::plateforme::essai {

VeilleurEssai::VeilleurEssai(std::shared_ptr<FileVeille> file) : file_(std::move(file)) {}

VeilleurEssai::~VeilleurEssai() {
    arreter();
}

std::expected<void, ErreurVeille> VeilleurEssai::veiller(const std::filesystem::path& racine, bool,
                                                         bool en_partie) {
    std::lock_guard verrou(m_);
    // Each call uses up at most one queued failure, oldest first; one that names no path is given
    // the root.
    if (!echecs_.empty()) {
        auto e = std::move(echecs_.front());
        echecs_.pop_front();
        if (!e.chemin) {
            e.chemin = racine;
        }
        // A caller that accepts partial watching keeps the root when the limit is reached,
        // although the call still returns the error. After other failures the root is not
        // recorded.
        if (en_partie && e.genre == ErreurVeille::Genre::limite_atteinte) {
            racines_.push_back(racine);
        }
        return std::unexpected(std::move(e));
    }
    racines_.push_back(racine);
    return {};
}

void VeilleurEssai::cesser(const std::filesystem::path& racine) {
    std::lock_guard verrou(m_);
    // Removes every copy of the root, since veiller adds one at each success without looking for
    // duplicates.
    std::erase(racines_, racine);
}

std::vector<std::filesystem::path> VeilleurEssai::racines() const {
    std::lock_guard verrou(m_);
    return racines_;
}

void VeilleurEssai::arreter() {
    {
        // The destructor, the proxy and direct calls can all come here; the flag, tested and set
        // under the lock, lets only the first close the queue, which happens once the lock is
        // released.
        std::lock_guard verrou(m_);
        if (arrete_) {
            return;
        }
        arrete_ = true;
    }
    file_->fermer();
}

bool VeilleurEssai::arrete() const {
    std::lock_guard verrou(m_);
    return arrete_;
}

void VeilleurEssai::injecter(EvenementVeille evenement) {
    file_->pousser(std::move(evenement));
}

void VeilleurEssai::echouer_prochain(ErreurVeille erreur) {
    std::lock_guard verrou(m_);
    echecs_.push_back(std::move(erreur));
}

namespace {

// What the code under test owns: stopping it stops the shared watcher, as destroying a real one.
class Mandataire : public Veilleur {
public:
    explicit Mandataire(std::shared_ptr<VeilleurEssai> v) : v_(std::move(v)) {}
    // Only stops the watcher: the workshop's reference keeps it alive, with its roots still
    // readable.
    ~Mandataire() override { v_->arreter(); }
    std::expected<void, ErreurVeille> veiller(const std::filesystem::path& racine, bool recursif,
                                              bool en_partie) override {
        return v_->veiller(racine, recursif, en_partie);
    }
    void cesser(const std::filesystem::path& racine) override { v_->cesser(racine); }
    std::vector<std::filesystem::path> racines() const override { return v_->racines(); }
    void arreter() override { v_->arreter(); }

private:
    std::shared_ptr<VeilleurEssai> v_;
};

} // namespace

FabriqueVeilleur AtelierVeilleurs::fabrique() {
    return [p = partage_](std::shared_ptr<FileVeille> file) -> std::unique_ptr<Veilleur> {
        auto v = std::make_shared<VeilleurEssai>(std::move(file));
        std::lock_guard verrou(p->m);
        // One failure per watcher: with two queued, the next two watchers made each fail their
        // first veiller. The workshop's lock is taken before the watcher's, an order that new code
        // here must keep.
        if (!p->echecs.empty()) {
            v->echouer_prochain(std::move(p->echecs.front()));
            p->echecs.pop_front();
        }
        p->veilleurs.push_back(v);
        return std::make_unique<Mandataire>(v);
    };
}

std::vector<std::shared_ptr<VeilleurEssai>> AtelierVeilleurs::veilleurs() const {
    std::lock_guard verrou(partage_->m);
    return partage_->veilleurs;
}

std::shared_ptr<VeilleurEssai> AtelierVeilleurs::dernier() const {
    std::lock_guard verrou(partage_->m);
    // Null until a first watcher has been made.
    return partage_->veilleurs.empty() ? nullptr : partage_->veilleurs.back();
}

void AtelierVeilleurs::echouer_prochain(ErreurVeille erreur) {
    std::lock_guard verrou(partage_->m);
    partage_->echecs.push_back(std::move(erreur));
}

} // namespace velk::plateforme::essai
