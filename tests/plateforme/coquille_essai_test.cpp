/*
 * Exercises CoquilleEssai, a shell driven by the test itself: requests, commands, navigations,
 * menu clicks and second launches are injected, then the answers and the recorded state are read
 * back. Each test builds its own shell, so nothing carries over from one to the next. Handlers
 * mostly run inside the injecting call, on the test's thread; a second launch waits for
 * traiter_taches(), and a menu click is handled by the running loop. Scripted answers and failures
 * are set before the call that consumes them, except for a held dialog. Where a call blocks, it
 * gets its own thread, and what that thread writes is read after join().
 */
#include "plateforme/essai/coquille_essai.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "interface/configuration.hpp"
#include "soutien/dossier_temporaire.hpp"

namespace velk::plateforme::essai {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets the label and the page only; the other settings keep their defaults, and a test that needs
// more changes the returned object before creating the window.
ReglagesFenetre fenetre(std::string etiquette, Page page) {
    ReglagesFenetre r;
    r.etiquette = std::move(etiquette);
    r.page = std::move(page);
    return r;
}

// A wait of zero seconds polls the future: it neither blocks nor consumes the value, so get() can
// still be called afterwards.
template <class T> bool pret(std::future<T>& f) {
    return f.wait_for(0s) == std::future_status::ready;
}

TEST(CoquilleEssai, LesRequetesDuSchemaSontRepondues) {
    CoquilleEssai coquille;
    // The copies kept here hold the requests open after the handler has returned; without them
    // both requests would end unanswered at once.
    std::vector<Repondeur> gardes;
    std::vector<RequeteSchema> recues;
    coquille.sur_schema("velk-bureau", [&](RequeteSchema q, Repondeur r) {
        recues.push_back(q);
        gardes.push_back(r);
    });
    auto lente = coquille.injecter_requete({"POST",
                                            "velk-bureau://localhost/lent",
                                            {{"Origin", "https://velk.fr"}},
                                            "{}",
                                            "principale"});
    // The scheme was registered in lower case, so this request reaches the handler only if schemes
    // are compared without regard to case. The header lookup below checks the same for names:
    // "Origin" is found as "origin".
    auto rapide = coquille.injecter_requete({"GET", "VELK-BUREAU://localhost/peint", {}, "", ""});
    ASSERT_EQ(gardes.size(), 2u);
    ASSERT_NE(recues[0].entete("origin"), nullptr);
    EXPECT_EQ(*recues[0].entete("origin"), "https://velk.fr");

    // Answered later, from another thread, the second first.
    std::thread([r = gardes[1]] { r.repondre({204, {}, ""}); }).join();
    // The answering thread has been joined, so the answer must already be there without waiting.
    // The slow request stays pending, which shows that answers need not follow the order of the
    // requests.
    ASSERT_TRUE(pret(rapide));
    EXPECT_FALSE(pret(lente));
    EXPECT_EQ(rapide.get()->statut, 204);
    EXPECT_TRUE(gardes[0].repondre({200, {{"Content-Type", "application/json"}}, "{\"ok\":true}"}));
    EXPECT_FALSE(gardes[0].repondre({500, {}, ""})); // single use
    EXPECT_EQ(lente.get()->corps, "{\"ok\":true}");

    // A request its handler lets go of ends unanswered; so does one no handler serves.
    auto perdue = coquille.injecter_requete({"GET", "velk-bureau://localhost/x", {}, "", ""});
    // Clearing the vector destroys the last copy of the unanswered responder. That is what
    // completes the future with no value; as long as a copy lived, the get() below would block.
    gardes.clear();
    EXPECT_EQ(perdue.get(), std::nullopt);
    EXPECT_EQ(coquille.injecter_requete({"GET", "autre://x", {}, "", ""}).get(), std::nullopt);
}

TEST(CoquilleEssai, LesDialoguesPrennentLesReponsesDansLOrdre) {
    CoquilleEssai coquille;
    // Answers form a queue: 1, then an empty one. The three identical calls below therefore
    // receive 1, empty, and empty again once the queue has run out.
    coquille.repondre_message({1});
    coquille.repondre_message({});
    const Message m{"Affichage bloqué",
                    "…",
                    GenreMessage::avertissement,
                    {"Réessayer", "Réinitialiser l'affichage", "Ouvrir dans le navigateur"}};
    EXPECT_EQ(attendre_message(coquille, m), ReponseMessage{1});
    EXPECT_EQ(attendre_message(coquille, m), ReponseMessage{});
    EXPECT_EQ(attendre_message(coquille, m), ReponseMessage{}); // nothing scripted: closed
    // Each dialog shown is recorded, including the one that found no scripted answer, hence three
    // entries for two answers.
    ASSERT_EQ(coquille.dialogues().size(), 3u);
    EXPECT_EQ(coquille.dialogues()[0].message.boutons.at(2), "Ouvrir dans le navigateur");

    // A choice can be a plain path or an address. chemin_local() turns a file address into a path
    // and decodes it, so "b%20c.wav" becomes "b c.wav"; an sftp address has no local path and
    // gives nullopt.
    coquille.repondre_fichiers(std::vector<CheminChoisi>{fs::path("/home/u/a.wav"),
                                                         AdresseChoisie{"file:///home/u/b%20c.wav"},
                                                         AdresseChoisie{"sftp://serveur/d.wav"}});
    auto fichiers =
        attendre_fichiers(coquille, {"Quels fichiers déposer dans VELK ?", true, {}, {}});
    ASSERT_TRUE(fichiers);
    ASSERT_EQ(fichiers->size(), 3u);
    EXPECT_EQ(chemin_local((*fichiers)[1]), fs::path("/home/u/b c.wav"));
    EXPECT_EQ(chemin_local((*fichiers)[2]), std::nullopt);
    // The scripted files were consumed by the previous dialog and no folder was scripted, so this
    // one ends without a choice.
    EXPECT_EQ(attendre_dossier(coquille, {"Quel dossier importer dans VELK ?", {}}), std::nullopt);
}

TEST(CoquilleEssai, UnDialogueRetenuAttendLaReponseDuTest) {
    // The first option is the window state file, not used here. The second makes a dialog with no
    // scripted answer wait, where the previous test got an empty answer at once.
    CoquilleEssai coquille({}, OptionsEssai{std::nullopt, true});
    std::optional<ReponseMessage> recue;
    // attendre_message() blocks its caller until the answer comes, so it needs a thread of its own
    // while the test plays the user.
    std::thread gardien([&] {
        recue = attendre_message(coquille, {"Affichage bloqué", "", {}, {"OK"}});
    });
    // The dialog opens at an unknown moment on the other thread. The test polls every millisecond,
    // and the limit of 5 s ends the loop if no dialog ever appears.
    const auto limite = std::chrono::steady_clock::now() + 5s;
    while (coquille.dialogues_en_attente() == 0 && std::chrono::steady_clock::now() < limite) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(coquille.dialogues_en_attente(), 1u);
    coquille.repondre_message({0});
    // The join also makes reading recue valid without a lock: the other thread's write is complete
    // once it returns.
    gardien.join();
    EXPECT_EQ(recue, ReponseMessage{0});
    EXPECT_EQ(coquille.dialogues_en_attente(), 0u);
}

TEST(CoquilleEssai, LesCommandesNeViennentQueDesPagesDuProgramme) {
    CoquilleEssai coquille;
    ASSERT_TRUE(coquille.creer_fenetre(fenetre("envois", Page::interne("index.html"))));
    ASSERT_TRUE(
        coquille.creer_fenetre(fenetre("principale", Page::externe("https://velk.fr/app"))));
    std::vector<Invocation> vues;
    // The first function handles commands, the second decides which ones may reach it. A command
    // refused by the second is rejected with the ACL message and the handler never sees it.
    coquille.sur_commande(
        [&](Invocation i, RepondeurCommande r) {
            vues.push_back(i);
            if (i.commande == "file") {
                r.resoudre("[]");
            } else if (i.commande == "refuse") {
                r.rejeter("Le Mac n'a pas accepté le changement.");
            }
        },
        [](const Invocation& i) { return i.commande != "interdite"; });

    EXPECT_EQ(coquille.injecter_commande("envois", "file").get(), ReponseCommande("[]"));
    EXPECT_EQ(coquille.injecter_commande("envois", "refuse").get(),
              ReponseCommande(std::unexpected("Le Mac n'a pas accepté le changement.")));
    // The handler neither resolves nor rejects this command. Its responder is dropped on return,
    // and the page gets an error rather than a promise left pending.
    EXPECT_EQ(coquille.injecter_commande("envois", "muette").get(),
              ReponseCommande(std::unexpected("Command muette gave no answer")));
    EXPECT_EQ(coquille.injecter_commande("envois", "interdite").get(),
              ReponseCommande(std::unexpected("Command interdite not allowed by ACL")));
    // The site's window, and a local window that was sent elsewhere, never reach the handler.
    EXPECT_EQ(coquille.injecter_commande("principale", "file").get(),
              ReponseCommande(std::unexpected("Command file not allowed by ACL")));
    ASSERT_TRUE(coquille.naviguer("envois", "velk-interface://localhost.evil.example/index.html"));
    EXPECT_EQ(coquille.injecter_commande("envois", "file").get(),
              ReponseCommande(std::unexpected("Command file not allowed by ACL")));
    // Of the six commands injected, only "file", "refuse" and "muette" from the internal page were
    // handled; the other three were stopped before the handler.
    ASSERT_EQ(vues.size(), 3u);
    EXPECT_EQ(vues[0].fenetre, "envois");
    EXPECT_EQ(vues[0].adresse_page, "velk-interface://localhost/index.html");
}

TEST(CoquilleEssai, LOrigineDuSitePasseAvantTousLesScriptsDesPages) {
    for (const std::string origine : {"https://velk.fr", ""}) {
        SCOPED_TRACE(origine);
        ReglagesCoquille reglages;
        reglages.origine_site = origine;
        CoquilleEssai coquille(reglages);
        auto r = fenetre("envois", Page::interne("index.html"));
        r.scripts_initiaux = {"window.a = 1;", "window.b = 2;"};
        ASSERT_TRUE(coquille.creer_fenetre(r));

        // The expected order is the site script, the scripts common to all pages, then the
        // window's own in the order given. With an empty origin the site script is left out and
        // the rest keeps its order.
        std::vector<std::string> attendus;
        if (!origine.empty()) {
            attendus.push_back(configuration::script_site(origine));
        }
        for (const auto& s : configuration::scripts_page_globale()) {
            attendus.emplace_back(s.texte);
        }
        attendus.insert(attendus.end(), {"window.a = 1;", "window.b = 2;"});
        EXPECT_EQ(coquille.fenetre("envois")->scripts_document, attendus);
    }
}

TEST(CoquilleEssai, FenetresNavigationEtFermeture) {
    CoquilleEssai coquille;
    auto reglages = fenetre("principale", Page::interne("ouverture.html"));
    std::vector<std::string> charges;
    // The guard accepts site addresses only, yet the window opens on an internal page: it is
    // consulted for later navigations, not for the page given at creation.
    reglages.sur_navigation = [](const std::string& a) {
        return a.starts_with("https://velk.fr/");
    };
    reglages.sur_chargement = [&](const ChargementPage& c) {
        if (c.etape == ChargementPage::Etape::fin) {
            charges.push_back(c.adresse);
        }
    };
    ASSERT_TRUE(coquille.creer_fenetre(reglages));
    EXPECT_FALSE(coquille.creer_fenetre(reglages)); // one window per label
    EXPECT_EQ(coquille.adresse_courante("principale").value(),
              "velk-interface://localhost/ouverture.html");

    EXPECT_TRUE(coquille.injecter_navigation("principale", "https://velk.fr/app"));
    EXPECT_FALSE(coquille.injecter_navigation("principale", "https://ailleurs.example/"));
    // The refused navigation changes nothing: the address stays the last accepted one, and no end
    // of loading is reported for the other.
    EXPECT_EQ(coquille.adresse_courante("principale").value(), "https://velk.fr/app");
    EXPECT_EQ(charges, std::vector<std::string>{"https://velk.fr/app"});

    // A close guard keeps the window, hidden by its handler; without it the window goes and,
    // being the last one, the shell asks to exit with code 0.
    bool garder = true;
    // The handler receives the event by reference and refuses the close by setting a field in it.
    // It also reads garder by reference, so changing the variable later is enough to let the
    // window go.
    ASSERT_TRUE(coquille.sur_evenement_fenetre("principale", [&](EvenementFenetre& e) {
        if (e.genre == GenreEvenementFenetre::fermeture_demandee && garder) {
            e.refuser_fermeture = true;
            (void)coquille.cacher(e.fenetre);
        }
    }));
    // fermer() succeeds even when the guard keeps the window: the result says that the request was
    // made, not that the window is gone. Check fenetre_existe() for that.
    ASSERT_TRUE(coquille.fermer("principale"));
    ASSERT_TRUE(coquille.fenetre_existe("principale"));
    EXPECT_FALSE(coquille.est_visible("principale").value());
    EXPECT_TRUE(coquille.sorties_demandees().empty());
    garder = false;
    ASSERT_TRUE(coquille.fermer("principale"));
    EXPECT_FALSE(coquille.fenetre_existe("principale"));
    EXPECT_EQ(coquille.sorties_demandees(), std::vector<int>{0});
    EXPECT_FALSE(coquille.montrer("principale"));
}

TEST(CoquilleEssai, EvenementsLiensProfondsEtSecondeInstance) {
    // The first list is the launch's arguments, program name included; the second is the schemes
    // whose links are recognised. The link after the program name becomes a starting link.
    CoquilleEssai coquille({{"velk-bureau", "velk-bureau://auth?code=1"}, {"velk-bureau"}, {}});
    EXPECT_EQ(coquille.liens_de_depart(),
              std::optional(std::vector<std::string>{"velk-bureau://auth?code=1"}));
    std::vector<std::string> recus;
    const auto ecoute = coquille.ecouter(std::string(EVENEMENT_LIEN_PROFOND),
                                         [&](const std::string& c) { recus.push_back(c); });

    // Only a launch with exactly one argument that reads as a link of the scheme.
    EXPECT_TRUE(coquille.transmettre_liens({"velk-bureau", "VELK-BUREAU://auth?code=2"}));
    EXPECT_FALSE(coquille.transmettre_liens({"velk-bureau", "velk-bureau://a", "b"}));
    EXPECT_FALSE(coquille.transmettre_liens({"velk-bureau", "/home/u/son.wav"}));
    // The payload is a JSON array of links. The link keeps its original case, although its scheme
    // was matched without regard to case.
    EXPECT_EQ(recus, std::vector<std::string>{R"(["VELK-BUREAU://auth?code=2"])"});
    coquille.oublier(ecoute);
    ASSERT_TRUE(coquille.emettre("file-changee", R"({"n":1})"));
    // After oublier() the listener is no longer called, so the count stays at 1, while the shell
    // still records the emission in evenements().
    EXPECT_EQ(recus.size(), 1u);
    EXPECT_EQ(coquille.evenements().back(),
              (EvenementEmis{std::nullopt, "file-changee", R"({"n":1})"}));
    coquille.echouer("emettre", "vue fermée");
    EXPECT_FALSE(coquille.emettre("file-changee", "{}"));

    // A second launch reaches its handler on the loop, even one that came before it existed.
    std::vector<Lancement> lancements;
    coquille.seconde_instance({{"velk-bureau"}, "/tmp"});
    coquille.sur_seconde_instance([&](const Lancement& l) { lancements.push_back(l); });
    // Registering the handler does not call it on the spot: the earlier launch stays queued until
    // traiter_taches() runs the loop's tasks.
    EXPECT_TRUE(lancements.empty());
    coquille.traiter_taches();
    EXPECT_EQ(lancements, (std::vector<Lancement>{{{"velk-bureau"}, "/tmp"}}));
}

TEST(CoquilleEssai, LaBoucleTourneJusquALaSortieEtSignaleLesEvenements) {
    CoquilleEssai coquille;
    std::vector<std::pair<GenreEvenementExecution, std::optional<int>>> vus;
    coquille.sur_execution([&](const EvenementExecution& e) { vus.emplace_back(e.genre, e.code); });
    std::thread::id fil_menu;
    std::promise<void> prete;
    FinExecution fin;
    // executer() keeps its thread until the exit, so the loop runs here and the test drives it
    // from outside.
    std::thread boucle([&] {
        fin = coquille.executer([&]() -> Resultat<void> {
            ReglagesBarre barre;
            barre.id = "velk";
            barre.menu = {EntreeMenu::element("quitter", "Quitter VELK")};
            barre.sur_menu = [&](const std::string& id) {
                fil_menu = std::this_thread::get_id();
                if (id == "quitter") {
                    coquille.quitter(0);
                }
            };
            auto r = coquille.creer_barre(barre);
            // Signalled only after creer_barre() has returned, so that the injected click finds a
            // bar to act on.
            prete.set_value();
            return r;
        });
    });
    ASSERT_EQ(prete.get_future().wait_for(5s), std::future_status::ready);
    // The identifier is taken before join(): a joined std::thread no longer names a thread, and
    // the comparison with fil_menu would fail.
    const auto fil_boucle = boucle.get_id();
    coquille.injecter_menu("velk", "quitter"); // waits for the loop to handle it
    boucle.join();
    EXPECT_EQ(fin.code, 0);
    EXPECT_FALSE(fin.relancer);
    EXPECT_EQ(fil_menu, fil_boucle);
    using G = GenreEvenementExecution;
    // quitter(0) gives two events, the request to exit and then the exit, both with code 0; the
    // first event, pret, carries no code.
    EXPECT_EQ(vus,
              (decltype(vus){{G::pret, std::nullopt}, {G::sortie_demandee, 0}, {G::sortie, 0}}));

    CoquilleEssai echec;
    auto f =
        echec.executer([]() -> Resultat<void> { return Echec("fenêtre principale non créée"); });
    // When the preparation returns a failure, executer() comes back by itself with code 101 and
    // the message, without any call to quitter(). That is why no second thread is needed here.
    EXPECT_EQ(f.code, 101);
    EXPECT_EQ(f.echec_preparation, "fenêtre principale non créée");
}

TEST(CoquilleEssai, MenuDeLaBarreEtEntreesCachees) {
    CoquilleEssai coquille;
    ReglagesBarre barre;
    barre.id = "velk";
    barre.infobulle = "VELK";
    barre.menu = {EntreeMenu::element("etat-synchro", "Synchro : …"), EntreeMenu::separateur(),
                  EntreeMenu::case_a_cocher("rendus-feu", "Rendus automatiques", true)};
    barre.menu[2].visible = false;
    // A scripted failure serves once: the first creer_barre() fails, and the same call with the
    // same settings then succeeds.
    coquille.echouer("creer_barre", "pas d'icône");
    EXPECT_FALSE(coquille.creer_barre(barre));
    ASSERT_TRUE(coquille.creer_barre(barre));

    // An empty field means "leave as is". Only the check mark changes here, so the entry hidden
    // before creation must stay hidden.
    ASSERT_TRUE(
        coquille.modifier_entree("velk", "rendus-feu", {std::nullopt, std::nullopt, false}));
    EXPECT_FALSE(coquille.entree("velk", "rendus-feu")->coche);
    EXPECT_FALSE(coquille.entree("velk", "rendus-feu")->visible);
    ASSERT_TRUE(coquille.modifier_entree("velk", "etat-synchro", {"Synchro : à jour", {}, {}}));
    EXPECT_EQ(coquille.entree("velk", "etat-synchro")->texte, "Synchro : à jour");
    EXPECT_FALSE(coquille.modifier_entree("velk", "", {"x", {}, {}})); // separators have no id
    ASSERT_TRUE(coquille.regler_infobulle("velk", "Synchro : à jour"));
    EXPECT_EQ(coquille.barre("velk")->infobulle, "Synchro : à jour");
}

TEST(CoquilleEssai, LEtatDesFenetresEstGardeEtRendu) {
    soutien::DossierTemporaire tmp;
    const auto fichier = tmp / ".window-state.json";
    CoquilleEssai coquille({}, OptionsEssai{fichier, false});
    auto principale = fenetre("principale", Page::interne("ouverture.html"));
    principale.taille = Taille{1280, 820};
    principale.garder_etat = true;
    auto envois = fenetre("envois", Page::interne("index.html"));
    envois.taille = Taille{520, 620};
    ASSERT_TRUE(coquille.creer_fenetre(principale));
    ASSERT_TRUE(coquille.creer_fenetre(envois));
    // Destroying a window is what writes its state to the file. No position was given, so the
    // saved one stays empty beside 1280 by 820.
    ASSERT_TRUE(coquille.detruire("principale"));
    ASSERT_TRUE(coquille.detruire("envois"));
    const auto etats = lire_etats_fenetres(fichier);
    ASSERT_EQ(etats.size(), 1u); // only the window whose state is kept
    EXPECT_EQ(etats.at("principale"), (EtatFenetre{1280, 820, {}, {}, false}));

    // The stored size differs from the requested one on purpose: finding a width of 1000 rather
    // than 1280 shows that the saved state wins over the settings.
    ASSERT_TRUE(enregistrer_etat_fenetre(fichier, "principale", {1000, 700, 10, 20, false}));
    principale.taille = Taille{1280, 820};
    ASSERT_TRUE(coquille.creer_fenetre(principale));
    EXPECT_EQ(coquille.fenetre("principale")->etat_restaure,
              (EtatFenetre{1000, 700, 10, 20, false}));
    EXPECT_EQ(coquille.fenetre("principale")->reglages.taille->largeur, 1000);
}

TEST(CoquilleEssai, LesCookiesSuiventLesReglesDeDomaine) {
    CoquilleEssai coquille;
    ASSERT_TRUE(coquille.creer_fenetre(fenetre("principale", Page::externe("https://velk.fr/"))));
    coquille.ajouter_cookie({"sb-ref-auth-token", "jeton", "velk.fr", "/", {}, true, false, {}});
    coquille.ajouter_cookie({"large", "1", ".velk.fr", "/", {}, false, false, {}});
    coquille.ajouter_cookie({"autre", "2", "app.velk.fr", "/auth", {}, false, false, {}});
    auto tous = attendre_cookies(coquille, "principale", std::nullopt);
    ASSERT_TRUE(tous);
    EXPECT_EQ(tous->size(), 3u);
    // Over http the secure cookie is held back, and "autre" belongs to another host, which leaves
    // "large".
    auto site = attendre_cookies(coquille, "principale", "http://velk.fr/app");
    ASSERT_TRUE(site);
    ASSERT_EQ(site->size(), 1u); // the secure one needs https
    EXPECT_EQ(site->at(0).nom, "large");
    auto rappel = attendre_cookies(coquille, "principale", "https://app.velk.fr/auth/callback");
    ASSERT_TRUE(rappel);
    // "large" has a leading dot and so covers subdomains; "autre" matches the host, and its path
    // /auth contains /auth/callback. The token cookie is set for velk.fr without a dot and is not
    // sent to app.velk.fr, even over https.
    EXPECT_EQ(rappel->size(), 2u);
    // An unknown window is a failure, not an empty list of cookies.
    EXPECT_FALSE(attendre_cookies(coquille, "absente", std::nullopt));
}

} // namespace
} // namespace velk::plateforme::essai
