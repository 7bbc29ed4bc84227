// The declarations a function's own code makes of its names: parameters, a Go receiver, `var x T`,
// `let x: T`, `const x = new T()`, `x: T = ..`, `x = f()`, `let x = T::new()`, `with T() as x`. A
// call through such a name (`r.render()`) is then a call of that type's member. A declaration that
// writes a type keeps the type; one that gives a value keeps the value, whose type is read only when
// the name's is asked (value_types.cpp), since most names are never called through. Every other way
// a function gives a name a value (a loop variable, a pattern, an assignment where the language lets
// a name change its type) counts as a declaration of no known type, so that a name declared twice,
// or shadowed, gets no type unless every declaration agrees on one.

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "halvet_mordane/engines/treesitter/internal.h"

namespace halvet_mordane::engines::treesitter_detail {
namespace {

constexpr int kMaxNodes = kMaxFunctionNodes;
// Written types are a handful of levels deep; a deeper one is no type these rules read.
constexpr int kMaxTypeDepth = 8;
// The last place among a call's results a declaration keeps (Declaration::result).
constexpr std::size_t kMaxResult = 127;

bool is_upper(char c) {
  return c >= 'A' && c <= 'Z';
}

std::string_view text(const Context& ctx, TSNode node) {
  return node_text_or_empty(ctx, node);
}

// --- written types ----------------------------------------------------------------------------------

// `T`, `*T`, `pkg.T`, `T[A]`; empty for any other type (a slice, a map, a function).
std::string go_type(const Context& ctx, TSNode type) {
  const NodeTables& t = ctx.tables;
  for (int level = 0; level < kMaxTypeDepth && !ts_node_is_null(type); ++level) {
    const std::string_view kind = type_of(type);
    if (kind == "type_identifier") return std::string(text(ctx, type));
    if (kind == "qualified_type") {
      const std::string_view package = text(ctx, field_child(type, t.f_package));
      const std::string_view name = text(ctx, field_child(type, t.f_name));
      if (package.empty() || name.empty()) return {};
      return std::string(package) + "." + std::string(name);
    }
    if (kind == "pointer_type" || kind == "parenthesized_type") {
      type = ts_node_named_child(type, 0);
    } else if (kind == "generic_type") {
      type = field_child(type, t.f_type);
    } else {
      return {};
    }
  }
  return {};
}

// The arrays whose elements' type a TypeScript type argument gives.
bool names_a_script_array(std::string_view name) {
  return name == "Array" || name == "ReadonlyArray";
}

// `T`, `ns.T`, `T<A>`, `T | undefined`, `T[]`, `Array<T>`; empty for any other type.
ValueType script_type(const Context& ctx, TSNode type, int level = 0) {
  const NodeTables& t = ctx.tables;
  for (; level < kMaxTypeDepth && !ts_node_is_null(type); ++level) {
    const std::string_view kind = type_of(type);
    if (kind == "type_identifier" || kind == "nested_type_identifier" || kind == "identifier" ||
        kind == "member_expression")
      return {std::string(text(ctx, type))};
    if (kind == "array_type") {
      return {"Array", script_type(ctx, ts_node_named_child(type, 0), level + 1).path};
    }
    if (kind == "type_annotation" || kind == "parenthesized_type" || kind == "readonly_type") {
      type = ts_node_named_child(type, 0);
    } else if (kind == "generic_type") {
      const TSNode name = field_child(type, t.f_name);
      if (ts_node_is_null(name)) return {};
      if (names_a_script_array(text(ctx, name))) {
        const TSNode arguments = first_child_of_type(type, {"type_arguments"});
        const TSNode element =
            ts_node_named_child_count(arguments) == 1 ? ts_node_named_child(arguments, 0) : TSNode{};
        return {"Array", script_type(ctx, element, level + 1).path};
      }
      type = name;
    } else if (kind == "union_type") {
      // `T | null | undefined`: the one type besides the empty values.
      TSNode only{};
      for (ChildCursor child(type); child.next();) {
        const TSNode member = child.node();
        if (!ts_node_is_named(member)) continue;
        const std::string_view member_text = text(ctx, member);
        if (member_text == "null" || member_text == "undefined") continue;
        if (!ts_node_is_null(only)) return {};
        only = member;
      }
      type = only;
    } else {
      return {};
    }
  }
  return {};
}

// The typing module's names for the built-in containers, which annotate a value of the built-in type.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kPythonTypingContainers{
    {{"List", "list"}, {"Dict", "dict"}, {"Set", "set"}, {"Tuple", "tuple"}, {"FrozenSet", "frozenset"}}};

// `list` of `list`, `List`, `typing.List`; empty for a name that is no built-in container.
std::string_view python_container(std::string_view written) {
  if (written.starts_with("typing.")) written.remove_prefix(7);
  for (const auto& [alias, builtin] : kPythonTypingContainers) {
    if (written == alias || written == builtin) return builtin;
  }
  return {};
}

// `T`, `mod.T`, `"T"`, `Optional[T]`, `T | None`, `list[T]` (a list); empty for any other annotation.
std::string python_type(const Context& ctx, TSNode type) {
  const NodeTables& t = ctx.tables;
  for (int level = 0; level < kMaxTypeDepth && !ts_node_is_null(type); ++level) {
    const std::string_view kind = type_of(type);
    if (kind == "identifier" || kind == "attribute") {
      const std::string_view written = text(ctx, type);
      if (written == "None") return {};
      const std::string_view container = python_container(written);
      return std::string(container.empty() ? written : container);
    }
    if (kind == "type") {
      type = ts_node_named_child(type, 0);
    } else if (kind == "string") {
      // A forward reference: the name inside the quotes, when it is a plain path.
      std::string_view inner = text(ctx, type);
      if (inner.size() < 2) return {};
      inner = inner.substr(1, inner.size() - 2);
      if (inner.empty()) return {};
      for (const char c : inner) {
        if (!(is_upper(c) || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.'))
          return {};
      }
      return std::string(inner);
    } else if (kind == "subscript" || kind == "generic_type") {
      // `Optional[T]` stands for T, a built-in container of T for the container; any other generic
      // is no type of its own these rules can tell.
      const TSNode base = ts_node_named_child(type, 0);
      const std::string_view base_text = text(ctx, base);
      if (const std::string_view container = python_container(base_text); !container.empty())
        return std::string(container);
      if (base_text != "Optional" && !base_text.ends_with(".Optional")) return {};
      TSNode argument = ts_node_named_child(type, 1);
      if (!ts_node_is_null(argument) && has_type(argument, "type_parameter"))
        argument = ts_node_named_child(argument, 0);
      if (ts_node_named_child_count(type) != 2) return {};
      type = argument;
    } else if (kind == "binary_operator") {
      const TSNode left = field_child(type, t.f_left);
      const TSNode right = field_child(type, t.f_right);
      if (text(ctx, right) == "None") {
        type = left;
      } else if (text(ctx, left) == "None") {
        type = right;
      } else {
        return {};
      }
    } else {
      return {};
    }
  }
  return {};
}

// The type arguments of a Rust generic type that are types: `'a` of `MutexGuard<'a, T>` is not one.
std::vector<TSNode> rust_type_arguments(TSNode arguments) {
  std::vector<TSNode> types;
  if (ts_node_is_null(arguments)) return types;
  for (std::uint32_t i = 0, n = ts_node_named_child_count(arguments); i < n; ++i) {
    const TSNode argument = ts_node_named_child(arguments, i);
    if (!has_type(argument, "lifetime")) types.push_back(argument);
  }
  return types;
}

// `T`, `&T`, `&mut T`, `a::T`, `T<A>`, `&dyn T`, `impl T`; empty for any other type. A lock
// (`Mutex<T>`, `RwLock<T>`) or a pointer (`NonNull<T>`) keeps the type it reaches as its element:
// they have methods of their own (`lock()`, `as_ref()`), which hand that value out.
ValueType rust_type(const Context& ctx, TSNode type) {
  const NodeTables& t = ctx.tables;
  for (int level = 0; level < kMaxTypeDepth && !ts_node_is_null(type); ++level) {
    const std::string_view kind = type_of(type);
    if (kind == "type_identifier" || kind == "scoped_type_identifier") return {std::string(text(ctx, type))};
    if (kind == "reference_type" || kind == "pointer_type") {
      type = field_child(type, t.f_type);
    } else if (kind == "generic_type") {
      // A shared, boxed, pinned or cell-held value (`Arc<Runtime>`, `RefCell<Stack>`), or one reached
      // through a lock's guard (`MutexGuard<'_, Slots>`), is called as
      // the value it holds; a result or an option (`Option<Frame>`, `Result<Frame, Error>`) as the
      // value `unwrap()` or `?` takes out of it, since the option itself is the language's and holds
      // no method of the repository.
      const TSNode base = field_child(type, t.f_type);
      const std::string_view name = text(ctx, base);
      const std::string_view last = name.substr(std::min(name.size(), name.rfind(':') + 1));
      const std::vector<TSNode> arguments =
          rust_type_arguments(ts_node_child_by_field_name(type, "type_arguments", 14));
      static constexpr std::array<std::string_view, 14> kHolders{"Arc",
                                                                 "Rc",
                                                                 "Box",
                                                                 "RefCell",
                                                                 "Pin",
                                                                 "Ref",
                                                                 "RefMut",
                                                                 "ManuallyDrop",
                                                                 "MutexGuard",
                                                                 "RwLockReadGuard",
                                                                 "RwLockWriteGuard",
                                                                 "OwnedMutexGuard",
                                                                 "OwnedRwLockReadGuard",
                                                                 "OwnedRwLockWriteGuard"};
      const bool holder = std::find(kHolders.begin(), kHolders.end(), last) != kHolders.end();
      const bool outcome = last == "Option" || last == "Result";
      if ((holder && arguments.size() == 1) || (outcome && !arguments.empty())) {
        type = arguments.front();
      } else if ((last == "Mutex" || last == "RwLock" || last == "NonNull") && arguments.size() == 1) {
        return {std::string(name), rust_type(ctx, arguments.front()).path};
      } else {
        type = base;
      }
    } else if (kind == "dynamic_type" || kind == "abstract_type") {
      const TSNode trait = field_child(type, t.f_trait);
      type = ts_node_is_null(trait) ? ts_node_named_child(type, 0) : trait;
    } else {
      return {};
    }
  }
  return {};
}

// --- declarations -----------------------------------------------------------------------------------

// The array methods that call their callback with an element first.
constexpr std::array<std::string_view, 10> kElementCallbacks{
    "map", "forEach", "filter", "find", "findLast", "findIndex", "findLastIndex", "some", "every", "flatMap"};

class Collector {
 public:
  Collector(const Context& ctx, DeclaredTypes& out) : ctx_(ctx), t_(ctx.tables), out_(out) {}

  void run(TSNode function) {
    root_ = function;
    // One cursor over the function's subtree: reaching a child by its index would walk its elder
    // siblings again for every child.
    const bool whole = visit_named_below(function, kMaxNodes, [&](TSNode node) {
      // A nested function declares its own names; they hold inside it only.
      if (!ts_node_eq(node, function) && (t_.flags_of(node) & kFunctionScope)) return false;
      visit(node);
      return true;
    });
    if (!whole) out_.clear();
  }

  // The nodes of `function` one at a time, as run meets them: the function's own node first.
  void start(TSNode function) {
    root_ = function;
    visit(function);
  }
  void read(TSNode node) { visit(node); }

 private:
  DeclaredName* named(TSNode name) {
    if (ts_node_is_null(name)) return nullptr;
    const std::string_view written = text(ctx_, name);
    if (written.empty()) return nullptr;
    DeclaredName& declared = out_[written];
    const std::uint32_t from = bound_after_ != 0 ? bound_after_ : ts_node_end_byte(name);
    declared.bound_from = std::min(declared.bound_from, from);
    return &declared;
  }

  void add(TSNode name, Declaration declaration) {
    DeclaredName* declared = named(name);
    if (declared != nullptr && !declared->untyped) declared->declarations.push_back(std::move(declaration));
  }

  // One declaration of `name` that writes `type` (empty: a type these rules cannot tell).
  void declare(TSNode name, ValueType type) {
    if (type.path.empty()) {
      declare_untyped(name);
    } else {
      add(name, Declaration{std::move(type)});
    }
  }
  void declare(TSNode name, std::string type) { declare(name, ValueType{std::move(type)}); }

  // One declaration of `name` that gives it `value` (or the result at `result` of the call `value` is).
  // An empty value (`None`, `null`, `nil`) only makes the name the function's own.
  void declare_value(TSNode name, TSNode value, int result = -1) {
    if (ts_node_is_null(value)) {
      declare_untyped(name);
    } else if (is_empty_value(value)) {
      named(name);
    } else {
      Declaration declaration{};
      declaration.value = value;
      declaration.result = static_cast<std::int8_t>(result);
      add(name, declaration);
    }
  }

  // One declaration of `name` that gives it an element of the array `array` is.
  void declare_element(TSNode name, TSNode array, bool outside) {
    if (ts_node_is_null(array)) {
      declare_untyped(name);
      return;
    }
    Declaration declaration{};
    declaration.value = array;
    declaration.element = true;
    declaration.outside = outside;
    add(name, declaration);
  }

  void declare_untyped(TSNode name) {
    if (DeclaredName* declared = named(name)) {
      declared->untyped = true;
      declared->declarations.clear();
    }
  }

  bool is_empty_value(TSNode value) const {
    const std::string_view type = type_of(value);
    return type == "none" || type == "null" || type == "undefined" || type == "nil";
  }

  // Every identifier below `pattern` (but those naming a type or a path in it), of no known type.
  void declare_unknown(TSNode pattern) {
    if (ts_node_is_null(pattern)) return;
    std::vector<TSNode> stack{pattern};
    for (int seen = 0; !stack.empty() && seen < 4096; ++seen) {
      const TSNode node = stack.back();
      stack.pop_back();
      const std::string_view type = type_of(node);
      if (type == "identifier" || type == "shorthand_property_identifier_pattern") {
        declare_untyped(node);
        continue;
      }
      if (t_.flags_of(node) & kFunctionScope) continue;
      for (ChildCursor child(node); child.next();) {
        const TSFieldId field = child.field();
        if (field != 0 && (field == t_.f_type || field == t_.f_value || field == t_.f_right)) continue;
        if (ts_node_is_named(child.node())) stack.push_back(child.node());
      }
    }
  }

  // The named children of a list, comments left out.
  static std::vector<TSNode> items_of(TSNode list) {
    std::vector<TSNode> items;
    if (ts_node_is_null(list)) return items;
    for (ChildCursor child(list); child.next();) {
      if (ts_node_is_named(child.node()) && !has_type(child.node(), "comment")) items.push_back(child.node());
    }
    return items;
  }

  void visit(TSNode node) {
    if (!ts_node_eq(node, root_) && !t_.may_declare(node)) return;
    switch (ctx_.lang) {
      case Lang::go:
        go(node);
        return;
      case Lang::typescript:
      case Lang::tsx:
      case Lang::javascript:
        script(node);
        return;
      case Lang::python:
        python(node);
        return;
      case Lang::rust:
        rust(node);
        return;
      default:
        return;
    }
  }

  // --- Go ---

  // The names of `names` given `values` in order (`x, y := a, b`), or the results of the one call or
  // type assertion among them (`x, err := f()`, `v, ok := x.(T)`).
  void go_names_from_values(const std::vector<TSNode>& names, const std::vector<TSNode>& values) {
    const bool results =
        names.size() > 1 && values.size() == 1 &&
        (has_type(values[0], "call_expression") || has_type(values[0], "type_assertion_expression"));
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (!has_type(names[i], "identifier")) continue;
      if (names.size() == values.size()) {
        declare_value(names[i], values[i]);
      } else if (results && i <= kMaxResult) {
        declare_value(names[i], values[0], static_cast<int>(i));
      } else {
        declare_untyped(names[i]);
      }
    }
  }

  void go(TSNode node) {
    const std::string_view type = type_of(node);
    if (type == "parameter_declaration" || type == "var_spec") {
      const TSNode written = field_child(node, t_.f_type);
      const TSNode value = field_child(node, t_.f_value);
      std::vector<TSNode> names;
      for (ChildCursor child(node); child.next();) {
        if (child.field() == t_.f_name) names.push_back(child.node());
      }
      if (!ts_node_is_null(written)) {
        const std::string declared = go_type(ctx_, written);
        for (const TSNode name : names) declare(name, declared);
        return;
      }
      if (type == "var_spec" && !ts_node_is_null(value)) {
        go_names_from_values(names, items_of(value));
        return;
      }
      for (const TSNode name : names) declare_untyped(name);
      return;
    }
    if (type == "variadic_parameter_declaration" || type == "const_spec") {
      for (ChildCursor child(node); child.next();) {
        if (child.field() == t_.f_name) declare_untyped(child.node());
      }
      return;
    }
    if (type == "short_var_declaration") {
      go_names_from_values(items_of(field_child(node, t_.f_left)), items_of(field_child(node, t_.f_right)));
      return;
    }
    if (type == "range_clause" || type == "receive_statement") {
      declare_unknown(field_child(node, t_.f_left));
      return;
    }
    if (type == "type_switch_statement") {
      declare_unknown(field_child(node, t_.f_alias));
      return;
    }
  }

  // --- TypeScript and JavaScript ---

  // When the function is a callback whose first parameter is an element of an array
  // (`xs.map(x => ..)`): the array.
  TSNode callback_array(TSNode function) const {
    const TSNode arguments = ts_node_parent(function);
    if (ts_node_is_null(arguments) || !has_type(arguments, "arguments") ||
        !ts_node_eq(ts_node_named_child(arguments, 0), function))
      return {};
    const TSNode call = ts_node_parent(arguments);
    if (ts_node_is_null(call) || !has_type(call, "call_expression")) return {};
    const TSNode callee = field_child(call, t_.f_function);
    if (ts_node_is_null(callee) || !has_type(callee, "member_expression")) return {};
    const std::string_view method = text(ctx_, field_child(callee, t_.f_property));
    if (std::find(kElementCallbacks.begin(), kElementCallbacks.end(), method) == kElementCallbacks.end())
      return {};
    return field_child(callee, t_.f_object);
  }

  // The function's own first parameter, when the function is such a callback: an element of the array.
  void script_function(TSNode function) {
    const std::string_view type = type_of(function);
    if (type != "arrow_function" && type != "function_expression") return;
    const TSNode lone = field_child(function, t_.f_parameter);  // `x => ..`
    const TSNode parameters = field_child(function, t_.f_parameters);
    first_parameter_ = ts_node_is_null(lone) ? ts_node_named_child(parameters, 0) : lone;
    callback_array_ = callback_array(function);
    if (!ts_node_is_null(lone) && has_type(lone, "identifier")) script_parameter(lone, lone, TSNode{});
  }

  // A parameter named `name` of the written type `written`.
  void script_parameter(TSNode parameter, TSNode name, TSNode written) {
    if (!ts_node_is_null(written)) {
      declare(name, script_type(ctx_, written));
    } else if (!ts_node_is_null(callback_array_) && ts_node_eq(parameter, first_parameter_)) {
      declare_element(name, callback_array_, true);
    } else {
      declare_untyped(name);
    }
  }

  void script(TSNode node) {
    const std::string_view type = type_of(node);
    if (ts_node_eq(node, root_)) {
      script_function(node);
      return;
    }
    if (type == "required_parameter" || type == "optional_parameter") {
      const TSNode pattern = field_child(node, t_.f_pattern);
      if (!ts_node_is_null(pattern) && has_type(pattern, "identifier")) {
        script_parameter(node, pattern, field_child(node, t_.f_type));
      } else {
        declare_unknown(pattern);
      }
      return;
    }
    if (type == "formal_parameters") {
      // JavaScript's parameters are names and patterns of no stated type.
      for (ChildCursor child(node); child.next();) {
        const TSNode parameter = child.node();
        const std::string_view kind = type_of(parameter);
        if (kind == "required_parameter" || kind == "optional_parameter" || !ts_node_is_named(parameter))
          continue;
        if (kind == "identifier") {
          script_parameter(parameter, parameter, TSNode{});
        } else {
          declare_unknown(parameter);
        }
      }
      return;
    }
    if (type == "variable_declarator") {
      const TSNode name = field_child(node, t_.f_name);
      if (ts_node_is_null(name)) return;
      if (!has_type(name, "identifier")) {
        declare_unknown(name);
        return;
      }
      const TSNode written = field_child(node, t_.f_type);
      if (ts_node_is_null(written)) {
        declare_value(name, field_child(node, t_.f_value));
      } else {
        declare(name, script_type(ctx_, written));
      }
      return;
    }
    if (type == "catch_clause") {
      declare_unknown(field_child(node, t_.f_parameter));
      return;
    }
    if (type == "for_in_statement") {
      // `for (const x of xs)` takes the elements of xs; `for (k in o)` the keys of o.
      const TSNode left = field_child(node, t_.f_left);
      if (!ts_node_is_null(left) && has_type(left, "identifier") &&
          text(ctx_, field_child(node, t_.f_operator)) == "of") {
        declare_element(left, field_child(node, t_.f_right), false);
      } else {
        declare_unknown(left);
      }
      return;
    }
    // JavaScript states no types: a name given another value may hold anything since.
    if (type == "assignment_expression" && ctx_.lang == Lang::javascript) {
      const TSNode left = field_child(node, t_.f_left);
      if (!ts_node_is_null(left) && has_type(left, "identifier"))
        declare_value(left, field_child(node, t_.f_right));
      return;
    }
  }

  // --- Python ---

  // `a = v`, `a, b = v, w`: each name its value; a name bound by a pattern of any other shape has
  // no type. An attribute or an item stored to is no name of the function's.
  void python_assigned(TSNode left, TSNode right) {
    if (has_type(left, "identifier")) {
      declare_value(left, right);
      return;
    }
    if (has_type(left, "attribute") || has_type(left, "subscript")) return;
    const std::string_view shape = type_of(left);
    if ((shape == "pattern_list" || shape == "tuple_pattern") && !ts_node_is_null(right) &&
        (has_type(right, "expression_list") || has_type(right, "tuple"))) {
      const std::vector<TSNode> names = items_of(left);
      const std::vector<TSNode> values = items_of(right);
      if (names.size() == values.size()) {
        for (std::size_t i = 0; i < names.size(); ++i) python_assigned(names[i], values[i]);
        return;
      }
    }
    declare_unknown(left);
  }

  void python(TSNode node) {
    if (!t_.may_declare(node)) return;
    const std::string_view type = type_of(node);
    if (type == "parameters" || type == "lambda_parameters") {
      for (ChildCursor child(node); child.next();) {
        const TSNode parameter = child.node();
        const std::string_view kind = type_of(parameter);
        if (kind == "identifier") {
          declare_untyped(parameter);
        } else if (kind == "typed_parameter") {
          const TSNode name = ts_node_named_child(parameter, 0);
          if (!ts_node_is_null(name) && has_type(name, "identifier")) {
            declare(name, python_type(ctx_, field_child(parameter, t_.f_type)));
          } else {
            declare_unknown(name);
          }
        } else if (kind == "typed_default_parameter") {
          declare(field_child(parameter, t_.f_name), python_type(ctx_, field_child(parameter, t_.f_type)));
        } else if (kind == "default_parameter") {
          declare_untyped(field_child(parameter, t_.f_name));
        } else if (ts_node_is_named(parameter)) {
          declare_unknown(parameter);
        }
      }
      return;
    }
    if (type == "assignment") {
      const TSNode left = field_child(node, t_.f_left);
      if (ts_node_is_null(left)) return;
      const TSNode written = field_child(node, t_.f_type);
      if (!ts_node_is_null(written) && has_type(left, "identifier")) {
        declare(left, python_type(ctx_, written));
      } else {
        python_assigned(left, field_child(node, t_.f_right));
      }
      return;
    }
    if (type == "augmented_assignment" || type == "for_statement" || type == "for_in_clause") {
      const TSNode left = field_child(node, t_.f_left);
      if (!ts_node_is_null(left) && !has_type(left, "attribute") && !has_type(left, "subscript"))
        declare_unknown(left);
      return;
    }
    if (type == "named_expression") {
      declare_untyped(field_child(node, t_.f_name));
      return;
    }
    if (type == "with_item") {
      // `with T() as x`: what a made object's `__enter__` gives is, by far most often, the object.
      const TSNode pattern = field_child(node, t_.f_value);
      if (ts_node_is_null(pattern) || !has_type(pattern, "as_pattern")) return;
      with_pattern_ = pattern;
      const TSNode made = ts_node_named_child(pattern, 0);
      const TSNode target = field_child(pattern, t_.f_alias);
      const TSNode name = ts_node_named_child_count(target) == 1 ? ts_node_named_child(target, 0) : TSNode{};
      if (!ts_node_is_null(name) && has_type(name, "identifier") && has_type(made, "call")) {
        declare_value(name, made);
      } else {
        declare_unknown(target);
      }
      return;
    }
    if (type == "as_pattern") {
      if (!ts_node_eq(node, with_pattern_)) declare_unknown(field_child(node, t_.f_alias));
      return;
    }
    if (type == "except_clause") {
      // `except E as e`: the name after `as`.
      bool after_as = false;
      for (ChildCursor child(node); child.next();) {
        if (has_type(child.node(), "as")) after_as = true;
        if (after_as && has_type(child.node(), "identifier")) {
          declare_untyped(child.node());
          break;
        }
      }
      return;
    }
    if (type == "global_statement" || type == "nonlocal_statement" || type == "import_statement" ||
        type == "import_from_statement") {
      for (ChildCursor child(node); child.next();) {
        if (ts_node_is_named(child.node()) && child.field() != t_.f_module_name)
          declare_unknown(child.node());
      }
      return;
    }
    if (type == "class_definition") {
      declare_untyped(field_child(node, t_.f_name));
      return;
    }
  }

  // --- Rust ---

  void rust(TSNode node) {
    const std::string_view type = type_of(node);
    if (type == "parameter") {
      const TSNode pattern = field_child(node, t_.f_pattern);
      if (!ts_node_is_null(pattern) && has_type(pattern, "identifier")) {
        declare(pattern, rust_type(ctx_, field_child(node, t_.f_type)));
      } else {
        declare_unknown(pattern);
      }
      return;
    }
    if (type == "closure_parameters") {
      for (ChildCursor child(node); child.next();) {
        if (ts_node_is_named(child.node()) && !has_type(child.node(), "parameter"))
          declare_unknown(child.node());
      }
      return;
    }
    if (type == "let_declaration") {
      bound_after_ = ts_node_end_byte(node);
      rust_let(node);
      bound_after_ = 0;
      return;
    }
    if (type == "for_expression" || type == "let_condition" || type == "match_arm" ||
        type == "if_let_expression" || type == "while_let_expression") {
      declare_unknown(field_child(node, t_.f_pattern));
      return;
    }
  }

  // `let x = v;`, `let x: T = v;` and the patterns `let` takes apart.
  void rust_let(TSNode node) {
    const TSNode pattern = field_child(node, t_.f_pattern);
    if (ts_node_is_null(pattern)) return;
    if (!has_type(pattern, "identifier")) {
      declare_unknown(pattern);
      return;
    }
    const TSNode written = field_child(node, t_.f_type);
    if (ts_node_is_null(written)) {
      declare_value(pattern, field_child(node, t_.f_value));
    } else {
      declare(pattern, rust_type(ctx_, written));
    }
  }

  const Context& ctx_;
  const NodeTables& t_;
  DeclaredTypes& out_;
  TSNode root_{};
  // Where the names being declared start to hold, when not at their own end (0): a Rust `let`'s end.
  std::uint32_t bound_after_ = 0;
  // A script callback's first parameter and the array whose elements it takes, when it is one.
  TSNode first_parameter_{};
  TSNode callback_array_{};
  // The `x as y` of the `with` item just read, whose name that item declared.
  TSNode with_pattern_{};
};

}  // namespace

ValueType written_type(const Context& ctx, TSNode type) {
  switch (ctx.lang) {
    case Lang::go:
      return {go_type(ctx, type)};
    case Lang::typescript:
    case Lang::tsx:
    case Lang::javascript:
      return script_type(ctx, type);
    case Lang::python:
      return {python_type(ctx, type)};
    case Lang::rust:
      return rust_type(ctx, type);
    default:
      return {};
  }
}

struct FunctionDeclarations::State {
  State(const Context& ctx, TSNode function) : collector(ctx, out) { collector.start(function); }
  DeclaredTypes out;
  Collector collector;
};

FunctionDeclarations::FunctionDeclarations(const Context& ctx, TSNode function)
    : state_(std::make_unique<State>(ctx, function)), tables_(&ctx.tables) {}
FunctionDeclarations::~FunctionDeclarations() = default;
FunctionDeclarations::FunctionDeclarations(FunctionDeclarations&&) noexcept = default;
FunctionDeclarations& FunctionDeclarations::operator=(FunctionDeclarations&&) noexcept = default;

void FunctionDeclarations::read_declaring(TSNode node) {
  state_->collector.read(node);
}

void FunctionDeclarations::give_up() {
  whole_ = false;
  state_->out.clear();
}

DeclaredTypes FunctionDeclarations::take() {
  return std::move(state_->out);
}

void collect_declared_types(const Context& ctx, TSNode function, DeclaredTypes& out) {
  out.clear();
  if (ts_node_is_null(function)) return;
  Collector(ctx, out).run(function);
}

}  // namespace halvet_mordane::engines::treesitter_detail
