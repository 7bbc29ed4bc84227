#include "halvet_mordane/utils/pyjson.h"

#include <locale.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::utils::pyjson {

using Json = nlohmann::ordered_json;

namespace {

// Values nested about this many containers deep are refused instead of risking the stack; the
// peers that read our files refuse them too.
constexpr int kMaxDepth = 1000;

constexpr char kHex[] = "0123456789abcdef";

// One UTF-8 sequence decoded strictly (no overlongs, no surrogates, nothing past U+10FFFF).
struct Decoded {
  char32_t cp = 0;
  std::size_t length = 0;  // 0: the bytes at this position are not valid UTF-8
  enum class Fault { none, invalid_start, invalid_continuation, unexpected_end } fault = Fault::none;
  std::size_t fault_length = 1;  // bytes of the broken sequence, as the error message names them
};

Decoded decode_at(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1};
  std::size_t need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 0, Decoded::Fault::invalid_start, 1};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return {0, 0, Decoded::Fault::unexpected_end, k};
    const unsigned char b = byte(i + k);
    const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return {0, 0, Decoded::Fault::invalid_continuation, k};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1};
}

// ---------------------------------------------------------------------------------------------
// Writing
//
// One writer for two sinks: the text itself, and a count of its bytes and line ends for a caller that
// only needs the length (an answer measured against its budget), so that both always agree.

// Appends to a text.
struct TextSink {
  std::string text;
  void put(char c) { text.push_back(c); }
  void put(std::string_view part) { text.append(part); }
};

// Counts the bytes a TextSink would hold.
struct CountSink {
  std::size_t bytes = 0;
  void put(char) { ++bytes; }
  void put(std::string_view part) { bytes += part.size(); }
};

template <class Sink>
void append_u_escape(Sink& out, unsigned v) {
  const char escape[6] = {
      '\\', 'u', kHex[(v >> 12) & 0xF], kHex[(v >> 8) & 0xF], kHex[(v >> 4) & 0xF], kHex[v & 0xF]};
  out.put(std::string_view(escape, sizeof escape));
}

// Short escapes (\" \\ \n \r \t \b \f); 0 where a character has none.
char short_escape(unsigned char c) {
  switch (c) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    default:
      return 0;
  }
}

// Whether a byte goes into a quoted text as it is: a table, since every byte of every text is looked up.
struct PlainBytes {
  std::array<bool, 256> ascii_only{};  // ensure_ascii: printable ASCII but for the quote and backslash
  std::array<bool, 256> any{};         // otherwise: the non-ASCII bytes too
  PlainBytes() {
    for (int c = 0; c < 256; ++c) {
      const bool printable = c >= 0x20 && c != '"' && c != '\\';
      ascii_only[c] = printable && c < 0x7F;
      any[c] = printable;
    }
  }
};

template <class Sink>
void append_string_valid(Sink& out, std::string_view s, bool ensure_ascii) {
  static const PlainBytes kPlain;
  const std::array<bool, 256>& plain = ensure_ascii ? kPlain.ascii_only : kPlain.any;
  out.put('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // The run of characters that need no escape, in one go.
    std::size_t j = i;
    while (j < s.size() && plain[static_cast<unsigned char>(s[j])]) ++j;
    if (j > i) {
      out.put(s.substr(i, j - i));
      i = j;
      if (i == s.size()) break;
    }
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (const char e = short_escape(c)) {
      const char escape[2] = {'\\', e};
      out.put(std::string_view(escape, 2));
      ++i;
      continue;
    }
    if (c < 0x80) {  // other control characters, and DEL when ASCII-only
      append_u_escape(out, c);
      ++i;
      continue;
    }
    const Decoded d = decode_at(s, i);
    if (d.cp >= 0x10000) {
      const char32_t v = d.cp - 0x10000;
      append_u_escape(out, 0xD800 + (v >> 10));
      append_u_escape(out, 0xDC00 + (v & 0x3FF));
    } else {
      append_u_escape(out, d.cp);
    }
    i += d.length;
  }
  out.put('"');
}

template <class Sink>
void append_string(Sink& out, std::string_view s, bool ensure_ascii) {
  if (text::is_valid_utf8(s)) {
    append_string_valid(out, s, ensure_ascii);
  } else {
    append_string_valid(out, text::decode_utf8_replace(s), ensure_ascii);
  }
}

template <class Sink>
void append_float(Sink& out, double x, bool allow_nan) {
  if (std::isfinite(x)) {
    out.put(text::float_repr(x));
    return;
  }
  if (!allow_nan) throw ValueError("Out of range float values are not JSON compliant");
  out.put(std::isnan(x) ? "NaN" : (x > 0 ? "Infinity" : "-Infinity"));
}

template <class Sink, class Integer>
void append_integer(Sink& out, Integer value) {
  char digits[24];
  const auto written = std::to_chars(digits, digits + sizeof digits, value);
  out.put(std::string_view(digits, static_cast<std::size_t>(written.ptr - digits)));
}

template <class Sink>
struct Writer {
  const DumpOptions& options;
  std::string indent_unit;
  std::string item_separator;
  std::string key_separator;
  Sink out;
  // The line ends written: a text escaped holds none, so they come from the indentation and the
  // separators alone.
  std::size_t line_ends = 0;
  std::size_t item_separator_line_ends = 0;
  std::size_t key_separator_line_ends = 0;

  explicit Writer(const DumpOptions& o) : options(o) {
    if (o.indent) indent_unit.assign(static_cast<std::size_t>(std::max(0, *o.indent)), ' ');
    item_separator = o.item_separator.value_or(o.indent ? "," : ", ");
    key_separator = o.key_separator.value_or(": ");
    item_separator_line_ends =
        static_cast<std::size_t>(std::count(item_separator.begin(), item_separator.end(), '\n'));
    key_separator_line_ends =
        static_cast<std::size_t>(std::count(key_separator.begin(), key_separator.end(), '\n'));
  }

  void newline(int level) {
    out.put('\n');
    ++line_ends;
    for (int k = 0; k < level; ++k) out.put(indent_unit);
  }
  void put_item_separator() {
    out.put(item_separator);
    line_ends += item_separator_line_ends;
  }

  void write(const Json& value, int level) {
    switch (value.type()) {
      case Json::value_t::null:
        out.put("null");
        return;
      case Json::value_t::boolean:
        out.put(value.get<bool>() ? "true" : "false");
        return;
      case Json::value_t::number_integer:
        append_integer(out, value.get<std::int64_t>());
        return;
      case Json::value_t::number_unsigned:
        append_integer(out, value.get<std::uint64_t>());
        return;
      case Json::value_t::number_float:
        append_float(out, value.get<double>(), options.allow_nan);
        return;
      case Json::value_t::string:
        append_string(out, value.get_ref<const std::string&>(), options.ensure_ascii);
        return;
      case Json::value_t::array:
        write_array(value, level);
        return;
      case Json::value_t::object:
        write_object(value, level);
        return;
      case Json::value_t::binary:
        throw TypeError("Object of type bytes is not JSON serializable");
      case Json::value_t::discarded:
        break;
    }
    throw TypeError("Object of type discarded is not JSON serializable");
  }

  void enter(int level, const char* what) const {
    if (level >= kMaxDepth) {
      throw ValueError(std::string("maximum recursion depth exceeded while encoding a JSON ") + what);
    }
  }

  void write_array(const Json& value, int level) {
    if (value.empty()) {
      out.put("[]");
      return;
    }
    enter(level, "array");
    out.put('[');
    const int inner = level + 1;
    bool first = true;
    for (const Json& item : value) {
      if (!first) put_item_separator();
      if (options.indent) newline(inner);
      first = false;
      write(item, inner);
    }
    if (options.indent) newline(level);
    out.put(']');
  }

  void write_member(const std::string& key, const Json& member, int inner, bool first) {
    if (!first) put_item_separator();
    if (options.indent) newline(inner);
    append_string(out, key, options.ensure_ascii);
    out.put(key_separator);
    line_ends += key_separator_line_ends;
    write(member, inner);
  }

  void write_object(const Json& value, int level) {
    if (value.empty()) {
      out.put("{}");
      return;
    }
    enter(level, "object");
    out.put('{');
    const int inner = level + 1;
    if (options.sort_keys) {
      std::vector<std::pair<const std::string*, const Json*>> members;
      members.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(&it.key(), &it.value());
      // Keys sort by code point, which is the byte order of UTF-8.
      std::stable_sort(members.begin(), members.end(),
                       [](const auto& a, const auto& b) { return *a.first < *b.first; });
      bool first = true;
      for (const auto& [key, member] : members) {
        write_member(*key, *member, inner, first);
        first = false;
      }
    } else {
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        write_member(it.key(), it.value(), inner, first);
        first = false;
      }
    }
    if (options.indent) newline(level);
    out.put('}');
  }
};

// ---------------------------------------------------------------------------------------------
// Reading

std::string hex_byte(unsigned char b) {
  std::string s = "0x";
  s += kHex[b >> 4];
  s += kHex[b & 0xF];
  return s;
}

// The message for bytes that are not UTF-8: "'utf-8' codec can't decode byte 0xff in position 0:
// invalid start byte".
[[noreturn]] void throw_decode_error(std::string_view text, std::size_t at, const Decoded& d) {
  std::string reason = d.fault == Decoded::Fault::invalid_start    ? "invalid start byte"
                       : d.fault == Decoded::Fault::unexpected_end ? "unexpected end of data"
                                                                   : "invalid continuation byte";
  std::string msg = "'utf-8' codec can't decode ";
  if (d.fault_length > 1) {
    msg += "bytes in position " + std::to_string(at) + "-" + std::to_string(at + d.fault_length - 1);
  } else {
    msg += "byte " + hex_byte(static_cast<unsigned char>(text[at])) + " in position " + std::to_string(at);
  }
  throw ValueError(msg + ": " + reason);
}

void check_utf8(std::string_view text) {
  // Valid text, the usual case, is checked eight ASCII bytes at a time; the walk below is only
  // there to name the fault's position and bytes.
  if (text::is_valid_utf8(text)) return;
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Decoded d = decode_at(text, i);
    if (d.length == 0) throw_decode_error(text, i, d);
    i += d.length;
  }
}

locale_t c_locale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

bool is_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  Json parse_document() {
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") fail("Unexpected UTF-8 BOM (decode using utf-8-sig)", 0);
    std::size_t i = skip_ws(0);
    Json value = parse_value(i, 0);
    i = skip_ws(i);
    if (i != s_.size()) fail("Extra data", i);
    return value;
  }

 private:
  std::string_view s_;

  char at(std::size_t i) const { return i < s_.size() ? s_[i] : '\0'; }

  std::size_t skip_ws(std::size_t i) const {
    while (i < s_.size() && is_ws(s_[i])) ++i;
    return i;
  }

  // JSONDecodeError's text: "<msg>: line L column C (char P)", positions in code points.
  [[noreturn]] void fail(const std::string& msg, std::size_t byte_pos) const {
    const std::size_t pos = text::byte_to_cp(s_, byte_pos);
    const std::string_view before = s_.substr(0, byte_pos);
    const std::size_t line = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
    const std::size_t last_nl = before.rfind('\n');
    const std::size_t column =
        last_nl == std::string_view::npos ? pos + 1 : pos - text::byte_to_cp(s_, last_nl);
    throw JSONDecodeError(msg, line, column, pos);
  }

  bool literal_at(std::size_t i, std::string_view word) const { return s_.substr(i, word.size()) == word; }

  Json parse_value(std::size_t& i, int depth) {
    if (i >= s_.size()) fail("Expecting value", i);
    const char c = s_[i];
    switch (c) {
      case '"':
        return parse_string(i);
      case '{':
        return parse_object(i, depth + 1);
      case '[':
        return parse_array(i, depth + 1);
      default:
        break;
    }
    struct Word {
      std::string_view text;
      Json value;
    };
    static const Word kWords[] = {{"null", nullptr},
                                  {"true", true},
                                  {"false", false},
                                  {"NaN", std::numeric_limits<double>::quiet_NaN()},
                                  {"Infinity", std::numeric_limits<double>::infinity()},
                                  {"-Infinity", -std::numeric_limits<double>::infinity()}};
    for (const Word& w : kWords) {
      if (literal_at(i, w.text)) {
        i += w.text.size();
        return w.value;
      }
    }
    return parse_number(i);
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?, the longest such prefix.
  Json parse_number(std::size_t& i) {
    const std::size_t start = i;
    std::size_t k = i;
    if (at(k) == '-') ++k;
    if (at(k) == '0') {
      ++k;
    } else if (at(k) >= '1' && at(k) <= '9') {
      while (text::is_ascii_digit(at(k))) ++k;
    } else {
      fail("Expecting value", start);
    }
    bool is_float = false;
    if (at(k) == '.' && text::is_ascii_digit(at(k + 1))) {
      is_float = true;
      k += 2;
      while (text::is_ascii_digit(at(k))) ++k;
    }
    if (at(k) == 'e' || at(k) == 'E') {
      std::size_t e = k + 1;
      if (at(e) == '-' || at(e) == '+') ++e;
      if (text::is_ascii_digit(at(e))) {
        while (text::is_ascii_digit(at(e))) ++e;
        is_float = true;
        k = e;
      }
    }
    i = k;
    const std::string token(s_.substr(start, k - start));
    if (!is_float) {
      errno = 0;
      char* end = nullptr;
      if (token[0] == '-') {
        const long long v = std::strtoll(token.c_str(), &end, 10);
        if (errno == 0) return static_cast<std::int64_t>(v);
      } else {
        const unsigned long long v = std::strtoull(token.c_str(), &end, 10);
        if (errno == 0) return static_cast<std::uint64_t>(v);
      }
      // A float would hand back another number than the text wrote, so such an integer is refused.
      fail("Integer out of range (beyond 64 bits)", start);
    }
    return strtod_l(token.c_str(), nullptr, c_locale());
  }

  unsigned read_hex4(std::size_t k) const {
    unsigned v = 0;
    for (std::size_t n = 0; n < 4; ++n) {
      const int h = hex_value(at(k + n));
      if (h < 0) return 0x110000;
      v = (v << 4) | static_cast<unsigned>(h);
    }
    return v;
  }

  // i is at the opening quote; on return it is past the closing quote.
  std::string parse_string(std::size_t& i) {
    const std::size_t begin = i;
    std::size_t k = i + 1;
    std::string out;
    while (true) {
      std::size_t run = k;
      while (run < s_.size() && s_[run] != '"' && s_[run] != '\\') {
        if (static_cast<unsigned char>(s_[run]) < 0x20) fail("Invalid control character at", run);
        ++run;
      }
      out.append(s_.substr(k, run - k));
      if (run >= s_.size()) fail("Unterminated string starting at", begin);
      if (s_[run] == '"') {
        i = run + 1;
        return out;
      }
      // Backslash escape.
      k = run + 1;
      if (k >= s_.size()) fail("Unterminated string starting at", begin);
      const char e = s_[k];
      if (e != 'u') {
        char v;
        switch (e) {
          case '"':
            v = '"';
            break;
          case '\\':
            v = '\\';
            break;
          case '/':
            v = '/';
            break;
          case 'b':
            v = '\b';
            break;
          case 'f':
            v = '\f';
            break;
          case 'n':
            v = '\n';
            break;
          case 'r':
            v = '\r';
            break;
          case 't':
            v = '\t';
            break;
          default:
            fail("Invalid \\escape", run);
        }
        out += v;
        ++k;
        continue;
      }
      // \uXXXX: four hex digits and at least one more character must follow.
      const std::size_t u_pos = k;
      if (u_pos + 5 >= s_.size()) fail("Invalid \\uXXXX escape", u_pos);
      unsigned cp = read_hex4(u_pos + 1);
      if (cp > 0xFFFF) fail("Invalid \\uXXXX escape", u_pos);
      k = u_pos + 5;
      if (cp >= 0xD800 && cp <= 0xDBFF && k + 6 < s_.size() && s_[k] == '\\' && s_[k + 1] == 'u') {
        const unsigned low = read_hex4(k + 2);
        if (low > 0xFFFF) fail("Invalid \\uXXXX escape", k + 1);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          k += 6;
        }
      }
      // A lone surrogate has no UTF-8 form; it becomes U+FFFD.
      if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
      text::append_utf8(out, static_cast<char32_t>(cp));
    }
  }

  void check_depth(int depth, const char* what) const {
    if (depth > kMaxDepth) {
      throw ValueError(std::string("maximum recursion depth exceeded while decoding a JSON ") + what +
                       " from a unicode string");
    }
  }

  Json parse_array(std::size_t& i, int depth) {
    check_depth(depth, "array");
    Json result = Json::array();
    std::size_t k = skip_ws(i + 1);
    if (at(k) == ']') {
      i = k + 1;
      return result;
    }
    while (true) {
      result.push_back(parse_value(k, depth));
      k = skip_ws(k);
      if (at(k) == ']' && k < s_.size()) break;
      if (k >= s_.size() || s_[k] != ',') fail("Expecting ',' delimiter", k);
      k = skip_ws(k + 1);
    }
    i = k + 1;
    return result;
  }

  Json parse_object(std::size_t& i, int depth) {
    check_depth(depth, "object");
    Json result = Json::object();
    std::size_t k = skip_ws(i + 1);
    if (k < s_.size() && s_[k] == '}') {
      i = k + 1;
      return result;
    }
    while (true) {
      if (k >= s_.size() || s_[k] != '"') fail("Expecting property name enclosed in double quotes", k);
      std::string key = parse_string(k);
      k = skip_ws(k);
      if (k >= s_.size() || s_[k] != ':') fail("Expecting ':' delimiter", k);
      k = skip_ws(k + 1);
      // A repeated key keeps its first position and takes the last value.
      result[std::move(key)] = parse_value(k, depth);
      k = skip_ws(k);
      if (k < s_.size() && s_[k] == '}') break;
      if (k >= s_.size() || s_[k] != ',') fail("Expecting ',' delimiter", k);
      k = skip_ws(k + 1);
    }
    i = k + 1;
    return result;
  }
};

// ---------------------------------------------------------------------------------------------
// repr

std::string bytes_repr(const std::vector<std::uint8_t>& bytes) {
  const bool has_single = std::find(bytes.begin(), bytes.end(), '\'') != bytes.end();
  const bool has_double = std::find(bytes.begin(), bytes.end(), '"') != bytes.end();
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out = "b";
  out += quote;
  for (const std::uint8_t b : bytes) {
    if (b == quote || b == '\\') {
      out += '\\';
      out += static_cast<char>(b);
    } else if (b == '\t') {
      out += "\\t";
    } else if (b == '\n') {
      out += "\\n";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b < 0x20 || b >= 0x7F) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += static_cast<char>(b);
    }
  }
  out += quote;
  return out;
}

void append_repr(std::string& out, const Json& value, int level) {
  switch (value.type()) {
    case Json::value_t::null:
      out += "None";
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "True" : "False";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      return;
    case Json::value_t::number_float:
      out += text::float_repr(value.get<double>());
      return;
    case Json::value_t::string:
      out += text::repr(value.get_ref<const std::string&>());
      return;
    case Json::value_t::binary:
      out += bytes_repr(value.get_binary());
      return;
    case Json::value_t::discarded:
      out += "<discarded>";
      return;
    case Json::value_t::array:
    case Json::value_t::object:
      break;
  }
  if (level >= kMaxDepth)
    throw ValueError("maximum recursion depth exceeded while getting the repr of an object");
  const bool is_array = value.is_array();
  out += is_array ? '[' : '{';
  bool first = true;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!first) out += ", ";
    first = false;
    if (!is_array) {
      out += text::repr(it.key());
      out += ": ";
    }
    append_repr(out, it.value(), level + 1);
  }
  out += is_array ? ']' : '}';
}

}  // namespace

JSONDecodeError::JSONDecodeError(std::string reason, std::size_t line, std::size_t column,
                                 std::size_t position)
    : ValueError(reason + ": line " + std::to_string(line) + " column " + std::to_string(column) + " (char " +
                 std::to_string(position) + ")"),
      reason_(std::move(reason)),
      line_(line),
      column_(column) {}

std::string dumps(const Json& value, const DumpOptions& options) {
  Writer<TextSink> writer(options);
  writer.write(value, 0);
  return std::move(writer.out.text);
}

DumpedSize dumped_size(const Json& value, const DumpOptions& options) {
  Writer<CountSink> writer(options);
  writer.write(value, 0);
  return {writer.out.bytes, writer.line_ends};
}

Json loads(std::string_view text) {
  check_utf8(text);
  return Reader(text).parse_document();
}

std::string repr(const Json& value) {
  std::string out;
  append_repr(out, value, 0);
  return out;
}

bool truthy(const nlohmann::ordered_json& value) {
  using Kind = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case Kind::null:
      return false;
    case Kind::boolean:
      return value.get<bool>();
    case Kind::number_integer:
      return value.get<std::int64_t>() != 0;
    case Kind::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Kind::number_float:
      return value.get<double>() != 0.0;
    case Kind::string:
      // nlohmann's empty() is false for every text, the empty one included.
      return !value.get_ref<const std::string&>().empty();
    case Kind::binary:
      return !value.get_binary().empty();
    case Kind::array:
    case Kind::object:
      return !value.empty();
    default:
      return true;
  }
}

}  // namespace halvet_mordane::utils::pyjson
