#include "etat/journal.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "etat/chemins.hpp"
#include "etat/journal_erreurs.hpp"
#include "noyau/appli.hpp"
#include "socle/horloge.hpp"
#include "socle/panique.hpp"
#include "socle/systeme.hpp"

namespace velk::journal {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view BLANCS = " \t\n\r\f\v";

std::string_view sans_blancs_finaux(std::string_view s) {
    const auto fin = s.find_last_not_of(BLANCS);
    return fin == std::string_view::npos ? std::string_view{} : s.substr(0, fin + 1);
}

// --- Masking ---

constexpr std::string_view DELIMITEURS{" \t\n\r\"'<>\\{}[]|()", 16};

bool est_delimiteur(char c) {
    return DELIMITEURS.find(c) != std::string_view::npos;
}

bool est_car_jeton(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

// Length of the UTF-8 character that starts `s` (1 for a stray byte).
std::size_t longueur_caractere(std::string_view s) {
    const auto c = static_cast<unsigned char>(s[0]);
    std::size_t n = 1;
    if ((c & 0xE0U) == 0xC0U) {
        n = 2;
    } else if ((c & 0xF0U) == 0xE0U) {
        n = 3;
    } else if ((c & 0xF8U) == 0xF0U) {
        n = 4;
    }
    if (n > s.size()) {
        return 1;
    }
    for (std::size_t i = 1; i < n; ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0U) != 0x80U) {
            return 1;
        }
    }
    return n;
}

std::string masquer_signatures(std::string_view reste) {
    constexpr std::string_view MARQUE = "X-Amz-";
    std::string sortie;
    sortie.reserve(reste.size());
    for (;;) {
        const auto amz = reste.find(MARQUE);
        if (amz == std::string_view::npos) {
            sortie += reste;
            return sortie;
        }
        std::size_t mot = 0;
        for (std::size_t i = amz; i > 0; --i) {
            if (est_delimiteur(reste[i - 1])) {
                mot = i;
                break;
            }
        }
        std::size_t debut = amz;
        std::string_view remplacement = "[signature retirée]";
        if (const auto q = reste.substr(mot, amz - mot).find('?'); q != std::string_view::npos) {
            debut = mot + q;
            remplacement = "?[signature retirée]";
        }
        std::size_t fin = amz;
        while (fin < reste.size() && !est_delimiteur(reste[fin])) {
            ++fin;
        }
        sortie += reste.substr(0, debut);
        sortie += remplacement;
        reste.remove_prefix(fin);
    }
}

std::string masquer_jetons(std::string_view texte) {
    constexpr std::string_view JWT = "eyJ";
    constexpr std::string_view SESSION = "base64-";
    std::string sortie;
    sortie.reserve(texte.size());
    // The next place of each start is searched again only once the cursor has passed it, so
    // the pass stays linear however many starts the text holds.
    std::size_t curseur = 0;
    std::size_t jwt = texte.find(JWT);
    std::size_t session = texte.find(SESSION);
    for (;;) {
        if (jwt < curseur) {
            jwt = texte.find(JWT, curseur);
        }
        if (session < curseur) {
            session = texte.find(SESSION, curseur);
        }
        const std::size_t p = std::min(jwt, session);
        if (p == std::string_view::npos) {
            sortie += texte.substr(curseur);
            return sortie;
        }
        sortie += texte.substr(curseur, p - curseur);
        const std::size_t prefixe = p == session ? SESSION.size() : 0;
        std::size_t n = 0;
        while (p + prefixe + n < texte.size() && est_car_jeton(texte[p + prefixe + n])) {
            ++n;
        }
        if (n >= 12) {
            sortie += "[jeton retiré]";
            curseur = p + prefixe + n;
            continue;
        }
        std::size_t garde = prefixe;
        if (p + garde < texte.size()) {
            garde += longueur_caractere(texte.substr(p + garde));
        }
        sortie += texte.substr(p, garde);
        curseur = p + garde;
    }
}

// Opaque secrets (sign-in codes, refresh tokens, API keys) that the two passes above cannot
// recognise by their shape. Matched without regard to ASCII case, and only at the start of a
// word, so that "barcode=" or "mytoken=" are left alone.
constexpr std::array<std::string_view, 6> CLES_SECRETES = {
    "access_token=", "refresh_token=", "token=", "apikey=", "code=", "bearer "};

bool meme_debut_sans_casse(std::string_view texte, std::string_view cle) {
    if (texte.size() < cle.size()) {
        return false;
    }
    for (std::size_t i = 0; i < cle.size(); ++i) {
        char c = texte[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != cle[i]) {
            return false;
        }
    }
    return true;
}

bool est_car_de_mot(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool finit_valeur(char c) {
    return est_delimiteur(c) || c == '&' || c == ',' || c == ';' || c == '#';
}

std::string masquer_secrets(std::string_view texte) {
    std::string sortie;
    sortie.reserve(texte.size());
    std::size_t i = 0;
    while (i < texte.size()) {
        std::string_view cle;
        if (i == 0 || !est_car_de_mot(texte[i - 1])) {
            for (auto candidate : CLES_SECRETES) {
                if (meme_debut_sans_casse(texte.substr(i), candidate)) {
                    cle = candidate;
                    break;
                }
            }
        }
        if (cle.empty()) {
            sortie += texte[i++];
            continue;
        }
        std::size_t fin = i + cle.size();
        while (fin < texte.size() && !finit_valeur(texte[fin])) {
            ++fin;
        }
        sortie += texte.substr(i, cle.size());
        if (fin > i + cle.size()) {
            sortie += "[secret retiré]";
        }
        i = fin;
    }
    return sortie;
}

// --- Failure test ---

constexpr std::array<std::string_view, 15> MARQUEURS = {
    "panique",     "erreur du panneau", "échec",      "Échec",      "refusé", "REFUSÉE",
    "Refusé",      "arrêt (",           "impossible", "n'a pas pu", "raté",   "rien trouvé",
    "introuvable", "illisible",         "sauté ("};

// --- Writing ---

// Covers the size check, the rename and the append, so that two writers near the threshold
// cannot both rotate and push the fresh file over the one just moved aside.
std::mutex& verrou_fichier() {
    static auto* v = new std::mutex;
    return *v;
}

void ecrire_fichier(const fs::path& dossier, std::string_view entree) {
    const fs::path courant = dossier / "journal.txt";
    std::lock_guard verrou(verrou_fichier());
    if (const auto etat = plateforme::examiner(courant);
        etat && static_cast<std::uintmax_t>(etat->taille) > SEUIL_ROTATION) {
        // On failure the entry goes to the large file.
        std::rename(courant.c_str(), (dossier / "journal.1.txt").c_str());
    }
    int erreur = 0;
    // The journal names the user's files and projects: the user's alone.
    plateforme::Ouverture ajout;
    ajout.acces = plateforme::Ouverture::Acces::ecriture;
    ajout.ajout = true;
    ajout.creer = true;
    ajout.droits = 0600;
    if (auto fd = plateforme::Descripteur::ouvrir(courant, ajout); !fd) {
        erreur = fd.error().value();
    } else if (auto ecrit = fd->ecrire(entree); !ecrit) {
        erreur = ecrit.error().value();
    }
    // The journal cannot write its failure to itself: standard error, which has every line
    // anyway, hears of it once, until the file can be written again.
    static bool en_echec = false; // under verrou_fichier
    if (erreur == 0) {
        en_echec = false;
    } else if (!en_echec) {
        en_echec = true;
        plateforme::ecrire_erreur_standard_sans_signal(
            fmt::format("{} journal : écriture de « {} » impossible : {}\n", horodatage(),
                        courant.string(), std::system_category().message(erreur)));
    }
}

} // namespace

std::string horodatage_de(std::time_t instant) {
    std::tm t{};
    if (localtime_r(&instant, &t) == nullptr && gmtime_r(&instant, &t) == nullptr) {
        return "00/00 00:00:00";
    }
    std::array<char, 32> tampon{};
    const std::size_t n = std::strftime(tampon.data(), tampon.size(), "%d/%m %H:%M:%S", &t);
    return n == 14 ? std::string(tampon.data(), n) : std::string("00/00 00:00:00");
}

std::string horodatage() {
    return horodatage_de(std::chrono::system_clock::to_time_t(socle::horloge::mur()));
}

std::string caviarder(std::string_view texte) {
    return masquer_secrets(masquer_jetons(masquer_signatures(texte)));
}

bool est_erreur(std::string_view entree) {
    const auto utile = sans_blancs_finaux(entree);
    if (utile.ends_with("on réessaie")) {
        return false;
    }
    for (auto marqueur : MARQUEURS) {
        if (utile.find(marqueur) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

namespace {

void noter_vers(app::Appli& appli, std::string_view texte, bool vers_la_file) {
    try {
        std::string entree = horodatage();
        entree += ' ';
        entree += caviarder(texte);
        entree += '\n';

        plateforme::ecrire_erreur_standard_sans_signal(entree);

        // The folder comes first so that the very first failure of a fresh install is queued
        // too; the queue is fed whatever becomes of the folder and the journal file.
        const auto& dossier = appli.dossier_donnees();
        const bool present = dossier && chemins::creer_dossier_donnees(*dossier);
        if (vers_la_file && est_erreur(entree)) {
            mettre_erreur_en_file(appli, sans_blancs_finaux(entree));
        }
        if (!present) {
            return;
        }
        ecrire_fichier(*dossier, entree);
    } catch (...) {
        // Out of memory while building the entry: the journal never reports its own failures.
    }
}

} // namespace

void noter(app::Appli& appli, std::string_view texte) {
    noter_vers(appli, texte, true);
}

void noter_hors_file(app::Appli& appli, std::string_view texte) {
    noter_vers(appli, texte, false);
}

void noter_une_fois(app::Appli& appli, std::string_view cle, std::string_view texte) {
    // Never destroyed: the journal may still be called while the program shuts down.
    static auto* garde = new std::mutex;
    static auto* vues = new std::set<std::string, std::less<>>;
    {
        std::lock_guard verrou(*garde);
        if (!vues->emplace(cle).second) {
            return;
        }
    }
    noter(appli, texte);
}

void noter_panique(app::Appli& appli, std::string_view description) {
    // The reporter may be handed a line already formed by the task wrapper.
    constexpr std::string_view PREFIXE = "panique : ";
    if (description.starts_with(PREFIXE)) {
        noter(appli, description);
        return;
    }
    std::string ligne(PREFIXE);
    ligne += description;
    noter(appli, ligne);
}

RapporteurPanique::RapporteurPanique(app::Appli& appli) {
    socle::definir_rapporteur_panique(
        [&appli](std::string_view description) { noter_panique(appli, description); });
}

RapporteurPanique::~RapporteurPanique() {
    socle::definir_rapporteur_panique(nullptr);
}

} // namespace velk::journal
