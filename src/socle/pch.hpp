#pragma once
// Precompiled for velk_noyau: the standard headers and fmt, which nearly every source uses.
// Asio and nlohmann/json stay out: each source that includes them pays for them, but a
// precompiled header holding them costs every source more to load (and to emit the code their
// headers define) than it saves the half that use them.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
