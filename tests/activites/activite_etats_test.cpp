/*
 * Checks how local files, the service's files and the registry entries are merged into display
 * lines, each with one of seven states, and which new registry entries come out of it. The main
 * test is a table: each case gives the three inputs and the content of each file, and a single
 * loop runs them all and compares lines, order and new entries. Contents are short made-up strings
 * handed over by a callback, so no disk or network is touched and the reads can be counted. The
 * remaining tests cover what the table leaves out: the fields of a new entry, a path that is not
 * UTF-8, and the names, texts and counts of the states.
 */
#include "activites/arbre.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace velk::activite {
namespace {

using E = EtatFichierActivite;

// A local file of the project /p; its fingerprint is read from the case's table, and every read
// is counted.
FichierLocal local(std::string chemin_relatif, std::uint64_t taille = 10,
                   std::uint64_t modifie = 100) {
    FichierLocal f;
    // "Bus/trois.wav" gives the name "trois.wav" in the sub-folder "Bus". Without a slash the
    // sub-folder stays unset, which is not the same as an empty one.
    const auto barre = chemin_relatif.rfind('/');
    f.nom = barre == std::string::npos ? chemin_relatif : chemin_relatif.substr(barre + 1);
    if (barre != std::string::npos) {
        f.sous_dossier = chemin_relatif.substr(0, barre);
    }
    // The tests strip this three-character prefix again with substr(3), so the two have to change
    // together.
    f.chemin = "/p/" + chemin_relatif;
    f.taille = taille;
    f.modifie = modifie;
    return f;
}

FichierSite distant(std::string id, std::string chemin_relatif,
                    std::optional<std::string> empreinte, std::uint64_t taille = 10,
                    std::int32_t version = 1) {
    // Splits the path with the function the program itself offers, unlike local(), which does it
    // by hand.
    auto [nom, sous_dossier] = separer_chemin(std::move(chemin_relatif), std::nullopt);
    return {std::move(id),        std::move(nom), std::move(sous_dossier),
            std::move(empreinte), taille,         version};
}

// The default size 10 and time 100 are those of local(), so an entry describes its file as
// unchanged until a case alters one of the two.
registre::Fiche fiche(std::string fichier, std::string empreinte, std::uint32_t version = 1,
                      std::string origine = "rapproche", std::uint64_t taille = 10,
                      std::uint64_t modifie = 100) {
    return {std::move(fichier), "P", version, std::move(empreinte), taille, modifie,
            std::move(origine)};
}

// The part of a line that the table checks; `fichier` is the id of the service file it is linked
// to, or nullopt when there is none.
struct Attendue {
    std::string nom;
    E etat;
    std::optional<std::string> fichier;
    bool operator==(const Attendue&) const = default;
};

// GoogleTest finds this overload through the argument's namespace and prints a failed line as
// name:state:id instead of raw bytes.
void PrintTo(const Attendue& a, std::ostream* os) {
    *os << a.nom << ":" << nom_etat(a.etat) << ":" << a.fichier.value_or("-");
}

// One row of the table. In `empreintes`, a path mapped to nullopt is a file that cannot be read,
// while a missing path is a file whose content matches nothing.
struct Cas {
    std::string nom;
    std::vector<FichierLocal> locaux;
    std::vector<FichierSite> site;
    std::map<std::string, registre::Fiche> registre;              // relative path -> entry
    std::map<std::string, std::optional<std::string>> empreintes; // relative path -> content
    std::vector<Attendue> lignes;
    std::map<std::string, std::string> nouvelles; // relative path -> origin
};

TEST(EtatsDesFichiers, UnCasParBranche) {
    // An example, "changed here, newer there": the size 11 differs from the registered 10, so the
    // file is read. Its content "y" is not the registered "x", and the service is at version 2
    // against 1. Both sides moved, hence `conflit`. With the service still at version 1 the same
    // change gives `modifie`.
    const std::vector<Cas> cas = {
        {"A1: registered, the project no longer has its file",
         {local("a.wav")},
         {distant("s2", "a.wav", "x")},
         {{"a.wav", fiche("s1", "x")}},
         {},
         {{"a.wav", E::hors_site, "s1"}, {"a.wav", E::a_recevoir, "s2"}},
         {}},
        {"A1: a project without service files",
         {local("a.wav"), local("b.wav")},
         {},
         {{"a.wav", fiche("s1", "x")}},
         {},
         {{"a.wav", E::hors_site, "s1"}, {"b.wav", E::a_envoyer, std::nullopt}},
         {}},
        {"A2: changed here, newer there",
         {local("a.wav", 11)},
         {distant("s1", "a.wav", "x", 10, 2)},
         {{"a.wav", fiche("s1", "x")}},
         {{"a.wav", "y"}},
         {{"a.wav", E::conflit, "s1"}},
         {}},
        {"A2: changed here only",
         {local("a.wav", 10, 200)},
         {distant("s1", "a.wav", "x")},
         {{"a.wav", fiche("s1", "x")}},
         {{"a.wav", "y"}},
         {{"a.wav", E::modifie, "s1"}},
         {}},
        {"A2: touched without change, newer there",
         {local("a.wav", 10, 200)},
         {distant("s1", "a.wav", "x", 10, 3)},
         {{"a.wav", fiche("s1", "x", 2)}},
         {{"a.wav", "x"}},
         {{"a.wav", E::a_recevoir, "s1"}},
         {}},
        {"A2: unchanged, sent from here or not; unreadable counts as unchanged",
         {local("a.wav"), local("b.wav"), local("c.wav", 10, 300)},
         {distant("s1", "a.wav", "x"), distant("s2", "b.wav", "y"), distant("s3", "c.wav", "z")},
         {{"a.wav", fiche("s1", "x", 1, "poste")},
          {"b.wav", fiche("s2", "y", 1, "site")},
          {"c.wav", fiche("s3", "z", 1, "poste")}},
         {{"c.wav", std::nullopt}},
         {{"a.wav", E::envoye, "s1"}, {"b.wav", E::suivi, "s2"}, {"c.wav", E::envoye, "s3"}},
         {}},
        {"B2 by content wherever it sits: rapproche, or poste for content sent from here",
         {local("Autre nom.wav"), local("Bus/déplacé.wav")},
         {distant("s1", "Prises/original.wav", "x", 99), distant("s2", "ailleurs.wav", "poste-y")},
         {},
         {{"Autre nom.wav", "x"}, {"Bus/déplacé.wav", "poste-y"}},
         {{"Autre nom.wav", E::suivi, "s1"}, {"déplacé.wav", E::envoye, "s2"}},
         {{"Autre nom.wav", "rapproche"}, {"Bus/déplacé.wav", "poste"}}},
        {"B3: same size and place, the service without fingerprint",
         {local("Prises/A.wav", 10)},
         {distant("s1", "prises/a.WAV", std::nullopt, 10)},
         {},
         {{"Prises/A.wav", "x"}},
         {{"A.wav", E::suivi, "s1"}},
         {{"Prises/A.wav", "rapproche"}}},
        {"B3 then M without fingerprint: the unreadable file is linked, nothing recorded",
         {local("a.wav", 10)},
         {distant("s1", "a.wav", "x", 10)},
         {},
         {{"a.wav", std::nullopt}},
         {{"a.wav", E::suivi, "s1"}},
         {}},
        {"B4: Voix.WAV in Prises over voix.wav in prises, other content and size",
         {local("Prises/Voix.WAV", 10)},
         {distant("s1", "prises/voix.wav", "x", 20)},
         {},
         {{"Prises/Voix.WAV", "y"}},
         {{"Voix.WAV", E::conflit, "s1"}},
         {}},
        {"Same place needs both sub-folders absent or both present; no accent folding",
         {local("a.wav"), local("Été/b.wav")},
         {distant("s1", "x/a.wav", "x"), distant("s2", "ete/b.wav", "y")},
         {},
         {{"a.wav", "p"}, {"Été/b.wav", "q"}},
         {{"a.wav", E::a_envoyer, std::nullopt},
          {"b.wav", E::a_recevoir, "s2"},
          {"a.wav", E::a_recevoir, "s1"},
          {"b.wav", E::a_envoyer, std::nullopt}},
         {}},
        {"B5 and C",
         {local("neuf.wav")},
         {distant("s1", "Bus/site.wav", "x", 7)},
         {},
         {{"neuf.wav", "n"}},
         {{"neuf.wav", E::a_envoyer, std::nullopt}, {"site.wav", E::a_recevoir, "s1"}},
         {}},
        {"Two identical local copies: the first matches, the second finds its place or nothing",
         {local("un.wav"), local("deux.wav"), local("Bus/trois.wav")},
         {distant("s1", "origine.wav", "x"), distant("s2", "deux.wav", "autre", 30)},
         {},
         {{"un.wav", "x"}, {"deux.wav", "x"}, {"Bus/trois.wav", "x"}},
         {{"deux.wav", E::conflit, "s2"},
          {"un.wav", E::suivi, "s1"},
          {"trois.wav", E::a_envoyer, std::nullopt}},
         {{"un.wav", "rapproche"}}},
        {"Two registry paths on one service file: both compared, no a_recevoir line",
         {local("a.wav"), local("copie/a.wav", 10, 500)},
         {distant("s1", "a.wav", "x")},
         {{"a.wav", fiche("s1", "x")}, {"copie/a.wav", fiche("s1", "x")}},
         {{"copie/a.wav", "changé"}},
         {{"a.wav", E::suivi, "s1"}, {"a.wav", E::modifie, "s1"}},
         {}},
        {"Order: no sub-folder first, then sub-folder bytes, then lower-cased name",
         {local("Bus/a.wav"), local("b.wav"), local("B.wav"), local("a.wav"), local("bus/c.wav")},
         {},
         {},
         {},
         {{"a.wav", E::a_envoyer, std::nullopt},
          {"b.wav", E::a_envoyer, std::nullopt},
          {"B.wav", E::a_envoyer, std::nullopt},
          {"a.wav", E::a_envoyer, std::nullopt},
          {"c.wav", E::a_envoyer, std::nullopt}},
         {}},
    };

    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        registre::Fichiers registre;
        // The registry is keyed by full path, the table by relative path.
        for (const auto& [chemin, f] : c.registre) {
            registre.emplace("/p/" + chemin, f);
        }
        // A multiset records every read, repeats included, for the check at the end of the loop.
        std::multiset<std::string> lus;
        const FonctionEmpreinte empreinte = [&](const FichierLocal& f) {
            const std::string relatif = f.chemin.native().substr(3);
            lus.insert(relatif);
            const auto it = c.empreintes.find(relatif);
            // An unlisted file gets "?" and its own path as content, which equals no fingerprint
            // in the table, so it cannot be linked by accident.
            return it == c.empreintes.end() ? std::optional<std::string>("?" + relatif)
                                            : it->second;
        };
        // Stands in for the memory of what was sent from here: contents that start with "poste-"
        // count as sent, which turns a match by content into `envoye` with the origin "poste".
        const TestPostee postee = [](std::string_view e) { return e.starts_with("poste-"); };

        const auto etats = etats_des_fichiers("P", c.locaux, c.site, registre, empreinte, postee);

        std::vector<Attendue> obtenues;
        for (const auto& l : etats.lignes) {
            obtenues.push_back({l.nom, l.etat, l.fichier});
            EXPECT_EQ(l.etat_lisible, texte_etat(l.etat));
        }
        // Compared as a list, so the order of the lines is part of what each case requires.
        EXPECT_EQ(obtenues, c.lignes);
        std::map<std::string, std::string> nouvelles;
        for (const auto& [chemin, f] : etats.nouvelles) {
            nouvelles.emplace(chemin.substr(3), f.origine);
            EXPECT_EQ(f.projet, "P");
        }
        // The whole map is compared, so an entry that no case announced fails as well, for
        // instance one made for an unreadable file.
        EXPECT_EQ(nouvelles, c.nouvelles);
        // A file whose entry still has its size and time is never read.
        for (const auto& l : c.locaux) {
            // Same size and same time as the entry means unchanged, and the content is then not
            // needed. "copie/a.wav", with time 500 against 100, escapes this rule and may be read.
            const auto it = registre.find(l.chemin.native());
            if (it != registre.end() && it->second.taille == l.taille &&
                it->second.modifie == l.modifie) {
                EXPECT_EQ(lus.count(l.chemin.native().substr(3)), 0U) << l.chemin;
            }
        }
    }
}

TEST(EtatsDesFichiers, LaFicheCreeeDecritLeFichierLocalEtLaVersionDuSite) {
    const FonctionEmpreinte empreinte = [](const FichierLocal&) {
        return std::optional<std::string>("e");
    };
    // The names differ, a.wav here and b.wav there, so the link can come only from the common
    // content "e". The entry then takes size 42 and the time from the local file, and version 7
    // from the service.
    const auto etats = etats_des_fichiers("P", {local("a.wav", 42, 1'700'000'000)},
                                          {distant("s1", "b.wav", "e", 42, 7)}, {}, empreinte,
                                          [](std::string_view) { return false; });
    ASSERT_EQ(etats.nouvelles.size(), 1U);
    EXPECT_EQ(etats.nouvelles[0].first, "/p/a.wav");
    EXPECT_EQ(etats.nouvelles[0].second, fiche("s1", "e", 7, "rapproche", 42, 1'700'000'000));
    const auto& ligne = etats.lignes.at(0);
    EXPECT_EQ(ligne.chemin, "/p/a.wav");
    EXPECT_EQ(ligne.taille, 42U);
    EXPECT_EQ(ligne.sous_dossier, std::nullopt);
}

TEST(EtatsDesFichiers, UnCheminHorsUtf8NEstNiChercheNiEnregistre) {
    FichierLocal f = local("a.wav");
    // The byte 0xFF never occurs in valid UTF-8, so this path has no exact text form. For display
    // the byte is replaced by U+FFFD, written EF BF BD.
    f.chemin = "/p/\xff.wav";
    f.nom = "";
    registre::Fichiers registre;
    // An entry keyed by the replaced text belongs to no path that can be named.
    registre.emplace("/p/\xef\xbf\xbd.wav", fiche("s9", "e"));
    const FonctionEmpreinte empreinte = [](const FichierLocal&) {
        return std::optional<std::string>("e");
    };
    const auto etats = etats_des_fichiers("P", {f}, {distant("s1", "z.wav", "e")}, registre,
                                          empreinte, [](std::string_view) { return false; });
    // The match by content would normally create an entry. Here it must not, since the replaced
    // text is not the file's real path and other paths could be shown the same way.
    EXPECT_TRUE(etats.nouvelles.empty());
    ASSERT_EQ(etats.lignes.size(), 1U);
    // `suivi` shows that the link came from the content. Had the entry for s9 been found, the line
    // would be `hors_site`, because the service no longer has that id.
    EXPECT_EQ(etats.lignes[0].etat, E::suivi);
    // The local file's name was left empty, so this one is derived from its path.
    EXPECT_EQ(etats.lignes[0].nom, "\xef\xbf\xbd.wav");
    EXPECT_EQ(etats.lignes[0].chemin, "/p/\xef\xbf\xbd.wav");
}

TEST(EtatsDesFichiers, ComptesEtTextesDesSeptEtats) {
    const std::vector<std::tuple<E, std::string_view, std::string_view>> etats = {
        {E::suivi, "suivi", "suivi"},
        {E::envoye, "envoye", "envoyé"},
        {E::a_envoyer, "a_envoyer", "à envoyer"},
        {E::a_recevoir, "a_recevoir", "à recevoir"},
        {E::modifie, "modifie", "modifié localement"},
        {E::conflit, "conflit", "en conflit"},
        {E::hors_site, "hors_site", "plus chez VELK"},
    };
    for (std::size_t i = 0; i < etats.size(); ++i) {
        const auto& [etat, nom, lisible] = etats[i];
        // The table follows the order of the enumeration, so inserting or moving a state breaks
        // this check even when the names and texts are right.
        EXPECT_EQ(static_cast<std::size_t>(etat), i);
        EXPECT_EQ(nom_etat(etat), nom);
        EXPECT_EQ(texte_etat(etat), lisible);
    }
    std::vector<FichierActivite> lignes(3);
    lignes[0].etat = E::conflit;
    lignes[1].etat = E::suivi;
    lignes[2].etat = E::conflit;
    // States that no line has are left out of the map instead of being listed with zero, so an
    // empty list gives an empty map.
    EXPECT_EQ(compter_par_etat(lignes),
              (std::map<std::string, std::size_t>{{"conflit", 2}, {"suivi", 1}}));
    EXPECT_TRUE(compter_par_etat({}).empty());

    // Builds lines from local files alone, with no service list, registry or fingerprint: each one
    // is `a_envoyer` and is linked to no service file.
    const auto a_envoyer = lignes_a_envoyer({local("Bus/a.wav", 5)});
    ASSERT_EQ(a_envoyer.size(), 1U);
    EXPECT_EQ(a_envoyer[0], (FichierActivite{"a.wav", "Bus", "/p/Bus/a.wav", std::nullopt,
                                             "à envoyer", 5, E::a_envoyer}));
}

} // namespace
} // namespace velk::activite
