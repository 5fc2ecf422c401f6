// The versions of a local file's service file, listed for the panel, and an earlier version
// downloaded beside the file under a name that carries its number and date.

#include "veille/versions_fichier.hpp"

#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "activites/lecture_reprise.hpp"
#include "etat/chemins.hpp"
#include "etat/journal.hpp"
#include "etat/temps.hpp"
#include "noyau/appli.hpp"
#include "plateforme/coquille.hpp"
#include "service/dossier.hpp"
#include "service/session.hpp"
#include "service/session_valide.hpp"
#include "socle/runtime.hpp"

namespace velk::versions {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Built outside the coroutines: g++ 12 miscompiles braced pair lists in coroutine frames.
miroir::Paires paires_fichier(const std::string& fichier) {
    // The "eq." prefix is the service's filter for equality, so the answer holds the row of this
    // one file.
    return {{"select", "current_version,deleted_at"}, {"id", "eq." + fichier}};
}
miroir::Paires paires_versions(const std::string& fichier) {
    // The descending order requested here is the one the panel shows: nothing sorts the rows again
    // afterwards.
    return {{"select", "version_no,size_bytes,created_at"},
            {"file_id", "eq." + fichier},
            {"order", "version_no.desc"}};
}

// Accepts a non-negative JSON integer only; null, text, 3.0 and -1 all give nothing, which
// `lister_versions` reports as a file no longer on the service.
std::optional<std::uint32_t> version_courante(const Json& ligne) {
    if (!ligne.is_object()) {
        return std::nullopt;
    }
    const auto it = ligne.find("current_version");
    // The library stores integers as signed or unsigned. The sign is checked on the signed kind
    // only, because a huge unsigned value read as int64 could look negative.
    if (it == ligne.end() || !it->is_number_integer() ||
        (!it->is_number_unsigned() && it->get<std::int64_t>() < 0)) {
        return std::nullopt;
    }
    // Keeps the low 32 bits, as `ligne_version` does, so the two numbers still compare equal:
    // 4294967299 becomes 3 on both sides.
    return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

// When the local offset cannot be read, 0 is used and dates show in UTC.
std::int64_t decalage_ici() {
    return temps::decalage_local_actuel().value_or(0);
}

bool existe(const fs::path& chemin) {
    std::error_code e;
    // `symlink_status` does not follow links, so a link whose target is gone still counts as a
    // name already taken.
    return fs::exists(fs::symlink_status(chemin, e));
}

} // namespace

std::string json_versions(const VersionsFichier& v) {
    nlohmann::ordered_json reponse;
    reponse["chemin"] = v.chemin;
    reponse["nom"] = v.nom;
    // Set before the loop so that a file without versions gives [] and not null.
    reponse["versions"] = nlohmann::ordered_json::array();
    for (const auto& version : v.versions) {
        reponse["versions"].push_back({{"no", version.no},
                                       {"quand", version.quand},
                                       {"taille", version.taille},
                                       {"courante", version.courante}});
    }
    // Bytes that are not UTF-8, possible in a file name, are replaced; the default handler would
    // throw.
    return reponse.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Every way of not getting exactly one regular local file ends in the same empty result, so
// callers cannot tell a cancelled dialog from an unusable answer.
asio::awaitable<std::optional<fs::path>> choisir_fichier(app::Appli& appli,
                                                         std::optional<fs::path> depart) {
    if (!appli.a_une_coquille()) {
        co_return std::nullopt;
    }
    plateforme::ChoixFichiers choix;
    choix.titre = std::string(TITRE_CHOIX);
    std::error_code e;
    // A starting folder that does not exist is left out, and the dialog opens without one.
    if (depart && fs::is_directory(*depart, e)) {
        choix.dossier_depart = std::move(depart);
    }
    auto& coquille = appli.coquille();
    // Waiting for the user would hold up the thread that runs the coroutines, so the wait goes to
    // the blocking pool. The shell is captured by reference and must outlive the dialog.
    auto tache = socle::bloquant([&coquille, choix = std::move(choix)]() mutable {
        return plateforme::attendre_fichiers(coquille, std::move(choix));
    });
    const auto reponse = co_await std::move(tache);
    if (!reponse || reponse->size() != 1) {
        co_return std::nullopt;
    }
    auto chemin = plateforme::chemin_local(reponse->front());
    if (!chemin || !fs::is_regular_file(*chemin, e)) {
        co_return std::nullopt;
    }
    co_return chemin;
}

std::optional<registre::Fiche> fiche_du_chemin(app::Appli& appli, const fs::path& chemin) {
    const auto vu = registre::lire(appli);
    const auto it = vu->fichiers.find(registre::cle_de(chemin));
    if (it == vu->fichiers.end()) {
        return std::nullopt;
    }
    // Returned by copy, since `vu` is released when the call ends.
    return it->second;
}

// Two requests with the same access: the file's row for its current number, then its versions. The
// first also tells whether the file is still there, so the second is not sent for a file that is
// gone.
asio::awaitable<Resultat<ListeVersions>> lister_versions(app::Appli& appli, std::string fichier) {
    auto obtenir_acces = dossier::session_et_cle(appli, "Les versions se liront");
    auto acces = co_await std::move(obtenir_acces);
    if (!acces) {
        co_return Echec(std::move(acces.error()));
    }
    auto lecture = dossier::requete_get(appli, *acces, "files", paires_fichier(fichier));
    auto lignes = co_await std::move(lecture);
    if (!lignes) {
        co_return Echec(std::move(lignes.error()));
    }
    const auto courante = lignes->empty() ? std::nullopt : version_courante(lignes->front());
    if (!courante) {
        co_return Echec(std::string(PLUS_SUR_VELK));
    }
    auto lecture_versions =
        dossier::requete_get(appli, *acces, "file_versions", paires_versions(fichier));
    auto rangs = co_await std::move(lecture_versions);
    if (!rangs) {
        co_return Echec(std::move(rangs.error()));
    }
    ListeVersions liste;
    liste.courante = *courante;
    for (const auto& rang : *rangs) {
        // An unreadable row is skipped without failing the list, so the current number may match
        // none of the versions returned.
        if (auto v = ligne_version(rang)) {
            liste.versions.push_back(std::move(*v));
        }
    }
    co_return liste;
}

// Goes through UTC: "2024-03-07T14:05:00+02:00" is 14:05 less 7200 seconds, so 12:05 UTC; with
// `decalage` at 3600 the results are "07/03 13:05" and "07-03 13h05".
std::optional<std::pair<std::string, std::string>> dates_de_version(std::string_view date,
                                                                    std::int64_t decalage) {
    const auto lue = temps::lire_rfc3339(date);
    if (!lue) {
        return std::nullopt;
    }
    const std::int64_t utc = temps::secondes_de(lue->ecrite) - lue->decalage;
    const auto d = temps::date_civile(utc + decalage);
    return std::pair{fmt::format("{:02}/{:02} {:02}:{:02}", d.jour, d.mois, d.heure, d.minute),
                     fmt::format("{:02}-{:02} {:02}h{:02}", d.jour, d.mois, d.heure, d.minute)};
}

asio::awaitable<Resultat<std::optional<VersionsFichier>>>
versions_du_fichier_choisi(app::Appli& appli) {
    std::optional<fs::path> depart;
    if (const auto maison = chemins::dossier_personnel()) {
        depart = *maison / "VELK";
    }
    auto choix = choisir_fichier(appli, std::move(depart));
    const auto chemin = co_await std::move(choix);
    if (!chemin) {
        // A success holding nothing, so the page can tell a closed dialog from an error to show.
        co_return std::optional<VersionsFichier>();
    }
    const auto fiche = fiche_du_chemin(appli, *chemin);
    if (!fiche) {
        co_return Echec(std::string(INCONNU_A_MONTRER));
    }
    auto lecture = lister_versions(appli, fiche->fichier);
    auto liste = co_await std::move(lecture);
    if (!liste) {
        co_return Echec(std::move(liste.error()));
    }
    VersionsFichier reponse;
    reponse.chemin = chemins::texte_de(*chemin);
    reponse.nom = chemins::texte_de(chemin->filename());
    const auto decalage = decalage_ici();
    for (const auto& v : liste->versions) {
        const auto dates = dates_de_version(v.created_at, decalage);
        // A date that does not read is shown as the service wrote it, so the version stays in the
        // list.
        reponse.versions.push_back(VersionFichier{v.version_no, dates ? dates->first : v.created_at,
                                                  v.size_bytes, v.version_no == liste->courante});
    }
    co_return std::optional<VersionsFichier>(std::move(reponse));
}

// Checks before it downloads: the registry entry, the version, the copy's name, the session, then
// the address. The folder is created only after these, so a refusal up to that point leaves the
// disk unchanged.
asio::awaitable<Resultat<fs::path>> restaurer_version(app::Appli& appli, std::string chemin,
                                                      std::uint32_t no) {
    const fs::path fichier_local(chemin);
    const auto fiche = fiche_du_chemin(appli, fichier_local);
    if (!fiche) {
        co_return Echec(std::string(INCONNU));
    }
    // The list is fetched again instead of relying on what the panel showed, as the version may
    // have gone since.
    auto lecture = lister_versions(appli, fiche->fichier);
    auto liste = co_await std::move(lecture);
    if (!liste) {
        co_return Echec(std::move(liste.error()));
    }
    const auto version = std::find_if(liste->versions.begin(), liste->versions.end(),
                                      [&](const VersionDuSite& v) { return v.version_no == no; });
    if (version == liste->versions.end()) {
        co_return Echec(std::string(VERSION_DISPARUE));
    }
    const auto dates = dates_de_version(version->created_at, decalage_ici());
    // For version 3 of "Mix.txt" dated 07-03 14h05, `chemin_copie` gives "Mix (VELK version 3 du
    // 07-03 14h05).txt", or the "Backup" form if the extension belongs to a known music program.
    const auto etiquette = fmt::format("version {} du {}", no, dates ? dates->second : "");
    const fs::path copie = chemin_copie(fichier_local, etiquette);
    // Answers early, before any session or download is asked for; the `choix` callback below
    // covers a name taken later.
    if (existe(copie)) {
        co_return Echec(std::string(DEJA_A_COTE));
    }
    auto attente_session = main::session_valide(appli, 600);
    auto session = co_await std::move(attente_session);
    if (!session) {
        co_return Echec(std::string(SANS_SESSION));
    }
    auto demande = activite::adresse_de_lecture(appli, std::move(*session), fiche->fichier, no);
    auto adresse = co_await std::move(demande);
    if (!adresse) {
        co_return Echec(std::move(adresse.error()));
    }
    std::error_code erreur;
    fs::create_directories(copie.parent_path(), erreur);
    // The error is tested, not the returned boolean, which is also false when the folder already
    // exists.
    if (erreur) {
        co_return Echec(fmt::format("Écriture impossible : {}", erreur.message()));
    }
    // The copy never replaces anything, even one that appeared during the download.
    activite::ChoixPose choix = [copie](int prises) -> Resultat<activite::Pose> {
        // Only the first proposal, with `prises` at 0, gives a destination. Once a name has been
        // found taken, the callback fails instead of offering another one.
        if (prises > 0) {
            return Echec(std::string(DEJA_A_COTE));
        }
        return activite::Pose{copie, false};
    };
    auto descente = activite::telecharger_avec_reprise(appli, std::move(*adresse), copie,
                                                       std::nullopt, std::move(choix));
    if (auto fait = co_await std::move(descente); !fait) {
        co_return Echec(std::move(fait.error()));
    }
    journal::noter(appli, fmt::format("versions : version {} de « {} » posée en « {} »", no, chemin,
                                      chemins::texte_de(copie)));
    co_return copie;
}

} // namespace velk::versions
