// Sending a project of an activity up: the files chosen from its tree, deposited one after
// another under their path locks, each recorded in the registry and the imports table, with the
// progress events of the pages.

#include "activites/montee.hpp"

#include <limits>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "etat/chemins.hpp"
#include "etat/empreinte.hpp"
#include "etat/journal.hpp"
#include "etat/registre.hpp"
#include "noyau/appli.hpp"
#include "plateforme/coquille.hpp"
#include "service/dossier.hpp"
#include "service/session_valide.hpp"
#include "socle/runtime.hpp"
#include "veille/importation_etat.hpp"

namespace velk::activite {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Does nothing when the application has no shell. Bytes that are not UTF-8, which a file name may
// hold, are replaced in the text instead of making `dump` throw, and the result of the shell's
// call is dropped, so a lost event does not fail a deposit.
void emettre(app::Appli& appli, std::string_view nom, const Json& charge) {
    if (appli.a_une_coquille()) {
        (void)appli.coquille().emettre(nom,
                                       charge.dump(-1, ' ', false, Json::error_handler_t::replace));
    }
}

// A non-negative integer of the reply that fits the registry's version, else 1.
std::uint32_t version_de(const Json& reponse) {
    if (!reponse.is_object()) {
        return 1;
    }
    const auto it = reponse.find("version");
    if (it == reponse.end()) {
        return 1;
    }
    // Both branches check the range before narrowing: 4294967296 gives 1, where a bare cast would
    // wrap to 0. The signed branch below serves values stored as signed integers, and a negative
    // one falls through to 1.
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        return v <= std::numeric_limits<std::uint32_t>::max() ? static_cast<std::uint32_t>(v) : 1;
    }
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
        const auto v = it->get<std::int64_t>();
        return v <= std::numeric_limits<std::uint32_t>::max() ? static_cast<std::uint32_t>(v) : 1;
    }
    return 1;
}

std::optional<std::string> identifiant_de(const Json& reponse) {
    if (!reponse.is_object()) {
        return std::nullopt;
    }
    const auto it = reponse.find("fileId");
    // An empty identifier counts as none, so `monter_un` cannot record a path under a service file
    // named "".
    if (it == reponse.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

// The fingerprint the reply gives for the content the service now holds; "" when it gives none.
std::string empreinte_gardee(const Json& reponse) {
    if (!reponse.is_object()) {
        return {};
    }
    const auto sha = reponse.find("sha256");
    return sha != reponse.end() && sha->is_string() ? sha->get<std::string>() : std::string();
}

// The service holds what was read before the deposit (its fingerprint is checked before): when
// its record gives a size, the size read then; and the file's size and last write, to the
// nanosecond, are those read before. The deposit refuses a file that changes between its
// fingerprint and the end of its transfer, so a file left untouched across the whole deposit is
// the one the record describes.
bool reste_tel_quel(const Json& reponse, std::uint64_t taille,
                    const std::optional<depot::TailleDate>& avant,
                    const std::optional<depot::TailleDate>& apres) {
    // Since `avant` must hold a value, the equality with `apres` also means that the second
    // reading succeeded. The last test catches a file that changed size between the reading of
    // `taille` and that of `avant`.
    if (!reponse.is_object() || !avant || apres != avant || avant->first != taille) {
        return false;
    }
    const auto octets = reponse.find("octets");
    if (octets != reponse.end()) {
        const bool positif = octets->is_number_unsigned() ||
                             (octets->is_number_integer() && octets->get<std::int64_t>() >= 0);
        // Only a non-negative integer can contradict the size: for 1000 bytes read, "octets": 900
        // gives false, while a missing, negative or textual value is ignored.
        if (positif && octets->get<std::uint64_t>() != taille) {
            return false;
        }
    }
    return true;
}

// The name relative to the project's folder, "/" between components; the file's own name when
// the project has no folder or the file does not lie in it.
std::string nom_relatif(const fs::path& chemin, const std::optional<std::string>& dossier,
                        const std::string& nom) {
    // The folder itself is excluded because its path relative to itself would be ".". With the
    // folder /a/P, the file /a/P/Stems/k.wav gives "Stems/k.wav".
    if (!dossier || !chemins::commence_par(chemin, fs::path(*dossier)) ||
        chemins::meme_chemin(chemin, fs::path(*dossier))) {
        return nom;
    }
    return chemin.lexically_relative(fs::path(*dossier)).generic_string();
}

// The state of one run, shared by `monter_projet` and each `monter_un`. `fait` and `total` feed
// the progress events, `bilan` is the final reply, and `copie` is a working copy of the registry
// that reaches the real one only through the merge at the end of the run.
struct Course {
    BilanMontee bilan;
    std::int32_t fait = 0;
    std::uint64_t total = 0;
    registre::Registre copie;
};

// Deposits one file: lock, wait for its writer, measure, fingerprint, send, compare fingerprints,
// then record. Everything but `appli` is taken by value, so it lives in the coroutine's frame
// across the suspensions; `appli` must outlive the run.
asio::awaitable<Resultat<void>> monter_un(app::Appli& appli, std::string projet,
                                          std::optional<std::string> dossier, FichierAMonter choisi,
                                          std::shared_ptr<Course> suivi) {
    Course& course = *suivi;
    const fs::path chemin(choisi.chemin);
    // `garde` stays alive until the coroutine returns, so the measures, the transfer and the
    // updates of its fields all happen under this path's lock.
    auto prise = depot::verrou_chemin(chemin);
    auto garde = co_await std::move(prise);

    auto attente = depot::attendre_fin_ecriture(chemin);
    if (!co_await std::move(attente)) {
        co_return Echec(fmt::format("« {} » est encore en cours d'écriture.", choisi.nom));
    }

    std::error_code erreur;
    // A size that cannot be read does not stop the deposit here: the size and time go on as 0, and
    // `deposer_fichier` gives the outcome.
    std::uint64_t taille = fs::file_size(chemin, erreur);
    std::uint64_t modifie = 0;
    if (erreur) {
        taille = 0;
    } else {
        modifie = depot::modifie_le(chemin).value_or(0);
    }
    // Read before the fingerprint and compared again after the deposit, so that a write during
    // either one shows up in `reste_tel_quel`.
    const auto avant = depot::taille_et_date(chemin);
    auto calcul = socle::bloquant([chemin, taille] { return empreinte::calculer(chemin, taille); });
    const std::string empreinte = (co_await std::move(calcul)).value_or(std::string());

    // The service file remembered with the path lock wins over the tree's choice. After an
    // unconfirmed deposit, a file the tree still calls new is thus sent as a version of the file
    // already made.
    std::optional<std::string> fichier = garde->fichier ? garde->fichier : choisi.fichier;

    depot::DemandeDepot demande;
    demande.nom = choisi.nom;
    // The nature is judged on the path relative to the project, so the sub-folder counts; the name
    // sent stays the bare one.
    demande.nature = depot::nature_fichier(nom_relatif(chemin, dossier, choisi.nom));
    demande.modifie_le = depot::modifie_le(chemin);
    demande.fichier_id = std::move(fichier);
    ContexteMontee contexte{&appli, choisi.nom};
    auto observateur = [contexte](const depot::ProgresDepot& p) { progres_montee(contexte, p); };
    // Filled by `deposer_fichier` with the fingerprint of what was sent, and read once the reply
    // is in.
    auto deposee = std::make_shared<std::string>();
    auto envoi = depot::deposer_fichier(appli, projet, chemin, std::move(demande),
                                        std::move(observateur), deposee);
    auto reponse = co_await std::move(envoi);
    if (!reponse) {
        co_return Echec(std::move(reponse.error()));
    }
    const auto identifiant = identifiant_de(*reponse);
    // Must come before any counting or recording. A reply without a "sha256" text gives "", which
    // differs from a real fingerprint and so fails the deposit too.
    if (const auto gardee = empreinte_gardee(*reponse); gardee != *deposee) {
        // The service holds some other content than the one sent: nothing records the file as
        // sent. Its service file stays with the path, so that the next try replaces that content
        // with a new version instead of making one more file.
        if (identifiant) {
            garde->fichier = *identifiant;
            garde->taille = 0;
            garde->modifie = 0;
        }
        journal::noter(appli,
                       fmt::format("« {} » : le site a gardé l'empreinte {} au lieu de {}, "
                                   "l'envoi compte comme raté",
                                   choisi.nom, gardee.empty() ? "(aucune)" : gardee, *deposee));
        co_return Echec(fmt::format("Le site n'a pas confirmé l'envoi de « {} ».", choisi.nom));
    }

    journal::noter(appli,
                   fmt::format("« {} » déposé : {}", choisi.nom,
                               reponse->dump(-1, ' ', false, Json::error_handler_t::replace)));
    // Counted only once the content is confirmed; the second of five files gives "fait": 2,
    // "total": 5.
    ++course.fait;
    emettre(appli, EVENEMENT_MONTEE,
            Json{{"projet", projet}, {"fait", course.fait}, {"total", course.total}});

    const auto version = version_de(*reponse);
    const bool inchange = reste_tel_quel(*reponse, taille, avant, depot::taille_et_date(chemin));
    // Zeros are noted when the file may have changed. The tree leaves empty files out, so a size
    // of 0 matches no local file and the next tree reads the content again instead of trusting
    // this entry.
    const std::uint64_t taille_notee = inchange ? taille : 0;
    const std::uint64_t modifie_note = inchange ? modifie : 0;

    // Without an identifier there is nothing to link the path to: the deposit still counts in the
    // totals, but neither the registry copy nor the imports table learns of it.
    if (identifiant) {
        garde->fichier = *identifiant;
        garde->taille = taille_notee;
        garde->modifie = modifie_note;
        registre::Fiche fiche;
        fiche.fichier = *identifiant;
        fiche.projet = projet;
        fiche.version = version;
        fiche.empreinte = empreinte;
        fiche.taille = taille_notee;
        fiche.modifie = modifie_note;
        fiche.origine = "poste";
        // Replaces any earlier entry for this path, in the working copy only.
        course.copie.fichiers.insert_or_assign(choisi.chemin, std::move(fiche));
        // An empty fingerprint would stand for every file whose own cannot be read.
        if (!empreinte.empty()) {
            importation::noter_import(appli, empreinte, *identifiant, *deposee);
        }
    }
    course.bilan.octets += taille_notee;
    if (choisi.fichier) {
        ++course.bilan.versions;
    } else {
        ++course.bilan.nouveaux;
    }
    co_return Resultat<void>{};
}

} // namespace

std::string json_bilan(const BilanMontee& bilan) {
    // Doubled braces are literal ones for fmt: 2 new files, 1 version and 3000 bytes give
    // {"nouveaux":2,"versions":1,"octets":3000}.
    return fmt::format(R"({{"nouveaux":{},"versions":{},"octets":{}}})", bilan.nouveaux,
                       bilan.versions, bilan.octets);
}

// Turns a tree line into a file to send, or nothing. The third field decides the kind of deposit:
// empty for a new service file, set for a new version of that one.
std::optional<FichierAMonter> ligne_a_monter(const FichierActivite& ligne) {
    if (!ligne.chemin) {
        return std::nullopt;
    }
    switch (ligne.etat) {
    case EtatFichierActivite::a_envoyer:
        return FichierAMonter{*ligne.chemin, ligne.nom, std::nullopt};
    case EtatFichierActivite::modifie:
    // A conflict is sent like a local change, as a new version of the linked file. Without a link
    // the line is skipped, as sending it would make a second service file.
    case EtatFichierActivite::conflit:
        if (!ligne.fichier) {
            return std::nullopt;
        }
        return FichierAMonter{*ligne.chemin, ligne.nom, ligne.fichier};
    default:
        return std::nullopt;
    }
}

void progres_montee(const ContexteMontee& contexte, const depot::ProgresDepot& progres) {
    if (!contexte.appli) {
        return;
    }
    // A resumption goes to the journal only; the pages hear of bytes sent through the other
    // alternative, which `std::get` below takes for granted.
    if (const auto* reprise = std::get_if<depot::Reprise>(&progres)) {
        journal::noter(*contexte.appli,
                       fmt::format("« {} » reprend à l'octet {} : {} morceaux sur {} déjà reçus "
                                   "par le site",
                                   contexte.nom, reprise->recu, reprise->nombre, reprise->total));
        return;
    }
    const auto& avance = std::get<depot::Avance>(progres);
    emettre(*contexte.appli, EVENEMENT_MONTEE_OCTETS,
            Json{{"nom", contexte.nom},
                 {"n", avance.n},
                 {"envoye", avance.envoye},
                 {"octets", avance.octets}});
}

void annoncer_changement(app::Appli& appli, std::string_view projet) {
    // Forgotten before the event goes out, so that a page asking for the tree in response does not
    // get the old one.
    oublier_arbre(projet);
    emettre(appli, EVENEMENT_ETAT, Json{{"projet", projet}});
}

asio::awaitable<Resultat<BilanMontee>> monter_projet(app::Appli& appli, std::string org,
                                                     std::string projet) {
    auto obtenir_acces = dossier::session_et_cle(appli, "La montée reprendra");
    if (auto acces = co_await std::move(obtenir_acces); !acces) {
        co_return Echec(std::move(acces.error()));
    }
    auto attente_session = main::session_valide(appli, 30);
    if (!co_await std::move(attente_session)) {
        co_return Echec(std::string("Connecte-toi dans la fenêtre VELK."));
    }
    // The whole activity is asked for, without search or project filter; the project is then
    // picked by its identifier. A local folder without an identifier cannot match.
    auto calcul = arbre(appli, org, std::nullopt, std::nullopt);
    auto tree = co_await std::move(calcul);
    if (!tree) {
        co_return Echec(std::move(tree.error()));
    }
    const auto entree = std::find_if(tree->projets.begin(), tree->projets.end(),
                                     [&](const ProjetActivite& p) { return p.id == projet; });
    if (entree == tree->projets.end()) {
        co_return Echec(std::string(PROJET_HORS_ACTIVITE));
    }
    std::vector<FichierAMonter> choisis;
    for (const auto& ligne : entree->fichiers) {
        if (auto f = ligne_a_monter(ligne)) {
            choisis.push_back(std::move(*f));
        }
    }
    // Nothing to send is a success with zero counts, without journal line or event.
    if (choisis.empty()) {
        co_return BilanMontee{};
    }

    // Taken after the tree, which teaches the registry the files it recognises. This snapshot
    // stays untouched as the base of the merge, while `course.copie` receives the changes.
    const registre::Instantane vu = registre::lire(appli);
    auto suivi = std::make_shared<Course>();
    Course& course = *suivi;
    course.copie.projets = vu->projets;
    course.copie.fichiers = vu->fichiers;
    course.total = choisis.size();

    std::optional<std::string> echec;
    // One file at a time, stopping at the first failure: if the third of five fails, the last two
    // are not tried.
    for (const auto& choisi : choisis) {
        auto envoi = monter_un(appli, projet, entree->chemin, choisi, suivi);
        if (auto issue = co_await std::move(envoi); !issue) {
            echec = std::move(issue.error());
            break;
        }
    }
    // Merged before the failure is returned, so that the files sent before it stay recorded.
    registre::fusionner(appli, vu, std::move(course.copie));
    if (echec) {
        co_return Echec(std::move(*echec));
    }
    journal::noter(appli,
                   fmt::format("montée projet {} : {} neuf(s), {} version(s) — {} octets", projet,
                               course.bilan.nouveaux, course.bilan.versions, course.bilan.octets));
    annoncer_changement(appli, projet);
    co_return course.bilan;
}

} // namespace velk::activite
