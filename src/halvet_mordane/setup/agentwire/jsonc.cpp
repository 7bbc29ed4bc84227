// JSON with comments, as VS Code and a few other agents read their files: blanking the comments so
// that a plain JSON parser reads the values at unchanged offsets, and adding one member to an object
// by inserting text, so that the user's comments and layout survive the edit.

#include <nlohmann/json.hpp>
#include <string>

#include "halvet_mordane/setup/agentwire/internal.h"
#include "halvet_mordane/utils/pyjson.h"

namespace halvet_mordane::setup::detail {

namespace {

using json = nlohmann::ordered_json;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::size_t skip_blank(std::string_view s, std::size_t pos) {
  while (pos < s.size() && is_blank(s[pos])) ++pos;
  return pos;
}

// One past the string that opens at `pos`.
std::size_t skip_string(std::string_view s, std::size_t pos) {
  for (++pos; pos < s.size(); ++pos) {
    if (s[pos] == '\\') {
      ++pos;
    } else if (s[pos] == '"') {
      return pos + 1;
    }
  }
  return s.size();
}

// One past the value that starts at `pos` in plain JSON text.
std::size_t skip_value(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return pos;
  if (s[pos] == '"') return skip_string(s, pos);
  if (s[pos] == '{' || s[pos] == '[') {
    int depth = 0;
    while (pos < s.size()) {
      const char c = s[pos];
      if (c == '"') {
        pos = skip_string(s, pos);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return pos + 1;
      }
      ++pos;
    }
    return pos;
  }
  while (pos < s.size() && !is_blank(s[pos]) && s[pos] != ',' && s[pos] != '}' && s[pos] != ']') ++pos;
  return pos;
}

struct Member {
  std::string name;
  std::size_t key_begin = 0;
  std::size_t value_begin = 0;
  std::size_t value_end = 0;
};

struct ObjectSpan {
  std::size_t open = 0;
  std::size_t close = 0;
  std::vector<Member> members;
  std::optional<std::size_t> trailing_comma;  // a comma after the last member, blanked in the text read
};

ObjectSpan object_span(std::string_view s, std::size_t open) {
  ObjectSpan span;
  span.open = open;
  std::size_t pos = skip_blank(s, open + 1);
  while (pos < s.size() && s[pos] != '}') {
    Member member;
    member.key_begin = pos;
    const std::size_t key_end = skip_string(s, pos);
    try {
      member.name = json::parse(s.substr(pos, key_end - pos)).get<std::string>();
    } catch (const json::exception&) {
      member.name = std::string(s.substr(pos, key_end - pos));  // a lone surrogate: no name of ours
    }
    pos = skip_blank(s, key_end);
    pos = skip_blank(s, pos + 1);  // the colon
    member.value_begin = pos;
    member.value_end = skip_value(s, pos);
    span.members.push_back(std::move(member));
    pos = skip_blank(s, span.members.back().value_end);
    if (pos < s.size() && s[pos] == ',') pos = skip_blank(s, pos + 1);
  }
  span.close = pos;
  return span;
}

// The white space that opens the line holding `pos`.
std::string line_indent(std::string_view text, std::size_t pos) {
  std::size_t begin = text.rfind('\n', pos == 0 ? 0 : pos - 1);
  begin = begin == std::string_view::npos || (pos == 0) ? 0 : begin + 1;
  std::size_t end = begin;
  while (end < text.size() && (text[end] == ' ' || text[end] == '\t')) ++end;
  return std::string(text.substr(begin, end - begin));
}

// Whether only blanks lie between the start of its line and `pos`.
bool opens_its_line(std::string_view text, std::size_t pos) {
  while (pos > 0 && (text[pos - 1] == ' ' || text[pos - 1] == '\t')) --pos;
  return pos == 0 || text[pos - 1] == '\n';
}

// `value` laid out as set-up writes JSON, every line after the first prefixed with `indent`.
std::string render_value(const json& value, const std::string& indent) {
  utils::pyjson::DumpOptions options;
  options.indent = 2;
  const std::string dumped = utils::pyjson::dumps(value, options);
  std::string rendered;
  for (char c : dumped) {
    rendered += c;
    if (c == '\n') rendered += indent;
  }
  return rendered;
}

// blank_jsonc, also collecting where the trailing commas were.
std::optional<std::string> blank(std::string_view text, std::vector<std::size_t>* trailing_commas) {
  std::string out(text);
  std::size_t pos = 0;
  if (text.starts_with(kByteOrderMark)) {
    out.replace(0, kByteOrderMark.size(), kByteOrderMark.size(), ' ');
    pos = kByteOrderMark.size();
  }
  // The last comma seen outside strings and comments, while only blanks and comments have followed.
  constexpr std::size_t kNone = std::string_view::npos;
  std::size_t comma = kNone;
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == '"') {
      bool closed = false;
      for (++pos; pos < text.size(); ++pos) {
        if (text[pos] == '\\') {
          ++pos;
        } else if (text[pos] == '"') {
          closed = true;
          ++pos;
          break;
        }
      }
      if (!closed) return std::nullopt;
      comma = kNone;
      continue;
    }
    if (c == '/' && pos + 1 < text.size() && text[pos + 1] == '/') {
      while (pos < text.size() && text[pos] != '\n') out[pos++] = ' ';
      continue;
    }
    if (c == '/' && pos + 1 < text.size() && text[pos + 1] == '*') {
      const std::size_t end = text.find("*/", pos + 2);
      if (end == std::string_view::npos) return std::nullopt;
      for (; pos < end + 2; ++pos) {
        if (out[pos] != '\n' && out[pos] != '\r') out[pos] = ' ';
      }
      continue;
    }
    if (c == ',') {
      comma = pos;
    } else if ((c == '}' || c == ']') && comma != kNone) {
      out[comma] = ' ';
      if (trailing_commas != nullptr) trailing_commas->push_back(comma);
      comma = kNone;
    } else if (!is_blank(c)) {
      comma = kNone;
    }
    ++pos;
  }
  return out;
}

}  // namespace

std::optional<std::string> blank_jsonc(std::string_view text) {
  return blank(text, nullptr);
}

std::size_t jsonc_value_start(std::string_view blanked) {
  return skip_blank(blanked, 0);
}

std::optional<std::size_t> jsonc_member_value(std::string_view blanked, std::size_t open,
                                              const std::string& name) {
  for (const Member& member : object_span(blanked, open).members) {
    if (member.name == name) return skip_blank(blanked, member.value_begin);
  }
  return std::nullopt;
}

std::string insert_jsonc_member(std::string_view text, std::string_view blanked, std::size_t open,
                                const std::string& name, const json& value) {
  ObjectSpan span = object_span(blanked, open);
  std::vector<std::size_t> trailing_commas;
  blank(text, &trailing_commas);
  const std::size_t last_end = span.members.empty() ? open : span.members.back().value_end;
  for (std::size_t comma : trailing_commas) {
    if (comma >= last_end && comma < span.close) span.trailing_comma = comma;
  }
  const std::string outer = line_indent(text, open);
  std::string indent = outer + "  ";
  if (!span.members.empty() && opens_its_line(text, span.members.front().key_begin))
    indent = line_indent(text, span.members.front().key_begin);
  const std::string member = json(name).dump() + ": " + render_value(value, indent);

  // After the last member (its trailing comma, if any) or after the brace.
  std::size_t after = open + 1;
  std::string comma_before;
  std::size_t comma_at = 0;
  if (!span.members.empty()) {
    if (span.trailing_comma) {
      after = *span.trailing_comma + 1;
    } else {
      after = span.members.back().value_end;
      comma_before = ",";
      comma_at = after;
    }
  }
  const std::string suffix = span.trailing_comma ? "," : "";
  std::size_t next = after;
  while (next < blanked.size() && (blanked[next] == ' ' || blanked[next] == '\t' || blanked[next] == '\r'))
    ++next;
  std::string result(text);
  if (next < blanked.size() && blanked[next] == '\n') {
    // The rest of the line is blank or a comment that stays with the member before it: the new member
    // gets a line of its own below.
    result.insert(next + 1, indent + member + suffix + "\n");
  } else {
    std::string inserted = "\n" + indent + member + suffix;
    if (next == span.close) inserted += "\n" + outer;
    result.insert(after, inserted);
  }
  if (!comma_before.empty()) result.insert(comma_at, comma_before);
  return result;
}

}  // namespace halvet_mordane::setup::detail
