#pragma once
// The upload queue: the local files the program has to put on the service, kept in memory as the
// managed state object `File` and on disk in envois.json, emptied by one background worker that
// sends each file in one request or in signed chunks and attaches it to its project.
//
// Here: what changes the queue and tells the pages. The entries, the queue and envois.json are in
// envois/envois_file.hpp, the replies of the upload routes in envois/envois_reponses.hpp, the
// chunked upload in envois/envois_morceaux.hpp and the worker in envois/envois_travailleur.hpp.
// Heavy headers (Asio, JSON) stay out of here: most callers only add, retry or read entries.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "envois/envois_file.hpp"

namespace velk::app {
class Appli;
}

namespace velk::envois {

// --- Operations and events ---

// After any change of the queue: snapshot and full list to the pages, envois.json rewritten.
void file_changee(app::Appli& appli);
// After a change of an entry's `envoye` alone during an upload: the pages hear of it at once as
// with `file_changee`, but envois.json is rewritten at most once per `PAS_ECRITURE_AVANCEE`.
// Nothing of it is lost: a start puts uploads in progress back to nothing sent (the storage
// tells a chunked upload where to resume), and the next change of any other kind writes the
// whole queue, the latest `envoye` with it.
void file_avancee(app::Appli& appli);
inline constexpr std::chrono::seconds PAS_ECRITURE_AVANCEE{2};
// "velk-bureau-envois" with the snapshot of these entries followed by the direct deposits.
void annoncer(app::Appli& appli, std::vector<Tache> taches);
void annoncer_tout(app::Appli& appli);
// The queue's entries followed by the direct deposits in progress.
std::vector<Tache> toutes_les_taches(app::Appli& appli);
// The snapshot as compact JSON (members sorted by key).
std::string instantane(const std::vector<Tache>& taches, bool suspendu);

// A direct deposit in progress, shown beside the queue as long as the guard lives.
class GardeDepot {
public:
    GardeDepot(app::Appli& appli, std::string id) : appli_(&appli), id_(std::move(id)) {}
    ~GardeDepot();
    GardeDepot(const GardeDepot&) = delete;
    GardeDepot& operator=(const GardeDepot&) = delete;
    GardeDepot(GardeDepot&& autre) noexcept : appli_(autre.appli_), id_(std::move(autre.id_)) {
        autre.appli_ = nullptr;
    }
    GardeDepot& operator=(GardeDepot&&) = delete;
    const std::string& id() const { return id_; }

private:
    app::Appli* appli_;
    std::string id_;
};
GardeDepot suivre_depot(app::Appli& appli, std::string projet, std::string projet_titre,
                        const std::filesystem::path& chemin, std::uint64_t taille);

// Back to waiting with nothing sent and no attempt counted; false for an unknown identifier.
bool reessayer(app::Appli& appli, std::string_view id);
void suspendre(app::Appli& appli, bool suspendu);
// Records (or clears) the open chunked upload of an entry and rewrites envois.json; no event.
void noter_envoi_ouvert(app::Appli& appli, std::string_view id, std::optional<EnvoiOuvert> envoi);

// Progress of a single-request body: told of each block read, it moves the entry's `envoye`
// and tells the pages every 524,288 bytes (envois.json is not rewritten for progress).
class FluxAvecProgression {
public:
    static constexpr std::uint64_t PAS_ANNONCE = 524'288;
    FluxAvecProgression(app::Appli& appli, std::string id,
                        std::shared_ptr<std::atomic<std::uint64_t>> lus)
        : appli_(&appli), id_(std::move(id)), lus_(std::move(lus)) {}
    // `n` more bytes read; true when this read was announced.
    bool lus(std::uint64_t n);

private:
    app::Appli* appli_;
    std::string id_;
    std::shared_ptr<std::atomic<std::uint64_t>> lus_;
    std::uint64_t dernier_annonce_ = 0;
};
// `envois::flux_avec_progression`: the progress of the single-request body of entry `id` over the
// shared count of bytes read.
inline FluxAvecProgression flux_avec_progression(app::Appli& appli, std::string id,
                                                 std::shared_ptr<std::atomic<std::uint64_t>> lus) {
    return FluxAvecProgression(appli, std::move(id), std::move(lus));
}

// --- Entries from local files ---

// A new entry in `aiguillage` for a non-empty file; nothing otherwise.
std::optional<Tache> tache_depuis_chemin(const std::filesystem::path& chemin);
// Queues the files for one project; a path already pending or spotted for that project is
// skipped. Gives the number added; the pages are told and envois.json rewritten in every case.
std::uint64_t ajouter(app::Appli& appli, const std::vector<std::filesystem::path>& chemins,
                      std::string projet, std::string projet_titre);

} // namespace velk::envois
