#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base.hpp"

// The tables the REST interface serves, with their columns, keys, relations and row visibility.
// Every table or column name that reaches SQL is taken from here, never from a request.
namespace velk::service_local {

enum class Genre { texte, entier, booleen, json };

struct Colonne {
    std::string nom;
    Genre genre;
};

// Embedding: a row of the table embeds the rows of `cible` whose `distante` equals its `locale`.
struct Relation {
    std::string cible;
    std::string locale;
    std::string distante;
    bool plusieurs;         // one-to-many: an array; otherwise one object or null
    std::string contrainte; // the foreign key's name, accepted as a hint after "!"
};

struct Table {
    std::string nom;
    std::vector<Colonne> colonnes;
    std::vector<std::string> cle;
    std::vector<std::vector<std::string>> uniques;
    // SQL condition over the alias "{t}" with the parameter ":uid" (NULL for the anonymous key):
    // the rows a caller may see, and the only rows a write may touch or leave behind.
    std::string visibilite;
    bool ecriture;
    std::vector<Relation> relations;

    const Colonne* colonne(std::string_view nom) const;
    bool cle_auto() const; // an integer key numbered by the base itself
};

const std::vector<Table>& tables_rest();
const Table* table_rest(std::string_view nom);
std::string visibilite(const Table& table, std::string_view alias);
// The value a column gets when an insert leaves it out, as the table's defaults would give it.
std::optional<Valeur> valeur_par_defaut(const Table& t, const Colonne& c);

void creer_schema(Base& base);

} // namespace velk::service_local
