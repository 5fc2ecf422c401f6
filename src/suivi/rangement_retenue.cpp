// The holds of the watcher of local changes, by folder, under one lock.

#include "suivi/rangement_retenue.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>

#include "etat/chemins.hpp"
#include "socle/horloge.hpp"
#include "suivi/suivi_mac_controle.hpp"

namespace velk::rangement {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto APRES = 10s;

struct Tenue {
    std::size_t en_cours = 0;                       // holds of this path alive
    std::optional<socle::horloge::Instant> jusqu_a; // the end of the last one, plus APRES
};

struct Retenues {
    std::mutex verrou;
    std::map<std::string, Tenue> par_chemin; // normalised path
    std::size_t du_guet = 0;                 // `Retenue`s alive, which hold the batches
};

Retenues& retenues() {
    static Retenues r;
    return r;
}

// `a` is `b`, lies under it or above it, by whole components.
bool sur_la_meme_branche(std::string_view a, std::string_view b) {
    const auto dessous = [](std::string_view x, std::string_view base) {
        return x.starts_with(base) &&
               (x.size() == base.size() || x[base.size()] == '/' || base.ends_with('/'));
    };
    return dessous(a, b) || dessous(b, a);
}

// Forgets the holds that ended more than ten seconds ago.
void purger(Retenues& r, socle::horloge::Instant maintenant) {
    std::erase_if(r.par_chemin, [maintenant](const auto& entree) {
        const Tenue& tenue = entree.second;
        return tenue.en_cours == 0 && (!tenue.jusqu_a || *tenue.jusqu_a <= maintenant);
    });
}

} // namespace

RetenueDe::RetenueDe(fs::path chemin) : chemin_(std::move(chemin)) {
    auto& r = retenues();
    std::lock_guard verrou(r.verrou);
    purger(r, socle::horloge::maintenant());
    ++r.par_chemin[chemins::normaliser(chemin_)].en_cours;
}

RetenueDe::~RetenueDe() {
    const auto fin = socle::horloge::maintenant() + APRES;
    auto& r = retenues();
    std::lock_guard verrou(r.verrou);
    auto& tenue = r.par_chemin[chemins::normaliser(chemin_)];
    if (tenue.en_cours > 0) {
        --tenue.en_cours;
    }
    tenue.jusqu_a = fin;
}

Retenue::Retenue() {
    auto& r = retenues();
    std::lock_guard verrou(r.verrou);
    if (r.du_guet++ == 0) {
        suivi_mac::reporter_controle(true);
    }
}

Retenue::~Retenue() {
    auto& r = retenues();
    std::lock_guard verrou(r.verrou);
    // Another tidying or adoption still moving folders keeps the batches back.
    if (--r.du_guet == 0) {
        suivi_mac::reporter_controle(false);
    }
}

bool chemin_retenu(const fs::path& chemin) {
    const auto texte = chemins::normaliser(chemin);
    const auto maintenant = socle::horloge::maintenant();
    auto& r = retenues();
    std::lock_guard verrou(r.verrou);
    purger(r, maintenant);
    return std::any_of(r.par_chemin.begin(), r.par_chemin.end(), [&texte](const auto& entree) {
        return sur_la_meme_branche(texte, entree.first);
    });
}

} // namespace velk::rangement
