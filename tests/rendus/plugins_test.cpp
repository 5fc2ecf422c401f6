// The plug-in inventory and the references of Live sets: sets gzipped here, plug-in folders made
// under a temporary root, the tools' outputs scripted.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "live/gzip_essai.hpp"
#include "plateforme/remplacements.hpp"
#include "rendus/plugins.hpp"
#include "socle/horloge.hpp"
#include "soutien/dossier_temporaire.hpp"

namespace velk::plugins {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using essai::gzip;

// One VST3 reference as a set holds it. The text in avant goes ahead of the name, which lets a
// test place a preset with its own Uid there; without fields the Uid is empty.
std::string vst3(std::string_view nom, std::string_view fields = "", std::string_view avant = "") {
    return fmt::format(R"(<Vst3PluginInfo Id="0">{}<Name Value="{}" /><Manufacturer Value="" />)"
                       R"(<Uid>{}</Uid></Vst3PluginInfo>)",
                       avant, nom, fields);
}
// The four signed 32-bit parts of an identifier, in decimal. 1, 2, 3, 4 read back as
// 00000001-0000-0002-0000-000300000004, and -1 as ffffffff.
std::string champs(long long a, long long b, long long c, long long d) {
    return fmt::format(R"(<Fields.0 Value="{}" /><Fields.1 Value="{}" /><Fields.2 Value="{}" />)"
                       R"(<Fields.3 Value="{}" />)",
                       a, b, c, d);
}

// Scripted tools: the output each program gives, and the calls made.
struct Outils {
    std::map<std::string, std::string> sorties;
    std::vector<plateforme::Commande> appels;
    // Held while a call is recorded and its output looked up, so that calls from several threads
    // would not mix.
    std::mutex verrou;
};

// Replaces the running of commands by the outputs in outils and points the plug-in places at the
// temporary folder. The places are set outside the fixture, so the destructor must clear them or
// they would reach the next test.
class Inventaire : public ::testing::Test {
protected:
    Inventaire()
        : pose([this] {
              plateforme::Remplacements r;
              r.executer_commande = [this](const plateforme::Commande& c)
                  -> std::expected<plateforme::SortieCommande, std::error_code> {
                  std::lock_guard verrou(outils.verrou);
                  outils.appels.push_back(c);
                  const auto sortie = outils.sorties.find(c.programme);
                  // A program with no scripted output fails as if it were not installed, which is
                  // how a test goes without the tools.
                  if (sortie == outils.sorties.end()) {
                      return std::unexpected(
                          std::make_error_code(std::errc::no_such_file_or_directory));
                  }
                  plateforme::SortieCommande s;
                  s.code = 0;
                  s.sortie = sortie->second;
                  return s;
              };
              return r;
          }()) {
        lieux.racines_plugins = {maison / "Library/Audio/Plug-Ins"};
        lieux.base_live = maison / "Live Database";
        lieux.auval = "auval";
        lieux.sqlite3 = "sqlite3";
        poser_lieux_pour_essai(lieux);
    }
    ~Inventaire() override { poser_lieux_pour_essai(std::nullopt); }

    fs::path set(std::string_view nom, std::string_view xml) {
        return maison.ecrire(std::string(nom), gzip(xml));
    }

    socle::horloge::Manuelle horloge;
    soutien::DossierTemporaire maison;
    Outils outils;
    // Declared after outils, which its function uses through this: the replacement is then removed
    // before outils is destroyed.
    plateforme::PoseRemplacements pose;
    Lieux lieux;
};

TEST(Plugins, NomsTextesEtOctets) {
    EXPECT_EQ(cle_de_nom("Pro-Q 3"), "proq3");
    EXPECT_EQ(cle_de_nom("FabFilter  Pro·Q 3!"), "fabfilterproq3");
    // Entities are decoded once only: the escaped ampersand gives back an ampersand, and the lt
    // after it stays text. Blanks at both ends go.
    EXPECT_EQ(valeur_xml(R"(<Name Value=" &amp;lt;b&amp;gt; " />)", "Name"), "&lt;b&gt;");
    EXPECT_EQ(valeur_xml(R"(<Name Value="&quot;a&apos;&lt;&gt;&amp;")", "Name"), "\"a'<>&");
    // A blank value counts as none, as does one whose closing quote is missing. PlugName must not
    // pass for Name either.
    EXPECT_EQ(valeur_xml(R"(<Name Value="  " />)", "Name"), std::nullopt);
    EXPECT_EQ(valeur_xml(R"(<Name Value="sans fin)", "Name"), std::nullopt);
    EXPECT_EQ(valeur_xml(R"(<PlugName Value="x" />)", "Name"), std::nullopt);
    // The second argument counts bytes, not characters: index 1 reads characters 2 and 3. A pair
    // that is not hexadecimal or is cut short gives nothing.
    EXPECT_EQ(octet_hex("0aFFzz", 0), 0x0a);
    EXPECT_EQ(octet_hex("0aFFzz", 1), 0xff);
    EXPECT_EQ(octet_hex("0aFFzz", 2), std::nullopt);
    EXPECT_EQ(octet_hex("0aF", 1), std::nullopt);

    // The name is what follows the maker and its colon. Lines for a WaveShell are dropped, as they
    // name a container and no plug-in.
    EXPECT_EQ(sans_coquille_waves("aufx dcmp appl  -  Apple: AUDynamicsProcessor"),
              "AUDynamicsProcessor");
    EXPECT_EQ(sans_coquille_waves("aufx wvs1 KSWV  -  Waves: WaveShell1-AU 14.0"), std::nullopt);
    // The two literals join into one line, so the suffix appears twice and both copies must go.
    EXPECT_EQ(sans_coquille_waves("aumf ABCD Mkr  -  Mkr: Synth Compiled for 64 bits"
                                  "Compiled for 64 bits"),
              "Synth");
    // With single blanks around the dash the line is not in the expected form, and gives nothing.
    EXPECT_EQ(sans_coquille_waves("aufx dcmp appl - Apple: Rien"), std::nullopt);

    const ReferencePlugin serum{"VST", "Serum", "Xfer Records", "", ""};
    EXPECT_EQ(libelle(serum), "Serum de Xfer Records (VST)");
    EXPECT_EQ(libelle({"VST", "Serum", "", "", std::string(NOTE_VST2)}),
              "Serum (VST, VST2 non balayé par Live)");
}

TEST(Plugins, ReferencesDUnSet) {
    // The text before the first value is 17 characters long, so replace(17, 1, "x") overwrites the
    // first digit. substr(0, 40) stops right after the second value, before its closing quote:
    // that reference keeps its name, Bout, but gets no identifier.
    const std::string xml =
        R"(<VstPluginInfo Id="0"><PlugName Value="Serum" /><Manufacturer Value="Xfer" /></VstPluginInfo>)"
        R"(<VstPluginInfo Id="1"><Manufacturer Value="Sans nom" /></VstPluginInfo>)"
        R"(<AuPluginInfo Id="2"><Name Value="AUDelay" /><Manufacturer Value="Apple" /></AuPluginInfo>)"
        R"(<VstPluginInfo Id="3"><PlugName Value="Serum" /><Manufacturer Value="Xfer" /></VstPluginInfo>)" +
        vst3("A", champs(1, 2, 3, 4)) + vst3("B", champs(-1, 0, 0, 0)) +
        // The Uid after the preset wins over the preset's own.
        vst3("C", champs(5, 5, 5, 5), "<Preset><Uid>" + champs(9, 9, 9, 9) + "</Uid></Preset>") +
        // No name: the text of a wrapped identifier, from its 8th byte.
        R"(<Vst3PluginInfo Id="4"><Uid>)" + champs(0x11223344, 0x55667741, 0x4b696c6c, 0x65722020) +
        R"(</Uid></Vst3PluginInfo>)"
        // No name and no printable text: the identifier itself.
        R"(<Vst3PluginInfo Id="5"><Uid>)" +
        champs(0, 0, 0, 1) +
        R"(</Uid></Vst3PluginInfo>)"
        // A field that is no integer: no identifier, and no name, so nothing.
        R"(<Vst3PluginInfo Id="6"><Uid>)" +
        champs(1, 2, 3, 4).replace(17, 1, "x") +
        R"(</Uid></Vst3PluginInfo>)"
        R"(<Vst3PluginInfo Id="7"><Name Value="Bout" /><Uid>)" +
        champs(0, 0, 0, 0).substr(0, 40) + "</Uid>";
    const auto refs = references_du_set(xml);
    // In the set's order, by format and then name. The two equal Serum entries become one, and the
    // VST entry without a name is gone. For Killer, bytes 8 to 15 counted from zero are the text,
    // less its two trailing blanks.
    const std::vector<ReferencePlugin> attendu = {
        {"AU", "AUDelay", "Apple", "", ""},
        {"VST", "Serum", "Xfer", "", ""},
        {"VST3", "00000000-0000-0000-0000-000000000001", "", "00000000-0000-0000-0000-000000000001",
         ""},
        {"VST3", "A", "", "00000001-0000-0002-0000-000300000004", ""},
        {"VST3", "B", "", "ffffffff-0000-0000-0000-000000000000", ""},
        {"VST3", "Bout", "", "", ""},
        {"VST3", "C", "", "00000005-0000-0005-0000-000500000005", ""},
        {"VST3", "Killer", "", "11223344-5566-7741-4b69-6c6c65722020", ""},
    };
    EXPECT_EQ(std::vector<ReferencePlugin>(refs.begin(), refs.end()), attendu);
}

TEST(Plugins, ManquantsParNomIdentifiantEtVst2) {
    InventairePlugins inv;
    // Keys in the form cle_de_nom gives. Pro-Q 3 becomes proq3, which lies inside fabfilterproq3,
    // so it counts as installed.
    inv.noms = {"fabfilterproq3", "ott", "valhallaroom"};
    const std::set<ReferencePlugin> refs = {
        {"AU", "Pro-Q 3", "", "", ""},          // inside an installed key
        {"AU", "OT", "", "", ""},               // under 4 characters: exact only
        {"AU", "OTT", "", "", ""},              // exact
        {"AU", "Valhalla Room XL", "", "", ""}, // an installed key inside it
        {"AU", "Serum", "", "", ""},
        {"AU", "-- !", "", "", ""}, // empty key: never reported
        {"VST", "OTT", "", "", ""},
        {"VST3", "Serum", "", "aaaaaaaa-0000-0000-0000-000000000000", ""},
    };
    // Compares by label, which also shows the VST2 note when the result carries one.
    const auto noms = [](const std::vector<ReferencePlugin>& v) {
        std::vector<std::string> n;
        for (const auto& r : v) {
            n.push_back(libelle(r));
        }
        return n;
    };
    // Without Live's database, names decide.
    EXPECT_EQ(noms(vst2_non_balaye(refs, inv)),
              (std::vector<std::string>{"OT (AU)", "Serum (AU)", "Serum (VST3)"}));
    // With it: VST3 by identifier; VST without a VST2 line in it, all missing.
    inv.ids_vst3 = {"aaaaaaaa-0000-0000-0000-000000000000"};
    EXPECT_EQ(
        noms(vst2_non_balaye(refs, inv)),
        (std::vector<std::string>{"OT (AU)", "Serum (AU)", "OTT (VST, VST2 non balayé par Live)"}));
    // With a VST2 line seen, VST references go by name again, and OTT matches ott. Serum in VST3
    // stays present through its identifier, though no installed name matches it.
    inv.vst2_vu = true;
    EXPECT_EQ(noms(vst2_non_balaye(refs, inv)),
              (std::vector<std::string>{"OT (AU)", "Serum (AU)"}));
}

TEST_F(Inventaire, DossiersOutilsEtBaseDeLive) {
    // The search goes one subfolder down: Deep is found, TropLoin, two down, is not. Notes.txt has
    // no plug-in extension and is ignored.
    maison.ecrire("Library/Audio/Plug-Ins/VST3/FabFilter Pro-Q 3.vst3/Contents/x", "");
    maison.ecrire("Library/Audio/Plug-Ins/Components/Sub/Deep.component", "");
    maison.ecrire("Library/Audio/Plug-Ins/Components/Sub/Sub2/TropLoin.component", "");
    maison.ecrire("Library/Audio/Plug-Ins/VST/Notes.txt", "");
    maison.ecrire("Live Database/Live-plugins-1.db", "");
    maison.ecrire("Live Database/Live-plugins-1.db-wal", "");
    maison.ecrire("Live Database/a?b#c%d é.db", "");
    // The double blanks around the dash matter, as sans_coquille_waves needs them to find the
    // name.
    outils.sorties["auval"] = "aufx dcmp appl  -  Apple: AUDynamicsProcessor\n";
    outils.sorties["sqlite3"] =
        "Diva\n  device:vst3:audiofx:ABCDEF01-0000-0000-0000-000000000000 \ndevice:vst:x:1\n";
    const auto inv = inventaire();
    // Lines are read untrimmed for names: an indented device line is a name too.
    EXPECT_EQ(inv->noms,
              (std::set<std::string>{"audynamicsprocessor", "deep", "diva", "fabfilterproq3",
                                     cle_de_nom("  device:vst3:audiofx:ABCDEF01-0000-0000-0000-"
                                                "000000000000 ")}));
    // For identifiers the line is trimmed and put in lower case, unlike for names. The device:vst:
    // line is what sets vst2_vu.
    EXPECT_EQ(inv->ids_vst3, (std::set<std::string>{"abcdef01-0000-0000-0000-000000000000"}));
    EXPECT_TRUE(inv->vst2_vu);
    EXPECT_EQ(inv->generation, 0u);

    std::vector<std::vector<std::string>> bases;
    for (const auto& appel : outils.appels) {
        if (appel.programme == "sqlite3") {
            bases.push_back(appel.arguments);
        }
    }
    // Sorted so that the test does not depend on the order the databases are opened in; the
    // capital L comes before a.
    std::sort(bases.begin(), bases.end());
    const auto dossier = (maison / "Live Database").string();
    // The -wal file is no database of its own and must not be opened.
    ASSERT_EQ(bases.size(), 2u);
    EXPECT_EQ(bases[0][0], "file:" + dossier + "/Live-plugins-1.db?immutable=1");
    // In an SQLite file URI a bare question mark would start the parameters and a hash would end
    // the path, so both are escaped, as are the percent sign and the bytes of é. The blank stays.
    EXPECT_EQ(bases[1][0], "file:" + dossier + "/a%3Fb%23c%25d %C3%A9.db?immutable=1");
    EXPECT_EQ(bases[0][1], "select name from plugins; select dev_identifier from plugins");

    // Reused for 600 s; rebuilt after; the generation moves only when something changed.
    const auto appels = outils.appels.size();
    // Exactly 600 s is still within the limit; the next second passes it and runs the tools again.
    horloge.avancer(600s);
    EXPECT_EQ(inventaire(), inv);
    EXPECT_EQ(outils.appels.size(), appels);
    horloge.avancer(1s);
    EXPECT_EQ(inventaire()->generation, 0u);
    // Without the auval output one name goes, so this rebuild differs from the last and the
    // generation moves.
    outils.sorties["auval"] = "";
    horloge.avancer(601s);
    EXPECT_EQ(inventaire()->generation, 1u);
}

TEST_F(Inventaire, SansOutilsNiDossiersToutPluginNommeManque) {
    // The AU name is a lone dash, whose key is empty, so only Pro-Q 3 can be reported.
    const auto chemin = set(
        "Set.als", vst3("Pro-Q 3") + R"(<AuPluginInfo Id="1"><Name Value="-" /></AuPluginInfo>)");
    const auto manquants = manquants_du_set(chemin);
    ASSERT_EQ(manquants.size(), 1u);
    EXPECT_EQ(libelle(manquants[0]), "Pro-Q 3 (VST3)");
    // Installed under the home folder: present once the inventory is rebuilt (its generation
    // moves, so the set's cached list is not reused).
    maison.ecrire("Library/Audio/Plug-Ins/VST3/FabFilter Pro-Q 3.vst3", "");
    horloge.avancer(601s);
    EXPECT_TRUE(manquants_du_set(chemin).empty());
}

TEST_F(Inventaire, LeCacheDUnSetSuitSaDateEtLaGeneration) {
    const auto chemin = set("Set.als", vst3("Serum"));
    EXPECT_EQ(manquants_du_set(chemin).size(), 1u);
    const auto date = fs::last_write_time(chemin);
    // Same time, new content: the cached list stands.
    maison.ecrire("Set.als", gzip(vst3("Serum") + vst3("Diva")));
    // Rewriting the set changed its date. Putting the old one back leaves the content as the only
    // difference, which the cache does not look at.
    fs::last_write_time(chemin, date);
    EXPECT_EQ(manquants_du_set(chemin).size(), 1u);
    fs::last_write_time(chemin, date + 1s);
    EXPECT_EQ(manquants_du_set(chemin).size(), 2u);

    // Unreadable, not gzip, or past the bound: nothing missing, never an error.
    maison.ecrire("Pas gzip.als", vst3("Serum"));
    EXPECT_TRUE(manquants_du_set(maison / "Pas gzip.als").empty());
    EXPECT_TRUE(manquants_du_set(maison / "Absent.als").empty());
}

// No replacement is set here, so the script really runs. With exec the sleep takes the place of
// the shell, and stopping that one process ends it.
TEST(InventaireOutils, UnOutilQuiNeRendPasLaMainEstArreteASaLimite) {
    soutien::DossierTemporaire d;
    const auto outil = d.ecrire("auval", "#!/bin/sh\nexec sleep 30\n");
    fs::permissions(outil, fs::perms::owner_all);
    Lieux lieux;
    lieux.auval = outil.string();
    lieux.sqlite3 = (d / "absent").string();
    // Far below the 30 s sleep. The 20 s bound further down leaves room for a slow machine and
    // still fails if the sleep is waited out.
    lieux.limite = 300ms;
    poser_lieux_pour_essai(lieux);
    const auto debut = std::chrono::steady_clock::now();
    EXPECT_TRUE(inventaire()->noms.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - debut, 20s);
    // There is no fixture to clear the places here, so the test does it itself.
    poser_lieux_pour_essai(std::nullopt);
}

} // namespace
} // namespace velk::plugins
