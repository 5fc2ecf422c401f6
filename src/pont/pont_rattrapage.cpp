/*
 * Runs one miroir::rattraper pass to its end and drops the result it gives.
 */
#include "pont/pont_rattrapage.hpp"

#include "miroir/rattrapage.hpp"

namespace velk::pont {

boost::asio::awaitable<void> relancer_rattrapage(app::Appli& appli) {
    auto rattrapage = miroir::rattraper(appli);
    (void)co_await std::move(rattrapage);
}

} // namespace velk::pont
