# Precompiled headers: the standard library, nlohmann/json and fmt are what nearly every source parses,
# over a hundred thousand lines each time, and they change only with the machine's packages. Each group
# of targets that compiles with the same flags parses them once: the library's layers (-fPIC), the test
# programs, the test support library and the benchmark programs (-fPIE or -fPIC differ, which GCC will
# not mix in one precompiled header). Sources still include what they use, so the build works, and
# clang-tidy checks them, without these headers.
#
# ccache caches the compile of a precompiled header and of the sources that use it only with the
# sloppiness below (see "Precompiled headers" in ccache's manual); the compiler launcher sets it, so a
# fresh clone's build hits the shared cache without a change to the machine's ccache configuration.
option(HM_PRECOMPILED_HEADERS "Compile the heavy, stable headers once per group of targets" ON)

set(HM_PCH_STANDARD
    <algorithm>
    <array>
    <atomic>
    <cerrno>
    <chrono>
    <cmath>
    <cstddef>
    <cstdint>
    <cstdio>
    <cstdlib>
    <cstring>
    <deque>
    <exception>
    <filesystem>
    <fstream>
    <functional>
    <future>
    <iostream>
    <limits>
    <map>
    <memory>
    <mutex>
    <optional>
    <set>
    <span>
    <sstream>
    <stdexcept>
    <string>
    <string_view>
    <system_error>
    <thread>
    <tuple>
    <unordered_map>
    <unordered_set>
    <utility>
    <variant>
    <vector>)
set(HM_PCH_LIBRARY ${HM_PCH_STANDARD} <nlohmann/json.hpp> <fmt/format.h>)
set(HM_PCH_TESTS ${HM_PCH_LIBRARY} <gtest/gtest.h> <gmock/gmock.h>)
set(HM_PCH_BENCH ${HM_PCH_LIBRARY} <benchmark/benchmark.h>)

# Sources compiled without the precompiled header: with it, g++ 12 inlines their string building
# differently and reports out-of-bounds writes that cannot happen (-Warray-bounds, -Wstringop-overflow).
set(HM_PCH_SKIP
    src/halvet_mordane/actiondesk/wikitool.cpp
    src/halvet_mordane/setup/agents.cpp
    src/halvet_mordane/storage/repository/endpoints.cpp
    src/halvet_mordane/workers/indexer/modules.cpp
    tests/engines/treesitter_rules_test.cpp
    tests/engines/treesitter_test.cpp
    tests/storage/repository_codesearch_test.cpp
    tests/utils/fnmatch_test.cpp
    tests/utils/text_test.cpp)

# The first target of a group to call this compiles the group's header; each later one reuses it.
# `group` names the owner in a global property, so the calls may sit in different directories.
function(hm_precompile target group)
  if(NOT HM_PRECOMPILED_HEADERS)
    return()
  endif()
  # Source properties belong to the directory that defines the target, which is the caller's.
  get_target_property(sources ${target} SOURCES)
  foreach(source IN LISTS sources)
    get_filename_component(source ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${source})
    if(rel IN_LIST HM_PCH_SKIP)
      set_source_files_properties(${source} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
  get_property(owner GLOBAL PROPERTY HM_PCH_OWNER_${group})
  if(owner)
    target_precompile_headers(${target} REUSE_FROM ${owner})
  else()
    target_precompile_headers(${target} PRIVATE ${ARGN})
    set_property(GLOBAL PROPERTY HM_PCH_OWNER_${group} ${target})
  endif()
endfunction()

