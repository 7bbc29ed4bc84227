// The second parse of a Rust macro's token tree as items. Crates keep whole modules inside
// item-position macros (`cfg_rt! { .. }`, `cfg_net! { mod tcp; pub use tcp::TcpStream; }`); the
// grammar sees only tokens there. Parsing the same bytes again with the parser limited to the
// inside of the tree gives their items with the file's own offsets and points.

#include <array>
#include <string_view>

#include "halvet_mordane/engines/treesitter/internal.h"

namespace halvet_mordane::engines::treesitter_detail {
namespace {

// What may stand among items: the items themselves, the attributes and comments around them, and
// a nested item-position macro (`m!(..);` is a statement wrapping it).
constexpr std::array<std::string_view, 20> kItemTypes{"function_item",
                                                      "function_signature_item",
                                                      "struct_item",
                                                      "enum_item",
                                                      "union_item",
                                                      "impl_item",
                                                      "trait_item",
                                                      "mod_item",
                                                      "use_declaration",
                                                      "const_item",
                                                      "static_item",
                                                      "type_item",
                                                      "macro_invocation",
                                                      "macro_definition",
                                                      "extern_crate_declaration",
                                                      "foreign_mod_item",
                                                      "associated_type",
                                                      "attribute_item",
                                                      "inner_attribute_item",
                                                      "empty_statement"};

bool is_comment(std::string_view type) {
  return type == "line_comment" || type == "block_comment";
}

bool stands_as_item(TSNode node) {
  if (ts_node_is_missing(node) || ts_node_is_error(node)) return false;
  const std::string_view type = type_of(node);
  if (type == "expression_statement") {
    const TSNode inner = ts_node_named_child(node, 0);
    return ts_node_named_child_count(node) == 1 && !ts_node_is_null(inner) &&
           has_type(inner, "macro_invocation");
  }
  for (const auto item : kItemTypes) {
    if (type == item) return true;
  }
  return false;
}

// Tokens that may begin an item: its visibility, qualifiers or keyword, an attribute, a comment.
constexpr std::array<std::string_view, 18> kItemStarts{
    "pub",   "fn",     "struct", "enum",   "union",  "impl",  "trait", "mod",          "use",
    "const", "static", "type",   "extern", "unsafe", "async", "#",     "line_comment", "block_comment"};

// Whether the tree begins as items do, or with a nested macro's path and `!` (`cfg_io! {..}`,
// `crate::cfg_rt! {..}`). A tree that begins otherwise (`reader!(ReadU8, u8, get_u8)`) holds some
// language of the macro's own and is not parsed.
bool may_hold_items(TSNode token_tree) {
  TSNode token = ts_node_child(token_tree, 1);
  if (ts_node_is_null(token)) return false;
  std::string_view type = type_of(token);
  for (const auto start : kItemStarts) {
    if (type == start) return true;
  }
  if (type == "default") return true;  // `default fn` of a specialising impl
  // A macro's path: names and `::` in turn, then `!`.
  bool after_name = false;
  for (; !ts_node_is_null(token); token = ts_node_next_sibling(token)) {
    type = type_of(token);
    if (type == "identifier" || type == "crate" || type == "self" || type == "super") {
      if (after_name) return false;
      after_name = true;
    } else if (type == "::") {
      if (!after_name) return false;
      after_name = false;
    } else {
      return after_name && type == "!";
    }
  }
  return false;
}

// Restores the parser to whole-document parsing however the parse ends.
class IncludedRange {
 public:
  IncludedRange(TSParser* parser, const TSRange& range)
      : parser_(parser), set_(ts_parser_set_included_ranges(parser, &range, 1)) {}
  ~IncludedRange() { ts_parser_set_included_ranges(parser_, nullptr, 0); }
  IncludedRange(const IncludedRange&) = delete;
  IncludedRange& operator=(const IncludedRange&) = delete;
  bool set() const { return set_; }

 private:
  TSParser* parser_;
  bool set_;
};

}  // namespace

std::optional<MacroItems> parse_macro_items(const Context& ctx, TSNode token_tree) {
  if (ctx.parser == nullptr || ts_node_is_null(token_tree) || ts_node_has_error(token_tree))
    return std::nullopt;
  const std::uint32_t count = ts_node_child_count(token_tree);
  if (count < 3 || !may_hold_items(token_tree)) return std::nullopt;  // `count < 3`: the delimiters alone
  const TSNode open = ts_node_child(token_tree, 0);
  const TSNode close = ts_node_child(token_tree, count - 1);
  const TSRange inside{ts_node_end_point(open), ts_node_start_point(close), ts_node_end_byte(open),
                       ts_node_start_byte(close)};
  if (inside.end_byte <= inside.start_byte || inside.end_byte > ctx.bytes.size()) return std::nullopt;

  MacroItems parsed;
  {
    const IncludedRange limited(ctx.parser, inside);
    if (!limited.set()) return std::nullopt;
    parsed.tree.reset(ts_parser_parse_string(ctx.parser, nullptr, ctx.bytes.data(),
                                             static_cast<std::uint32_t>(ctx.bytes.size())));
  }
  if (!parsed.tree) {
    ts_parser_reset(ctx.parser);
    return std::nullopt;
  }
  parsed.root = ts_tree_root_node(parsed.tree.get());
  bool any_item = false;
  parsed.complete = true;
  for (ChildCursor child(parsed.root); child.next();) {
    const TSNode node = child.node();
    const std::string_view type = type_of(node);
    const bool comment = is_comment(type);
    if (!comment && !stands_as_item(node)) {
      parsed.complete = false;
      continue;
    }
    // Attributes and comments alone are no items: `mock! { #[derive(Debug)] pub File { .. } }`.
    any_item = any_item || !(comment || type == "attribute_item" || type == "inner_attribute_item");
    parsed.items.emplace_back(ts_node_start_byte(node), ts_node_end_byte(node));
  }
  if (!any_item) return std::nullopt;
  return parsed;
}

}  // namespace halvet_mordane::engines::treesitter_detail
