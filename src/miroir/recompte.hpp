#pragma once
// The upload state of linked project folders counted as the mirror counts them, for the
// upload-state report: whatever road their files took (the mirror, the disk follower, the
// library, the queue), the report says how far each project really is.

#include <boost/asio/awaitable.hpp>

#include "envois/etat_montee.hpp"
#include "etat/registre.hpp"
#include "miroir/aides.hpp"

#include <filesystem>
#include <string>

namespace velk::app {
class Appli;
}

namespace velk::miroir {

// The line of one linked project folder, without activity: every file the mirror takes from it
// but those no upload sends (the names deposits leave aside, the files the program makes); on
// the service, those that the mirror journal (`journal`) or the registry (`registre`) records
// with their present size and time. "fini" once all are, "en_attente" before.
etat_montee::Ligne ligne_du_dossier(const std::filesystem::path& dossier, const std::string& projet,
                                    const IndexFaits& journal, const registre::Fichiers& registre);

// Counts again the folders marked since the last call (`etat_montee::prendre_a_recompter`): each
// mark stands for the deepest folder the registry links to its project that holds its path (a
// mark no such folder holds is dropped). Their lines go to the report's list with their
// project's activity, read from the service once per project; when it cannot be read now, the
// marks wait for the next call.
boost::asio::awaitable<void> recompter_dossiers(app::Appli& appli);

} // namespace velk::miroir
