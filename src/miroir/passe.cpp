/*
 * Runs one mirror pass: a detached coroutine reads the service while the local folder is walked,
 * files the index knows with the same size and time are dropped, and the others are placed one by
 * one, then handed to upload jobs. The placement and mirror states sit behind asynchronous
 * mutexes, the error run and the table of upload lines behind ordinary ones. Once jobs may be
 * running, each return first waits for their ends, whether they were cancelled or left to finish.
 * The state on disk is written before the service's answer is used and again when the pass
 * completes.
 */
#include "miroir/passe.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <map>

#include "activites/activite.hpp"
#include "envois/envois_file.hpp"
#include "envois/etat_montee.hpp"
#include "etat/chemins.hpp"
#include "etat/journal.hpp"
#include "etat/registre.hpp"
#include "etat/temps.hpp"
#include "etat/texte.hpp"
#include "miroir/aides.hpp"
#include "miroir/dossiers_des_projets.hpp"
#include "miroir/journaux.hpp"
#include "miroir/lignes.hpp"
#include "miroir/placement.hpp"
#include "miroir/reprise.hpp"
#include "miroir/sous_dossier.hpp"
#include "miroir/versions_distantes.hpp"
#include "service/session.hpp"
#include "socle/canal.hpp"
#include "socle/faute.hpp"
#include "socle/horloge_asio.hpp"
#include "suivi/crochets_suivi.hpp"
#include "veille/reglages.hpp"

namespace velk::miroir {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

// The running jobs of a pass, each with the signal that cancels it; their ends are counted and
// their results dropped. The signals are emitted on the jobs' strand, where their slots are used.
class Jobs {
public:
    using Brin = asio::strand<asio::any_io_executor>;
    explicit Jobs(Brin brin) : brin_(std::move(brin)) {}
    // Only posts the cancellations and waits for nothing. Each posted handler holds its own
    // shared_ptr to its signal, so the signals outlive the map that is destroyed right after.
    ~Jobs() { annuler_tout(); }
    Jobs(const Jobs&) = delete;
    Jobs& operator=(const Jobs&) = delete;

    // The signal is registered before the job is spawned, so that the number sent at the job's end
    // finds its entry in signaux_. The default argument records the caller's line, which
    // fin_de_job uses for an escaped exception.
    void lancer(asio::awaitable<void> job,
                std::source_location lieu = std::source_location::current()) {
        const auto numero = prochain_++;
        auto signal = std::make_shared<asio::cancellation_signal>();
        signaux_.emplace(numero, signal);
        // The completion handler holds the channel and the signal by value: a job that ends after
        // this object is gone still has a live slot and somewhere to send its number.
        asio::co_spawn(
            brin_, std::move(job),
            asio::bind_cancellation_slot(
                signal->slot(), [fins = fins_, numero, signal, lieu](std::exception_ptr erreur) {
                    fin_de_job(erreur, lieu);
                    auto n = numero;
                    (void)fins.essayer_envoyer(n);
                }));
    }
    // A job that has ended still counts until attendre_un takes its number from the channel.
    std::size_t nombre() const { return signaux_.size(); }
    asio::awaitable<void> attendre_un() {
        // With no job registered, no number would ever arrive and the reception below would wait
        // for good.
        if (signaux_.empty()) {
            co_return;
        }
        auto fin = co_await fins_.recevoir();
        if (fin) {
            signaux_.erase(*fin);
        }
    }
    asio::awaitable<void> attendre_tout() {
        while (!signaux_.empty()) {
            co_await attendre_un();
        }
    }
    // The signals are emitted later, on the strand, because a cancellation signal is not
    // thread-safe. The entries stay in the map, so a caller that needs the jobs to be over must
    // still await attendre_tout.
    void annuler_tout() {
        for (const auto& [numero, signal] : signaux_) {
            asio::post(brin_, [signal] { signal->emit(asio::cancellation_type::all); });
        }
    }

private:
    Brin brin_;
    socle::Canal<std::size_t> fins_;
    // Only grows, so a late number can never erase the entry of a newer job.
    std::size_t prochain_ = 0;
    std::map<std::size_t, std::shared_ptr<asio::cancellation_signal>> signaux_;
};

// The lock is asynchronous because the pass keeps it across the awaits of placer_fichier, which
// changes etat between its calls to the service.
struct PlacementPartage {
    socle::MutexAsync verrou;
    EtatPlacement etat;
};

bool egal_ascii(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads as many characters of b as a has. The
    // casts matter too: std::tolower is undefined for a negative char, which a UTF-8 byte can be.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Compares each "/" component whole, whatever its case. For "A/fourre-tout/B", the first turn sees
// "A", the second starts at 2, finds the slash at 13 and matches. Starting past the last component
// ends the loop, so an empty path gives one empty component, then false.
bool dans_fourre_tout(std::string_view dossier) {
    std::size_t debut = 0;
    while (debut <= dossier.size()) {
        auto fin = dossier.find('/', debut);
        if (fin == std::string_view::npos) {
            fin = dossier.size();
        }
        if (egal_ascii(dossier.substr(debut, fin - debut), "Fourre-tout")) {
            return true;
        }
        debut = fin + 1;
    }
    return false;
}

// Reads the state again at each call, so a pause recorded during the pass is seen at the next
// check. No state counts as not paused. A pass that ends without failure also writes actif as
// false, so the flag alone does not tell a pause from a finished pass.
bool en_pause(app::Appli& appli, const std::string& org) {
    const auto etat = etat_de_l_activite(appli, org);
    return etat && !etat->actif;
}

// The root folders of a "my_folders" reply: an array, or an object's "folders" array.
std::vector<json> lignes_de_dossiers(const json& reponse) {
    // A pointer selects the array without copying the reply. A reply of another shape gives an
    // empty list, not an error.
    const json* liste = &reponse;
    if (reponse.is_object()) {
        const auto dossiers = reponse.find("folders");
        if (dossiers == reponse.end()) {
            return {};
        }
        liste = &*dossiers;
    }
    if (!liste->is_array()) {
        return {};
    }
    return {liste->begin(), liste->end()};
}

bool present_non_nul(const json& ligne, const char* cle) {
    const auto v = ligne.find(cle);
    return v != ligne.end() && !v->is_null();
}

// The upload-state line of the file after a placement: its project, and "en_cours" unless
// finished ("fini" once all its files are there without failure).
void ligne_placee(const std::string& cle, const std::string& projet) {
    auto& table = etat_montee::PASSE();
    const std::scoped_lock verrou(table.verrou);
    const auto l = table.lignes.find(cle);
    if (l == table.lignes.end()) {
        return;
    }
    auto& ligne = l->second;
    ligne.projet = projet;
    // Any state but "fini" becomes "en_cours", a paused or failed one included, and loses its
    // reason. The count is then looked at: 3 of 3 files up without failure gives "fini", while 3
    // of 3 with one failure stays "en_cours".
    if (ligne.etat != "fini") {
        ligne.etat = "en_cours";
        ligne.motif.reset();
    }
    if (ligne.montes >= ligne.fichiers && ligne.echecs == 0) {
        ligne.etat = "fini";
        ligne.motif.reset();
    }
    table.changees.insert(cle);
}

// Paused lines wait again once space has come back.
void lignes_reprises(std::string_view org) {
    auto& table = etat_montee::PASSE();
    const std::scoped_lock verrou(table.verrou);
    // The table is shared by the whole program and holds the lines of one activity at a time;
    // those of another one are left alone.
    if (table.org != org) {
        return;
    }
    for (auto& [cle, ligne] : table.lignes) {
        if (ligne.etat == "en_pause") {
            ligne.etat = "en_attente";
            ligne.motif.reset();
            table.changees.insert(cle);
        }
    }
}

// Settles the lines once no job runs any more. One left "en_cours" with 2 files up out of 5 goes
// back to "en_attente", with 5 out of 5 it becomes "fini". A waiting line whose files are all up
// is closed too, but only without failures.
void lignes_de_fin(std::string_view org) {
    auto& table = etat_montee::PASSE();
    const std::scoped_lock verrou(table.verrou);
    if (table.org != org) {
        return;
    }
    for (auto& [cle, ligne] : table.lignes) {
        if (ligne.etat == "en_cours") {
            ligne.etat = ligne.montes < ligne.fichiers ? "en_attente" : "fini";
            table.changees.insert(cle);
        } else if (ligne.etat == "en_attente" && ligne.montes >= ligne.fichiers &&
                   ligne.echecs == 0) {
            ligne.etat = "fini";
            table.changees.insert(cle);
        }
    }
}

// The pass's last line. "0 échecs" holds a failure marker: the line goes to the error report
// only when files failed.
void noter_fin(app::Appli& appli, const EtatMiroir& etat) {
    const auto ligne = fmt::format("miroir : passe finie, {} / {} fichiers, {} échecs",
                                   etat.fichiers_faits, etat.fichiers_total, etat.echecs);
    if (etat.echecs != 0) {
        journal::noter(appli, ligne);
    } else {
        journal::noter_hors_file(appli, ligne);
    }
}

Echec echec(std::string texte) {
    return Echec(std::move(texte));
}

// The only way to look inside an exception_ptr is to rethrow it. The pointer must not be null,
// which is why fin_de_job tests it first.
bool est_annulation(const std::exception_ptr& erreur) {
    try {
        std::rethrow_exception(erreur);
    } catch (const boost::system::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

// What every pass needs of the service, an idle one too: the session's context and the
// activity's live projects.
using LectureDuSite = Resultat<std::pair<ContexteRest, std::vector<json>>>;

// The activity is taken by value because this coroutine is spawned detached and must own its text.
// The live projects are the rows whose deleted_at is null; a failure of any step ends the reading
// with its error.
asio::awaitable<LectureDuSite> lire_le_site(app::Appli& appli, std::string org) {
    auto contexte = co_await contexte_rest(appli);
    if (!contexte) {
        co_return echec(std::move(contexte.error()));
    }
    // The activity comes from a state file: only a service identifier goes into a filter.
    auto filtre_org = filtre_egal(org);
    if (!filtre_org) {
        co_return echec(std::move(filtre_org.error()));
    }
    auto lecture_vivants = lire_table_entiere(
        *contexte, "projects",
        {{"select", "id,title,folder_id"}, {"org_id", *filtre_org}, {"deleted_at", "is.null"}});
    auto vivants = co_await std::move(lecture_vivants);
    if (!vivants) {
        co_return echec(std::move(vivants.error()));
    }
    co_return std::pair{std::move(*contexte), std::move(*vivants)};
}

} // namespace

void fin_de_job(std::exception_ptr erreur, const std::source_location& lieu) {
    // A job its pass stopped leaves no trace.
    if (erreur && !est_annulation(erreur)) {
        socle::signaler_panique(erreur, lieu);
    }
}

asio::awaitable<Resultat<void>> passe(app::Appli& appli, std::string org) {
    // --- Preparation ---
    auto lu = etat_de_l_activite(appli, org);
    if (!lu) {
        co_return echec("pas de miroir");
    }
    EtatMiroir etat = std::move(*lu);

    const std::string racine_texte = etat.racine;
    const fs::path racine(racine_texte);
    const auto suivi = activite::dossier_suivi(appli, org);
    // est_dans is asked both ways, so a followed folder that merely contains the mirror's root, or
    // lies under it, is refused as well.
    if (!suivi || !est_dans(suivi->string(), racine_texte) ||
        !est_dans(racine_texte, suivi->string())) {
        co_return echec(
            fmt::format("l'activité ne suit pas « {} » sur ce poste", chemins::texte_de(racine)));
    }
    // Lives in the coroutine's frame, so it is released on every way out, early returns and
    // exceptions included.
    const PasseEnCours en_cours(appli, org);

    // The service's reads go out while the folder is walked; their answers are taken where the
    // pass comes to use them.
    const socle::Canal<LectureDuSite> site(1);
    {
        // Named first: g++ 12 may destroy twice a temporary of an expression that awaits.
        auto executeur = co_await asio::this_coro::executor;
        auto lecture_du_site = lire_le_site(appli, org);
        // An exception is turned into a failed reading, so that the pass waiting on the channel
        // gets an answer in that case too. The channel is captured by value and has room for one
        // message: the answer can be left there before the pass comes to take it.
        auto remise = [site](std::exception_ptr erreur, LectureDuSite lecture) {
            if (erreur) {
                fin_de_job(erreur, std::source_location::current());
                lecture = echec("lecture du site interrompue");
            }
            (void)site.essayer_envoyer(lecture);
        };
        asio::co_spawn(executeur, std::move(lecture_du_site), std::move(remise));
    }

    // A project folder renamed or moved while nobody watched is relinked before the walk, so
    // that it does not go up as a new project.
    if (auto recherche = main::CROCHETS_SUIVI(appli).relier_dossiers_retrouves.appeler(
            appli, racine, std::nullopt)) {
        co_await std::move(*recherche);
    }
    const auto sous_racine = projets_sous_racine(appli, racine);
    auto parcours = parcourir(racine, sous_racine.projets, sous_racine.au_dessus);
    auto fichiers = trier_fichiers(appli, std::move(parcours.fichiers));

    // Taken now because the loop below moves files out of the list and the list is then cleared,
    // while these keys are still needed to count the projects by name.
    const auto cles = cles_des_lignes(fichiers);
    const auto index = index_faits(appli);
    ouvrir_lignes(org, entrees_de_montee(fichiers, index));

    const auto seuls_avant = etat.hors_projet.size();
    etat.hors_projet.clear();
    for (const auto& seul : parcours.hors_projet) {
        etat.hors_projet.push_back(texte::utf8_lossy(seul.string()));
    }
    // Logged only when the number changes and is not zero: going from 3 to 4 writes a line,
    // staying at 3 or falling to 0 does not.
    if (etat.hors_projet.size() != seuls_avant && !etat.hors_projet.empty()) {
        journal::noter(appli, fmt::format("miroir : {} fichier(s) seuls, sans session, en attente "
                                          "du bac « À ranger » (aucun projet créé)",
                                          etat.hors_projet.size()));
    }

    std::vector<FichierMiroir> restants;
    std::uint64_t octets_total = 0;
    std::uint64_t octets_restants = 0;
    for (auto& fichier : fichiers) {
        octets_total += fichier.taille;
        // A file is done only if both its size and its modification time match the index. A file
        // edited since its upload therefore comes back among the remaining ones.
        const auto fait = index.find(registre::cle_de(fichier.chemin));
        if (fait != index.end() && fait->second.first == fichier.taille &&
            fait->second.second == fichier.modifie) {
            continue;
        }
        octets_restants += fichier.taille;
        restants.push_back(std::move(fichier));
    }
    // Moving files out leaves their slots in the list, so its size is still the full count. With
    // 10 files of which 3 remain, 7 are recorded as done. This is why the list is cleared only
    // after these figures are saved.
    etat.fichiers_total = fichiers.size();
    etat.octets_total = octets_total;
    etat.fichiers_faits = fichiers.size() - restants.size();
    etat.octets_faits = octets_total - octets_restants;
    etat.arrete.reset();
    etat.echecs = 0;
    enregistrer_de_passe(appli, etat);
    journal::noter(appli, fmt::format("miroir : {} fichiers, {} octets ; déjà faits {} ; reste {}",
                                      etat.fichiers_total, etat.octets_total, etat.fichiers_faits,
                                      restants.size()));
    fichiers.clear();

    auto lu_du_site = co_await site.recevoir();
    // Two levels are tested: here the channel gave nothing at all, below the reading arrived but
    // had failed.
    if (!lu_du_site) {
        co_return echec("lecture du site interrompue");
    }
    if (!*lu_du_site) {
        co_return echec(std::move(lu_du_site->error()));
    }
    // Kept as a Resultat, so that a renewed session can be moved straight into it during the loop.
    Resultat<ContexteRest> contexte = std::move((*lu_du_site)->first);
    const auto vivants = std::move((*lu_du_site)->second);
    // Checked in the reading already: only a service identifier goes into a filter.
    auto filtre_org = filtre_egal(org);
    if (!filtre_org) {
        co_return echec(std::move(filtre_org.error()));
    }
    const auto projets_du_site = lignes_id_titre(vivants);
    // Before anything reads the links: a cut pass may have left a folder without its own.
    relier_crees_ici(appli, org, racine, projets_du_site);

    {
        const auto registre = registre::lire(appli);
        // Counts the lines by project name, whatever folder they stand in: the part after the
        // first "/" is the name, or the whole key without one. "A/Demo" and "B/Demo" give 2 under
        // the key of "Demo".
        std::unordered_map<std::string, std::uint64_t> comptes;
        for (const auto& cle : cles) {
            const auto barre = cle.find('/');
            ++comptes[texte::cle_nom(barre == std::string::npos ? cle : cle.substr(barre + 1))];
        }
        rattacher_projets(racine, *registre, projets_du_site, comptes);
    }

    if (restants.empty()) {
        // Nothing to place: the settings, the service's folders and the activity's kind serve
        // only placing, and an idle pass would wait for four readings it does not use.
        registre::appliquer_en_attente(appli);
        etat.actif = false;
        etat.maj = maintenant_texte();
        enregistrer_de_passe(appli, etat);
        noter_fin(appli, etat);
        lignes_de_fin(org);
        co_return Resultat<void>{};
    }
    // The per-project settings serve only placing (automatic import): read once there is some.
    (void)co_await reglages::lire_activite(appli, org);

    // Unlike the first reading, this one has no filter on deleted_at, so the folders of deleted
    // projects are known too. Only the first reading fills projets_vivants, which decides whether
    // a registry link may be reused.
    auto lecture_tous = lire_table_entiere(*contexte, "projects",
                                           {{"select", "id,folder_id"}, {"org_id", *filtre_org}});
    auto tous = co_await std::move(lecture_tous);
    if (!tous) {
        co_return echec(std::move(tous.error()));
    }
    ActivitePlacement activite;
    activite.org = org;
    for (const auto& p : projets_du_site) {
        activite.projets_vivants.insert(p.id);
    }
    activite.dossiers_des_projets = dossiers_des_projets(json(*tous));

    auto placement = std::make_shared<PlacementPartage>();
    auto lecture_organisation =
        lire_table(*contexte, "organizations", {{"select", "kind"}, {"id", *filtre_org}});
    auto organisation = co_await std::move(lecture_organisation);
    if (!organisation) {
        co_return echec(std::move(organisation.error()));
    }
    std::vector<json> racines;
    if (est_solo(*organisation)) {
        auto appel = rpc(*contexte, "my_folders", json::object());
        auto reponse = co_await std::move(appel);
        if (reponse) {
            racines = lignes_de_dossiers(*reponse);
        } else {
            // Without its root folders, a personal activity would get duplicates of them.
            placement->etat.sans_rangement = true;
        }
    } else {
        // Setting org also chooses how placer_fichier creates a missing root folder: through the
        // activity's own call when it is set, through the personal one otherwise.
        placement->etat.org = org;
        auto lecture = lire_table(*contexte, "project_folders",
                                  {{"select", "id,name,parent_id,deleted_at"},
                                   {"org_id", *filtre_org},
                                   {"parent_id", "is.null"},
                                   {"deleted_at", "is.null"},
                                   {"order", "created_at"}});
        auto lignes = co_await std::move(lecture);
        if (!lignes) {
            co_return echec(std::move(lignes.error()));
        }
        racines = std::move(*lignes);
    }
    for (const auto& ligne : racines) {
        // The personal reply was asked for without any filter, so nested and deleted folders are
        // dropped here. Both spellings of the parent's key are looked at.
        if (!ligne.is_object() || present_non_nul(ligne, "parent_id") ||
            present_non_nul(ligne, "parentId") || present_non_nul(ligne, "deleted_at")) {
            continue;
        }
        const auto id = ligne.find("id");
        const auto nom = ligne.find("name");
        if (id == ligne.end() || !id->is_string() || nom == ligne.end() || !nom->is_string()) {
            continue;
        }
        // try_emplace keeps the first folder of a given key. As the table reading is ordered by
        // created_at, the oldest one wins among folders of the same name.
        placement->etat.racines.try_emplace(cle_de_nom(nom->get<std::string>()),
                                            id->get<std::string>());
    }

    {
        // Finds the project names that stand in several local folders. Files of "Demo" under "A"
        // and under "B" give a set of two, so the name is kept as a homonym; ten files under "A"
        // alone give a set of one. Only files still to upload are looked at.
        std::unordered_map<std::string, std::unordered_set<std::string>> dossiers_par_nom;
        for (const auto& f : restants) {
            dossiers_par_nom[texte::cle_nom(f.projet)].insert(f.dossier);
        }
        for (auto& [cle, dossiers] : dossiers_par_nom) {
            if (dossiers.size() >= 2) {
                activite.homonymes.emplace(cle, std::move(dossiers));
            }
        }
    }

    auto partage = std::make_shared<EtatMiroirPartage>();
    // From here on the local etat is moved from: the state is read and written through partage,
    // which the jobs receive as well.
    partage->etat = std::move(etat);
    auto erreurs = std::make_shared<ErreursPartagees>();

    // --- The files ---
    Jobs jobs(asio::make_strand(co_await asio::this_coro::executor));
    std::uint64_t rendus = 0;
    // Stops the pass but lets the running uploads finish, then applies the registry entries they
    // may have left pending. No mutex of the pass may be held by the caller.
    const auto fin_sur = [&](std::string texte) -> asio::awaitable<Resultat<void>> {
        co_await jobs.attendre_tout();
        registre::appliquer_en_attente(appli);
        co_return echec(std::move(texte));
    };
    // A pause cancels the running uploads. Their ends are still awaited, because annuler_tout only
    // posts the signals.
    const auto pause = [&]() -> asio::awaitable<Resultat<void>> {
        jobs.annuler_tout();
        co_await jobs.attendre_tout();
        co_return echec("mis en pause");
    };

    for (auto& fichier : restants) {
        while (envois::SUSPENDUS.load()) {
            co_await socle::horloge::dormir(std::chrono::seconds(5));
        }
        if (en_pause(appli, org)) {
            co_return co_await pause();
        }
        std::string signature;
        bool trop = false;
        {
            // The values are copied out in a short block because this is an ordinary mutex: it
            // must be released by the thread that took it, and a coroutine may resume on another
            // one after an await. A run of 19 errors lets the file through, 20 stops the pass.
            const std::scoped_lock verrou(erreurs->verrou);
            trop = erreurs->erreurs.nombre >= ERREURS_DE_SUITE_MAX;
            signature = erreurs->erreurs.lisible;
        }
        if (trop) {
            auto phrase =
                fmt::format("{} erreurs de suite ({}) : montée en pause, elle reprendra seule",
                            ERREURS_DE_SUITE_MAX, signature);
            co_return co_await fin_sur(std::move(phrase));
        }
        // Renews the session before it runs out. With an expiry of 1000, it is renewed at 701 (299
        // left) but not at 700. The signed cast keeps an expiry already past negative instead of
        // wrapping to a huge value.
        if (contexte->expire - static_cast<std::int64_t>(temps::maintenant()) < 300) {
            auto nouveau = co_await contexte_rest(appli);
            if (!nouveau) {
                co_return co_await fin_sur(std::string(SESSION_EXPIREE));
            }
            contexte = std::move(nouveau);
        }

        if (fichier.nuage) {
            std::uint32_t attentes = 0;
            while (true) {
                // The margin comes on top of the file: one of 2,000,000,000 bytes waits for
                // 17,000,000,000 free.
                const auto seuil = fichier.taille + MARGE_PLACE;
                auto libre = chemins::place_libre();
                if (libre < seuil) {
                    // No upload of this pass is running while versions_distantes works, and the
                    // space is measured again after it, since the first figure is then out of
                    // date.
                    co_await jobs.attendre_tout();
                    rendus = co_await versions_distantes(appli, *contexte);
                    libre = chemins::place_libre();
                }
                if (libre >= seuil) {
                    if (attentes != 0) {
                        lignes_reprises(org);
                    }
                    break;
                }
                if (attentes == 0) {
                    lignes_en_pause(org, "place_mac");
                }
                // Written at waits 0, 10, 20 and so on. With a minute between two waits, that is a
                // line about every ten minutes.
                if (attentes % 10 == 0) {
                    journal::noter(appli, fmt::format("miroir : place basse ({} octets "
                                                      "disponibles), {} fichier(s) rendus au "
                                                      "nuage ; on attend",
                                                      libre, rendus));
                }
                ++attentes;
                if (en_pause(appli, org)) {
                    co_return co_await pause();
                }
                co_await socle::horloge::dormir(std::chrono::seconds(60));
            }
        }

        const auto cle = cle_de_ligne(fichier);
        std::optional<Emplacement> emplacement;
        {
            // The placement lock is taken first, then the mirror's. Both are held until the file
            // is placed, because placer_fichier works on references into the two states and
            // suspends at each call to the service.
            auto permis_placement = co_await placement->verrou.verrouiller();
            auto permis_miroir = co_await partage->verrou.verrouiller();
            // The folder is tested before the nature: a "piste" under "Fourre-tout" gives 3, not
            // 1.
            partage->etat.passe = dans_fourre_tout(fichier.dossier) ? 3
                                  : fichier.nature == "piste"       ? 1
                                                                    : 2;
            auto place = co_await placer_fichier(appli, *contexte, activite, placement->etat,
                                                 partage->etat, fichier);
            // A 401 refusal earns one new session and one more try. What the first try settled is
            // still in the placement state, so the second goes on from there.
            if (!place && session::est_refus_401(place.error())) {
                auto nouveau = co_await contexte_rest(appli);
                if (nouveau) {
                    contexte = std::move(nouveau);
                    place = co_await placer_fichier(appli, *contexte, activite, placement->etat,
                                                    partage->etat, fichier);
                }
                if (!nouveau || (!place && session::est_refus_401(place.error()))) {
                    // Both locks must be released before fin_sur, which waits for the jobs: one of
                    // them waiting for the mirror state would never end.
                    permis_miroir.liberer();
                    permis_placement.liberer();
                    co_return co_await fin_sur(std::string(SESSION_EXPIREE));
                }
            }
            if (!place) {
                ++partage->etat.echecs;
                journal::noter(appli, fmt::format("miroir : « {} » sauté ({})",
                                                  texte::utf8_lossy(fichier.chemin.string()),
                                                  place.error()));
                noter_echec(appli, fichier, place.error());
                {
                    const std::scoped_lock verrou(erreurs->verrou);
                    compter_erreur(erreurs->erreurs, place.error());
                }
                ligne_un_echec(cle);
                continue;
            }
            {
                const std::scoped_lock verrou(erreurs->verrou);
                // A file placed successfully ends the run, so only errors that follow each other
                // without a success between them can reach the limit.
                erreurs->erreurs.nombre = 0;
            }
            ligne_placee(cle, place->projet);
            emplacement = std::move(*place);
        }

        // Tested after the placing because the setting is looked up by the project's identifier,
        // which only the placing gives. The file then has its place on the service but no upload
        // job.
        if (!reglages::import_auto(emplacement->projet)) {
            continue;
        }
        // At the limit, the loop takes one end before it starts another job, so uploads never
        // exceed JOBS_DE_PASSE while placing goes on ahead of them by one file.
        while (jobs.nombre() >= JOBS_DE_PASSE) {
            co_await jobs.attendre_un();
        }
        jobs.lancer(envoyer_fichier(appli, fichier, std::move(*emplacement), partage, erreurs));
    }

    // --- The end ---
    co_await jobs.attendre_tout();
    registre::appliquer_en_attente(appli);
    {
        auto permis = co_await partage->verrou.verrouiller();
        auto& fin = partage->etat;
        // The activity stays active as long as files failed: 2 failures leave it true, none sets
        // it to false. The jobs have ended by now, so the count is final.
        fin.actif = fin.echecs != 0;
        fin.maj = maintenant_texte();
        enregistrer_de_passe(appli, fin);
        noter_fin(appli, fin);
        lignes_de_fin(org);
    }
    co_return Resultat<void>{};
}

} // namespace velk::miroir
