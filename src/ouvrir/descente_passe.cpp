// The download pass of an activity: the plan, then its folders, updates, new files and side
// copies, one file at a time.

#include "ouvrir/descente_passe.hpp"

#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "activites/activite.hpp"
#include "activites/descente_projet.hpp"
#include "activites/lecture_reprise.hpp"
#include "etat/chemins.hpp"
#include "etat/empreinte.hpp"
#include "etat/erreurs.hpp"
#include "etat/journal.hpp"
#include "etat/registre.hpp"
#include "miroir/aides.hpp"
#include "noyau/appli.hpp"
#include "ouvrir/descente.hpp"
#include "ouvrir/descente_plan.hpp"
#include "service/dossier.hpp"
#include "service/session.hpp"
#include "service/session_valide.hpp"
#include "socle/fichiers_plateforme.hpp"
#include "socle/horloge.hpp"
#include "socle/runtime.hpp"
#include "socle/systeme.hpp"
#include "suivi/crochets_suivi.hpp"
#include "suivi/suivi_mac_controle.hpp"
#include "veille/exports.hpp"
#include "veille/versions.hpp"

namespace velk::descente {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Free space that must remain once the file is down.
constexpr std::uint64_t PLANCHER = 15'000'000'000;
constexpr int ECHECS_D_AFFILEE = 3;
// Places taken one after another between a choice and the move: past this many, something
// answers "exists" for every name and the move is given up.
constexpr int PRISES_MAX = 100;

struct Crochet {
    std::mutex verrou;
    std::function<void(const fs::path&)> appel;
};
Crochet& crochet() {
    static Crochet c;
    return c;
}

void appeler_crochet(const fs::path& destination) {
    std::function<void(const fs::path&)> appel;
    {
        auto& c = crochet();
        std::lock_guard verrou(c.verrou);
        appel = c.appel;
    }
    if (appel) {
        appel(destination);
    }
}

bool place_suffisante(std::uint64_t taille) {
    const std::uint64_t besoin = taille > std::numeric_limits<std::uint64_t>::max() - PLANCHER
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : taille + PLANCHER;
    return chemins::place_libre() >= besoin;
}

bool existe_sans_suivre(const fs::path& chemin) {
    return plateforme::examiner(chemin, plateforme::Liens::non_suivis).has_value();
}

// The modification time (seconds, nanoseconds), links followed; none when the metadata cannot
// be read.
std::optional<std::pair<std::int64_t, std::uint32_t>> date_de(const fs::path& chemin) {
    const auto fiche = plateforme::examiner(chemin);
    if (!fiche) {
        return std::nullopt;
    }
    return std::pair{fiche->modifie, fiche->nanos};
}

bool memes_dates(const std::optional<std::pair<std::int64_t, std::uint32_t>>& a,
                 const std::optional<std::pair<std::int64_t, std::uint32_t>>& b) {
    if (!a || !b) {
        return !a && !b;
    }
    return *a == *b;
}

// What the registry learns of a written file, or the system's error on its metadata.
struct Ecrit {
    std::uint64_t modifie = 0;
    std::string empreinte;
};
std::expected<Ecrit, std::error_code> constater(const fs::path& chemin, std::uint64_t octets) {
    const auto fiche = plateforme::examiner(chemin);
    if (!fiche) {
        return std::unexpected(fiche.error());
    }
    Ecrit e;
    e.modifie = fiche->modifie > 0 ? static_cast<std::uint64_t>(fiche->modifie) : 0;
    e.empreinte = empreinte::calculer(chemin, octets).value_or("");
    return e;
}

// Moves the downloaded file to the side copy's place, or to the next free name beside it when
// that is taken (by an earlier side copy the user may have edited since, even one that appears
// meanwhile): a side copy never replaces anything. The path written, or the system's error.
std::expected<fs::path, std::error_code> poser_a_cote(const fs::path& temporaire,
                                                      const fs::path& copie) {
    std::error_code ignoree;
    fs::create_directories(copie.parent_path(), ignoree);
    for (int prises = 0; prises <= PRISES_MAX; ++prises) {
        auto cible = exports::chemin_libre(copie);
        const auto fait = plateforme::renommer_sans_remplacer(temporaire, cible);
        if (fait) {
            return cible;
        }
        if (fait.error() != std::errc::file_exists) {
            return std::unexpected(fait.error());
        }
    }
    return std::unexpected(std::make_error_code(std::errc::file_exists));
}

// Where a service file stands in the trees read for the plan.
struct Origine {
    std::string projet;
    std::int32_t version = 1;
};

// One pass from the files' step on: everything here runs after the hold is set.
class Execution {
public:
    Execution(app::Appli& appli, const PlanDescente& plan,
              std::unordered_map<std::string, Origine> origines)
        : appli_(appli), plan_(plan), origines_(std::move(origines)) {
        for (const auto* liste : {&plan_.a_mettre_a_jour, &plan_.a_ecrire, &plan_.conflits}) {
            for (const auto& fichier : *liste) {
                prevus_.insert(fichier.destination);
            }
        }
    }

    asio::awaitable<Resultat<ComptesDescente>> mener() {
        for (const auto& dossier : plan_.dossiers_a_creer) {
            std::error_code erreur;
            fs::create_directories(dossier, erreur);
            if (erreur) {
                co_return Echec(erreurs::disque(appli_, erreur));
            }
        }
        auto demande = main::session_valide(appli_, 30);
        auto session = co_await std::move(demande);
        if (!session) {
            co_return Echec(std::string("Connecte-toi dans la fenêtre VELK."));
        }
        session_ = std::move(*session);

        for (const auto& fichier : plan_.a_mettre_a_jour) {
            if (!place_suffisante(fichier.taille)) {
                co_return Echec(
                    std::string("moins de 15 Go libres : descente arrêtée, elle reprendra"));
            }
            auto etape = mettre_a_jour(fichier);
            if (auto issue = co_await std::move(etape); !issue) {
                co_return Echec(std::move(issue.error()));
            }
        }
        for (const auto* liste : {&plan_.a_ecrire, &plan_.conflits}) {
            const bool conflits = liste == &plan_.conflits;
            for (const auto& fichier : *liste) {
                if (!place_suffisante(fichier.taille)) {
                    co_return Echec(fmt::format("moins de 15 Go libres : descente arrêtée ({} "
                                                "fichier(s) écrits), elle reprendra",
                                                comptes_.fichiers));
                }
                if (existe_sans_suivre(fichier.destination)) {
                    continue; // nothing is overwritten
                }
                auto etape = ecrire(fichier, conflits);
                if (auto issue = co_await std::move(etape); !issue) {
                    co_return Echec(std::move(issue.error()));
                }
            }
        }

        registre::appliquer_en_attente(appli_);
        if (!refus_.empty()) {
            std::string liste;
            for (const auto& r : refus_) {
                liste += liste.empty() ? r : " ; " + r;
            }
            journal::noter(appli_, fmt::format("descente : {} fichier(s) refusé(s), réessayés au "
                                               "prochain passage : {}",
                                               refus_.size(), liste));
        }
        comptes_.dossiers = plan_.dossiers_a_creer.size();
        journal::noter(
            appli_, fmt::format("descente : {} dossier(s) créés, {} fichier(s) écrits, {} octets",
                                comptes_.dossiers, comptes_.fichiers, comptes_.octets));
        co_return comptes_;
    }

private:
    // A download that failed: listed, and the pass goes on unless it is the third in a row.
    Resultat<void> refuser(const FichierADescendre& fichier, std::string message) {
        refus_.push_back(fmt::format("« {} » ({})", fichier.destination.string(), message));
        if (++echecs_ >= ECHECS_D_AFFILEE) {
            return Echec(std::move(message));
        }
        return {};
    }

    asio::awaitable<Resultat<std::uint64_t>>
    telecharger(const FichierADescendre& fichier, fs::path vers, activite::ChoixPose choix = {}) {
        std::optional<std::string> empreinte;
        if (!fichier.empreinte.empty()) {
            empreinte = fichier.empreinte;
        }
        auto descente = telecharger_fichier(appli_, session_, fichier.fichier, std::move(vers),
                                            std::move(empreinte), std::move(choix));
        co_return co_await std::move(descente);
    }

    // The conflict names of one pass share one time stamp.
    const std::string& horodatage() {
        if (horodatage_.empty()) {
            horodatage_ = activite::horodatage_conflit(socle::horloge::mur());
        }
        return horodatage_;
    }

    // A new file's place, looked at again once its last byte is down: a file that appeared
    // there meanwhile is the user's, so the download takes the next free conflict name beside
    // it, never a place another file of the plan is to take. `posee` receives the place chosen.
    activite::ChoixPose choix_nouveau(fs::path destination, std::shared_ptr<fs::path> posee) {
        return [this, destination = std::move(destination),
                posee = std::move(posee)](int prises) -> Resultat<activite::Pose> {
            activite::Pose pose{destination, false};
            if (prises > 0 || existe_sans_suivre(destination)) {
                if (prises > PRISES_MAX) {
                    return Echec(
                        erreurs::disque(appli_, std::make_error_code(std::errc::file_exists)));
                }
                pose.chemin = activite::place_en_conflit(
                    destination, horodatage(),
                    [this](const fs::path& p) { return prevus_.contains(p); });
            }
            *posee = pose.chemin;
            return pose;
        };
    }

    // Records the written file; its metadata that cannot be read stops the pass.
    asio::awaitable<Resultat<void>> noter(const fs::path& chemin, const FichierADescendre& fichier,
                                          std::uint32_t version, std::uint64_t octets) {
        auto tache = socle::bloquant([chemin, octets] { return constater(chemin, octets); });
        auto ecrit = co_await std::move(tache);
        if (!ecrit) {
            co_return Echec(erreurs::disque(appli_, ecrit.error()));
        }
        const auto origine = origines_.find(fichier.fichier);
        registre::noter_fichier(appli_, chemin, fichier.fichier,
                                origine != origines_.end() ? origine->second.projet : "", version,
                                std::move(ecrit->empreinte), octets, ecrit->modifie, "site");
        ++comptes_.fichiers;
        comptes_.octets += octets;
        co_return Resultat<void>{};
    }

    std::uint32_t version_de(const std::string& fichier) const {
        const auto origine = origines_.find(fichier);
        return origine != origines_.end()
                   ? static_cast<std::uint32_t>(std::max(origine->second.version, 0))
                   : 1;
    }

    asio::awaitable<Resultat<void>> mettre_a_jour(const FichierADescendre& fichier) {
        fs::path temporaire = fichier.destination;
        temporaire += ".velknouveau";
        const auto avant = date_de(fichier.destination);
        auto descente = telecharger(fichier, temporaire);
        const auto octets = co_await std::move(descente);
        if (!octets) {
            co_return refuser(fichier, octets.error());
        }
        echecs_ = 0;
        appeler_crochet(fichier.destination);
        const auto apres = date_de(fichier.destination);
        fs::path ecrit;
        std::uint32_t version = 1;
        if (memes_dates(avant, apres)) {
            // A file listed for update, unchanged during its download: the one rename of the
            // pass that replaces.
            std::error_code erreur;
            fs::rename(temporaire, fichier.destination, erreur);
            if (erreur) {
                co_return Echec(erreurs::disque(appli_, erreur));
            }
            ecrit = fichier.destination;
            version = version_de(fichier.fichier);
        } else {
            // The user wrote to the file meanwhile: the service's version goes beside it.
            auto copie = poser_a_cote(
                temporaire, versions::chemin_copie(fichier.destination, "nouvelle version"));
            if (!copie) {
                co_return Echec(erreurs::disque(appli_, copie.error()));
            }
            ecrit = std::move(*copie);
            journal::noter(appli_, fmt::format("descente : « {} » modifié pendant la descente, "
                                               "version du site posée à côté",
                                               fichier.destination.string()));
        }
        auto note = noter(ecrit, fichier, version, *octets);
        co_return co_await std::move(note);
    }

    asio::awaitable<Resultat<void>> ecrire(const FichierADescendre& fichier, bool conflit) {
        auto posee = std::make_shared<fs::path>(fichier.destination);
        auto descente =
            telecharger(fichier, fichier.destination, choix_nouveau(fichier.destination, posee));
        const auto octets = co_await std::move(descente);
        if (!octets) {
            co_return refuser(fichier, octets.error());
        }
        echecs_ = 0;
        appeler_crochet(fichier.destination);
        const bool a_cote = *posee != fichier.destination;
        if (a_cote) {
            journal::noter(appli_, fmt::format("descente : « {} » apparu pendant la descente, "
                                               "version du site posée à côté en « {} »",
                                               fichier.destination.string(), posee->string()));
        }
        // A side copy is not the planned file: it keeps version 1, so that nothing takes it for
        // the service's current one.
        const std::uint32_t version = conflit || a_cote ? 1 : version_de(fichier.fichier);
        auto note = noter(*posee, fichier, version, *octets);
        co_return co_await std::move(note);
    }

    app::Appli& appli_;
    const PlanDescente& plan_;
    std::unordered_map<std::string, Origine> origines_;
    session::Session session_;
    ComptesDescente comptes_;
    std::vector<std::string> refus_;
    int echecs_ = 0;
    std::set<fs::path> prevus_; // every destination of the plan
    std::string horodatage_;
};

// The closing steps, on every way out once the hold is set.
class Cloture {
public:
    explicit Cloture(app::Appli& appli) : appli_(appli) {}
    ~Cloture() {
        registre::appliquer_en_attente(appli_);
        suivi_mac::reporter_controle(false);
    }
    Cloture(const Cloture&) = delete;
    Cloture& operator=(const Cloture&) = delete;

private:
    app::Appli& appli_;
};

} // namespace

void apres_telechargement_pour_essai(std::function<void(const fs::path&)> appel) {
    auto& c = crochet();
    std::lock_guard verrou(c.verrou);
    c.appel = std::move(appel);
}

asio::awaitable<Resultat<ComptesDescente>>
descendre(app::Appli& appli, std::string activite, fs::path suivi,
          std::optional<std::vector<std::string>> projets) {
    DESCENTES_EN_COURS.fetch_add(1);
    struct Fin {
        ~Fin() { DESCENTES_EN_COURS.fetch_sub(1); }
    } fin;
    // A project folder renamed or moved here while nobody watched is found again by its files
    // and relinked, so that nothing of it comes down a second time under the old name.
    {
        std::optional<std::string> seul;
        if (projets && projets->size() == 1) {
            seul = projets->front();
        }
        if (auto recherche = main::CROCHETS_SUIVI(appli).relier_dossiers_retrouves.appeler(
                appli, suivi, std::move(seul))) {
            co_await std::move(*recherche);
        } else {
            journal::noter(appli, "descente : dossiers déplacés non cherchés, le programme "
                                  "n'est pas prêt");
        }
    }
    // Folders that already hold a project's files are linked first, so that nothing of them
    // comes down a second time; the pass does without when adoption cannot run now.
    if (auto adoption =
            main::CROCHETS_SUIVI(appli).adopter.appeler(appli, activite, suivi, projets)) {
        if (auto adoptes = co_await std::move(*adoption); !adoptes) {
            journal::noter(appli,
                           fmt::format("descente : adoption reportée ({})", adoptes.error()));
        }
    } else {
        journal::noter(appli, "descente : adoption reportée (le programme n'est pas prêt)");
    }
    auto demande_acces = dossier::session_et_cle(appli, "La descente reprendra");
    auto acces = co_await std::move(demande_acces);
    if (!acces) {
        co_return Echec(std::move(acces.error()));
    }
    auto lecture_dossiers = lire_dossiers_projets(appli, *acces);
    auto dossiers = co_await std::move(lecture_dossiers);
    if (!dossiers) {
        co_return Echec(std::move(dossiers.error()));
    }
    auto lecture_projets = lire_projets_activite(appli, *acces, activite, std::move(*dossiers));
    auto lignes = co_await std::move(lecture_projets);
    if (!lignes) {
        co_return Echec(std::move(lignes.error()));
    }
    // New folders go where the tidying places projects, so that placing one never makes a
    // tidying to propose; without the site's tree, the plan's own places hold.
    std::optional<rangement::ArbreSite> arbre_site;
    if (auto chargement = main::CROCHETS_SUIVI(appli).charger_arbre_site.appeler(appli, activite)) {
        if (auto lu = co_await std::move(*chargement)) {
            arbre_site = std::move(*lu);
        }
    }
    std::unordered_set<std::string> retenus;
    if (projets) {
        retenus.insert(projets->begin(), projets->end());
    }
    std::vector<ProjetADescendre> a_placer;
    ArbreDistant arbre;
    for (const auto& ligne : *lignes) {
        if (projets && !retenus.contains(ligne.id)) {
            continue;
        }
        auto lecture = arbres_distants(appli, *acces, ligne.id);
        auto lu = co_await std::move(lecture);
        if (!lu) {
            co_return Echec(std::move(lu.error()));
        }
        arbre.insert(arbre.end(), std::make_move_iterator(lu->begin()),
                     std::make_move_iterator(lu->end()));
        ProjetADescendre a_descendre{ligne.id, ligne.title, ligne.dossier};
        if (arbre_site) {
            a_descendre.place = activite::chemin_dossier_site(*arbre_site, ligne.id);
        }
        a_placer.push_back(std::move(a_descendre));
    }

    const auto registre = registre::lire(appli);
    std::unordered_set<std::string> presents;
    for (const auto& [chemin, fichier] : miroir::liens_faits(appli)) {
        if (existe_sans_suivre(chemin)) {
            presents.insert(fichier);
        }
    }
    // A service file the registry records on this computer is here, or the user removed it
    // here: that deletion is on its way to the site, or held by the deletion breaker, and the
    // pass must not undo it. Nor is a project whose files are recorded here placed a second
    // time (its folder renamed or moved meanwhile).
    for (const auto& [chemin, fiche] : registre->fichiers) {
        if (!fiche.fichier.empty()) {
            presents.insert(fiche.fichier);
        }
    }
    const auto plan = planifier(suivi, a_placer, arbre, registre->projets,
                                recherches_reelles(registre), presents, "nouvelle version");

    journal::noter(appli,
                   fmt::format("descente{} : {} dossier(s) à créer, {} fichier(s) à écrire, {} à "
                               "mettre à jour, {} conflit(s) posé(s) à côté",
                               projets ? fmt::format(" de {} projet(s)", projets->size()) : "",
                               plan.dossiers_a_creer.size(), plan.a_ecrire.size(),
                               plan.a_mettre_a_jour.size(), plan.conflits.size()));
    for (const auto& [dossier, projet] : plan.projets_places) {
        registre::lier_dossier(appli, dossier, projet);
    }

    std::unordered_map<std::string, Origine> origines;
    for (const auto& f : arbre) {
        origines.try_emplace(f.id, Origine{f.projet, f.version});
    }
    Resultat<ComptesDescente> issue;
    {
        suivi_mac::reporter_controle(true);
        const Cloture cloture(appli);
        Execution execution(appli, plan, std::move(origines));
        auto menee = execution.mener();
        issue = co_await std::move(menee);
    }
    // A project just placed may show others out of place: the user is asked, never waited for.
    if (issue && !plan.projets_places.empty()) {
        if (auto proposition =
                main::CROCHETS_SUIVI(appli).proposer_rangement.appeler(appli, activite, suivi)) {
            if (auto propose = co_await std::move(*proposition); !propose) {
                journal::noter(appli,
                               fmt::format("descente : rangement reporté ({})", propose.error()));
            }
        }
    }
    co_return issue;
}

} // namespace velk::descente
