// The token estimate at a fixed rate, for the budgets that must not move with the configuration.

#include "halvet_mordane/actiondesk.h"
#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::actiondesk {

std::int64_t estimate_tokens(std::string_view text) {
  constexpr double kCharsPerToken = 4.0;
  return static_cast<std::int64_t>(static_cast<double>(utils::text::cp_len(text)) / kCharsPerToken);
}

}  // namespace halvet_mordane::actiondesk
