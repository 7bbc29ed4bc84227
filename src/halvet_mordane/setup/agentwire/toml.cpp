// The one TOML table set-up writes, Codex's [mcp_servers.halvet-mordane]: finding whether a file
// already defines it (by a header, a dotted key or an inline table), whether it is exactly the one
// set-up writes, and the text of that table. The rest of the file is only scanned past, never
// rewritten: set-up appends its table or leaves the file alone.

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "halvet_mordane/setup/agentwire/internal.h"

namespace halvet_mordane::setup::detail {

namespace {

using json = nlohmann::ordered_json;
using KeyPath = std::vector<std::string>;

bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ >= text_.size(); }
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }
  bool starts(std::string_view token) const {
    return pos_ <= text_.size() && text_.substr(pos_).starts_with(token);
  }

  void skip_spaces() {
    while (peek() == ' ' || peek() == '\t') ++pos_;
  }
  // Spaces, line ends and comments, as they may stand between the elements of an array.
  void skip_spaces_lines_comments() {
    for (;;) {
      skip_spaces();
      if (peek() == '\r' || peek() == '\n') {
        ++pos_;
      } else if (peek() == '#') {
        skip_to_line_end();
      } else {
        return;
      }
    }
  }
  void skip_to_line_end() {
    while (!at_end() && peek() != '\n') ++pos_;
  }
  // Past the line end, or to the end of the text.
  void next_line() {
    skip_to_line_end();
    if (!at_end()) ++pos_;
  }

  // A dotted key: bare, "basic" and 'literal' parts; nullopt when none is there.
  std::optional<KeyPath> key() {
    KeyPath path;
    for (;;) {
      skip_spaces();
      std::optional<std::string> part;
      if (peek() == '"' && !starts("\"\"\"")) {
        std::optional<json> value = basic_string();
        if (!value) return std::nullopt;
        // A part with an escape no entry of ours holds can match none of our names.
        part = value->is_string() ? value->get<std::string>() : std::string("\x01");
      } else if (peek() == '\'' && !starts("'''")) {
        std::optional<json> value = literal_string();
        if (!value) return std::nullopt;
        part = value->get<std::string>();
      } else {
        const std::size_t begin = pos_;
        while (is_bare_key_char(peek())) ++pos_;
        if (pos_ == begin) return std::nullopt;
        part = std::string(text_.substr(begin, pos_ - begin));
      }
      path.push_back(std::move(*part));
      skip_spaces();
      if (peek() != '.') return path;
      ++pos_;
    }
  }

  // A value: strings and arrays of them come back as JSON; anything else is passed over and comes
  // back as null. Sets `broken` for a string, array or inline table that is never closed.
  json value() {
    if (starts("\"\"\"")) return multiline("\"\"\"", true);
    if (starts("'''")) return multiline("'''", false);
    if (peek() == '"' || peek() == '\'') {
      std::optional<json> text = peek() == '"' ? basic_string() : literal_string();
      if (!text) return broken_value();
      return *text;
    }
    if (peek() == '[') return array();
    if (peek() == '{') return inline_table();
    while (!at_end() && peek() != ',' && peek() != ']' && peek() != '}' && peek() != '#' && peek() != '\n' &&
           peek() != '\r' && peek() != ' ' && peek() != '\t')
      ++pos_;
    return nullptr;
  }

  void consume(std::size_t count) { pos_ += count; }
  // "]" (or "]]") after a header's key.
  bool close_header(bool array_of_tables) {
    skip_spaces();
    const std::string_view closing = array_of_tables ? "]]" : "]";
    if (!starts(closing)) return false;
    pos_ += closing.size();
    return true;
  }
  // "=" after a key, with the spaces around it.
  bool consume_equals() {
    skip_spaces();
    if (peek() != '=') return false;
    ++pos_;
    skip_spaces();
    return true;
  }

  bool broken = false;

 private:
  json broken_value() {
    broken = true;
    pos_ = text_.size();
    return nullptr;
  }

  std::optional<json> basic_string() {
    ++pos_;
    std::string decoded;
    bool exact = true;
    while (!at_end() && peek() != '"' && peek() != '\n') {
      if (peek() == '\\') {
        const char escaped = peek(1);
        pos_ += 2;
        switch (escaped) {
          case '"':
            decoded += '"';
            break;
          case '\\':
            decoded += '\\';
            break;
          case 'n':
            decoded += '\n';
            break;
          case 't':
            decoded += '\t';
            break;
          case 'r':
            decoded += '\r';
            break;
          default:
            exact = false;  // an escape our entries never hold; the value is not ours
        }
        continue;
      }
      decoded += peek();
      ++pos_;
    }
    if (peek() != '"') return std::nullopt;
    ++pos_;
    if (!exact) return json(nullptr);
    return json(decoded);
  }

  std::optional<json> literal_string() {
    ++pos_;
    const std::size_t begin = pos_;
    while (!at_end() && peek() != '\'' && peek() != '\n') ++pos_;
    if (peek() != '\'') return std::nullopt;
    const std::string literal(text_.substr(begin, pos_ - begin));
    ++pos_;
    return json(literal);
  }

  json multiline(std::string_view quotes, bool escapes) {
    pos_ += quotes.size();
    for (;;) {
      if (at_end()) return broken_value();
      if (escapes && peek() == '\\') {
        pos_ += 2;
        continue;
      }
      if (starts(quotes)) {
        pos_ += quotes.size();
        // Up to two quotes just before the closing ones belong to the text.
        for (int extra = 0; extra < 2 && peek() == quotes[0]; ++extra) ++pos_;
        return nullptr;
      }
      ++pos_;
    }
  }

  json array() {
    ++pos_;
    json elements = json::array();
    bool plain = true;
    for (;;) {
      skip_spaces_lines_comments();
      if (at_end()) return broken_value();
      if (peek() == ']') {
        ++pos_;
        return plain ? elements : json(nullptr);
      }
      json element = value();
      if (broken) return nullptr;
      if (element.is_null()) plain = false;
      elements.push_back(std::move(element));
      skip_spaces_lines_comments();
      if (peek() == ',') {
        ++pos_;
      } else if (peek() != ']') {
        return broken_value();
      }
    }
  }

  json inline_table() {
    ++pos_;
    for (;;) {
      skip_spaces_lines_comments();
      if (at_end()) return broken_value();
      if (peek() == '}') {
        ++pos_;
        return nullptr;
      }
      if (!key()) return broken_value();
      skip_spaces();
      if (peek() != '=') return broken_value();
      ++pos_;
      skip_spaces();
      value();
      if (broken) return nullptr;
      skip_spaces_lines_comments();
      if (peek() == ',') ++pos_;
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

bool starts_with_path(const KeyPath& path, const KeyPath& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// A key part as TOML writes it: bare when it can be, quoted otherwise.
std::string key_text(const std::string& part) {
  const bool bare = !part.empty() && std::all_of(part.begin(), part.end(), is_bare_key_char);
  return bare ? part : json(part).dump();
}

}  // namespace

TomlServerScan scan_toml_server(std::string_view text, const std::string& table, const std::string& name,
                                const json& expected) {
  TomlServerScan scan;
  if (text.find("\r\n") != std::string_view::npos) scan.newline = "\r\n";
  const KeyPath ours{table, name};
  const KeyPath parent{table};
  Scanner scanner(text);
  KeyPath current;
  bool in_own = false;
  int own_headers = 0;
  bool other_definitions = false;  // something of ours defined other than by our own header and keys
  json found = json::object();
  while (!scanner.at_end()) {
    scanner.skip_spaces();
    const char c = scanner.peek();
    if (c == '\n' || c == '\r' || c == '#') {
      scanner.next_line();
      continue;
    }
    if (c == '[') {
      // A line that opens with "[" is a table header; arrays only ever follow "=".
      const bool array_of_tables = scanner.starts("[[");
      scanner.consume(array_of_tables ? 2 : 1);
      std::optional<KeyPath> path = scanner.key();
      if (!path || !scanner.close_header(array_of_tables)) {
        scan.valid = false;
        break;
      }
      scanner.next_line();
      current = *path;
      in_own = !array_of_tables && current == ours;
      if (in_own) {
        ++own_headers;
      } else if (starts_with_path(current, ours)) {
        other_definitions = true;
      }
      if (array_of_tables && current == parent) scan.table_is_value = true;
      continue;
    }
    std::optional<KeyPath> key = scanner.key();
    if (!key || !scanner.consume_equals()) {
      scan.valid = false;
      break;
    }
    json value = scanner.value();
    if (scanner.broken) {
      scan.valid = false;
      break;
    }
    KeyPath full = current;
    full.insert(full.end(), key->begin(), key->end());
    if (in_own && key->size() == 1 && !found.contains(key->front())) {
      found[key->front()] = std::move(value);
    } else if (starts_with_path(full, ours)) {
      other_definitions = true;
    } else if (full == parent) {
      scan.table_is_value = true;
    }
    scanner.next_line();
  }
  scan.present = own_headers > 0 || other_definitions;
  scan.canonical = own_headers == 1 && !other_definitions &&
                   nlohmann::json::parse(found.dump()) == nlohmann::json::parse(expected.dump());
  return scan;
}

namespace {

std::string toml_value_text(const json& value) {
  if (!value.is_array()) return value.dump();
  std::string out = "[";
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (i > 0) out += ", ";
    out += value[i].dump();
  }
  return out + "]";
}

}  // namespace

std::string render_toml_server(const std::string& table, const std::string& name, const json& entry,
                               std::string_view newline) {
  std::string out = "[" + key_text(table) + "." + key_text(name) + "]" + std::string(newline);
  for (const auto& [key, value] : entry.items())
    out += key_text(key) + " = " + toml_value_text(value) + std::string(newline);
  return out;
}

std::string render_toml_inline_server(const std::string& name, const json& entry) {
  std::string out = key_text(name) + " = { ";
  bool first = true;
  for (const auto& [key, value] : entry.items()) {
    out += (first ? "" : ", ") + key_text(key) + " = " + toml_value_text(value);
    first = false;
  }
  return out + " }\n";
}

}  // namespace halvet_mordane::setup::detail
