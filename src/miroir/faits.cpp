// The mirror journal: its line format, its process-wide cache and its appends.

#include "miroir/faits.hpp"

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "envois/depot.hpp"
#include "etat/chemins.hpp"
#include "etat/disque.hpp"
#include "etat/json.hpp"
#include "etat/registre.hpp"
#include "etat/texte.hpp"
#include "miroir/etat_miroir.hpp"
#include "miroir/lignes_jsonl.hpp"
#include "miroir/sous_dossier.hpp"
#include "socle/systeme.hpp"

namespace velk::miroir {

namespace fs = std::filesystem;

namespace {

// --- Reading one line ---

// The written form, {"chemin":"…","taille":n,"modifie":n,"fichier":"…"} with texts free of
// escapes, read without building a JSON value: nearly every line of a journal has it. Anything
// else goes to the general reader, which gives the same record for this form (a path whose bytes
// are not UTF-8 is written with the escapes of `chemins::texte_fidele`, and read there).
class LigneEcrite {
public:
    explicit LigneEcrite(std::string_view ligne) : l_(ligne) {}

    std::optional<Fait> lire() {
        Fait fait;
        if (mot(R"({"chemin":")") && texte(fait.chemin) && mot(R"(,"taille":)") &&
            entier(fait.taille) && mot(R"(,"modifie":)") && entier(fait.modifie) &&
            mot(R"(,"fichier":")") && texte(fait.fichier) && mot("}") && pos_ == l_.size()) {
            return fait;
        }
        return std::nullopt;
    }

private:
    bool mot(std::string_view attendu) {
        if (l_.substr(pos_, attendu.size()) != attendu) {
            return false;
        }
        pos_ += attendu.size();
        return true;
    }

    // A text up to its closing quote, with no escape and no control character.
    bool texte(std::string& sortie) {
        std::size_t fin = pos_;
        bool ascii = true;
        for (; fin < l_.size(); ++fin) {
            const auto c = static_cast<unsigned char>(l_[fin]);
            if (c == '"') {
                break;
            }
            if (c == '\\' || c < 0x20) {
                return false;
            }
            ascii = ascii && c < 0x80;
        }
        if (fin == l_.size()) {
            return false;
        }
        const std::string_view contenu = l_.substr(pos_, fin - pos_);
        if (!ascii && !texte::est_utf8(contenu)) {
            return false;
        }
        sortie.assign(contenu);
        pos_ = fin + 1;
        return true;
    }

    // Decimal digits without a leading zero, fitting in 64 bits.
    bool entier(std::uint64_t& sortie) {
        const std::size_t debut = pos_;
        std::uint64_t valeur = 0;
        for (; pos_ < l_.size() && l_[pos_] >= '0' && l_[pos_] <= '9'; ++pos_) {
            const auto chiffre = static_cast<std::uint64_t>(l_[pos_] - '0');
            if (valeur > (UINT64_MAX - chiffre) / 10) {
                return false;
            }
            valeur = valeur * 10 + chiffre;
        }
        const std::size_t longueur = pos_ - debut;
        if (longueur == 0 || (longueur > 1 && l_[debut] == '0')) {
            return false;
        }
        sortie = valeur;
        return true;
    }

    std::string_view l_;
    std::size_t pos_ = 0;
};

Resultat<Fait> lire_ligne_generale(std::string_view ligne) {
    if (json::octet_nul(ligne)) {
        return Echec("invalid character NUL, expected struct Fait");
    }
    const auto valeur = json::lire_strict(ligne);
    if (!valeur) {
        return Echec(valeur.error());
    }
    const auto enregistrement =
        json::Enregistrement::lire(*valeur, "Fait", {"chemin", "taille", "modifie", "fichier"});
    if (!enregistrement) {
        return Echec(enregistrement.error());
    }
    Fait fait;
    const auto chemin = enregistrement->requis("chemin");
    if (!chemin) {
        return Echec(chemin.error());
    }
    auto texte_chemin = json::lire_texte(**chemin);
    if (!texte_chemin) {
        return Echec(texte_chemin.error());
    }
    fait.chemin = chemins::octets_fideles(*texte_chemin);
    for (auto [nom, cible] : {std::pair{"taille", &fait.taille}, {"modifie", &fait.modifie}}) {
        const auto champ = enregistrement->requis(nom);
        if (!champ) {
            return Echec(champ.error());
        }
        const auto nombre = json::lire_u64(**champ);
        if (!nombre) {
            return Echec(nombre.error());
        }
        *cible = *nombre;
    }
    if (const nlohmann::json* fichier = enregistrement->champ("fichier")) {
        auto texte_fichier = json::lire_texte(*fichier);
        if (!texte_fichier) {
            return Echec(texte_fichier.error());
        }
        fait.fichier = std::move(*texte_fichier);
    }
    return fait;
}

std::string texte_json(std::string_view texte) {
    return nlohmann::json(std::string(texte))
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// --- The cache ---

// What says that the cached list still matches the file: its size and last-write time.
struct Marque {
    std::uint64_t taille = 0;
    std::int64_t secondes = 0;
    std::int64_t nanosecondes = 0;
    bool operator==(const Marque&) const = default;
};

Marque marque_de(const plateforme::Fiche& fiche) {
    return {fiche.taille, fiche.modifie, static_cast<std::int64_t>(fiche.nanos)};
}

std::optional<Marque> marque_du_fichier(const fs::path& chemin) {
    const auto fiche = plateforme::examiner(chemin);
    if (!fiche) {
        return std::nullopt;
    }
    return marque_de(*fiche);
}

// The journal lock guards all of it, every append and the compaction; it is held for file work
// only, never across a wait.
struct CacheFaits {
    std::mutex verrou;
    bool charge = false;
    fs::path journal; // the file the list belongs to ("" without a data folder)
    std::optional<Marque> marque;
    // Changed in place only while no reader holds it; copied first otherwise.
    std::shared_ptr<std::vector<Fait>> faits = std::make_shared<std::vector<Fait>>();
    // The journal last compacted and the size it was left at.
    fs::path compacte;
    std::uint64_t laisse_a = 0;
};

CacheFaits& CACHE_FAITS() {
    static auto* cache = new CacheFaits;
    return *cache;
}

std::atomic<std::uint64_t>& seuil_compaction() {
    static std::atomic<std::uint64_t> seuil{SEUIL_COMPACTION_FAITS};
    return seuil;
}

// A journal still above the threshold after a compaction (few repeats) is compacted again only
// once it has grown by half since, not at every read.
void compacter_si_besoin(CacheFaits& cache, const fs::path& journal) {
    const auto marque = marque_du_fichier(journal);
    if (!marque || marque->taille <= seuil_compaction().load()) {
        return;
    }
    if (cache.compacte == journal && marque->taille <= cache.laisse_a + cache.laisse_a / 2) {
        return;
    }
    if (const auto laisse = compacter_faits(journal)) {
        cache.compacte = journal;
        cache.laisse_a = *laisse;
    }
}

} // namespace

Resultat<Fait> lire_ligne_fait(std::string_view ligne) {
    if (auto fait = LigneEcrite(ligne).lire()) {
        return std::move(*fait);
    }
    return lire_ligne_generale(ligne);
}

std::string ligne_fait(const Fait& fait) {
    std::string ligne = R"({"chemin":)";
    ligne += texte_json(chemins::texte_fidele(fait.chemin));
    ligne += R"(,"taille":)";
    ligne += std::to_string(fait.taille);
    ligne += R"(,"modifie":)";
    ligne += std::to_string(fait.modifie);
    ligne += R"(,"fichier":)";
    ligne += texte_json(fait.fichier);
    ligne += "}\n";
    return ligne;
}

std::vector<Fait> lire_texte_faits(std::string_view texte) {
    std::vector<Fait> faits;
    while (!texte.empty()) {
        const std::size_t fin = texte.find('\n');
        std::string_view ligne = texte.substr(0, fin);
        texte.remove_prefix(fin == std::string_view::npos ? texte.size() : fin + 1);
        if (ligne.ends_with('\r')) {
            ligne.remove_suffix(1);
        }
        if (ligne.empty()) {
            continue;
        }
        if (auto fait = lire_ligne_fait(ligne)) {
            faits.push_back(std::move(*fait));
        }
    }
    return faits;
}

ListeFaits lire_faits(app::Appli& appli) {
    const auto journal = chemin_donnees(appli, FICHIER_FAITS);
    auto& cache = CACHE_FAITS();
    std::lock_guard verrou(cache.verrou);
    if (journal) {
        compacter_si_besoin(cache, *journal);
    }
    const std::optional<Marque> presente = journal ? marque_du_fichier(*journal) : std::nullopt;
    const fs::path cle = journal.value_or(fs::path());
    if (cache.charge && cache.journal == cle && cache.marque == presente) {
        return cache.faits;
    }
    auto faits = std::make_shared<std::vector<Fait>>();
    if (journal && presente) {
        const auto lecture = disque::lire_fichier(*journal);
        if (lecture.issue == disque::Lecture::Issue::lu) {
            *faits = lire_texte_faits(lecture.octets);
        }
    }
    cache.charge = true;
    cache.journal = cle;
    cache.marque = presente;
    cache.faits = faits;
    return faits;
}

void ecrire_faits(app::Appli& appli, const std::vector<Fait>& faits) {
    if (faits.empty()) {
        return;
    }
    const auto journal = chemin_donnees(appli, FICHIER_FAITS);
    if (!journal) {
        return;
    }
    auto& cache = CACHE_FAITS();
    std::lock_guard verrou(cache.verrou);
    // O_RDWR: the torn-line check reads the last byte through the same descriptor.
    const auto ouvert = disque::ouvrir_ajout(*journal);
    if (!ouvert) {
        // The files stay undone for the mirror: the next pass sends them again.
        disque::suivre_ecriture(appli, "miroir", *journal, ouvert.error());
        return;
    }
    auto fd = plateforme::Descripteur::adopter(*ouvert);
    const auto avant = fd.examiner();
    const bool lu_avant = avant.has_value();
    bool suivi = cache.charge && cache.journal == *journal;
    if (suivi) {
        // A file changed behind the program's back since it was loaded: adding to the list and
        // taking the new mark would hide that change for good, so the next read loads the file.
        const bool au_pas =
            lu_avant && (cache.marque ? *cache.marque == marque_de(*avant) : avant->taille == 0);
        if (!au_pas) {
            cache.charge = false;
            suivi = false;
        }
    }
    std::vector<Fait>* liste = nullptr;
    if (suivi) {
        if (cache.faits.use_count() > 1) {
            cache.faits = std::make_shared<std::vector<Fait>>(*cache.faits);
        }
        liste = cache.faits.get();
    }
    bool coupee = lu_avant && derniere_ligne_coupee(fd);
    std::error_code erreur;
    std::string ligne;
    for (const Fait& fait : faits) {
        ligne.clear();
        if (coupee) {
            ligne += '\n';
        }
        ligne += ligne_fait(fait);
        if (auto ecrit = ecrire_entier(fd, ligne); !ecrit) {
            erreur = ecrit.error();
            break;
        }
        coupee = false;
        if (liste) {
            liste->push_back(fait);
        }
    }
    if (suivi) {
        const auto apres = fd.examiner();
        cache.marque = apres ? std::optional<Marque>(marque_de(*apres)) : std::nullopt;
    }
    (void)fd.fermer();
    disque::suivre_ecriture(appli, "miroir", *journal, erreur);
}

void noter_fait(app::Appli& appli, const fs::path& chemin, std::uint64_t taille,
                std::uint64_t modifie, std::string_view fichier) {
    ecrire_faits(appli, {Fait{registre::cle_de(chemin), taille, modifie, std::string(fichier)}});
}

void renommer_faits(app::Appli& appli, const fs::path& ancien, const fs::path& nouveau) {
    std::string_view racine;
    const std::string texte_ancien = registre::cle_de(ancien);
    racine = texte_ancien;
    while (racine.size() > 1 && racine.ends_with('/')) {
        racine.remove_suffix(1);
    }
    const ListeFaits liste = lire_faits(appli);
    // Keyed by the old path without trailing "/": the later record of a path replaces the
    // earlier; first-seen order keeps the appends in a stable order.
    std::unordered_map<std::string, std::size_t> places;
    std::vector<Fait> nouveaux;
    std::vector<std::string> anciens;
    for (const Fait& fait : *liste) {
        if (!est_dans(fait.chemin, racine)) {
            continue;
        }
        std::string_view reste = std::string_view(fait.chemin).substr(racine.size());
        while (reste.starts_with('/')) {
            reste.remove_prefix(1);
        }
        Fait copie = fait;
        copie.chemin = registre::cle_de(reste.empty() ? nouveau : nouveau / fs::path(reste));
        std::string_view cle = fait.chemin;
        while (cle.size() > 1 && cle.ends_with('/')) {
            cle.remove_suffix(1);
        }
        const auto [place, neuf] = places.try_emplace(std::string(cle), nouveaux.size());
        if (neuf) {
            nouveaux.push_back(std::move(copie));
            anciens.emplace_back(cle);
        } else {
            nouveaux[place->second] = std::move(copie);
        }
    }
    // A deposit of this run remembered under the old path names the moved file as well.
    depot::oublier_chemins_sous(ancien);
    if (nouveaux.empty()) {
        return;
    }
    if (!chemins::meme_chemin(ancien, nouveau)) {
        for (auto& cle : anciens) {
            nouveaux.push_back(fait_delie(std::move(cle)));
        }
    }
    ecrire_faits(appli, nouveaux);
}

void delier_faits(app::Appli& appli, const fs::path& chemin) {
    const std::string texte = registre::cle_de(chemin);
    std::string_view racine = texte;
    while (racine.size() > 1 && racine.ends_with('/')) {
        racine.remove_suffix(1);
    }
    const ListeFaits liste = lire_faits(appli);
    // The latest record of each path there decides whether it still links a file.
    std::unordered_map<std::string, bool> lies;
    std::vector<std::string> ordre;
    for (const Fait& fait : *liste) {
        if (!est_dans(fait.chemin, racine)) {
            continue;
        }
        const auto [place, neuf] = lies.try_emplace(fait.chemin, !est_delie(fait));
        if (neuf) {
            ordre.push_back(fait.chemin);
        } else {
            place->second = !est_delie(fait);
        }
    }
    depot::oublier_chemins_sous(chemin);
    std::vector<Fait> delies;
    for (auto& c : ordre) {
        if (lies[c]) {
            delies.push_back(fait_delie(std::move(c)));
        }
    }
    if (!delies.empty()) {
        ecrire_faits(appli, delies);
    }
}

void regler_seuil_compaction_faits(std::uint64_t seuil) {
    seuil_compaction().store(seuil == 0 ? SEUIL_COMPACTION_FAITS : seuil);
}

} // namespace velk::miroir
