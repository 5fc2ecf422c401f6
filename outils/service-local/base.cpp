/*
 * Runs SQL on one SQLite connection and hands rows back as plain copied values, so a result
 * outlives the statement it came from. Reads and writes follow the same path: prepare, bind, step,
 * finalize, all within one call. A failure on that path is thrown as an ErreurBase carrying an
 * SQLite code. The connection is opened without SQLite's own mutex and the query methods take no
 * lock themselves, so threads sharing it must take turns. A transaction rolls back on destruction
 * unless it was committed.
 */
#include "base.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

namespace velk::service_local {

namespace {

// The message and code are those of the connection's latest failure, so call this before any other
// SQLite call on it.
[[noreturn]] void echouer(sqlite3* db, std::string_view quoi) {
    throw ErreurBase(fmt::format("{} : {}", quoi, sqlite3_errmsg(db)),
                     sqlite3_extended_errcode(db));
}

// Lower case for ASCII and the accented letters of Latin-1, enough for "ilike" on French titles
// (SQLite's own LIKE folds ASCII only).
void minuscules(sqlite3_context* ctx, int, sqlite3_value** args) {
    if (sqlite3_value_type(args[0]) == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    const auto* t = reinterpret_cast<const unsigned char*>(sqlite3_value_text(args[0]));
    // Asked after sqlite3_value_text, which may convert the value: the count is then that of the
    // UTF-8 text.
    const int n = sqlite3_value_bytes(args[0]);
    std::string sortie;
    // Each branch below writes as many bytes as it reads, so n is the exact final size.
    sortie.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        unsigned char c = t[i];
        if (c >= 'A' && c <= 'Z') {
            sortie += static_cast<char>(c + 32);
        } else if (c == 0xC3 && i + 1 < n && t[i + 1] >= 0x80 && t[i + 1] <= 0x9E &&
                   t[i + 1] != 0x97) {
            // In UTF-8, "É" is C3 89 and "é" is C3 A9: these capitals sit 0x20 below their small
            // letters. 0x97 is excluded because it is the multiplication sign, which would turn
            // into the division sign.
            sortie += static_cast<char>(0xC3);
            sortie += static_cast<char>(t[i + 1] + 0x20);
            ++i;
        } else {
            sortie += static_cast<char>(c);
        }
    }
    sqlite3_result_text(ctx, sortie.data(), static_cast<int>(sortie.size()), SQLITE_TRANSIENT);
}

// One prepared statement, finalized even when an exception leaves the caller. Bind first, then
// call pas(); ligne() reads a row only after pas() returned true. A copy would finalize the same
// statement twice.
class Instruction {
public:
    Instruction(sqlite3* db, std::string_view sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) !=
            SQLITE_OK)
            echouer(db, fmt::format("requête refusée ({})", sql));
    }
    ~Instruction() { sqlite3_finalize(stmt_); }
    Instruction(const Instruction&) = delete;
    Instruction& operator=(const Instruction&) = delete;

    // Fills the parameters in SQLite's order, counted from 1. For "a = ? and b = :nom and c = ?",
    // they take positionnels[0], nommes["nom"] and positionnels[1]. A numbered "?3" has a name
    // too, so it is looked up as "3" in nommes.
    void lier(const std::vector<Valeur>& positionnels, const Nommes& nommes) {
        const int n = sqlite3_bind_parameter_count(stmt_);
        std::size_t suivant = 0;
        for (int i = 1; i <= n; ++i) {
            const char* nom = sqlite3_bind_parameter_name(stmt_, i);
            const Valeur* v = nullptr;
            if (nom == nullptr) {
                if (suivant >= positionnels.size())
                    throw ErreurBase("paramètre manquant", SQLITE_RANGE);
                v = &positionnels[suivant++];
            } else {
                // SQLite keeps the prefix (":", "@" or "$") in the name; the keys of nommes go
                // without it.
                const auto it = nommes.find(std::string_view(nom + 1));
                if (it == nommes.end())
                    throw ErreurBase(fmt::format("paramètre {} manquant", nom), SQLITE_RANGE);
                v = &it->second;
            }
            lier_un(i, *v);
        }
    }

    bool pas() {
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        echouer(db_, "exécution");
    }

    Ligne ligne() const {
        const int n = sqlite3_column_count(stmt_);
        Ligne l;
        l.reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            switch (sqlite3_column_type(stmt_, i)) {
            case SQLITE_NULL:
                l.emplace_back(std::monostate{});
                break;
            case SQLITE_INTEGER:
                l.emplace_back(std::int64_t{sqlite3_column_int64(stmt_, i)});
                break;
            case SQLITE_FLOAT:
                l.emplace_back(sqlite3_column_double(stmt_, i));
                break;
            default: {
                // Text and blobs both land here. The explicit byte count keeps zero bytes inside
                // the value.
                const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
                l.emplace_back(std::string(
                    t ? t : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i))));
            }
            }
        }
        return l;
    }

private:
    void lier_un(int i, const Valeur& v) {
        int rc = SQLITE_OK;
        if (std::holds_alternative<std::monostate>(v))
            rc = sqlite3_bind_null(stmt_, i);
        else if (const auto* e = std::get_if<std::int64_t>(&v))
            rc = sqlite3_bind_int64(stmt_, i, *e);
        else if (const auto* d = std::get_if<double>(&v))
            rc = sqlite3_bind_double(stmt_, i, *d);
        else {
            const auto& s = std::get<std::string>(v);
            rc =
                sqlite3_bind_text(stmt_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
        }
        if (rc != SQLITE_OK)
            echouer(db_, "liaison");
    }

    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

} // namespace

// Needs the extended code: the primary one is the same for every kind of broken constraint.
bool ErreurBase::unicite() const {
    return code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY;
}

bool est_nul(const Valeur& v) {
    return std::holds_alternative<std::monostate>(v);
}

// NULL gives an empty string; use texte_optionnel where the two must stay distinct.
std::string texte(const Valeur& v) {
    if (const auto* s = std::get_if<std::string>(&v))
        return *s;
    if (const auto* e = std::get_if<std::int64_t>(&v))
        return std::to_string(*e);
    if (const auto* d = std::get_if<double>(&v))
        return fmt::format("{}", *d);
    return {};
}

// Decimals are cut toward zero (2.9 gives 2). Text is read up to its first non-digit ("12abc"
// gives 12), and gives 0 when it has no leading number or overflows.
std::int64_t entier(const Valeur& v) {
    if (const auto* e = std::get_if<std::int64_t>(&v))
        return *e;
    if (const auto* d = std::get_if<double>(&v))
        return static_cast<std::int64_t>(*d);
    if (const auto* s = std::get_if<std::string>(&v)) {
        try {
            return std::stoll(*s);
        } catch (const std::exception&) {
            return 0;
        }
    }
    return 0;
}

std::optional<std::string> texte_optionnel(const Valeur& v) {
    if (est_nul(v))
        return std::nullopt;
    return texte(v);
}

Base::Base(const std::filesystem::path& fichier) {
    if (sqlite3_open_v2(fichier.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        // SQLite can leave a handle even when opening fails: its message is copied before the
        // close frees it.
        const std::string texte_erreur = db_ ? sqlite3_errmsg(db_) : "mémoire";
        sqlite3_close(db_);
        throw ErreurBase("base illisible : " + texte_erreur, SQLITE_CANTOPEN);
    }
    // Wait up to five seconds for another connection's lock before failing as busy.
    sqlite3_busy_timeout(db_, 5000);
    sqlite3_create_function(db_, "velk_minuscules", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                            &minuscules, nullptr, nullptr);
    executer_script("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
}

Base::~Base() {
    sqlite3_close(db_);
}

std::vector<Ligne> Base::lire(std::string_view sql, const std::vector<Valeur>& positionnels,
                              const Nommes& nommes) {
    Instruction i(db_, sql);
    i.lier(positionnels, nommes);
    std::vector<Ligne> lignes;
    while (i.pas())
        lignes.push_back(i.ligne());
    return lignes;
}

// Stops at the first row; later ones are not stepped through.
std::optional<Ligne> Base::une(std::string_view sql, const std::vector<Valeur>& positionnels,
                               const Nommes& nommes) {
    Instruction i(db_, sql);
    i.lier(positionnels, nommes);
    if (!i.pas())
        return std::nullopt;
    return i.ligne();
}

// Steps to the end, dropping rows the statement may return. The count is that of the latest
// INSERT, UPDATE or DELETE; other statements leave it unchanged.
std::int64_t Base::ecrire(std::string_view sql, const std::vector<Valeur>& positionnels,
                          const Nommes& nommes) {
    Instruction i(db_, sql);
    i.lier(positionnels, nommes);
    while (i.pas()) {
    }
    return sqlite3_changes64(db_);
}

void Base::executer_script(std::string_view sql) {
    char* message = nullptr;
    const std::string texte_sql(sql);
    if (sqlite3_exec(db_, texte_sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        const std::string erreur = message ? message : "?";
        sqlite3_free(message);
        throw ErreurBase("script refusé : " + erreur, sqlite3_extended_errcode(db_));
    }
}

// Belongs to the connection, not to a statement: read it before another insert replaces it.
std::int64_t Base::dernier_rowid() const {
    return sqlite3_last_insert_rowid(db_);
}

// IMMEDIATE takes the write lock now, so a busy database fails here rather than at a later write.
// SQLite refuses a BEGIN inside another, so transactions on one base cannot nest.
Transaction::Transaction(Base& base) : base_(base), verrou_(base.verrou()) {
    base_.executer_script("BEGIN IMMEDIATE");
}

Transaction::~Transaction() {
    if (!fini_) {
        try {
            base_.executer_script("ROLLBACK");
        } catch (const std::exception&) {
            // The transaction may already be gone after a failed statement: nothing to undo.
        }
    }
}

void Transaction::valider() {
    base_.executer_script("COMMIT");
    // Set only after COMMIT succeeds: if it throws, the destructor still rolls back.
    fini_ = true;
}

} // namespace velk::service_local
