// The small rules of the drop folder's handlers: the idea box named by the service's reply, the
// label of a merge's dated names.

#include <gtest/gtest.h>

#include "envois/depose.hpp"
#include "envois/depose_interne.hpp"

#include <nlohmann/json.hpp>

namespace velk {
namespace {

using Json = nlohmann::json;

TEST(BoiteAIdees, UnTexteOuUneListeCommencantParUnTexteSinonRien) {
    const std::string id = "0d5c7a52-0d1b-4c6e-9a53-5a3e7f6f2c01";
    const std::vector<std::pair<Json, std::optional<std::string>>> cas = {
        {Json(id), id},
        {Json::array({id}), id},
        {Json::array({id, "autre"}), id},
        {Json::array(), std::nullopt},
        {Json(nullptr), std::nullopt},
        {Json{{"id", id}}, std::nullopt},
        {Json::array({Json{{"id", id}}}), std::nullopt},
        {Json(12), std::nullopt},
    };
    for (const auto& [reponse, attendu] : cas) {
        EXPECT_EQ(depose::interne::boite_de_la_reponse(reponse), attendu) << reponse.dump();
    }
}

TEST(EtiquetteDeDepot, DateEtHeureLocalesSinonUtc) {
    // 2025-03-07 08:05:59 UTC.
    const auto instant = std::chrono::system_clock::time_point(std::chrono::seconds(1741334759));
    EXPECT_EQ(depose::etiquette_de_depot(instant, 3600), "2025-03-07 09h05");
    EXPECT_EQ(depose::etiquette_de_depot(instant, std::nullopt), "2025-03-07 08h05");
    EXPECT_EQ(depose::etiquette_de_depot(instant, -9 * 3600), "2025-03-06 23h05");
}

} // namespace
} // namespace velk
