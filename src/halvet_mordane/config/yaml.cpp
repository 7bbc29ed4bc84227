// YAML for the configuration files: yaml-cpp reads the syntax, and plain scalars are resolved here by
// the YAML 1.1 rules that hand-written configuration files were written against (yes/on are
// booleans, 0x1F and 017 are integers, .inf is a float). The writer is our own so that key order
// and number spelling survive a round trip exactly.

#include <yaml-cpp/yaml.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "halvet_mordane/config/internal.h"
#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::config::detail {

namespace {

// Turns YAML text into a JSON value and a JSON mapping back into YAML text. On the way in,
// parse_yaml lets yaml-cpp build the nodes, then Converter walks them recursively and resolves
// scalars by their tag: plain text gets a type, quoted text stays text. On the way out, dump_yaml
// starts write_mapping, which recurses through write_node and write_sequence. The two halves meet
// in resolve_plain: the writer asks it whether a text would read back as text, so a change to the
// reading rules also changes what gets quoted.
constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";
// Aliases can make a small document expand enormously; a configuration file is never this large.
constexpr std::size_t kMaxNodes = 1'000'000;
// The top node has depth 0, so depth 200 still passes and 201 is refused. This bounds the
// recursion of Converter::convert and with it the stack it uses.
constexpr int kMaxDepth = 200;

using utils::text::is_ascii_digit;
using utils::text::is_ascii_hexdigit;
using utils::text::is_ascii_octdigit;

// Called once a grammar has matched, because the number parsers take bare digits: 1_000 becomes
// 1000.
std::string without_underscores(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != '_') out += c;
  }
  return out;
}

// A small cursor for the hand-written scalar grammars below.
struct Cursor {
  std::string_view text;
  std::size_t pos = 0;

  bool done() const { return pos == text.size(); }
  bool eat(char c) {
    if (!done() && text[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }
  // Takes one sign at most: in +-5 the minus is left over, and the number grammars then reject the
  // text.
  bool eat_sign() { return eat('+') || eat('-'); }
  template <typename Pred>
  std::size_t eat_while(Pred pred) {
    const std::size_t start = pos;
    while (!done() && pred(text[pos])) ++pos;
    return pos - start;
  }
  // (':' [0-5]?[0-9])+
  bool eat_sexagesimal_parts() {
    std::size_t parts = 0;
    while (!done() && text[pos] == ':') {
      const std::size_t save = pos++;
      const std::size_t digits = eat_while(is_ascii_digit);
      // A part is one or two digits and at most 59, so 1:75 and 1:300 are not taken. The position
      // goes back to the colon, and the caller rejects the text because something is left over.
      if (digits == 0 || digits > 2 || (digits == 2 && text[pos - 2] > '5')) {
        pos = save;
        break;
      }
      ++parts;
    }
    return parts > 0;
  }
};

// Expects digits without sign, prefix or underscores. Returns nothing when they are empty, as
// after 0x_, or when they do not fit.
std::optional<json> to_integer(bool negative, const std::string& digits, int base) {
  if (digits.empty()) return std::nullopt;
  // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would make
  // a good number look too large.
  errno = 0;
  char* end = nullptr;
  const unsigned long long magnitude = std::strtoull(digits.c_str(), &end, base);
  if (errno == ERANGE || end != digits.c_str() + digits.size()) return std::nullopt;
  if (!negative) {
    // Values up to 2^63-1 become signed, and larger ones up to 2^64-1 stay unsigned instead of
    // wrapping to a negative number.
    if (magnitude <= static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max())) {
      return json(static_cast<std::int64_t>(magnitude));
    }
    return json(static_cast<std::uint64_t>(magnitude));
  }
  // The negative range reaches one further than the positive one: 2^63 is accepted here and
  // becomes the smallest 64-bit integer. The subtraction is unsigned, so it wraps without overflow
  // before the cast.
  if (magnitude <= static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max()) + 1ULL) {
    return json(static_cast<std::int64_t>(0 - magnitude));
  }
  return std::nullopt;
}

// Sexagesimal 1:30:05 = 1*3600 + 30*60 + 5; the last part of a float form may hold a fraction.
double sexagesimal(std::string_view unsigned_text) {
  double value = 0;
  for (const std::string& part : utils::text::split(unsigned_text, ":")) {
    // Each step moves the earlier parts up one base-60 place: 1:30:05 gives 1, then 90, then 5405.
    value = value * 60 + utils::text::parse_float(part);
  }
  return value;
}

// YAML 1.1 integers: 0b101, 017 (octal), 0x1F, 1_000, 1:30 (base 60); "0o17" is YAML 1.2's octal and
// stays text, as hand-written files were read. Nothing when the text is no integer or does not fit
// 64 bits (it then stays text).
std::optional<json> resolve_int(std::string_view text) {
  Cursor cur{text};
  cur.eat_sign();
  const bool negative = !text.empty() && text[0] == '-';
  const std::string_view body = text.substr(cur.pos);
  if (body.size() >= 2 && body[0] == '0' && (body[1] == 'b' || body[1] == 'x')) {
    cur.pos += 2;
    // The unary plus turns both lambdas into function pointers. Without it they have different
    // types and the conditional expression has no common one.
    const auto allowed = body[1] == 'b' ? +[](char c) { return c == '0' || c == '1' || c == '_'; }
                                        : +[](char c) { return is_ascii_hexdigit(c) || c == '_'; };
    if (cur.eat_while(allowed) == 0 || !cur.done()) return std::nullopt;
    const int base = body[1] == 'b' ? 2 : 16;
    return to_integer(negative, without_underscores(body.substr(2)), base);
  }
  // A lone zero is settled before the octal branch, and with a sign too: -0 gives the integer 0.
  if (body == "0") return json(0);
  if (!body.empty() && body[0] == '0') {
    // A leading zero means octal, so 017 is 15. With an 8 or 9 the whole text is refused: 08 is no
    // float either, for lack of a point, and stays text.
    if (cur.eat_while([](char c) { return is_ascii_octdigit(c) || c == '_'; }) != body.size() ||
        !cur.done()) {
      return std::nullopt;
    }
    return to_integer(negative, without_underscores(body), 8);
  }
  if (body.empty() || body[0] < '1' || body[0] > '9') return std::nullopt;
  cur.eat_while([](char c) { return is_ascii_digit(c) || c == '_'; });
  if (cur.done()) return to_integer(negative, without_underscores(body), 10);
  // Digits followed by anything but valid base-60 parts are no integer. 12:30 becomes 750, while
  // 2024-01-02 fails here and ends up as text.
  if (!cur.eat_sexagesimal_parts() || !cur.done()) return std::nullopt;
  const double value = sexagesimal(without_underscores(body));
  // Below this limit a double holds whole numbers exactly, so the cast loses nothing. Larger
  // values stay text.
  if (value > 9.0e15) return std::nullopt;
  return json(static_cast<std::int64_t>(negative ? -value : value));
}

// YAML 1.1 floats: 1.5, 1., 1.5e+3 (the exponent needs its sign), .5, 1:30.5, .inf, -.inf, .nan.
std::optional<json> resolve_float(std::string_view text) {
  // Not-a-number has no signed form: -.nan passes this test by, fails the digit checks below and
  // stays text.
  if (text == ".nan" || text == ".NaN" || text == ".NAN")
    return json(std::numeric_limits<double>::quiet_NaN());
  Cursor cur{text};
  const bool signed_form = cur.eat_sign();
  const bool negative = !text.empty() && text[0] == '-';
  const std::string_view rest = text.substr(cur.pos);
  if (rest == ".inf" || rest == ".Inf" || rest == ".INF") {
    return json(negative ? -std::numeric_limits<double>::infinity()
                         : std::numeric_limits<double>::infinity());
  }
  bool base60 = false;
  if (cur.eat('.')) {
    // .5 form: no sign allowed, a digit right after the point.
    if (signed_form || cur.done() || !is_ascii_digit(text[cur.pos])) return std::nullopt;
    cur.eat_while([](char c) { return is_ascii_digit(c) || c == '_'; });
  } else {
    if (cur.done() || !is_ascii_digit(text[cur.pos])) return std::nullopt;
    cur.eat_while([](char c) { return is_ascii_digit(c) || c == '_'; });
    base60 = cur.eat_sexagesimal_parts();
    // The point is mandatory, which is what separates floats from integers. It also means that
    // 1e+3 is text, whereas 1.0e+3 is a float.
    if (!cur.eat('.')) return std::nullopt;
    cur.eat_while([](char c) { return is_ascii_digit(c) || c == '_'; });
  }
  // Base-60 values take no exponent. For the others 1.5e3 is refused because its exponent has no
  // sign.
  if (!base60 && (cur.eat('e') || cur.eat('E'))) {
    if (!cur.eat_sign() || cur.eat_while(is_ascii_digit) == 0) return std::nullopt;
  }
  // Leftover characters make the text no number, so a version such as 1.2.3 stays text.
  if (!cur.done()) return std::nullopt;
  const std::string clean = without_underscores(text);
  if (base60) {
    // The sign is cut off first and applied to the sum. Left on the first part, -1:30.5 would come
    // out as -60 + 30.5 = -29.5 instead of -90.5.
    const double value = sexagesimal(clean.substr(signed_form ? 1 : 0));
    return json(negative ? -value : value);
  }
  return json(utils::text::parse_float(clean));
}

// Compares the whole text with fixed spellings. Other capitalisations such as tRUE, and the single
// letters y and n, give nothing and remain text.
std::optional<bool> resolve_bool(std::string_view text) {
  static constexpr std::string_view kTrueWords[] = {"yes",  "Yes", "YES", "true", "True",
                                                    "TRUE", "on",  "On",  "ON"};
  static constexpr std::string_view kFalseWords[] = {"no",    "No",  "NO",  "false", "False",
                                                     "FALSE", "off", "Off", "OFF"};
  for (std::string_view word : kTrueWords) {
    if (text == word) return true;
  }
  for (std::string_view word : kFalseWords) {
    if (text == word) return false;
  }
  return std::nullopt;
}

bool is_null_word(std::string_view text) {
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

// Gives an untagged plain scalar its type; the first rule that matches wins, and text is what
// remains. can_write_plain relies on this result to decide about quotes.
json resolve_plain(const std::string& text) {
  if (is_null_word(text)) return nullptr;
  if (auto flag = resolve_bool(text)) return *flag;
  if (auto number = resolve_int(text)) return *number;
  if (auto number = resolve_float(text)) return *number;
  return text;
}

// The tag must start with kTagPrefix, which resolve_scalar checks. A text that does not suit its
// tag ends in the YamlError below, as does a kind not named here.
json construct_tagged(const std::string& text, const std::string& tag) {
  const std::string_view kind = std::string_view(tag).substr(kTagPrefix.size());
  if (kind == "str") return text;
  if (kind == "null") return nullptr;
  if (kind == "bool") {
    // The digits 1 and 0 are refused whatever truth_word says of them, so !!bool 1 is an error.
    if (auto word = truth_word(text); word && text != "1" && text != "0") return *word;
  } else if (kind == "int") {
    if (auto number = resolve_int(text)) return *number;
  } else if (kind == "float") {
    if (auto number = resolve_float(text)) return *number;
    // An explicit !!float also accepts integer spellings and converts them: !!float 3 gives 3.0.
    if (auto number = resolve_int(text)) return number->get<double>();
  }
  throw YamlError("cannot construct " + utils::text::repr(text) + " as " + tag);
}

// yaml-cpp reports "?" for an untagged plain scalar and "!" for a quoted or block one. That is why
// "true" in quotes stays text while a bare true becomes a boolean.
json resolve_scalar(const std::string& text, const std::string& tag) {
  if (tag == "?") return resolve_plain(text);
  if (tag == "!" || tag.empty()) return text;
  if (tag.starts_with(kTagPrefix)) return construct_tagged(text, tag);
  throw YamlError("could not determine a constructor for the tag " + utils::text::repr(tag));
}

// Lists and mappings may be untagged or carry their own standard tag. Others, such as !!set, are
// refused instead of being read as if the tag were not there.
void check_collection_tag(const YAML::Node& node, std::string_view standard) {
  const std::string& tag = node.Tag();
  if (tag.empty() || tag == "?" || tag == "!" || tag == std::string(kTagPrefix) + std::string(standard))
    return;
  throw YamlError("could not determine a constructor for the tag " + utils::text::repr(tag));
}

// The end of the quoted scalar whose opening quote is at `open`, or npos when the text ends first.
std::size_t closing_quote(std::string_view text, std::size_t open) {
  const char quote = text[open];
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    if (quote == '"' && text[i] == '\\') {
      ++i;
    } else if (text[i] == quote) {
      // Inside single quotes a doubled quote stands for one quote: 'it''s' closes at its last
      // character.
      if (quote == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
        ++i;
      } else {
        return i;
      }
    }
  }
  return std::string_view::npos;
}

// yaml-cpp writes the escapes \N and \_ as the single bytes 0x85 and 0xA0, which are no UTF-8 and
// later stop the file from being saved: they are the characters U+0085 and U+00A0.
std::string repair_escaped_bytes(const std::string& scalar) {
  if (utils::text::is_valid_utf8(scalar)) return scalar;
  // Code points of the text layer: a stray byte b reads as U+DC00 + b and is written back as b.
  std::u32string points = utils::text::to_u32(scalar);
  for (char32_t& point : points) {
    // Only these two stray bytes are mapped to characters, 0xDC85 becoming 0x85. Others keep their
    // code point and are written back as the same byte.
    if (point == 0xDC85 || point == 0xDCA0) point -= 0xDC00;
  }
  return utils::text::from_u32(points);
}

struct Converter {
  std::string_view source;
  std::size_t nodes = 0;

  // A quoted scalar of the source: refused when its quote never closes (yaml-cpp then takes the
  // rest of the file as its value), repaired when yaml-cpp wrote an escape as a raw byte.
  std::string quoted_text(const YAML::Node& node) {
    const std::size_t open = node.Mark().pos;
    // The mark is used as an offset into the source, so source has to be the very text that
    // yaml-cpp parsed. If no quote stands there, as with the | of a block scalar, the parsed text
    // is returned unchanged.
    if (open < source.size() && (source[open] == '"' || source[open] == '\'')) {
      if (closing_quote(source, open) == std::string_view::npos) {
        throw YamlError("while scanning a quoted scalar at line " + std::to_string(node.Mark().line + 1) +
                        ": found unexpected end of stream");
      }
      // Single-quoted text has no backslash escapes, so it needs no repair.
      if (source[open] == '"') return repair_escaped_bytes(node.Scalar());
    }
    return node.Scalar();
  }

  // Recursive walk from a yaml-cpp node to JSON. An aliased node is converted again at each place
  // that refers to it.
  json convert(const YAML::Node& node, int depth) {
    // Counts conversions, not distinct nodes, so a list reached through ten aliases counts ten
    // times. This is what stops the growth that aliases cause.
    if (++nodes > kMaxNodes) throw YamlError("document too large (more than 1000000 nodes)");
    if (depth > kMaxDepth) throw YamlError("document nested too deeply");
    switch (node.Type()) {
      case YAML::NodeType::Scalar:
        return resolve_scalar(node.Tag() == "!" ? quoted_text(node) : node.Scalar(), node.Tag());
      case YAML::NodeType::Sequence: {
        check_collection_tag(node, "seq");
        json items = json::array();
        for (const YAML::Node& item : node) items.push_back(convert(item, depth + 1));
        return items;
      }
      case YAML::NodeType::Map:
        return convert_map(node, depth);
      case YAML::NodeType::Null:
        // An empty value tagged as a string is the empty text, not null.
        if (node.Tag() == std::string(kTagPrefix) + "str") return "";
        return nullptr;
      case YAML::NodeType::Undefined:
        break;
    }
    return nullptr;
  }

  // Keys are not given a type: yes, 017 and 1 remain those texts, and a null key becomes the text
  // null.
  std::string key_text(const YAML::Node& key) {
    if (key.IsScalar()) return key.Tag() == "!" ? quoted_text(key) : key.Scalar();
    if (key.IsNull()) return "null";
    throw YamlError("found unhashable key (a list or mapping used as a mapping key)");
  }

  // Merge keys (<<: *base) bring in the entries of another mapping that this one does not set.
  void merge_into(json& out, const YAML::Node& source, int depth) {
    const json merged = convert(source, depth + 1);
    const auto merge_one = [&](const json& mapping) {
      // A << with no value, or with a scalar, ends here, because its converted value is no
      // mapping.
      if (!mapping.is_object()) throw YamlError("expected a mapping or list of mappings for merging");
      for (const auto& [key, value] : mapping.items()) {
        // Entries already present win. In a list of mappings the earlier one therefore takes
        // precedence over the later ones.
        if (!out.contains(key)) out[key] = value;
      }
    };
    if (merged.is_array()) {
      for (const json& mapping : merged) merge_one(mapping);
    } else {
      merge_one(merged);
    }
  }

  json convert_map(const YAML::Node& node, int depth) {
    check_collection_tag(node, "map");
    json out = json::object();
    for (const auto& entry : node) {
      // Merge keys wait for the second loop, so that the mapping's own entries are in place
      // wherever << stands. With base {a: 1, b: 2}, a mapping of <<: *base and b: 3 keeps b as 3
      // and gains a. A quoted "<<" has the tag "!" and is an ordinary key.
      if (entry.first.IsScalar() && entry.first.Tag() == "?" && entry.first.Scalar() == "<<") continue;
      // A repeated key is no error; its last value replaces the earlier ones.
      out[key_text(entry.first)] = convert(entry.second, depth + 1);
    }
    for (const auto& entry : node) {
      if (entry.first.IsScalar() && entry.first.Tag() == "?" && entry.first.Scalar() == "<<") {
        merge_into(out, entry.second, depth);
      }
    }
    return out;
  }
};

// --- writer ---------------------------------------------------------------------------------------

// Characters a plain scalar may hold; anything else is written double-quoted.
bool plain_char(char c) {
  // Characters with a meaning in YAML, such as # , [ { & * and quotes, are left out, and so are
  // the bytes of non-ASCII text. A text that holds one gets quotes.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_ascii_digit(c) || c == '_' || c == '.' ||
         c == '/' || c == '-' || c == '+' || c == ':' || c == '@' || c == '=' || c == '~' || c == '(' ||
         c == ')' || c == ' ' || c == ';' || c == '^' || c == '$';
}

bool can_write_plain(const std::string& text) {
  // Text that would read back as something else needs quotes: the string "yes" would return as
  // true and "017" as 15.
  if (text.empty() || !resolve_plain(text).is_string()) return false;
  const char first = text.front();
  const char last = text.back();
  // At these places a permitted character would act as syntax or be lost: a leading dash can start
  // a list item, a final colon makes a key, and outer spaces are stripped.
  if (first == '-' || first == ':' || first == ' ' || first == '~' || first == '@' || last == ' ' ||
      last == ':') {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!plain_char(text[i])) return false;
    if (text[i] == ':' && i + 1 < text.size() && text[i + 1] == ' ') return false;
  }
  return true;
}

void append_hex_escape(std::string& out, char prefix, unsigned value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '\\';
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

std::string double_quoted(const std::string& text) {
  // Raw bytes have no YAML escape: \x85 means the character U+0085, not the byte, so such a text
  // could not be read back as it was.
  if (!utils::text::is_valid_utf8(text)) {
    throw utils::ValueError("cannot write a configuration text that is not valid UTF-8: " +
                            utils::text::repr(text));
  }
  std::string out = "\"";
  for (char32_t cp : utils::text::to_u32(text)) {
    switch (cp) {
      case '"':
        out += "\\\"";
        // Inside the switch, continue moves on to the next character of the loop, so an escaped
        // character is not written a second time below.
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      default:
        break;
    }
    // Control characters, line and paragraph separators and the byte order mark are written as
    // escapes, so they stay visible and do not break the line.
    const bool unprintable = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
                             cp == 0xFEFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF;
    if (!unprintable) {
      utils::text::append_utf8(out, cp);
    } else if (cp <= 0xFF) {
      append_hex_escape(out, 'x', cp, 2);
    } else {
      append_hex_escape(out, 'u', cp, 4);
    }
  }
  return out + "\"";
}

std::string text_scalar(const std::string& text) {
  return can_write_plain(text) ? text : double_quoted(text);
}

// Floats always read back as floats: 300.0, 1.0e-05 (YAML 1.1 needs the point), .inf, .nan.
std::string float_scalar(double value) {
  if (std::isnan(value)) return ".nan";
  if (std::isinf(value)) return value > 0 ? ".inf" : "-.inf";
  std::string text = utils::text::float_repr(value);
  const auto exponent = text.find('e');
  // Turns 1e-05 into 1.0e-05, which resolve_float accepts; without the point it would read back as
  // text. Text without an exponent is left as float_repr wrote it.
  if (exponent != std::string::npos && text.find('.') == std::string::npos) text.insert(exponent, ".0");
  return text;
}

std::string scalar(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    // Signed and unsigned integers are fetched by their own type, so a value above 2^63-1 is not
    // printed as a negative number.
    case json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case json::value_t::number_float:
      return float_scalar(value.get<double>());
    case json::value_t::string:
      return text_scalar(value.get_ref<const std::string&>());
    // write_node passes only empty collections here, and they need the bracket forms because a
    // bare key would read back as null.
    case json::value_t::array:
      return "[]";
    case json::value_t::object:
      return "{}";
    default:
      return "null";
  }
}

void write_node(std::string& out, const json& value, int indent);

// Keys go through text_scalar like values, so a key such as "<<" is quoted and does not come back
// as a merge key.
void write_mapping(std::string& out, const json& mapping, int indent) {
  for (const auto& [key, value] : mapping.items()) {
    out.append(indent, ' ');
    out += text_scalar(key) + ":";
    write_node(out, value, indent + 2);
  }
}

void write_sequence(std::string& out, const json& items, int indent) {
  for (const json& item : items) {
    out.append(indent, ' ');
    out += "-";
    write_node(out, item, indent + 2);
  }
}

// The rest of a line that holds a key or a list dash: a scalar on the same line, or a non-empty
// collection on the lines below, indented further.
void write_node(std::string& out, const json& value, int indent) {
  // Nested levels move in by two spaces: {"a": {"b": [1]}} becomes a: at column 0, b: at column 2
  // and - 1 at column 4. The scalar branch ends the line, so the next key or dash starts a fresh
  // one.
  if (value.is_object() && !value.empty()) {
    out += "\n";
    write_mapping(out, value, indent);
  } else if (value.is_array() && !value.empty()) {
    out += "\n";
    write_sequence(out, value, indent);
  } else {
    out += " " + scalar(value) + "\n";
  }
}

}  // namespace

// Errors of yaml-cpp are rethrown as YamlError, both while loading and while walking the nodes, so
// a caller has one type to catch for bad YAML.
json parse_yaml(std::string_view text) {
  std::vector<YAML::Node> documents;
  try {
    // LoadAll reads the entire stream. Load would return the first document and ignore the rest,
    // and the check for several documents would have nothing to count.
    documents = YAML::LoadAll(std::string(text));
  } catch (const YAML::Exception& error) {
    throw YamlError(error.what());
  }
  // A text without a document, such as an empty file, is null and not an error, so callers have to
  // expect a value that is no mapping.
  if (documents.empty()) return nullptr;
  if (documents.size() > 1) throw YamlError("expected a single document in the stream, found several");
  try {
    // Each parse gets a new Converter, so the node count starts at zero. It keeps a view of text,
    // which outlives it here.
    return Converter{text}.convert(documents.front(), 0);
  } catch (const YAML::Exception& error) {
    throw YamlError(error.what());
  }
}

std::string dump_yaml(const json& mapping) {
  // An empty mapping has no lines for write_mapping to produce, so it is written as {}.
  if (!mapping.is_object() || mapping.empty()) return scalar(mapping) + "\n";
  std::string out;
  write_mapping(out, mapping, 0);
  return out;
}

}  // namespace halvet_mordane::config::detail

namespace halvet_mordane::config {

// Makes the reader available outside the detail namespace, with the same results: null for an
// empty text and YamlError for one that cannot be read.
nlohmann::ordered_json read_yaml_document(std::string_view text) {
  return detail::parse_yaml(text);
}

}  // namespace halvet_mordane::config
