#pragma once
#include <expected>
#include <string>

namespace velk {
// An operation that can fail for the user gives its value or the French sentence to show.
template <class T> using Resultat = std::expected<T, std::string>;
using Echec = std::unexpected<std::string>;
} // namespace velk
