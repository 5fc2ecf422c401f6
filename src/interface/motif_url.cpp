#include "interface/motif_url.hpp"

#include <algorithm>
#include <cstdint>
#include <tuple>
#include <utility>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace velk::motif_url {
namespace {

using Texte = std::u32string;
using Vue = std::u32string_view;
using Partie = Motif::Partie;
using GenrePartie = Motif::GenrePartie;
using Modificateur = Motif::Modificateur;
using Composante = Motif::Composante;

constexpr std::size_t indice(Composant c) {
    return static_cast<std::size_t>(c);
}

constexpr std::array<std::string_view, NOMBRE_COMPOSANTS> NOMS_COMPOSANTS = {
    "protocole", "utilisateur", "mot de passe", "hôte", "port", "chemin", "requête", "fragment",
};

// ---------------------------------------------------------------------------------------------
// UTF-8 in and out: the standard works on code points, the program on UTF-8 text.

std::optional<Texte> decoder(std::string_view s) {
    Texte sortie;
    sortie.reserve(s.size());
    const auto* octets = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto longueur = static_cast<std::int32_t>(s.size());
    std::int32_t i = 0;
    while (i < longueur) {
        UChar32 c = 0;
        U8_NEXT(octets, i, longueur, c);
        if (c < 0) {
            return std::nullopt;
        }
        sortie.push_back(static_cast<char32_t>(c));
    }
    return sortie;
}

std::string encoder(Vue v) {
    std::string sortie;
    sortie.reserve(v.size());
    for (char32_t c : v) {
        std::uint8_t tampon[U8_MAX_LENGTH];
        std::int32_t n = 0;
        U8_APPEND_UNSAFE(tampon, n, static_cast<UChar32>(c));
        sortie.append(reinterpret_cast<const char*>(tampon), static_cast<std::size_t>(n));
    }
    return sortie;
}

std::string en_ascii_minuscule(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return s;
}

// ---------------------------------------------------------------------------------------------
// Tokenizer.

enum class GenreJeton {
    ouvrant,
    fermant,
    regexp,
    nom,
    caractere,
    caractere_echappe,
    autre_modificateur,
    asterisque,
    fin,
    caractere_invalide,
};

struct Jeton {
    GenreJeton genre;
    std::size_t index; // position in code points
    Texte valeur;
};

enum class Politique { stricte, souple };

bool code_de_nom(char32_t c, bool premier) {
    if (c == U'$' || c == U'_') {
        return true;
    }
    if (premier) {
        return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ID_START) != 0;
    }
    return c == 0x200C || c == 0x200D ||
           u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ID_CONTINUE) != 0;
}

class Tokeniseur {
public:
    Tokeniseur(Vue entree, Politique politique) : entree_(entree), politique_(politique) {}

    Resultat<std::vector<Jeton>> executer() {
        const std::size_t n = entree_.size();
        while (index_ < n) {
            const char32_t c = entree_[index_];
            suivant_ = index_ + 1;
            if (c == U'*') {
                ajouter_defaut(GenreJeton::asterisque);
            } else if (c == U'+' || c == U'?') {
                ajouter_defaut(GenreJeton::autre_modificateur);
            } else if (c == U'\\') {
                if (index_ == n - 1) {
                    if (!erreur(suivant_, index_)) {
                        return Echec(echec_);
                    }
                    continue;
                }
                const std::size_t echappe = suivant_;
                suivant_ = echappe + 1;
                ajouter(GenreJeton::caractere_echappe, suivant_, echappe, suivant_ - echappe);
            } else if (c == U'{') {
                ajouter_defaut(GenreJeton::ouvrant);
            } else if (c == U'}') {
                ajouter_defaut(GenreJeton::fermant);
            } else if (c == U':') {
                if (!lire_nom()) {
                    return Echec(echec_);
                }
            } else if (c == U'(') {
                if (!lire_regexp()) {
                    return Echec(echec_);
                }
            } else {
                ajouter_defaut(GenreJeton::caractere);
            }
        }
        ajouter(GenreJeton::fin, index_, index_, 0);
        return std::move(jetons_);
    }

private:
    void ajouter(GenreJeton genre, std::size_t position_suivante, std::size_t position_valeur,
                 std::size_t longueur) {
        jetons_.push_back({genre, index_, Texte(entree_.substr(position_valeur, longueur))});
        index_ = position_suivante;
    }
    void ajouter_defaut(GenreJeton genre) { ajouter(genre, suivant_, index_, suivant_ - index_); }

    // The lenient policy records the fault as a token and goes on; the strict one stops.
    bool erreur(std::size_t position_suivante, std::size_t position_valeur) {
        if (politique_ == Politique::stricte) {
            echec_ = fmt::format("caractère inattendu à la position {}", position_valeur);
            return false;
        }
        ajouter(GenreJeton::caractere_invalide, position_suivante, position_valeur,
                position_suivante - position_valeur);
        return true;
    }

    bool lire_nom() {
        const std::size_t debut = suivant_;
        std::size_t position = debut;
        while (position < entree_.size() && code_de_nom(entree_[position], position == debut)) {
            ++position;
        }
        if (position <= debut) {
            return erreur(debut, index_);
        }
        ajouter(GenreJeton::nom, position, debut, position - debut);
        return true;
    }

    bool lire_regexp() {
        const std::size_t n = entree_.size();
        const std::size_t debut = suivant_;
        std::size_t position = debut;
        int profondeur = 1;
        while (position < n) {
            const char32_t c = entree_[position];
            std::size_t apres = position + 1;
            if (c > 0x7F || (position == debut && c == U'?')) {
                return erreur(debut, index_);
            }
            if (c == U'\\') {
                if (position == n - 1 || entree_[apres] > 0x7F) {
                    return erreur(debut, index_);
                }
                position = apres + 1;
                continue;
            }
            if (c == U')') {
                if (--profondeur == 0) {
                    position = apres;
                    break;
                }
            } else if (c == U'(') {
                ++profondeur;
                if (position == n - 1 || entree_[apres] != U'?') {
                    return erreur(debut, index_);
                }
            }
            position = apres;
        }
        if (profondeur != 0 || position - debut - 1 == 0) {
            return erreur(debut, index_);
        }
        ajouter(GenreJeton::regexp, position, debut, position - debut - 1);
        return true;
    }

    Vue entree_;
    Politique politique_;
    std::vector<Jeton> jetons_;
    std::size_t index_ = 0;
    std::size_t suivant_ = 0;
    std::string echec_;
};

// ---------------------------------------------------------------------------------------------
// Encoding of the fixed text of each component, as the standard's canonicalisation does.

using Encodeur = Resultat<std::string> (*)(std::string_view);

bool hors_c0(unsigned char c) {
    return c < 0x20 || c > 0x7E;
}
bool ensemble_fragment(unsigned char c) {
    return hors_c0(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool ensemble_requete(unsigned char c) {
    return hors_c0(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool ensemble_chemin(unsigned char c) {
    return ensemble_requete(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}
bool ensemble_utilisateur(unsigned char c) {
    return ensemble_chemin(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
           (c >= '[' && c <= '^') || c == '|';
}

template <class Ensemble> std::string pourcent(std::string_view v, Ensemble dans_ensemble) {
    std::string sortie;
    for (char brut : v) {
        const auto c = static_cast<unsigned char>(brut);
        if (dans_ensemble(c)) {
            sortie += fmt::format("%{:02X}", c);
        } else {
            sortie += brut;
        }
    }
    return sortie;
}

Resultat<std::string> encoder_protocole(std::string_view v) {
    if (v.empty()) {
        return std::string();
    }
    const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    const auto suite = [&](char c) {
        return alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    };
    if (!alpha(v.front()) || !std::all_of(v.begin(), v.end(), suite)) {
        return Echec(fmt::format("schéma « {} » invalide", v));
    }
    return en_ascii_minuscule(std::string(v));
}

Resultat<std::string> encoder_utilisateur(std::string_view v) {
    return pourcent(v, ensemble_utilisateur);
}

Resultat<std::string> encoder_hote(std::string_view v) {
    constexpr std::string_view interdits = std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17);
    for (char c : v) {
        if (interdits.find(c) != std::string_view::npos || static_cast<unsigned char>(c) > 0x7E) {
            return Echec(fmt::format("hôte « {} » invalide", v));
        }
    }
    return en_ascii_minuscule(std::string(v));
}

Resultat<std::string> encoder_hote_ipv6(std::string_view v) {
    for (char c : v) {
        const bool hexa =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hexa && c != '[' && c != ']' && c != ':') {
            return Echec(fmt::format("hôte IPv6 « {} » invalide", v));
        }
    }
    return en_ascii_minuscule(std::string(v));
}

Resultat<std::string> encoder_port(std::string_view v) {
    if (v.empty()) {
        return std::string();
    }
    unsigned long valeur = 0;
    for (char c : v) {
        if (c < '0' || c > '9') {
            return Echec(fmt::format("port « {} » invalide", v));
        }
        valeur = valeur * 10 + static_cast<unsigned long>(c - '0');
        if (valeur > 65535) {
            return Echec(fmt::format("port « {} » invalide", v));
        }
    }
    return std::to_string(valeur);
}

bool segment_point(std::string_view s) {
    return s == "." || en_ascii_minuscule(std::string(s)) == "%2e";
}
bool segment_deux_points(std::string_view s) {
    const std::string m = en_ascii_minuscule(std::string(s));
    return m == ".." || m == ".%2e" || m == "%2e." || m == "%2e%2e";
}

// A special scheme's path: percent-encoded, with its "." and ".." segments resolved.
Resultat<std::string> encoder_chemin(std::string_view v) {
    if (v.empty()) {
        return std::string();
    }
    const bool barre = v.front() == '/';
    const std::string complet = barre ? std::string(v) : "/-" + std::string(v);
    std::vector<std::string> segments;
    std::string tampon;
    std::size_t i = complet.front() == '/' || complet.front() == '\\' ? 1 : 0;
    for (;; ++i) {
        const bool fin = i == complet.size();
        const char c = fin ? '\0' : complet[i];
        if (fin || c == '/' || c == '\\') {
            if (segment_deux_points(tampon)) {
                if (!segments.empty()) {
                    segments.pop_back();
                }
                if (fin) {
                    segments.emplace_back();
                }
            } else if (segment_point(tampon)) {
                if (fin) {
                    segments.emplace_back();
                }
            } else {
                segments.push_back(tampon);
            }
            tampon.clear();
            if (fin) {
                break;
            }
        } else {
            tampon += pourcent(std::string_view(&complet[i], 1), ensemble_chemin);
        }
    }
    std::string sortie;
    for (const auto& s : segments) {
        sortie += '/';
        sortie += s;
    }
    return barre ? sortie : sortie.substr(std::min<std::size_t>(2, sortie.size()));
}

Resultat<std::string> encoder_chemin_opaque(std::string_view v) {
    return pourcent(v, hors_c0);
}
Resultat<std::string> encoder_requete(std::string_view v) {
    return pourcent(v, ensemble_requete);
}
Resultat<std::string> encoder_fragment(std::string_view v) {
    return pourcent(v, ensemble_fragment);
}

// ---------------------------------------------------------------------------------------------
// Pattern string parser (strict tokens) and compilation of one component.

struct Options {
    std::optional<char32_t> delimiteur;
    std::optional<char32_t> prefixe;
};
constexpr Options OPTIONS_DEFAUT{};
constexpr Options OPTIONS_HOTE{U'.', std::nullopt};
constexpr Options OPTIONS_CHEMIN{U'/', U'/'};

std::string echapper_regexp(Vue v) {
    constexpr std::u32string_view speciaux = U".+*?^${}()[]|/\\";
    Texte sortie;
    for (char32_t c : v) {
        if (speciaux.find(c) != Vue::npos) {
            sortie += U'\\';
        }
        sortie += c;
    }
    return encoder(sortie);
}

std::string regexp_segment(const Options& o) {
    return "[^" + (o.delimiteur ? echapper_regexp(Vue(&*o.delimiteur, 1)) : std::string()) + "]+?";
}

class AnalyseurMotif {
public:
    AnalyseurMotif(const Options& options, Encodeur encodeur)
        : options_(options), encodeur_(encodeur), segment_(regexp_segment(options)) {}

    Resultat<std::vector<Partie>> executer(Vue entree) {
        auto jetons = Tokeniseur(entree, Politique::stricte).executer();
        if (!jetons) {
            return Echec(jetons.error());
        }
        jetons_ = std::move(*jetons);
        while (index_ < jetons_.size()) {
            const Jeton* car = consommer(GenreJeton::caractere);
            const Jeton* nom = consommer(GenreJeton::nom);
            const Jeton* motif = consommer_regexp_ou_joker(nom);
            if (nom != nullptr || motif != nullptr) {
                Texte prefixe = car != nullptr ? car->valeur : Texte();
                if (!prefixe.empty() &&
                    !(options_.prefixe && prefixe == Texte(1, *options_.prefixe))) {
                    en_attente_ += prefixe;
                    prefixe.clear();
                }
                if (auto r = vider_en_attente(); !r) {
                    return Echec(r.error());
                }
                const Jeton* modificateur = consommer_modificateur();
                if (auto r = ajouter_partie(prefixe, nom, motif, Texte(), modificateur); !r) {
                    return Echec(r.error());
                }
                continue;
            }
            const Jeton* fixe = car != nullptr ? car : consommer(GenreJeton::caractere_echappe);
            if (fixe != nullptr) {
                en_attente_ += fixe->valeur;
                continue;
            }
            if (consommer(GenreJeton::ouvrant) != nullptr) {
                const Texte prefixe = consommer_texte();
                const Jeton* nom_groupe = consommer(GenreJeton::nom);
                const Jeton* motif_groupe = consommer_regexp_ou_joker(nom_groupe);
                const Texte suffixe = consommer_texte();
                if (consommer(GenreJeton::fermant) == nullptr) {
                    return Echec(attendu("}"));
                }
                const Jeton* modificateur = consommer_modificateur();
                if (auto r =
                        ajouter_partie(prefixe, nom_groupe, motif_groupe, suffixe, modificateur);
                    !r) {
                    return Echec(r.error());
                }
                continue;
            }
            if (auto r = vider_en_attente(); !r) {
                return Echec(r.error());
            }
            if (consommer(GenreJeton::fin) == nullptr) {
                return Echec(attendu("fin"));
            }
        }
        return std::move(parties_);
    }

private:
    const Jeton* consommer(GenreJeton genre) {
        if (index_ >= jetons_.size() || jetons_[index_].genre != genre) {
            return nullptr;
        }
        return &jetons_[index_++];
    }
    const Jeton* consommer_modificateur() {
        const Jeton* j = consommer(GenreJeton::autre_modificateur);
        return j != nullptr ? j : consommer(GenreJeton::asterisque);
    }
    const Jeton* consommer_regexp_ou_joker(const Jeton* nom) {
        const Jeton* j = consommer(GenreJeton::regexp);
        if (nom == nullptr && j == nullptr) {
            j = consommer(GenreJeton::asterisque);
        }
        return j;
    }
    Texte consommer_texte() {
        Texte sortie;
        for (;;) {
            const Jeton* j = consommer(GenreJeton::caractere);
            if (j == nullptr) {
                j = consommer(GenreJeton::caractere_echappe);
            }
            if (j == nullptr) {
                return sortie;
            }
            sortie += j->valeur;
        }
    }
    std::string attendu(std::string_view quoi) const {
        const std::size_t position = index_ < jetons_.size() ? jetons_[index_].index : 0;
        return fmt::format("« {} » attendu à la position {}", quoi, position);
    }

    Resultat<std::string> encoder_texte(const Texte& t) const { return encodeur_(encoder(t)); }

    Resultat<void> vider_en_attente() {
        if (en_attente_.empty()) {
            return {};
        }
        auto valeur = encoder_texte(en_attente_);
        en_attente_.clear();
        if (!valeur) {
            return Echec(valeur.error());
        }
        Partie p;
        p.valeur = std::move(*valeur);
        parties_.push_back(std::move(p));
        return {};
    }

    Resultat<void> ajouter_partie(const Texte& prefixe, const Jeton* nom, const Jeton* motif,
                                  const Texte& suffixe, const Jeton* jeton_modificateur) {
        Modificateur modificateur = Modificateur::aucun;
        if (jeton_modificateur != nullptr) {
            const char32_t m = jeton_modificateur->valeur.front();
            modificateur = m == U'?'   ? Modificateur::optionnel
                           : m == U'*' ? Modificateur::zero_ou_plus
                                       : Modificateur::un_ou_plus;
        }
        if (nom == nullptr && motif == nullptr && modificateur == Modificateur::aucun) {
            en_attente_ += prefixe;
            return {};
        }
        if (auto r = vider_en_attente(); !r) {
            return r;
        }
        if (nom == nullptr && motif == nullptr) {
            if (prefixe.empty()) {
                return {};
            }
            auto valeur = encoder_texte(prefixe);
            if (!valeur) {
                return Echec(valeur.error());
            }
            Partie p;
            p.valeur = std::move(*valeur);
            p.modificateur = modificateur;
            parties_.push_back(std::move(p));
            return {};
        }
        Partie p;
        p.modificateur = modificateur;
        if (motif == nullptr) {
            p.genre = GenrePartie::segment;
        } else if (motif->genre == GenreJeton::asterisque) {
            p.genre = GenrePartie::tout;
        } else {
            // A written-out wildcard is the wildcard itself; any other expression needs a
            // regular-expression engine this matcher does not carry.
            const std::string expression = encoder(motif->valeur);
            if (expression == segment_) {
                p.genre = GenrePartie::segment;
            } else if (expression == ".*") {
                p.genre = GenrePartie::tout;
            } else {
                return Echec(fmt::format(
                    "le groupe d'expression régulière « ({}) » n'est pas pris en charge",
                    expression));
            }
        }
        if (nom != nullptr) {
            p.nom = encoder(nom->valeur);
        } else {
            p.nom = std::to_string(prochain_numero_++);
        }
        for (const auto& autre : parties_) {
            if (autre.genre != GenrePartie::texte_fixe && autre.nom == p.nom) {
                return Echec(fmt::format("le nom « {} » est employé deux fois", p.nom));
            }
        }
        auto pre = encoder_texte(prefixe);
        if (!pre) {
            return Echec(pre.error());
        }
        auto suf = encoder_texte(suffixe);
        if (!suf) {
            return Echec(suf.error());
        }
        p.prefixe = std::move(*pre);
        p.suffixe = std::move(*suf);
        parties_.push_back(std::move(p));
        return {};
    }

    Options options_;
    Encodeur encodeur_;
    std::string segment_;
    std::vector<Jeton> jetons_;
    std::size_t index_ = 0;
    std::vector<Partie> parties_;
    Texte en_attente_;
    unsigned prochain_numero_ = 0;
};

Resultat<Composante> compiler_composante(std::string_view source, Encodeur encodeur,
                                         const Options& options) {
    auto entree = decoder(source);
    if (!entree) {
        return Echec(std::string("texte UTF-8 invalide"));
    }
    auto parties = AnalyseurMotif(options, encodeur).executer(*entree);
    if (!parties) {
        return Echec(parties.error());
    }
    Composante c;
    c.source = std::string(source);
    c.parties = std::move(*parties);
    if (options.delimiteur) {
        c.delimiteur = static_cast<char>(*options.delimiteur);
    }
    return c;
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 6> SCHEMAS_SPECIAUX = {{
    {"ftp", "21"},
    {"file", ""},
    {"http", "80"},
    {"https", "443"},
    {"ws", "80"},
    {"wss", "443"},
}};

bool schema_special(std::string_view schema) {
    return std::any_of(SCHEMAS_SPECIAUX.begin(), SCHEMAS_SPECIAUX.end(),
                       [&](const auto& s) { return s.first == schema; });
}

std::string_view port_par_defaut(std::string_view schema) {
    for (const auto& [nom, port] : SCHEMAS_SPECIAUX) {
        if (nom == schema) {
            return port;
        }
    }
    return {};
}

// The standard tests the compiled protocol against each special scheme, in the list's order.
bool protocole_special(const Composante& protocole) {
    return std::any_of(SCHEMAS_SPECIAUX.begin(), SCHEMAS_SPECIAUX.end(),
                       [&](const auto& s) { return protocole.correspond(s.first); });
}

// ---------------------------------------------------------------------------------------------
// Constructor string parser.

enum class Etat {
    init,
    protocole,
    autorite,
    utilisateur,
    mot_de_passe,
    hote,
    port,
    chemin,
    requete,
    fragment,
    fini,
};

std::optional<Composant> composant_de(Etat e) {
    switch (e) {
    case Etat::protocole:
        return Composant::protocole;
    case Etat::utilisateur:
        return Composant::utilisateur;
    case Etat::mot_de_passe:
        return Composant::mot_de_passe;
    case Etat::hote:
        return Composant::hote;
    case Etat::port:
        return Composant::port;
    case Etat::chemin:
        return Composant::chemin;
    case Etat::requete:
        return Composant::requete;
    case Etat::fragment:
        return Composant::fragment;
    default:
        return std::nullopt;
    }
}

class AnalyseurChaine {
public:
    explicit AnalyseurChaine(Vue entree) : entree_(entree) {}

    Resultat<Init> executer() {
        auto jetons = Tokeniseur(entree_, Politique::souple).executer();
        if (!jetons) {
            return Echec(jetons.error());
        }
        jetons_ = std::move(*jetons);
        while (index_ < jetons_.size()) {
            increment_ = 1;
            if (jetons_[index_].genre == GenreJeton::fin) {
                if (etat_ == Etat::init) {
                    rembobiner();
                    if (prefixe_fragment()) {
                        changer_etat(Etat::fragment, 1);
                    } else if (prefixe_requete()) {
                        changer_etat(Etat::requete, 1);
                    } else {
                        changer_etat(Etat::chemin, 0);
                    }
                    index_ += increment_;
                    continue;
                }
                if (etat_ == Etat::autorite) {
                    rembobiner_vers(Etat::hote);
                    index_ += increment_;
                    continue;
                }
                changer_etat(Etat::fini, 0);
                break;
            }
            if (jetons_[index_].genre == GenreJeton::ouvrant) {
                ++profondeur_groupe_;
                index_ += increment_;
                continue;
            }
            if (profondeur_groupe_ > 0) {
                if (jetons_[index_].genre == GenreJeton::fermant) {
                    --profondeur_groupe_;
                } else {
                    index_ += increment_;
                    continue;
                }
            }
            if (auto r = avancer(); !r) {
                return Echec(r.error());
            }
            index_ += increment_;
        }
        if (resultat_[Composant::hote] && !resultat_[Composant::port]) {
            resultat_[Composant::port] = std::string();
        }
        return std::move(resultat_);
    }

private:
    Resultat<void> avancer() {
        switch (etat_) {
        case Etat::init:
            if (caractere_simple(index_, U':')) {
                rembobiner_vers(Etat::protocole);
            }
            break;
        case Etat::protocole:
            if (caractere_simple(index_, U':')) {
                if (auto r = calculer_protocole_special(); !r) {
                    return r;
                }
                Etat suivant = Etat::chemin;
                std::size_t saut = 1;
                if (caractere_simple(index_ + 1, U'/') && caractere_simple(index_ + 2, U'/')) {
                    suivant = Etat::autorite;
                    saut = 3;
                } else if (protocole_special_) {
                    suivant = Etat::autorite;
                }
                changer_etat(suivant, saut);
            }
            break;
        case Etat::autorite:
            if (caractere_simple(index_, U'@')) {
                rembobiner_vers(Etat::utilisateur);
            } else if (caractere_simple(index_, U'/') || prefixe_requete() || prefixe_fragment()) {
                rembobiner_vers(Etat::hote);
            }
            break;
        case Etat::utilisateur:
            if (caractere_simple(index_, U':')) {
                changer_etat(Etat::mot_de_passe, 1);
            } else if (caractere_simple(index_, U'@')) {
                changer_etat(Etat::hote, 1);
            }
            break;
        case Etat::mot_de_passe:
            if (caractere_simple(index_, U'@')) {
                changer_etat(Etat::hote, 1);
            }
            break;
        case Etat::hote:
            if (caractere_simple(index_, U'[')) {
                ++profondeur_ipv6_;
            } else if (caractere_simple(index_, U']')) {
                --profondeur_ipv6_;
            } else if (caractere_simple(index_, U':') && profondeur_ipv6_ == 0) {
                changer_etat(Etat::port, 1);
            } else if (caractere_simple(index_, U'/')) {
                changer_etat(Etat::chemin, 0);
            } else if (prefixe_requete()) {
                changer_etat(Etat::requete, 1);
            } else if (prefixe_fragment()) {
                changer_etat(Etat::fragment, 1);
            }
            break;
        case Etat::port:
            if (caractere_simple(index_, U'/')) {
                changer_etat(Etat::chemin, 0);
            } else if (prefixe_requete()) {
                changer_etat(Etat::requete, 1);
            } else if (prefixe_fragment()) {
                changer_etat(Etat::fragment, 1);
            }
            break;
        case Etat::chemin:
            if (prefixe_requete()) {
                changer_etat(Etat::requete, 1);
            } else if (prefixe_fragment()) {
                changer_etat(Etat::fragment, 1);
            }
            break;
        case Etat::requete:
            if (prefixe_fragment()) {
                changer_etat(Etat::fragment, 1);
            }
            break;
        case Etat::fragment:
        case Etat::fini:
            break;
        }
        return {};
    }

    const Jeton& jeton_sur(std::size_t i) const {
        return i < jetons_.size() ? jetons_[i] : jetons_.back();
    }
    // A character that stands for itself: not a pattern token.
    bool caractere_simple(std::size_t i, char32_t valeur) const {
        const Jeton& j = jeton_sur(i);
        if (j.valeur.size() != 1 || j.valeur.front() != valeur) {
            return false;
        }
        return j.genre == GenreJeton::caractere || j.genre == GenreJeton::caractere_echappe ||
               j.genre == GenreJeton::caractere_invalide;
    }
    bool prefixe_fragment() const { return caractere_simple(index_, U'#'); }
    // A "?" right after a name, an expression, a group or a wildcard is its modifier.
    bool prefixe_requete() const {
        if (caractere_simple(index_, U'?')) {
            return true;
        }
        if (jetons_[index_].valeur != U"?") {
            return false;
        }
        if (index_ == 0) {
            return true;
        }
        const GenreJeton avant = jeton_sur(index_ - 1).genre;
        return !(avant == GenreJeton::nom || avant == GenreJeton::regexp ||
                 avant == GenreJeton::fermant || avant == GenreJeton::asterisque);
    }

    std::string texte_composante() const {
        const std::size_t debut = jeton_sur(debut_composante_).index;
        const std::size_t fin = jetons_[index_].index;
        return encoder(entree_.substr(debut, fin - debut));
    }

    Resultat<void> calculer_protocole_special() {
        auto protocole = compiler_composante(texte_composante(), encoder_protocole, OPTIONS_DEFAUT);
        if (!protocole) {
            return Echec(protocole.error());
        }
        protocole_special_ = protocole_special(*protocole);
        return {};
    }

    void rembobiner() {
        index_ = debut_composante_;
        increment_ = 0;
    }
    void rembobiner_vers(Etat e) {
        rembobiner();
        etat_ = e;
    }

    void changer_etat(Etat nouvel, std::size_t saut) {
        if (auto c = composant_de(etat_)) {
            resultat_[*c] = texte_composante();
        }
        if (etat_ != Etat::init && nouvel != Etat::fini) {
            const bool apres_schema = etat_ == Etat::protocole || etat_ == Etat::autorite ||
                                      etat_ == Etat::utilisateur || etat_ == Etat::mot_de_passe;
            const bool apres_hote = apres_schema || etat_ == Etat::hote || etat_ == Etat::port;
            if (apres_schema &&
                (nouvel == Etat::port || nouvel == Etat::chemin || nouvel == Etat::requete ||
                 nouvel == Etat::fragment) &&
                !resultat_[Composant::hote]) {
                resultat_[Composant::hote] = std::string();
            }
            if (apres_hote && (nouvel == Etat::requete || nouvel == Etat::fragment) &&
                !resultat_[Composant::chemin]) {
                resultat_[Composant::chemin] = protocole_special_ ? "/" : "";
            }
            if ((apres_hote || etat_ == Etat::chemin) && nouvel == Etat::fragment &&
                !resultat_[Composant::requete]) {
                resultat_[Composant::requete] = std::string();
            }
        }
        etat_ = nouvel;
        index_ += saut;
        debut_composante_ = index_;
        increment_ = 0;
    }

    Vue entree_;
    std::vector<Jeton> jetons_;
    Init resultat_;
    std::size_t debut_composante_ = 0;
    std::size_t index_ = 0;
    std::size_t increment_ = 1;
    std::size_t profondeur_groupe_ = 0;
    long profondeur_ipv6_ = 0;
    bool protocole_special_ = false;
    Etat etat_ = Etat::init;
};

// ---------------------------------------------------------------------------------------------
// Matching. A set holds, for each position of the value, whether the parts so far can end
// there; each part maps one set to the next in linear time (repetitions in a few passes).

using Ensemble = std::vector<char>;

Ensemble litteral(const Ensemble& depart, std::string_view valeur, std::string_view texte) {
    Ensemble arrivee(depart.size(), 0);
    if (texte.empty()) {
        return depart;
    }
    for (std::size_t i = 0; i + texte.size() < depart.size(); ++i) {
        if (depart[i] != 0 && valeur.compare(i, texte.size(), texte) == 0) {
            arrivee[i + texte.size()] = 1;
        }
    }
    return arrivee;
}

// A line terminator, which the standard's "." does not cross.
bool fin_de_ligne(std::string_view valeur, std::size_t i) {
    const char c = valeur[i];
    if (c == '\n' || c == '\r') {
        return true;
    }
    return valeur.compare(i, 3, "\xE2\x80\xA8") == 0 || valeur.compare(i, 3, "\xE2\x80\xA9") == 0;
}

Ensemble joker(const Ensemble& depart, std::string_view valeur, GenrePartie genre,
               std::optional<char> delimiteur) {
    Ensemble arrivee(depart.size(), 0);
    bool actif = false;
    for (std::size_t k = 0; k < depart.size(); ++k) {
        if (depart[k] != 0) {
            actif = true;
        }
        if (genre == GenrePartie::tout) {
            if (actif) {
                arrivee[k] = 1;
            }
            if (k < valeur.size() && fin_de_ligne(valeur, k)) {
                actif = false;
            }
        } else if (k < valeur.size()) {
            // One or more characters, none of them the delimiter.
            if (delimiteur && valeur[k] == *delimiteur) {
                actif = false;
            } else if (actif) {
                arrivee[k + 1] = 1;
            }
        }
    }
    return arrivee;
}

template <class Etape> Ensemble repeter(Ensemble atteint, Etape etape) {
    Ensemble front = atteint;
    for (;;) {
        Ensemble suivant = etape(front);
        bool nouveau = false;
        for (std::size_t i = 0; i < suivant.size(); ++i) {
            if (suivant[i] != 0 && atteint[i] != 0) {
                suivant[i] = 0;
            } else if (suivant[i] != 0) {
                atteint[i] = 1;
                nouveau = true;
            }
        }
        if (!nouveau) {
            return atteint;
        }
        front = std::move(suivant);
    }
}

Ensemble unir(Ensemble a, const Ensemble& b) {
    for (std::size_t i = 0; i < a.size(); ++i) {
        a[i] = static_cast<char>(a[i] | b[i]);
    }
    return a;
}

template <class Etape>
Ensemble avec_modificateur(const Ensemble& depart, Modificateur m, Etape etape) {
    switch (m) {
    case Modificateur::aucun:
        return etape(depart);
    case Modificateur::optionnel:
        return unir(depart, etape(depart));
    case Modificateur::zero_ou_plus:
        return repeter(depart, etape);
    case Modificateur::un_ou_plus:
        return repeter(etape(depart), etape);
    }
    return depart;
}

Ensemble appliquer(const Partie& p, const Ensemble& depart, std::string_view valeur,
                   std::optional<char> delimiteur) {
    if (p.genre == GenrePartie::texte_fixe) {
        return avec_modificateur(depart, p.modificateur,
                                 [&](const Ensemble& e) { return litteral(e, valeur, p.valeur); });
    }
    const auto atome = [&](const Ensemble& e) { return joker(e, valeur, p.genre, delimiteur); };
    if (p.prefixe.empty() && p.suffixe.empty()) {
        return avec_modificateur(depart, p.modificateur, atome);
    }
    const auto une_fois = [&](const Ensemble& e) { return atome(litteral(e, valeur, p.prefixe)); };
    const auto complet = [&](const Ensemble& e) {
        return litteral(une_fois(e), valeur, p.suffixe);
    };
    switch (p.modificateur) {
    case Modificateur::aucun:
        return complet(depart);
    case Modificateur::optionnel:
        return unir(depart, complet(depart));
    case Modificateur::zero_ou_plus:
    case Modificateur::un_ou_plus: {
        // prefix, value, then (suffix, prefix, value) any number of times, then the suffix.
        Ensemble e = repeter(une_fois(depart), [&](const Ensemble& x) {
            return une_fois(litteral(x, valeur, p.suffixe));
        });
        e = litteral(e, valeur, p.suffixe);
        return p.modificateur == Modificateur::zero_ou_plus ? unir(depart, e) : e;
    }
    }
    return depart;
}

// The eight components of an address as the standard reads them from a parsed URL.
std::optional<std::array<std::string, NOMBRE_COMPOSANTS>> lire_adresse(std::string_view adresse) {
    auto analyse = boost::urls::parse_uri(adresse);
    if (!analyse) {
        return std::nullopt;
    }
    boost::urls::url u(*analyse);
    u.normalize();
    std::array<std::string, NOMBRE_COMPOSANTS> c;
    c[indice(Composant::protocole)] = std::string(u.scheme());
    const bool special = schema_special(c[indice(Composant::protocole)]);
    c[indice(Composant::utilisateur)] = std::string(u.encoded_user());
    c[indice(Composant::mot_de_passe)] = std::string(u.encoded_password());
    c[indice(Composant::hote)] = std::string(u.encoded_host());
    if (u.has_port() && !u.port().empty()) {
        auto port = encoder_port(u.port());
        if (!port) {
            return std::nullopt;
        }
        if (*port != port_par_defaut(c[indice(Composant::protocole)])) {
            c[indice(Composant::port)] = *port;
        }
    }
    c[indice(Composant::chemin)] = std::string(u.encoded_path());
    if (special && c[indice(Composant::chemin)].empty()) {
        c[indice(Composant::chemin)] = "/";
    }
    if (u.has_query()) {
        c[indice(Composant::requete)] = std::string(u.encoded_query());
    }
    if (u.has_fragment()) {
        c[indice(Composant::fragment)] = std::string(u.encoded_fragment());
    }
    return c;
}

bool ipv6(std::string_view motif) {
    if (motif.size() < 2) {
        return false;
    }
    return motif[0] == '[' || ((motif[0] == '{' || motif[0] == '\\') && motif[1] == '[');
}

} // namespace

bool Motif::Composante::correspond(std::string_view valeur) const {
    Ensemble e(valeur.size() + 1, 0);
    e[0] = 1;
    for (const auto& p : parties) {
        e = appliquer(p, e, valeur, delimiteur);
    }
    return e[valeur.size()] != 0;
}

Resultat<Init> analyser_chaine(std::string_view texte) {
    auto entree = decoder(texte);
    if (!entree) {
        return Echec(fmt::format("motif d'adresse « {} » : texte UTF-8 invalide", texte));
    }
    auto r = AnalyseurChaine(*entree).executer();
    if (!r) {
        return Echec(fmt::format("motif d'adresse « {} » : {}", texte, r.error()));
    }
    return r;
}

Resultat<Motif> Motif::compiler(const Init& init) {
    std::array<std::string, NOMBRE_COMPOSANTS> sources;
    for (std::size_t i = 0; i < NOMBRE_COMPOSANTS; ++i) {
        sources[i] = init.composants[i].value_or("*");
    }
    const std::string& schema = sources[indice(Composant::protocole)];
    if (schema_special(schema) && sources[indice(Composant::port)] == port_par_defaut(schema)) {
        sources[indice(Composant::port)].clear();
    }

    Motif motif;
    const auto compiler_un = [&](Composant c, Encodeur encodeur, const Options& options) {
        auto r = compiler_composante(sources[indice(c)], encodeur, options);
        if (!r) {
            return Resultat<void>(
                Echec(fmt::format("motif d'adresse, {} « {} » : {}", NOMS_COMPOSANTS[indice(c)],
                                  sources[indice(c)], r.error())));
        }
        motif.composantes_[indice(c)] = std::move(*r);
        return Resultat<void>();
    };

    Resultat<void> r = compiler_un(Composant::protocole, encoder_protocole, OPTIONS_DEFAUT);
    const bool special = r && protocole_special(motif.composantes_[indice(Composant::protocole)]);
    const bool hote_ipv6 = ipv6(sources[indice(Composant::hote)]);
    for (auto etape : {
             std::tuple{Composant::utilisateur, &encoder_utilisateur, OPTIONS_DEFAUT},
             std::tuple{Composant::mot_de_passe, &encoder_utilisateur, OPTIONS_DEFAUT},
             std::tuple{Composant::hote, hote_ipv6 ? &encoder_hote_ipv6 : &encoder_hote,
                        OPTIONS_HOTE},
             std::tuple{Composant::port, &encoder_port, OPTIONS_DEFAUT},
             std::tuple{Composant::chemin, special ? &encoder_chemin : &encoder_chemin_opaque,
                        special ? OPTIONS_CHEMIN : OPTIONS_DEFAUT},
             std::tuple{Composant::requete, &encoder_requete, OPTIONS_DEFAUT},
             std::tuple{Composant::fragment, &encoder_fragment, OPTIONS_DEFAUT},
         }) {
        if (!r) {
            break;
        }
        r = compiler_un(std::get<0>(etape), std::get<1>(etape), std::get<2>(etape));
    }
    if (!r) {
        return Echec(r.error());
    }
    return motif;
}

bool Motif::correspond(std::string_view adresse) const {
    const auto composants = lire_adresse(adresse);
    if (!composants) {
        return false;
    }
    for (std::size_t i = 0; i < NOMBRE_COMPOSANTS; ++i) {
        if (!composantes_[i].correspond((*composants)[i])) {
            return false;
        }
    }
    return true;
}

} // namespace velk::motif_url
