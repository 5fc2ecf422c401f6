/*
 * Queues watcher events between threads as packed byte records in one buffer, up to a bound.
 * pousser appends a record, then keeps it, drops it as a repeat, or replaces it with a single
 * overflow notice; the waiting calls and prendre decode the oldest through retirer. fusionnables_
 * holds positions of queued texts and hashes the bytes they point to, so buffer, positions and
 * marks must change together under verrou_. After fermer, pushes are ignored but queued events can
 * still be taken.
 */
#include "plateforme/veilleur.hpp"

#include <cstring>

namespace velk::plateforme {

namespace {

namespace fs = std::filesystem;

// A record: its kind, the event's kind, a flag, the side of a rename, the number of its texts, then
// each text as its length and its bytes.
enum class Sorte : std::uint8_t { changement, erreur };
// Four one-byte fields and a four-byte count. A change of the one path "/a/b" takes 8 + 4 + 4 = 16
// bytes, its text entry starting at offset 8.
constexpr std::size_t ENTETE = 8;

// Copied with memcpy because texts of any length leave the numbers unaligned.
std::uint32_t lire_nombre(const char* octets) {
    std::uint32_t n = 0;
    std::memcpy(&n, octets, sizeof n);
    return n;
}

void ajouter_nombre(std::vector<char>& octets, std::uint32_t n) {
    const auto fin = octets.size();
    octets.resize(fin + sizeof n);
    std::memcpy(octets.data() + fin, &n, sizeof n);
}

void ajouter_texte(std::vector<char>& octets, std::string_view texte) {
    ajouter_nombre(octets, static_cast<std::uint32_t>(texte.size()));
    octets.insert(octets.end(), texte.begin(), texte.end());
}

void ajouter_entete(std::vector<char>& octets, Sorte sorte, std::uint8_t genre, bool drapeau,
                    std::uint8_t sens, std::uint32_t textes) {
    octets.push_back(static_cast<char>(sorte));
    octets.push_back(static_cast<char>(genre));
    octets.push_back(static_cast<char>(drapeau ? 1 : 0));
    octets.push_back(static_cast<char>(sens));
    ajouter_nombre(octets, textes);
}

void ecrire(std::vector<char>& octets, const EvenementVeille& evenement) {
    if (const auto* c = std::get_if<ChangementFichier>(&evenement)) {
        ajouter_entete(octets, Sorte::changement, static_cast<std::uint8_t>(c->genre), c->dossier,
                       static_cast<std::uint8_t>(c->sens),
                       static_cast<std::uint32_t>(c->chemins.size()));
        for (const auto& chemin : c->chemins) {
            ajouter_texte(octets, chemin.native());
        }
        return;
    }
    const auto& e = std::get<ErreurVeille>(evenement);
    ajouter_entete(octets, Sorte::erreur, static_cast<std::uint8_t>(e.genre), e.chemin.has_value(),
                   0, e.chemin ? 2 : 1);
    ajouter_texte(octets, e.message);
    if (e.chemin) {
        ajouter_texte(octets, e.chemin->native());
    }
}

struct Entete {
    Sorte sorte;
    std::uint8_t genre;
    bool drapeau; // a folder's change; an error's path
    std::uint8_t sens;
    std::uint32_t textes;
};

Entete lire_entete(const char* octets) {
    return {static_cast<Sorte>(octets[0]), static_cast<std::uint8_t>(octets[1]), octets[2] != 0,
            static_cast<std::uint8_t>(octets[3]), lire_nombre(octets + 4)};
}

// A creation or a modification of one path: its repeated modifications can be merged.
bool fusionnable(const Entete& e) {
    return e.sorte == Sorte::changement && e.textes == 1 &&
           (e.genre == static_cast<std::uint8_t>(GenreChangement::creation) ||
            e.genre == static_cast<std::uint8_t>(GenreChangement::modification));
}

} // namespace

// Positions keep their meaning when the buffer's front is dropped, because origine_ is the
// position of its first byte. The view points into octets_, so the next append or drop can
// invalidate it.
std::string_view FileVeille::texte_a(Position position) const {
    const char* octets = octets_.data() + (position - origine_);
    return {octets + sizeof(std::uint32_t), lire_nombre(octets)};
}

std::size_t FileVeille::HacheTexte::operator()(Position p) const noexcept {
    return std::hash<std::string_view>{}(file->texte_a(p));
}

bool FileVeille::MemeTexte::operator()(Position a, Position b) const noexcept {
    return file->texte_a(a) == file->texte_a(b);
}

// A bound of 0 becomes 1, as otherwise no event would ever fit. The marks' hash and equality hold
// this queue's address, so it must not move.
FileVeille::FileVeille(std::size_t borne)
    : borne_(borne == 0 ? 1 : borne), fusionnables_(0, HacheTexte{this}, MemeTexte{this}) {}

void FileVeille::pousser(EvenementVeille evenement) {
    {
        std::lock_guard verrou(verrou_);
        if (fermee_) {
            return;
        }
        // The record is written first, then taken back when the event adds nothing: the
        // merge marks are looked up by the text they point to.
        const auto avant = octets_.size();
        ecrire(octets_, evenement);
        const Position debut = origine_ + avant;
        const auto entete = lire_entete(octets_.data() + avant);
        const Position premier_texte = debut + ENTETE;
        const auto reprendre = [&] { octets_.resize(avant); };
        const bool fusion = fusionnable(entete);
        // Two modifications of "/a" in a row leave one record, and a modification after a queued
        // creation adds none. If a change that cannot be merged names "/a" in between, the mark is
        // gone and the later modification is kept.
        if (fusion && entete.genre == static_cast<std::uint8_t>(GenreChangement::modification) &&
            fusionnables_.contains(premier_texte)) {
            reprendre();
            return; // already queued, with nothing of it after
        }
        // Tested after the merge, so a full queue still absorbs repeats. With a bound of 2 it
        // holds at most 3 records, the extra one being the notice.
        if (nombre_ >= borne_) {
            reprendre();
            if (!debordement_en_file_) {
                // One slot above the bound, so that the reader always learns of the loss.
                debordement_en_file_ = true;
                ecrire(octets_, ErreurVeille{ErreurVeille::Genre::debordement,
                                             "trop de changements à la fois : des événements "
                                             "sont perdus",
                                             std::nullopt});
                ++nombre_;
            }
            return;
        }
        if (entete.sorte == Sorte::erreur &&
            entete.genre == static_cast<std::uint8_t>(ErreurVeille::Genre::debordement)) {
            if (debordement_en_file_) {
                reprendre();
                return; // the one queued already says it
            }
            debordement_en_file_ = true;
        }
        if (fusion) {
            // insert would keep the older equal entry, so that one is erased first: the mark must
            // name the latest record, or taking the earlier one would clear it too soon.
            fusionnables_.erase(premier_texte);
            fusionnables_.insert(premier_texte);
        } else if (entete.sorte == Sorte::changement) {
            // Any other change ends merging for each path it names, so a later modification is
            // queued after it and the order is kept.
            Position p = premier_texte;
            for (std::uint32_t i = 0; i < entete.textes; ++i) {
                fusionnables_.erase(p);
                p += sizeof(std::uint32_t) + texte_a(p).size();
            }
        }
        ++nombre_;
    }
    signal_.notify_one();
}

// Takes the oldest event; the caller holds verrou_ and has checked that nombre_ is not 0.
EvenementVeille FileVeille::retirer() {
    const Position debut = origine_ + tete_;
    const auto entete = lire_entete(octets_.data() + tete_);
    Position p = debut + ENTETE;
    const auto suivant = [&] {
        const auto t = texte_a(p);
        p += sizeof(std::uint32_t) + t.size();
        return t;
    };
    EvenementVeille e;
    if (entete.sorte == Sorte::changement) {
        ChangementFichier c;
        c.genre = static_cast<GenreChangement>(entete.genre);
        c.dossier = entete.drapeau;
        c.sens = static_cast<SensRenommage>(entete.sens);
        c.chemins.reserve(entete.textes);
        for (std::uint32_t i = 0; i < entete.textes; ++i) {
            c.chemins.emplace_back(std::string(suivant()));
        }
        if (fusionnable(entete)) {
            const auto it = fusionnables_.find(debut + ENTETE);
            // The lookup matches by text, so the mark found may belong to a later record of the
            // same path; that one must stay.
            if (it != fusionnables_.end() && *it == debut + ENTETE) {
                fusionnables_.erase(it);
            }
        }
        e = std::move(c);
    } else {
        ErreurVeille erreur;
        erreur.genre = static_cast<ErreurVeille::Genre>(entete.genre);
        erreur.message = std::string(suivant());
        if (entete.drapeau) {
            erreur.chemin = fs::path(std::string(suivant()));
        }
        if (erreur.genre == ErreurVeille::Genre::debordement) {
            // The next loss gets a notice of its own.
            debordement_en_file_ = false;
        }
        e = std::move(erreur);
    }
    tete_ = static_cast<std::size_t>(p - origine_);
    --nombre_;
    if (nombre_ == 0) {
        // Drained: a burst's buffer is not kept for the next one.
        origine_ += octets_.size();
        tete_ = 0;
        if (octets_.capacity() > 64 * 1024) {
            std::vector<char>().swap(octets_);
        } else {
            octets_.clear();
        }
        // No mark is left once the last record is taken, so the rehash reads no text from the
        // emptied buffer.
        if (fusionnables_.bucket_count() > 1024) {
            fusionnables_.rehash(0);
        }
    } else if (tete_ >= 16 * 1024 && tete_ * 2 >= octets_.size()) {
        // What was taken is dropped once it is half the buffer: each byte moves once at most
        // as often as it was written.
        octets_.erase(octets_.begin(), octets_.begin() + static_cast<std::ptrdiff_t>(tete_));
        // With 20,000 bytes taken of 36,000, the other 16,000 move to the front; raising origine_
        // by 20,000 leaves the positions in the marks valid.
        origine_ += tete_;
        tete_ = 0;
    }
    return e;
}

// Counts the overflow notice too, so it can exceed the bound by one.
std::size_t FileVeille::taille() const {
    std::lock_guard verrou(verrou_);
    return nombre_;
}

void FileVeille::fermer() {
    {
        std::lock_guard verrou(verrou_);
        fermee_ = true;
    }
    signal_.notify_all();
}

bool FileVeille::fermee() const {
    std::lock_guard verrou(verrou_);
    return fermee_;
}

FileVeille::Attente FileVeille::attendre(std::chrono::milliseconds delai) {
    std::unique_lock verrou(verrou_);
    signal_.wait_for(verrou, delai, [this] { return nombre_ != 0 || fermee_; });
    return issue_attente();
}

FileVeille::Attente FileVeille::attendre_jusqu_a(socle::horloge::Instant echeance) {
    std::unique_lock verrou(verrou_);
    socle::horloge::attendre_condition(verrou, signal_, echeance,
                                       [this] { return nombre_ != 0 || fermee_; });
    return issue_attente();
}

// Called with verrou_ held. Events come before the closing: a closed queue gives Fermee only once
// it is empty.
FileVeille::Attente FileVeille::issue_attente() {
    if (nombre_ != 0) {
        return retirer();
    }
    if (fermee_) {
        return Fermee{};
    }
    return Delai{};
}

// Never waits for an event; nothing means empty, whether the queue is closed or not.
std::optional<EvenementVeille> FileVeille::prendre() {
    std::lock_guard verrou(verrou_);
    if (nombre_ == 0) {
        return std::nullopt;
    }
    return retirer();
}

} // namespace velk::plateforme
