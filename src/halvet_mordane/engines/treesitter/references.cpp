// The names that calls, member accesses and type nodes refer to. Each rule looks at the node's
// children and at the few levels below them that a callee's shape takes (`pkg.F[T]`), never
// deeper: nodes further down are reached by the walk itself.

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "halvet_mordane/engines/treesitter/internal.h"

namespace halvet_mordane::engines::treesitter_detail {
namespace {

std::optional<std::string_view> text_if_present(const Context& ctx, TSNode node) {
  if (ts_node_is_null(node)) return std::nullopt;
  return node_text(ctx, node);
}

// The nodes a path of plain names begins with: a name, or the keyword for the current instance,
// its class, its base or the crate.
bool begins_a_path(std::string_view type) {
  return type == "identifier" || type == "self" || type == "this" || type == "super" || type == "crate" ||
         type == "base" || type == "constant" || type == "type_identifier" || type == "package_identifier" ||
         type == "variable_name" || type == "name";
}

// The nodes that name the member a path goes on with.
bool names_a_member(std::string_view type) {
  return type == "identifier" || type == "property_identifier" || type == "field_identifier" ||
         type == "type_identifier" || type == "constant" || type == "name" ||
         type == "private_property_identifier";
}

// One member access of a path: what it is reached through, the member, and the separator the
// language writes between them.
struct PathStep {
  TSNode inner{};
  TSNode member{};
  std::string_view separator;
};

bool path_step(const Context& ctx, TSNode node, PathStep& step) {
  const NodeTables& t = ctx.tables;
  const std::string_view type = type_of(node);
  if (type == "attribute") {
    step = {field_child(node, t.f_object), field_child(node, t.f_attribute), "."};
  } else if (type == "member_expression" || type == "field_access") {
    const TSNode member = field_child(node, type == "field_access" ? t.f_field : t.f_property);
    step = {field_child(node, t.f_object), member, "."};
  } else if (type == "selector_expression") {
    step = {field_child(node, t.f_operand), field_child(node, t.f_field), "."};
  } else if (type == "field_expression") {
    step = {field_child(node, t.f_value), field_child(node, t.f_field), "."};
  } else if (type == "qualified_type") {
    step = {field_child(node, t.f_package), field_child(node, t.f_name), "."};
  } else if (type == "member_access_expression") {
    if (ctx.lang == Lang::php) {
      step = {field_child(node, t.f_object), field_child(node, t.f_name), "->"};
    } else {
      step = {field_child(node, t.f_expression), field_child(node, t.f_name), "."};
    }
  } else if (type == "scoped_identifier" || type == "scoped_type_identifier") {
    step = {field_child(node, t.f_path), field_child(node, t.f_name), "::"};
  } else if (type == "scope_resolution") {
    step = {field_child(node, t.f_scope), field_child(node, t.f_name), "::"};
  } else if (type == "call" && ctx.lang == Lang::ruby) {
    // A Ruby attribute read is a call without arguments: `a.b` of `a.b.c`.
    if (!ts_node_is_null(field_child(node, t.f_arguments)) || !ts_node_is_null(field_child(node, t.f_block)))
      return false;
    step = {field_child(node, t.f_receiver), field_child(node, t.f_method), "."};
    if (ts_node_is_null(step.inner)) return false;
  } else {
    return false;
  }
  return !ts_node_is_null(step.member);
}

// A path that long is no path of names a reader would write; the cap keeps a pathological chain
// of accesses from costing more than its own length.
constexpr std::size_t kMaxPathSegments = 32;

// The path of plain names `node` spells, as the source writes it with the language's separators;
// empty when `node` is null or holds anything but names and member accesses of names.
std::string path_of(const Context& ctx, TSNode node) {
  std::array<std::pair<std::string_view, std::string_view>, kMaxPathSegments> segments;
  std::size_t count = 0;
  std::string_view head;  // empty for a path rooted at `::`
  while (true) {
    if (ts_node_is_null(node)) return {};
    const std::string_view type = type_of(node);
    if (begins_a_path(type)) {
      head = node_text_or_empty(ctx, node);
      if (head.empty()) return {};
      break;
    }
    // `Type::<T>` in a path: the type arguments are no part of the path's names.
    if (type == "generic_type" && ctx.lang == Lang::rust) {
      node = field_child(node, ctx.tables.f_type);
      continue;
    }
    PathStep step;
    if (count == kMaxPathSegments || !path_step(ctx, node, step) || !names_a_member(type_of(step.member)))
      return {};
    const std::string_view member = node_text_or_empty(ctx, step.member);
    if (member.empty()) return {};
    segments[count++] = {step.separator, member};
    if (ts_node_is_null(step.inner)) {
      // Only `::x` and `::X` stand at the root without anything before them.
      if (step.separator != "::") return {};
      break;
    }
    node = step.inner;
  }
  std::string path(head);
  for (std::size_t i = count; i-- > 0;) path.append(segments[i].first).append(segments[i].second);
  return path;
}

std::string qualifier_of(const Context& ctx, TSNode inner) {
  return ts_node_is_null(inner) ? std::string{} : path_of(ctx, inner);
}

constexpr std::array<std::string_view, 22> kGoPredeclaredTypes{
    "any",     "bool",  "byte",   "comparable", "complex64", "complex128", "error", "float32",
    "float64", "int",   "int8",   "int16",      "int32",     "int64",      "rune",  "string",
    "uint",    "uint8", "uint16", "uint32",     "uint64",    "uintptr"};

// A Go index that reads as a type argument: a predeclared type, an exported name (`T`, `pkg.T`),
// or a pointer to one. A variable or a constant of the package's own is written in lower case.
bool names_a_go_type(const Context& ctx, TSNode index) {
  if (ts_node_is_null(index)) return false;
  const std::string_view type = type_of(index);
  if (type == "unary_expression") {
    const TSNode op = ts_node_child(index, 0);
    return !ts_node_is_null(op) && has_type(op, "*") &&
           names_a_go_type(ctx, field_child(index, ctx.tables.f_operand));
  }
  TSNode name = index;
  if (type == "selector_expression") {
    if (!has_type(field_child(index, ctx.tables.f_operand), "identifier")) return false;
    name = field_child(index, ctx.tables.f_field);
  } else if (type != "identifier") {
    return false;
  }
  const std::string_view text = node_text_or_empty(ctx, name);
  if (text.empty()) return false;
  if (text.front() >= 'A' && text.front() <= 'Z') return true;
  return type == "identifier" &&
         std::find(kGoPredeclaredTypes.begin(), kGoPredeclaredTypes.end(), text) != kGoPredeclaredTypes.end();
}

// The member a qualified callee names (obj.run, console.log, fmt.Println, self.run, Foo::new,
// this.Run) and the path before it. The receiver never names the call. nullopt for a callee of
// another shape.
std::optional<QualifiedName> callee_member(const Context& ctx, TSNode callee) {
  const NodeTables& t = ctx.tables;
  const std::string_view type = type_of(callee);
  // Through a value: the member and the value it is reached through.
  auto through = [&ctx](TSNode member, TSNode object) {
    QualifiedName named{text_if_present(ctx, member), qualifier_of(ctx, object)};
    named.through_receiver = !ts_node_is_null(object);
    named.receiver = object;
    return named;
  };
  if (type == "member_expression")
    return through(field_child(callee, t.f_property), field_child(callee, t.f_object));
  if (type == "selector_expression")
    return through(field_child(callee, t.f_field), field_child(callee, t.f_operand));
  if (type == "field_expression")
    return through(field_child(callee, t.f_field), field_child(callee, t.f_value));
  if (type == "scoped_identifier") {
    return QualifiedName{text_if_present(ctx, field_child(callee, t.f_name)),
                         qualifier_of(ctx, field_child(callee, t.f_path))};
  }
  if (type == "member_access_expression") {
    TSNode name = field_child(callee, t.f_name);
    if (!ts_node_is_null(name) && has_type(name, "generic_name"))
      name = first_child_of_type(name, {"identifier"});
    return through(name, field_child(callee, t.f_expression));
  }
  if (type == "name") return QualifiedName{node_text(ctx, callee), {}, true};
  if (type == "qualified_name") {
    // `\App\Util\f`: the namespace before the name, a leading separator kept.
    TSNode last{};
    TSNode space{};
    bool rooted = false;
    for (ChildCursor child(callee); child.next();) {
      const std::string_view part = type_of(child.node());
      if (part == "name") last = child.node();
      if (part == "namespace_name") space = child.node();
      if (part == "\\" && ts_node_is_null(space)) rooted = true;
    }
    std::string qualifier;
    if (!ts_node_is_null(space)) {
      if (rooted) qualifier.push_back('\\');
      qualifier.append(node_text_or_empty(ctx, space));
    }
    return QualifiedName{text_if_present(ctx, last), std::move(qualifier)};
  }
  // `pkg.F[T]()`: a generic function instantiated without arguments to infer from. The grammar
  // cannot tell it from calling an element (`handlers[i]()`); the index tells.
  if (type == "index_expression" && ctx.lang == Lang::go &&
      names_a_go_type(ctx, field_child(callee, t.f_index))) {
    const TSNode operand = field_child(callee, t.f_operand);
    if (ts_node_is_null(operand)) return std::nullopt;
    if (has_type(operand, "identifier")) return QualifiedName{node_text(ctx, operand), {}, true};
    if (has_type(operand, "selector_expression")) return callee_member(ctx, operand);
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

bool has_name(const std::optional<std::string_view>& name) {
  return name && !name->empty();
}

}  // namespace

QualifiedName get_call_name(const Context& ctx, TSNode node) {
  const NodeTables& t = ctx.tables;
  // Java and PHP method calls mark the method in "name", Ruby calls in "method".
  TSNode member = field_child(node, t.f_name);
  if (ts_node_is_null(member)) member = field_child(node, t.f_method);
  if (!ts_node_is_null(member)) {
    const std::string_view type = type_of(member);
    // A computed member ($obj->$method()) names nothing.
    if (type != "identifier" && type != "name" && type != "constant") return {};
    QualifiedName named{node_text(ctx, member), {}};
    if (has_name(named.name)) {
      TSNode object = field_child(node, t.f_object);
      if (ts_node_is_null(object)) object = field_child(node, t.f_receiver);
      named.qualifier = qualifier_of(ctx, object);
      named.bare = ts_node_is_null(object);
      named.through_receiver = !named.bare;
      named.receiver = object;
    }
    return named;
  }

  TSNode callee = field_child(node, t.f_function);
  // `new X()` calls the class X, the constructor standing in the callee's place.
  if (ts_node_is_null(callee)) callee = field_child(node, t.f_constructor);
  // A turbofish (`f::<T>()`, `x.collect::<B>()`) only instantiates the function it wraps.
  if (!ts_node_is_null(callee) && has_type(callee, "generic_function"))
    callee = field_child(callee, t.f_function);
  if (!ts_node_is_null(callee)) {
    if (has_type(callee, "identifier")) return {node_text(ctx, callee), {}, true};
    if (has_type(callee, "attribute")) {
      const TSNode attribute = field_child(callee, t.f_attribute);
      if (!ts_node_is_null(attribute)) {
        QualifiedName named{node_text(ctx, attribute), {}};
        if (has_name(named.name)) {
          named.receiver = field_child(callee, t.f_object);
          named.qualifier = qualifier_of(ctx, named.receiver);
          named.through_receiver = !ts_node_is_null(named.receiver);
        }
        return named;
      }
    }
    if (auto named = callee_member(ctx, callee)) return std::move(*named);
  }
  return {call_name_from_children(ctx, node), {}};
}

QualifiedName get_attribute_name(const Context& ctx, TSNode node) {
  const NodeTables& t = ctx.tables;
  TSNode member = field_child(node, t.f_attribute);
  if (ts_node_is_null(member)) member = field_child(node, t.f_property);
  // C# and PHP member accesses keep their member in "name", Go's selectors in "field".
  if (ts_node_is_null(member) && has_type(node, "member_access_expression"))
    member = field_child(node, t.f_name);
  if (ts_node_is_null(member) && has_type(node, "selector_expression")) member = field_child(node, t.f_field);
  if (ts_node_is_null(member))
    return {text_if_present(ctx, first_child_of_type(node, {"property_identifier"})), {}};
  QualifiedName named{node_text(ctx, member), {}};
  if (has_name(named.name)) {
    TSNode object = field_child(node, t.f_object);
    if (ts_node_is_null(object)) object = field_child(node, t.f_expression);
    if (ts_node_is_null(object)) object = field_child(node, t.f_operand);
    named.qualifier = qualifier_of(ctx, object);
  }
  return named;
}

std::optional<std::string_view> get_type_name(const Context& ctx, TSNode node) {
  if (has_type(node, "type_identifier")) return node_text(ctx, node);
  return text_if_present(ctx, first_child_of_type(node, {"identifier", "type_identifier"}));
}

QualifiedName get_decorator_name(const Context& ctx, TSNode node) {
  // `@d` and `@pkg.d` call d; in `@d(...)` the call node inside names itself.
  const TSNode expression = ts_node_named_child(node, 0);
  if (ts_node_is_null(expression)) return {};
  const std::string_view type = type_of(expression);
  if (type == "identifier") return {node_text(ctx, expression), {}, true};
  TSNode member{};
  if (type == "attribute") member = field_child(expression, ctx.tables.f_attribute);
  if (type == "member_expression") member = field_child(expression, ctx.tables.f_property);
  if (ts_node_is_null(member)) return {};
  QualifiedName named{node_text(ctx, member), {}};
  if (has_name(named.name)) {
    named.receiver = field_child(expression, ctx.tables.f_object);
    named.qualifier = qualifier_of(ctx, named.receiver);
    named.through_receiver = !ts_node_is_null(named.receiver);
  }
  return named;
}

QualifiedName get_conversion_name(const Context& ctx, TSNode node) {
  // Only an instantiated generic (`f[T](x)`, `pkg.F[T](x)`) can be a function; a conversion to a
  // plain type written this way (`[]byte(s)`) names no callee. A conversion to a named type
  // (`T(x)`) is a call node already.
  const TSNode generic = field_child(node, ctx.tables.f_type);
  if (ts_node_is_null(generic) || !has_type(generic, "generic_type")) return {};
  const TSNode base = field_child(generic, ctx.tables.f_type);
  if (ts_node_is_null(base)) return {};
  if (has_type(base, "type_identifier")) return {node_text(ctx, base), {}, true};
  if (has_type(base, "qualified_type")) {
    QualifiedName named{text_if_present(ctx, field_child(base, ctx.tables.f_name)), {}};
    if (has_name(named.name)) named.qualifier = qualifier_of(ctx, field_child(base, ctx.tables.f_package));
    return named;
  }
  return {};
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
  TokenTreeRole role = TokenTreeRole::arguments;
  if (before == "!" && before_that == "identifier") {
    callee = second;  // a macro invoked inside another's tokens: `vec![..]`, `format!(..)`
    role = TokenTreeRole::macro_arguments;
  } else if (before == "identifier" && opening_of(tree) == "(" && !declares_or_interpolates(before_that)) {
    callee = previous;  // the name just before the arguments, as for the call nodes outside macros
  } else if (before == "primitive_type" && before_that == "." && opening_of(tree) == "(") {
    // A method named like a primitive type (`self.char()`), which a token tree gives as the type.
    callee = previous;
  }
  if (ts_node_is_null(callee) || is_rust_keyword(node_text_or_empty(ctx, callee)))
    return {TokenTreeRole::plain, {}};
  return {role, callee};
}

void TokenPath::feed(const Context& ctx, TSNode token) {
  const std::string_view type = type_of(token);
  const std::string_view before = last_type_;
  last_type_ = type;
  if (state_ == State::type_arguments) {
    if (type == "<") ++angle_depth_;
    if (type == ">") --angle_depth_;
    if (type == ">>") angle_depth_ -= 2;
    // A name among the type arguments begins no path of its own.
    if (type == "identifier") qualifier_count_ = 0;
    if (angle_depth_ <= 0) state_ = State::name;  // `Type::<T>` goes on as `Type`
    return;
  }
  // A token tree gives a name spelled like a primitive type (`char`, `u8`) as that type: it still
  // names a member after a separator (`self.char`) and begins a path (`char::from`).
  if (type == "identifier" || type == "self" || type == "super" || type == "crate" ||
      type == "primitive_type") {
    const std::string_view name = node_text_or_empty(ctx, token);
    after_separator_ = before == "." || before == "::";
    after_dot_ = before == ".";
    if (state_ == State::separator && count_ < kMaxSegments) {
      qualifier_count_ = count_;
      segments_[count_++] = Segment{separator_, name};
    } else {
      qualifier_count_ = 0;
      count_ = 0;
      segments_[count_++] = Segment{{}, name};
    }
    state_ = State::name;
    return;
  }
  if ((type == "::" || type == ".") && state_ == State::name) {
    separator_ = type;
    state_ = State::separator;
    return;
  }
  // `::x::f`: a path from the root. After a closing angle bracket (`<T as X>::f`) the path begins
  // with a type, which is no plain name.
  if (type == "::" && state_ == State::none && before != ">" && before != ">>") {
    count_ = 0;
    separator_ = type;
    state_ = State::separator;
    return;
  }
  if (type == "<" && state_ == State::separator && separator_ == "::") {
    angle_depth_ = 1;
    state_ = State::type_arguments;
    return;
  }
  // Anything else ends the path.
  state_ = State::none;
}

std::string TokenPath::qualifier() const {
  std::string path;
  for (std::size_t i = 0; i < qualifier_count_; ++i)
    path.append(segments_[i].separator).append(segments_[i].name);
  return path;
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

// The path a written supertype names its type through: the text of the outermost path around the
// name up to the name, without the separator and blanks. Bound like a qualified call's name, through
// what the file imports under the path's first name.
std::string supertype_qualifier(const Context& ctx, const Supertype& found) {
  for (const TSNode passed : found.through) {
    const std::string_view type = type_of(passed);
    if (type != "attribute" && type != "member_expression" && type != "nested_type_identifier" &&
        type != "qualified_type" && type != "scoped_type_identifier" && type != "qualified_name" &&
        type != "scope_resolution")
      continue;
    const std::uint32_t start = ts_node_start_byte(passed);
    const std::uint32_t end = ts_node_start_byte(found.name);
    if (end <= start || end > ctx.bytes.size()) return {};
    std::string path;
    for (const char c : ctx.bytes.substr(start, end - start)) {
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') path.push_back(c);
    }
    while (!path.empty() && (path.back() == '.' || path.back() == ':' || path.back() == '\\'))
      path.pop_back();
    return path;
  }
  return {};
}

void add_supertype(const Context& ctx, TSNode written, std::string_view kind, std::vector<Supertype>& out) {
  Supertype found{TSNode{}, {}, kind, TSNode{}, {}};
  found.name = supertype_name(ctx, written, found.through);
  if (ts_node_is_null(found.name)) return;
  found.qualifier = supertype_qualifier(ctx, found);
  out.push_back(std::move(found));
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

// --- Python bases bound by the file's own statements ---

// The compound statements whose blocks belong to the scope around them; a function, a class and a
// lambda open scopes of their own.
bool shares_scope(std::string_view type) {
  return type == "block" || type == "if_statement" || type == "elif_clause" || type == "else_clause" ||
         type == "try_statement" || type == "except_clause" || type == "finally_clause" ||
         type == "with_statement" || type == "for_statement" || type == "while_statement" ||
         type == "expression_statement";
}

// Every assignment of a plain name in the statements of `scope`, in order. Compound statements are
// searched a few levels deep, as a conditional definition (`try: .. except: Base = object`) sits there.
void collect_assignments(const Context& ctx, TSNode scope, int depth, AssignedNames& out) {
  if (depth > 6) return;
  for (ChildCursor child(scope); child.next();) {
    const TSNode node = child.node();
    const std::string_view type = type_of(node);
    if (type == "assignment") {
      const TSNode left = field_child(node, ctx.tables.f_left);
      const TSNode right = field_child(node, ctx.tables.f_right);
      if (ts_node_is_null(right) || !has_type(left, "identifier")) continue;
      out[node_text_or_empty(ctx, left)].emplace_back(ts_node_start_byte(node), right);
    } else if (shares_scope(type)) {
      collect_assignments(ctx, node, depth + 1, out);
    }
  }
}

// The value last assigned to `name` in the statements of `scope` before `before` (a byte offset),
// else the first assigned after it; null when the scope assigns none.
TSNode find_assignment(const Context& ctx, TSNode scope, std::string_view name, std::uint32_t before) {
  AssignedNames read;
  const AssignedNames* names = &read;
  if (ctx.python_assignments == nullptr) {
    collect_assignments(ctx, scope, 0, read);
  } else if (const auto kept = ctx.python_assignments->find(scope.id);
             kept != ctx.python_assignments->end()) {
    names = &kept->second;
  } else {
    collect_assignments(ctx, scope, 0, read);
    names = &ctx.python_assignments->emplace(scope.id, std::move(read)).first->second;
  }
  const auto found = names->find(name);
  if (found == names->end()) return TSNode{};
  TSNode last_before{};
  TSNode first_after{};
  for (const auto& [start, value] : found->second) {
    if (start < before) {
      last_before = value;
    } else if (ts_node_is_null(first_after)) {
      first_after = value;
    }
  }
  return ts_node_is_null(last_before) ? first_after : last_before;
}

// Whether a function's parameter list names `name`: a parameter, however it is written.
bool is_parameter(const Context& ctx, TSNode function, std::string_view name) {
  const TSNode parameters = field_child(function, ctx.tables.f_parameters);
  if (ts_node_is_null(parameters)) return false;
  for (ChildCursor child(parameters); child.next();) {
    TSNode parameter = child.node();
    if (!has_type(parameter, "identifier")) {
      const TSNode named = field_child(parameter, ctx.tables.f_name);
      parameter = ts_node_is_null(named) ? first_child_of_type(parameter, {"identifier"}) : named;
    }
    if (!ts_node_is_null(parameter) && node_text_or_empty(ctx, parameter) == name) return true;
  }
  return false;
}

// What a Python base written as a plain name is, by the scopes around the class: a parameter, or a
// name assigned a call's result or any other value that is no name, is no class the index can know
// (`Base = declarative_base()`, `class M(base)` in `def make(base)`) and gives null; a name assigned
// another name (`Base = Model`) is that name's, followed a few steps. Any other name is itself.
TSNode python_base(const Context& ctx, TSNode class_node, TSNode base) {
  for (int step = 0; step < 4 && has_type(base, "identifier"); ++step) {
    const std::string_view name = node_text_or_empty(ctx, base);
    TSNode value{};
    for (TSNode scope = ts_node_parent(class_node); !ts_node_is_null(scope); scope = ts_node_parent(scope)) {
      const std::string_view type = type_of(scope);
      const bool function = type == "function_definition";
      if (!function && type != "class_definition" && type != "module") continue;
      if (function && is_parameter(ctx, scope, name)) return TSNode{};
      const TSNode body = type == "module" ? scope : field_child(scope, ctx.tables.f_body);
      if (!ts_node_is_null(body)) value = find_assignment(ctx, body, name, ts_node_start_byte(class_node));
      if (!ts_node_is_null(value)) break;
    }
    if (ts_node_is_null(value)) return base;
    const std::string_view value_type = type_of(value);
    if (value_type != "identifier" && value_type != "attribute") return TSNode{};
    base = value;
  }
  return base;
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
      const TSNode written = child.node();
      const TSNode named = python_base(ctx, node, written);
      if (ts_node_is_null(named)) continue;
      const std::size_t before = out.size();
      add_supertype(ctx, named, kExtends, out);
      if (out.size() == before || ts_node_eq(named, written)) continue;
      // The other name's nodes make their own references where they stand.
      out.back().written = written;
      out.back().through.clear();
      out.back().qualifier.clear();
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
