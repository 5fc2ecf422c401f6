/*
 * Checks the thin layer over the system's file and thread calls: examining a path, reading and
 * writing through a Descripteur, listing a folder through a LectureDossier, copying content with
 * dates, and naming threads. An Ouverture value says how a file is opened, and failures come back
 * as the system's error codes, which the tests compare exactly. Several tests do an operation in
 * two ways, by path and by descriptor or by value and into a kept entry, and require the same
 * answer. The standard error test changes state of the whole process and puts it back at the end.
 */
#include "socle/systeme.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "soutien/dossier_temporaire.hpp"

namespace fs = std::filesystem;
using velk::plateforme::Descripteur;
using velk::plateforme::examiner;
using velk::plateforme::LectureDossier;
using velk::plateforme::Liens;
using velk::plateforme::Nature;
using velk::plateforme::Ouverture;
using velk::soutien::DossierTemporaire;

namespace {

// Without exclusif an existing file is opened as it is, with its content kept; with it, an
// existing name is an error.
Ouverture creation(bool exclusif = false) {
    Ouverture o;
    o.acces = Ouverture::Acces::lecture_ecriture;
    o.creer = true;
    o.exclusif = exclusif;
    return o;
}

} // namespace

TEST(SystemeFichiers, UneFicheDitCeQuEstLeCheminAvecOuSansSuivreLesLiens) {
    DossierTemporaire d;
    const auto f = d.ecrire("a.wav", "12345");
    fs::create_directory(d / "dossier");
    fs::create_symlink(f, d / "lien");
    fs::create_symlink(d / "absent", d / "lien-casse");

    struct Cas {
        const char* nom;
        Liens liens;
        std::optional<Nature> nature; // nothing: the path is not there
    };
    // The dangling link is the telling case: it exists when links are not followed and is missing
    // when they are.
    const Cas cas[] = {
        {"a.wav", Liens::suivis, Nature::fichier},
        {"dossier", Liens::suivis, Nature::dossier},
        {"lien", Liens::suivis, Nature::fichier},
        {"lien", Liens::non_suivis, Nature::lien},
        {"lien-casse", Liens::non_suivis, Nature::lien},
        {"lien-casse", Liens::suivis, std::nullopt},
        {"absent", Liens::non_suivis, std::nullopt},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        const auto fiche = examiner(d / c.nom, c.liens);
        // Ends the round here, since a missing path has no record to look into.
        if (!c.nature) {
            ASSERT_FALSE(fiche);
            EXPECT_EQ(fiche.error(), std::errc::no_such_file_or_directory);
            continue;
        }
        ASSERT_TRUE(fiche) << fiche.error().message();
        EXPECT_EQ(fiche->nature, *c.nature);
    }
    const auto fichier = examiner(f);
    ASSERT_TRUE(fichier);
    EXPECT_EQ(fichier->taille, 5u);
    // The value holds the permission bits alone, without the file type that the system packs into
    // the same number.
    EXPECT_EQ(fichier->droits, static_cast<std::uint32_t>(fs::status(f).permissions()));
    // Links are followed by default, so the link and its target count as one file.
    EXPECT_TRUE(fichier->meme_fichier(*examiner(d / "lien")));
    // Under a file, a path is not there either.
    EXPECT_EQ(examiner(f / "x").error(), std::errc::not_a_directory);
}

TEST(SystemeFichiers, UnDescripteurLitEcritAUnePositionTronqueEtSynchronise) {
    DossierTemporaire d;
    auto fd = Descripteur::ouvrir(d / "f", creation(true));
    ASSERT_TRUE(fd) << fd.error().message();
    ASSERT_TRUE(fd->ecrire("bonjour le monde"));
    ASSERT_TRUE(fd->ecrire_a(0, "B", 1));
    char tampon[32] = {};
    // The 16 bytes written leave 8 after offset 8, although 32 are asked for: a short read at the
    // end of the file is a success and the count tells how much of the buffer is valid.
    auto n = fd->lire_a(8, tampon, sizeof tampon);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(tampon, *n), "le monde");
    ASSERT_TRUE(fd->aller(0));
    n = fd->lire(tampon, 7);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(tampon, *n), "Bonjour");
    // The argument is a distance back from the end, and the result is the new position: 16 - 5 =
    // 11.
    EXPECT_EQ(*fd->aller_depuis_fin(5), 11u);
    ASSERT_TRUE(fd->tronquer(7));
    ASSERT_TRUE(fd->synchroniser());
    EXPECT_EQ(fd->examiner()->taille, 7u);
    ASSERT_TRUE(fd->changer_droits(0640));
    // The date is set after the last write, because a later write would replace it with the
    // current time. Seconds and nanoseconds are given separately.
    ASSERT_TRUE(fd->dater(1'000'000'000, 5));
    const auto fiche = examiner(d / "f");
    EXPECT_EQ(fiche->droits, 0640u);
    EXPECT_EQ(fiche->modifie, 1'000'000'000);
    EXPECT_EQ(fiche->nanos, 5u);
    // A second descriptor outlives the first.
    auto double_ = fd->dupliquer();
    ASSERT_TRUE(double_);
    ASSERT_TRUE(fd->fermer());
    EXPECT_FALSE(fd->ouvert());
    n = double_->lire_a(0, tampon, sizeof tampon);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(tampon, *n), "Bonjour");
    EXPECT_EQ(DossierTemporaire::lire(d / "f"), "Bonjour");
}

TEST(SystemeFichiers, LesOuverturesRefusentCeQuOnLeurInterdit) {
    DossierTemporaire d;
    const auto f = d.ecrire("f", "x");
    fs::create_symlink(f, d / "lien");

    EXPECT_EQ(Descripteur::ouvrir(f, creation(true)).error(), std::errc::file_exists);
    // Exclusive creation does not follow the link: the name is taken, whatever it points to.
    EXPECT_EQ(Descripteur::ouvrir(d / "lien", creation(true)).error(), std::errc::file_exists);
    Ouverture sans_lien;
    // With this flag a link at the end of the path is refused, and the system reports it with the
    // code for too many links.
    sans_lien.sans_lien = true;
    EXPECT_EQ(Descripteur::ouvrir(d / "lien", sans_lien).error(),
              std::errc::too_many_symbolic_link_levels);
    Ouverture dossier;
    dossier.dossier = true;
    EXPECT_EQ(Descripteur::ouvrir(f, dossier).error(), std::errc::not_a_directory);
    // The default opening does not create the file.
    EXPECT_EQ(Descripteur::ouvrir(d / "absent").error(), std::errc::no_such_file_or_directory);
    // A new file gets the asked permissions (the umask aside), 0600 unless told.
    ASSERT_TRUE(Descripteur::ouvrir(d / "neuf", creation(true)));
    // No group or other bits are asked for, so the usual umask has nothing to take away and the
    // value can be compared exactly.
    EXPECT_EQ(examiner(d / "neuf")->droits, 0600u);
    // Appending writes at the end whatever the position.
    Ouverture ajout;
    ajout.acces = Ouverture::Acces::ecriture;
    ajout.ajout = true;
    auto fd = Descripteur::ouvrir(f, ajout);
    ASSERT_TRUE(fd);
    // Moving to the start succeeds but has no effect on the write: in append mode the system puts
    // each write at the end, so "x" becomes "xyz" and not "yz".
    ASSERT_TRUE(fd->aller(0));
    ASSERT_TRUE(fd->ecrire("yz"));
    EXPECT_EQ(DossierTemporaire::lire(f), "xyz");
}

TEST(SystemeFichiers, UneLectureDeDossierDonneChaqueNomParSesOctets) {
    DossierTemporaire d;
    // Linux file names are plain bytes, so the name must come back unchanged and not be converted
    // or dropped.
    const std::string latin1 = "caf\xe9.wav"; // not UTF-8
    d.ecrire(latin1, "a");
    // The two names differ only by case and must both be listed, which needs a case-sensitive file
    // system.
    d.ecrire("A.wav", "b");
    d.ecrire("a.wav", "c");
    fs::create_directory(d / "sous");
    d.ecrire("sous/dedans", "d");
    fs::create_symlink(d / "sous", d / "vers-sous");

    auto liste = LectureDossier::ouvrir(d.chemin());
    ASSERT_TRUE(liste) << liste.error().message();
    std::map<std::string, Nature> vus;
    while (auto e = liste->suivante()) {
        // Examined relative to the open folder and without following links, so the link to a
        // folder is reported as a link.
        const auto fiche = liste->examiner(e->nom, Liens::non_suivis);
        ASSERT_TRUE(fiche) << e->nom;
        // The listing may leave the kind out, as some file systems do not store it with the name;
        // when it is given, it must agree with the full examination.
        if (e->nature) {
            EXPECT_EQ(*e->nature, fiche->nature) << e->nom;
        }
        vus.emplace(e->nom, fiche->nature);
    }
    // The loop ends both at the last entry and on a failure, so this check is what tells a
    // complete listing from a broken one.
    EXPECT_FALSE(liste->erreur());
    // Sorted in a map because the system lists names in no promised order. The exact comparison
    // also shows that "." and ".." are left out.
    const std::map<std::string, Nature> attendus{{latin1, Nature::fichier},
                                                 {"A.wav", Nature::fichier},
                                                 {"a.wav", Nature::fichier},
                                                 {"sous", Nature::dossier},
                                                 {"vers-sous", Nature::lien}};
    EXPECT_EQ(vus, attendus);

    // By name through the open folder: a file, a sub-folder, never a link to one.
    auto fd = liste->ouvrir(latin1);
    ASSERT_TRUE(fd);
    char c = 0;
    EXPECT_EQ(*fd->lire(&c, 1), 1u);
    EXPECT_EQ(c, 'a');
    auto sous = liste->lister("sous");
    ASSERT_TRUE(sous);
    auto e = sous->suivante();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->nom, "dedans");
    EXPECT_FALSE(sous->suivante());
    // Listing a link is refused, so a walk down the tree cannot leave it or run in circles through
    // links.
    EXPECT_FALSE(liste->lister("vers-sous"));
    EXPECT_EQ(LectureDossier::ouvrir(d / "absent").error(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(LectureDossier::ouvrir(d / "A.wav").error(), std::errc::not_a_directory);
    ASSERT_TRUE(velk::plateforme::synchroniser_dossier(d.chemin()));
}

TEST(SystemeFichiers, UneCopieDonneLaSuiteDuContenuEtLesDatesDeLaSource) {
    DossierTemporaire d;
    // More than one step of the copy, and an odd end.
    std::string contenu((std::size_t{1} << 20) * 2 + 17, '\0');
    for (std::size_t i = 0; i < contenu.size(); ++i) {
        contenu[i] = static_cast<char>('a' + i % 23);
    }
    const auto source = d.ecrire("source.wav", contenu);
    {
        auto fd = Descripteur::ouvrir(source, creation());
        // A date far in the past with an uneven nanosecond part: a copy that kept its own date, or
        // dropped the fraction, would be noticed.
        ASSERT_TRUE(fd->dater(1'000'000'000, 123'456'789));
    }
    // Within one file system, and to another where the system has one at hand (a memory file
    // system): there the kernel refuses to copy and the buffer takes over.
    std::vector<fs::path> cibles{d / "cible.wav"};
    std::error_code ignoree;
    if (fs::is_directory("/dev/shm", ignoree)) {
        // The name is built from that of the temporary folder, so the tests do not need a fixed
        // name in this shared place.
        cibles.push_back(fs::path("/dev/shm") / ("velk-copie-" + d.chemin().filename().string()));
    }
    for (const auto& chemin : cibles) {
        SCOPED_TRACE(chemin.string());
        auto entree = Descripteur::ouvrir(source);
        ASSERT_TRUE(entree);
        // The copy starts at the current position of the source, so the first 5 bytes must be
        // missing from the target.
        ASSERT_TRUE(entree->aller(5));
        auto sortie = Descripteur::ouvrir(chemin, creation(true));
        // Only the extra target may be skipped; failing to create the first one is a real failure.
        if (!sortie && chemin != cibles.front()) {
            continue; // no room there: the first case stands alone
        }
        ASSERT_TRUE(sortie) << sortie.error().message();
        // The size given is 1000 while 2097164 bytes remain, and all of them must be copied: the
        // number is an expectation, not a limit. This is what happens when a file grows after it
        // was measured.
        const auto copie = velk::plateforme::copier_contenu_et_dates(*entree, *sortie, 1000);
        ASSERT_TRUE(copie) << copie.error().message();
        // Closing comes first, so the dates checked below are those that remain once the file is
        // finished.
        ASSERT_TRUE(sortie->fermer());
        const std::string copiee = DossierTemporaire::lire(chemin);
        // Compared as a condition so that a failure prints the size and not two megabytes of text.
        EXPECT_TRUE(copiee == contenu.substr(5)) << copiee.size();
        const auto fiche = examiner(chemin);
        ASSERT_TRUE(fiche);
        EXPECT_EQ(fiche->modifie, 1'000'000'000);
        EXPECT_EQ(fiche->nanos, 123'456'789u);
        // The second target lies outside the temporary folder and has to be removed by hand.
        fs::remove(chemin, ignoree);
    }
    // A target opened for reading only: the system's refusal, told as it is.
    auto entree = Descripteur::ouvrir(source);
    auto lecture_seule = Descripteur::ouvrir(source);
    const auto refus =
        velk::plateforme::copier_contenu_et_dates(*entree, *lecture_seule, contenu.size());
    ASSERT_FALSE(refus);
    EXPECT_EQ(refus.error(), std::errc::bad_file_descriptor);
}

TEST(SystemeFichiers, UneLectureDeDossierDansUneEntreeGardeeRemplaceChaqueNom) {
    DossierTemporaire d;
    const std::string long_nom(200, 'n');
    const std::vector<std::string> noms{"a", long_nom, "moyen-de-vingt-octets", "b", "c.wav"};
    for (const auto& nom : noms) {
        d.ecrire(nom, "x");
    }
    fs::create_directory(d / "sous");

    // A first pass, with a new entry for each name, serves as the reference for the second.
    std::map<std::string, std::optional<Nature>> par_valeur;
    auto premiere = LectureDossier::ouvrir(d.chemin());
    ASSERT_TRUE(premiere);
    while (auto e = premiere->suivante()) {
        par_valeur.emplace(e->nom, e->nature);
    }
    // One entry through the whole listing: a short name after a long one is the short name.
    std::map<std::string, std::optional<Nature>> gardee;
    auto seconde = LectureDossier::ouvrir(d.chemin());
    ASSERT_TRUE(seconde);
    // The same object is refilled on every call, which spares an allocation per name but means
    // that the earlier name is lost unless copied, as emplace does below.
    velk::plateforme::EntreeDossier entree;
    while (seconde->suivante(entree)) {
        gardee.emplace(entree.nom, entree.nature);
    }
    EXPECT_FALSE(seconde->erreur());
    // Asking again after the end gives false again and does not restart the listing.
    EXPECT_FALSE(seconde->suivante(entree));
    // The kinds are compared as well as the names, so a kind left over from the previous entry
    // would show.
    EXPECT_EQ(gardee, par_valeur);
    // The five files and the folder "sous" make 6, which also shows that no name was seen twice
    // under a damaged form.
    EXPECT_EQ(gardee.size(), noms.size() + 1);
    EXPECT_TRUE(gardee.contains(long_nom));
    EXPECT_TRUE(gardee.contains("sous"));
}

TEST(SystemeFichiers, UnCheminEnTexteSExamineCommeUnChemin) {
    DossierTemporaire d;
    const auto f = d.ecrire("a.wav", "12345");
    fs::create_symlink(d / "absent", d / "lien-casse");
    const std::string fichier = f.string();
    const std::string casse = (d / "lien-casse").string();

    const auto fiche = velk::plateforme::examiner_texte(fichier);
    ASSERT_TRUE(fiche);
    EXPECT_EQ(fiche->taille, 5u);
    EXPECT_TRUE(fiche->meme_fichier(*examiner(f)));
    EXPECT_EQ(velk::plateforme::examiner_texte(casse, Liens::non_suivis)->nature, Nature::lien);
    // Links are followed by default, as with the path version, so the dangling link counts as
    // missing.
    EXPECT_EQ(velk::plateforme::examiner_texte(casse).error(),
              std::errc::no_such_file_or_directory);
    EXPECT_EQ(velk::plateforme::examiner_texte(fichier + "/x").error(), std::errc::not_a_directory);
}

TEST(SystemeFichiers, LErreurStandardFermeeNArretePasLeProgramme) {
    // The default action, as a program started from a desktop session has it.
    const auto avant = std::signal(SIGPIPE, SIG_DFL);
    // Keeps the real standard error, since dup2 below replaces it and closes the one in place.
    const int sauve = ::dup(STDERR_FILENO);
    ASSERT_GE(sauve, 0);
    std::array<int, 2> tuyau{};

    // An open pipe gets the whole text.
    ASSERT_EQ(::pipe(tuyau.data()), 0);
    ::dup2(tuyau[1], STDERR_FILENO);
    // Nobody is reading yet, but the text is far smaller than the pipe's buffer, so the write does
    // not block.
    velk::plateforme::ecrire_erreur_standard_sans_signal("ligne entière\n");
    ::dup2(sauve, STDERR_FILENO);
    ::close(tuyau[1]);
    std::array<char, 64> lu{};
    // Both writing ends are closed by now, so this read cannot wait for ever even if nothing was
    // written.
    const ssize_t n = ::read(tuyau[0], lu.data(), lu.size());
    ::close(tuyau[0]);
    // A failed read gives -1, which as an unsigned length would be enormous; it is turned into an
    // empty string.
    EXPECT_EQ(std::string(lu.data(), n > 0 ? static_cast<std::size_t>(n) : 0), "ligne entière\n");

    // Nobody at the other end: the write stops, no signal is left waiting, the mask is as it
    // was.
    ASSERT_EQ(::pipe(tuyau.data()), 0);
    ::close(tuyau[0]);
    ::dup2(tuyau[1], STDERR_FILENO);
    // With the reading end closed, the system answers a write with an error and a SIGPIPE.
    velk::plateforme::ecrire_erreur_standard_sans_signal("personne n'écoute\n");
    ::dup2(sauve, STDERR_FILENO);
    ::close(sauve);
    ::close(tuyau[1]);
    sigset_t attente;
    sigemptyset(&attente);
    // Standard error is already restored, so failures from here on can be printed. A signal held
    // back and left pending would strike later, as soon as it was unblocked.
    sigpending(&attente);
    EXPECT_EQ(sigismember(&attente, SIGPIPE), 0);
    sigset_t masque;
    // With a null second argument the call changes nothing and only reads the current mask.
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &masque), 0);
    EXPECT_EQ(sigismember(&masque, SIGPIPE), 0);
    std::signal(SIGPIPE, avant);
}

TEST(SystemeFils, UnFilPorteLesQuinzePremiersOctetsDeSonNom) {
    // Linux keeps 16 bytes including the final zero. The short name passes whole, and the long one
    // is cut to "velk-un-nom-bie" where the system call alone would refuse it.
    for (const std::string nom : {"velk-court", "velk-un-nom-bien-trop-long"}) {
        std::string vu;
        // Named in a thread of its own so that the test runner keeps its name. The join before the
        // comparison makes reading vu well ordered.
        std::thread fil([&] {
            velk::plateforme::nommer_fil_courant(nom);
            std::array<char, 64> lu{};
            ASSERT_EQ(pthread_getname_np(pthread_self(), lu.data(), lu.size()), 0);
            vu = lu.data();
        });
        fil.join();
        EXPECT_EQ(vu, nom.substr(0, 15));
    }
}

TEST(SystemeFichiers, UneEcritureEnUnAppelVaAuBoutDuFichierOuvertEnAjout) {
    DossierTemporaire d;
    {
        // Closed at the end of the block, so the text is in place before the file is opened again
        // for appending.
        auto f = Descripteur::ouvrir(d / "j", creation());
        ASSERT_TRUE(f);
        ASSERT_TRUE(f->ecrire("premier\n"));
    }
    Ouverture ajout;
    ajout.acces = Ouverture::Acces::lecture_ecriture;
    ajout.ajout = true;
    auto fd = Descripteur::ouvrir(d / "j", ajout);
    ASSERT_TRUE(fd) << fd.error().message();
    ASSERT_TRUE(fd->aller(0));
    // The count is returned because a single write may take less than it was given; here it must
    // be all 7 bytes. As the file is open for appending, the move to 0 just before does not
    // matter.
    const auto n = velk::plateforme::ecrire_en_un_appel(*fd, "second\n");
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, 7u);
    char lu[32] = {};
    // Reads from an explicit offset, so the position left by the write plays no part.
    const auto l = fd->lire_a(0, lu, sizeof lu);
    ASSERT_TRUE(l);
    EXPECT_EQ(std::string(lu, *l), "premier\nsecond\n");

    // A file opened for reading refuses the write with the system's code.
    auto lecture = Descripteur::ouvrir(d / "j");
    ASSERT_TRUE(lecture);
    const auto refus = velk::plateforme::ecrire_en_un_appel(*lecture, "x");
    ASSERT_FALSE(refus);
    EXPECT_EQ(refus.error(), std::errc::bad_file_descriptor);
}

TEST(SystemeFichiers, LeNomDuFilEstCeluiQueLeSystemeGarde) {
    std::string vu;
    // The name is set through the system's own call, so reading it back is checked independently
    // of nommer_fil_courant.
    std::thread fil([&] {
        ::pthread_setname_np(::pthread_self(), "velk-essai");
        vu = velk::plateforme::nom_du_fil();
    });
    fil.join();
    EXPECT_EQ(vu, "velk-essai");
}
