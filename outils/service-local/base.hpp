#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct sqlite3;

// The stand-in's rows, kept in one SQLite file so that a restart keeps them. One connection,
// used under one lock: every statement runs inside a `Transaction`.
namespace velk::service_local {

using Valeur = std::variant<std::monostate, std::int64_t, double, std::string>;
using Ligne = std::vector<Valeur>;
using Nommes = std::map<std::string, Valeur, std::less<>>;

struct ErreurBase : std::runtime_error {
    ErreurBase(const std::string& texte, int code_etendu)
        : std::runtime_error(texte), code(code_etendu) {}
    int code; // SQLite's extended result code
    bool unicite() const;
};

bool est_nul(const Valeur& v);
std::string texte(const Valeur& v);   // "" for NULL
std::int64_t entier(const Valeur& v); // 0 for NULL
std::optional<std::string> texte_optionnel(const Valeur& v);

class Base {
public:
    explicit Base(const std::filesystem::path& fichier);
    ~Base();
    Base(const Base&) = delete;
    Base& operator=(const Base&) = delete;

    std::mutex& verrou() { return verrou_; }

    // Values are always bound, never spliced: `positionnels` fill the bare "?" in order and
    // `nommes` the ":name" parameters.
    std::vector<Ligne> lire(std::string_view sql, const std::vector<Valeur>& positionnels = {},
                            const Nommes& nommes = {});
    std::optional<Ligne> une(std::string_view sql, const std::vector<Valeur>& positionnels = {},
                             const Nommes& nommes = {});
    // Runs one statement and gives the number of rows it changed.
    std::int64_t ecrire(std::string_view sql, const std::vector<Valeur>& positionnels = {},
                        const Nommes& nommes = {});
    void executer_script(std::string_view sql);
    std::int64_t dernier_rowid() const;

private:
    sqlite3* db_ = nullptr;
    std::mutex verrou_;
};

// Holds the base's lock and one SQLite transaction; rolls back unless `valider` was called.
class Transaction {
public:
    explicit Transaction(Base& base);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void valider();
    Base& base() { return base_; }

private:
    Base& base_;
    std::unique_lock<std::mutex> verrou_;
    bool fini_ = false;
};

} // namespace velk::service_local
