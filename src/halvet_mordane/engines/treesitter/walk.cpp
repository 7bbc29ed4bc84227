// The walk over one syntax tree. Symbols and references are both collected in pre-order (a node
// before its children, children in tree order), so one pass of a tree cursor serves the two: the
// symbol side stops below a repeated declaration, the reference side never stops. The walk keeps
// its own stack of the nodes above the current one, so a deeply nested file costs memory, never
// the thread's stack, and what the rules ask of a node's ancestors is read off that stack.

#include <algorithm>
#include <array>
#include <deque>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "halvet_mordane/engines/treesitter/internal.h"
#include "halvet_mordane/models/edge.h"
#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::engines::treesitter_detail {
namespace {

struct Frame {
  TSNode node;
  int child_fqn;             // qualified name of the node's children's parent: index into fqns_, -1 = file
  bool symbols_off;          // inside a repeated declaration: nothing below becomes a symbol
  bool under_export;         // an export statement encloses the node's children
  PythonScope python_scope;  // the innermost function or class around the node's children
  std::uint32_t children_seen;
  bool in_attribute;  // inside a Rust attribute, whose token trees are arguments, not code
  bool scans_tokens;  // a macro's token tree: its children are read as a sequence of tokens
  // Inside a Rust definition that repeats one before it (an alternative for another configuration):
  // the first line of the one stored, which its references are made by. 0 elsewhere.
  std::int64_t stands_for_line;
};

bool takes_docstring(Kind kind) {
  return kind == Kind::function || kind == Kind::method || kind == Kind::class_kind ||
         kind == Kind::interface || kind == Kind::module;
}

bool takes_body_digest(Kind kind) {
  return kind == Kind::function || kind == Kind::method;
}

// Rust spreads one type over its definition and any number of impl blocks: they share the type's
// qualified name, and the members of each land under it.
bool is_rust_type_part(TSNode node) {
  const std::string_view type = type_of(node);
  return type == "impl_item" || type == "struct_item" || type == "enum_item" || type == "trait_item";
}

// How a symbol holds its qualified name against a later definition of the same name.
enum class Claim : std::uint8_t {
  held,           // the first definition keeps the name
  overload_stub,  // a Python overload stub gives the name to the next definition of it
  rust_impl,      // an impl block stands for its type until the type's own definition comes
  rust_field,     // a Rust field gives the name to a method of its type
};

// `@overload`, `@typing.overload` or any other `@<module>.overload` above a Python function.
bool is_overload_stub(const Context& ctx, TSNode node, TSNode parent) {
  if (ctx.lang != Lang::python || !has_type(node, "function_definition") || ts_node_is_null(parent) ||
      !has_type(parent, "decorated_definition")) {
    return false;
  }
  for (ChildCursor decorator(parent); decorator.next();) {
    if (!has_type(decorator.node(), "decorator")) continue;
    for (ChildCursor part(decorator.node()); part.next();) {
      TSNode name = part.node();
      if (has_type(name, "attribute")) name = field_child(name, ctx.tables.f_attribute);
      if (!ts_node_is_null(name) && has_type(name, "identifier") &&
          node_text_or_empty(ctx, name) == "overload") {
        return true;
      }
    }
  }
  return false;
}

class Walker {
 public:
  Walker(const Context& ctx, const std::string& fqn_prefix, std::int64_t file_id, TSNode root)
      : ctx_(ctx),
        lines_(ctx.text),
        fqn_prefix_(fqn_prefix),
        file_id_(file_id),
        root_(root),
        types_(ctx, root) {}

  Extraction run() {
    names_values_ = functions_are_values(ctx_.lang);
    is_script_ = ctx_.lang == Lang::typescript || ctx_.lang == Lang::tsx;
    walk(root_);
    tell_references();
    keep_plain_names_that_may_be_functions();
    return std::move(out_);
  }

 private:
  // The plain names handed on, in walk order, each with the number of references recorded before it.
  struct PlainUse {
    std::string_view name;  // in the file's bytes
    std::int64_t line;
    std::size_t position;
    // Named by a string as a method (`getattr(obj, "name")`, `"x.name()"`): most such names are
    // another file's methods, which only the index can tell.
    bool by_string = false;
  };
  // What the walk met of the references, in order. The types of receivers are told from the
  // declarations of whole functions, which the walk has read only once it has left them, so the
  // references are made from these steps each time the walk is outside every function again, and at
  // its end, in the walk's order: a type read once is kept for the rest of the file, and what a read
  // tells may depend on what was read before.
  struct Step {
    enum class What : std::uint8_t { reference, call, plain_use, take_back, enter, leave };
    // How a call is looked up: not at all, whether its callee is a local that the functions around
    // it have bound before `at`, the type they declare for its qualifier, or the type of `node`.
    enum class Lookup : std::uint8_t { none, local, name, receiver };
    What what;
    Lookup lookup = Lookup::none;
    ReferenceInfo made{};
    std::uint32_t at = 0;
    TSNode node{};  // a call's receiver; the function entered or left
    std::string instance_type{};
    std::optional<PlainUse> use{};  // a plain name handed on; the class a call is made through
    std::size_t mark = 0;           // take_back: the step whose references on are taken back
    std::size_t kept_before = 0;    // the references kept before the step, once told
  };

  // Visits `root` and everything below it, in pre-order, above whatever the stack holds.
  void walk(TSNode root) {
    struct OwnedCursor {
      TSTreeCursor cursor;
      ~OwnedCursor() { ts_tree_cursor_delete(&cursor); }
    } owned{ts_tree_cursor_new(root)};
    TSTreeCursor& cursor = owned.cursor;
    Seen seen = visit(cursor);
    bool done = false;
    while (!done) {
      if (seen == Seen::descend && ts_tree_cursor_goto_first_child(&cursor)) {
        seen = visit(cursor);
        continue;
      }
      // A leaf passed over has no frame to leave; the nodes above it have.
      bool framed = seen != Seen::passed;
      for (;;) {
        if (framed) leave();
        framed = true;
        if (ts_tree_cursor_goto_next_sibling(&cursor)) {
          seen = visit(cursor);
          break;
        }
        if (!ts_tree_cursor_goto_parent(&cursor)) {
          done = true;
          break;
        }
      }
    }
  }

  // What the walk does below a node it visited: goes on below it, or goes on past it (after
  // leaving its frame, or, for a leaf passed over, without any frame to leave).
  enum class Seen : std::uint8_t { descend, stop, passed };

  Seen visit(const TSTreeCursor& cursor) {
    const TSNode node = ts_tree_cursor_current_node(&cursor);
    Frame frame{node, -1, false, false, PythonScope::module, 0, false, false, 0};
    TSNode parent{};
    if (!frames_.empty()) {
      Frame& above = frames_.back();
      parent = above.node;
      const bool filtered = !filters_.empty() && filters_.back().depth == frames_.size() - 1;
      if (filtered && filtered_out(node)) {
        ++above.children_seen;
        if (above.scans_tokens) token_reads_.back() = TokenRead{};
        frames_.push_back(frame);
        return Seen::stop;
      }
      // Most nodes are punctuation and keywords, which no rule reads but as a token of a macro: they
      // count among their parent's children and need no frame of their own.
      if (!filtered && !ts_node_is_named(node) && ctx_.tables.is_inert(node) &&
          ts_node_child_count(node) == 0) {
        ++above.children_seen;
        if (above.scans_tokens) {
          frame.in_attribute = above.in_attribute;
          frame.python_scope = above.python_scope;
          frame.stands_for_line = above.stands_for_line;
          read_token(node, frame);
        }
        return Seen::passed;
      }
      frame.child_fqn = above.child_fqn;
      frame.symbols_off = above.symbols_off;
      frame.under_export = above.under_export;
      frame.python_scope = above.python_scope;
      frame.in_attribute = above.in_attribute;
      frame.stands_for_line = above.stands_for_line;
      const Surroundings where{above.node, above.under_export, above.python_scope, nullptr,
                               above.children_seen++};
      if (!above.symbols_off) extract_symbol(node, where, frame);
      if (above.scans_tokens) read_token(node, frame);
    }

    const std::uint8_t flags = ctx_.tables.flags_of(node);
    if (flags & kExportStatement) frame.under_export = true;
    if (flags & kExportScope) frame.under_export = false;
    // `declare global { interface X {..} }` adds to a declaration every file sees: what it holds is
    // no more the file's own than an export is.
    if (is_script_ && has_type(node, "ambient_declaration") &&
        !ts_node_is_null(first_child_of_type(node, {"global"})))
      frame.under_export = true;
    if (flags & kPythonFunction) frame.python_scope = PythonScope::function;
    if (flags & kPythonClass) frame.python_scope = PythonScope::class_body;
    if (flags & kAttribute) frame.in_attribute = true;
    if ((flags & kAttribute) && ctx_.lang == Lang::rust) record_harness_entry(node);
    const bool named = ts_node_is_named(node);
    if (!scopes_.empty()) read_declarations(node, parent, named, flags);
    if (flags & kFunctionScope) {
      scopes_.push_back({frames_.size(), node, false, {}});
      // Only the languages whose declarations are read have declaring node types.
      if (named && !ctx_.tables.declares.empty()) scopes_.back().declarations.emplace(ctx_, node);
      scope_nodes_.push_back(node);
      steps_.push_back({Step::What::enter});
      steps_.back().node = node;
    }
    collect_references(node, parent, cursor, frame);
    if (!pending_items_.empty() && ts_node_eq(node, pending_items_.back().tree))
      return take_pending(frame) ? Seen::descend : Seen::stop;
    frames_.push_back(frame);
    if (frame.scans_tokens) token_reads_.emplace_back();
    if ((flags & kMacroInvocation) && ctx_.lang == Lang::rust && stands_in_item_position(parent)) {
      walk_macro_items(node);
    }
    return Seen::descend;
  }

  void leave() {
    if (!filters_.empty() && filters_.back().depth == frames_.size() - 1) filters_.pop_back();
    if (frames_.back().scans_tokens) token_reads_.pop_back();
    if (!scopes_.empty() && scopes_.back().depth + 1 == frames_.size()) {
      Scope& left = scopes_.back();
      if (left.declarations && left.complete) types_.collected(left.node, left.declarations->take());
      steps_.push_back({Step::What::leave});
      steps_.back().node = left.node;
      scopes_.pop_back();
      scope_nodes_.pop_back();
      // Outside every function, all that the steps so far ask of declarations is there to read.
      if (scopes_.empty() && no_call_awaits_its_arrow()) tell_references();
    }
    frames_.pop_back();
  }

  // Whether no call among a macro's tokens waits to be taken back by a `=>` after it: its step's
  // mark counts from the steps not yet told.
  bool no_call_awaits_its_arrow() const {
    return std::none_of(token_reads_.begin(), token_reads_.end(),
                        [](const TokenRead& read) { return read.arguments_mark.has_value(); });
  }

  // --- items inside item-position macros --------------------------------------------------------

  // Direct children of one node on the stack that the walk passes over: the tokens of a macro's
  // tree that its second parse read as items (`inside`), or the children of that second parse's
  // root that are no items (`!inside`).
  struct ChildFilter {
    std::size_t depth;
    std::vector<ByteSpan> spans;
    bool skip_inside;
    std::size_t next = 0;  // the children come in order, so the spans are passed once
  };

  bool filtered_out(TSNode child) {
    ChildFilter& filter = filters_.back();
    const std::uint32_t start = ts_node_start_byte(child);
    while (filter.next < filter.spans.size() && filter.spans[filter.next].second <= start) ++filter.next;
    const bool inside = filter.next < filter.spans.size() && filter.spans[filter.next].first <= start &&
                        ts_node_end_byte(child) <= filter.spans[filter.next].second;
    return inside == filter.skip_inside;
  }

  // A macro whose parent holds items (a file, a module's or an impl's or a trait's body, a second
  // parse's root), directly or through the statement that ends it with a semicolon.
  bool stands_in_item_position(TSNode parent) const {
    if (ts_node_is_null(parent) || ctx_.parser == nullptr || macro_depth_ >= kMaxMacroDepth) return false;
    if (ctx_.tables.flags_of(parent) & kItemContainer) return true;
    if (!has_type(parent, "expression_statement") || frames_.size() < 3) return false;
    return (ctx_.tables.flags_of(frames_[frames_.size() - 3].node) & kItemContainer) != 0;
  }

  // The macro's frame is on top of the stack. Its items are walked here, under the macro's scope;
  // its token tree, reached next, is then passed over or read only where no item stood.
  void walk_macro_items(TSNode macro) {
    const std::uint32_t children = ts_node_child_count(macro);
    if (children == 0) return;
    const TSNode tree = ts_node_child(macro, children - 1);
    if (!has_type(tree, "token_tree")) return;
    auto parsed = parse_macro_items(ctx_, tree);
    if (!parsed) return;

    // The functions around the macro hold its tokens, not the items walked here: what they declare
    // is read by a walk of their own.
    for (Scope& scope : scopes_) scope.complete = false;
    const std::size_t macro_depth = frames_.size() - 1;
    std::size_t container = macro_depth - 1;
    if (!(ctx_.tables.flags_of(frames_[container].node) & kItemContainer)) --container;  // the statement
    const std::uint32_t seen = frames_[macro_depth].children_seen;
    ++macro_depth_;
    item_roots_.push_back({macro_depth + 1, container});
    filters_.push_back(ChildFilter{macro_depth + 1, parsed->items, false});
    walk(parsed->root);
    item_roots_.pop_back();
    --macro_depth_;
    frames_[macro_depth].children_seen = seen;
    // The lists cached for the second tree's nodes go with it.
    for (std::size_t depth = macro_depth + 1; depth < sibling_owners_.size(); ++depth) {
      sibling_owners_[depth] = {nullptr, 0};
    }
    pending_items_.push_back(PendingTree{tree, parsed->complete, std::move(parsed->items)});
    // The references are made once the walk is over, some from nodes of this tree.
    second_trees_.push_back(std::move(parsed->tree));
  }

  // --- declarations -----------------------------------------------------------------------------

  // The node, met inside a function, as the function's declarations read it: a named node of its
  // own, or the node of a function inside it. That reading passes over whatever an anonymous node
  // holds, where the walk goes on.
  void read_declarations(TSNode node, TSNode parent, bool named, std::uint8_t flags) {
    if (!named) return;
    if (!ts_node_is_named(parent)) {
      for (Scope& scope : scopes_) scope.complete = false;
      return;
    }
    std::optional<FunctionDeclarations>& innermost = scopes_.back().declarations;
    if (!innermost) return;
    if (flags & kFunctionScope) {
      innermost->pass_function();
    } else {
      innermost->read(node);
    }
  }

  // The token tree of a macro whose items were walked: its tokens gave their references there.
  bool take_pending(Frame& frame) {
    PendingTree pending = std::move(pending_items_.back());
    pending_items_.pop_back();
    if (pending.complete) frame.scans_tokens = false;
    frames_.push_back(frame);
    if (frame.scans_tokens) {
      token_reads_.emplace_back();
      filters_.push_back(ChildFilter{frames_.size() - 1, std::move(pending.spans), true});
    }
    return !pending.complete;
  }

  // The frame that holds the items at `depth`, seen through the roots of second parses.
  std::size_t item_container(std::size_t depth) const {
    for (auto it = item_roots_.rbegin(); it != item_roots_.rend(); ++it) {
      if (it->depth == depth) depth = it->container;
    }
    return depth;
  }

  // --- symbols --------------------------------------------------------------------------------

  void extract_symbol(TSNode node, Surroundings where, Frame& frame) {
    Kind kind = ctx_.tables.kind_of(node);
    if (kind == Kind::python_assignment) kind = python_assignment_kind(ctx_, node, where);
    if (kind == Kind::go_type) kind = go_type_kind(ctx_, node);
    if (kind == Kind::none) return;
    const auto name = get_symbol_name(ctx_, node, where.parent);
    if (!name) return;

    const bool impl_block = ctx_.lang == Lang::rust && has_type(node, "impl_item");
    const TSNode method_impl = rust_impl_of_method(node, where.parent);
    const std::string parent = parent_fqn(node, frame);
    std::string fqn = parent + "." + *name;
    int index = -1;
    models::Symbol* replaced = nullptr;  // the symbol of a definition that gave way to this one
    if (const auto seen = seen_fqns_.find(fqn); seen != seen_fqns_.end()) {
      const int taken = seen->second;
      const Claim claim = claims_[taken];
      if (ctx_.lang == Lang::rust && is_rust_type_part(node) && (impl_block || claim == Claim::rust_impl)) {
        frame.child_fqn = taken;
        if (impl_block) return;
        index = taken;  // the type's own definition, after an impl block that stood for it
      } else if (claim == Claim::overload_stub ||
                 (claim == Claim::rust_field && !ts_node_is_null(method_impl))) {
        index = taken;
      } else if (!ts_node_is_null(method_impl)) {
        fqn = method_of_another_impl(parent, method_impl, *name);
      } else if (ctx_.lang == Lang::rust && has_type(node, "mod_item")) {
        // `#[cfg(unix)] mod sys { .. }` beside `#[cfg(windows)] mod sys { .. }`: one module, whose
        // items are those of every alternative.
        frame.child_fqn = taken;
        if (const models::Symbol* first = symbol_made_for(fqns_[taken]))
          frame.stands_for_line = first->start_line();
        return;
      } else {
        frame.symbols_off = true;
        if (ctx_.lang == Lang::rust) {
          if (const models::Symbol* first = symbol_made_for(fqns_[taken]))
            frame.stands_for_line = first->start_line();
        }
        return;
      }
    }
    if (index >= 0) {
      replaced = symbol_made_for(fqns_[index]);
      fqn = fqns_[index];
    } else {
      index = static_cast<int>(fqns_.size());
      const std::string& stored = fqns_.emplace_back(fqn);
      seen_fqns_.emplace(stored, index);
      claims_.push_back(Claim::held);
    }
    frame.child_fqn = index;
    frame.stands_for_line = 0;  // a definition of its own makes its references
    claims_[index] = claim_of(node, where.parent, impl_block);
    // A stub's body is a placeholder; what it declares would stand in the implementation's way.
    if (claims_[index] == Claim::overload_stub) frame.symbols_off = true;

    const std::int64_t start_line = ts_node_start_point(node).row + std::int64_t{1};
    const std::int64_t end_line = ts_node_end_point(node).row + std::int64_t{1};
    auto signature = get_signature(lines_, node);
    const bool exported = is_exported(ctx_, node, where);
    std::optional<std::string> docstring;
    if (takes_docstring(kind)) {
      where.siblings = &siblings_of(frames_.size() - 1);
      if (ctx_.lang == Lang::ruby && where.index == 0 && frames_.size() >= 2 &&
          has_type(where.parent, "body_statement")) {
        where.outer_siblings = &siblings_of(frames_.size() - 2);
        where.outer_index = frames_[frames_.size() - 2].children_seen - 1;
      }
      docstring = extract_docstring(ctx_, node, where);
    }
    std::optional<std::string> body_digest;
    if (takes_body_digest(kind)) body_digest = extract_body_digest(ctx_.bytes, node);
    try {
      models::Symbol symbol(std::nullopt, file_id_, *name, std::string(kind_text(kind)), std::move(fqn),
                            start_line, end_line, std::move(signature), exported, std::move(docstring),
                            std::move(body_digest));
      // The new definition takes the place of the one that gave way, so a symbol still comes before
      // the symbols under its name.
      if (replaced != nullptr) {
        *replaced = std::move(symbol);
      } else {
        out_.symbols.push_back(std::move(symbol));
      }
    } catch (const std::invalid_argument& error) {
      out_.errors.push_back("Invalid symbol " + fqns_[index] + ": " + error.what());
    }
  }

  std::string parent_fqn(TSNode node, const Frame& frame) const {
    std::string parent = frame.child_fqn < 0 ? fqn_prefix_ : fqns_[frame.child_fqn];
    // A Go method belongs to its receiver's type, wherever in the package the type is declared.
    if (ctx_.lang == Lang::go && has_type(node, "method_declaration")) {
      if (const auto receiver = go_receiver_type(ctx_, node)) parent += "." + *receiver;
    }
    return parent;
  }

  // The impl block of a Rust method, or a null node when `node` is no method of one.
  TSNode rust_impl_of_method(TSNode node, TSNode parent) const {
    if (ctx_.lang != Lang::rust || !has_type(node, "function_item") || ts_node_is_null(parent) ||
        frames_.empty()) {
      return TSNode{};
    }
    // A method written inside an item-position macro belongs to the impl block around the macro.
    const std::size_t body = item_roots_.empty() ? frames_.size() - 1 : item_container(frames_.size() - 1);
    if (body == 0 || !has_type(frames_[body].node, "declaration_list")) return TSNode{};
    const TSNode block = frames_[body - 1].node;
    return has_type(block, "impl_item") ? block : TSNode{};
  }

  // Impl blocks of one type may each have a method of one name (a trait implemented for several
  // type arguments, an inherent block per instance): a later one is told apart by its block's trait,
  // or by the implemented type when the block has no trait.
  std::string method_of_another_impl(const std::string& parent, TSNode impl, const std::string& name) const {
    TSNode header = field_child(impl, ctx_.tables.f_trait);
    if (ts_node_is_null(header)) header = field_child(impl, ctx_.tables.f_type);
    const std::string qualifier =
        utils::text::join(utils::text::split(node_text_or_empty(ctx_, header)), " ");
    std::string fqn = parent + "." + qualifier + "." + name;
    for (int n = 2; seen_fqns_.contains(fqn); ++n) {
      fqn = parent + "." + qualifier + "#" + std::to_string(n) + "." + name;
    }
    return fqn;
  }

  Claim claim_of(TSNode node, TSNode parent, bool impl_block) const {
    if (impl_block) return Claim::rust_impl;
    if (ctx_.lang == Lang::rust && has_type(node, "field_declaration")) return Claim::rust_field;
    if (is_overload_stub(ctx_, node, parent)) return Claim::overload_stub;
    return Claim::held;
  }

  // The symbol made under `fqn`, or null when the record refused it.
  models::Symbol* symbol_made_for(const std::string& fqn) {
    auto& symbols = out_.symbols;
    const auto made = std::find_if(symbols.rbegin(), symbols.rend(),
                                   [&fqn](const models::Symbol& symbol) { return symbol.fqn() == fqn; });
    return made == symbols.rend() ? nullptr : &*made;
  }

  // The children of the node at `depth` of the stack, collected once however many of them ask.
  const std::vector<TSNode>& siblings_of(std::size_t depth) {
    if (sibling_lists_.size() <= depth) {
      sibling_lists_.resize(depth + 1);
      sibling_owners_.resize(depth + 1, {nullptr, 0});
    }
    const TSNode parent = frames_[depth].node;
    if (sibling_owners_[depth] != std::make_pair(parent.id, ts_node_start_byte(parent))) {
      sibling_owners_[depth] = {parent.id, ts_node_start_byte(parent)};
      std::vector<TSNode>& list = sibling_lists_[depth];
      list.clear();
      for (ChildCursor child(parent); child.next();) list.push_back(child.node());
    }
    return sibling_lists_[depth];
  }

  // --- references -----------------------------------------------------------------------------

  void collect_references(TSNode node, TSNode parent, const TSTreeCursor& cursor, Frame& frame) {
    const RefClass family = ctx_.tables.ref_of(node);
    if (family == RefClass::none) return;
    // A supertype's name was recorded by its clause, as what the type extends or implements.
    if (!claimed_.empty() && take_claim(node)) return;
    switch (family) {
      case RefClass::none:
        return;
      case RefClass::call:
        record_call(get_call_name(ctx_, node), node, frame);
        return;
      case RefClass::import: {
        std::vector<ImportModule> modules = get_import_module_bindings(ctx_, node);
        if (modules.empty() && has_type(node, "export_statement")) return;
        const std::int64_t line = line_of(node);
        for (const auto& name : get_import_names(ctx_, node)) record(name, line, "import");
        const int inline_modules = ctx_.lang == Lang::rust ? inline_modules_around() : 0;
        for (auto& module : modules) {
          if (inline_modules > 0) module.path = from_the_files_module(module.path, inline_modules);
          record(module.path, line, IMPORT_MODULE_KIND, std::move(module.name));
        }
        return;
      }
      case RefClass::type_ref:
        record_named(get_type_name(ctx_, node), node, "type");
        return;
      case RefClass::yaml_alias:
        if (ctx_.lang == Lang::yaml) {
          const auto name = get_yaml_alias_name(ctx_, node);
          if (name && !name->empty()) record(*name, line_of(node), "call");
        }
        return;
      case RefClass::method_ref:
        // A member access that is called is named by its call; one that is not names a method only
        // where it is handed on as a value, and handing a method on is no call of it.
        if (is_value_handed_on(parent, cursor, false))
          record_named(get_attribute_name(ctx_, node), node, models::EdgeKind::kUses);
        return;
      case RefClass::plain_name:
        if (names_values_ && is_value_handed_on(parent, cursor, true) && !names_the_slot(cursor)) {
          record_plain_name(node);
        } else if (ctx_.lang == Lang::rust && is_generic_value(parent)) {
          record_plain_name(node);
        }
        return;
      case RefClass::string_literal:
        // A bare string statement is a docstring, whose examples call nothing.
        if (ctx_.lang != Lang::python || ts_node_is_null(parent) || has_type(parent, "expression_statement"))
          return;
        if (has_type(parent, "type")) {
          record_names_of_written_type(node);
        } else {
          record_names_a_string_calls(node, names_an_attribute(parent));
        }
        return;
      case RefClass::supertypes:
        record_supertypes(node);
        return;
      case RefClass::decorator:
        record_call(get_decorator_name(ctx_, node), node, frame);
        if (ctx_.lang == Lang::python) record_decorated(node, parent);
        return;
      case RefClass::conversion:
        record_call(get_conversion_name(ctx_, node), node, frame);
        return;
      case RefClass::token_tree:
        // The calls among its tokens are found as the walk reaches them (read_token).
        if (!frame.in_attribute) frame.scans_tokens = true;
        return;
    }
  }

  // The Rust modules written inline (`mod tests { .. }`) around the current node.
  int inline_modules_around() const {
    int count = 0;
    for (const Frame& frame : frames_) count += has_type(frame.node, "mod_item") ? 1 : 0;
    return count;
  }

  // A module path of a `use` inside `depth` inline modules, as seen from the module of the file that
  // holds them: the `super`s that lead to a module of the file lead to the file's own (`self`),
  // which is as near as the paths of files go.
  static std::string from_the_files_module(std::string_view path, int depth) {
    constexpr std::string_view kSuper = "super";
    int climbed = 0;
    while (climbed < depth && path.starts_with(kSuper) &&
           (path.size() == kSuper.size() || path.substr(kSuper.size()).starts_with("::"))) {
      path.remove_prefix(std::min(path.size(), kSuper.size() + 2));
      ++climbed;
    }
    if (climbed == 0) return std::string(path);
    return path.empty() ? std::string("self") : "self::" + std::string(path);
  }

  // --- supertypes ---

  void record_supertypes(TSNode clause) {
    const std::vector<Supertype> supertypes = get_supertypes(ctx_, clause);
    if (supertypes.empty()) return;
    // `impl Trait for Type` is made by Type, wherever the file defines it, not by the block.
    std::string source;
    if (ctx_.lang == Lang::rust && has_type(clause, "impl_item")) {
      const TSNode type = rust_implementing_type(ctx_, clause);
      if (ts_node_is_null(type)) return;
      source = std::string(node_text_or_empty(ctx_, type));
      if (source.empty()) return;
    }
    for (const Supertype& supertype : supertypes) {
      // One mention, one reference: the name and the generic or qualified type around it give no
      // "type" (or value) reference of their own.
      const TSNode written = ts_node_is_null(supertype.written) ? supertype.name : supertype.written;
      claim(written);
      for (const TSNode passed : supertype.through) claim(passed);
      const auto name = node_text(ctx_, supertype.name);
      if (name && !name->empty())
        record(*name, supertype_line(clause, written), supertype.kind, supertype.qualifier, source);
    }
  }

  // A Go embedding lies in the body of the type it belongs to, where a field may be a symbol of its
  // own: it is made on the type's own line, as a header's clause is, so that the type is its source.
  std::int64_t supertype_line(TSNode clause, TSNode name) const {
    if (ctx_.lang == Lang::go) {
      TSNode above = ts_node_parent(clause);
      for (int level = 0; level < 4 && !ts_node_is_null(above); ++level, above = ts_node_parent(above)) {
        if (has_type(above, "type_spec")) return line_of(above);
      }
    }
    return line_of(name);
  }

  // Only a node the walk would make a reference of is held: the others are never taken back.
  void claim(TSNode node) {
    if (ctx_.tables.ref_of(node) != RefClass::none) claimed_.emplace_back(node.id, ts_node_start_byte(node));
  }

  bool take_claim(TSNode node) {
    const std::pair<const void*, std::uint32_t> key{node.id, ts_node_start_byte(node)};
    const auto found = std::find(claimed_.begin(), claimed_.end(), key);
    if (found == claimed_.end()) return false;
    claimed_.erase(found);
    return true;
  }

  // --- functions a harness calls ---

  // The last part of the path a Rust attribute starts with: "test" for `#[tokio::test(flavor = ..)]`.
  std::string_view attribute_path_end(TSNode attribute_item) const {
    std::string_view text = raw_bytes(ctx_, attribute_item);
    const std::size_t open = text.find('[');
    if (open == std::string_view::npos) return {};
    text.remove_prefix(open + 1);
    std::size_t end = 0;
    while (end < text.size() && (word_char(text[end]) || text[end] == ':' || text[end] == ' ')) ++end;
    std::string_view path = text.substr(0, end);
    while (!path.empty() && path.back() == ' ') path.remove_suffix(1);
    const std::size_t colon = path.rfind(':');
    return colon == std::string_view::npos ? path : path.substr(colon + 1);
  }

  // `#[test]`, `#[tokio::test]`, `#[bench]` and their kin hand the function below them to a test or
  // bench harness, which calls it: the attribute is a use of the function, made by the item around
  // it, so that no such function counts as unused.
  void record_harness_entry(TSNode attribute_item) {
    if (!has_type(attribute_item, "attribute_item")) return;
    static constexpr std::array<std::string_view, 5> kHarnessAttributes = {"test", "bench", "rstest",
                                                                           "test_case", "quickcheck"};
    const std::string_view last = attribute_path_end(attribute_item);
    if (std::find(kHarnessAttributes.begin(), kHarnessAttributes.end(), last) == kHarnessAttributes.end())
      return;
    TSNode item = ts_node_next_named_sibling(attribute_item);
    while (!ts_node_is_null(item) && (has_type(item, "attribute_item") || has_type(item, "line_comment") ||
                                      has_type(item, "block_comment")))
      item = ts_node_next_named_sibling(item);
    if (ts_node_is_null(item) || !has_type(item, "function_item")) return;
    record_named(node_text(ctx_, field_child(item, ctx_.tables.f_name)), attribute_item,
                 models::EdgeKind::kUses);
  }

  // A Python decorator receives the function below it (`@app.route("/")`, `@pytest.fixture`,
  // `@registry.for_db("x")`, `@property`): it registers or wraps it, and what it returns is reached
  // by the function's name as an attribute as often as by a call. The decorator's line lies outside
  // the function, so the use is made by the class or module around it. `@staticmethod` and
  // `@classmethod` only change how the method binds, and `@dataclass` writes a class's methods:
  // they hand it to nobody.
  void record_decorated(TSNode decorator, TSNode decorated) {
    if (ts_node_is_null(decorated) || !has_type(decorated, "decorated_definition")) return;
    std::string_view text = raw_bytes(ctx_, decorator);
    if (!text.empty() && text.front() == '@') text.remove_prefix(1);
    std::size_t end = 0;
    while (end < text.size() && (word_char(text[end]) || text[end] == '.')) ++end;
    std::string_view path = text.substr(0, end);
    const std::size_t dot = path.rfind('.');
    if (dot != std::string_view::npos) path.remove_prefix(dot + 1);
    if (path == "staticmethod" || path == "classmethod" || path == "overload" || path == "dataclass") return;
    const TSNode definition = field_child(decorated, ctx_.tables.f_definition);
    if (ts_node_is_null(definition) ||
        !(has_type(definition, "function_definition") || has_type(definition, "class_definition")))
      return;
    record_named(node_text(ctx_, field_child(definition, ctx_.tables.f_name)), decorator,
                 models::EdgeKind::kUses);
  }

  // A Rust function handed on with its type arguments (`RawWakerVTable::new(clone_raw::<W>, ..)`,
  // `Vtable { poll: poll::<T> }`): the name's parent is the generic function, whose own place is
  // the value's. Only a value among arguments, elements or fields is taken; a called one is a call.
  bool is_generic_value(TSNode parent) const {
    if (ts_node_is_null(parent) || !has_type(parent, "generic_function") || frames_.size() < 2) return false;
    const TSNode above = frames_[frames_.size() - 2].node;
    return has_type(above, "arguments") || has_type(above, "array_expression") ||
           has_type(above, "tuple_expression") || has_type(above, "field_initializer");
  }

  // A name standing alone among a macro's arguments (`criterion_group!(benches, parse_bench)`,
  // `targets = a, b`) is handed on as a value, as it would be outside the macro.
  static bool stands_alone_in_tokens(TSNode token) {
    const TSNode before = ts_node_prev_sibling(token);
    const TSNode after = ts_node_next_sibling(token);
    const auto is_one_of = [](TSNode node, std::initializer_list<std::string_view> types) {
      if (ts_node_is_null(node)) return true;
      const std::string_view type = ts_node_type(node);
      return std::find(types.begin(), types.end(), type) != types.end();
    };
    return is_one_of(before, {"(", "[", "{", ",", "="}) && is_one_of(after, {")", "]", "}", ",", ";"});
  }

  // --- plain names handed on as values ---

  // Languages in which a bare function name is a value (`Thread(target=worker)`, `arr.map(fn)`,
  // `http.HandleFunc("/", handler)`, `.map(parse)`, a C# method group): elsewhere a bare name in
  // such a place is a variable, or (Ruby) a call the call rules already see.
  static bool functions_are_values(Lang lang) {
    return lang == Lang::python || lang == Lang::javascript || lang == Lang::typescript ||
           lang == Lang::tsx || lang == Lang::go || lang == Lang::rust || lang == Lang::csharp;
  }

  // A name in a declarator's or keyword's own place (`const x = ..`, `key=..`) is declared there,
  // not handed on.
  bool names_the_slot(const TSTreeCursor& cursor) const {
    const TSFieldId field = ts_tree_cursor_current_field_id(&cursor);
    return field != 0 && (field == ctx_.tables.f_name || field == ctx_.tables.f_left);
  }

  // Most plain names handed on are variables, which only the file's whole list of definitions and
  // imports tells apart: each is noted where it falls among the references and recorded at the end
  // if it may name a function.
  void record_plain_name(TSNode node) {
    if (auto use = plain_use_of(node)) note_plain_use(*use);
  }

  std::optional<PlainUse> plain_use_of(TSNode node) {
    const auto name = node_text(ctx_, node);
    if (!name || name->empty() || is_parameter(*name)) return std::nullopt;
    return PlainUse{*name, line_of(node), 0};
  }

  void note_plain_use(const PlainUse& use) {
    steps_.push_back({Step::What::plain_use});
    steps_.back().use = use;
  }

  static bool word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }

  // The text of a string from its opening quote on: a prefix (`f`, `r`, `b`) is no part of it. Only
  // names of plain letters are read from it, so its bytes need not decode.
  std::string_view quoted_body(TSNode node) const {
    const std::string_view text = raw_bytes(ctx_, node);
    const std::size_t open = text.find_first_of("\"'");
    return open == std::string_view::npos ? std::string_view{} : text.substr(open);
  }

  // Whether the arguments `list` are those of a call that reaches an attribute by its name:
  // `getattr(obj, "name")`, `call_method("name")`, `attrgetter("name")`. Elsewhere a short string
  // argument is a mode, a key or a label (`open(path, "r")`).
  bool names_an_attribute(TSNode list) const {
    if (!has_type(list, "argument_list")) return false;
    // The list's frame is on top of the stack, so the one below it is the call's: asking the tree
    // for a parent walks down from the root again.
    const TSNode call = frames_.size() >= 2 ? frames_[frames_.size() - 2].node : TSNode{};
    if (ts_node_is_null(call) || !has_type(call, "call")) return false;
    const QualifiedName callee = get_call_name(ctx_, call);
    if (!callee.name) return false;
    const std::string_view name = *callee.name;
    return name.find("attr") != std::string_view::npos || name.find("method") != std::string_view::npos;
  }

  // Python reaches methods by their names in strings too: a name handed to `getattr(obj, "name")`
  // or `call_method("name")`, and the calls of code it writes out to run later
  // (`"self._encode(kwargs)"`). Each is a use by name, bound as a value handed on is.
  void record_names_a_string_calls(TSNode node, bool names_attribute) {
    const std::string_view body = quoted_body(node);
    if (body.size() < 2) return;
    const std::int64_t line = line_of(node);
    if (names_attribute) {
      const char quote = body.front();
      const std::size_t close = body.find(quote, 1);
      if (close == body.size() - 1 && close > 1 && !(body[1] >= '0' && body[1] <= '9') &&
          std::all_of(body.begin() + 1, body.begin() + static_cast<std::ptrdiff_t>(close), word_char)) {
        note_plain_use({body.substr(1, close - 1), line, 0, true});
        return;
      }
    }
    for (std::size_t dot = body.find('.'); dot != std::string_view::npos; dot = body.find('.', dot + 1)) {
      std::size_t end = dot + 1;
      while (end < body.size() && word_char(body[end])) ++end;
      if (end == dot + 1 || end >= body.size() || body[end] != '(' ||
          (body[dot + 1] >= '0' && body[dot + 1] <= '9'))
        continue;
      note_plain_use({body.substr(dot + 1, end - dot - 1), line, 0, true});
    }
  }

  // A type written as a string (`"Client"`, `"t.Optional[Node]"`) names its types as the code
  // around it would: each name that is no member of another is a use, kept like a bare name.
  void record_names_of_written_type(TSNode node) {
    const std::string_view body = quoted_body(node);
    if (body.empty()) return;
    const std::int64_t line = line_of(node);
    for (std::size_t at = 0; at < body.size();) {
      if (!word_char(body[at])) {
        ++at;
        continue;
      }
      std::size_t end = at;
      while (end < body.size() && word_char(body[end])) ++end;
      const bool member = at > 0 && body[at - 1] == '.';
      if (!member && !(body[at] >= '0' && body[at] <= '9'))
        note_plain_use({body.substr(at, end - at), line, 0});
      at = end;
    }
  }

  // Whether `name` is a parameter of a function around the current node, which hides any function
  // of that name.
  bool is_parameter(std::string_view name) {
    for (auto scope = scopes_.rbegin(); scope != scopes_.rend(); ++scope) {
      if (!scope->read) {
        scope->read = true;
        for (const TSFieldId field :
             {ctx_.tables.f_parameters, ctx_.tables.f_parameter, ctx_.tables.f_receiver}) {
          collect_parameter_names(field_child(scope->node, field), scope->parameters);
        }
      }
      if (std::find(scope->parameters.begin(), scope->parameters.end(), name) != scope->parameters.end())
        return true;
    }
    return false;
  }

  // The identifiers a parameter list declares: every one below it but those of default values and
  // types, a bounded number of nodes deep.
  void collect_parameter_names(TSNode list, std::vector<std::string_view>& names) const {
    if (ts_node_is_null(list)) return;
    constexpr int kMaxNodes = 512;
    const NodeTables& t = ctx_.tables;
    std::vector<TSNode> stack{list};
    for (int seen = 0; !stack.empty() && seen < kMaxNodes; ++seen) {
      const TSNode current = stack.back();
      stack.pop_back();
      if (has_type(current, "identifier")) {
        if (auto text = node_text(ctx_, current)) names.push_back(*text);
        continue;
      }
      for (ChildCursor child(current); child.next();) {
        const TSFieldId field = child.field();
        if (field != 0 && (field == t.f_value || field == t.f_right || field == t.f_type)) continue;
        if (ts_node_is_named(child.node())) stack.push_back(child.node());
      }
    }
  }

  // A plain name handed on can only be bound to a function or class of this file or to a name the
  // file imports: anything else is a variable, a parameter or a name from elsewhere that no edge
  // may be trusted with, and is left out rather than kept for the index to refuse; a method a string
  // names is kept, as its definition is mostly another file's. The kept ones go in where the walk met
  // them.
  void keep_plain_names_that_may_be_functions() {
    if (plain_uses_.empty()) return;
    std::unordered_set<std::string_view> kept;
    for (const models::Symbol& symbol : out_.symbols) {
      const std::string_view kind = symbol.kind();
      if (kind == models::SymbolKind::kFunction || kind == models::SymbolKind::kClass ||
          (ctx_.lang == Lang::csharp && kind == models::SymbolKind::kMethod))
        kept.insert(symbol.name());
    }
    for (const ReferenceInfo& reference : out_.references) {
      if (reference.kind == models::EdgeKind::kImport) kept.insert(reference.name);
    }
    std::erase_if(plain_uses_, [&](const PlainUse& use) {
      if (!use.by_string && !kept.contains(use.name)) return true;
      const ReferenceInfo reference{std::string(use.name), use.line, std::string(models::EdgeKind::kUses)};
      return !seen_references_.insert(reference_key(reference)).second;
    });
    if (plain_uses_.empty()) return;
    std::vector<ReferenceInfo> merged;
    merged.reserve(out_.references.size() + plain_uses_.size());
    std::size_t next = 0;
    for (std::size_t at = 0; at <= out_.references.size(); ++at) {
      for (; next < plain_uses_.size() && plain_uses_[next].position == at; ++next) {
        merged.push_back({std::string(plain_uses_[next].name), plain_uses_[next].line,
                          std::string(models::EdgeKind::kUses)});
      }
      if (at < out_.references.size()) merged.push_back(std::move(out_.references[at]));
    }
    out_.references = std::move(merged);
  }

  // `cursor` stands on the member access, so its field is the access's place in `parent`.
  bool is_value_handed_on(TSNode parent, const TSTreeCursor& cursor, bool plain_name) const {
    if (ts_node_is_null(parent)) return false;
    // Only Python's expression lists are values alone (`return f, g`); Go's stand on both sides of
    // an assignment, the left one written to.
    if (ctx_.lang != Lang::python && has_type(parent, "expression_list")) return false;
    const auto in_field = [&cursor](TSFieldId field) {
      return field != 0 && ts_tree_cursor_current_field_id(&cursor) == field;
    };
    switch (ctx_.tables.value_slot_of(parent)) {
      case ValueSlot::none:
        return false;
      case ValueSlot::any_child:
        return true;
      case ValueSlot::right_field:
        return in_field(ctx_.tables.f_right);
      case ValueSlot::value_field:
        return in_field(ctx_.tables.f_value);
      case ValueSlot::names_any_child:
        return plain_name;
      case ValueSlot::names_value_field:
        return plain_name && in_field(ctx_.tables.f_value);
    }
    return false;
  }

  // One token of a macro's token tree, met in order. A call is a name before a parenthesised tree,
  // so it is known when the walk reaches the tree, before the calls inside its arguments.
  void read_token(TSNode token, Frame& frame) {
    TokenRead& read = token_reads_.back();
    // `A(x) => ..` is a match arm's pattern, not a call: what its tree gave is taken back.
    if (read.arguments_mark && has_type(token, "=>") && !read.after_assign) {
      steps_.push_back({Step::What::take_back});
      steps_.back().mark = *read.arguments_mark;
    }
    read.arguments_mark.reset();
    if (has_type(token, "=")) {
      read.after_assign = true;
    } else if (has_type(token, ",") || has_type(token, ";") || has_type(token, "=>")) {
      read.after_assign = false;
    }
    if (names_values_ && !frame.in_attribute && has_type(token, "identifier") &&
        stands_alone_in_tokens(token))
      record_plain_name(token);
    if (has_type(token, "token_tree")) {
      const TokenTreeShape shape = token_tree_shape(ctx_, token, read.previous, read.second);
      if (shape.role == TokenTreeRole::attribute) frame.in_attribute = true;
      // A nested macro's tokens may stand in a match arm's pattern as a call's arguments may; the
      // macro itself is called by no reference, as outside a token tree.
      if (shape.role == TokenTreeRole::arguments || shape.role == TokenTreeRole::macro_arguments)
        read.arguments_mark = steps_.size();
      if (shape.role == TokenTreeRole::arguments) {
        // The callee is the last name the path read.
        QualifiedName named{node_text(ctx_, shape.callee), read.path.qualifier(), read.path.bare()};
        named.through_receiver = read.path.after_dot();
        record_call(named, shape.callee, frame);
      }
    }
    read.path.feed(ctx_, token);
    read.second = read.previous;
    read.previous = token;
  }

  void take_back_references(std::size_t mark) {
    for (std::size_t i = mark; i < out_.references.size(); ++i)
      seen_references_.erase(reference_key(out_.references[i]));
    out_.references.resize(mark);
    while (!plain_uses_.empty() && plain_uses_.back().position > mark) plain_uses_.pop_back();
  }

  static std::int64_t line_of(TSNode node) { return ts_node_start_point(node).row + std::int64_t{1}; }

  void record_named(std::optional<std::string_view> name, TSNode node, std::string_view kind) {
    if (name && !name->empty()) record(*name, line_of(node), kind);
  }

  void record_named(const QualifiedName& named, TSNode node, std::string_view kind) {
    if (named.name && !named.name->empty()) record(*named.name, line_of(node), kind, named.qualifier);
  }

  // A call, marked bare where its callee stands alone and the language reaches no method that way; a
  // call through a name that the functions around it declare with a type carries that type.
  void record_call(const QualifiedName& named, TSNode node, const Frame& frame) {
    if (!named.name || named.name->empty()) return;
    ReferenceInfo made{std::string(*named.name), line_of(node), "call", named.qualifier};
    made.bare = named.bare && bare_reaches_no_method(frame);
    made.through_receiver = named.through_receiver;
    if (!frames_.empty()) made.owner_line = frames_.back().stands_for_line;
    Step step{Step::What::call};
    if (may_call_a_local(named, node)) {
      step.lookup = Step::Lookup::local;
      step.at = ts_node_start_byte(node);
    } else if (named.through_receiver) {
      step.lookup = receiver_lookup(named);
      step.node = named.receiver;
      step.use = class_called_through(named.receiver);
    }
    if (step.lookup != Step::Lookup::none) step.instance_type = instance_type_here();
    step.made = std::move(made);
    steps_.push_back(std::move(step));
  }

  // The call of a step, once the walk is over: a call of a local is none, and a call through a
  // receiver gets the receiver's type. Read before the repeat test: calls of one name on one line
  // differ by their receivers' types.
  void tell_call(Step& step) {
    const ValueTypes::Place place{told_scopes_, step.instance_type};
    switch (step.lookup) {
      case Step::Lookup::none:
        break;
      case Step::Lookup::local:
        if (types_.bound_before(step.made.name, place, step.at)) return;
        break;
      case Step::Lookup::name:
        step.made.receiver_type = types_.name_type(step.made.qualifier, place);
        break;
      case Step::Lookup::receiver:
        step.made.receiver_type = types_.receiver_type(step.node, place);
        break;
    }
    keep(std::move(step.made));
    if (step.use) keep_plain_use(*step.use);
  }

  // `Factory.createDecorator()`: a class whose static method is called is used by the caller, even
  // where the method is a base's from outside the repository and the call binds to nothing. Kept
  // only where the name is a class of the file or one it imports, as any plain name handed on is.
  std::optional<PlainUse> class_called_through(TSNode receiver) {
    const bool classes_hold_statics = ctx_.lang == Lang::python || ctx_.lang == Lang::javascript ||
                                      ctx_.lang == Lang::typescript || ctx_.lang == Lang::tsx;
    if (!classes_hold_statics || ts_node_is_null(receiver) || !has_type(receiver, "identifier"))
      return std::nullopt;
    const auto name = node_text(ctx_, receiver);
    if (name && !name->empty() && name->front() >= 'A' && name->front() <= 'Z') return plain_use_of(receiver);
    return std::nullopt;
  }

  // A Rust call of a name alone that a function around it has bound by then (a parameter `callback:
  // F`, `let task = queue.pop()`, a closure `let error = || ..`) calls that value: a local shadows
  // every function of the name, so the call is no reference to one. Whether the functions bind it is
  // told once they have been read whole.
  bool may_call_a_local(const QualifiedName& named, TSNode node) const {
    return ctx_.lang == Lang::rust && named.bare && named.qualifier.empty() && !scopes_.empty() &&
           !has_type(node, "macro_invocation");
  }

  // How the type of the value a member call is made through is read, as far as the code around it
  // states it. A call among a macro's tokens has no receiver node: its path's first name is looked up
  // alone.
  Step::Lookup receiver_lookup(const QualifiedName& named) const {
    if (ts_node_is_null(named.receiver))
      return names_a_declared_type(named.qualifier) ? Step::Lookup::name : Step::Lookup::none;
    if (names_the_instance(named.qualifier)) return Step::Lookup::none;
    return Step::Lookup::receiver;
  }

  // The instance's own keywords are bound by the type around them, which the index knows.
  static bool names_the_instance(std::string_view qualifier) {
    return qualifier == "self" || qualifier == "this" || qualifier == "Self";
  }

  // Whether `name` is looked up for the type the innermost function declaring it states for it.
  // Only a plain name is looked up: a path's first name may be a package or a module.
  bool names_a_declared_type(std::string_view name) const {
    if (name.empty() || scopes_.empty() || names_the_instance(name)) return false;
    for (const char c : name) {
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
            static_cast<unsigned char>(c) >= 0x80))
        return false;
    }
    return true;
  }

  // The type the instance keyword names in the innermost function; empty outside every function.
  std::string instance_type_here() {
    if (scopes_.empty()) return {};
    Scope& innermost = scopes_.back();
    if (!innermost.owner_read) {
      innermost.owner_read = true;
      innermost.instance_type = types_.instance_type_of(instance_owner(innermost.depth));
    }
    return innermost.instance_type;
  }

  // The class, impl block or trait whose instance `self` or `this` names in the function whose frame
  // is at `depth`: the nearest one around it. A JavaScript function that is no arrow function or
  // method binds its own `this`, and a method of an object literal has the object for it.
  TSNode instance_owner(std::size_t depth) const {
    for (std::size_t at = depth + 1; at-- > 0;) {
      const TSNode node = frames_[at].node;
      const std::string_view type = type_of(node);
      switch (ctx_.lang) {
        case Lang::python:
          if (type == "class_definition") return node;
          break;
        case Lang::javascript:
        case Lang::typescript:
        case Lang::tsx:
          if (type == "class_declaration" || type == "abstract_class_declaration" || type == "class")
            return node;
          if (type == "function_declaration" || type == "function_expression" ||
              type == "generator_function" || type == "generator_function_declaration" || type == "object")
            return {};
          break;
        case Lang::rust:
          if (type == "impl_item" || type == "trait_item") return node;
          break;
        default:
          return {};
      }
    }
    return {};
  }

  // A method is called through its receiver (`self.f()`, `this.f()`, `$this->f()`, `Type::f()`,
  // `recv.F()`), so a name alone never reaches one. Python's class body is the exception: its
  // statements (a decorator, a class attribute's value) see the names the body defined before them.
  // Elsewhere a class's own code calls its methods by their names alone.
  bool bare_reaches_no_method(const Frame& frame) const {
    switch (ctx_.lang) {
      case Lang::python:
        return frame.python_scope != PythonScope::class_body;
      case Lang::javascript:
      case Lang::typescript:
      case Lang::tsx:
      case Lang::go:
      case Lang::rust:
      case Lang::php:
        return true;
      default:
        return false;
    }
  }

  // Every field of a reference: the binding reads them all.
  static std::string reference_key(const ReferenceInfo& reference) {
    std::string key;
    key.reserve(reference.name.size() + reference.kind.size() + reference.qualifier.size() +
                reference.source.size() + reference.receiver_type.size() + 32);
    for (const std::string* part : {&reference.name, &reference.kind, &reference.qualifier, &reference.source,
                                    &reference.receiver_type})
      key.append(*part).push_back('\0');
    key.push_back(reference.bare ? '1' : '0');
    key.push_back(reference.through_receiver ? '1' : '0');
    key.append(std::to_string(reference.line));
    return key;
  }

  // A mention that repeats one already recorded in everything (the same name called the same way on
  // one line, `f(x) + f(y)`) is dropped. Mentions of one name that differ (`Arc::new(Notify::new())`,
  // `a.f(b.f())`) are each kept, as each may bind to a definition of its own.
  void record(ReferenceInfo made) {
    if (!frames_.empty()) made.owner_line = frames_.back().stands_for_line;
    steps_.push_back({Step::What::reference});
    steps_.back().made = std::move(made);
  }

  void keep(ReferenceInfo made) {
    if (!seen_references_.insert(reference_key(made)).second) return;
    out_.references.push_back(std::move(made));
  }

  void keep_plain_use(PlainUse use) {
    use.position = out_.references.size();
    plain_uses_.push_back(use);
  }

  // The references and plain names of the steps, in the walk's order.
  void tell_references() {
    for (std::size_t i = 0; i < steps_.size(); ++i) {
      Step& step = steps_[i];
      step.kept_before = out_.references.size();
      switch (step.what) {
        case Step::What::reference:
          keep(std::move(step.made));
          break;
        case Step::What::call:
          tell_call(step);
          break;
        case Step::What::plain_use:
          keep_plain_use(*step.use);
          break;
        case Step::What::take_back:
          take_back_references(steps_[step.mark].kept_before);
          break;
        case Step::What::enter:
          told_scopes_.push_back(step.node);
          break;
        case Step::What::leave:
          types_.leave(step.node);
          told_scopes_.pop_back();
          break;
      }
    }
    steps_.clear();
  }

  void record(std::string_view name, std::int64_t line, std::string_view kind,
              std::string_view qualifier = {}, std::string source = {}) {
    ReferenceInfo made{std::string(name), line, std::string(kind), std::string(qualifier)};
    made.source = std::move(source);
    record(std::move(made));
  }

  const Context& ctx_;
  LineIndex lines_;
  const std::string& fqn_prefix_;
  std::int64_t file_id_;
  TSNode root_;
  // The second parses of macros' items, whose nodes the steps and the value types hold until the end.
  std::vector<std::unique_ptr<TSTree, TreeDeleter>> second_trees_;
  ValueTypes types_;

  std::vector<Frame> frames_;
  std::deque<std::string> fqns_;  // every qualified name taken; a deque keeps the views below valid
  std::unordered_map<std::string_view, int> seen_fqns_;
  std::vector<Claim> claims_;  // how each name of `fqns_` is held
  std::unordered_set<std::string> seen_references_;
  // For each token tree on the stack that is read as tokens: the two tokens last met, nearest first,
  // and, when the last one was a call's arguments, the first step after the call's.
  struct TokenRead {
    TSNode previous{};
    TSNode second{};
    std::optional<std::size_t> arguments_mark;
    TokenPath path;
    // A `=` came since the last `,`, `;` or `=>`: what stands before the next `=>` is a value, as in
    // `select!`'s `pattern = future() => body`, not a match arm's pattern.
    bool after_assign = false;
  };
  std::vector<TokenRead> token_reads_;
  // Second parses of macro token trees nest at most this deep.
  static constexpr int kMaxMacroDepth = 8;
  int macro_depth_ = 0;
  // The root of each second parse being walked: its depth on the stack and the depth of the frame
  // that holds the macro's items.
  struct ItemRoot {
    std::size_t depth;
    std::size_t container;
  };
  std::vector<ItemRoot> item_roots_;
  // The token tree of a macro whose items were just walked, until the walk reaches it.
  struct PendingTree {
    TSNode tree;
    bool complete;
    std::vector<ByteSpan> spans;
  };
  std::vector<PendingTree> pending_items_;
  std::vector<ChildFilter> filters_;
  // The nodes whose reference a supertype clause already made, until the walk reaches them.
  std::vector<std::pair<const void*, std::uint32_t>> claimed_;
  // The functions, lambdas and closures around the current node, with their parameters' names once
  // a plain name asked for them.
  struct Scope {
    std::size_t depth;  // of its frame
    TSNode node;
    bool read;
    std::vector<std::string_view> parameters;
    bool owner_read = false;  // whether `instance_type` was read
    std::string instance_type{};
    // What the function declares, read as the walk passes its nodes; none for an anonymous node and
    // in a language whose declarations are not read.
    std::optional<FunctionDeclarations> declarations{};
    // Whether the walk passed exactly the function's nodes, so that what it read is whole.
    bool complete = true;
  };
  std::vector<Scope> scopes_;
  std::vector<TSNode> scope_nodes_;  // the node of each of `scopes_`, for the value types' places
  bool names_values_ = false;
  bool is_script_ = false;  // TypeScript, whose global augmentations are seen by every file
  std::vector<PlainUse> plain_uses_;
  std::deque<Step> steps_;           // a deque: a step once made is not moved again
  std::vector<TSNode> told_scopes_;  // the functions around the step being told
  std::vector<std::vector<TSNode>> sibling_lists_;
  std::vector<std::pair<const void*, std::uint32_t>>
      sibling_owners_;  // which node's children each list holds
  Extraction out_;
};

}  // namespace

Extraction extract_file(const Context& ctx, TSNode root, const std::string& fqn_prefix,
                        std::int64_t file_id) {
  return Walker(ctx, fqn_prefix, file_id, root).run();
}

}  // namespace halvet_mordane::engines::treesitter_detail
