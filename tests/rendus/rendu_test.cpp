#include "rendus/rendu.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace velk::rendu {
namespace {

TEST(Rendu, ChampsDeMission) {
    nlohmann::json mission = {{"id", "m1"}};
    champ_sorties(mission, {"b.wav", "a.wav"});
    champ_cree(mission, 18446744073709551615u);
    EXPECT_EQ(mission.dump(),
              R"({"cree":18446744073709551615,"id":"m1","sorties":["b.wav","a.wav"]})");
    nlohmann::json vide = nlohmann::json::object();
    champ_sorties(vide, {});
    EXPECT_EQ(vide.dump(), R"({"sorties":[]})");
}

} // namespace
} // namespace velk::rendu
