// The registry's reader as it was built on the JSON library's parser: the reference that the
// program's own scanner must agree with, byte for byte, on what it accepts and what it refuses.

#include "etat/registre_reference.hpp"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "etat/json.hpp"

namespace velk::registre::essai {

namespace {

enum Champ : unsigned { FICHIER, PROJET, VERSION, EMPREINTE, TAILLE, MODIFIE, ORIGINE, AUCUN };
constexpr unsigned TOUS_LES_CHAMPS = (1U << 7U) - 1U;

Champ champ_de(std::string_view cle) {
    switch (cle.size()) {
    case 6:
        return cle == "projet" ? PROJET : cle == "taille" ? TAILLE : AUCUN;
    case 7:
        return cle == "fichier"   ? FICHIER
               : cle == "version" ? VERSION
               : cle == "modifie" ? MODIFIE
               : cle == "origine" ? ORIGINE
                                  : AUCUN;
    case 9:
        return cle == "empreinte" ? EMPREINTE : AUCUN;
    default:
        return AUCUN;
    }
}

// Builds the registry straight from the parser's events, so that a repeated member, a wrong
// type or a number out of range is refused where it stands and no DOM is ever built.
class Lecteur final : public nlohmann::json_sax<nlohmann::json> {
public:
    explicit Lecteur(Registre& registre) : registre_(registre) {}

    bool null() override { return scalaire("null"); }
    bool boolean(bool) override { return scalaire("booléen"); }
    bool number_integer(number_integer_t) override {
        // The parser gives this event only to numbers written with a minus sign, "-0" included.
        return scalaire("nombre négatif");
    }
    bool number_unsigned(number_unsigned_t valeur) override {
        if (saut_ > 0 || sauter_scalaire()) {
            return true;
        }
        if (lieu_ != Lieu::fiche || (champ_ != VERSION && champ_ != TAILLE && champ_ != MODIFIE)) {
            return refuser("nombre inattendu");
        }
        if (champ_ == VERSION) {
            if (valeur > std::numeric_limits<std::uint32_t>::max()) {
                return refuser("version hors limites");
            }
            fiche_.version = static_cast<std::uint32_t>(valeur);
        } else if (champ_ == TAILLE) {
            fiche_.taille = valeur;
        } else {
            fiche_.modifie = valeur;
        }
        return true;
    }
    bool number_float(number_float_t, const string_t&) override {
        // Fractions, exponents, and integers too large for 64 bits all arrive here.
        return scalaire("nombre non entier ou hors limites");
    }
    // Texts and keys are copied, never moved, out of the parser: its one buffer then keeps its
    // size from one text to the next, and each text kept costs one allocation of its own size
    // instead of the buffer's growth from nothing every time.
    bool string(string_t& valeur) override {
        if (saut_ > 0 || sauter_scalaire()) {
            return true;
        }
        if (lieu_ == Lieu::projets) {
            registre_.projets.insert_or_assign(std::move(cle_), std::string(valeur));
            return true;
        }
        if (lieu_ != Lieu::fiche) {
            return refuser("texte inattendu");
        }
        switch (champ_) {
        case FICHIER:
            fiche_.fichier = valeur;
            return true;
        case PROJET:
            fiche_.projet = valeur;
            return true;
        case EMPREINTE:
            fiche_.empreinte = valeur;
            return true;
        case ORIGINE:
            fiche_.origine = valeur;
            return true;
        default:
            return refuser("texte à la place d'un nombre");
        }
    }
    bool binary(binary_t&) override { return refuser("binaire"); }

    bool start_object(std::size_t) override {
        if (saut_ > 0 || sauter_) {
            sauter_ = false;
            ++saut_;
            return true;
        }
        switch (lieu_) {
        case Lieu::debut:
            lieu_ = Lieu::document;
            return true;
        case Lieu::valeur_projets:
            lieu_ = Lieu::projets;
            return true;
        case Lieu::valeur_fichiers:
            lieu_ = Lieu::fichiers;
            return true;
        case Lieu::valeur_fiche:
            lieu_ = Lieu::fiche;
            fiche_ = Fiche{};
            vus_ = 0;
            return true;
        default:
            return refuser("objet inattendu");
        }
    }
    bool key(string_t& cle) override {
        if (saut_ > 0) {
            return true;
        }
        switch (lieu_) {
        case Lieu::document:
            if (cle == "projets") {
                if (projets_vu_) {
                    return refuser("membre « projets » répété");
                }
                projets_vu_ = true;
                lieu_ = Lieu::valeur_projets;
            } else if (cle == "fichiers") {
                if (fichiers_vu_) {
                    return refuser("membre « fichiers » répété");
                }
                fichiers_vu_ = true;
                lieu_ = Lieu::valeur_fichiers;
            } else {
                sauter_ = true;
            }
            return true;
        case Lieu::projets:
            cle_ = cle;
            return true;
        case Lieu::fichiers:
            cle_ = cle;
            lieu_ = Lieu::valeur_fiche;
            return true;
        case Lieu::fiche:
            champ_ = champ_de(cle);
            if (champ_ == AUCUN) {
                sauter_ = true;
                return true;
            }
            if ((vus_ & (1U << champ_)) != 0) {
                return refuser("membre de fiche répété");
            }
            vus_ |= 1U << champ_;
            return true;
        default:
            return refuser("clé inattendue");
        }
    }
    bool end_object() override {
        if (saut_ > 0) {
            --saut_;
            return true;
        }
        switch (lieu_) {
        case Lieu::document:
            if (!projets_vu_ || !fichiers_vu_) {
                return refuser("membre « projets » ou « fichiers » absent");
            }
            lieu_ = Lieu::fin;
            return true;
        case Lieu::projets:
        case Lieu::fichiers:
            lieu_ = Lieu::document;
            return true;
        case Lieu::fiche:
            if (vus_ != TOUS_LES_CHAMPS) {
                return refuser("membre de fiche absent");
            }
            registre_.fichiers.insert_or_assign(std::move(cle_), std::move(fiche_));
            lieu_ = Lieu::fichiers;
            return true;
        default:
            return refuser("fin d'objet inattendue");
        }
    }
    bool start_array(std::size_t) override {
        if (saut_ > 0 || sauter_) {
            sauter_ = false;
            ++saut_;
            return true;
        }
        return refuser("tableau inattendu");
    }
    bool end_array() override {
        if (saut_ > 0) {
            --saut_;
            return true;
        }
        return refuser("fin de tableau inattendue");
    }
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& erreur) override {
        if (erreur_.empty()) {
            erreur_ = "JSON invalide à l'octet " + std::to_string(position) + " : " + erreur.what();
        }
        return false;
    }

    const std::string& erreur() const { return erreur_; }
    bool complet() const { return lieu_ == Lieu::fin; }

private:
    enum class Lieu {
        debut,           // before the document
        document,        // among the top-level members
        valeur_projets,  // after the key "projets"
        projets,         // among the folder entries
        valeur_fichiers, // after the key "fichiers"
        fichiers,        // among the file entries
        valeur_fiche,    // after a file's key
        fiche,           // among a Fiche's members
        fin,
    };

    // A scalar that only a skipped member may hold.
    bool scalaire(const char* quoi) {
        if (saut_ > 0 || sauter_scalaire()) {
            return true;
        }
        return refuser(quoi);
    }
    // A skipped member's value that is a scalar ends the skip at once.
    bool sauter_scalaire() {
        if (sauter_) {
            sauter_ = false;
            return true;
        }
        return false;
    }
    bool refuser(std::string raison) {
        erreur_ = std::move(raison);
        return false;
    }

    Registre& registre_;
    Lieu lieu_ = Lieu::debut;
    bool projets_vu_ = false;
    bool fichiers_vu_ = false;
    bool sauter_ = false;  // the next value belongs to a member that is skipped
    std::size_t saut_ = 0; // depth inside a skipped container
    std::string cle_;      // key of the entry being read
    Fiche fiche_;
    Champ champ_ = AUCUN;
    unsigned vus_ = 0; // members of the current Fiche already read
    std::string erreur_;
};

} // namespace

Resultat<Registre> decoder_reference(std::string_view octets) {
    if (octets.starts_with("\xEF\xBB\xBF")) {
        return Echec("marque d'ordre des octets");
    }
    if (const auto nul = json::octet_nul(octets)) {
        return Echec(fmt::format("octet NUL à la position {}", *nul));
    }
    Registre registre;
    Lecteur lecteur(registre);
    const auto* debut = reinterpret_cast<const unsigned char*>(octets.data());
    const bool lu = nlohmann::json::sax_parse(debut, debut + octets.size(), &lecteur);
    if (!lu || !lecteur.complet()) {
        return Echec(lecteur.erreur().empty() ? std::string("JSON invalide") : lecteur.erreur());
    }
    return registre;
}

} // namespace velk::registre::essai
