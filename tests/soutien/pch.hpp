#pragma once
// Precompiled for the test files: the standard headers and GoogleTest, which nearly all of them
// use. What only some of them include stays out: every test file would pay for loading it.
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
#include <thread>
#include <vector>

#include <gtest/gtest.h>
