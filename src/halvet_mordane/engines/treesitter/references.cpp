// The names that calls, member accesses and type nodes refer to. Each rule looks at the node's
// direct children (and, for a member access inside a call, at that child's children), never deeper.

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

  const TSNode callee = field_child(node, ctx.tables.f_function);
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

}  // namespace halvet_mordane::engines::treesitter_detail
