#pragma once
// Mirror of local projects: the declarations other subsystems share, each concern in a header
// of its own.

#include "etat/session_dossier.hpp"
#include "miroir/appariement.hpp"
#include "miroir/creations_distantes.hpp"
#include "miroir/dossiers_des_projets.hpp"
#include "miroir/englobante.hpp"
#include "miroir/etat_miroir.hpp"
#include "miroir/journal_live.hpp"
#include "miroir/noms_ignores.hpp"
#include "miroir/ordre_passe.hpp"
#include "miroir/parcours.hpp"
#include "miroir/place_liberee.hpp"
#include "miroir/raisons.hpp"
#include "miroir/rest.hpp"
#include "miroir/sous_dossier.hpp"
