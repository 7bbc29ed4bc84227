// The type of a value as one file states it, for the member calls made through the value. A value
// tells its type by its shape (a literal, `T()`, `new T()`, `T{}`, `T::new()`), by the declarations
// of the name it is (declared_types.cpp), by the field of a type of the file it reads (`self.x`,
// `this.x`, `r.field`), or by the result of a function or method of the file it calls (`make()`,
// `self.build()`, `a.b()`). Each of these may need the type of another value, so a value's type is
// a short chain of such steps; the chain is cut after kMaxSteps, and a step that comes back to a
// declaration still being read gives no type, so a file's own cycles (`x = x.next()`) cost nothing.
// What one read tells is kept: a name's type in its function, a field's in its type, a function's
// result, so every declaration is read at most once per walk however often its name is called
// through. Only the file itself is read: a type or a function of another file is no type here.

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "halvet_mordane/engines/treesitter/internal.h"

namespace halvet_mordane::engines::treesitter_detail {
namespace {

// The longest chain of steps read for one value: a chain of four links, each a member reached
// through the one before (`a.b().c` of `a.b().c.d()`), takes about twice as many.
constexpr int kMaxSteps = 8;
// A function or a type's body is scanned at most this many nodes deep for its returns or the fields
// its methods assign; a longer one states nothing this way.
constexpr int kMaxScannedNodes = 1 << 17;
// Namespaces and Rust modules are read for their types this many levels down.
constexpr int kMaxNesting = 4;
// A member is looked for this many bases up a type's own.
constexpr int kMaxBaseDepth = 4;
// The longest receiver a Rust call's result is written after: a chain of a few calls.
constexpr std::size_t kMaxElsewhere = 160;

// has_type, for a node that may be null.
bool is_a(TSNode node, std::string_view type) {
  return !ts_node_is_null(node) && type_of(node) == type;
}

bool is_upper(char c) {
  return c >= 'A' && c <= 'Z';
}

bool is_unqualified(std::string_view path) {
  return !path.empty() && path.find('.') == std::string_view::npos &&
         path.find(':') == std::string_view::npos;
}

// `Name(..)` with a capital and a small letter: a class made, not a constant holding a callable.
bool looks_like_a_class(std::string_view name) {
  if (name.empty() || !is_upper(name.front())) return false;
  return std::any_of(name.begin(), name.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// What methods of a built-in type give: a value of the built-in type `result` (with elements of
// `element`), or, for an array, the array itself with its elements' type, or one of its elements.
enum class Gives : std::uint8_t { type, same_array, element };
struct BuiltinMethods {
  std::string_view type;
  std::string_view methods;  // separated by spaces
  Gives gives;
  std::string_view result{};
  std::string_view element{};
};

constexpr std::array<BuiltinMethods, 8> kPythonBuiltinMethods{{
    {"str",
     "join format format_map strip lstrip rstrip lower upper replace title capitalize casefold center "
     "ljust rjust zfill expandtabs swapcase removeprefix removesuffix translate",
     Gives::type, "str"},
    {"str", "split rsplit splitlines", Gives::type, "list"},
    {"str", "encode", Gives::type, "bytes"},
    {"bytes", "decode hex", Gives::type, "str"},
    {"dict", "copy", Gives::type, "dict"},
    {"list", "copy", Gives::type, "list"},
    {"set", "copy union intersection difference symmetric_difference", Gives::type, "set"},
    {"frozenset", "copy union intersection difference symmetric_difference", Gives::type, "frozenset"},
}};

constexpr std::array<BuiltinMethods, 7> kScriptBuiltinMethods{{
    {"String",
     "trim trimStart trimEnd toLowerCase toUpperCase toLocaleLowerCase toLocaleUpperCase replace replaceAll "
     "slice substring substr padStart padEnd repeat concat normalize charAt",
     Gives::type, "String"},
    {"String", "split", Gives::type, "Array", "String"},
    {"Number", "toFixed toPrecision toExponential toString", Gives::type, "String"},
    {"Array", "join", Gives::type, "String"},
    {"Array", "map flat flatMap keys", Gives::type, "Array"},
    {"Array", "filter slice concat sort reverse splice toSorted toReversed toSpliced", Gives::same_array},
    {"Array", "find findLast at pop shift", Gives::element},
}};

// Functions of JavaScript's built-in namespaces and classes: the namespace as the type.
constexpr std::array<BuiltinMethods, 5> kScriptBuiltinStatics{{
    {"Array", "from of", Gives::type, "Array"},
    {"Object", "keys values entries", Gives::type, "Array"},
    {"JSON", "stringify", Gives::type, "String"},
    {"String", "fromCharCode fromCodePoint", Gives::type, "String"},
    {"Promise", "all allSettled race any resolve reject", Gives::type, "Promise"},
}};

// Python's built-in types, each its own values' constructor, and the built-in functions that
// always give a value of one of them.
constexpr std::string_view kPythonBuiltinTypes =
    "dict list set str tuple frozenset bytes bytearray int float bool complex";
constexpr std::array<BuiltinMethods, 2> kPythonBuiltinFunctions{{
    {"", "sorted", Gives::type, "list"},
    {"", "repr format chr", Gives::type, "str"},
}};

// JavaScript's built-in classes and namespaces, reached by their names alone; the conversions
// among them, and the built-in functions that always give a value of one of them.
constexpr std::string_view kScriptGlobals =
    "Array String Map Set Promise Object Number RegExp Date Error Boolean Symbol BigInt WeakMap WeakSet "
    "Function JSON Math";
constexpr std::string_view kScriptConversions = "String Number Boolean Array Object BigInt";
constexpr std::array<BuiltinMethods, 1> kScriptBuiltinFunctions{{
    {"", "parseInt parseFloat", Gives::type, "Number"},
}};

// The statements that hold statements. A field's assignment and a return are statements, so the
// scans for them go through these and through nothing else: an expression holds neither.
constexpr std::string_view kPythonCompoundStatements =
    "block if_statement elif_clause else_clause for_statement while_statement try_statement except_clause "
    "except_group_clause finally_clause with_statement match_statement case_clause";
constexpr std::string_view kScriptCompoundStatements =
    "statement_block if_statement else_clause for_statement for_in_statement while_statement do_statement "
    "try_statement catch_clause finally_clause switch_statement switch_body switch_case switch_default "
    "labeled_statement";

// Whether `word` is one of the words `words` holds, separated by spaces.
bool has_word(std::string_view words, std::string_view word) {
  if (word.empty()) return false;
  for (std::size_t at = words.find(word); at != std::string_view::npos; at = words.find(word, at + 1)) {
    const std::size_t end = at + word.size();
    if ((at == 0 || words[at - 1] == ' ') && (end == words.size() || words[end] == ' ')) return true;
  }
  return false;
}

// The row of `table` for the method `method` of the built-in type `type` (empty: a function).
template <std::size_t N>
const BuiltinMethods* builtin_method(const std::array<BuiltinMethods, N>& table, std::string_view type,
                                     std::string_view method) {
  for (const BuiltinMethods& row : table) {
    if (row.type == type && has_word(row.methods, method)) return &row;
  }
  return nullptr;
}

// A function, or the functions of one name (overloads, a definition in each branch of a condition):
// the result every one of them gives.
struct Callable {
  std::vector<TSNode> nodes;
  std::string_view owner;  // the type a method belongs to, whose name `Self` and `self` stand for
  bool read = false;
  bool is_async = false;  // a Python coroutine: only awaiting it gives its result
  DeclaredName result;
  std::vector<ValueType> results;  // Go: every result of a function of several, in order
};

// What a type of the file holds: its fields (attributes, getters, properties) and its methods.
struct Members {
  std::string_view name;
  std::unordered_map<std::string_view, DeclaredName> fields;
  std::unordered_map<std::string_view, Callable> methods;
  // The file's own types it extends or embeds, whose members it has too, nearest first.
  std::vector<std::string_view> bases;
};

}  // namespace

class ValueTypes::Reader {
 public:
  Reader(const Context& ctx, TSNode root) : ctx_(ctx), t_(ctx.tables), root_(root) {}

  std::string receiver_type(TSNode receiver, const Place& place) {
    TSNode inner = receiver;
    while (!ts_node_is_null(inner) && is_a(inner, "parenthesized_expression"))
      inner = ts_node_named_child(inner, 0);
    if (ts_node_is_null(inner) || is_instance(inner)) return {};
    std::string told = value_type(receiver, place, 0).path;
    if (told.empty() && is_a(inner, "identifier")) told = builtin_namespace(text(inner), place);
    return told;
  }

  std::string name_type(std::string_view name, const Place& place) { return name_told(name, place, 0).path; }

  bool bound_before(std::string_view name, const Place& place, std::uint32_t at) {
    std::span<const TSNode> functions = place.functions;
    const DeclaredName* declared = declaration_of(name, functions);
    return declared != nullptr && declared->bound_from <= at;
  }

  std::string instance_type_of(TSNode owner) const {
    if (ts_node_is_null(owner)) return {};
    const std::string_view type = type_of(owner);
    if (type == "impl_item") return std::string(text(rust_impl_type(owner)));
    return std::string(text(field_child(owner, t_.f_name)));
  }

  void leave(TSNode function) {
    if (!scopes_.empty()) scopes_.erase(ts_node_id(function));
  }

  void collected(TSNode function, DeclaredTypes declared) {
    collected_.insert_or_assign(ts_node_id(function), std::move(declared));
  }

 private:
  using Place = ValueTypes::Place;

  static const void* ts_node_id(TSNode node) { return node.id; }

  std::string_view text(TSNode node) const { return node_text_or_empty(ctx_, node); }

  // --- what names, fields and functions declare ----------------------------------------------------

  DeclaredTypes& declared_in(TSNode function) {
    auto [found, added] = scopes_.try_emplace(ts_node_id(function));
    if (!added) return found->second;
    // A copy: once the walk has left the function and its entry is gone, the next read starts anew.
    if (const auto read = collected_.find(ts_node_id(function)); read != collected_.end()) {
      found->second = read->second;
    } else {
      collect_declared_types(ctx_, function, found->second);
    }
    return found->second;
  }

  // The innermost function of `functions` declaring `name`, with the place of its declarations.
  DeclaredName* declaration_of(std::string_view name, std::span<const TSNode>& functions) {
    for (std::size_t i = functions.size(); i-- > 0;) {
      DeclaredTypes& declared = declared_in(functions[i]);
      if (auto found = declared.find(name); found != declared.end()) {
        functions = functions.first(i + 1);
        return &found->second;
      }
    }
    return nullptr;
  }

  ValueType name_told(std::string_view name, const Place& place, int steps) {
    std::span<const TSNode> functions = place.functions;
    DeclaredName* declared = declaration_of(name, functions);
    if (declared == nullptr) return {};
    return told(*declared, Place{functions, place.instance_type}, steps);
  }

  bool is_local(std::string_view name, const Place& place) {
    std::span<const TSNode> functions = place.functions;
    return declaration_of(name, functions) != nullptr;
  }

  // The one type every declaration of a name agrees on. A declaration reads its value where it
  // stands: a local's in `place` (an array outside the function, a callback's, in the functions
  // around it), a field's or a result's in its own function.
  ValueType told(DeclaredName& name, const Place& place, int steps) {
    if (name.state == DeclaredName::State::read) return name.told;
    if (name.state == DeclaredName::State::reading || name.untyped || name.declarations.empty()) return {};
    name.state = DeclaredName::State::reading;
    ValueType agreed;
    for (std::size_t i = 0; i < name.declarations.size(); ++i) {
      const Declaration& declaration = name.declarations[i];
      ValueType one;
      if (ts_node_is_null(declaration.value)) {
        one = declaration.written;
      } else {
        Place where = place;
        if (!ts_node_is_null(declaration.scope)) {
          where.functions = std::span<const TSNode>(&declaration.scope, 1);
        } else if (declaration.outside && !where.functions.empty()) {
          where.functions = where.functions.first(where.functions.size() - 1);
        }
        one = value_of(declaration, where, steps);
      }
      if (one.path.empty() || (i > 0 && one != agreed)) {
        agreed = {};
        break;
      }
      agreed = std::move(one);
    }
    name.state = DeclaredName::State::read;
    name.told = agreed;
    return agreed;
  }

  ValueType value_of(const Declaration& declaration, const Place& place, int steps) {
    if (declaration.element) {
      ValueType array = value_type(declaration.value, place, steps);
      if (array.path != "Array") return {};
      return {std::move(array.element)};
    }
    if (declaration.result >= 0) return result_at(declaration.value, declaration.result, place, steps);
    return value_type(declaration.value, place, steps);
  }

  // --- the file's own functions and types --------------------------------------------------------------

  struct FileIndex {
    std::unordered_map<std::string_view, Callable> functions;
    // The nodes that define a type or add to it: classes, interfaces, structs, enums, traits, impl
    // blocks, Go type specs and methods.
    std::unordered_map<std::string_view, std::vector<TSNode>> types;
  };

  FileIndex& index() {
    if (!index_) {
      index_.emplace();
      index_items(root_, 0);
    }
    return *index_;
  }

  void add_function(std::string_view name, TSNode node) {
    if (!name.empty()) index_->functions[name].nodes.push_back(node);
  }
  void add_type(std::string_view name, TSNode node) {
    if (!name.empty()) index_->types[name].push_back(node);
  }

  void index_items(TSNode parent, int nesting) {
    for (ChildCursor child(parent); child.next();) {
      const TSNode node = child.node();
      if (ts_node_is_named(node)) index_item(node, nesting);
    }
  }

  void index_item(TSNode node, int nesting) {
    if (ts_node_is_null(node)) return;
    const std::string_view type = type_of(node);
    const TSNode name = field_child(node, t_.f_name);
    switch (ctx_.lang) {
      case Lang::python:
        if (type == "function_definition") add_function(text(name), node);
        if (type == "class_definition") add_type(text(name), node);
        if (type == "decorated_definition") index_item(field_child(node, t_.f_definition), nesting);
        return;
      case Lang::typescript:
      case Lang::tsx:
      case Lang::javascript:
        if (type == "function_declaration" || type == "function_signature") add_function(text(name), node);
        if (type == "class_declaration" || type == "abstract_class_declaration" ||
            type == "interface_declaration")
          add_type(text(name), node);
        if (type == "lexical_declaration" || type == "variable_declaration") {
          for (ChildCursor part(node); part.next();) {
            if (!is_a(part.node(), "variable_declarator")) continue;
            const TSNode value = field_child(part.node(), t_.f_value);
            if (!ts_node_is_null(value) &&
                (is_a(value, "arrow_function") || is_a(value, "function_expression")))
              add_function(text(field_child(part.node(), t_.f_name)), value);
          }
        }
        if (type == "export_statement" || type == "ambient_declaration" || type == "expression_statement") {
          index_items(node, nesting);
        } else if ((type == "internal_module" || type == "module") && nesting < kMaxNesting) {
          index_items(field_child(node, t_.f_body), nesting + 1);
        }
        return;
      case Lang::go:
        if (type == "function_declaration") add_function(text(name), node);
        if (type == "method_declaration") add_type(text(go_receiver_type_name(node)), node);
        if (type == "type_declaration") {
          for (ChildCursor spec(node); spec.next();) {
            if (is_a(spec.node(), "type_spec"))
              add_type(text(field_child(spec.node(), t_.f_name)), spec.node());
          }
        }
        return;
      case Lang::rust:
        if (type == "function_item") add_function(text(name), node);
        if (type == "struct_item" || type == "enum_item" || type == "union_item" || type == "trait_item")
          add_type(text(name), node);
        if (type == "impl_item") add_type(text(rust_impl_type(node)), node);
        if (type == "mod_item" && nesting < kMaxNesting)
          index_items(field_child(node, t_.f_body), nesting + 1);
        return;
      default:
        return;
    }
  }

  // The name node of the type a Go method's receiver names, pointers and type arguments taken off.
  TSNode go_receiver_type_name(TSNode method) const {
    const TSNode receivers = field_child(method, t_.f_receiver);
    TSNode type = field_child(first_child_of_type(receivers, {"parameter_declaration"}), t_.f_type);
    for (int level = 0; level < 4 && !ts_node_is_null(type); ++level) {
      const std::string_view kind = type_of(type);
      if (kind == "type_identifier") return type;
      type = kind == "generic_type" ? field_child(type, t_.f_type) : ts_node_named_child(type, 0);
    }
    return {};
  }

  // The name node of the type a Rust impl block is for, its type arguments taken off.
  TSNode rust_impl_type(TSNode impl) const {
    TSNode type = field_child(impl, t_.f_type);
    if (!ts_node_is_null(type) && is_a(type, "generic_type")) type = field_child(type, t_.f_type);
    if (ts_node_is_null(type) || !is_a(type, "type_identifier")) return {};
    return type;
  }

  Callable* function(std::string_view name) {
    FileIndex& file = index();
    auto found = file.functions.find(name);
    if (found == file.functions.end()) return nullptr;
    read_callable(found->second);
    return &found->second;
  }

  bool is_file_type(std::string_view name) { return is_unqualified(name) && index().types.contains(name); }

  // The members of the file's type `path`; null for a type the file does not define.
  Members* members_of(std::string_view path) {
    if (!is_unqualified(path)) return nullptr;
    if (auto known = members_.find(path); known != members_.end()) return &known->second;
    FileIndex& file = index();
    const auto defined = file.types.find(path);
    if (defined == file.types.end()) return nullptr;
    Members& members = members_[defined->first];
    members.name = defined->first;
    for (const TSNode node : defined->second) read_members(defined->first, node, members);
    return &members;
  }

  // The members of `type` that hold `member` in `table` (fields or methods): the type's own, or, where
  // it has none of that name, the nearest base's, kMaxBaseDepth bases up at most.
  template <typename Table>
  std::pair<Members*, typename Table::mapped_type*> member_of(std::string_view type, std::string_view member,
                                                              Table Members::*table, int depth = 0) {
    Members* members = members_of(type);
    if (members == nullptr) return {};
    if (auto found = (members->*table).find(member); found != (members->*table).end())
      return {members, &found->second};
    if (depth >= kMaxBaseDepth) return {};
    for (const std::string_view base : members->bases) {
      if (auto inherited = member_of(base, member, table, depth + 1); inherited.first != nullptr)
        return inherited;
    }
    return {};
  }

  ValueType field_of(const ValueType& type, std::string_view field, int steps) {
    auto [members, declared] = member_of(type.path, field, &Members::fields);
    if (members == nullptr) return {};
    return told(*declared, Place{{}, members->name}, steps);
  }

  Callable* method_of(const ValueType& type, std::string_view method) {
    Callable* callable = member_of(type.path, method, &Members::methods).second;
    if (callable != nullptr) read_callable(*callable);
    return callable;
  }

  ValueType result_of(Callable* callable, int steps) {
    if (callable == nullptr || callable->is_async) return {};
    return told(callable->result, Place{{}, callable->owner}, steps);
  }

  // --- members ---------------------------------------------------------------------------------------

  // A field's declaration. A written type rules over any value stored in the field: the language
  // holds every one to it.
  static void add_field(DeclaredName& field, Declaration declaration, bool written) {
    if (written) {
      if (!field.settled) {
        field.settled = true;
        field.untyped = false;
        field.declarations.clear();
      }
      if (declaration.written.path.empty()) {
        field.untyped = true;
      } else if (!field.untyped) {
        field.declarations.push_back(std::move(declaration));
      }
      return;
    }
    if (!field.settled && !field.untyped) field.declarations.push_back(std::move(declaration));
  }

  static Declaration written_declaration(ValueType type) { return Declaration{std::move(type)}; }

  static Declaration value_declaration(TSNode value, TSNode scope) {
    Declaration declaration{};
    declaration.value = value;
    declaration.scope = scope;
    return declaration;
  }

  void add_method(Members& members, std::string_view owner, std::string_view name, TSNode node) {
    if (name.empty()) return;
    Callable& method = members.methods[name];
    method.owner = owner;
    method.nodes.push_back(node);
  }

  // A getter or a property: the field is what the function gives.
  void add_getter(Members& members, std::string_view owner, std::string_view name, TSNode function) {
    if (name.empty()) return;
    Callable getter;
    getter.owner = owner;
    getter.nodes.push_back(function);
    read_callable(getter);
    DeclaredName& field = members.fields[name];
    if (getter.result.untyped || getter.is_async) {
      if (!field.settled) field.untyped = true;
      return;
    }
    const bool written = !ts_node_is_null(field_child(function, t_.f_return_type));
    for (Declaration& declaration : getter.result.declarations)
      add_field(field, std::move(declaration), written);
  }

  void read_members(std::string_view owner, TSNode node, Members& members) {
    switch (ctx_.lang) {
      case Lang::python:
        python_members(owner, node, members);
        return;
      case Lang::typescript:
      case Lang::tsx:
      case Lang::javascript:
        script_members(owner, node, members);
        return;
      case Lang::go:
        go_members(owner, node, members);
        return;
      case Lang::rust:
        rust_members(owner, node, members);
        return;
      default:
        return;
    }
  }

  // The bases a supertype clause names as plain names, which may be types of the file: a path
  // (`mod.Base`) names another module's.
  void add_bases(Members& members, TSNode clause) {
    if (ts_node_is_null(clause)) return;
    for (const Supertype& base : get_supertypes(ctx_, clause)) {
      const bool plain = std::none_of(base.through.begin(), base.through.end(), [](TSNode node) {
        const std::string_view type = type_of(node);
        return type == "attribute" || type == "member_expression" || type == "nested_type_identifier" ||
               type == "qualified_type" || type == "scoped_type_identifier";
      });
      if (base.kind == "extends" && plain) members.bases.push_back(text(base.name));
    }
  }

  bool is_property(TSNode decorated) const {
    for (ChildCursor child(decorated); child.next();) {
      if (!is_a(child.node(), "decorator")) continue;
      const std::string_view written = text(ts_node_named_child(child.node(), 0));
      if (written == "property" || written == "cached_property" || written == "functools.cached_property")
        return true;
    }
    return false;
  }

  void python_members(std::string_view owner, TSNode node, Members& members) {
    if (!is_a(node, "class_definition")) return;
    add_bases(members, node);
    std::vector<TSNode> methods;
    for (ChildCursor child(field_child(node, t_.f_body)); child.next();) {
      const TSNode item = child.node();
      const std::string_view type = type_of(item);
      if (type == "expression_statement") {
        const TSNode assignment = ts_node_named_child(item, 0);
        if (!is_a(assignment, "assignment")) continue;
        const TSNode left = field_child(assignment, t_.f_left);
        if (!is_a(left, "identifier")) continue;
        python_field(members.fields[text(left)], assignment, TSNode{});
      } else if (type == "function_definition") {
        add_method(members, owner, text(field_child(item, t_.f_name)), item);
        methods.push_back(item);
      } else if (type == "decorated_definition") {
        const TSNode function = field_child(item, t_.f_definition);
        if (!is_a(function, "function_definition")) continue;
        const std::string_view name = text(field_child(function, t_.f_name));
        if (is_property(item)) {
          add_getter(members, owner, name, function);
        } else {
          add_method(members, owner, name, function);
        }
        methods.push_back(function);
      }
    }
    for (const TSNode method : methods) python_assigned_attributes(method, members);
  }

  // One assignment to a field: `x: T`, `x = v` in the class body or `self.x: T = v`, `self.x = v` in
  // a method, whose value is read in that method.
  void python_field(DeclaredName& field, TSNode assignment, TSNode method) {
    const TSNode written = field_child(assignment, t_.f_type);
    if (!ts_node_is_null(written)) {
      add_field(field, written_declaration(written_type(ctx_, written)), true);
      return;
    }
    const TSNode value = field_child(assignment, t_.f_right);
    if (ts_node_is_null(value) || is_a(value, "none")) return;
    add_field(field, value_declaration(value, method), false);
  }

  // The `self.x = ..` statements of one method, those of its nested functions and classes left out.
  void python_assigned_attributes(TSNode method, Members& members) {
    visit_named_below(field_child(method, t_.f_body), kMaxScannedNodes, [&](TSNode node) {
      if (!is_a(node, "expression_statement")) return has_word(kPythonCompoundStatements, type_of(node));
      const TSNode statement = ts_node_named_child(node, 0);
      if (is_a(statement, "assignment")) python_attribute_assignment(statement, method, members);
      return false;
    });
  }

  // The field `self.x` names; empty for any other target.
  std::string_view own_attribute(TSNode target) const {
    if (!is_a(target, "attribute")) return {};
    const TSNode object = field_child(target, t_.f_object);
    if (!is_a(object, "identifier") || text(object) != "self") return {};
    return text(field_child(target, t_.f_attribute));
  }

  void python_attribute_assignment(TSNode assignment, TSNode method, Members& members) {
    const TSNode left = field_child(assignment, t_.f_left);
    if (ts_node_is_null(left)) return;
    if (const std::string_view name = own_attribute(left); !name.empty()) {
      python_field(members.fields[name], assignment, method);
      return;
    }
    // `self.a, self.b = a, b`: each field its value; any other shape gives the fields no type.
    const std::string_view shape = type_of(left);
    if (shape != "pattern_list" && shape != "tuple_pattern") return;
    const TSNode right = field_child(assignment, t_.f_right);
    const bool paired = !ts_node_is_null(right) && (is_a(right, "expression_list") || is_a(right, "tuple")) &&
                        ts_node_named_child_count(right) == ts_node_named_child_count(left);
    for (std::uint32_t i = 0; i < ts_node_named_child_count(left); ++i) {
      const std::string_view name = own_attribute(ts_node_named_child(left, i));
      if (name.empty()) continue;
      DeclaredName& field = members.fields[name];
      const TSNode value = paired ? ts_node_named_child(right, i) : TSNode{};
      if (ts_node_is_null(value)) {
        if (!field.settled) field.untyped = true;
      } else if (!is_a(value, "none")) {
        add_field(field, value_declaration(value, method), false);
      }
    }
  }

  void script_members(std::string_view owner, TSNode node, Members& members) {
    add_bases(members, first_child_of_type(node, {"class_heritage", "extends_type_clause"}));
    const TSNode body = field_child(node, t_.f_body);
    std::vector<TSNode> methods;
    for (ChildCursor child(body); child.next();) {
      const TSNode item = child.node();
      const std::string_view type = type_of(item);
      if (type == "public_field_definition" || type == "field_definition" || type == "property_signature") {
        TSNode name = field_child(item, t_.f_name);
        if (ts_node_is_null(name)) name = field_child(item, t_.f_property);
        DeclaredName& field = members.fields[text(name)];
        const TSNode written = field_child(item, t_.f_type);
        const TSNode value = field_child(item, t_.f_value);
        if (!ts_node_is_null(written)) {
          add_field(field, written_declaration(written_type(ctx_, written)), true);
        } else if (!ts_node_is_null(value) && !is_a(value, "null") && !is_a(value, "undefined")) {
          add_field(field, value_declaration(value, TSNode{}), false);
        }
      } else if (type == "method_definition") {
        const std::string_view name = text(field_child(item, t_.f_name));
        if (!ts_node_is_null(first_child_of_type(item, {"get"}))) {
          add_getter(members, owner, name, item);
        } else if (ts_node_is_null(first_child_of_type(item, {"set"}))) {
          if (name == "constructor") {
            parameter_properties(item, members);
          } else {
            add_method(members, owner, name, item);
          }
        }
        methods.push_back(item);
      } else if (type == "method_signature" || type == "abstract_method_signature") {
        add_method(members, owner, text(field_child(item, t_.f_name)), item);
      }
    }
    for (const TSNode method : methods) script_assigned_fields(method, members);
  }

  // `constructor(private readonly x: T)`: a field declared by its parameter.
  void parameter_properties(TSNode constructor, Members& members) {
    for (ChildCursor child(field_child(constructor, t_.f_parameters)); child.next();) {
      const TSNode parameter = child.node();
      if (!is_a(parameter, "required_parameter") && !is_a(parameter, "optional_parameter")) continue;
      if (ts_node_is_null(first_child_of_type(parameter, {"accessibility_modifier", "readonly"}))) continue;
      const TSNode pattern = field_child(parameter, t_.f_pattern);
      if (!is_a(pattern, "identifier")) continue;
      add_field(members.fields[text(pattern)],
                written_declaration(written_type(ctx_, field_child(parameter, t_.f_type))), true);
    }
  }

  // The `this.x = ..` statements of one method, those of the functions and classes inside it left
  // out.
  void script_assigned_fields(TSNode method, Members& members) {
    visit_named_below(field_child(method, t_.f_body), kMaxScannedNodes, [&](TSNode node) {
      if (!is_a(node, "expression_statement")) return has_word(kScriptCompoundStatements, type_of(node));
      const TSNode statement = ts_node_named_child(node, 0);
      if (!is_a(statement, "assignment_expression")) return false;
      const TSNode left = field_child(statement, t_.f_left);
      const TSNode right = field_child(statement, t_.f_right);
      if (is_a(left, "member_expression") && is_a(field_child(left, t_.f_object), "this") &&
          !ts_node_is_null(right) && !is_a(right, "null") && !is_a(right, "undefined")) {
        add_field(members.fields[text(field_child(left, t_.f_property))], value_declaration(right, method),
                  false);
      }
      return false;
    });
  }

  void go_members(std::string_view owner, TSNode node, Members& members) {
    if (is_a(node, "method_declaration")) {
      add_method(members, owner, text(field_child(node, t_.f_name)), node);
      return;
    }
    const TSNode structure = field_child(node, t_.f_type);
    if (!is_a(structure, "struct_type")) return;
    for (ChildCursor list(structure); list.next();) {
      if (!is_a(list.node(), "field_declaration_list")) continue;
      for (ChildCursor field(list.node()); field.next();) {
        if (!is_a(field.node(), "field_declaration")) continue;
        // An embedded type's fields and methods are promoted to the struct.
        if (ts_node_is_null(field_child(field.node(), t_.f_name))) add_bases(members, field.node());
        const ValueType type = written_type(ctx_, field_child(field.node(), t_.f_type));
        for (ChildCursor part(field.node()); part.next();) {
          if (part.field() == t_.f_name)
            add_field(members.fields[text(part.node())], written_declaration(type), true);
        }
      }
    }
  }

  void rust_members(std::string_view owner, TSNode node, Members& members) {
    const TSNode body = field_child(node, t_.f_body);
    if (is_a(node, "struct_item")) {
      if (!is_a(body, "field_declaration_list")) return;
      for (ChildCursor field(body); field.next();) {
        if (!is_a(field.node(), "field_declaration")) continue;
        add_field(members.fields[text(field_child(field.node(), t_.f_name))],
                  written_declaration(written_type(ctx_, field_child(field.node(), t_.f_type))), true);
      }
      return;
    }
    if (!is_a(node, "impl_item") && !is_a(node, "trait_item")) return;
    // A trait's `Self` is whichever type implements it: no type of the trait's own.
    const std::string_view self = is_a(node, "impl_item") ? owner : std::string_view{};
    for (ChildCursor item(body); item.next();) {
      if (is_a(item.node(), "function_item") || is_a(item.node(), "function_signature_item"))
        add_method(members, self, text(field_child(item.node(), t_.f_name)), item.node());
    }
  }

  // --- results ---------------------------------------------------------------------------------------

  // What a function gives, from every definition of its name: the result type written for it, or,
  // where Python and JavaScript write none, the values its returns give.
  void read_callable(Callable& callable) {
    if (callable.read) return;
    callable.read = true;
    for (const TSNode node : callable.nodes) {
      read_result(callable, node);
      if (callable.result.untyped) break;
    }
    if (callable.results.size() > 1 && callable.nodes.size() > 1) callable.results.clear();
  }

  bool has_keyword(TSNode node, std::string_view keyword) const {
    return !ts_node_is_null(first_child_of_type(node, {keyword}));
  }

  void read_result(Callable& callable, TSNode function) {
    DeclaredName& result = callable.result;
    const TSNode written = field_child(function, ctx_.lang == Lang::go ? t_.f_result : t_.f_return_type);
    if (ctx_.lang == Lang::go) {
      go_results(callable, written);
      return;
    }
    const bool script =
        ctx_.lang == Lang::javascript || ctx_.lang == Lang::typescript || ctx_.lang == Lang::tsx;
    if (ctx_.lang == Lang::python && has_keyword(function, "async")) callable.is_async = true;
    if (!ts_node_is_null(written)) {
      ValueType type = is_a(ts_node_named_child(written, 0), "this_type")
                           ? ValueType{std::string(callable.owner)}
                           : written_type(ctx_, written);
      if (type.path == "Self") type.path = std::string(callable.owner);
      if (type.path.empty()) {
        result.untyped = true;
      } else {
        result.declarations.push_back(written_declaration(std::move(type)));
      }
      return;
    }
    if (ctx_.lang == Lang::rust || (!script && ctx_.lang != Lang::python)) {
      result.untyped = true;
      return;
    }
    // JavaScript's async function gives a promise whatever it returns.
    if (script && has_keyword(function, "async")) {
      result.declarations.push_back(written_declaration({"Promise"}));
      return;
    }
    const TSNode body = field_child(function, t_.f_body);
    if (is_a(function, "arrow_function") && !ts_node_is_null(body) && !is_a(body, "statement_block")) {
      result.declarations.push_back(value_declaration(body, function));
      return;
    }
    if (is_a(function, "generator_function_declaration") || is_a(function, "generator_function") ||
        has_keyword(function, "*")) {
      result.untyped = true;
      return;
    }
    returned_values(function, body, result);
  }

  // The values a function's returns give, those of its nested functions and classes left out. A
  // return of nothing (or of None, null, undefined) gives no type of its own; a Python generator's
  // result is no value of any type these rules tell.
  void returned_values(TSNode function, TSNode body, DeclaredName& result) {
    const std::string_view compound =
        ctx_.lang == Lang::python ? kPythonCompoundStatements : kScriptCompoundStatements;
    bool generator = false;
    const bool complete = visit_named_below(body, kMaxScannedNodes, [&](TSNode node) {
      const std::string_view type = type_of(node);
      if (type == "return_statement") {
        const TSNode value = ts_node_named_child(node, 0);
        if (!ts_node_is_null(value) && !is_a(value, "comment") && !is_a(value, "none") &&
            !is_a(value, "null") && !is_a(value, "undefined"))
          result.declarations.push_back(value_declaration(value, function));
        return false;
      }
      if (type == "expression_statement") {
        const TSNode statement = ts_node_named_child(node, 0);
        generator = generator || is_a(statement, "yield") ||
                    (is_a(statement, "assignment") && is_a(field_child(statement, t_.f_right), "yield"));
        return false;
      }
      return node.id == body.id || has_word(compound, type);
    });
    if (generator || !complete || result.declarations.empty()) {
      result.untyped = true;
      result.declarations.clear();
    }
  }

  void go_results(Callable& callable, TSNode written) {
    DeclaredName& result = callable.result;
    if (ts_node_is_null(written)) {
      result.untyped = true;
      return;
    }
    if (!is_a(written, "parameter_list")) {
      const ValueType type = written_type(ctx_, written);
      if (type.path.empty()) {
        result.untyped = true;
      } else {
        result.declarations.push_back(written_declaration(type));
      }
      callable.results = {type};
      return;
    }
    std::vector<ValueType> types;
    for (ChildCursor child(written); child.next();) {
      if (!is_a(child.node(), "parameter_declaration")) continue;
      const ValueType type = written_type(ctx_, field_child(child.node(), t_.f_type));
      std::size_t names = 0;
      for (ChildCursor part(child.node()); part.next();) names += part.field() == t_.f_name ? 1 : 0;
      types.insert(types.end(), std::max<std::size_t>(names, 1), type);
    }
    if (types.size() == 1 && !types[0].path.empty()) {
      result.declarations.push_back(written_declaration(types[0]));
    } else {
      result.untyped = true;
    }
    if (!callable.results.empty() && callable.results != types) types.clear();
    callable.results = std::move(types);
  }

  // The result at `position` of the call `call` is (Go's `a, err := f()`), or the type a type
  // assertion's first value has (`v, ok := x.(T)`).
  ValueType result_at(TSNode call, int position, const Place& place, int steps) {
    if (is_a(call, "type_assertion_expression"))
      return position == 0 ? written_type(ctx_, field_child(call, t_.f_type)) : ValueType{};
    Callable* callee = go_callee(call, place, steps);
    if (callee == nullptr) {
      // A function of another file: which of its results the name takes, for the index to read.
      ValueType whole = called_elsewhere(call, place, steps);
      if (whole.path.empty()) return {};
      return {whole.path + "[" + std::to_string(position) + "]"};
    }
    const auto at = static_cast<std::size_t>(position);
    return at < callee->results.size() ? callee->results[at] : ValueType{};
  }

  // A built-in type or namespace called through by its own name (`dict.fromkeys()`, `Math.max()`,
  // `Object.keys()`), which neither the function nor the file define.
  std::string builtin_namespace(std::string_view name, const Place& place) {
    const bool builtin = ctx_.lang == Lang::python ? has_word(kPythonBuiltinTypes, name)
                                                   : is_script() && has_word(kScriptGlobals, name);
    if (!builtin || is_local(name, place) || function(name) != nullptr || is_file_type(name)) return {};
    return std::string(name);
  }

  bool is_script() const {
    return ctx_.lang == Lang::javascript || ctx_.lang == Lang::typescript || ctx_.lang == Lang::tsx;
  }

  // --- values -----------------------------------------------------------------------------------------

  bool is_instance(TSNode node) const {
    const std::string_view type = type_of(node);
    if (type == "this" || type == "self") return true;
    return ctx_.lang == Lang::python && type == "identifier" && text(node) == "self";
  }

  ValueType value_type(TSNode node, const Place& place, int steps) {
    if (ts_node_is_null(node) || steps >= kMaxSteps) return {};
    ++steps;
    if (is_instance(node)) return {std::string(place.instance_type)};
    switch (ctx_.lang) {
      case Lang::python:
        return python_value(node, place, steps);
      case Lang::typescript:
      case Lang::tsx:
      case Lang::javascript:
        return script_value(node, place, steps);
      case Lang::go:
        return go_value(node, place, steps);
      case Lang::rust:
        return rust_value(node, place, steps);
      case Lang::java:
      case Lang::csharp:
      case Lang::php:
        return made_value(node);
      default:
        return {};
    }
  }

  // The languages whose values are followed no further: an instance made in place (`new T()`) is a T.
  ValueType made_value(TSNode node) const {
    if (!is_a(node, "object_creation_expression")) return {};
    TSNode made = field_child(node, t_.f_type);
    if (ts_node_is_null(made)) made = first_child_of_type(node, {"name", "qualified_name", "identifier"});
    if (ts_node_is_null(made)) return {};
    if (is_a(made, "generic_type") || is_a(made, "generic_name")) made = ts_node_named_child(made, 0);
    const std::string_view written = text(made);
    if (written.empty()) return {};
    return {std::string(written)};
  }

  // `b"…"` is bytes, every other string (an f-string too) is a str.
  ValueType python_string(TSNode string) const {
    const std::string_view written = text(string);
    for (const char c : written) {
      if (c == '"' || c == '\'') break;
      if (c == 'b' || c == 'B') return {"bytes"};
    }
    return {"str"};
  }

  ValueType python_value(TSNode node, const Place& place, int steps) {
    const std::string_view type = type_of(node);
    if (type == "string") return python_string(node);
    if (type == "concatenated_string") return python_string(ts_node_named_child(node, 0));
    if (type == "integer") return {"int"};
    if (type == "float") return {"float"};
    if (type == "true" || type == "false") return {"bool"};
    if (type == "list" || type == "list_comprehension") return {"list"};
    if (type == "dictionary" || type == "dictionary_comprehension") return {"dict"};
    if (type == "set" || type == "set_comprehension") return {"set"};
    if (type == "tuple") return {"tuple"};
    if (type == "parenthesized_expression") return value_type(ts_node_named_child(node, 0), place, steps);
    if (type == "identifier") return name_told(text(node), place, steps);
    if (type == "attribute") {
      return field_of(value_type(field_child(node, t_.f_object), place, steps),
                      text(field_child(node, t_.f_attribute)), steps);
    }
    if (type == "call") return python_call(node, place, steps, false);
    if (type == "await") {
      const TSNode awaited = ts_node_named_child(node, 0);
      if (is_a(awaited, "call")) return python_call(awaited, place, steps, true);
    }
    return {};
  }

  // The result of a call; `awaited`, of a call awaited, which gives a coroutine's result.
  ValueType python_call(TSNode call, const Place& place, int steps, bool awaited) {
    const TSNode callee = field_child(call, t_.f_function);
    if (ts_node_is_null(callee)) return {};
    Callable* callable = nullptr;
    if (is_a(callee, "identifier")) {
      const std::string_view name = text(callee);
      if (is_local(name, place)) return {};
      callable = function(name);
      if (callable == nullptr) {
        if (awaited) return {};
        if (is_file_type(name)) return {std::string(name)};
        if (has_word(kPythonBuiltinTypes, name)) return {std::string(name)};
        if (const BuiltinMethods* builtin = builtin_method(kPythonBuiltinFunctions, "", name))
          return {std::string(builtin->result)};
        if (looks_like_a_class(name)) return {std::string(name)};
        return function_elsewhere(name);
      }
    } else if (is_a(callee, "attribute")) {
      const TSNode object = field_child(callee, t_.f_object);
      const std::string_view method = text(field_child(callee, t_.f_attribute));
      const ValueType receiver = value_type(object, place, steps);
      callable = method_of(receiver, method);
      if (callable == nullptr) callable = static_method(object, method, place);
      if (callable == nullptr) {
        if (awaited) return {};
        if (const BuiltinMethods* builtin = builtin_method(kPythonBuiltinMethods, receiver.path, method))
          return {std::string(builtin->result)};
        // `mod.Class(..)`: a class of a module the file reads, made.
        if (receiver.path.empty() && !is_instance(object) && looks_like_a_class(method) &&
            is_name_path(object))
          return {std::string(text(callee))};
        return result_elsewhere(receiver, method);
      }
    } else {
      return {};
    }
    if (callable->is_async != awaited) return {};
    return told(callable->result, Place{{}, callable->owner}, steps);
  }

  // A path of plain names: `a`, `a.b.c`.
  bool is_name_path(TSNode node) const {
    for (int level = 0; level < kMaxSteps && !ts_node_is_null(node); ++level) {
      if (is_a(node, "identifier")) return true;
      if (!is_a(node, "attribute")) return false;
      node = field_child(node, t_.f_object);
    }
    return false;
  }

  // A function reached through its class's own name (`Config.load()`, `Config::load()`): one the
  // class defines, where the name is not a local that hides the class.
  Callable* static_method(TSNode object, std::string_view method, const Place& place) {
    if (!is_a(object, "identifier")) return nullptr;
    const std::string_view name = text(object);
    if (!is_file_type(name) || is_local(name, place)) return nullptr;
    return method_of(ValueType{std::string(name)}, method);
  }

  ValueType script_value(TSNode node, const Place& place, int steps) {
    const std::string_view type = type_of(node);
    if (type == "string" || type == "template_string") return {"String"};
    if (type == "number") return {"Number"};
    if (type == "regex") return {"RegExp"};
    if (type == "array") return {"Array"};
    if (type == "object") return {"Object"};
    if (type == "true" || type == "false") return {"Boolean"};
    if (type == "parenthesized_expression" || type == "non_null_expression" || type == "satisfies_expression")
      return value_type(ts_node_named_child(node, 0), place, steps);
    if (type == "as_expression") {
      const TSNode written = ts_node_named_child(node, 1);
      // `x as const` keeps x's own type.
      if (ts_node_is_null(written)) return value_type(ts_node_named_child(node, 0), place, steps);
      return written_type(ctx_, written);
    }
    if (type == "new_expression") {
      const TSNode made = field_child(node, t_.f_constructor);
      if (is_a(made, "identifier") || is_a(made, "member_expression")) return {std::string(text(made))};
      return {};
    }
    if (type == "identifier") return name_told(text(node), place, steps);
    if (type == "member_expression") {
      return field_of(value_type(field_child(node, t_.f_object), place, steps),
                      text(field_child(node, t_.f_property)), steps);
    }
    if (type == "call_expression") return script_call(node, place, steps);
    return {};
  }

  ValueType script_call(TSNode call, const Place& place, int steps) {
    const TSNode callee = field_child(call, t_.f_function);
    if (ts_node_is_null(callee)) return {};
    if (is_a(callee, "identifier")) {
      const std::string_view name = text(callee);
      if (is_local(name, place)) return {};
      if (Callable* callable = function(name)) return result_of(callable, steps);
      if (has_word(kScriptConversions, name)) return {std::string(name)};
      if (const BuiltinMethods* builtin = builtin_method(kScriptBuiltinFunctions, "", name))
        return {std::string(builtin->result)};
      return function_elsewhere(name);
    }
    if (!is_a(callee, "member_expression")) return {};
    const TSNode object = field_child(callee, t_.f_object);
    const std::string_view method = text(field_child(callee, t_.f_property));
    ValueType receiver = value_type(object, place, steps);
    Callable* callable = method_of(receiver, method);
    if (callable == nullptr) callable = static_method(object, method, place);
    if (callable != nullptr) return result_of(callable, steps);
    if (const BuiltinMethods* builtin = builtin_method(kScriptBuiltinMethods, receiver.path, method)) {
      switch (builtin->gives) {
        case Gives::type:
          return {std::string(builtin->result), std::string(builtin->element)};
        case Gives::same_array:
          return receiver;
        case Gives::element:
          return {std::move(receiver.element)};
      }
    }
    if (receiver.path.empty() && is_a(object, "identifier") && !is_local(text(object), place)) {
      if (const BuiltinMethods* builtin = builtin_method(kScriptBuiltinStatics, text(object), method))
        return {std::string(builtin->result)};
    }
    return result_elsewhere(receiver, method);
  }

  ValueType go_value(TSNode node, const Place& place, int steps) {
    const std::string_view type = type_of(node);
    if (type == "interpreted_string_literal" || type == "raw_string_literal") return {"string"};
    if (type == "composite_literal") return written_type(ctx_, field_child(node, t_.f_type));
    if (type == "unary_expression") {
      const TSNode op = ts_node_child(node, 0);
      if (ts_node_is_null(op) || !is_a(op, "&")) return {};
      const TSNode operand = field_child(node, t_.f_operand);
      return is_a(operand, "composite_literal") ? value_type(operand, place, steps) : ValueType{};
    }
    if (type == "parenthesized_expression") return value_type(ts_node_named_child(node, 0), place, steps);
    if (type == "type_assertion_expression") return written_type(ctx_, field_child(node, t_.f_type));
    if (type == "identifier") return name_told(text(node), place, steps);
    if (type == "selector_expression") {
      return field_of(value_type(field_child(node, t_.f_operand), place, steps),
                      text(field_child(node, t_.f_field)), steps);
    }
    if (type == "call_expression") {
      const TSNode callee = field_child(node, t_.f_function);
      if (is_a(callee, "identifier")) {
        const std::string_view name = text(callee);
        // `new(T)` and a conversion to a type of the file (`Celsius(x)`).
        const TSNode arguments = field_child(node, t_.f_arguments);
        if (name == "new" && !is_local(name, place) && ts_node_named_child_count(arguments) == 1)
          return written_type(ctx_, ts_node_named_child(arguments, 0));
        if (!is_local(name, place) && function(name) == nullptr && is_file_type(name))
          return {std::string(name)};
      }
      if (Callable* called = go_callee(node, place, steps)) return result_of(called, steps);
      return called_elsewhere(node, place, steps);
    }
    return {};
  }

  // A Go call of a function or method that the file does not define: "f()" or "T.m()", which the
  // index reads the results of.
  ValueType called_elsewhere(TSNode call, const Place& place, int steps) {
    if (!is_a(call, "call_expression")) return {};
    const TSNode callee = field_child(call, t_.f_function);
    if (is_a(callee, "identifier")) {
      const std::string_view name = text(callee);
      if (is_local(name, place)) return {};
      return function_elsewhere(name);
    }
    if (is_a(callee, "selector_expression")) {
      return result_elsewhere(value_type(field_child(callee, t_.f_operand), place, steps),
                              text(field_child(callee, t_.f_field)));
    }
    return {};
  }

  // What a function that the file does not define returns is told by the index: "f()".
  static ValueType function_elsewhere(std::string_view name) {
    if (name.empty()) return {};
    return {std::string(name) + "()"};
  }

  // What a method of a type that the file does not define returns is told by the index, or is that
  // module's: `w.Header()` on an `http.ResponseWriter` gives "http.ResponseWriter.Header()", whose
  // methods are the package's too, and a method of it is no definition of this repository unless the
  // package is one.
  static ValueType result_elsewhere(const ValueType& receiver, std::string_view method) {
    if (method.empty() || receiver.path.empty() || receiver.path.ends_with(")") ||
        receiver.path.ends_with("]"))
      return {};
    return {receiver.path + "." + std::string(method) + "()"};
  }

  // The function or method of the file a Go call calls.
  Callable* go_callee(TSNode call, const Place& place, int steps) {
    const TSNode callee = field_child(call, t_.f_function);
    if (is_a(callee, "identifier")) {
      const std::string_view name = text(callee);
      return is_local(name, place) ? nullptr : function(name);
    }
    if (is_a(callee, "selector_expression")) {
      return method_of(value_type(field_child(callee, t_.f_operand), place, steps),
                       text(field_child(callee, t_.f_field)));
    }
    return nullptr;
  }

  ValueType rust_value(TSNode node, const Place& place, int steps) {
    const std::string_view type = type_of(node);
    if (type == "string_literal" || type == "raw_string_literal") return {"str"};
    if (type == "struct_expression") {
      const TSNode name = field_child(node, t_.f_name);
      if (text(name) == "Self") return {std::string(place.instance_type)};
      return written_type(ctx_, name);
    }
    if (type == "reference_expression") return value_type(field_child(node, t_.f_value), place, steps);
    if (type == "parenthesized_expression") return value_type(ts_node_named_child(node, 0), place, steps);
    if (type == "identifier") return name_told(text(node), place, steps);
    if (type == "field_expression") {
      return field_of(value_type(field_child(node, t_.f_value), place, steps),
                      text(field_child(node, t_.f_field)), steps);
    }
    if (type == "call_expression") return rust_call(node, place, steps);
    // `make()?` is what `make().unwrap()` is: the value a result or an option holds.
    if (type == "try_expression") return value_type(ts_node_named_child(node, 0), place, steps);
    // A call of the file's own async function is read as what it returns, so awaiting it gives the
    // same. What a call elsewhere returns is its future, which the index cannot see through
    // (`m.lock().await` is a guard, not the future's type).
    if (type == "await_expression") {
      ValueType awaited = value_type(ts_node_named_child(node, 0), place, steps);
      if (awaited.path.ends_with("()")) return {};
      return awaited;
    }
    return {};
  }

  // The methods of the language's wrappers that hand out the value they wrap: a cell's borrow, a
  // clone, a reference. A lock's (`lock`, `get_mut`) are not among them: they hand out the guarded
  // value only where the lock's type argument says what it is.
  static bool is_pass_through(std::string_view method) {
    static constexpr std::array<std::string_view, 5> kPassThrough = {"borrow", "borrow_mut", "clone",
                                                                     "as_ref", "as_mut"};
    return std::find(kPassThrough.begin(), kPassThrough.end(), method) != kPassThrough.end();
  }

  static bool hands_out_element(std::string_view holder, std::string_view method) {
    static constexpr std::array<std::string_view, 10> kLockTaking = {
        "lock",      "read",    "write",         "try_lock",   "try_read",
        "try_write", "get_mut", "blocking_lock", "lock_owned", "into_inner"};
    static constexpr std::array<std::string_view, 3> kPointing = {"as_ref", "as_mut", "as_ptr"};
    auto among = [method](const auto& names) {
      return std::find(names.begin(), names.end(), method) != names.end();
    };
    return holder.ends_with("NonNull") ? among(kPointing) : among(kLockTaking);
  }

  // What a Rust call of a function or method the file does not define returns is told by the index:
  // "task.spawn()" of `tokio_test::task::spawn()` (the free functions of a module go under its name),
  // "Builder.new_current_thread().build()" of a chain of methods.
  static ValueType rust_result_elsewhere(std::string_view owner, std::string_view function) {
    if (owner.empty() || function.empty() || owner.size() > kMaxElsewhere) return {};
    return {std::string(owner) + "." + std::string(function) + "()"};
  }

  ValueType rust_call(TSNode call, const Place& place, int steps) {
    TSNode callee = field_child(call, t_.f_function);
    if (is_a(callee, "generic_function")) callee = field_child(callee, t_.f_function);
    if (ts_node_is_null(callee)) return {};
    const std::string_view shape = type_of(callee);
    if (shape == "identifier") {
      const std::string_view name = text(callee);
      if (is_local(name, place)) return {};
      if (Callable* defined = function(name)) return result_of(defined, steps);
      return function_elsewhere(name);
    }
    if (shape == "field_expression") {
      const ValueType receiver = value_type(field_child(callee, t_.f_value), place, steps);
      const std::string_view method = text(field_child(callee, t_.f_field));
      // The value a result or an option holds: a function's result is read as the type it holds.
      if (method == "unwrap" || method == "expect") return receiver;
      // A lock's guard is used as the value it guards, whichever lock it is (the language's, a
      // crate's, or the repository's own wrapper of one); a pointer's reference as what it points at.
      if (!receiver.element.empty() && hands_out_element(receiver.path, method)) return {receiver.element};
      if (Callable* defined = method_of(receiver, method)) return result_of(defined, steps);
      // A cell's borrow, a clone or a reference is used as the value it reaches, when the value's type
      // does not define the method itself.
      if (is_pass_through(method)) return receiver;
      return rust_result_elsewhere(receiver.path, method);
    }
    if (shape != "scoped_identifier") return {};
    // `Type::f(..)`: a function of a type of the file, or `Type::new(..)` of any type.
    TSNode path = field_child(callee, t_.f_path);
    if (is_a(path, "generic_type")) path = field_child(path, t_.f_type);
    const std::string_view written = text(path);
    if (written.empty() ||
        (!is_a(path, "identifier") && !is_a(path, "scoped_identifier") && !is_a(path, "type_identifier")))
      return {};
    const std::string owner = written == "Self" ? std::string(place.instance_type) : std::string(written);
    const std::string_view name = text(field_child(callee, t_.f_name));
    if (Callable* method = method_of(ValueType{owner}, name)) return result_of(method, steps);
    const std::size_t colon = owner.rfind(':');
    const std::string_view last =
        colon == std::string::npos ? std::string_view(owner) : std::string_view(owner).substr(colon + 1);
    if (name == "new" && !last.empty() && is_upper(last.front())) return {owner};
    return rust_result_elsewhere(is_upper(last.empty() ? 'a' : last.front()) ? std::string_view(owner) : last,
                                 name);
  }

  const Context& ctx_;
  const NodeTables& t_;
  TSNode root_;
  // The declarations of each function asked of, by its node, until the walk leaves it.
  std::unordered_map<const void*, DeclaredTypes> scopes_;
  // The declarations of each function the walk has read, as they were before any was asked of.
  std::unordered_map<const void*, DeclaredTypes> collected_;
  std::optional<FileIndex> index_;
  std::unordered_map<std::string_view, Members> members_;
};

ValueTypes::ValueTypes(const Context& ctx, TSNode root) : reader_(std::make_unique<Reader>(ctx, root)) {}
ValueTypes::~ValueTypes() = default;

std::string ValueTypes::receiver_type(TSNode receiver, const Place& place) {
  return reader_->receiver_type(receiver, place);
}

std::string ValueTypes::name_type(std::string_view name, const Place& place) {
  return reader_->name_type(name, place);
}

bool ValueTypes::bound_before(std::string_view name, const Place& place, std::uint32_t at) {
  return reader_->bound_before(name, place, at);
}

std::string ValueTypes::instance_type_of(TSNode owner) const {
  return reader_->instance_type_of(owner);
}

void ValueTypes::leave(TSNode function) {
  reader_->leave(function);
}

void ValueTypes::collected(TSNode function, DeclaredTypes declared) {
  reader_->collected(function, std::move(declared));
}

}  // namespace halvet_mordane::engines::treesitter_detail
