// The names that calls, member accesses and type nodes refer to. Each rule looks at the node's
// children and at the few levels below them that a callee's shape takes (`pkg.F[T]`), never
// deeper: nodes further down are reached by the walk itself.

#include <array>
#include <string_view>

#include "halvet_mordane/engines/treesitter/internal.h"

namespace halvet_mordane::engines::treesitter_detail {
namespace {

std::optional<std::string_view> text_if_present(const Context& ctx, TSNode node) {
  if (ts_node_is_null(node)) return std::nullopt;
  return node_text(ctx, node);
}

// The member a qualified callee names: obj.run, console.log, fmt.Println, self.run, Foo::new,
// this.Run. The receiver never names the call.
std::optional<std::optional<std::string_view>> callee_member(const Context& ctx, TSNode callee) {
  const std::string_view type = type_of(callee);
  if (type == "member_expression") return text_if_present(ctx, field_child(callee, ctx.tables.f_property));
  if (type == "selector_expression" || type == "field_expression") {
    return text_if_present(ctx, field_child(callee, ctx.tables.f_field));
  }
  if (type == "scoped_identifier") return text_if_present(ctx, field_child(callee, ctx.tables.f_name));
  if (type == "member_access_expression") {
    TSNode name = field_child(callee, ctx.tables.f_name);
    if (!ts_node_is_null(name) && has_type(name, "generic_name"))
      name = first_child_of_type(name, {"identifier"});
    return text_if_present(ctx, name);
  }
  if (type == "name") return node_text(ctx, callee);
  if (type == "qualified_name") {
    TSNode last;
    for (ChildCursor child(callee); child.next();) {
      if (has_type(child.node(), "name")) last = child.node();
    }
    return text_if_present(ctx, last);
  }
  return std::nullopt;
}

// The children of a call node, in order, when its callee gave no name.
std::optional<std::string_view> call_name_from_children(const Context& ctx, TSNode node) {
  for (ChildCursor child(node); child.next();) {
    const TSNode current = child.node();
    const std::string_view type = type_of(current);
    if (type == "identifier") return node_text(ctx, current);
    if (type != "member_expression" && type != "member_access_expression" && type != "attribute") continue;
    const TSNode attribute = field_child(current, ctx.tables.f_attribute);
    if (!ts_node_is_null(attribute)) return node_text(ctx, attribute);
    for (ChildCursor inner(current); inner.next();) {
      const std::string_view inner_type = type_of(inner.node());
      if (inner_type == "property_identifier" || inner_type == "identifier" || inner_type == "name") {
        return node_text(ctx, inner.node());
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> get_call_name(const Context& ctx, TSNode node) {
  // Java and PHP method calls mark the method in "name", Ruby calls in "method".
  TSNode member = field_child(node, ctx.tables.f_name);
  if (ts_node_is_null(member)) member = field_child(node, ctx.tables.f_method);
  if (!ts_node_is_null(member)) {
    const std::string_view type = type_of(member);
    // A computed member ($obj->$method()) names nothing.
    if (type != "identifier" && type != "name" && type != "constant") return std::nullopt;
    return node_text(ctx, member);
  }

  TSNode callee = field_child(node, ctx.tables.f_function);
  // `new X()` calls the class X, the constructor standing in the callee's place.
  if (ts_node_is_null(callee)) callee = field_child(node, ctx.tables.f_constructor);
  // A turbofish (`f::<T>()`, `x.collect::<B>()`) only instantiates the function it wraps.
  if (!ts_node_is_null(callee) && has_type(callee, "generic_function")) {
    callee = field_child(callee, ctx.tables.f_function);
  }
  if (!ts_node_is_null(callee)) {
    if (has_type(callee, "identifier")) return node_text(ctx, callee);
    if (has_type(callee, "attribute")) {
      const TSNode attribute = field_child(callee, ctx.tables.f_attribute);
      if (!ts_node_is_null(attribute)) return node_text(ctx, attribute);
    }
    if (auto name = callee_member(ctx, callee)) return *name;
  }
  return call_name_from_children(ctx, node);
}

std::optional<std::string_view> get_attribute_name(const Context& ctx, TSNode node) {
  const TSNode attribute = field_child(node, ctx.tables.f_attribute);
  if (!ts_node_is_null(attribute)) return node_text(ctx, attribute);
  const TSNode property = field_child(node, ctx.tables.f_property);
  if (!ts_node_is_null(property)) return node_text(ctx, property);
  // C# and PHP member accesses keep their member in "name".
  if (has_type(node, "member_access_expression")) {
    const TSNode name = field_child(node, ctx.tables.f_name);
    if (!ts_node_is_null(name)) return node_text(ctx, name);
  }
  return text_if_present(ctx, first_child_of_type(node, {"property_identifier"}));
}

std::optional<std::string_view> get_type_name(const Context& ctx, TSNode node) {
  if (has_type(node, "type_identifier")) return node_text(ctx, node);
  return text_if_present(ctx, first_child_of_type(node, {"identifier", "type_identifier"}));
}

std::optional<std::string_view> get_decorator_name(const Context& ctx, TSNode node) {
  // `@d` and `@pkg.d` call d; in `@d(...)` the call node inside names itself.
  const TSNode expression = ts_node_named_child(node, 0);
  if (ts_node_is_null(expression)) return std::nullopt;
  const std::string_view type = type_of(expression);
  if (type == "identifier") return node_text(ctx, expression);
  if (type == "attribute") return text_if_present(ctx, field_child(expression, ctx.tables.f_attribute));
  if (type == "member_expression")
    return text_if_present(ctx, field_child(expression, ctx.tables.f_property));
  return std::nullopt;
}

std::optional<std::string_view> get_conversion_name(const Context& ctx, TSNode node) {
  // Only an instantiated generic (`f[T](x)`, `pkg.F[T](x)`) can be a function; a conversion to a
  // plain type written this way (`[]byte(s)`) names no callee. A conversion to a named type
  // (`T(x)`) is a call node already.
  const TSNode generic = field_child(node, ctx.tables.f_type);
  if (ts_node_is_null(generic) || !has_type(generic, "generic_type")) return std::nullopt;
  const TSNode base = field_child(generic, ctx.tables.f_type);
  if (ts_node_is_null(base)) return std::nullopt;
  if (has_type(base, "type_identifier")) return node_text(ctx, base);
  if (has_type(base, "qualified_type")) return text_if_present(ctx, field_child(base, ctx.tables.f_name));
  return std::nullopt;
}

namespace {

// Keywords never name a callee, though a token tree gives some of them (`else`) as identifiers.
constexpr std::array<std::string_view, 36> kRustKeywords{
    "as",   "async",  "await",  "break", "const", "continue", "crate", "dyn",    "else",
    "enum", "extern", "false",  "fn",    "for",   "if",       "impl",  "in",     "let",
    "loop", "match",  "mod",    "move",  "mut",   "pub",      "ref",   "return", "self",
    "Self", "static", "struct", "super", "trait", "true",     "type",  "unsafe", "use"};

bool is_rust_keyword(std::string_view word) {
  for (const auto keyword : kRustKeywords) {
    if (keyword == word) return true;
  }
  return false;
}

// A name after these is declared, not called: `fn f(..)`, `struct S(..)`, and `#name(..)`, which
// quoting macros fill in with a value.
bool declares_or_interpolates(std::string_view token) {
  return token == "fn" || token == "struct" || token == "enum" || token == "union" || token == "#";
}

// The opening delimiter of a token tree.
std::string_view opening_of(TSNode tree) {
  const TSNode open = ts_node_child(tree, 0);
  return ts_node_is_null(open) ? std::string_view{} : type_of(open);
}

}  // namespace

TokenTreeShape token_tree_shape(const Context& ctx, TSNode tree, TSNode previous, TSNode second) {
  const std::string_view before = ts_node_is_null(previous) ? "" : type_of(previous);
  const std::string_view before_that = ts_node_is_null(second) ? "" : type_of(second);
  if (before == "#" || (before == "!" && before_that == "#")) return {TokenTreeRole::attribute, {}};
  TSNode callee{};
  if (before == "!" && before_that == "identifier") {
    callee = second;  // a macro called inside another's arguments: `vec![..]`, `format!(..)`
  } else if (before == "identifier" && opening_of(tree) == "(" && !declares_or_interpolates(before_that)) {
    callee = previous;  // the name just before the arguments, as for the call nodes outside macros
  }
  if (ts_node_is_null(callee) || is_rust_keyword(node_text_or_empty(ctx, callee)))
    return {TokenTreeRole::plain, {}};
  return {TokenTreeRole::arguments, callee};
}

}  // namespace halvet_mordane::engines::treesitter_detail
