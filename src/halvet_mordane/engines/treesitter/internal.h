#pragma once

// Shared pieces of the syntax-tree engine's extraction families: the per-language node-type
// tables, the context of one file's extraction, and node helpers. Nothing here outlives one parse
// except the tables, which depend on the grammar alone.

#include <tree_sitter/api.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "halvet_mordane/engines/treesitter.h"

namespace halvet_mordane::engines::treesitter_detail {

// The language names whose rules differ; every other name is `other`.
enum class Lang : std::uint8_t {
  python,
  javascript,
  typescript,
  tsx,
  java,
  go,
  csharp,
  rust,
  ruby,
  php,
  sql,
  json,
  yaml,
  toml,
  xml,
  markdown,
  other
};
Lang lang_of(std::string_view language);

enum class Kind : std::uint8_t {
  none,
  class_kind,
  function,
  method,
  variable,
  constant,
  interface,
  module,
  enum_kind,
  type,
  python_assignment,  // decided per node by the Python assignment rule
  go_type,            // a Go type declaration or type spec: decided by the declared type
};
std::string_view kind_text(Kind kind);

// Which reference family a node type belongs to. Besides the call nodes proper, three shapes are
// calls the grammars do not mark as such: a decorator (a call of the decorator), a Go conversion to
// an instantiated generic (`f[T](x)`, which the grammar cannot tell from a generic function's call)
// and a Rust macro's token tree, whose calls are only a sequence of tokens. A supertype clause names
// what a type extends or implements; a plain name may be a function handed on as a value.
enum class RefClass : std::uint8_t {
  none,
  call,
  import,
  type_ref,
  method_ref,
  yaml_alias,
  decorator,
  conversion,
  token_tree,
  supertypes,
  plain_name,
  string_literal
};

// Where a member access that is not called stands as a value handed on (an argument, an entry of
// a collection, what an assignment stores, what a function returns): there it may name a method
// passed as a callback. Anywhere else (the object of a further access, an operand, a condition, an
// assignment's target) it only reads an attribute. A bare name is a value in a few more places: a
// parameter's default, an operand of a fallback (`cb ?? fallback`, `cb or fallback`), a subscript's
// element (`Union[A, B]`) and a written type; a member access there is mostly a field read.
enum class ValueSlot : std::uint8_t {
  none,
  any_child,
  right_field,
  value_field,
  names_any_child,
  names_value_field
};

// Node types whose presence above a node the walk tracks.
enum NodeFlag : std::uint8_t {
  kPythonFunction = 1,    // "function_definition"
  kPythonClass = 2,       // "class_definition"
  kExportStatement = 4,   // "export_statement"
  kExportScope = 8,       // "program" or "module": the export test stops there
  kAttribute = 16,        // a Rust attribute: its token tree holds no calls
  kMacroInvocation = 32,  // "macro_invocation"
  kItemContainer = 64,    // "source_file" or "declaration_list": where Rust items stand
  kFunctionScope = 128,   // a function, method, lambda or closure: its parameters hide outer names
};

// Per-grammar lookups by node symbol (ts_node_symbol), and the field ids the rules use (0 when
// the grammar has no such field).
struct NodeTables {
  std::vector<Kind> kinds;
  std::vector<RefClass> refs;
  std::vector<std::uint8_t> flags;
  std::vector<ValueSlot> value_slots;
  // Python, JavaScript, TypeScript, Go and Rust: whether a node of the type may declare a name in
  // its function. Empty for the other languages, whose functions declare nothing these rules read.
  std::vector<bool> declares;
  // Whether a node of the type has no kind, no reference family and no flag: no rule reads it for
  // itself.
  std::vector<bool> inert;

  TSFieldId f_arguments = 0;
  TSFieldId f_attribute = 0;
  TSFieldId f_block = 0;
  TSFieldId f_body = 0;
  TSFieldId f_constructor = 0;
  TSFieldId f_declarator = 0;
  TSFieldId f_definition = 0;
  TSFieldId f_expression = 0;
  TSFieldId f_field = 0;
  TSFieldId f_left = 0;
  TSFieldId f_function = 0;
  TSFieldId f_index = 0;
  TSFieldId f_method = 0;
  TSFieldId f_module_name = 0;
  TSFieldId f_name = 0;
  TSFieldId f_object = 0;
  TSFieldId f_operand = 0;
  TSFieldId f_operator = 0;
  TSFieldId f_package = 0;
  TSFieldId f_parameter = 0;
  TSFieldId f_parameters = 0;
  TSFieldId f_path = 0;
  TSFieldId f_property = 0;
  TSFieldId f_receiver = 0;
  TSFieldId f_result = 0;
  TSFieldId f_return_type = 0;
  TSFieldId f_right = 0;
  TSFieldId f_scope = 0;
  TSFieldId f_superclasses = 0;
  TSFieldId f_trait = 0;
  TSFieldId f_pattern = 0;
  TSFieldId f_alias = 0;
  TSFieldId f_type = 0;
  TSFieldId f_value = 0;

  Kind kind_of(TSNode node) const { return lookup(kinds, node, Kind::none); }
  RefClass ref_of(TSNode node) const { return lookup(refs, node, RefClass::none); }
  std::uint8_t flags_of(TSNode node) const { return lookup(flags, node, std::uint8_t{0}); }
  ValueSlot value_slot_of(TSNode node) const { return lookup(value_slots, node, ValueSlot::none); }
  bool is_inert(TSNode node) const {
    const TSSymbol symbol = ts_node_symbol(node);
    return symbol < inert.size() && inert[symbol];
  }
  bool may_declare(TSNode node) const {
    const TSSymbol symbol = ts_node_symbol(node);
    return declares.empty() || (symbol < declares.size() && declares[symbol]);
  }

 private:
  template <typename T>
  static T lookup(const std::vector<T>& table, TSNode node, T none) {
    const TSSymbol symbol = ts_node_symbol(node);
    return symbol < table.size() ? table[symbol] : none;
  }
};

std::shared_ptr<const NodeTables> build_node_tables(const TSLanguage* grammar, Lang lang);

// How the SQL grammar names the statements of the shared node-type table.
struct SqlStatementName {
  std::string_view table_type;                   // the name the shared table uses
  std::optional<std::string_view> grammar_type;  // this grammar's name, nullopt when it has none
  bool named_by_object_reference;                // the name sits in an object_reference child
};
const std::vector<SqlStatementName>& sql_statement_names();

// The names a Python module's or class's body assigns (`Base = Model`), each with the assignments
// in the order the body writes them: (the assignment's first byte, the value assigned). Made once per
// body and file, however many of its classes name a base.
using AssignedNames = std::unordered_map<std::string_view, std::vector<std::pair<std::uint32_t, TSNode>>>;
using PythonAssignments = std::unordered_map<const void*, AssignedNames>;

// Everything one file's extraction reads.
struct Context {
  std::string_view bytes;  // what the tree was parsed from; node byte offsets index these
  bool bytes_are_utf8;     // then node texts need no check of their own
  std::string_view text;   // the file's text; signatures read its lines
  std::string_view language;
  Lang lang;
  const NodeTables& tables;
  RubyVisibilityCache& ruby_cache;
  // The parser the tree came from, for the second parses of Rust macro token trees that hold items;
  // null where no second parse may be made.
  TSParser* parser = nullptr;
  // What the file's Python bodies assign, read as the bases of its classes ask; null: read every time.
  PythonAssignments* python_assignments = nullptr;
};

// --- node helpers ---------------------------------------------------------------------------------

inline std::string_view type_of(TSNode node) {
  return ts_node_type(node);
}
inline bool has_type(TSNode node, std::string_view type) {
  return type_of(node) == type;
}

// The node's bytes (no check); empty for a null node.
std::string_view raw_bytes(const Context& ctx, TSNode node);
// _node_text over the context's bytes: nullopt when the node spans no bytes; throws
// utils::ValueError for bytes that are not valid UTF-8.
std::optional<std::string_view> node_text(const Context& ctx, TSNode node);
// node_text with an absent text read as the empty text.
std::string_view node_text_or_empty(const Context& ctx, TSNode node);
TSNode field_child(TSNode node, TSFieldId field);

// Direct children in order, named and anonymous alike: `for (ChildCursor c(node); c.next();)`. A
// null node has none.
class ChildCursor {
 public:
  explicit ChildCursor(TSNode parent)
      : cursor_(ts_tree_cursor_new(parent)), empty_(ts_node_is_null(parent)) {}
  ~ChildCursor() { ts_tree_cursor_delete(&cursor_); }
  ChildCursor(const ChildCursor&) = delete;
  ChildCursor& operator=(const ChildCursor&) = delete;

  bool next() {
    if (empty_) return false;
    started_ ? valid_ = ts_tree_cursor_goto_next_sibling(&cursor_)
             : valid_ = ts_tree_cursor_goto_first_child(&cursor_);
    started_ = true;
    return valid_;
  }
  TSNode node() const { return ts_tree_cursor_current_node(&cursor_); }
  TSFieldId field() const { return ts_tree_cursor_current_field_id(&cursor_); }

 private:
  TSTreeCursor cursor_;
  bool empty_;
  bool started_ = false;
  bool valid_ = false;
};

// Visits `root` and the named nodes below it in pre-order (a node before its children, children in
// order) with one tree cursor, so a subtree costs no allocation per node: `visit(node)` says whether
// to go on below `node`. Stops after `max_nodes` nodes; false when it stopped before the end.
template <typename Visit>
bool visit_named_below(TSNode root, int max_nodes, Visit&& visit) {
  if (ts_node_is_null(root)) return true;
  struct OwnedCursor {
    TSTreeCursor cursor;
    ~OwnedCursor() { ts_tree_cursor_delete(&cursor); }
  } owned{ts_tree_cursor_new(root)};
  TSTreeCursor* cursor = &owned.cursor;
  int seen = 1;
  bool descend = visit(root);
  for (;;) {
    bool moved = descend && ts_tree_cursor_goto_first_child(cursor);
    while (!moved) {
      if (ts_tree_cursor_goto_next_sibling(cursor)) {
        moved = true;
      } else if (!ts_tree_cursor_goto_parent(cursor)) {
        return true;
      }
    }
    const TSNode node = ts_tree_cursor_current_node(cursor);
    descend = false;
    if (!ts_node_is_named(node)) continue;
    if (++seen > max_nodes) return false;
    descend = visit(node);
  }
}

// The first direct child of one of the given types, or a null node.
TSNode first_child_of_type(TSNode node, std::initializer_list<std::string_view> types);

// --- what a node's place in the tree tells the rules ---------------------------------------------

enum class PythonScope : std::uint8_t { module, function, class_body };

struct Surroundings {
  TSNode parent;             // null at the root
  bool under_export;         // an export statement encloses the node below the nearest program/module
  PythonScope python_scope;  // the nearest enclosing function or class definition
  // The parent's children and the node's index among them, for the comment walks.
  const std::vector<TSNode>* siblings;
  std::size_t index;
  // For the first statement of a Ruby body: the children of the body's own parent and the body's
  // index among them. The Ruby grammar puts the comments above a body's first statement before
  // the body node, so the comment walk goes on there.
  const std::vector<TSNode>* outer_siblings = nullptr;
  std::size_t outer_index = 0;
};

// --- extraction families ------------------------------------------------------------------------

// Symbol kinds and names.
Kind python_assignment_kind(const Context& ctx, TSNode node, const Surroundings& where);
Kind go_type_kind(const Context& ctx, TSNode node);
// The type a Go method's receiver names, pointers and type arguments taken off.
std::optional<std::string> go_receiver_type(const Context& ctx, TSNode method);
std::optional<std::string> get_symbol_name(const Context& ctx, TSNode node, TSNode parent);
std::optional<std::string> get_yaml_alias_name(const Context& ctx, TSNode node);

// Paths, signatures and body digests.
// The path as a normalised path value writes it: repeated separators and "." components drop out,
// ".." stays, and a path of nothing else is ".".
std::string normalise_path(std::string_view path);
class LineIndex {
 public:
  explicit LineIndex(std::string_view text);
  std::optional<std::string_view> line(std::uint32_t row) const;

 private:
  std::string_view text_;
  std::vector<std::size_t> starts_;
};
std::optional<std::string> get_signature(const LineIndex& lines, TSNode node);
std::optional<std::string> extract_body_digest(std::string_view bytes, TSNode node);
bool body_digest_line_matches(std::string_view line);

// Export flags.
bool is_exported(const Context& ctx, TSNode node, const Surroundings& where);

// Docstrings.
std::optional<std::string> extract_docstring(const Context& ctx, TSNode node, const Surroundings& where);

// References and imports.
// A called name and the path of plain names it is reached through, as the source writes it
// (`a.b` of `a.b.f()`, `Type` of `Type::<T>::new()`); the path is empty for a bare name and for a
// callee reached through anything else (a call, an index, a literal).
struct QualifiedName {
  std::optional<std::string_view> name;
  std::string qualifier;
  // The callee is a name alone, reached through no receiver at all (`f()`, not `a().f()`).
  bool bare = false;
  // The callee is a member reached through a value or a module written before it (`x.f()`,
  // `a().f()`, `"s".f()`, `pkg.f()`), not through a path of types or namespaces (`T::f()`), and that
  // value's node.
  bool through_receiver = false;
  TSNode receiver{};
};
QualifiedName get_call_name(const Context& ctx, TSNode node);
QualifiedName get_attribute_name(const Context& ctx, TSNode node);
std::optional<std::string_view> get_type_name(const Context& ctx, TSNode node);
QualifiedName get_decorator_name(const Context& ctx, TSNode node);
QualifiedName get_conversion_name(const Context& ctx, TSNode node);
// One supertype a clause names: the node whose text is its name, and the nodes between the clause's
// entry and that name (a generic, qualified or pointer type), which give no reference of their own.
// A Python base written as a name the file binds to another (`Base = Model`) is named by that other
// name, while `written` stays the node in the clause, whose line makes the reference.
struct Supertype {
  TSNode name;
  std::vector<TSNode> through;
  std::string_view kind;  // "extends" or "implements"
  TSNode written{};       // null: `name` itself is in the clause
  std::string qualifier;  // the path written before the name (`orm` of `orm.Base`, `fmt` of `fmt::Display`)
};
// The supertypes of a supertype clause (a Python class's bases, an extends or implements clause, a
// base list, a Go embedded field or interface element, a Rust trait implementation), in order.
std::vector<Supertype> get_supertypes(const Context& ctx, TSNode node);
// The type the rules tell for a value: the type's path as written, without pointers, references or
// type arguments ("Renderer", "text.Reader", "ast::Ast"), and for an array whose elements' type is
// written (TypeScript's `T[]`, `Array<T>`) that type's path. An empty path is a type the rules
// cannot tell.
struct ValueType {
  std::string path;
  std::string element{};

  bool operator==(const ValueType&) const = default;
};

// One way code gives a name (a local, a field, a function's result) its value: a type written for
// it, or a value whose type becomes the name's, told only when the name's type is first asked.
struct Declaration {
  ValueType written{};  // when `value` is null
  TSNode value{};
  // The function `value` is read in (its names, its instance); null for a local, which is read in
  // the functions around the name's own.
  TSNode scope{};
  // Go's `a, err := f()`: the name takes the call's result at this place; -1 for the value itself.
  std::int8_t result = -1;
  // The name takes an element of the array `value` is (a callback's parameter, `for (x of xs)`).
  bool element = false;
  // `value` stands outside the function that declares the name: a callback's array.
  bool outside = false;
};

// Every declaration code makes of one name, and the one type they agree on once read.
struct DeclaredName {
  std::vector<Declaration> declarations;
  // A declaration of a type the rules cannot tell (a loop variable, a pattern, `x: Dict[K, V]`):
  // the name has no type, whatever the others say.
  bool untyped = false;
  // A type is written for the name where its language holds every value to it (a class's field
  // annotation): the declarations are then the written ones alone.
  bool settled = false;
  enum class State : std::uint8_t { unread, reading, read };
  State state = State::unread;
  ValueType told{};
  // The first byte of the function's text where a declaration of the name holds: the end of the
  // name for a parameter, the end of the whole statement for a Rust `let`, whose value still sees
  // what the name meant before (`let task = task();`).
  std::uint32_t bound_from = UINT32_MAX;
};

// A function of more nodes than this is not read for its declarations: no name of it gets a type.
inline constexpr int kMaxFunctionNodes = 1 << 17;
// The names a function's own code declares (its parameters, a Go receiver, its local variables, not
// those of the functions inside it), each with its declarations.
using DeclaredTypes = std::unordered_map<std::string_view, DeclaredName>;
void collect_declared_types(const Context& ctx, TSNode function, DeclaredTypes& out);
// collect_declared_types fed by a walk that passes the function's nodes anyway, so that they are not
// walked a second time: the function's node at the start, then in pre-order every named node below
// it but those of the functions inside it, each of whose own node is passed over with pass_function.
// Fed exactly those nodes, take gives what collect_declared_types gives.
class FunctionDeclarations {
 public:
  FunctionDeclarations(const Context& ctx, TSNode function);
  ~FunctionDeclarations();
  FunctionDeclarations(FunctionDeclarations&&) noexcept;
  FunctionDeclarations& operator=(FunctionDeclarations&&) noexcept;

  // Most nodes declare nothing: they are only counted.
  void read(TSNode node) {
    if (counted() && tables_->may_declare(node)) read_declaring(node);
  }
  void pass_function() { counted(); }
  DeclaredTypes take();

 private:
  // Whether one more node is within the bound on a function's nodes; past it the function declares
  // nothing.
  bool counted() {
    if (!whole_) return false;
    if (++seen_ <= kMaxFunctionNodes) return true;
    give_up();
    return false;
  }
  void read_declaring(TSNode node);
  void give_up();

  struct State;
  std::unique_ptr<State> state_;
  const NodeTables* tables_;
  int seen_ = 1;  // the function's own node
  bool whole_ = true;
};
// The type a written type names (a parameter's, a field's, a function's result): `T`, `pkg.T`,
// `*T`, `&mut T`, `T<A>`, `Optional[T]`, `T | null`, `T[]`; an empty path for any other.
ValueType written_type(const Context& ctx, TSNode type);

// Tells the type of a value from what one file states about it: literals, constructors, the
// declarations of names, the fields of the file's own types and the results of its own functions
// and methods, through chains of these a few steps long. What it reads it keeps for the rest of the
// walk: a function's declarations until the walk leaves it, a type's members and a function's
// result for the whole file. One walk of one tree owns one; not for sharing between threads.
class ValueTypes {
 public:
  // `root` is the root of the file's own tree, whose items are the file's functions and types.
  ValueTypes(const Context& ctx, TSNode root);
  ~ValueTypes();
  ValueTypes(const ValueTypes&) = delete;
  ValueTypes& operator=(const ValueTypes&) = delete;

  // Where a value stands: the functions around it, outermost first, and the type the instance's
  // own keyword (`self`, `this`) names there, empty outside a class or impl.
  struct Place {
    std::span<const TSNode> functions;
    std::string_view instance_type;
  };
  // The type of the value a member call is made through; empty where the code states none, and for
  // the instance itself (`self`, `this`), whose type the index knows.
  std::string receiver_type(TSNode receiver, const Place& place);
  // The type the innermost function declaring `name` gives it.
  std::string name_type(std::string_view name, const Place& place);
  // Whether a function around `place` declares `name` (a parameter, a local, a closure's parameter)
  // before the byte `at` of the file.
  bool bound_before(std::string_view name, const Place& place, std::uint32_t at);
  // The type the instance keyword names inside `owner` (a class, an impl block, a trait); empty for
  // an owner of no name.
  std::string instance_type_of(TSNode owner) const;
  // `function` is left: its declarations are read no more.
  void leave(TSNode function);
  // What collect_declared_types gives for `function`, read by the walk: a function's declarations
  // are then taken from here rather than from a walk of their own. Nodes of the trees the walk
  // reads must outlive this object.
  void collected(TSNode function, DeclaredTypes declared);

 private:
  class Reader;
  std::unique_ptr<Reader> reader_;
};

// The type a Rust `impl Trait for Type` implements the trait for: the node naming Type, or null.
TSNode rust_implementing_type(const Context& ctx, TSNode impl);
// What a token tree inside a Rust macro's tokens is, told by the two tokens before it: the
// arguments of a call (`f(..)`, `a::f(..)`, `a.f(..)`), whose callee `callee` holds; the tokens of a
// nested macro (`vec![..]`, `format!(..)`), whose name `callee` holds but which is no call of it; an
// attribute (`#[..]`, `#![..]`), whose tokens hold no calls; or neither.
enum class TokenTreeRole : std::uint8_t { plain, arguments, macro_arguments, attribute };
struct TokenTreeShape {
  TokenTreeRole role;
  TSNode callee;
};
TokenTreeShape token_tree_shape(const Context& ctx, TSNode tree, TSNode previous, TSNode second);
// The path of plain names that a macro's tokens spell out before a name (`a::b::` before `f`,
// `self.` before `run`, `Type::<T>::` before `new`, the turbofish taken off), fed one token at a
// time in order.
class TokenPath {
 public:
  void feed(const Context& ctx, TSNode token);
  // The path before the last name fed; empty when that name begins no path or follows no name.
  std::string qualifier() const;
  // Whether the last name fed stands alone: no separator before it, so no path and no receiver of
  // any shape (`f` of `f(..)`, not of `a.f(..)`, `x[0].f(..)` or `<T as X>::f(..)`).
  bool bare() const { return qualifier_count_ == 0 && !after_separator_; }
  // Whether the last name fed is a member reached through a value: it came right after a `.`.
  bool after_dot() const { return after_dot_; }

 private:
  enum class State : std::uint8_t { none, name, separator, type_arguments };
  // One name of the path and the separator written before it (none before the first, unless the
  // path begins at the root: `::x`).
  struct Segment {
    std::string_view separator;
    std::string_view name;
  };
  static constexpr std::size_t kMaxSegments = 32;
  State state_ = State::none;
  std::string_view separator_;
  std::string_view last_type_;
  int angle_depth_ = 0;
  std::array<Segment, kMaxSegments> segments_{};
  std::size_t count_ = 0;            // the names of the path so far, the last one included
  std::size_t qualifier_count_ = 0;  // how many of them come before the last name
  bool after_separator_ = false;     // the last name came right after a `.` or a `::`
  bool after_dot_ = false;           // the last name came right after a `.`
};
std::vector<std::string> get_import_names(const Context& ctx, TSNode node);
std::vector<std::string> get_import_modules(const Context& ctx, TSNode node);
// A module an import statement names, and the name the file uses for the whole module when it gives
// one (a Go package renamed, `import * as ns`, a default import); empty otherwise.
struct ImportModule {
  std::string path;
  std::string name;
};
// The module paths of any language's import statement, with those names.
std::vector<ImportModule> get_import_module_bindings(const Context& ctx, TSNode node);

// Rust items written inside a macro invocation that stands where an item may stand
// (`cfg_rt! { pub fn spawn() {} }`): the token tree parsed a second time, on its own, as items.
// The second tree's nodes carry the offsets and points of the file, so everything read off them is
// read as if the items were written in the file itself.
struct TreeDeleter {
  void operator()(TSTree* tree) const noexcept { ts_tree_delete(tree); }
};
using ByteSpan = std::pair<std::uint32_t, std::uint32_t>;  // [start, end) in the file's bytes
struct MacroItems {
  std::unique_ptr<TSTree, TreeDeleter> tree;
  TSNode root{};
  // The root's children that parsed as items (comments and attributes included), in order.
  std::vector<ByteSpan> items;
  // Every child of the root parsed as an item, so no token of the tree is left to a token scan.
  bool complete = false;
};
// nullopt when the tree holds nothing that parses as an item; its tokens are then read as before.
std::optional<MacroItems> parse_macro_items(const Context& ctx, TSNode token_tree);

// The whole walk over one tree: symbols (with the texts of refused ones) and references.
struct Extraction {
  std::vector<models::Symbol> symbols;
  std::vector<std::string> errors;
  std::vector<ReferenceInfo> references;
};
Extraction extract_file(const Context& ctx, TSNode root, const std::string& fqn_prefix, std::int64_t file_id);

}  // namespace halvet_mordane::engines::treesitter_detail
