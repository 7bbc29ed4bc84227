// Docstrings: the string literal that opens a Python body, and the documentation comments written
// before a declaration in the other languages. Every docstring is absent or a non-empty trimmed
// text of at most MAX_DOCSTRING_LENGTH characters.

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "halvet_mordane/engines/treesitter/internal.h"
#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::engines {
namespace {

namespace text = utils::text;

// Turns an empty result into an absent one. The cleaners and the collector finish through here, so
// callers need not tell an empty docstring from a missing one.
std::optional<std::string> non_empty(std::string value) {
  if (value.empty()) return std::nullopt;
  return value;
}

// The ASCII-lower-cased start of `value` equals `prefix` (the prefixes are ASCII letters).
bool starts_with_ignoring_case(std::string_view value, std::string_view prefix) {
  // This check also keeps the indexing below inside `value`.
  if (value.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    // Only A to Z are shifted, so 'R' (82) becomes 'r' (114) while quotes, digits and bytes of
    // non-ASCII characters are compared unchanged.
    const char c = value[i] >= 'A' && value[i] <= 'Z' ? static_cast<char>(value[i] + 32) : value[i];
    if (c != prefix[i]) return false;
  }
  return true;
}

constexpr std::array<std::string_view, 8> kStringPrefixes{"fr", "rf", "br", "rb", "r", "f", "b", "u"};
constexpr std::array<std::string_view, 4> kQuoteForms{"\"\"\"", "'''", "\"", "'"};

// Removes `width` characters from both ends of a text that starts and ends with a quote form; a
// text too short for both ends becomes empty, as a slice would make it.
std::string_view unquote(std::string_view value, std::size_t width) {
  // Three quote characters in a row both start and end with the triple form, yet 3 is less than 2
  // * 3. Without this test the unsigned subtraction would wrap to a huge length.
  if (value.size() < 2 * width) return {};
  return value.substr(width, value.size() - 2 * width);
}

}  // namespace

// Returns text up to and including the limit unchanged. Longer text is cut short enough to leave
// room for the suffix, so the suffix counts towards the limit instead of being added on top of it.
std::string _truncate_docstring(std::string_view value) {
  if (value.empty() || text::cp_len(value) <= MAX_DOCSTRING_LENGTH) return std::string(value);
  return text::cp_cut(value, MAX_DOCSTRING_LENGTH - TRUNCATION_SUFFIX.size()) +
         std::string(TRUNCATION_SUFFIX);
}

std::optional<std::string> _clean_python_docstring(std::string_view value) {
  for (const auto prefix : kStringPrefixes) {
    // The `<=` demands at least one character after the prefix, since a prefix counts only when a
    // quote follows it.
    if (value.size() <= prefix.size() || !starts_with_ignoring_case(value, prefix)) continue;
    const std::string_view rest = value.substr(prefix.size());
    // The quote test makes the order of the prefixes harmless: for fr"x", trying "f" alone would
    // leave r"x", which starts with no quote, so nothing would be removed.
    if (std::any_of(kQuoteForms.begin(), kQuoteForms.end(),
                    [rest](std::string_view quote) { return rest.starts_with(quote); })) {
      value = rest;
      break;
    }
  }
  // The triple forms must be tested first. """Hi.""" also starts and ends with a single quote
  // character, and removing one from each end would leave ""Hi."".
  if ((value.starts_with("\"\"\"") && value.ends_with("\"\"\"")) ||
      (value.starts_with("'''") && value.ends_with("'''"))) {
    value = unquote(value, 3);
  } else if ((value.starts_with('"') && value.ends_with('"')) ||
             (value.starts_with('\'') && value.ends_with('\''))) {
    value = unquote(value, 1);
  }
  // Stripping comes before truncating, so surrounding blanks and newlines do not use up the limit.
  // A literal holding only whitespace ends up absent.
  return non_empty(_truncate_docstring(text::strip(value)));
}

std::optional<std::string> _clean_block_comment(std::string_view value) {
  if (value.starts_with("/**")) {
    value.remove_prefix(3);
  } else if (value.starts_with("/*")) {
    value.remove_prefix(2);
  }
  if (value.ends_with("*/")) value.remove_suffix(2);
  std::vector<std::string> lines;
  for (std::string& line : text::split(value, "\n")) {
    line = text::strip(line);
    // Only one leading asterisk is removed, so a line "* * item" keeps its own bullet as "* item".
    if (line.starts_with('*')) line = text::strip(std::string_view(line).substr(1));
    lines.push_back(std::move(line));
  }
  return non_empty(_truncate_docstring(text::strip(text::join(lines, " "))));
}

}  // namespace halvet_mordane::engines

namespace halvet_mordane::engines::treesitter_detail {
namespace {

namespace text = utils::text;

// C# documentation tags removed literally, in this order; "<param " only opens a start tag.
constexpr std::array<std::string_view, 8> kCsharpDocTags{
    "<summary>", "</summary>", "<param ", "</param>", "<returns>", "</returns>", "<remarks>", "</remarks>"};

std::string decoded(const Context& ctx, TSNode node) {
  return text::decode_utf8_replace(raw_bytes(ctx, node));
}

std::optional<std::string> extract_python_docstring(const Context& ctx, TSNode node) {
  TSNode body = field_child(node, ctx.tables.f_body);
  // The lookup by node type is a fallback for nodes on which the body field yields nothing.
  if (ts_node_is_null(body)) body = first_child_of_type(node, {"block", "class_body", "suite"});
  if (ts_node_is_null(body) || ts_node_child_count(body) == 0) return std::nullopt;
  // Only the very first child of the body can hold the docstring; a string after any other node is
  // ignored.
  const TSNode statement = ts_node_child(body, 0);
  if (!has_type(statement, "expression_statement") || ts_node_child_count(statement) == 0)
    return std::nullopt;
  const TSNode literal = ts_node_child(statement, 0);
  if (!has_type(literal, "string")) return std::nullopt;
  return _clean_python_docstring(decoded(ctx, literal));
}

bool is_one_of(std::string_view type, std::initializer_list<std::string_view> types) {
  return std::find(types.begin(), types.end(), type) != types.end();
}

// The nearest documentation block comment above the node, passing over other comments.
std::optional<std::string> extract_preceding_block_comment(
    const Context& ctx, const Surroundings& where, std::initializer_list<std::string_view> comment_types,
    std::string_view prefix) {
  // Counting down with `i - 1` as the position keeps the unsigned index from passing below zero;
  // an index of 0 means nothing stands above and the loop is skipped.
  for (std::size_t i = where.index; i > 0; --i) {
    const TSNode sibling = (*where.siblings)[i - 1];
    const std::string_view type = type_of(sibling);
    if (type == "ERROR") continue;
    if (!is_one_of(type, comment_types)) break;
    const std::string comment = decoded(ctx, sibling);
    // The first match settles the result: if it cleans to nothing, the docstring is absent and no
    // earlier comment is tried.
    if (comment.starts_with(prefix)) return _clean_block_comment(comment);
  }
  return std::nullopt;
}

// Takes a comment's text and node, may add to the front of the collected entries, and says whether
// the walk goes on.
using CommentHandler = std::function<bool(const std::string&, TSNode, std::deque<std::string>&)>;

// Walks `siblings` upwards from just above `index`; false when a sibling ended the walk.
bool collect_from(const Context& ctx, const std::vector<TSNode>& siblings, std::size_t index,
                  std::initializer_list<std::string_view> comment_types, const CommentHandler& handler,
                  std::deque<std::string>& collected) {
  for (std::size_t i = index; i > 0; --i) {
    const TSNode sibling = siblings[i - 1];
    const std::string_view type = type_of(sibling);
    if (is_one_of(type, comment_types)) {
      // The handler can stop the walk itself, and that false also keeps the caller from moving on
      // to the outer siblings.
      if (!handler(decoded(ctx, sibling), sibling, collected)) return false;
    } else if (type != "\n" && type != "ERROR") {
      return false;
    }
  }
  return true;
}

std::optional<std::string> collect_preceding_comments(const Context& ctx, const Surroundings& where,
                                                      std::initializer_list<std::string_view> comment_types,
                                                      const CommentHandler& handler) {
  std::deque<std::string> collected;
  // The outer level is searched only if the inner walk reached its top unstopped; a declaration or
  // other node in between means the outer comments do not belong here. Both walks share one
  // handler, so any state it holds carries over.
  if (collect_from(ctx, *where.siblings, where.index, comment_types, handler, collected) &&
      where.outer_siblings != nullptr) {
    collect_from(ctx, *where.outer_siblings, where.outer_index, comment_types, handler, collected);
  }
  if (collected.empty()) return std::nullopt;
  // Collected entries may all be empty strings, as with a bare "//" in Go, so the joined text
  // still needs the emptiness check.
  return non_empty(_truncate_docstring(text::strip(text::join({collected.begin(), collected.end()}, " "))));
}

bool go_doc_line(const std::string& comment, TSNode, std::deque<std::string>& collected) {
  if (comment.starts_with("//")) {
    // The walk runs from the bottom up, so adding at the front restores source order.
    collected.push_front(text::strip(std::string_view(comment).substr(2)));
  } else if (comment.starts_with("/*")) {
    if (auto cleaned = _clean_block_comment(comment)) collected.push_front(std::move(*cleaned));
  }
  return true;
}

// Plain "//" comments add nothing but do not end the walk, so documentation lines above them are
// still collected.
bool rust_doc_line(const std::string& comment, TSNode, std::deque<std::string>& collected) {
  if (comment.starts_with("///") || comment.starts_with("//!")) {
    collected.push_front(text::strip(std::string_view(comment).substr(3)));
  } else if (comment.starts_with("/*")) {
    if (auto cleaned = _clean_block_comment(comment)) collected.push_front(std::move(*cleaned));
  }
  return true;
}

// The caller must have checked for the leading "///", because three characters are dropped
// unconditionally. Tags left after the literal removals are then cut out one by one: "See
// <b>this</b>" becomes "See this".
std::string strip_csharp_doc_tags(std::string_view comment) {
  std::string line = text::strip(comment.substr(3));
  for (const auto tag : kCsharpDocTags) line = text::replace(line, tag, "");
  while (line.find('<') != std::string::npos && line.find('>') != std::string::npos) {
    const std::size_t open = line.find('<');
    const std::size_t close = line.find('>', open);
    // Reached when the only '>' stands before the '<', as in "a > b < c". Stopping here leaves
    // such text whole; carrying on would erase everything from the '<'.
    if (close == std::string::npos) break;
    line.erase(open, close - open + 1);
  }
  return text::strip(line);
}

bool csharp_doc_line(const std::string& comment, TSNode, std::deque<std::string>& collected) {
  if (comment.starts_with("///")) {
    std::string line = strip_csharp_doc_tags(comment);
    if (!line.empty()) collected.push_front(std::move(line));
  }
  return true;
}

// Ruby comments form one block while no line lies between two accepted comments.
CommentHandler ruby_doc_handler() {
  // The lambda is mutable because it remembers the starting row of the last accepted comment
  // between calls. Since the walk goes upwards, that comment lies below the current one.
  return [last_comment_line = std::optional<std::uint32_t>{}](const std::string& comment, TSNode node,
                                                              std::deque<std::string>& collected) mutable {
    const std::uint32_t end_row = ts_node_end_point(node).row;
    // With the last accepted comment starting on row 10, one ending on row 9 gives 1 and
    // continues, while one ending on row 8 gives 2 and stops. The signed type keeps the difference
    // from wrapping. The first comment met has nothing to be compared with.
    if (last_comment_line && static_cast<std::int64_t>(*last_comment_line) - end_row > 1) return false;
    if (comment.starts_with('#')) {
      std::string rest = text::strip(std::string_view(comment).substr(1));
      // Interpreter and "-*-" lines are skipped without updating the remembered row, so they count
      // as a gap: accepted comments on rows 5 and 3 with such a line on row 4 are not joined.
      if (!rest.starts_with('!') && !rest.starts_with("-*-")) {
        collected.push_front(std::move(rest));
        last_comment_line = ts_node_start_point(node).row;
      }
    }
    return true;
  };
}

}  // namespace

std::optional<std::string> extract_docstring(const Context& ctx, TSNode node, const Surroundings& where) {
  switch (ctx.lang) {
    case Lang::python:
      return extract_python_docstring(ctx, node);
    case Lang::javascript:
    case Lang::typescript:
    case Lang::tsx:
    case Lang::php:
      return extract_preceding_block_comment(ctx, where, {"comment"}, "/**");
    // The Java grammar has no "comment" node: its comments are line and block comments.
    case Lang::java:
      return extract_preceding_block_comment(ctx, where, {"line_comment", "block_comment"}, "/**");
    case Lang::go:
      return collect_preceding_comments(ctx, where, {"comment"}, go_doc_line);
    case Lang::rust:
      return collect_preceding_comments(ctx, where, {"line_comment", "block_comment"}, rust_doc_line);
    case Lang::csharp:
      return collect_preceding_comments(ctx, where, {"comment"}, csharp_doc_line);
    case Lang::ruby:
      // A new handler is made for each call, so the row remembered for one declaration cannot
      // affect the next.
      return collect_preceding_comments(ctx, where, {"comment"}, ruby_doc_handler());
    default:
      return std::nullopt;
  }
}

}  // namespace halvet_mordane::engines::treesitter_detail
