#pragma once

// JSON text in the one form the service's files, frames and hash inputs share: separators ", " and
// ": " (or "," and ": " when indented), lower-case \u escapes with surrogate pairs when ASCII-only,
// shortest round-trip floats that always show a decimal point or exponent, NaN and Infinity. Every
// file, frame and hash input whose exact text matters goes through here.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "halvet_mordane/utils/errors.h"

namespace halvet_mordane::utils::pyjson {

// Text that is not JSON. `what()` is the decoder's error text, "Expecting value: line 1 column 1
// (char 0)", which peers that compare error texts rely on; `reason()`, `line()` and `column()` are its
// parts, from which a message for people is made (utils::plain_error_text).
class JSONDecodeError : public ValueError {
 public:
  JSONDecodeError(std::string reason, std::size_t line, std::size_t column, std::size_t position);
  // What was wrong, in the words peers compare ("Expecting ',' delimiter").
  const std::string& reason() const noexcept { return reason_; }
  // 1-based, counted in code points.
  std::size_t line() const noexcept { return line_; }
  std::size_t column() const noexcept { return column_; }

 private:
  std::string reason_;
  std::size_t line_;
  std::size_t column_;
};

struct DumpOptions {
  std::optional<int> indent;  // nullopt: one line; 0: newlines without indentation
  // Item and key separators; nullopt takes the default: (", ", ": ") without indent,
  // (",", ": ") with indent.
  std::optional<std::string> item_separator;
  std::optional<std::string> key_separator;
  bool ensure_ascii = true;  // \uXXXX in lower case, surrogate pairs beyond the BMP
  bool sort_keys = false;
  bool allow_nan = true;  // NaN, Infinity, -Infinity; ValueError when false
};

// The JSON text of `value`. Floats use their printed spelling (1.0, 1e-05). A text that is not valid
// UTF-8 is written with U+FFFD for each stray byte ("\ufffd"), not with the lone surrogate "\udcNN"
// that the text helpers and repr() below read it as: strict JSON readers of our peers refuse lone
// surrogates, and the text of a message must reach them.
std::string dumps(const nlohmann::ordered_json& value, const DumpOptions& options = {});
// What `dumps` would write, counted without writing it: its bytes, and how many of them end a line.
struct DumpedSize {
  std::size_t bytes = 0;
  std::size_t line_ends = 0;
};
DumpedSize dumped_size(const nlohmann::ordered_json& value, const DumpOptions& options = {});
// The value of a JSON text: accepts NaN, Infinity and -Infinity; JSONDecodeError on bad text, and on
// an integer beyond 64 bits, which no value here can hold exactly.
nlohmann::ordered_json loads(std::string_view text);

// The quoted form of the value: 'text', 5, 5.0, True, None, [1, 'a'], {'k': 'v'}. This is the form
// messages use.
std::string repr(const nlohmann::ordered_json& value);

// Null, false, zero and empty texts, lists and mappings are false, everything else true. The loose
// "nothing given" test of services and peers written in a dynamically typed language.
bool truthy(const nlohmann::ordered_json& value);

}  // namespace halvet_mordane::utils::pyjson
