#include <gtest/gtest.h>

#include "envois/etat_montee.hpp"
#include "etat/registre.hpp"
#include "miroir/lignes.hpp"

#include <mutex>

namespace velk::miroir {
namespace {

using etat_montee::Ligne;

// The table and the report's list are process-wide: every test starts them empty.
class Lignes : public ::testing::Test {
protected:
    void SetUp() override {
        auto& passe = etat_montee::PASSE();
        {
            std::lock_guard verrou(passe.verrou);
            passe.org.reset();
            passe.lignes.clear();
            passe.changees.clear();
        }
        remises();
    }

    static Ligne ligne(const std::string& cle) {
        auto& passe = etat_montee::PASSE();
        std::lock_guard verrou(passe.verrou);
        return passe.lignes.at(cle);
    }
    // Takes the changed keys, as the report does.
    static std::unordered_set<std::string> changees() {
        auto& passe = etat_montee::PASSE();
        std::lock_guard verrou(passe.verrou);
        return std::exchange(passe.changees, {});
    }
    // Takes the lines handed to the report's list.
    static std::vector<Ligne> remises() {
        auto& liste = etat_montee::LIGNES();
        std::lock_guard verrou(liste.verrou);
        return std::exchange(liste.lignes, {});
    }
};

TEST_F(Lignes, OuvertureCompteLesFichiersEtLesDejaMontes) {
    ouvrir_lignes("o1", {{"A/P", 10, true},
                         {"A/P", 20, false},
                         {"A/P", 30, true},
                         {"A/Q", 5, true},
                         {"A/Q", 6, true}});
    const Ligne p = ligne("A/P");
    EXPECT_EQ(p.dossier, "A/P");
    EXPECT_EQ(p.org, "");
    EXPECT_EQ(p.projet, std::nullopt);
    EXPECT_EQ(std::tie(p.fichiers, p.octets, p.montes, p.octets_montes, p.echecs),
              std::make_tuple(3U, 60U, 2U, 40U, 0U));
    EXPECT_EQ(p.etat, "en_attente");
    EXPECT_EQ(ligne("A/Q").etat, "fini"); // every file already there
    EXPECT_EQ(changees(), (std::unordered_set<std::string>{"A/P", "A/Q"}));
}

TEST_F(Lignes, FichiersFaitsEtEchecs) {
    ouvrir_lignes("o1",
                  {{"A/P", 10, true}, {"A/P", 20, false}, {"A/Q", 1, false}, {"A/Q", 2, false}});
    lignes_en_pause("o1", "Place basse : 3 Go libres");
    changees();

    // The last missing file of a line without failures: finished, its pause reason gone.
    ligne_un_fichier_fait("A/P", 20);
    Ligne p = ligne("A/P");
    EXPECT_EQ(std::tie(p.montes, p.octets_montes), std::make_tuple(2U, 30U));
    EXPECT_EQ(p.etat, "fini");
    EXPECT_EQ(p.motif, std::nullopt);

    // A failure first: the counts grow, the state stays, and the line never finishes.
    ligne_un_echec("A/Q");
    EXPECT_EQ(ligne("A/Q").echecs, 1U);
    EXPECT_EQ(ligne("A/Q").etat, "en_pause");
    ligne_un_fichier_fait("A/Q", 1);
    ligne_un_fichier_fait("A/Q", 2);
    const Ligne q = ligne("A/Q");
    EXPECT_EQ(std::tie(q.montes, q.octets_montes, q.echecs), std::make_tuple(2U, 3U, 1U));
    EXPECT_EQ(q.etat, "en_pause");
    EXPECT_EQ(q.motif, "place_mac");
    EXPECT_EQ(changees(), (std::unordered_set<std::string>{"A/P", "A/Q"}));

    // A key of no line changes nothing.
    ligne_un_fichier_fait("B/P", 1);
    ligne_un_echec("B/P");
    EXPECT_TRUE(changees().empty());
}

TEST_F(Lignes, PausesSelonLaRaison) {
    ouvrir_lignes("o1", {{"A/P", 1, false}, {"A/F", 1, true}, {"A/Q", 1, false}});
    changees();

    lignes_en_pause("o1", "miroir : place basse (12 octets disponibles)");
    EXPECT_EQ(ligne("A/P").etat, "en_pause");
    EXPECT_EQ(ligne("A/P").motif, "place_mac");
    EXPECT_EQ(ligne("A/F").etat, "fini");
    EXPECT_EQ(changees(), (std::unordered_set<std::string>{"A/P", "A/Q"}));

    // The same reason again marks nothing.
    lignes_en_pause("o1", "place libre insuffisante");
    EXPECT_TRUE(changees().empty());

    lignes_en_pause("o1", "miroir mis en pause");
    EXPECT_EQ(ligne("A/Q").motif, "suspendu");
    EXPECT_EQ(changees(), (std::unordered_set<std::string>{"A/P", "A/Q"}));

    // No reason: paused without one, and again without one marks nothing.
    lignes_en_pause("o1", "20 erreurs de suite");
    EXPECT_EQ(ligne("A/P").etat, "en_pause");
    EXPECT_EQ(ligne("A/P").motif, std::nullopt);
    EXPECT_EQ(changees().size(), 2U);
    lignes_en_pause("o1", "autre chose");
    EXPECT_TRUE(changees().empty());
}

TEST_F(Lignes, RienAvantLaPremiereOuvertureNiPourUneAutreActivite) {
    ligne_un_fichier_fait("A/P", 1);
    ligne_un_echec("A/P");
    lignes_en_pause("o1", "place basse");
    rattacher_projets("/R", {}, {{"p1", "P"}}, {});
    {
        auto& passe = etat_montee::PASSE();
        std::lock_guard verrou(passe.verrou);
        EXPECT_FALSE(passe.org);
        EXPECT_TRUE(passe.lignes.empty());
        EXPECT_TRUE(passe.changees.empty());
    }

    // A pass of o2 that failed before opening the table leaves o1's lines as they are.
    ouvrir_lignes("o1", {{"A/P", 1, false}});
    changees();
    lignes_en_pause("o2", "place basse");
    EXPECT_EQ(ligne("A/P").etat, "en_attente");
    EXPECT_TRUE(changees().empty());
}

TEST_F(Lignes, OuvrirRemetAuRapportLesChangementsPasEncorePris) {
    ouvrir_lignes("o1", {{"A/P", 1, false}, {"A/Q", 1, false}});
    changees();
    ligne_un_fichier_fait("A/P", 1); // finished, not reported yet

    ouvrir_lignes("o2", {{"B/P", 1, false}});
    auto remis = remises();
    ASSERT_EQ(remis.size(), 1U);
    EXPECT_EQ(remis[0].org, "o1");
    EXPECT_EQ(remis[0].dossier, "A/P");
    EXPECT_EQ(remis[0].etat, "fini");
    EXPECT_EQ(changees(), (std::unordered_set<std::string>{"B/P"}));

    // The same activity again: a key the new table holds is reported from it, the others are
    // handed over.
    ligne_un_echec("B/P");
    ouvrir_lignes("o2", {{"B/P", 1, false}, {"B/R", 1, false}});
    EXPECT_TRUE(remises().empty());
    ouvrir_lignes("o2", {{"B/S", 1, false}});
    remis = remises();
    ASSERT_EQ(remis.size(), 2U);
    EXPECT_EQ(remis[0].org, "o2");
}

TEST_F(Lignes, RattacherParRegistreParNomEtParNomEtDossier) {
    // A/Solo: by registry. B/Supprime: the registry's project is gone from the service, so by
    // name. C/Demo and D/Demo share a name: each looks for "Demo (C)" / "Demo (D)".
    ouvrir_lignes("o1", {{"A/Solo", 1, false},
                         {"B/Supprime", 1, false},
                         {"C/Demo", 1, false},
                         {"D/Demo", 1, false},
                         {"E/Inconnu", 1, false},
                         {"F/Relie", 1, false}});
    changees();
    registre::Registre r;
    r.projets = {{"/R/A/Solo", "p-solo"}, {"/R/B/Supprime", "p-efface"}};
    const std::vector<service::ProjetDuSite> projets = {
        {"p-solo", "Autre titre"}, {"p-nom", "supprimé"}, {"p-c", "Demo (C)"},
        {"p-d", "demo (d)"},       {"p-demo", "Demo"},    {"p-relie", "Relie"}};
    const std::unordered_map<std::string, std::uint64_t> comptes = {
        {"solo", 1}, {"supprime", 1}, {"demo", 2}, {"inconnu", 1}, {"relie", 1}};
    {
        auto& passe = etat_montee::PASSE();
        std::lock_guard verrou(passe.verrou);
        passe.lignes.at("F/Relie").projet = "p-deja";
    }
    rattacher_projets("/R", r, projets, comptes);

    EXPECT_EQ(ligne("A/Solo").projet, "p-solo");
    EXPECT_EQ(ligne("B/Supprime").projet, "p-nom");
    EXPECT_EQ(ligne("C/Demo").projet, "p-c");
    EXPECT_EQ(ligne("D/Demo").projet, "p-d");
    EXPECT_EQ(ligne("E/Inconnu").projet, std::nullopt);
    EXPECT_EQ(ligne("F/Relie").projet, "p-deja");
    EXPECT_EQ(changees(),
              (std::unordered_set<std::string>{"A/Solo", "B/Supprime", "C/Demo", "D/Demo"}));
}

} // namespace
} // namespace velk::miroir
