#pragma once

// Helpers shared by the embedding module's source files.

#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include "halvet_mordane/journalkit/journalkit.h"

namespace halvet_mordane::engines::embedding_internal {

inline journalkit::Logger& logger() {
  static journalkit::Logger& log = journalkit::get_logger("halvet_mordane.engines.embedding");
  return log;
}

// A double-precision sum with Neumaier's compensation, finished as Python's built-in sum of floats
// finishes it: the compensation is added only when it is non-zero and finite. Stored vectors and
// TF-IDF vectors are compared across runs, so the exact rounding matters.
class CompensatedSum {
 public:
  void add(double x) {
    const double t = sum_ + x;
    if (std::fabs(sum_) >= std::fabs(x)) {
      compensation_ += (sum_ - t) + x;
    } else {
      compensation_ += (x - t) + sum_;
    }
    sum_ = t;
  }
  double result() const {
    if (compensation_ != 0.0 && std::isfinite(compensation_)) return sum_ + compensation_;
    return sum_;
  }

 private:
  double sum_ = 0.0;
  double compensation_ = 0.0;
};

// `text` with every occurrence of `secret` replaced by "***" (unchanged for an empty secret), so
// that a key a server echoes back never reaches a log line or an error text.
std::string scrub_secret(std::string text, std::string_view secret);

// Refuses (utils::ValueError) a key that holds control characters, which would break out of its
// header line, and a key that would travel in clear text: over plain http:// to a host that is not
// loopback. The key itself never appears in the message.
void check_api_key_transport(std::string_view url, const std::optional<std::string>& api_key);

// The URL as log lines show it: user information (a password, a token) is replaced by "***".
std::string display_url(std::string_view url);

}  // namespace halvet_mordane::engines::embedding_internal
