// The types a function's own code states for its names: parameters, a Go receiver, `var x T`,
// `let x: T`, `const x = new T()`, `x: T = ..`, `let x = T::new()`. A call through such a name
// (`r.render()`) is then a call of that type's member. Every other way a function gives a name a
// value (a loop variable, a pattern, an assignment of anything else where the language lets a name
// change its type) counts as a declaration of no known type, so that a name declared twice, or
// shadowed, gets no type unless every declaration states the same one.

#include <string>
#include <string_view>
#include <vector>

#include "halvet_mordane/engines/treesitter/internal.h"

namespace halvet_mordane::engines::treesitter_detail {
namespace {

// A function longer than this many nodes is not read for its declarations: no name of it gets a type.
constexpr int kMaxNodes = 1 << 17;
// Written types are a handful of levels deep; a deeper one is no type these rules read.
constexpr int kMaxTypeDepth = 8;

bool is_upper(char c) {
  return c >= 'A' && c <= 'Z';
}

class Collector {
 public:
  Collector(const Context& ctx, DeclaredTypes& out) : ctx_(ctx), t_(ctx.tables), out_(out) {}

  void run(TSNode function) {
    std::vector<TSNode> stack{function};
    int seen = 0;
    while (!stack.empty()) {
      if (++seen > kMaxNodes) {
        out_.clear();
        return;
      }
      const TSNode node = stack.back();
      stack.pop_back();
      // A nested function declares its own names; they hold inside it only.
      if (!ts_node_eq(node, function) && (t_.flags_of(node) & kFunctionScope)) continue;
      visit(node);
      const std::uint32_t count = ts_node_child_count(node);
      for (std::uint32_t i = count; i-- > 0;) {
        const TSNode child = ts_node_child(node, i);
        if (ts_node_is_named(child)) stack.push_back(child);
      }
    }
  }

 private:
  std::string_view text(TSNode node) const { return node_text_or_empty(ctx_, node); }

  // One declaration of `name`, of `type` (empty: a type these rules cannot tell).
  void declare(std::string_view name, std::string type) {
    if (name.empty()) return;
    auto [known, added] = out_.try_emplace(name, type);
    if (!added && known->second != type) known->second.clear();
  }

  void declare(TSNode name, std::string type) {
    if (!ts_node_is_null(name)) declare(text(name), std::move(type));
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
        declare(text(node), {});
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

  void visit(TSNode node) {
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

  // `T`, `*T`, `pkg.T`, `T[A]`; empty for any other type (a slice, a map, a function).
  std::string go_type(TSNode type) const {
    for (int level = 0; level < kMaxTypeDepth && !ts_node_is_null(type); ++level) {
      const std::string_view kind = type_of(type);
      if (kind == "type_identifier") return std::string(text(type));
      if (kind == "qualified_type") {
        const std::string_view package = text(field_child(type, t_.f_package));
        const std::string_view name = text(field_child(type, t_.f_name));
        if (package.empty() || name.empty()) return {};
        return std::string(package) + "." + std::string(name);
      }
      if (kind == "pointer_type" || kind == "parenthesized_type") {
        type = ts_node_named_child(type, 0);
      } else if (kind == "generic_type") {
        type = field_child(type, t_.f_type);
      } else {
        return {};
      }
    }
    return {};
  }

  // The type of a value that shows it: `T{..}`, `&T{..}`.
  std::string go_value_type(TSNode value) const {
    if (ts_node_is_null(value)) return {};
    if (has_type(value, "unary_expression")) {
      const TSNode op = ts_node_child(value, 0);
      if (ts_node_is_null(op) || !has_type(op, "&")) return {};
      value = field_child(value, t_.f_operand);
      if (ts_node_is_null(value)) return {};
    }
    if (!has_type(value, "composite_literal")) return {};
    return go_type(field_child(value, t_.f_type));
  }

  // The names of `left` given the values of `right` in order, `x, y := a, b`.
  void go_names_from_values(TSNode left, TSNode right) {
    std::vector<TSNode> names;
    if (!ts_node_is_null(left)) {
      for (ChildCursor child(left); child.next();) {
        if (ts_node_is_named(child.node())) names.push_back(child.node());
      }
    }
    std::vector<TSNode> values;
    if (!ts_node_is_null(right)) {
      for (ChildCursor child(right); child.next();) {
        if (ts_node_is_named(child.node()) && !has_type(child.node(), "comment"))
          values.push_back(child.node());
      }
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (!has_type(names[i], "identifier")) continue;
      declare(names[i], names.size() == values.size() ? go_value_type(values[i]) : std::string());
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
        const std::string declared = go_type(written);
        for (const TSNode name : names) declare(name, declared);
        return;
      }
      if (type == "var_spec" && !ts_node_is_null(value)) {
        std::vector<TSNode> values;
        for (ChildCursor child(value); child.next();) {
          if (ts_node_is_named(child.node()) && !has_type(child.node(), "comment"))
            values.push_back(child.node());
        }
        for (std::size_t i = 0; i < names.size(); ++i)
          declare(names[i], names.size() == values.size() ? go_value_type(values[i]) : std::string());
        return;
      }
      for (const TSNode name : names) declare(name, {});
      return;
    }
    if (type == "variadic_parameter_declaration" || type == "const_spec") {
      for (ChildCursor child(node); child.next();) {
        if (child.field() == t_.f_name) declare(child.node(), {});
      }
      return;
    }
    if (type == "short_var_declaration") {
      go_names_from_values(field_child(node, t_.f_left), field_child(node, t_.f_right));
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

  // `T`, `ns.T`, `T<A>`, `T | undefined`; empty for any other type.
  std::string script_type(TSNode type) const {
    for (int level = 0; level < kMaxTypeDepth && !ts_node_is_null(type); ++level) {
      const std::string_view kind = type_of(type);
      if (kind == "type_identifier" || kind == "nested_type_identifier" || kind == "identifier" ||
          kind == "member_expression")
        return std::string(text(type));
      if (kind == "type_annotation" || kind == "parenthesized_type") {
        type = ts_node_named_child(type, 0);
      } else if (kind == "generic_type") {
        type = field_child(type, t_.f_name);
        if (ts_node_is_null(type)) return {};
      } else if (kind == "union_type") {
        // `T | null | undefined`: the one type besides the empty values.
        TSNode only{};
        for (ChildCursor child(type); child.next();) {
          const TSNode member = child.node();
          if (!ts_node_is_named(member)) continue;
          const std::string_view member_text = text(member);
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

  // `new T(..)`, `new ns.T(..)`.
  std::string script_value_type(TSNode value) const {
    if (ts_node_is_null(value) || !has_type(value, "new_expression")) return {};
    const TSNode made = field_child(value, t_.f_constructor);
    if (ts_node_is_null(made)) return {};
    const std::string_view kind = type_of(made);
    if (kind != "identifier" && kind != "member_expression") return {};
    return std::string(text(made));
  }

  void script(TSNode node) {
    const std::string_view type = type_of(node);
    if (type == "required_parameter" || type == "optional_parameter") {
      const TSNode pattern = field_child(node, t_.f_pattern);
      if (!ts_node_is_null(pattern) && has_type(pattern, "identifier")) {
        declare(pattern, script_type(field_child(node, t_.f_type)));
      } else {
        declare_unknown(pattern);
      }
      return;
    }
    if (type == "formal_parameters") {
      // JavaScript's parameters are names and patterns of no stated type.
      for (ChildCursor child(node); child.next();) {
        const std::string_view kind = type_of(child.node());
        if (kind == "required_parameter" || kind == "optional_parameter" || !ts_node_is_named(child.node()))
          continue;
        declare_unknown(child.node());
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
      declare(name, ts_node_is_null(written) ? script_value_type(field_child(node, t_.f_value))
                                             : script_type(written));
      return;
    }
    if (type == "catch_clause") {
      declare_unknown(field_child(node, t_.f_parameter));
      return;
    }
    if (type == "for_in_statement") {
      declare_unknown(field_child(node, t_.f_left));
      return;
    }
    // JavaScript states no types: a name given another value may hold anything since.
    if (type == "assignment_expression" && ctx_.lang == Lang::javascript) {
      const TSNode left = field_child(node, t_.f_left);
      if (!ts_node_is_null(left) && has_type(left, "identifier"))
        declare(left, script_value_type(field_child(node, t_.f_right)));
      return;
    }
  }

  // --- Python ---

  // `T`, `mod.T`, `"T"`, `Optional[T]`, `T | None`; empty for any other annotation.
  std::string python_type(TSNode type) const {
    for (int level = 0; level < kMaxTypeDepth && !ts_node_is_null(type); ++level) {
      const std::string_view kind = type_of(type);
      if (kind == "identifier" || kind == "attribute") {
        const std::string_view written = text(type);
        if (written == "None") return {};
        return std::string(written);
      }
      if (kind == "type") {
        type = ts_node_named_child(type, 0);
      } else if (kind == "string") {
        // A forward reference: the name inside the quotes, when it is a plain path.
        std::string_view inner = text(type);
        if (inner.size() < 2) return {};
        inner = inner.substr(1, inner.size() - 2);
        if (inner.empty()) return {};
        for (const char c : inner) {
          if (!(is_upper(c) || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.'))
            return {};
        }
        return std::string(inner);
      } else if (kind == "subscript" || kind == "generic_type") {
        // Only `Optional[T]` stands for T; a container of T is no T.
        const TSNode base = ts_node_named_child(type, 0);
        const std::string_view base_text = text(base);
        if (base_text != "Optional" && !base_text.ends_with(".Optional")) return {};
        TSNode argument = ts_node_named_child(type, 1);
        if (!ts_node_is_null(argument) && has_type(argument, "type_parameter"))
          argument = ts_node_named_child(argument, 0);
        if (ts_node_named_child_count(type) != 2) return {};
        type = argument;
      } else if (kind == "binary_operator") {
        const TSNode left = field_child(type, t_.f_left);
        const TSNode right = field_child(type, t_.f_right);
        if (text(right) == "None") {
          type = left;
        } else if (text(left) == "None") {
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

  // `T(..)` or `mod.T(..)` with a capitalised T: an instance of the class.
  std::string python_value_type(TSNode value) const {
    if (ts_node_is_null(value) || !has_type(value, "call")) return {};
    const TSNode function = field_child(value, t_.f_function);
    if (ts_node_is_null(function)) return {};
    const std::string_view kind = type_of(function);
    if (kind != "identifier" && kind != "attribute") return {};
    const std::string_view written = text(function);
    const std::size_t dot = written.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? written : written.substr(dot + 1);
    if (last.empty() || !is_upper(last.front())) return {};
    // `ALL_CAPS(..)` reads as a constant holding a callable, not a class.
    bool lower = false;
    for (const char c : last) lower = lower || (c >= 'a' && c <= 'z');
    if (!lower) return {};
    return std::string(written);
  }

  void python(TSNode node) {
    const std::string_view type = type_of(node);
    if (type == "parameters" || type == "lambda_parameters") {
      for (ChildCursor child(node); child.next();) {
        const TSNode parameter = child.node();
        const std::string_view kind = type_of(parameter);
        if (kind == "identifier") {
          declare(parameter, {});
        } else if (kind == "typed_parameter") {
          const TSNode name = ts_node_named_child(parameter, 0);
          if (!ts_node_is_null(name) && has_type(name, "identifier")) {
            declare(name, python_type(field_child(parameter, t_.f_type)));
          } else {
            declare_unknown(name);
          }
        } else if (kind == "typed_default_parameter") {
          declare(field_child(parameter, t_.f_name), python_type(field_child(parameter, t_.f_type)));
        } else if (kind == "default_parameter") {
          declare(field_child(parameter, t_.f_name), {});
        } else if (ts_node_is_named(parameter)) {
          declare_unknown(parameter);
        }
      }
      return;
    }
    if (type == "assignment") {
      const TSNode left = field_child(node, t_.f_left);
      if (ts_node_is_null(left)) return;
      if (!has_type(left, "identifier")) {
        if (!has_type(left, "attribute") && !has_type(left, "subscript")) declare_unknown(left);
        return;
      }
      const TSNode written = field_child(node, t_.f_type);
      declare(left, ts_node_is_null(written) ? python_value_type(field_child(node, t_.f_right))
                                             : python_type(written));
      return;
    }
    if (type == "augmented_assignment" || type == "for_statement" || type == "for_in_clause") {
      const TSNode left = field_child(node, t_.f_left);
      if (!ts_node_is_null(left) && !has_type(left, "attribute") && !has_type(left, "subscript"))
        declare_unknown(left);
      return;
    }
    if (type == "named_expression") {
      declare(field_child(node, t_.f_name), {});
      return;
    }
    if (type == "as_pattern") {
      declare_unknown(field_child(node, t_.f_alias));
      return;
    }
    if (type == "except_clause") {
      // `except E as e`: the name after `as`.
      bool after_as = false;
      for (ChildCursor child(node); child.next();) {
        if (has_type(child.node(), "as")) after_as = true;
        if (after_as && has_type(child.node(), "identifier")) {
          declare(child.node(), {});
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
      declare(field_child(node, t_.f_name), {});
      return;
    }
  }

  // --- Rust ---

  // `T`, `&T`, `&mut T`, `a::T`, `T<A>`, `&dyn T`, `impl T`; empty for any other type.
  std::string rust_type(TSNode type) const {
    for (int level = 0; level < kMaxTypeDepth && !ts_node_is_null(type); ++level) {
      const std::string_view kind = type_of(type);
      if (kind == "type_identifier" || kind == "scoped_type_identifier") return std::string(text(type));
      if (kind == "reference_type" || kind == "pointer_type") {
        type = field_child(type, t_.f_type);
      } else if (kind == "generic_type") {
        type = field_child(type, t_.f_type);
      } else if (kind == "dynamic_type" || kind == "abstract_type") {
        const TSNode trait = field_child(type, t_.f_trait);
        type = ts_node_is_null(trait) ? ts_node_named_child(type, 0) : trait;
      } else {
        return {};
      }
    }
    return {};
  }

  // `T::new(..)`, `a::T::new(..)`, `T { .. }`.
  std::string rust_value_type(TSNode value) const {
    if (ts_node_is_null(value)) return {};
    if (has_type(value, "struct_expression")) return rust_type(field_child(value, t_.f_name));
    if (!has_type(value, "call_expression")) return {};
    const TSNode function = field_child(value, t_.f_function);
    if (ts_node_is_null(function) || !has_type(function, "scoped_identifier")) return {};
    if (text(field_child(function, t_.f_name)) != "new") return {};
    const TSNode path = field_child(function, t_.f_path);
    if (ts_node_is_null(path)) return {};
    const std::string_view kind = type_of(path);
    if (kind != "identifier" && kind != "scoped_identifier") return {};
    const std::string_view written = text(path);
    const std::size_t colon = written.rfind(':');
    const std::string_view last = colon == std::string_view::npos ? written : written.substr(colon + 1);
    if (last.empty() || !is_upper(last.front())) return {};
    return std::string(written);
  }

  void rust(TSNode node) {
    const std::string_view type = type_of(node);
    if (type == "parameter") {
      const TSNode pattern = field_child(node, t_.f_pattern);
      if (!ts_node_is_null(pattern) && has_type(pattern, "identifier")) {
        declare(pattern, rust_type(field_child(node, t_.f_type)));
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
      const TSNode pattern = field_child(node, t_.f_pattern);
      if (ts_node_is_null(pattern)) return;
      if (!has_type(pattern, "identifier")) {
        declare_unknown(pattern);
        return;
      }
      const TSNode written = field_child(node, t_.f_type);
      declare(pattern,
              ts_node_is_null(written) ? rust_value_type(field_child(node, t_.f_value)) : rust_type(written));
      return;
    }
    if (type == "for_expression" || type == "let_condition" || type == "match_arm" ||
        type == "if_let_expression" || type == "while_let_expression") {
      declare_unknown(field_child(node, t_.f_pattern));
      return;
    }
  }

  const Context& ctx_;
  const NodeTables& t_;
  DeclaredTypes& out_;
};

}  // namespace

void collect_declared_types(const Context& ctx, TSNode function, DeclaredTypes& out) {
  out.clear();
  if (ts_node_is_null(function)) return;
  Collector(ctx, out).run(function);
}

}  // namespace halvet_mordane::engines::treesitter_detail
