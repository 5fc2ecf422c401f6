#pragma once
// A trash that keeps what it is given in a folder of the test's, and can be told to refuse.

#include <mutex>
#include <optional>
#include <vector>

#include "plateforme/corbeille.hpp"

namespace velk::plateforme::essai {

class CorbeilleEssai : public Corbeille {
public:
    // Items go into `dossier` (created when needed) under their own name, numbered when taken.
    explicit CorbeilleEssai(std::filesystem::path dossier);

    std::expected<void, EchecCorbeille> jeter(const std::filesystem::path& chemin) override;

    // Every later call fails with this, the item left in place; nothing: calls succeed again.
    void refuser(std::optional<EchecCorbeille> echec);
    std::vector<std::filesystem::path> jetes() const; // paths as given, in order
    std::vector<std::filesystem::path> refuses() const;
    const std::filesystem::path& dossier() const { return dossier_; }

private:
    std::filesystem::path dossier_;
    mutable std::mutex m_;
    std::optional<EchecCorbeille> echec_;
    std::vector<std::filesystem::path> jetes_;
    std::vector<std::filesystem::path> refuses_;
};

} // namespace velk::plateforme::essai
