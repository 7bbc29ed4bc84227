#pragma once

#include <string_view>

namespace halvet_mordane {

// The package version, reported by --version and stamped into installed skills.
inline constexpr std::string_view kVersion = HM_VERSION;

}  // namespace halvet_mordane
