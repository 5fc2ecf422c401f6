// Deposit helpers: chunk reads, file metadata, the unchanged test, the second-copy search, the
// nature of a file, and the readers of deposit error texts.

#include "envois/depot.hpp"
#include "envois/envois_morceaux.hpp"

#include "live/logiciels.hpp"
#include "socle/http.hpp"
#include "socle/systeme.hpp"
#include "veille/exports_noms.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <set>
#include <system_error>

namespace velk::depot {

namespace {

// Seconds from 1601-01-01 to 1970-01-01.
constexpr std::uint64_t ECART_1601 = 11'644'473'600ULL;

// Only the ASCII letters A to Z change, whatever the locale. Bytes of 0x80 and above pass through,
// so a UTF-8 name keeps its accented capitals and its length: "WAV" becomes "wav", while "É" stays
// "É".
std::string minuscules(std::string texte) {
    std::ranges::transform(texte, texte.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    });
    return texte;
}

bool parmi(std::string_view mot, std::initializer_list<std::string_view> liste) {
    return std::ranges::find(liste, mot) != liste.end();
}

// Strict parse: one leading plus is dropped, then every remaining character must belong to the
// number. "+30" gives 30, while "", "+", "-3", "30s" and a value past 64 bits give nullopt.
std::optional<std::uint64_t> lire_nombre(std::string_view texte) {
    if (texte.starts_with('+')) {
        texte.remove_prefix(1);
    }
    if (texte.empty()) {
        return std::nullopt;
    }
    std::uint64_t n = 0;
    const auto [fin, erreur] = std::from_chars(texte.data(), texte.data() + texte.size(), n);
    if (erreur != std::errc{} || fin != texte.data() + texte.size()) {
        return std::nullopt;
    }
    return n;
}

} // namespace

// Returns exactly `longueur` bytes or an error, never a shorter string. The whole range sits in
// memory, so the caller must bound the length first, as envoyer_morceaux does before its
// single-block send.
Resultat<std::string> lire_morceau(const std::filesystem::path& chemin, std::uint64_t decalage,
                                   std::uint64_t longueur) {
    const auto fd = plateforme::Descripteur::ouvrir(chemin);
    if (!fd) {
        return Echec(fmt::format("Lecture impossible : {}", fd.error().message()));
    }
    if (auto position = fd->aller(decalage); !position) {
        return Echec(fmt::format("Lecture impossible : {}", position.error().message()));
    }
    std::string octets(longueur, '\0');
    std::uint64_t lus = 0;
    // One read may return fewer bytes than asked, so the loop carries on from `lus` until the
    // range is full. A length of 0 skips it and returns an empty string.
    while (lus < longueur) {
        const auto lecture = fd->lire(octets.data() + lus, longueur - lus);
        if (!lecture) {
            return Echec(
                fmt::format("Le fichier a changé pendant l'envoi : {}", lecture.error().message()));
        }
        const std::size_t n = *lecture;
        // A read of 0 bytes means end of file. Without this exit the loop would spin forever on a
        // file that was shortened.
        if (n == 0) {
            return Echec(std::string("Le fichier a changé pendant l'envoi : fin du fichier "
                                     "atteinte avant la fin du morceau"));
        }
        lus += static_cast<std::uint64_t>(n);
    }
    return octets;
}

// Reads no content: it checks that the range exists and hands over a slice owning the open file.
// The size is taken from the open descriptor, not from the path, so it describes the very file
// that will be read even if another one replaces it at that path.
Resultat<socle::http::TrancheFichier> ouvrir_morceau(const std::filesystem::path& chemin,
                                                     std::uint64_t decalage,
                                                     std::uint64_t longueur) {
    auto ouvert = socle::http::FichierOuvert::ouvrir(chemin);
    if (!ouvert) {
        return Echec(fmt::format("Lecture impossible : {}", ouvert.error().message()));
    }
    const auto etat = plateforme::examiner_natif((*ouvert)->descripteur());
    if (!etat) {
        return Echec(fmt::format("Lecture impossible : {}", etat.error().message()));
    }
    const auto taille = etat->taille;
    // Written as a subtraction because `decalage + longueur` could wrap; the first test keeps the
    // subtraction from going below zero. With size 100, offset 90 and length 20, 10 < 20 refuses.
    // Offset 100 with length 0 passes, which the empty chunk of envoyer_morceaux relies on.
    if (taille < decalage || taille - decalage < longueur) {
        return Echec(std::string("Le fichier a changé pendant l'envoi : fin du fichier atteinte "
                                 "avant la fin du morceau"));
    }
    return socle::http::TrancheFichier{chemin, decalage, longueur, std::move(*ouvert)};
}

// The date counts 100 ns units since 1601, the scale that `age` in the deposit code also uses. One
// second and 500 ns after 1970 gives 11,644,473,601 * 10,000,000 + 5. Dates before 1601 have their
// seconds clamped to 0 so that the unsigned conversion cannot wrap.
std::optional<TailleDate> taille_et_date(const std::filesystem::path& chemin) {
    const auto st = plateforme::examiner(chemin);
    if (!st) {
        return std::nullopt;
    }
    const auto secondes = st->modifie + static_cast<std::int64_t>(ECART_1601);
    const auto unites =
        static_cast<std::uint64_t>(std::max<std::int64_t>(secondes, 0)) * 10'000'000ULL +
        static_cast<std::uint64_t>(st->nanos / 100);
    return TailleDate{st->taille, unites};
}

// Unlike taille_et_date, this gives whole seconds since 1970. A date before 1970, or exactly at
// its first instant, counts as no date at all.
std::optional<std::uint64_t> modifie_le(const std::filesystem::path& chemin) {
    const auto st = plateforme::examiner(chemin);
    if (!st) {
        return std::nullopt;
    }
    if (st->modifie < 0 || (st->modifie == 0 && st->nanos == 0)) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(st->modifie);
}

// True needs both sides to agree: the record must carry the fingerprint of `fichier`, and the size
// and date on disk must equal the ones kept from before. A missing `maintenant` gives false.
bool fichier_inchange(const nlohmann::json& fiche, const FichierADeposer& fichier,
                      std::optional<std::pair<std::uint64_t, std::uint64_t>> maintenant,
                      std::uint64_t taille_avant, std::uint64_t seconde_avant) {
    if (!fiche.is_object()) {
        return false;
    }
    const auto sha = fiche.find("sha256");
    if (sha == fiche.end() || !sha->is_string() || sha->get<std::string>() != fichier.sha256) {
        return false;
    }
    if (const auto octets = fiche.find("octets"); octets != fiche.end()) {
        // The size in the record is a further check, not a requirement: when it is absent,
        // negative or not an integer, it is ignored and the fingerprint decides. The sign is
        // tested before the unsigned read, which would turn -1 into a huge number.
        const bool positif = octets->is_number_unsigned() ||
                             (octets->is_number_integer() && octets->get<std::int64_t>() >= 0);
        if (positif && octets->get<std::uint64_t>() != fichier.octets) {
            return false;
        }
    }
    return maintenant && maintenant->first == taille_avant && maintenant->second == seconde_avant;
}

// A second copy means the same file name and the same size somewhere under `arbre`; contents are
// not compared. If the file cannot be measured or the tree cannot be opened, the answer is false.
bool double_ailleurs(const std::filesystem::path& fichier, const std::filesystem::path& arbre) {
    namespace fs = std::filesystem;
    const auto nom = fichier.filename();
    std::error_code ec;
    const auto taille = fs::file_size(fichier, ec);
    if (ec || nom.empty()) {
        return false;
    }
    fs::recursive_directory_iterator it(arbre, fs::directory_options::skip_permission_denied, ec);
    if (ec) {
        return false;
    }
    for (const fs::recursive_directory_iterator fin; it != fin; it.increment(ec)) {
        if (ec) {
            ec.clear();
            continue;
        }
        // The status is that of the entry itself, not of a link's target, so a link pointing at
        // the file does not pass for a second copy.
        const auto statut = it->symlink_status(ec);
        if (ec || fs::is_directory(statut) || fs::is_symlink(statut)) {
            ec.clear();
            continue;
        }
        if (it->path().filename() != nom || it->path() == fichier) {
            continue;
        }
        const auto autre = fs::file_size(it->path(), ec);
        if (!ec && autre == taille) {
            return true;
        }
        ec.clear();
    }
    return false;
}

// The first rule that matches wins: parent folders, then session extensions, then audio, then
// images and video. So "Recorded/prise.wav" is a "session" because of its folder, although "wav"
// is in the audio list.
std::string nature_fichier(const std::filesystem::path& chemin) {
    for (const auto& composant : chemin.parent_path()) {
        const auto nom = minuscules(composant.string());
        if (parmi(nom, {"recorded", "processed", "imported", "consolidated"}) ||
            logiciels::est_dossier_propre(nom)) {
            return "session";
        }
    }
    auto extension = minuscules(chemin.extension().string());
    // extension() keeps its dot, so ".WAV" becomes "wav". A name without an extension stays empty,
    // skips the session test and ends as "autre".
    if (!extension.empty()) {
        extension.erase(0, 1);
    }
    if (!extension.empty() &&
        (logiciels::extension_connue(extension) || exports::fichier_de_travail(chemin) ||
         extension == "mid" || extension == "midi")) {
        return "session";
    }
    if (parmi(extension,
              {"wav", "aif", "aiff", "flac", "mp3", "m4a", "aac", "ogg", "opus", "wv"})) {
        return "piste";
    }
    if (parmi(extension, {"png", "jpg", "jpeg", "gif", "webp", "heic", "heif", "tif", "tiff", "psd",
                          "svg", "ai", "mp4", "mov", "m4v", "webm"})) {
        return "visuel";
    }
    return "autre";
}

// Chunk numbers start at 1. Duplicates and numbers beyond `total` in `tenus` have no effect: a
// total of 5 with {2, 2, 4, 9} held gives {1, 3, 5}.
std::vector<std::uint64_t> morceaux_manquants(std::uint64_t total,
                                              const std::vector<std::uint64_t>& tenus) {
    const std::set<std::uint64_t> ensemble(tenus.begin(), tenus.end());
    std::vector<std::uint64_t> manquants;
    for (std::uint64_t n = 1; n <= total; ++n) {
        if (!ensemble.contains(n)) {
            manquants.push_back(n);
        }
    }
    return manquants;
}

// Returns the sentence to show when the plan is refused, and nullopt when it is accepted. The
// total must be the size divided by the chunk size, rounded up: 10 bytes in chunks of 4 need 2 + 1
// = 3. Testing `taille_morceau >= 1` first keeps the division away from zero.
std::optional<std::string> refus_morceaux(std::uint64_t taille, std::uint64_t taille_morceau,
                                          std::uint64_t total) {
    const bool conforme = taille_morceau >= 1 && taille_morceau <= envois::TAILLE_MORCEAU_MAX &&
                          total == taille / taille_morceau + (taille % taille_morceau != 0) &&
                          total <= MORCEAUX_MAX;
    if (conforme) {
        return std::nullopt;
    }
    return fmt::format("Le site demande des morceaux de {} octets : refusé.", taille_morceau);
}

// Takes the word after the fixed opening, up to the next space or the end of the text: "... dans
// 12 s" gives 12. The opening must match the error text byte for byte, otherwise `deposer` no
// longer waits and returns the error.
std::optional<std::uint64_t> delai_du_message(std::string_view texte) {
    constexpr std::string_view DEBUT =
        "Refusé par le site (503). Le stockage est occupé, nouvel essai dans ";
    if (!texte.starts_with(DEBUT)) {
        return std::nullopt;
    }
    texte.remove_prefix(DEBUT.size());
    return lire_nombre(texte.substr(0, texte.find(' ')));
}

bool erreur_passagere(std::string_view texte) {
    return texte.starts_with("Refusé par le site (5") ||
           texte.starts_with("La connexion s'est interrompue");
}

bool projet_refuse(std::string_view texte) {
    return texte.starts_with("Ce projet ne t'est pas ouvert") ||
           (texte.starts_with("Refusé par le site (409)") &&
            texte.find("projet à part") != std::string_view::npos);
}

// Both marks are required, anywhere in the text. deposer_une_fois relies on this to resend without
// the file identifier, which another kind of 404 must not trigger.
bool erreur_introuvable(std::string_view texte) {
    return texte.find("(404)") != std::string_view::npos &&
           texte.find("Fichier introuvable") != std::string_view::npos;
}

// Recognises an answer from the site by the request tag inside the error text. The tags are
// compared literally, including the leading space and the bracket.
bool refus_du_site(std::string_view texte) {
    for (const std::string_view requete :
         {" [POST /init, réponse : ", " [POST (envoi simple), réponse : ",
          " [PUT /morceau, réponse : ", " [POST /fin, réponse : "}) {
        if (texte.find(requete) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

} // namespace velk::depot
