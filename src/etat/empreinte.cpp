/*
 * Computes a SHA-256 hex digest of a file's size, its first 256 KiB and, above 512 KiB, its last
 * 256 KiB, and remembers it in memory. calculer and examiner build a key from path, size and
 * modification time; par_cle looks it up and calls condenser on a miss. A changed size or time
 * gives a new key, so old results are not updated but simply no longer found. The map is touched
 * only under the cache's mutex, while files are read outside it.
 */
#include "etat/empreinte.hpp"

#include "etat/chemins.hpp"
#include "socle/systeme.hpp"
#include "socle/tampon_lecture.hpp"

#include <openssl/evp.h>

#include <array>
#include <mutex>
#include <unordered_map>

namespace velk::empreinte {

namespace {

constexpr std::uint64_t TETE = 262'144;
// Twice TETE, so that the head and the tail never overlap; up to and including this size, only the
// head is read.
constexpr std::uint64_t SEUIL_QUEUE = 524'288;

struct Cle {
    std::string chemin; // components joined, so that "a//b/" and "a/b" are one key
    std::uint64_t taille;
    std::optional<std::int64_t> modifie; // nanoseconds; none when the metadata was unreadable
    bool operator==(const Cle&) const = default;
};

struct HachageCle {
    std::size_t operator()(const Cle& cle) const noexcept {
        std::size_t h = std::hash<std::string>{}(cle.chemin);
        auto melanger = [&h](std::uint64_t v) {
            h ^= std::hash<std::uint64_t>{}(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        };
        melanger(cle.taille);
        // A missing time hashes as a fixed number; a real time with that value only shares the
        // hash, since operator== still tells the two apart.
        melanger(cle.modifie ? static_cast<std::uint64_t>(*cle.modifie) : 0x5a5a5a5aULL);
        return h;
    }
};

// Reads exactly buffer.size() bytes; false when the file ends first or a read fails.
bool lire_exactement(const plateforme::Descripteur& fd, socle::TamponLecture& tampon) {
    std::size_t lu = 0;
    while (lu < tampon.size()) {
        // One read may give fewer bytes than asked, so the next continues at lu.
        const auto n = fd.lire(tampon.data() + lu, tampon.size() - lu);
        if (!n || *n == 0) {
            return false;
        }
        lu += *n;
    }
    return true;
}

// Frees the context on each early return of condenser; EVP_MD_CTX_free accepts null.
struct Condensat {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Condensat() { EVP_MD_CTX_free(ctx); }
};

std::optional<std::string> condenser(const std::filesystem::path& chemin, std::uint64_t taille) {
    // Opening a pipe must never wait for a writer; it is refused just below.
    plateforme::Ouverture sans_attente;
    sans_attente.sans_attente = true;
    const auto fd = plateforme::Descripteur::ouvrir(chemin, sans_attente);
    if (!fd) {
        return std::nullopt;
    }
    const auto etat = fd->examiner();
    // Checked on the open descriptor, as the path may have changed since calculer or examiner
    // looked at it.
    if (!etat || !etat->fichier()) {
        return std::nullopt;
    }
    Condensat condensat;
    if (condensat.ctx == nullptr || EVP_DigestInit_ex(condensat.ctx, EVP_sha256(), nullptr) != 1) {
        return std::nullopt;
    }
    std::array<unsigned char, 8> octets_taille{};
    for (std::size_t i = 0; i < octets_taille.size(); ++i) {
        // Lowest byte first on any machine: 258 gives 2, 1, then six zeros. The size tells apart
        // files whose head and tail are alike.
        octets_taille[i] = static_cast<unsigned char>(taille >> (8 * i));
    }
    EVP_DigestUpdate(condensat.ctx, octets_taille.data(), octets_taille.size());
    {
        socle::TamponLecture tete(static_cast<std::size_t>(std::min(taille, TETE)));
        if (!lire_exactement(*fd, tete)) {
            return std::nullopt;
        }
        EVP_DigestUpdate(condensat.ctx, tete.data(), tete.size());
    }
    if (taille > SEUIL_QUEUE) {
        if (!fd->aller_depuis_fin(TETE)) {
            return std::nullopt;
        }
        socle::TamponLecture queue(TETE);
        if (!lire_exactement(*fd, queue)) {
            return std::nullopt;
        }
        EVP_DigestUpdate(condensat.ctx, queue.data(), queue.size());
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> resume{};
    unsigned int longueur = 0;
    if (EVP_DigestFinal_ex(condensat.ctx, resume.data(), &longueur) != 1) {
        return std::nullopt;
    }
    static constexpr char CHIFFRES[] = "0123456789abcdef";
    std::string texte;
    texte.reserve(2 * longueur);
    for (unsigned int i = 0; i < longueur; ++i) {
        texte += CHIFFRES[resume[i] >> 4];
        texte += CHIFFRES[resume[i] & 0x0f];
    }
    return texte;
}

std::string cle_de_chemin(const std::filesystem::path& chemin) {
    std::string cle;
    for (std::string_view composant : chemins::composants(chemin)) {
        cle.append(composant);
        // The separator keeps "a/bc" and "ab/c" apart; a file name cannot contain a NUL.
        cle += '\0';
    }
    return cle;
}

} // namespace

struct Cache::Etat {
    std::size_t borne;
    mutable std::mutex verrou;
    std::unordered_map<Cle, std::string, HachageCle> entrees;
};

Cache::Cache(std::size_t borne) : etat_(std::make_unique<Etat>()) {
    etat_->borne = borne;
}
// Defaulted after Etat is complete, as deleting it requires.
Cache::~Cache() = default;

std::size_t Cache::taille() const {
    std::lock_guard verrou(etat_->verrou);
    return etat_->entrees.size();
}

void Cache::vider() {
    std::lock_guard verrou(etat_->verrou);
    etat_->entrees.clear();
}

Cache& cache() {
    static Cache unique;
    return unique;
}

std::optional<std::string> calculer(const std::filesystem::path& chemin, std::uint64_t taille) {
    return calculer(chemin, taille, cache());
}

struct Acces {
    static Cache::Etat& etat(Cache& cache) { return *cache.etat_; }
};

namespace {

std::int64_t nanosecondes(const plateforme::Fiche& etat) {
    return etat.modifie * 1'000'000'000 + etat.nanos;
}

std::optional<std::string> par_cle(const std::filesystem::path& chemin, Cle cle, Cache& cache) {
    auto& contenu = Acces::etat(cache);
    {
        std::lock_guard verrou(contenu.verrou);
        if (auto trouve = contenu.entrees.find(cle); trouve != contenu.entrees.end()) {
            return trouve->second;
        }
    }
    // The lock is not held while reading, so that several callers hash in parallel.
    std::optional<std::string> texte = condenser(chemin, cle.taille);
    // A failure is not stored, so the next call tries again.
    if (!texte) {
        return std::nullopt;
    }
    std::lock_guard verrou(contenu.verrou);
    // Tested before the insertion: with borne at 2 the map can hold three entries, and the next
    // insertion empties it and leaves one.
    if (contenu.entrees.size() > contenu.borne) {
        contenu.entrees.clear();
    }
    // Another caller may have hashed the same key meanwhile; its entry is then replaced.
    contenu.entrees.insert_or_assign(std::move(cle), *texte);
    return texte;
}

} // namespace

std::optional<std::string> calculer(const std::filesystem::path& chemin, std::uint64_t taille,
                                    Cache& cache) {
    // With unreadable metadata the time stays empty, and condenser still tries to open the file.
    Cle cle{cle_de_chemin(chemin), taille, std::nullopt};
    if (const auto etat = plateforme::examiner(chemin)) {
        if (!etat->fichier()) {
            return std::nullopt; // a pipe, device or folder is never opened
        }
        cle.modifie = nanosecondes(*etat);
    }
    return par_cle(chemin, std::move(cle), cache);
}

std::optional<Examen> examiner(const std::filesystem::path& chemin) {
    return examiner(chemin, cache());
}

std::optional<Examen> examiner(const std::filesystem::path& chemin, Cache& cache) {
    const auto etat = plateforme::examiner(chemin);
    if (!etat || !etat->fichier()) {
        return std::nullopt;
    }
    Examen examen;
    examen.taille = etat->taille;
    // Negative seconds are reported as 0, while the cache key keeps the signed nanoseconds.
    examen.modifie = etat->modifie < 0 ? 0 : static_cast<std::uint64_t>(etat->modifie);
    // An empty file is not hashed: its Examen carries the size and time with no digest set.
    if (examen.taille > 0) {
        examen.empreinte =
            par_cle(chemin, Cle{cle_de_chemin(chemin), examen.taille, nanosecondes(*etat)}, cache);
    }
    return examen;
}

} // namespace velk::empreinte
