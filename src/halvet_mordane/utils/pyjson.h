#pragma once

// JSON text exactly as Python's json module writes and reads it. Every file, frame and hash input
// whose exact text matters goes through here.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "halvet_mordane/utils/errors.h"

namespace halvet_mordane::utils::pyjson {

// Text that is not JSON. `what()` is Python's JSONDecodeError text, "Expecting value: line 1 column 1
// (char 0)", which peers that compare error texts rely on; `reason()`, `line()` and `column()` are its
// parts, from which a message for people is made (utils::plain_error_text).
class JSONDecodeError : public ValueError {
 public:
  JSONDecodeError(std::string reason, std::size_t line, std::size_t column, std::size_t position);
  // Python's wording of what was wrong ("Expecting ',' delimiter").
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
  // Item and key separators; nullopt takes Python's default: (", ", ": ") without indent,
  // (",", ": ") with indent.
  std::optional<std::string> item_separator;
  std::optional<std::string> key_separator;
  bool ensure_ascii = true;  // \uXXXX in lower case, surrogate pairs beyond the BMP
  bool sort_keys = false;
  bool allow_nan = true;  // NaN, Infinity, -Infinity; ValueError when false
};

// json.dumps(value, ...). Floats use Python's repr spelling (1.0, 1e-05). A text that is not valid
// UTF-8 is written with U+FFFD for each stray byte ("\ufffd"), not with the lone surrogate "\udcNN"
// that Python writes for the same text read with "surrogateescape" and that repr() below shows: strict
// JSON readers of our peers refuse lone surrogates, and the text of a message must reach them.
std::string dumps(const nlohmann::ordered_json& value, const DumpOptions& options = {});
// json.loads(text): accepts NaN, Infinity and -Infinity as Python does; JSONDecodeError on bad text, and
// on an integer beyond 64 bits, which Python keeps exact and no value here can.
nlohmann::ordered_json loads(std::string_view text);

// Python repr() of the value as Python would hold it: 'text', 5, 5.0, True, None, [1, 'a'],
// {'k': 'v'}. This is the "quoted form" messages use.
std::string repr(const nlohmann::ordered_json& value);

// Python's truth value of the value as Python would hold it: null, false, zero and empty texts,
// lists and mappings are false, everything else true. The loose "nothing given" test of services
// and peers written in a dynamically typed language.
bool truthy(const nlohmann::ordered_json& value);

}  // namespace halvet_mordane::utils::pyjson
