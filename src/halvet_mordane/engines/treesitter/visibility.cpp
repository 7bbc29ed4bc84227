// Export flags: whether a declaration is visible outside the place that declares it, by the
// visibility convention of its language.

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "halvet_mordane/engines/treesitter/internal.h"
#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::engines::treesitter_detail {
namespace {

// Answers whether a declaration is exported by choosing one rule per language in is_exported.
// Python and Go judge the name; C#, Java, PHP and Rust look at modifiers among the direct
// children, with C# also accepting controller attributes; Ruby replays the visibility words
// written earlier in the parent; JavaScript and TypeScript look for an export. The Ruby rule alone
// keeps state: the word list of a parent is built on first use and stored in ctx.ruby_cache. A
// language without a rule gives false.
constexpr std::array<std::string_view, 3> kRubyVisibilityWords{"private", "protected", "public"};
constexpr std::array<std::string_view, 5> kControllerWords{"ApiController", "Controller", "Route", "HttpGet",
                                                           "HttpPost"};

bool is_visibility_word(std::string_view word) {
  return std::find(kRubyVisibilityWords.begin(), kRubyVisibilityWords.end(), word) !=
         kRubyVisibilityWords.end();
}

// Whether the node's whole text is `word`. Texts of another length are never read, so a body
// that does not decode cannot fail a test about a keyword.
bool text_is(const Context& ctx, TSNode node, std::string_view word) {
  if (raw_bytes(ctx, node).size() != word.size()) return false;
  return node_text_or_empty(ctx, node) == word;
}

bool has_modifier(const Context& ctx, TSNode node, std::string_view modifier) {
  for (ChildCursor child(node); child.next();) {
    const TSNode current = child.node();
    const std::string_view type = type_of(current);
    // One such node may hold several words, as in `public static`, so the modifier is searched for
    // within its text instead of being compared with the whole.
    if ((type == "modifiers" || type == "modifier" || type == "visibility_modifier") &&
        node_text_or_empty(ctx, current).find(modifier) != std::string_view::npos) {
      return true;
    }
    // A keyword standing directly under the declaration is matched by its node type or by its
    // exact text.
    if (type == modifier || text_is(ctx, current, modifier)) return true;
  }
  return false;
}

bool is_csharp_public_or_controller(const Context& ctx, TSNode node) {
  if (has_modifier(ctx, node, "public")) return true;
  for (ChildCursor child(node); child.next();) {
    if (!has_type(child.node(), "attribute_list")) continue;
    const std::string_view attributes = node_text_or_empty(ctx, child.node());
    for (const auto word : kControllerWords) {
      // Attributes match by substring, so arguments do not matter: `[HttpGet("items")]` is
      // accepted through `HttpGet`.
      if (attributes.find(word) != std::string_view::npos) return true;
    }
  }
  return false;
}

bool is_rust_public(const Context& ctx, TSNode node) {
  const TSNode visibility = first_child_of_type(node, {"visibility_modifier"});
  // The prefix test also accepts restricted forms such as `pub(crate)`; an item without a modifier
  // node is not public.
  return !ts_node_is_null(visibility) && node_text_or_empty(ctx, visibility).starts_with("pub");
}

bool is_php_public(const Context& ctx, TSNode node) {
  const std::string_view type = type_of(node);
  if (type == "class_declaration" || type == "interface_declaration" || type == "trait_declaration")
    return true;
  // Only `private` or `protected` rules a member out. One with no modifier falls through to true,
  // as PHP members are public by default.
  for (ChildCursor child(node); child.next();) {
    const TSNode current = child.node();
    const std::string_view child_type = type_of(current);
    if (child_type == "visibility_modifier" || child_type == "modifier") {
      const std::string_view words = node_text_or_empty(ctx, current);
      if (words.find("private") != std::string_view::npos ||
          words.find("protected") != std::string_view::npos) {
        return false;
      }
    }
    if (text_is(ctx, current, "private") || text_is(ctx, current, "protected")) return false;
  }
  return true;
}

std::optional<std::string_view> get_ruby_call_name(const Context& ctx, TSNode call) {
  const TSNode identifier = first_child_of_type(call, {"identifier"});
  if (ts_node_is_null(identifier)) return std::nullopt;
  return node_text(ctx, identifier);
}

std::vector<std::pair<std::uint32_t, std::string>> build_ruby_visibility_map(const Context& ctx,
                                                                             TSNode parent) {
  std::vector<std::pair<std::uint32_t, std::string>> changes;
  for (ChildCursor child(parent); child.next();) {
    const TSNode current = child.node();
    std::optional<std::string_view> word;
    // A visibility word with arguments is a call, while one alone on its line is a plain
    // identifier, so both node types are read.
    if (has_type(current, "call")) {
      word = get_ruby_call_name(ctx, current);
    } else if (has_type(current, "identifier")) {
      word = node_text(ctx, current);
    }
    if (word && is_visibility_word(*word)) changes.emplace_back(ts_node_start_point(current).row, *word);
  }
  // is_ruby_public stops at the first later row, so the rows must ascend. The stable sort keeps
  // words of one row in source order, letting the last of them win.
  std::stable_sort(changes.begin(), changes.end(),
                   [](const auto& left, const auto& right) { return left.first < right.first; });
  return changes;
}

bool is_ruby_public(const Context& ctx, TSNode node, TSNode parent) {
  const std::string_view type = type_of(node);
  if (type != "method" && type != "singleton_method") return true;
  if (ts_node_is_null(parent)) return true;
  const TSPoint start = ts_node_start_point(parent);
  // Methods of one parent share its list, keyed by the parent's start position, so its children
  // are scanned once and not again for each method.
  auto entry = ctx.ruby_cache.find({start.row, start.column});
  if (entry == ctx.ruby_cache.end()) {
    entry = ctx.ruby_cache
                .emplace(std::make_pair(start.row, start.column), build_ruby_visibility_map(ctx, parent))
                .first;
  }
  std::string_view visibility = "public";
  const std::uint32_t method_row = ts_node_start_point(node).row;
  for (const auto& [row, word] : entry->second) {
    // The last word at or above the method's row decides. With `private` on row 4 and `public` on
    // row 9, a method on row 6 is private and one on row 12 is public; with no word before it, a
    // method stays public.
    if (row > method_row) break;
    visibility = word;
  }
  return visibility == "public";
}

bool is_js_exported(TSNode node, const Surroundings& where) {
  // under_export comes down from the enclosing nodes, so a declaration wrapped in an export
  // statement needs no `export` child of its own.
  return where.under_export || !ts_node_is_null(first_child_of_type(node, {"export"}));
}

}  // namespace

bool is_exported(const Context& ctx, TSNode node, const Surroundings& where) {
  switch (ctx.lang) {
    case Lang::python: {
      const auto name = get_symbol_name(ctx, node, where.parent);
      // Any leading underscore hides the name, so `_helper` and `__init__` both give false, as
      // does a node without a name.
      return name && !name->starts_with('_');
    }
    case Lang::csharp:
      return is_csharp_public_or_controller(ctx, node);
    case Lang::java:
      return has_modifier(ctx, node, "public");
    case Lang::php:
      return is_php_public(ctx, node);
    case Lang::go: {
      const auto name = get_symbol_name(ctx, node, where.parent);
      // This test must come before front() below, which is undefined on an empty string.
      if (!name || name->empty()) return false;
      return utils::text::is_upper_cp(utils::text::to_u32(utils::text::cp_cut(*name, 1)).front());
    }
    case Lang::rust:
      return is_rust_public(ctx, node);
    case Lang::ruby:
      return is_ruby_public(ctx, node, where.parent);
    case Lang::sql:
    case Lang::markdown:
      return true;
    case Lang::javascript:
    case Lang::typescript:
    case Lang::tsx:
      return is_js_exported(node, where);
    default:
      return false;
  }
}

}  // namespace halvet_mordane::engines::treesitter_detail
