// The pass over the drop folders: what the user left in an activity's location is taken over once
// it has settled, a new folder at the root of a studio's location becomes a client, and
// "remis.json" says what was taken.

#include "envois/depose.hpp"

#include "bibliotheque/racine.hpp"
#include "envois/depose_interne.hpp"
#include "etat/chemins.hpp"
#include "etat/disque.hpp"
#include "etat/journal.hpp"
#include "etat/json.hpp"
#include "etat/noms.hpp"
#include "etat/noms_ignores.hpp"
#include "etat/temps.hpp"
#include "etat/texte.hpp"
#include "live/live.hpp"
#include "miroir/rest.hpp"
#include "socle/horloge.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

namespace velk::depose {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr std::string_view DOMAINE = "dépôt du Finder";
constexpr std::string_view FICHIER_ACTIVITES = "bibliotheque.json";
// Marks a parent that is itself a dropped item; `poser_les_ajouts` looks at no other parents.
constexpr std::string_view PREFIXE_NOUVEAU = "n:";

// The text of a file another program writes, only when it is a regular file (opening a pipe
// would block the pass); empty otherwise.
std::string lire_si_regulier(const fs::path& chemin) {
    // With an error code given, a missing file or a failed look-up makes the test false instead of
    // throwing, so it ends as an empty text too.
    std::error_code ec;
    if (!fs::is_regular_file(chemin, ec)) {
        return {};
    }
    auto lecture = disque::lire_fichier(chemin);
    return lecture.issue == disque::Lecture::Issue::lu ? std::move(lecture.octets) : std::string();
}

// The organisation names a folder of the shared container: one plain name, nothing more.
bool nom_de_dossier(std::string_view nom) {
    // The name is joined under "depot": "..", or a "/" as in "a/b", would lead to another folder,
    // an empty name would mean "depot" itself, and a NUL would cut the path short in a system
    // call.
    return !nom.empty() && nom != "." && nom != ".." && nom.find('/') == std::string_view::npos &&
           nom.find('\0') == std::string_view::npos;
}

std::string sans_blancs(std::string_view texte) {
    std::string sortie;
    // Works by whole characters, not bytes, so a blank that takes several bytes goes entirely:
    // "Mon Studio" gives "MonStudio". `caractere_suivant` moves `i` on, which is what ends the
    // loop.
    for (std::size_t i = 0; i < texte.size();) {
        const std::size_t debut = i;
        const char32_t c = texte::caractere_suivant(texte, i);
        if (!texte::est_blanc(c)) {
            sortie.append(texte, debut, i - debut);
        }
    }
    return sortie;
}

// Removes the item's pose file; true when it is gone. A failure is said once per file.
bool supprimer_pose(app::Appli& appli, const fs::path& dossier, const PoseLue& pose) {
    auto fichier = interne::contenu(dossier, pose);
    if (!fichier) {
        // `+=` adds to the file name itself, where `/=` would open a new component: content "abc"
        // has its pose in "abc.json".
        return false;
    }
    *fichier += ".json";
    std::error_code ec;
    // Removing a file that is already gone sets no error, so that counts as success.
    fs::remove(*fichier, ec);
    disque::suivre_ecriture(appli, DOMAINE, *fichier, ec);
    return !ec;
}

void ecrire_remises(app::Appli& appli, const fs::path& dossier, Remises& remises) {
    // `remises` is not const because `ecrire_remis` also erases the entries past their keeping
    // time: the map may come back smaller.
    const auto issue = ecrire_remis(dossier, remises);
    disque::suivre_ecriture(appli, DOMAINE, dossier / fs::path(FICHIER_REMIS), issue);
}

Remis remis_sans_place() {
    // The empty path means "taken, but lies nowhere": `poser_les_ajouts` skips such an entry. The
    // date lets `ecrire_remis` drop it in time.
    return Remis{std::string(), std::nullopt, temps::maintenant()};
}

// Items dropped into an item already taken over: placed into where that one went.
void poser_les_ajouts(app::Appli& appli, const fs::path& dossier, const PosesLues& lues,
                      const Enfants& enfants, Remises& remises) {
    const auto racine = bibliotheque::racine();
    for (const auto& [identifiant, pose] : lues.poses) {
        // While the parent is still in the drop folder, this item will go with it, through
        // `enfants`. The same test leaves only the top of an added group here: `poser` places what
        // is under it.
        if (!pose.parent.starts_with(PREFIXE_NOUVEAU) || lues.poses.contains(pose.parent)) {
            continue;
        }
        const auto remis = remises.find(pose.parent);
        if (remis == remises.end() || remis->second.chemin.empty()) {
            continue;
        }
        const fs::path place(remis->second.chemin);
        std::error_code ec;
        // The path was read back from "remis.json", so it is checked before anything is moved
        // there. With no library root nothing is placed, nor when the earlier item was a file.
        if (!interne::dans_la_bibliotheque(place, racine) || !fs::is_directory(place, ec)) {
            continue;
        }
        if (auto fait = poser(dossier, pose, place / fs::path(noms::chemin_sur(pose.nom)), enfants,
                              remises);
            !fait) {
            noter_une_fois(appli, pose, fait.error());
        }
    }
}

// The item and everything in it have settled, and something in it is a real file.
bool pret(const fs::path& dossier, const PosesLues& lues, const Enfants& enfants,
          const PoseLue& racine, std::uint64_t instant) {
    bool contenu = false;
    // The stack points into `enfants` and `vus` holds views of the identifiers, so neither map may
    // change during this walk.
    std::vector<const PoseLue*> pile{&racine};
    std::set<std::string_view> vus;
    while (!pile.empty()) {
        const PoseLue* pose = pile.back();
        pile.pop_back();
        if (!vus.insert(pose->identifiant).second) {
            continue;
        }
        const auto date = lues.dates.find(pose->identifiant);
        // One unsettled item holds back the whole drop: in a folder of three files, two old and
        // one still arriving, nothing is taken in this pass. An item with no known date counts as
        // settled.
        if (!repose(date == lues.dates.end() ? std::nullopt : std::optional(date->second),
                    instant)) {
            return false;
        }
        // An ignored name does not count as content, though its date was still checked above. A
        // drop made only of folders gives false and stays where it is.
        if (!pose->dossier && !logiciels::nom_ignore(pose->nom) &&
            interne::contenu_regulier(dossier, *pose)) {
            contenu = true;
        }
        if (const auto it = enfants.find(pose->identifiant); it != enfants.end()) {
            for (const auto& enfant : it->second) {
                pile.push_back(&enfant);
            }
        }
    }
    return contenu;
}

// Where the file manager shows the item: the location, its parent's names, its own name.
fs::path place_affichee(fs::path lieu, const std::vector<std::string>& parent,
                        std::string_view nom) {
    // For example the location "VELK-MonStudio", the parent {"Client"} and the name "Projet" give
    // "VELK-MonStudio/Client/Projet". `relative_path` matters for a name that starts with "/":
    // joined as it is, it would replace the whole path.
    for (const auto& n : parent) {
        lieu /= fs::path(n);
    }
    // A name is one component, whatever it holds.
    return lieu / fs::path(nom).relative_path();
}

bool prendre_client(std::string_view identifiant) {
    auto& clients = CLIENTS_TENTES();
    std::lock_guard verrou(clients.verrou);
    // Test and claim are one step under the lock: only the first caller for an identifier gets
    // true, until `rendre_client` gives it back.
    return clients.identifiants.emplace(identifiant).second;
}

void rendre_client(std::string_view identifiant) {
    auto& clients = CLIENTS_TENTES();
    std::lock_guard verrou(clients.verrou);
    if (const auto it = clients.identifiants.find(identifiant); it != clients.identifiants.end()) {
        clients.identifiants.erase(it);
    }
}

asio::awaitable<void> creer_client(app::Appli& appli, std::string identifiant, Activite activite,
                                   std::string nom) {
    // The texts are taken by value so that they live in the coroutine's frame across its
    // suspensions.
    const std::string client(texte::rogner(nom));
    auto demande = miroir::contexte_rest(appli);
    auto contexte = co_await std::move(demande);
    // A result has to hold something before the branches below; both of them replace this empty
    // failure.
    Resultat<std::optional<std::string>> fait = Echec(std::string());
    if (contexte) {
        auto creation =
            creer_dossier_activite(*contexte, activite.org, std::vector<std::string>{client}, true);
        fait = co_await std::move(creation);
    } else {
        fait = Echec(std::move(contexte.error()));
    }
    if (fait) {
        journal::noter(appli, fmt::format("dépôt du Finder : « {} » est un client de {} (son "
                                          "dossier est sur le site)",
                                          client, activite.nom));
        // The claim is kept on success: the folder may still be in the drop folder at the next
        // pass, which would otherwise create the client again.
        co_return;
    }
    // Without this the identifier would stay claimed and no later pass would try again.
    rendre_client(identifiant);
    journal::noter(appli, fmt::format("dépôt du Finder : client « {} » pas créé ({}), nouvel essai "
                                      "dans une minute",
                                      client, fait.error()));
}

// The walk of one dropped item: its folders opened, its projects and files handed over, then
// the folders it emptied recorded.
asio::awaitable<void> marcher(DepotEnCours depot, Traitants traitants, PoseLue racine,
                              std::vector<std::string> chemin) {
    app::Appli& appli = depot.appli;
    std::vector<ElementDepot> pile;
    pile.push_back(ElementDepot{std::move(racine), std::move(chemin)});
    std::vector<PoseLue> parcourus;
    // Owned texts, not views as in `pret`: each element is moved off the stack and dies at the end
    // of its turn.
    std::set<std::string, std::less<>> vus;
    while (!pile.empty()) {
        ElementDepot element = std::move(pile.back());
        pile.pop_back();
        // A parent chain that loops back is walked once.
        if (!vus.insert(element.pose.identifiant).second) {
            continue;
        }
        const NaturePose nature = nature_pose(element.pose, depot.enfants);
        if (nature == NaturePose::Dossier) {
            // The children's path is this folder's path plus its trimmed name: {"Client"} and "
            // Mars " give {"Client", "Mars"}.
            auto sous = element.chemin;
            sous.emplace_back(texte::rogner(element.pose.nom));
            if (const auto it = depot.enfants.find(element.pose.identifiant);
                it != depot.enfants.end()) {
                for (const auto& enfant : it->second) {
                    if (logiciels::nom_ignore(enfant.nom)) {
                        // An ignored child is recorded as taken with no place and its pose
                        // removed; left there, it would make its folder look occupied at the end
                        // of the walk.
                        depot.remises[enfant.identifiant] = remis_sans_place();
                        supprimer_pose(appli, depot.dossier, enfant);
                    } else {
                        pile.push_back(ElementDepot{enfant, sous});
                    }
                }
            }
            // A folder is noted before its children are popped, so a parent always precedes its
            // subfolders here. The clean-up below relies on that order.
            parcourus.push_back(std::move(element.pose));
            continue;
        }
        const Traitant& traitant = nature == NaturePose::Projet ? traitants.projet
                                   : nature == NaturePose::Son  ? traitants.son
                                                                : traitants.autre;
        if (!traitant) {
            continue; // nobody takes it here: it waits in the drop folder
        }
        auto appel = traitant(element, depot);
        auto issue = co_await std::move(appel);
        // Written after each item, even a failed one: `poser` records as it goes, so a failure
        // halfway may leave entries for what was already moved.
        ecrire_remises(appli, depot.dossier, depot.remises);
        if (!issue) {
            noter_une_fois(appli, element.pose, issue.error());
        }
    }

    // Read again, because the handlers have removed poses since and the user may have dropped more
    // during the waits; `depot.enfants` still shows the start of the pass.
    auto relues = lire_poses(depot.dossier);
    // Deepest first. With B inside A the list is [A, B]: B goes first and leaves `relues`, then A
    // is found empty. The other way round, A would still be held by B.
    for (auto it = parcourus.rbegin(); it != parcourus.rend(); ++it) {
        const bool occupe =
            std::any_of(relues.poses.begin(), relues.poses.end(),
                        [&](const auto& p) { return p.second.parent == it->identifiant; });
        if (occupe) {
            continue;
        }
        depot.remises[it->identifiant] = remis_sans_place();
        if (supprimer_pose(appli, depot.dossier, *it)) {
            // Erased only once its pose file is really gone; otherwise the folder goes on holding
            // its own parent.
            relues.poses.erase(it->identifiant);
        }
    }
}

asio::awaitable<bool> traiter_activite(app::Appli& appli, Activite activite, fs::path dossier,
                                       Traitants traitants) {
    const PosesLues lues = lire_poses(dossier);
    if (lues.poses.empty()) {
        co_return false;
    }
    Enfants enfants;
    for (const auto& [identifiant, pose] : lues.poses) {
        // Keyed by the parent's identifier, whether that is a place of the activity or another
        // dropped item.
        enfants[pose.parent].push_back(pose);
    }
    Remises remises = lire_remis(dossier);
    const std::size_t depart = remises.size();

    poser_les_ajouts(appli, dossier, lues, enfants, remises);

    // The state of Live and the clock are read once, so that the activity's items are judged
    // against the same moment.
    const live::EtatLive etat_live = live::etat_live();
    const fs::path lieu = chemins::dossier_personnel().value_or(fs::path()) /
                          "Library/CloudStorage" /
                          fmt::format("VELK-{}", sans_blancs(activite.nom));
    const std::uint64_t instant = temps_fichier(socle::horloge::mur());

    for (const auto& [identifiant, pose] : lues.poses) {
        const auto parent = composants_d_identifiant(pose.parent);
        // A parent with no components gives no place to start from; an item nested in another drop
        // is still reached by `marcher` through `enfants`.
        if (!parent || logiciels::nom_ignore(pose.nom)) {
            continue;
        }
        if (activite.studio && parent->empty()) {
            const auto date = lues.dates.find(identifiant);
            const std::string cle = texte::cle_nom(pose.nom);
            // `prendre_client` must stay last: it claims the identifier, and a claim made before
            // the other tests would block the folder once it has settled or been given its real
            // name.
            if (repose(date == lues.dates.end() ? std::nullopt : std::optional(date->second),
                       instant) &&
                pose.dossier && !cle.empty() && !nom_provisoire(cle) &&
                nature_pose(pose, enfants) != NaturePose::Projet && prendre_client(identifiant)) {
                auto client = creer_client(appli, identifiant, activite, pose.nom);
                co_await std::move(client);
            }
        }
        // A new client's folder comes through here as well: its files, if any, are walked like any
        // other drop. An item open in Live waits for a later pass.
        if (!pret(dossier, lues, enfants, pose, instant) ||
            live::ouvert_dans(etat_live, place_affichee(lieu, *parent, pose.nom))) {
            continue;
        }
        DepotEnCours depot{appli, dossier, activite, lieu, enfants, remises, parent->size()};
        auto marche = marcher(std::move(depot), traitants, pose, *parent);
        co_await std::move(marche);
    }

    if (remises.size() == depart) {
        co_return false;
    }
    // `marcher` writes only after a handler has run, so the folders it records at its end may
    // still be in memory alone.
    ecrire_remises(appli, dossier, remises);
    co_return true;
}

} // namespace

bool interne::dans_la_bibliotheque(const fs::path& chemin, const std::optional<fs::path>& racine) {
    if (!racine || !chemin.is_absolute()) {
        return false;
    }
    // Resolves ".." on the text alone: with the root "/Lib", "/Lib/../x" becomes "/x" and is
    // refused.
    const fs::path normal = chemin.lexically_normal();
    const fs::path base = racine->lexically_normal();
    auto a = normal.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++a) {
        if (b->empty()) {
            continue; // a trailing separator
        }
        // Whole components are compared, not characters, so "/Lib2/x" is not inside "/Lib".
        if (a == normal.end() || *a != *b) {
            return false;
        }
    }
    // Something must remain below the root: "/Lib" itself is not inside "/Lib".
    return std::any_of(a, normal.end(), [](const fs::path& p) { return !p.empty(); });
}

std::vector<Activite> lire_activites(std::string_view texte) {
    const auto valeur = json::lire_souple(texte);
    const auto* liste =
        valeur.is_object() && valeur.contains("activites") ? &valeur.at("activites") : nullptr;
    if (liste == nullptr || !liste->is_array()) {
        return {};
    }
    std::vector<Activite> activites;
    for (const auto& element : *liste) {
        auto e = json::Enregistrement::lire(element, "Activite", {"org", "nom", "studio"});
        if (!e) {
            // One bad element gives up the whole list, here and below, so the pass then handles no
            // activity rather than some of them.
            return {};
        }
        const auto org = e->requis("org");
        const auto nom = e->requis("nom");
        const auto studio = e->requis("studio");
        if (!org || !nom || !studio) {
            return {};
        }
        auto org_texte = json::lire_texte(**org);
        auto nom_texte = json::lire_texte(**nom);
        const auto studio_booleen = json::lire_booleen(**studio);
        if (!org_texte || !nom_texte || !studio_booleen) {
            return {};
        }
        activites.push_back(
            Activite{std::move(*org_texte), std::move(*nom_texte), *studio_booleen});
    }
    return activites;
}

Remises lire_remis(const fs::path& dossier) {
    const auto valeur = json::lire_souple(lire_si_regulier(dossier / fs::path(FICHIER_REMIS)));
    if (!valeur.is_object()) {
        return {};
    }
    Remises remises;
    for (const auto& [identifiant, entree] : valeur.items()) {
        auto e = json::Enregistrement::lire(entree, "Remis", {"chemin", "projet", "quand"});
        if (!e) {
            // As in `lire_activites`, one bad entry empties the whole result.
            return {};
        }
        const auto chemin = e->requis("chemin");
        const auto quand = e->requis("quand");
        if (!chemin || !quand) {
            return {};
        }
        auto chemin_texte = json::lire_texte(**chemin);
        const auto* projet = e->champ("projet");
        // "projet" may be absent: the default result is a success holding nothing, so only a value
        // of the wrong type fails the test below.
        auto projet_texte = projet == nullptr ? Resultat<std::optional<std::string>>()
                                              : json::lire_texte_ou_rien(*projet);
        const auto quand_nombre = json::lire_u64(**quand);
        if (!chemin_texte || !projet_texte || !quand_nombre) {
            return {};
        }
        remises[identifiant] =
            Remis{chemins::octets_fideles(*chemin_texte), std::move(*projet_texte), *quand_nombre};
    }
    return remises;
}

bool repose(std::optional<std::uint64_t> date, std::uint64_t instant) {
    // The order guards an unsigned subtraction: with a date of 500 and an instant of 400, the
    // difference would wrap to a huge number and pass as settled. A date in the future is
    // therefore not settled.
    return !date || (*date <= instant && instant - *date >= DELAI_DE_REPOS);
}

std::uint64_t temps_fichier(std::chrono::system_clock::time_point instant) {
    using Centaines = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
    constexpr std::int64_t ECART_1601 = 116'444'736'000'000'000;
    // Rounds down, also before 1970: 50 ns before it gives -1, where a plain cast would give 0.
    const std::int64_t depuis_1970 =
        std::chrono::floor<Centaines>(instant.time_since_epoch()).count();
    // Counts in steps of 100 ns from 1601: one second after the start of 1970 gives
    // 116444736010000000. An earlier instant gives 0, since the cast would turn a negative count
    // into a huge one.
    return depuis_1970 < -ECART_1601 ? 0 : static_cast<std::uint64_t>(depuis_1970 + ECART_1601);
}

bool nom_provisoire(std::string_view cle) {
    static constexpr std::array<std::string_view, 5> PROVISOIRES = {
        "nouveau dossier", "untitled folder", "new folder", "dossier sans titre", "sans titre"};
    for (const std::string_view provisoire : PROVISOIRES) {
        if (!cle.starts_with(provisoire)) {
            continue;
        }
        const std::string_view reste = texte::rogner(cle.substr(provisoire.size()));
        // "nouveau dossier" leaves nothing and "nouveau dossier 2" leaves "2": both are
        // provisional, as `all_of` is true on an empty text. "sans titre mix" leaves "mix" and is
        // a real name.
        if (std::all_of(reste.begin(), reste.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return true;
        }
    }
    return false;
}

const Traitants& traitants_du_depot() {
    static const Traitants traitants{prendre_projet, prendre_son, prendre_autre};
    return traitants;
}

ClientsTentes& CLIENTS_TENTES() {
    // One set for the whole process, shared under its lock; the claims do not outlive a restart.
    static ClientsTentes clients;
    return clients;
}

void noter_une_fois(app::Appli& appli, const PoseLue& pose, std::string_view phrase) {
    journal::noter_une_fois(
        appli, fmt::format("{}|{}", pose.identifiant, phrase),
        fmt::format("dépôt du Finder : « {} » reste sur ce Mac, pas monté ({})", pose.nom, phrase));
}

asio::awaitable<bool> traiter_depot(app::Appli& appli, std::optional<fs::path> conteneur) {
    return traiter_depot(appli, std::move(conteneur), traitants_du_depot());
}

asio::awaitable<bool> traiter_depot(app::Appli& appli, std::optional<fs::path> conteneur,
                                    Traitants traitants) {
    if (!conteneur) {
        co_return false;
    }
    const auto activites = lire_activites(lire_si_regulier(*conteneur / FICHIER_ACTIVITES));
    bool change = false;
    for (const auto& activite : activites) {
        if (!nom_de_dossier(activite.org)) {
            // Only this activity is skipped; the others still get their pass.
            continue;
        }
        const fs::path dossier = *conteneur / "depot" / fs::path(activite.org);
        auto passe = traiter_activite(appli, activite, dossier, traitants);
        // The wait must stay on the left of `||`: with `change` first, one activity that changed
        // would stop the passes of all those after it.
        change = co_await std::move(passe) || change;
    }
    co_return change;
}

} // namespace velk::depose
