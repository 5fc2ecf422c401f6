#pragma once
// The one-time clean-up of project titles: a project titled exactly like its local folder, whose
// folder name ends with the word Project (or Projet), is renamed on the service to the folder's
// title key, unless another live project of its activity already bears that title. Once a run
// has read every activity's titles it leaves the marker titres-project.json and never runs again.

#include <boost/asio/awaitable.hpp>

#include <string_view>

namespace velk::app {
class Appli;
}

namespace velk::titres {

inline constexpr std::string_view MARQUEUR = "titres-project.json";

// The background task: 240 s, then `nettoyer_sans_attendre`.
boost::asio::awaitable<void> nettoyer(app::Appli& appli);

// One run at once. Ends without a word when there is no data folder, when the marker is there or
// when nobody is signed in; otherwise writes its one summary line, and the marker unless an
// activity's titles could not be read. The rename touches the service only.
boost::asio::awaitable<void> nettoyer_sans_attendre(app::Appli& appli);

} // namespace velk::titres
