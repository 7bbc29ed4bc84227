// The node-type tables of the extraction families, resolved once per grammar into lookups by node
// symbol so that the walk pays one array read per node.

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "halvet_mordane/engines/treesitter/internal.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::engines::treesitter_detail {
namespace {

// Node type -> symbol kind, for every language alike. SQL statements appear under the names of the
// shared table; sql_statement_names() maps them onto the SQL grammar's own names.
constexpr std::array<std::pair<std::string_view, Kind>, 47> kMappings{{
    {"class_definition", Kind::class_kind},
    {"class_declaration", Kind::class_kind},
    // The TypeScript grammar gives abstract classes a node type of their own.
    {"abstract_class_declaration", Kind::class_kind},
    {"struct_declaration", Kind::class_kind},
    {"struct_item", Kind::class_kind},
    {"impl_item", Kind::class_kind},
    {"class", Kind::class_kind},
    {"create_table_statement", Kind::class_kind},
    {"create_view_statement", Kind::class_kind},
    {"table", Kind::class_kind},
    {"table_array_element", Kind::class_kind},
    {"function_definition", Kind::function},
    {"function_declaration", Kind::function},
    {"arrow_function", Kind::function},
    {"function_item", Kind::function},
    {"create_function_statement", Kind::function},
    {"create_procedure_statement", Kind::function},
    {"create_trigger_statement", Kind::function},
    {"atx_heading", Kind::function},
    {"method_definition", Kind::method},
    {"method_declaration", Kind::method},
    {"constructor_declaration", Kind::method},
    {"method", Kind::method},
    {"singleton_method", Kind::method},
    {"interface_declaration", Kind::interface},
    {"trait_item", Kind::interface},
    {"trait_declaration", Kind::interface},
    {"type_alias_declaration", Kind::type},
    {"annotation_type_declaration", Kind::type},
    {"type_declaration", Kind::type},
    {"type_item", Kind::type},
    {"enum_declaration", Kind::enum_kind},
    {"enum_item", Kind::enum_kind},
    {"field_declaration", Kind::variable},
    {"property_declaration", Kind::variable},
    {"const_item", Kind::variable},
    {"static_item", Kind::variable},
    {"create_index_statement", Kind::variable},
    {"pair", Kind::variable},
    {"block_mapping_pair", Kind::variable},
    {"flow_pair", Kind::variable},
    {"element", Kind::variable},
    {"namespace_declaration", Kind::module},
    // The TypeScript grammar's name for a namespace.
    {"internal_module", Kind::module},
    {"mod_item", Kind::module},
    {"module", Kind::module},
    {"anchor", Kind::constant},
}};

// A Rust macro invocation (`vec![..]`, `panic!(..)`, `tokio::pin!(..)`) is no call node: the macro
// it names is no function, method, field or module, and a `macro_rules!` definition is no symbol a
// reference could bind to. Only the calls among its tokens are references (RefClass::token_tree).
constexpr std::array<std::pair<std::string_view, RefClass>, 42> kReferenceTypes{{
    // call_types
    {"call_expression", RefClass::call},
    // `new X()` calls the class: its constructor stands where a callee would.
    {"new_expression", RefClass::call},
    {"call", RefClass::call},
    {"invocation_expression", RefClass::call},
    {"method_invocation", RefClass::call},
    {"member_call_expression", RefClass::call},
    {"function_call_expression", RefClass::call},
    // import_types
    {"import_statement", RefClass::import},
    {"import_from_statement", RefClass::import},
    {"import_declaration", RefClass::import},
    {"using_directive", RefClass::import},
    {"use_declaration", RefClass::import},
    {"require", RefClass::import},
    {"require_expression", RefClass::import},
    {"require_once_expression", RefClass::import},
    {"include_expression", RefClass::import},
    {"include_once_expression", RefClass::import},
    // a re-export (`export { a } from "./m"`); other export statements import nothing
    {"export_statement", RefClass::import},
    // type_ref_types
    {"type_identifier", RefClass::type_ref},
    {"generic_type", RefClass::type_ref},
    // method_ref_types
    {"attribute", RefClass::method_ref},
    {"member_expression", RefClass::method_ref},
    {"member_access_expression", RefClass::method_ref},
    {"selector_expression", RefClass::method_ref},  // Go
    // only in YAML files
    {"alias", RefClass::yaml_alias},
    // calls the grammars give other shapes
    {"decorator", RefClass::decorator},
    {"type_conversion_expression", RefClass::conversion},
    {"token_tree", RefClass::token_tree},
    // what a type extends or implements, where its header or body names it
    {"class_definition", RefClass::supertypes},        // Python: the bases between the parentheses
    {"class_heritage", RefClass::supertypes},          // JavaScript, TypeScript
    {"extends_type_clause", RefClass::supertypes},     // a TypeScript interface's
    {"superclass", RefClass::supertypes},              // Java, Ruby
    {"super_interfaces", RefClass::supertypes},        // Java
    {"extends_interfaces", RefClass::supertypes},      // a Java interface's
    {"base_list", RefClass::supertypes},               // C#
    {"base_clause", RefClass::supertypes},             // PHP
    {"class_interface_clause", RefClass::supertypes},  // PHP
    {"field_declaration", RefClass::supertypes},       // a Go struct's embedded field
    {"type_elem", RefClass::supertypes},               // a Go interface's embedded interface
    {"impl_item", RefClass::supertypes},               // Rust: `impl Trait for Type`
    // a name that may be a function handed on as a value
    {"identifier", RefClass::plain_name},
    // Python names in strings: a type written ahead of its definition (`client: "Client"`), an
    // attribute reached by name (`getattr(obj, "name")`), the calls of code written out to run later
    {"string", RefClass::string_literal},
}};

// The parents under which a member access or a plain name that is not called is a value handed on,
// and which of their children are in that place.
constexpr std::array<std::pair<std::string_view, ValueSlot>, 29> kValueSlots{{
    {"argument_list", ValueSlot::any_child},
    {"arguments", ValueSlot::any_child},
    {"argument", ValueSlot::any_child},
    {"keyword_argument", ValueSlot::value_field},
    {"pair", ValueSlot::value_field},
    {"list", ValueSlot::any_child},
    {"tuple", ValueSlot::any_child},
    {"set", ValueSlot::any_child},
    {"array", ValueSlot::any_child},
    {"array_element_initializer", ValueSlot::any_child},
    {"assignment", ValueSlot::right_field},
    {"assignment_expression", ValueSlot::right_field},
    {"variable_declarator", ValueSlot::any_child},
    {"return_statement", ValueSlot::any_child},
    // several values at once: `return _rebuild, (state,)` of a `__reduce__`, `a, b = f, g`
    {"expression_list", ValueSlot::any_child},
    // a struct's field: `Vtable { poll: poll_task, .. }`
    {"field_initializer", ValueSlot::value_field},
    {"jsx_expression", ValueSlot::any_child},
    // a parameter's default value: `def f(cb=default)`, `function f(cb = fallback)`
    {"default_parameter", ValueSlot::names_value_field},
    {"typed_default_parameter", ValueSlot::names_value_field},
    {"required_parameter", ValueSlot::names_value_field},
    {"optional_parameter", ValueSlot::names_value_field},
    // a destructured default: `{ with: handler = fallback }`, `[a = f]`
    {"assignment_pattern", ValueSlot::right_field},
    {"object_assignment_pattern", ValueSlot::right_field},
    // a fallback or a choice: `cb ?? fallback`, `cb or fallback`, `c ? f : g`, `f if c else g`
    {"binary_expression", ValueSlot::names_any_child},
    {"boolean_operator", ValueSlot::names_any_child},
    {"ternary_expression", ValueSlot::names_any_child},
    {"conditional_expression", ValueSlot::names_any_child},
    // Python: the elements of `Union[A, B]` and a written type (`x: Client`)
    {"subscript", ValueSlot::names_any_child},
    {"type", ValueSlot::names_any_child},
}};

// The Python node types that declare a name in the function they stand in (declared_types.cpp
// reads these and no others): most nodes of a body are none of them, and a lookup by symbol tells so
// without comparing type names.
constexpr std::array<std::string_view, 15> kPythonDeclaringTypes{
    "parameters",       "lambda_parameters",     "assignment",       "augmented_assignment",
    "for_statement",    "for_in_clause",         "named_expression", "with_item",
    "as_pattern",       "except_clause",         "global_statement", "nonlocal_statement",
    "import_statement", "import_from_statement", "class_definition"};

// The node types that declare a name in the function they stand in for the other languages whose
// declarations are read (declared_types.cpp).
constexpr std::array<std::string_view, 8> kGoDeclaringTypes{"parameter_declaration",
                                                            "var_spec",
                                                            "variadic_parameter_declaration",
                                                            "const_spec",
                                                            "short_var_declaration",
                                                            "range_clause",
                                                            "receive_statement",
                                                            "type_switch_statement"};
constexpr std::array<std::string_view, 7> kScriptDeclaringTypes{
    "required_parameter", "optional_parameter", "formal_parameters",    "variable_declarator",
    "catch_clause",       "for_in_statement",   "assignment_expression"};
constexpr std::array<std::string_view, 8> kRustDeclaringTypes{
    "parameter",     "closure_parameters", "let_declaration",   "for_expression",
    "let_condition", "match_arm",          "if_let_expression", "while_let_expression"};

// The declaring node types of a language; none for a language whose declarations are not read.
std::span<const std::string_view> declaring_types(Lang lang) {
  switch (lang) {
    case Lang::python:
      return kPythonDeclaringTypes;
    case Lang::javascript:
    case Lang::typescript:
    case Lang::tsx:
      return kScriptDeclaringTypes;
    case Lang::go:
      return kGoDeclaringTypes;
    case Lang::rust:
      return kRustDeclaringTypes;
    default:
      return {};
  }
}

// A node type may carry several flags: its rows are combined.
constexpr std::array<std::pair<std::string_view, std::uint8_t>, 25> kFlagTypes{{
    {"function_definition", kPythonFunction},
    {"class_definition", kPythonClass},
    {"export_statement", kExportStatement},
    {"program", kExportScope},
    {"module", kExportScope},
    {"attribute_item", kAttribute},
    {"inner_attribute_item", kAttribute},
    {"macro_invocation", kMacroInvocation},
    {"source_file", kItemContainer},
    {"declaration_list", kItemContainer},
    {"function_definition", kFunctionScope},
    {"lambda", kFunctionScope},
    {"function_declaration", kFunctionScope},
    {"function_expression", kFunctionScope},
    {"generator_function_declaration", kFunctionScope},
    {"generator_function", kFunctionScope},
    {"arrow_function", kFunctionScope},
    {"method_definition", kFunctionScope},
    {"function_item", kFunctionScope},
    {"closure_expression", kFunctionScope},
    {"func_literal", kFunctionScope},
    {"method_declaration", kFunctionScope},
    {"constructor_declaration", kFunctionScope},
    {"lambda_expression", kFunctionScope},
    {"local_function_statement", kFunctionScope},
}};

constexpr std::array<std::pair<std::string_view, Lang>, 16> kLanguages{{
    {"python", Lang::python},
    {"javascript", Lang::javascript},
    {"typescript", Lang::typescript},
    {"tsx", Lang::tsx},
    {"java", Lang::java},
    {"go", Lang::go},
    {"csharp", Lang::csharp},
    {"rust", Lang::rust},
    {"ruby", Lang::ruby},
    {"php", Lang::php},
    {"sql", Lang::sql},
    {"json", Lang::json},
    {"yaml", Lang::yaml},
    {"toml", Lang::toml},
    {"xml", Lang::xml},
    {"markdown", Lang::markdown},
}};

// The node-type -> kind table as it applies to one language's grammar.
std::unordered_map<std::string_view, Kind> kinds_for(Lang lang) {
  std::unordered_map<std::string_view, Kind> kinds(kMappings.begin(), kMappings.end());
  if (lang == Lang::python) kinds["assignment"] = Kind::python_assignment;
  if (lang == Lang::go) {
    for (const std::string_view type : {"type_declaration", "type_spec", "type_alias"})
      kinds[type] = Kind::go_type;
  }
  if (lang == Lang::sql) {
    for (const auto& row : sql_statement_names()) {
      const Kind kind = kinds.at(row.table_type);
      kinds.erase(row.table_type);
      if (row.grammar_type) kinds[*row.grammar_type] = kind;
    }
    // In this grammar the node is a variable declared in a function body, not a function.
    kinds.erase("function_declaration");
  }
  return kinds;
}

TSFieldId field_id(const TSLanguage* grammar, const char* name) {
  return ts_language_field_id_for_name(grammar, name, static_cast<uint32_t>(std::strlen(name)));
}

}  // namespace

const std::vector<SqlStatementName>& sql_statement_names() {
  static const std::vector<SqlStatementName> names{
      {"create_table_statement", "create_table", true},
      {"create_view_statement", "create_view", true},
      {"create_function_statement", "create_function", true},
      {"create_procedure_statement", std::nullopt, false},
      {"create_trigger_statement", "create_trigger", true},
      {"create_index_statement", "create_index", false},
  };
  return names;
}

Lang lang_of(std::string_view language) {
  for (const auto& [name, lang] : kLanguages) {
    if (name == language) return lang;
  }
  return Lang::other;
}

std::string_view kind_text(Kind kind) {
  switch (kind) {
    case Kind::class_kind:
      return models::SymbolKind::kClass;
    case Kind::function:
      return models::SymbolKind::kFunction;
    case Kind::method:
      return models::SymbolKind::kMethod;
    case Kind::variable:
      return models::SymbolKind::kVariable;
    case Kind::constant:
      return models::SymbolKind::kConstant;
    case Kind::interface:
      return models::SymbolKind::kInterface;
    case Kind::module:
      return models::SymbolKind::kModule;
    case Kind::enum_kind:
      return models::SymbolKind::kEnum;
    case Kind::type:
      return models::SymbolKind::kType;
    case Kind::none:
    case Kind::python_assignment:
    case Kind::go_type:
      break;
  }
  return {};
}

std::shared_ptr<const NodeTables> build_node_tables(const TSLanguage* grammar, Lang lang) {
  auto tables = std::make_shared<NodeTables>();
  const auto kinds = kinds_for(lang);
  const std::unordered_map<std::string_view, RefClass> refs(kReferenceTypes.begin(), kReferenceTypes.end());
  std::unordered_map<std::string_view, std::uint8_t> flags;
  for (const auto& [type, flag] : kFlagTypes) flags[type] |= flag;
  const std::unordered_map<std::string_view, ValueSlot> slots(kValueSlots.begin(), kValueSlots.end());

  const uint32_t count = ts_language_symbol_count(grammar);
  tables->kinds.assign(count, Kind::none);
  tables->refs.assign(count, RefClass::none);
  tables->flags.assign(count, 0);
  tables->value_slots.assign(count, ValueSlot::none);
  const std::span<const std::string_view> declaring = declaring_types(lang);
  if (!declaring.empty()) tables->declares.assign(count, false);
  for (uint32_t symbol = 0; symbol < count; ++symbol) {
    const char* name = ts_language_symbol_name(grammar, static_cast<TSSymbol>(symbol));
    if (name == nullptr) continue;
    const std::string_view type(name);
    if (const auto it = kinds.find(type); it != kinds.end()) tables->kinds[symbol] = it->second;
    if (const auto it = refs.find(type); it != refs.end()) tables->refs[symbol] = it->second;
    if (const auto it = flags.find(type); it != flags.end()) tables->flags[symbol] = it->second;
    if (const auto it = slots.find(type); it != slots.end()) tables->value_slots[symbol] = it->second;
    if (std::find(declaring.begin(), declaring.end(), type) != declaring.end())
      tables->declares[symbol] = true;
  }
  tables->inert.assign(count, false);
  for (uint32_t symbol = 0; symbol < count; ++symbol) {
    tables->inert[symbol] = tables->kinds[symbol] == Kind::none && tables->refs[symbol] == RefClass::none &&
                            tables->flags[symbol] == 0;
  }

  tables->f_arguments = field_id(grammar, "arguments");
  tables->f_attribute = field_id(grammar, "attribute");
  tables->f_block = field_id(grammar, "block");
  tables->f_body = field_id(grammar, "body");
  tables->f_constructor = field_id(grammar, "constructor");
  tables->f_declarator = field_id(grammar, "declarator");
  tables->f_definition = field_id(grammar, "definition");
  tables->f_expression = field_id(grammar, "expression");
  tables->f_field = field_id(grammar, "field");
  tables->f_left = field_id(grammar, "left");
  tables->f_function = field_id(grammar, "function");
  tables->f_index = field_id(grammar, "index");
  tables->f_method = field_id(grammar, "method");
  tables->f_module_name = field_id(grammar, "module_name");
  tables->f_name = field_id(grammar, "name");
  tables->f_object = field_id(grammar, "object");
  tables->f_operand = field_id(grammar, "operand");
  tables->f_operator = field_id(grammar, "operator");
  tables->f_package = field_id(grammar, "package");
  tables->f_parameter = field_id(grammar, "parameter");
  tables->f_parameters = field_id(grammar, "parameters");
  tables->f_path = field_id(grammar, "path");
  tables->f_property = field_id(grammar, "property");
  tables->f_receiver = field_id(grammar, "receiver");
  tables->f_result = field_id(grammar, "result");
  tables->f_return_type = field_id(grammar, "return_type");
  tables->f_right = field_id(grammar, "right");
  tables->f_scope = field_id(grammar, "scope");
  tables->f_superclasses = field_id(grammar, "superclasses");
  tables->f_trait = field_id(grammar, "trait");
  tables->f_pattern = field_id(grammar, "pattern");
  tables->f_alias = field_id(grammar, "alias");
  tables->f_type = field_id(grammar, "type");
  tables->f_value = field_id(grammar, "value");
  return tables;
}

// --- node helpers ---------------------------------------------------------------------------------

std::string_view raw_bytes(const Context& ctx, TSNode node) {
  if (ts_node_is_null(node)) return {};
  const uint32_t start = ts_node_start_byte(node);
  const uint32_t end = ts_node_end_byte(node);
  if (end <= start || end > ctx.bytes.size()) return {};
  return ctx.bytes.substr(start, end - start);
}

std::optional<std::string_view> node_text(const Context& ctx, TSNode node) {
  const std::string_view bytes = raw_bytes(ctx, node);
  if (bytes.empty()) return std::nullopt;
  if (!ctx.bytes_are_utf8 && !utils::text::is_valid_utf8(bytes)) {
    throw utils::ValueError("'utf-8' codec can't decode the " + std::string(type_of(node)) +
                            " node at byte offset " + std::to_string(ts_node_start_byte(node)) +
                            ": invalid UTF-8");
  }
  return bytes;
}

std::string_view node_text_or_empty(const Context& ctx, TSNode node) {
  return node_text(ctx, node).value_or(std::string_view{});
}

TSNode field_child(TSNode node, TSFieldId field) {
  if (field == 0 || ts_node_is_null(node)) return TSNode{};
  return ts_node_child_by_field_id(node, field);
}

TSNode first_child_of_type(TSNode node, std::initializer_list<std::string_view> types) {
  for (ChildCursor child(node); child.next();) {
    const std::string_view type = type_of(child.node());
    for (const auto wanted : types) {
      if (type == wanted) return child.node();
    }
  }
  return TSNode{};
}

}  // namespace halvet_mordane::engines::treesitter_detail
