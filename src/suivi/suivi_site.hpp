#pragma once
// Following the service: its project journal rows and the files a Live set refers to.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::suivi_site {

// One row of the service's project journal (table evenements_projet).
struct EvenementProjet {
    std::uint64_t id = 0;
    std::optional<std::string> project_id;
    std::string objet;
    std::string objet_id;
    std::string action;
    nlohmann::json avant;
    nlohmann::json apres;
    bool operator==(const EvenementProjet&) const = default;
};

// The kept rows, in order: "id" a non-negative integer, "objet" and "action" texts; "project_id"
// absent unless a text, "objet_id" "" unless a text, "avant" and "apres" null when absent.
std::vector<EvenementProjet> lignes_evenements(const nlohmann::json& lignes);

// One file reference of a Live set.
struct ReferenceSet {
    std::string nom; // last component of `relatif` when present, else of `absolu`
    std::optional<std::string> relatif;
    std::optional<std::string> absolu;
    bool operator==(const ReferenceSet&) const = default;
};

// The file references of a set's XML text, in document order, found by plain text search of each
// "<FileRef>" block (up to the next "</FileRef>" or "<FileRef>").
std::vector<ReferenceSet> fichiers_du_set(std::string_view texte);

// The same references from a text given piece by piece, each handed to `recevoir` as its block
// ends: only the current block is kept, never the text. A block that grows past 1 MiB gets room
// for `taille_max` bytes (the bound of the whole text) at once, so that it never holds twice its
// size while it grows.
class LecteurReferences {
public:
    LecteurReferences(std::function<void(ReferenceSet)> recevoir, std::size_t taille_max);
    void ajouter(std::string_view morceau);
    // The end of the text: a block still open ends there.
    void terminer();

private:
    void analyser(std::string_view v, bool fin);
    void garder(std::string_view morceau);
    void finir_bloc();

    std::function<void(ReferenceSet)> recevoir_;
    std::size_t taille_max_;
    bool dans_bloc_ = false;
    std::string bloc_;
    std::string attente_; // the end of a piece that may begin a tag, up to 9 bytes
};

} // namespace velk::suivi_site
