// The queue's chunked road: a chunk layout that no storage completes is refused before any
// chunk is listed, signed or put.

#include "envois/envois_morceaux.hpp"

#include <fstream>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "service/session.hpp"
#include "service_envois.hpp"
#include "soutien/executer.hpp"

namespace velk {
namespace {

using namespace essais_envois;

TEST(EnvoisMorceaux, PlusDeDixMilleMorceauxSontRefusesAvantTouteSignature) {
    ServiceEnvois service;
    service.taille_morceau = 1024;
    AppliService essai(service.options());
    // One chunk more than object storage takes in one upload.
    const auto chemin = essai.dossier.chemin() / "long.wav";
    { std::ofstream(chemin, std::ios::binary); }
    const std::uint64_t taille = 10'001ULL * 1024;
    std::filesystem::resize_file(chemin, taille);
    struct stat etat {};
    ASSERT_EQ(::stat(chemin.c_str(), &etat), 0);

    envois::Tache tache;
    tache.id = "t-1";
    tache.chemin = chemin.string();
    tache.nom = "long.wav";
    tache.taille = taille;
    tache.projet = "p-1";
    session::Session session;
    session.jeton = essais_service::jeton_pour(3600);
    const auto issue = soutien::executer(envois::envoyer_en_morceaux(
        chemin, taille, static_cast<std::uint64_t>(etat.st_mtime), essai.appli, tache, session));
    ASSERT_FALSE(issue);
    EXPECT_EQ(issue.error(),
              envois::EchecEnvoi::abandon("Le site demande des morceaux de 1024 octets : refusé."));
    EXPECT_EQ(service.actions(), std::vector<std::string>{"ouvrir"});
}

} // namespace
} // namespace velk
