// Symbol names: dedicated rules for the data formats, one generic rule for code, and the Python
// assignment rule that decides which module-level assignments are constants.

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "halvet_mordane/engines/treesitter/internal.h"
#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::engines {

std::string _strip_matching_quotes(std::string_view text) {
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front()) {
    return std::string(text.substr(1, text.size() - 2));
  }
  return std::string(text);
}

}  // namespace halvet_mordane::engines

namespace halvet_mordane::engines::treesitter_detail {
namespace {

namespace text = utils::text;

constexpr std::array<std::string_view, 6> kNameTypes{"type_identifier", "constant", "property_identifier",
                                                     "identifier",      "inline",   "field_identifier"};
constexpr std::array<std::string_view, 3> kYamlScalarTypes{"plain_scalar", "single_quote_scalar",
                                                           "double_quote_scalar"};
constexpr std::array<std::string_view, 6> kBlockScalarHeaders{"|", ">", "|+", "|-", ">+", ">-"};

template <std::size_t N>
bool one_of(std::string_view value, const std::array<std::string_view, N>& values) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

std::optional<std::string> text_of(const Context& ctx, TSNode node) {
  const auto value = node_text(ctx, node);
  if (!value) return std::nullopt;
  return std::string(*value);
}

// --- data formats -------------------------------------------------------------------------------

std::optional<std::string> xml_element_name(const Context& ctx, TSNode node) {
  for (ChildCursor tag(node); tag.next();) {
    const std::string_view type = type_of(tag.node());
    if (type != "STag" && type != "EmptyElemTag") continue;
    const TSNode name = first_child_of_type(tag.node(), {"Name"});
    if (!ts_node_is_null(name)) return text_of(ctx, name);
  }
  return std::nullopt;
}

std::optional<std::string> json_pair_name(const Context& ctx, TSNode node) {
  const TSNode key = first_child_of_type(node, {"string"});
  if (ts_node_is_null(key)) return std::nullopt;
  const auto value = node_text(ctx, key);
  if (!value) return std::nullopt;
  if (value->size() >= 2 && value->front() == '"' && value->back() == '"') {
    return std::string(value->substr(1, value->size() - 2));
  }
  return std::string(*value);
}

std::optional<std::string> yaml_scalar_name(const Context& ctx, TSNode scalar) {
  const std::string_view value = node_text_or_empty(ctx, scalar);
  if (value.empty()) return std::nullopt;
  return _strip_matching_quotes(value);
}

// A block scalar used as a key: its lines after the header become one line of words.
std::string block_scalar_name(std::string_view value) {
  const auto newline = value.find('\n');
  const std::string_view first = value.substr(0, newline);
  if (!one_of(text::strip(first), kBlockScalarHeaders)) return std::string(value);
  const std::string_view rest =
      newline == std::string_view::npos ? std::string_view{} : value.substr(newline + 1);
  return text::join(text::split(rest), " ");
}

std::optional<std::string> yaml_pair_name(const Context& ctx, TSNode node) {
  for (ChildCursor child(node); child.next();) {
    const TSNode current = child.node();
    const std::string_view type = type_of(current);
    if (one_of(type, kYamlScalarTypes)) return yaml_scalar_name(ctx, current);
    if (type == "flow_node") {
      for (ChildCursor inner(current); inner.next();) {
        if (one_of(type_of(inner.node()), kYamlScalarTypes)) return yaml_scalar_name(ctx, inner.node());
      }
    } else if (type == "block_node") {
      const TSNode scalar = first_child_of_type(current, {"block_scalar"});
      if (!ts_node_is_null(scalar)) {
        const auto value = node_text(ctx, scalar);
        if (!value) return std::nullopt;
        return block_scalar_name(*value);
      }
    } else if (type == ":") {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// TOML tables, and pairs when `stop_at_equals`: the first key names the node.
std::optional<std::string> toml_key_name(const Context& ctx, TSNode node, bool stop_at_equals) {
  for (ChildCursor child(node); child.next();) {
    const std::string_view type = type_of(child.node());
    if (type == "bare_key" || type == "dotted_key") return text_of(ctx, child.node());
    if (type == "quoted_key") {
      const std::string_view value = node_text_or_empty(ctx, child.node());
      if (value.empty()) return std::nullopt;
      return _strip_matching_quotes(value);
    }
    if (stop_at_equals && type == "=") return std::nullopt;
  }
  return std::nullopt;
}

// --- code ---------------------------------------------------------------------------------------

bool names_its_node(TSNode child) {
  const std::string_view type = type_of(child);
  return type == "name" || one_of(type, kNameTypes);
}

// The name a naming child gives: a "name" as written, any other trimmed (absent when empty).
std::optional<std::string> name_from(const Context& ctx, TSNode child) {
  const auto value = node_text(ctx, child);
  if (has_type(child, "name")) return value ? std::optional<std::string>(std::string(*value)) : std::nullopt;
  if (!value || value->empty()) return std::nullopt;
  return text::strip(*value);
}

// The type an impl block implements (not the trait it implements for it).
TSNode implemented_type_name(const Context& ctx, TSNode impl) {
  TSNode type = field_child(impl, ctx.tables.f_type);
  // `impl Trait for &T` and `for &mut T` implement it for T.
  while (!ts_node_is_null(type) && has_type(type, "reference_type"))
    type = field_child(type, ctx.tables.f_type);
  const std::string_view kind = ts_node_is_null(type) ? std::string_view{} : type_of(type);
  if (kind == "type_identifier" || kind == "primitive_type") return type;
  if (kind == "generic_type") return field_child(type, ctx.tables.f_type);
  if (kind == "scoped_type_identifier") return field_child(type, ctx.tables.f_name);
  return TSNode{};
}

bool sql_named_by_object_reference(std::string_view type) {
  const auto& rows = sql_statement_names();
  return std::any_of(rows.begin(), rows.end(), [type](const SqlStatementName& row) {
    return row.named_by_object_reference && row.grammar_type == type;
  });
}

// The node that holds the name a declaration declares, where the grammar puts it apart from the
// types written before it: a `name` field, the declarator of a field, the implemented type of an
// impl block, the object reference of a SQL statement. Null when there is none.
TSNode declared_name(const Context& ctx, TSNode node) {
  const TSNode name = field_child(node, ctx.tables.f_name);
  if (!ts_node_is_null(name)) return name;
  const std::string_view type = type_of(node);
  if (type == "field_declaration") {
    TSNode declarator = field_child(node, ctx.tables.f_declarator);
    if (ts_node_is_null(declarator)) {
      const TSNode declaration = first_child_of_type(node, {"variable_declaration"});
      if (!ts_node_is_null(declaration))
        declarator = first_child_of_type(declaration, {"variable_declarator"});
    }
    return field_child(declarator, ctx.tables.f_name);
  }
  if (type == "property_declaration") {
    const TSNode element = first_child_of_type(node, {"property_element"});
    const TSNode variable = field_child(element, ctx.tables.f_name);
    return ts_node_is_null(variable) ? TSNode{} : first_child_of_type(variable, {"name"});
  }
  if (type == "impl_item") return implemented_type_name(ctx, node);
  if (ctx.lang == Lang::sql && sql_named_by_object_reference(type)) {
    const TSNode reference = first_child_of_type(node, {"object_reference"});
    return field_child(reference, ctx.tables.f_name);
  }
  return TSNode{};
}

// An arrow function has no name of its own: it takes the name of the variable it initialises. Its
// parameter and its body never name it.
std::optional<std::string> arrow_function_name(const Context& ctx, TSNode parent) {
  if (ts_node_is_null(parent) || !has_type(parent, "variable_declarator")) return std::nullopt;
  const TSNode name = field_child(parent, ctx.tables.f_name);
  if (ts_node_is_null(name) || !names_its_node(name)) return std::nullopt;
  return name_from(ctx, name);
}

std::optional<std::string> generic_name(const Context& ctx, TSNode node, TSNode parent) {
  if (has_type(node, "arrow_function")) return arrow_function_name(ctx, parent);
  const TSNode declared = declared_name(ctx, node);
  // A primitive type names nothing else, but it is the type an impl block implements.
  if (!ts_node_is_null(declared) && (names_its_node(declared) || has_type(declared, "primitive_type"))) {
    return name_from(ctx, declared);
  }
  for (ChildCursor child(node); child.next();) {
    if (names_its_node(child.node())) return name_from(ctx, child.node());
  }
  return std::nullopt;
}

// A Python dict entry is named by its key: a name as written, a string by its contents (prefix and
// quotes dropped, escapes kept). Any other key (a number, a call, an attribute) names nothing; the
// generic rule would name such an entry after its value. Only an entry that holds a bare name on
// either side is a symbol at all, as under the generic rule: the entries of data tables (a string to
// a string or a number; thousands in some modules) stay out of the index.
std::optional<std::string> python_pair_name(const Context& ctx, TSNode node) {
  bool holds_a_name = false;
  for (ChildCursor side(node); side.next();) holds_a_name = holds_a_name || names_its_node(side.node());
  if (!holds_a_name) return std::nullopt;
  ChildCursor child(node);
  if (!child.next()) return std::nullopt;
  const TSNode key = child.node();
  if (has_type(key, "identifier")) return name_from(ctx, key);
  if (!has_type(key, "string")) return std::nullopt;
  const TSNode start = first_child_of_type(key, {"string_start"});
  const TSNode end = first_child_of_type(key, {"string_end"});
  const auto value = node_text(ctx, key);
  if (ts_node_is_null(start) || ts_node_is_null(end) || !value) return std::nullopt;
  const std::uint32_t from = ts_node_end_byte(start) - ts_node_start_byte(key);
  const std::uint32_t to = ts_node_start_byte(end) - ts_node_start_byte(key);
  if (to <= from || to > value->size()) return std::nullopt;  // an empty key names nothing
  return std::string(value->substr(from, to - from));
}

// A JavaScript or TypeScript object property written `key: value` is named by its key, as a Python
// dict entry is: a name as written, a quoted key by its text inside the quotes; a number or a
// computed key names nothing (the generic rule would name `"a": b` after `b`). As for Python, only a
// property holding a bare name on either side is a symbol.
std::optional<std::string> script_pair_name(const Context& ctx, TSNode node) {
  bool holds_a_name = false;
  for (ChildCursor side(node); side.next();) holds_a_name = holds_a_name || names_its_node(side.node());
  if (!holds_a_name) return std::nullopt;
  ChildCursor child(node);
  if (!child.next()) return std::nullopt;
  const TSNode key = child.node();
  if (names_its_node(key)) return name_from(ctx, key);
  if (!has_type(key, "string")) return std::nullopt;
  const auto quoted = node_text(ctx, key);
  if (!quoted || quoted->size() <= 2) return std::nullopt;  // an empty key names nothing
  return std::string(quoted->substr(1, quoted->size() - 2));
}

bool is_go_type_spec(TSNode node) {
  return has_type(node, "type_spec") || has_type(node, "type_alias");
}

// The one type spec of a Go type declaration; null when it groups several.
TSNode go_single_spec(TSNode declaration) {
  TSNode single{};
  for (ChildCursor child(declaration); child.next();) {
    if (!is_go_type_spec(child.node())) continue;
    if (!ts_node_is_null(single)) return TSNode{};
    single = child.node();
  }
  return single;
}

// The type spec a Go type node stands for. A declaration of one type is that type's symbol, so the
// comment above it documents the type; a grouped declaration leaves each type to its own type spec.
TSNode go_declared_spec(TSNode node) {
  if (has_type(node, "type_declaration")) return go_single_spec(node);
  if (!is_go_type_spec(node)) return TSNode{};
  const TSNode parent = ts_node_parent(node);
  if (ts_node_is_null(parent) || !ts_node_is_null(go_single_spec(parent))) return TSNode{};
  return node;
}

std::optional<std::string> go_type_name(const Context& ctx, TSNode node) {
  const TSNode name = field_child(go_declared_spec(node), ctx.tables.f_name);
  if (ts_node_is_null(name) || !names_its_node(name)) return std::nullopt;
  return name_from(ctx, name);
}

// Upper-case letters and no lower- or title-case letter, and an underscore: MAX_SIZE, _LIMIT.
bool looks_like_constant(std::string_view name) {
  bool upper = false;
  for (const char32_t c : text::to_u32(name)) {
    if (c < 0x80) {
      if (c >= 'a' && c <= 'z') return false;
      upper = upper || (c >= 'A' && c <= 'Z');
      continue;
    }
    const std::string category = text::category(c);
    if (category == "Ll" || category == "Lt") return false;
    upper = upper || category == "Lu";
  }
  return upper && name.find('_') != std::string_view::npos;
}

}  // namespace

std::optional<std::string> get_symbol_name(const Context& ctx, TSNode node, TSNode parent) {
  const std::string_view type = type_of(node);
  switch (ctx.lang) {
    case Lang::xml:
      if (type == "element") return xml_element_name(ctx, node);
      break;
    case Lang::json:
      if (type == "pair") return json_pair_name(ctx, node);
      break;
    case Lang::yaml:
      if (type == "anchor") return text_of(ctx, first_child_of_type(node, {"anchor_name"}));
      if (type == "block_mapping_pair" || type == "flow_pair") return yaml_pair_name(ctx, node);
      break;
    case Lang::python:
      if (type == "pair") return python_pair_name(ctx, node);
      break;
    case Lang::javascript:
    case Lang::typescript:
    case Lang::tsx:
      if (type == "pair") return script_pair_name(ctx, node);
      break;
    case Lang::go:
      if (type == "type_declaration" || is_go_type_spec(node)) return go_type_name(ctx, node);
      break;
    case Lang::toml:
      if (type == "table" || type == "table_array_element") return toml_key_name(ctx, node, false);
      if (type == "pair") return toml_key_name(ctx, node, true);
      break;
    default:
      break;
  }
  return generic_name(ctx, node, parent);
}

std::optional<std::string> get_yaml_alias_name(const Context& ctx, TSNode node) {
  return text_of(ctx, first_child_of_type(node, {"alias_name"}));
}

Kind python_assignment_kind(const Context& ctx, TSNode node, const Surroundings& where) {
  const bool annotated = !ts_node_is_null(first_child_of_type(node, {"type"}));
  if (annotated) return where.python_scope == PythonScope::function ? Kind::none : Kind::constant;
  if (where.python_scope != PythonScope::module) return Kind::none;
  const TSNode target = first_child_of_type(node, {"identifier"});
  if (ts_node_is_null(target)) return Kind::none;
  return looks_like_constant(node_text_or_empty(ctx, target)) ? Kind::constant : Kind::none;
}

// Go types are classified as the other languages' declarations are: structs as classes,
// interfaces as interfaces, every other type as a type.
Kind go_type_kind(const Context& ctx, TSNode node) {
  const TSNode spec = go_declared_spec(node);
  if (ts_node_is_null(spec)) return Kind::none;
  const TSNode declared = field_child(spec, ctx.tables.f_type);
  if (ts_node_is_null(declared)) return Kind::type;
  if (has_type(declared, "struct_type")) return Kind::class_kind;
  if (has_type(declared, "interface_type")) return Kind::interface;
  return Kind::type;
}

std::optional<std::string> go_receiver_type(const Context& ctx, TSNode method) {
  const TSNode receivers = first_child_of_type(method, {"parameter_list"});
  if (ts_node_is_null(receivers)) return std::nullopt;
  const TSNode receiver = first_child_of_type(receivers, {"parameter_declaration"});
  TSNode type = field_child(receiver, ctx.tables.f_type);
  while (!ts_node_is_null(type)) {
    const std::string_view kind = type_of(type);
    if (kind == "type_identifier") return name_from(ctx, type);
    if (kind == "pointer_type" || kind == "parenthesized_type") {
      type = ts_node_named_child(type, 0);
    } else if (kind == "generic_type") {
      type = field_child(type, ctx.tables.f_type);
    } else {
      break;
    }
  }
  return std::nullopt;
}

}  // namespace halvet_mordane::engines::treesitter_detail
