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

// --- supertypes -------------------------------------------------------------------------------------

namespace halvet_mordane::engines::treesitter_detail {
namespace {

constexpr std::string_view kExtends = "extends";
constexpr std::string_view kImplements = "implements";

bool is_name_node(std::string_view type) {
  return type == "identifier" || type == "type_identifier" || type == "property_identifier" ||
         type == "constant" || type == "name";
}

// The last direct child that is a name: the type of a qualified path (`a.b.C`, `ns\C`).
TSNode last_name_child(TSNode node) {
  TSNode last;
  for (ChildCursor child(node); child.next();) {
    if (is_name_node(type_of(child.node()))) last = child.node();
  }
  return last;
}

// What a supertype's written form names, through generics, paths, pointers and references
// (`Generic[T]`, `mod.Base`, `Base<T>`, `fmt::Display`, `*Base`); null for a form that names no type
// (a call, a literal, a built-in type). The nodes passed on the way are added to `through`.
TSNode supertype_name(const Context& ctx, TSNode node, std::vector<TSNode>& through) {
  const NodeTables& t = ctx.tables;
  // A written type is a handful of levels deep; a deeper one is no supertype this rule knows.
  for (int level = 0; level < 8 && !ts_node_is_null(node); ++level) {
    const std::string_view type = type_of(node);
    if (is_name_node(type)) return node;
    TSNode next;
    if (type == "attribute") {
      next = field_child(node, t.f_attribute);
    } else if (type == "member_expression") {
      next = field_child(node, t.f_property);
    } else if (type == "subscript") {
      next = field_child(node, t.f_value);
    } else if (type == "generic_type") {
      next = field_child(node, t.f_type);
      if (ts_node_is_null(next)) next = field_child(node, t.f_name);
      if (ts_node_is_null(next)) next = ts_node_named_child(node, 0);
    } else if (type == "nested_type_identifier" || type == "qualified_type" || type == "qualified_name" ||
               type == "scoped_type_identifier" || type == "alias_qualified_name" ||
               type == "scope_resolution") {
      next = field_child(node, t.f_name);
      if (ts_node_is_null(next)) next = last_name_child(node);
    } else if (type == "pointer_type" || type == "reference_type" ||
               type == "primary_constructor_base_type") {
      next = field_child(node, t.f_type);
      if (ts_node_is_null(next)) next = ts_node_named_child(node, 0);
    } else if (type == "generic_name") {
      next = first_child_of_type(node, {"identifier"});
    } else {
      return TSNode{};
    }
    through.push_back(node);
    node = next;
  }
  return TSNode{};
}

void add_supertype(const Context& ctx, TSNode written, std::string_view kind, std::vector<Supertype>& out) {
  Supertype found{TSNode{}, {}, kind};
  found.name = supertype_name(ctx, written, found.through);
  if (!ts_node_is_null(found.name)) out.push_back(std::move(found));
}

// Every named child of `node` (or of its type list) as a supertype of one kind.
void add_each(const Context& ctx, TSNode node, std::string_view kind, std::vector<Supertype>& out) {
  for (ChildCursor child(node); child.next();) {
    const TSNode current = child.node();
    if (!ts_node_is_named(current) || has_type(current, "comment")) continue;
    if (has_type(current, "type_list")) {
      add_each(ctx, current, kind, out);
    } else {
      add_supertype(ctx, current, kind, out);
    }
  }
}

// C# writes a class's base class and its interfaces in one list, and the grammar cannot tell them
// apart. An interface extends interfaces and a struct can only implement them; for a class or record
// the naming convention decides: `IName` (an I and then a capital) is taken for an interface, any
// other name for the base class. A class named that way is rare, and an edge of the other of the two
// kinds still joins the same types.
std::string_view csharp_base_kind(TSNode list, std::string_view name) {
  const TSNode owner = ts_node_parent(list);
  const std::string_view owner_type = ts_node_is_null(owner) ? "" : type_of(owner);
  if (owner_type == "interface_declaration") return kExtends;
  if (owner_type == "struct_declaration" || owner_type == "record_struct_declaration") return kImplements;
  const bool interface_name = name.size() >= 2 && name[0] == 'I' && name[1] >= 'A' && name[1] <= 'Z';
  return interface_name ? kImplements : kExtends;
}

}  // namespace

TSNode rust_implementing_type(const Context& ctx, TSNode impl) {
  std::vector<TSNode> through;
  return supertype_name(ctx, field_child(impl, ctx.tables.f_type), through);
}

std::vector<Supertype> get_supertypes(const Context& ctx, TSNode node) {
  std::vector<Supertype> out;
  const std::string_view type = type_of(node);
  if (type == "class_definition") {
    // Python: positional arguments are bases; `metaclass=M` and other keywords are not, nor are
    // unpacked lists.
    if (ctx.lang != Lang::python) return out;
    const TSNode bases = field_child(node, ctx.tables.f_superclasses);
    if (ts_node_is_null(bases)) return out;
    for (ChildCursor child(bases); child.next();) {
      const std::string_view base_type = type_of(child.node());
      if (!ts_node_is_named(child.node()) || base_type == "keyword_argument" || base_type == "list_splat" ||
          base_type == "dictionary_splat" || base_type == "comment")
        continue;
      add_supertype(ctx, child.node(), kExtends, out);
    }
  } else if (type == "class_heritage") {
    // TypeScript splits the heritage into its clauses; JavaScript has the extended class alone.
    for (ChildCursor child(node); child.next();) {
      const TSNode clause = child.node();
      if (!ts_node_is_named(clause)) continue;
      if (has_type(clause, "extends_clause")) {
        for (ChildCursor part(clause); part.next();) {
          if (part.field() == ctx.tables.f_value) add_supertype(ctx, part.node(), kExtends, out);
        }
      } else if (has_type(clause, "implements_clause")) {
        add_each(ctx, clause, kImplements, out);
      } else {
        add_supertype(ctx, clause, kExtends, out);
      }
    }
  } else if (type == "extends_type_clause" || type == "extends_interfaces" || type == "base_clause") {
    add_each(ctx, node, kExtends, out);
  } else if (type == "super_interfaces" || type == "class_interface_clause") {
    add_each(ctx, node, kImplements, out);
  } else if (type == "superclass") {
    add_supertype(ctx, ts_node_named_child(node, 0), kExtends, out);
  } else if (type == "base_list") {
    const TSNode owner = ts_node_parent(node);
    // An enum's base list names its underlying integer type.
    if (!ts_node_is_null(owner) && has_type(owner, "enum_declaration")) return out;
    for (ChildCursor child(node); child.next();) {
      if (!ts_node_is_named(child.node()) || has_type(child.node(), "argument_list")) continue;
      add_supertype(ctx, child.node(), kExtends, out);
    }
    for (Supertype& base : out) base.kind = csharp_base_kind(node, node_text_or_empty(ctx, base.name));
  } else if (type == "field_declaration") {
    // A Go struct field with a type and no name embeds the type.
    if (ctx.lang != Lang::go || !ts_node_is_null(field_child(node, ctx.tables.f_name))) return out;
    add_supertype(ctx, field_child(node, ctx.tables.f_type), kExtends, out);
  } else if (type == "type_elem") {
    // A Go interface embeds another by naming it alone; a union or an approximation (`~int | string`)
    // is a constraint, not an embedding.
    const TSNode owner = ts_node_parent(node);
    if (ctx.lang != Lang::go || ts_node_is_null(owner) || !has_type(owner, "interface_type") ||
        ts_node_child_count(node) != 1)
      return out;
    const TSNode embedded = ts_node_named_child(node, 0);
    const std::string_view embedded_type = type_of(embedded);
    if (embedded_type == "type_identifier" || embedded_type == "qualified_type" ||
        embedded_type == "generic_type")
      add_supertype(ctx, embedded, kExtends, out);
  } else if (type == "impl_item") {
    // Rust: only a trait's implementation names a supertype; an inherent block names none.
    const TSNode trait = field_child(node, ctx.tables.f_trait);
    if (!ts_node_is_null(trait)) add_supertype(ctx, trait, kImplements, out);
  }
  return out;
}

}  // namespace halvet_mordane::engines::treesitter_detail
