#pragma once
// The freedesktop trash through GIO.

#include <functional>
#include <string>

#include "plateforme/corbeille.hpp"

namespace velk::plateforme {

class CorbeilleGio : public Corbeille {
public:
    // The trash operation itself: true on success, else the code and message of the failure.
    // Replaceable so that tests can make it fail where the system would not.
    using Operation =
        std::function<bool(const std::filesystem::path&, int& code, std::string& message)>;

    explicit CorbeilleGio(Operation operation = {});
    std::expected<void, EchecCorbeille> jeter(const std::filesystem::path& chemin) override;

private:
    Operation operation_;
};

} // namespace velk::plateforme
