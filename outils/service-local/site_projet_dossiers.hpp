#pragma once
// The project page's file and folder gestures, as the real site offers them: move a file into
// one of the project's folders or to its top, create a folder, rename a folder, put a file or the
// whole project in the trash. Each records the journal event the program follows.

#include <string>
#include <utility>
#include <vector>

namespace velk::service_local {

class Transaction;
struct Projet;

// Makes the change `action` names; gives the refusal to show, empty when it was made. False in
// `connue` when the action is not one of these.
std::string agir_sur_les_dossiers(Transaction& t, const Projet& p, const std::string& utilisateur,
                                  const std::string& action,
                                  const std::vector<std::pair<std::string, std::string>>& champs,
                                  bool& connue);

// The page's forms for these gestures: the folders with a rename form each, the new-folder form,
// a move and a trash form per live file, and the project's trash.
std::string formulaires_des_dossiers(Transaction& t, const Projet& p, const std::string& action);

} // namespace velk::service_local
