#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// Failures a test switches on through the control route: busy storage, connections cut after a
// number of bytes, replies that stall, stored objects read whole whatever range is asked,
// requests refused with a status before they are served. Each
// applies to the paths that start with its prefix and, when given a count, to that many requests
// only.
namespace velk::service_local {

class Pannes {
public:
    // Reads {"stockage_occupe": {...}, "couper": {...}, "bloquer": {...}, "ignorer_plage": {...},
    // "refuser": {...}};
    // a member set to null
    // switches that failure off. Unknown members are refused.
    void regler(const nlohmann::json& demande);
    // Switches every failure off and releases the stalled replies.
    void effacer();
    void arreter();
    nlohmann::json etat() const;

    // The Retry-After seconds when this request meets busy storage.
    std::optional<int> stockage_occupe(std::string_view chemin);
    // The number of body bytes after which this request's connection is cut.
    std::optional<std::uint64_t> coupure(std::string_view chemin);
    // Stalls the calling request while a stall applies; returns at the latest after its
    // seconds, or at once when the failures are cleared or the service stops.
    void bloquer_si_demande(std::string_view chemin);
    // True when this read of a stored object answers 200 with all of it, Range or not.
    bool ignorer_plage(std::string_view chemin);
    // The status this request is refused with before it is served (401 unless told).
    std::optional<int> refus(std::string_view chemin);

private:
    struct Regle {
        std::string prefixe;
        std::int64_t fois = -1; // -1: every request
        std::int64_t valeur = 0;
    };
    static bool consommer(std::optional<Regle>& regle, std::string_view chemin);

    mutable std::mutex verrou_;
    std::condition_variable reveil_;
    std::uint64_t generation_ = 0;
    bool arret_ = false;
    std::optional<Regle> occupe_;
    std::optional<Regle> couper_;
    std::optional<Regle> bloquer_;
    std::optional<Regle> ignorer_plage_;
    std::optional<Regle> refuser_;
};

} // namespace velk::service_local
