#pragma once
// The journal: the one writer of journal.txt (and of standard error).

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace velk::app {
class Appli;
}

namespace velk::journal {

// journal.txt moves to journal.1.txt once it is larger than this.
inline constexpr std::uintmax_t SEUIL_ROTATION = 524'288;

// Writes one line to the journal. Never fails; callable from any thread or task.
void noter(app::Appli& appli, std::string_view texte);

// Writes the line like `noter`, but never queues it for the error report: for a failure whose
// line was queued a moment ago.
void noter_hors_file(app::Appli& appli, std::string_view texte);

// Writes the line only the first time `cle` is seen in this run.
void noter_une_fois(app::Appli& appli, std::string_view cle, std::string_view texte);

// "DD/MM HH:MM:SS" of now in the local time zone (UTC when the local offset is unknown).
std::string horodatage();
// The same for a given instant.
std::string horodatage_de(std::time_t instant);

// Masks the signatures of pre-signed addresses, sign-in tokens and the values of a few
// well-known secret parameters.
std::string caviarder(std::string_view texte);

// True when a complete journal entry reports a failure.
bool est_erreur(std::string_view entree);

// Development and the demo point the program at another service through the environment
// (VELK_ADRESSE_SITE, VELK_DOMAINE_BASE, VELK_CA): one line each for the values this application
// really uses. The entry point calls it once the application is built.
void noter_substitutions(app::Appli& appli);

// The line of a fatal internal error: "panique : " and its description.
void noter_panique(app::Appli& appli, std::string_view description);

// Makes the journal the process's panic reporter until the returned guard goes away; the
// application must outlive the guard.
class RapporteurPanique {
public:
    explicit RapporteurPanique(app::Appli& appli);
    ~RapporteurPanique();
    RapporteurPanique(const RapporteurPanique&) = delete;
    RapporteurPanique& operator=(const RapporteurPanique&) = delete;
};

} // namespace velk::journal
