#pragma once
// The bridge's retry of the files waiting for upload: started in the background, answered at once.

#include <boost/asio/awaitable.hpp>

namespace velk::app {
class Appli;
}

namespace velk::pont {

// One catch-up of every activity, its count dropped: the site asked to retry one project, but
// whatever is left anywhere goes up again.
boost::asio::awaitable<void> relancer_rattrapage(app::Appli& appli);

} // namespace velk::pont
