#pragma once
// Quick content fingerprint of local files: SHA-256 over the size, the head and (for large files)
// the tail, cached for the whole process by path, size and modification time.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace velk::empreinte {

// Fingerprints already computed, keyed by (path, size, modification time or none).
class Cache {
public:
    static constexpr std::size_t BORNE = 200'000;

    // `borne`: once the cache holds more entries than this, the next insertion empties it first.
    explicit Cache(std::size_t borne = BORNE);
    ~Cache();
    Cache(const Cache&) = delete;
    Cache& operator=(const Cache&) = delete;

    std::size_t taille() const;
    void vider();

private:
    friend std::optional<std::string> calculer(const std::filesystem::path&, std::uint64_t, Cache&);
    friend struct Acces;
    struct Etat;
    std::unique_ptr<Etat> etat_;
};

// The process-wide cache.
Cache& cache();

// The 64 lower-case hexadecimal digits of the fingerprint of the file for the size the caller
// knows, or nothing when the file cannot be read as far as the rule requires. Reports nothing.
std::optional<std::string> calculer(const std::filesystem::path& chemin, std::uint64_t taille);
std::optional<std::string> calculer(const std::filesystem::path& chemin, std::uint64_t taille,
                                    Cache& cache);

// A file's metadata (links followed) and, unless it is empty, its fingerprint, from one reading
// of the metadata: for walks that need both, at the cost of one system call per file when the
// fingerprint is cached.
struct Examen {
    std::uint64_t taille = 0;
    std::uint64_t modifie = 0;            // whole seconds since 1970, 0 before
    std::optional<std::string> empreinte; // nothing when empty or unreadable
    bool operator==(const Examen&) const = default;
};
// Nothing when the metadata cannot be read or the path is not a regular file.
std::optional<Examen> examiner(const std::filesystem::path& chemin);
std::optional<Examen> examiner(const std::filesystem::path& chemin, Cache& cache);

} // namespace velk::empreinte
