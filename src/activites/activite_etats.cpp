// Which local file of a project is which service file, and the state of each.

#include "activites/arbre.hpp"

#include "etat/chemins.hpp"
#include "etat/empreinte.hpp"
#include "etat/inventaire.hpp"
#include "etat/texte.hpp"
#include "veille/importation_etat.hpp"

#include <algorithm>
#include <atomic>
#include <unordered_map>

namespace velk::activite {

namespace {

using Etat = EtatFichierActivite;

std::atomic<std::uint64_t>& compteur_lectures() {
    // A plain tally that orders no other memory, so relaxed access is enough.
    static std::atomic<std::uint64_t> compteur{0};
    return compteur;
}

// A service file's place, lower-cased once for all the searches of one project.
struct Place {
    // No subfolder and an empty subfolder are different places, because the comparison is made on
    // the optional itself.
    std::optional<std::string> sous_dossier;
    std::string nom;
};

Place place_de(const std::optional<std::string>& sous_dossier, std::string_view nom) {
    Place p;
    if (sous_dossier) {
        p.sous_dossier = texte::minuscules(*sous_dossier);
    }
    p.nom = texte::minuscules(nom);
    return p;
}

bool memes_places(const Place& a, const Place& b) {
    return a.sous_dossier == b.sous_dossier && a.nom == b.nom;
}

// The fingerprint of one local file, worked out at most once and only when a step needs it.
class EmpreinteDuFichier {
public:
    EmpreinteDuFichier(const FichierLocal& fichier, const registre::Fiche* fiche,
                       const FonctionEmpreinte& calcul)
        : fichier_(fichier), fiche_(fiche), calcul_(calcul) {}

    // connue_ is kept apart from valeur_ because a failed computation also leaves valeur_ empty;
    // testing valeur_ alone would read an unreadable file again at each call.
    const std::optional<std::string>& valeur() {
        if (!connue_) {
            connue_ = true;
            // An entry that still has the file's size and time vouches for its content.
            if (fiche_ && fiche_->taille == fichier_.taille &&
                fiche_->modifie == fichier_.modifie) {
                valeur_ = fiche_->empreinte;
            } else {
                valeur_ = calcul_(fichier_);
            }
        }
        return valeur_;
    }

private:
    // References and a pointer, not copies: the object must not outlive the file, the entry or the
    // function it was given. etats_des_fichiers makes one for each turn of its loop.
    const FichierLocal& fichier_;
    const registre::Fiche* fiche_;
    const FonctionEmpreinte& calcul_;
    bool connue_ = false;
    std::optional<std::string> valeur_;
};

FichierActivite ligne_locale(const FichierLocal& local, std::optional<std::string> fichier,
                             Etat etat) {
    FichierActivite l;
    // A name that is not valid UTF-8 is shown with its invalid bytes replaced.
    l.nom = local.nom.empty() ? texte::utf8_lossy(local.chemin.filename().native()) : local.nom;
    l.sous_dossier = local.sous_dossier;
    l.chemin = chemins::texte_de(local.chemin);
    l.fichier = std::move(fichier);
    l.etat_lisible = std::string(texte_etat(etat));
    l.taille = local.taille;
    l.etat = etat;
    return l;
}

// Sorts small keys paired with indexes, then moves each line once into its final position.
// Subfolders compare byte by byte and names in lower case; a line without a subfolder has an empty
// key and so comes before the named subfolders.
void trier_lignes(std::vector<FichierActivite>& lignes) {
    struct Cle {
        // Points into the lines being sorted, so no line may be moved before the sort has ended.
        std::string_view sous_dossier;
        std::string nom;
    };
    std::vector<std::pair<Cle, std::size_t>> cles;
    cles.reserve(lignes.size());
    for (std::size_t i = 0; i < lignes.size(); ++i) {
        const auto& l = lignes[i];
        cles.push_back({{l.sous_dossier ? std::string_view(*l.sous_dossier) : std::string_view(),
                         texte::minuscules(l.nom)},
                        i});
    }
    std::stable_sort(cles.begin(), cles.end(), [](const auto& a, const auto& b) {
        if (const int c = a.first.sous_dossier.compare(b.first.sous_dossier); c != 0) {
            return c < 0;
        }
        return a.first.nom < b.first.nom;
    });
    std::vector<FichierActivite> triees;
    triees.reserve(lignes.size());
    for (const auto& [cle, i] : cles) {
        triees.push_back(std::move(lignes[i]));
    }
    lignes = std::move(triees);
}

} // namespace

// The stable name used in the JSON reply and as a key in the counts; texte_etat gives the wording
// for people. The return after the switch covers a value outside the enumeration.
std::string_view nom_etat(EtatFichierActivite etat) {
    switch (etat) {
    case Etat::suivi:
        return "suivi";
    case Etat::envoye:
        return "envoye";
    case Etat::a_envoyer:
        return "a_envoyer";
    case Etat::a_recevoir:
        return "a_recevoir";
    case Etat::modifie:
        return "modifie";
    case Etat::conflit:
        return "conflit";
    case Etat::hors_site:
        return "hors_site";
    }
    return "a_envoyer";
}

std::string_view texte_etat(EtatFichierActivite etat) {
    switch (etat) {
    case Etat::suivi:
        return "suivi";
    case Etat::envoye:
        return "envoyé";
    case Etat::a_envoyer:
        return "à envoyer";
    case Etat::a_recevoir:
        return "à recevoir";
    case Etat::modifie:
        return "modifié localement";
    case Etat::conflit:
        return "en conflit";
    case Etat::hors_site:
        return "plus chez VELK";
    }
    return "à envoyer";
}

// The walk also fills a list of sessions, which is dropped here. fichiers_avec_date then leaves
// out files that are empty or cannot be examined, so they get no state.
std::vector<FichierLocal> fichiers_locaux(const std::filesystem::path& projet) {
    std::vector<inventaire::AudioTrouve> audios;
    std::vector<inventaire::DossierSession> sessions;
    inventaire::parcourir_sessions(projet, projet, 0, audios, sessions);
    return fichiers_avec_date(std::move(audios));
}

std::optional<std::string> empreinte_locale(const FichierLocal& fichier) {
    // Counted before the computation, so a failed one is included.
    compteur_lectures().fetch_add(1, std::memory_order_relaxed);
    return empreinte::calculer(fichier.chemin, fichier.taille);
}

std::uint64_t empreintes_lues() {
    return compteur_lectures().load(std::memory_order_relaxed);
}

bool empreinte_postee(app::Appli& appli, std::string_view empreinte) {
    return importation::est_importe(appli, empreinte);
}

bool meme_place(const std::optional<std::string>& sous_dossier_a, std::string_view nom_a,
                const std::optional<std::string>& sous_dossier_b, std::string_view nom_b) {
    return memes_places(place_de(sous_dossier_a, nom_a), place_de(sous_dossier_b, nom_b));
}

// Takes the local files in order and gives each one a line. A registry link decides first; without
// one, the search goes by fingerprint, then by place and size, then by place alone. Service files
// that no local file has claimed end up as files to receive. The registry is only read: links
// found here are returned in nouvelles for the caller.
EtatsDesFichiers etats_des_fichiers(std::string_view projet,
                                    const std::vector<FichierLocal>& locaux,
                                    const std::vector<FichierSite>& site,
                                    const registre::Fichiers& registre,
                                    const FonctionEmpreinte& empreinte, const TestPostee& postee) {
    EtatsDesFichiers sortie;
    sortie.lignes.reserve(locaux.size() + site.size());

    // The first service file of each identifier, as the registry's links are looked up.
    std::unordered_map<std::string_view, std::size_t> par_id;
    par_id.reserve(site.size());
    for (std::size_t i = 0; i < site.size(); ++i) {
        // emplace leaves an existing key alone, which is what keeps the first. The keys view the
        // strings of site, which must stay unchanged meanwhile.
        par_id.emplace(site[i].id, i);
    }
    // Marks the service files already claimed. The searches for unlinked files skip them, and the
    // last loop lists the others as to receive.
    std::vector<bool> pris(site.size(), false);
    std::vector<std::optional<Place>> places(site.size());
    auto place_du_site = [&](std::size_t i) -> const Place& {
        if (!places[i]) {
            places[i] = place_de(site[i].sous_dossier, site[i].nom);
        }
        return *places[i];
    };

    for (const auto& local : locaux) {
        const std::string& natif = local.chemin.native();
        // Registry keys are text: a path that is not valid UTF-8 is neither looked up nor
        // recorded, so it is matched afresh at each call.
        const bool nommable = texte::est_utf8(natif);
        const registre::Fiche* fiche = nullptr;
        if (nommable) {
            if (const auto it = registre.find(natif); it != registre.end()) {
                fiche = &it->second;
            }
        }
        EmpreinteDuFichier calcul(local, fiche, empreinte);

        if (fiche) {
            const auto it = par_id.find(fiche->fichier);
            // The linked file is no longer in the service's list. This is settled before any
            // fingerprint is needed, so the local file is not read.
            if (it == par_id.end()) {
                sortie.lignes.push_back(ligne_locale(local, fiche->fichier, Etat::hors_site));
                continue;
            }
            const auto& distant = site[it->second];
            pris[it->second] = true;
            // Compared as signed 64-bit numbers, so that a negative service version stays below
            // the entry's instead of turning into a huge unsigned one.
            const bool plus_recent = static_cast<std::int64_t>(distant.version) >
                                     static_cast<std::int64_t>(fiche->version);
            const auto& valeur = calcul.valeur();
            Etat etat;
            // Two questions give the state: has the content changed here, and is the service's
            // version newer? With an entry at version 3, changed content is a conflit if the
            // service has 4 and modifie if it still has 3; unchanged content with 4 is a_recevoir.
            // A file whose fingerprint cannot be had counts as unchanged.
            if (valeur && *valeur != fiche->empreinte) {
                etat = plus_recent ? Etat::conflit : Etat::modifie;
            } else if (plus_recent) {
                etat = Etat::a_recevoir;
            } else {
                etat = fiche->origine == "poste" ? Etat::envoye : Etat::suivi;
            }
            sortie.lignes.push_back(ligne_locale(local, distant.id, etat));
            continue;
        }

        // With nothing to match against, the fingerprint would serve no purpose; leaving here
        // avoids computing it for each file of a project not yet sent.
        if (site.empty()) {
            sortie.lignes.push_back(ligne_locale(local, std::nullopt, Etat::a_envoyer));
            continue;
        }
        const auto& valeur = calcul.valeur();
        std::optional<std::size_t> trouve;
        if (valeur) {
            // Content comes before place, so a file renamed or moved on this computer still finds
            // its service file.
            for (std::size_t i = 0; i < site.size() && !trouve; ++i) {
                if (!pris[i] && site[i].empreinte && *site[i].empreinte == *valeur) {
                    trouve = i;
                }
            }
        }
        std::optional<Place> ici;
        auto place_locale = [&]() -> const Place& {
            if (!ici) {
                ici = place_de(local.sous_dossier, local.nom);
            }
            return *ici;
        };
        for (std::size_t i = 0; i < site.size() && !trouve; ++i) {
            // Place and size decide only when a fingerprint is missing on one side. If both are
            // known and differ, equal sizes prove nothing and the file goes on to the conflict
            // search below.
            if (!pris[i] && (!site[i].empreinte || !valeur) && site[i].taille == local.taille &&
                memes_places(place_du_site(i), place_locale())) {
                trouve = i;
            }
        }
        if (!trouve) {
            // Same place, but the content or size does not agree: a local "Mix.wav" of 10 bytes
            // against a service "mix.wav" of 12 with no fingerprint is a conflit. Claiming the
            // service file keeps it from also being listed as to receive.
            std::optional<std::size_t> meme_endroit;
            for (std::size_t i = 0; i < site.size() && !meme_endroit; ++i) {
                if (!pris[i] && memes_places(place_du_site(i), place_locale())) {
                    meme_endroit = i;
                }
            }
            if (meme_endroit) {
                pris[*meme_endroit] = true;
                sortie.lignes.push_back(ligne_locale(local, site[*meme_endroit].id, Etat::conflit));
            } else {
                sortie.lignes.push_back(ligne_locale(local, std::nullopt, Etat::a_envoyer));
            }
            continue;
        }

        const auto& distant = site[*trouve];
        pris[*trouve] = true;
        // Matched on place and size alone: the line is shown as followed, but no link is recorded
        // because there is no fingerprint to put in it.
        if (!valeur) {
            sortie.lignes.push_back(ligne_locale(local, distant.id, Etat::suivi));
            continue;
        }
        const bool poste = postee(*valeur);
        if (nommable) {
            registre::Fiche nouvelle;
            nouvelle.fichier = distant.id;
            nouvelle.projet = std::string(projet);
            nouvelle.empreinte = *valeur;
            // The origin keeps the answer of postee: when this entry is read back from the
            // registry, "poste" gives envoye again and any other origin gives suivi.
            nouvelle.origine = poste ? "poste" : "rapproche";
            nouvelle.taille = local.taille;
            nouvelle.modifie = local.modifie;
            // A negative version is stored as 0. Cast directly, -1 would become 4294967295 and no
            // later service version would ever look newer.
            nouvelle.version =
                distant.version < 0 ? 0 : static_cast<std::uint32_t>(distant.version);
            sortie.nouvelles.emplace_back(natif, std::move(nouvelle));
        }
        sortie.lignes.push_back(
            ligne_locale(local, distant.id, poste ? Etat::envoye : Etat::suivi));
    }

    for (std::size_t i = 0; i < site.size(); ++i) {
        if (pris[i]) {
            continue;
        }
        const auto& distant = site[i];
        // The file has no copy here, so chemin is left unset.
        FichierActivite l;
        l.nom = distant.nom;
        l.sous_dossier = distant.sous_dossier;
        l.fichier = distant.id;
        l.etat_lisible = std::string(texte_etat(Etat::a_recevoir));
        l.taille = distant.taille;
        l.etat = Etat::a_recevoir;
        sortie.lignes.push_back(std::move(l));
    }
    trier_lignes(sortie.lignes);
    return sortie;
}

std::map<std::string, std::size_t> compter_par_etat(const std::vector<FichierActivite>& lignes) {
    // A state that no line has is missing from the map, not present with zero.
    std::map<std::string, std::size_t> comptes;
    for (const auto& l : lignes) {
        ++comptes[std::string(nom_etat(l.etat))];
    }
    return comptes;
}

// Marks each file as to be sent without consulting a registry or computing a fingerprint, and
// keeps the order received.
std::vector<FichierActivite> lignes_a_envoyer(const std::vector<FichierLocal>& fichiers) {
    std::vector<FichierActivite> lignes;
    lignes.reserve(fichiers.size());
    for (const auto& f : fichiers) {
        lignes.push_back(ligne_locale(f, std::nullopt, Etat::a_envoyer));
    }
    return lignes;
}

} // namespace velk::activite
