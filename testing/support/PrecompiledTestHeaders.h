// Outside headers that most unit test binaries include, precompiled once per
// clang build tree and shared by all of them (qv_add_test_pch in
// cmake/QvBuild.cmake). Only outside headers: with one of this project's here,
// every test binary would recompile whenever that header changed.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <iomanip>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ranges>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>
