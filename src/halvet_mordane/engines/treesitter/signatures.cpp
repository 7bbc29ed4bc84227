// Values derived from the source text rather than the tree's structure: the qualified-name prefix
// of a file, the one-line signature of a symbol, and the control-flow digest of a function body.

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "halvet_mordane/engines/treesitter/internal.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::engines {
namespace {

namespace text = utils::text;

}  // namespace

std::string _path_to_fqn(std::string_view file_path) {
  std::string path = treesitter_detail::normalise_path(file_path);
  const std::size_t name_start = path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1;
  const std::string_view name = std::string_view(path).substr(name_start);
  if (name.empty() || path == ".") {
    throw utils::ValueError("PosixPath(" + text::repr(path) + ") has an empty name");
  }
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0 && dot + 1 < name.size()) path.resize(name_start + dot);
  std::replace(path.begin(), path.end(), '/', '.');
  std::replace(path.begin(), path.end(), '\\', '.');
  const std::size_t first = path.find_first_not_of('.');
  return first == std::string::npos ? std::string{} : path.substr(first);
}

}  // namespace halvet_mordane::engines

namespace halvet_mordane::engines::treesitter_detail {
namespace {

namespace text = utils::text;

constexpr std::array<std::u32string_view, 26> kDigestKeywords{
    U"if",     U"elif",   U"else",  U"for",     U"while",  U"do",     U"switch",   U"case",  U"match",
    U"try",    U"except", U"catch", U"finally", U"with",   U"return", U"yield",    U"raise", U"throw",
    U"assert", U"await",  U"defer", U"go",      U"select", U"break",  U"continue", U"guard"};
constexpr std::size_t kMaxSignatureLength = 200;
// A digest line is judged and kept by its head only: no digest holds more than
// MAX_BODY_DIGEST_LENGTH characters of it, and a line of a generated file can run to megabytes.
constexpr std::size_t kMaxDigestLineBytes = 4 * MAX_BODY_DIGEST_LENGTH;
constexpr std::array<std::string_view, 5> kCommentStarts{"#", "//", "*", "\"\"\"", "'''"};

bool is_word(char32_t c) {
  return c == U'_' || text::is_alnum_cp(c);
}

bool is_ascii(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// body_digest_line_matches on a line of ASCII alone, byte by byte: most lines of code are, and
// widening them to code points cost more than the match.
bool ascii_line_matches(std::string_view line) {
  const auto word = [](char c) {
    return c == '_' || (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  };
  const std::size_t n = line.size();
  for (std::size_t i = 0; i < n;) {
    if (!word(line[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < n && word(line[end])) ++end;
    const std::string_view found = line.substr(i, end - i);
    for (const std::u32string_view keyword : kDigestKeywords) {
      if (keyword.size() == found.size() &&
          std::equal(found.begin(), found.end(), keyword.begin(),
                     [](char c, char32_t k) { return static_cast<char32_t>(c) == k; })) {
        return true;
      }
    }
    i = end;
  }
  for (std::size_t i = line.find('('); i != std::string_view::npos; i = line.find('(', i + 1)) {
    std::size_t before = i;
    while (before > 0 && text::is_space_cp(static_cast<char32_t>(line[before - 1]))) --before;
    if (before > 0 && word(line[before - 1])) return true;
  }
  return false;
}

}  // namespace

std::string normalise_path(std::string_view path) {
  std::string normalised;
  if (path.starts_with("//") && !path.starts_with("///")) {
    normalised = "//";
  } else if (path.starts_with('/')) {
    normalised = "/";
  }
  const std::size_t root_length = normalised.size();
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") {
      if (normalised.size() > root_length) normalised += '/';
      normalised += part;
    }
    start = end + 1;
  }
  if (normalised.empty()) normalised = ".";
  return normalised;
}

LineIndex::LineIndex(std::string_view text) : text_(text) {
  starts_.push_back(0);
  for (std::size_t i = text.find('\n'); i != std::string_view::npos; i = text.find('\n', i + 1)) {
    starts_.push_back(i + 1);
  }
}

std::optional<std::string_view> LineIndex::line(std::uint32_t row) const {
  if (row >= starts_.size()) return std::nullopt;
  const std::size_t start = starts_[row];
  const std::size_t end = row + 1 < starts_.size() ? starts_[row + 1] - 1 : text_.size();
  return text_.substr(start, end - start);
}

std::optional<std::string> get_signature(const LineIndex& lines, TSNode node) {
  const auto line = lines.line(ts_node_start_point(node).row);
  if (!line) return std::nullopt;
  // Measured and cut in place: on a minified line every symbol of the file starts on the same
  // megabytes, and a copy of the whole line per symbol made indexing quadratic.
  const std::string_view stripped = text::strip_view(*line);
  if (text::cp_to_byte(stripped, kMaxSignatureLength) == stripped.size()) return std::string(stripped);
  std::string signature = text::cp_cut(stripped, kMaxSignatureLength - TRUNCATION_SUFFIX.size());
  signature += TRUNCATION_SUFFIX;
  return signature;
}

// Whether the body-digest pattern
//   \b(if|elif|else|for|while|do|switch|case|match|try|except|catch|finally|with|return|yield|raise
//      |throw|assert|await|defer|go|select|break|continue|guard)\b|\w+\s*\(
// is found in `line` under Unicode word and white-space classes: some whole word is a keyword, or
// an opening parenthesis follows a word character across optional white space.
bool body_digest_line_matches(std::string_view line) {
  if (is_ascii(line)) return ascii_line_matches(line);
  const std::u32string cps = text::to_u32(line);
  const std::size_t n = cps.size();
  for (std::size_t i = 0; i < n;) {
    if (!is_word(cps[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < n && is_word(cps[end])) ++end;
    const std::u32string_view word(cps.data() + i, end - i);
    if (std::find(kDigestKeywords.begin(), kDigestKeywords.end(), word) != kDigestKeywords.end()) return true;
    i = end;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (cps[i] != U'(') continue;
    std::size_t before = i;
    while (before > 0 && text::is_space_cp(cps[before - 1])) --before;
    if (before > 0 && is_word(cps[before - 1])) return true;
  }
  return false;
}

std::optional<std::string> extract_body_digest(std::string_view bytes, TSNode node) {
  const uint32_t start = ts_node_start_byte(node);
  const uint32_t end = ts_node_end_byte(node);
  if (end < start || end > bytes.size()) return std::nullopt;
  const std::string_view body = bytes.substr(start, end - start);

  // Lines are decoded one by one (a line feed never belongs to a multi-byte sequence), so a large
  // body is read only as far as the digest needs.
  std::vector<std::string> kept;
  std::size_t used = 0;
  std::string decoded;
  std::size_t line_start = body.find('\n');
  while (line_start != std::string_view::npos && used < MAX_BODY_DIGEST_LENGTH) {
    ++line_start;
    const std::size_t line_end = std::min(body.find('\n', line_start), body.size());
    const std::string_view raw =
        body.substr(line_start, std::min(line_end - line_start, kMaxDigestLineBytes));
    // ASCII decodes to itself: only a line with other bytes is copied to be decoded.
    std::string_view line;
    if (is_ascii(raw)) {
      line = text::strip_view(raw);
    } else {
      decoded = text::decode_utf8_replace(raw);
      line = text::strip_view(decoded);
    }
    line_start = line_end < body.size() ? line_end : std::string_view::npos;
    if (line.empty()) continue;
    if (std::any_of(kCommentStarts.begin(), kCommentStarts.end(),
                    [&line](std::string_view prefix) { return line.starts_with(prefix); })) {
      continue;
    }
    if (!body_digest_line_matches(line)) continue;
    used += text::cp_len(line) + 1;
    kept.emplace_back(line);
  }
  std::string digest = text::rstrip(text::cp_cut(text::join(kept, "\n"), MAX_BODY_DIGEST_LENGTH));
  if (digest.empty()) return std::nullopt;
  return digest;
}

}  // namespace halvet_mordane::engines::treesitter_detail
