/*
 * Checks how the file paths named in the text of a set are pulled out, by a scan of the whole text
 * and by the reader that groups them per file reference.
 */
#include "ouvrir/ouvrir_set.hpp"

#include "suivi/suivi_site.hpp"

#include <gtest/gtest.h>

namespace velk::ouvrir {
namespace {

namespace fs = std::filesystem;

// Relative paths come first, then absolute ones. Empty values are skipped, an unclosed value runs
// to the end of the text, entities are decoded once ("&amp;lt;" gives "&lt;"), ".." is kept as
// written, and "/ailleurs/a.wav" replaces the project folder instead of being joined to it.
TEST(CheminsDuSet, RelatifsPuisAbsolusPartoutDansLeTexte) {
    const std::string texte = "<SampleRef><RelativePath Value=\"Hors/bloc.wav\" /></SampleRef>"
                              "<FileRef><RelativePath Value=\"Samples/K&amp;k.wav\" />"
                              "<Path Value=\"/abs/Kick.wav\" /></FileRef>"
                              "<FileRef><RelativePath Value=\"\" /><Path Value=\"\" /></FileRef>"
                              "<FileRef><RelativePath Value=\"../../x/&amp;lt;.wav\" /></FileRef>"
                              "<FileRef><RelativePath Value=\"/ailleurs/a.wav\" /></FileRef>"
                              "<FileRef><Path Value=\"/abs/sans fin";
    EXPECT_EQ(chemins_du_set(texte, "/Projets/Song"),
              (std::vector<fs::path>{"/Projets/Song/Hors/bloc.wav", "/Projets/Song/Samples/K&k.wav",
                                     "/Projets/Song/../../x/&lt;.wav", "/ailleurs/a.wav",
                                     "/abs/Kick.wav", "/abs/sans fin"}));
    // The grouped reader sees only the file references, and names each by its relative path.
    const auto references = suivi_site::fichiers_du_set(texte);
    ASSERT_FALSE(references.empty());
    EXPECT_EQ(references.front().nom, "K&k.wav");
    EXPECT_EQ(references.front().absolu, "/abs/Kick.wav");
    EXPECT_TRUE(chemins_du_set("pas un set", "/p").empty());
}

} // namespace
} // namespace velk::ouvrir
