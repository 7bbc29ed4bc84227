// The walk over one syntax tree. Symbols and references are both collected in pre-order (a node
// before its children, children in tree order), so one pass of a tree cursor serves the two: the
// symbol side stops below a repeated declaration, the reference side never stops. The walk keeps
// its own stack of the nodes above the current one, so a deeply nested file costs memory, never
// the thread's stack, and what the rules ask of a node's ancestors is read off that stack.

#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "halvet_mordane/engines/treesitter/internal.h"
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
  Walker(const Context& ctx, const std::string& fqn_prefix, std::int64_t file_id)
      : ctx_(ctx), lines_(ctx.text), fqn_prefix_(fqn_prefix), file_id_(file_id) {}

  Extraction run(TSNode root) {
    struct OwnedCursor {
      TSTreeCursor cursor;
      ~OwnedCursor() { ts_tree_cursor_delete(&cursor); }
    } owned{ts_tree_cursor_new(root)};
    TSTreeCursor& cursor = owned.cursor;
    visit(cursor);
    bool done = false;
    while (!done) {
      if (ts_tree_cursor_goto_first_child(&cursor)) {
        visit(cursor);
        continue;
      }
      for (;;) {
        leave();
        if (ts_tree_cursor_goto_next_sibling(&cursor)) {
          visit(cursor);
          break;
        }
        if (!ts_tree_cursor_goto_parent(&cursor)) {
          done = true;
          break;
        }
      }
    }
    return std::move(out_);
  }

 private:
  void visit(const TSTreeCursor& cursor) {
    const TSNode node = ts_tree_cursor_current_node(&cursor);
    Frame frame{node, -1, false, false, PythonScope::module, 0, false, false};
    TSNode parent{};
    if (!frames_.empty()) {
      Frame& above = frames_.back();
      parent = above.node;
      frame.child_fqn = above.child_fqn;
      frame.symbols_off = above.symbols_off;
      frame.under_export = above.under_export;
      frame.python_scope = above.python_scope;
      frame.in_attribute = above.in_attribute;
      const Surroundings where{above.node, above.under_export, above.python_scope, nullptr,
                               above.children_seen++};
      if (!above.symbols_off) extract_symbol(node, where, frame);
      if (above.scans_tokens) read_token(node, frame);
    }

    const std::uint8_t flags = ctx_.tables.flags_of(node);
    if (flags & kExportStatement) frame.under_export = true;
    if (flags & kExportScope) frame.under_export = false;
    if (flags & kPythonFunction) frame.python_scope = PythonScope::function;
    if (flags & kPythonClass) frame.python_scope = PythonScope::class_body;
    if (flags & kAttribute) frame.in_attribute = true;
    collect_references(node, parent, cursor, frame);
    frames_.push_back(frame);
    if (frame.scans_tokens) token_reads_.emplace_back();
  }

  void leave() {
    if (frames_.back().scans_tokens) token_reads_.pop_back();
    frames_.pop_back();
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
      } else {
        frame.symbols_off = true;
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
        !has_type(parent, "declaration_list") || frames_.size() < 2) {
      return TSNode{};
    }
    const TSNode block = frames_[frames_.size() - 2].node;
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
    switch (ctx_.tables.ref_of(node)) {
      case RefClass::none:
        return;
      case RefClass::call:
        record_named(get_call_name(ctx_, node), node, "call");
        return;
      case RefClass::import: {
        std::vector<ImportModule> modules = get_import_module_bindings(ctx_, node);
        if (modules.empty() && has_type(node, "export_statement")) return;
        const std::int64_t line = line_of(node);
        for (const auto& name : get_import_names(ctx_, node)) record(name, line, "import");
        for (auto& module : modules) record(module.path, line, IMPORT_MODULE_KIND, std::move(module.name));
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
        // where it is handed on as a value.
        if (is_value_handed_on(parent, cursor)) record_named(get_attribute_name(ctx_, node), node, "call");
        return;
      case RefClass::decorator:
        record_named(get_decorator_name(ctx_, node), node, "call");
        return;
      case RefClass::conversion:
        record_named(get_conversion_name(ctx_, node), node, "call");
        return;
      case RefClass::token_tree:
        // The calls among its tokens are found as the walk reaches them (read_token).
        if (!frame.in_attribute) frame.scans_tokens = true;
        return;
    }
  }

  // `cursor` stands on the member access, so its field is the access's place in `parent`.
  bool is_value_handed_on(TSNode parent, const TSTreeCursor& cursor) const {
    if (ts_node_is_null(parent)) return false;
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
    }
    return false;
  }

  // One token of a macro's token tree, met in order. A call is a name before a parenthesised tree,
  // so it is known when the walk reaches the tree, before the calls inside its arguments.
  void read_token(TSNode token, Frame& frame) {
    TokenRead& read = token_reads_.back();
    // `A(x) => ..` is a match arm's pattern, not a call: what its tree gave is taken back.
    if (read.arguments_mark && has_type(token, "=>")) take_back_references(*read.arguments_mark);
    read.arguments_mark.reset();
    if (has_type(token, "token_tree")) {
      const TokenTreeShape shape = token_tree_shape(ctx_, token, read.previous, read.second);
      if (shape.role == TokenTreeRole::attribute) frame.in_attribute = true;
      if (shape.role == TokenTreeRole::arguments) {
        read.arguments_mark = out_.references.size();
        record_named(node_text(ctx_, shape.callee), shape.callee, "call");
      }
    }
    read.second = read.previous;
    read.previous = token;
  }

  void take_back_references(std::size_t mark) {
    for (std::size_t i = mark; i < out_.references.size(); ++i) {
      const ReferenceInfo& taken = out_.references[i];
      seen_references_.erase(reference_key(taken.name, taken.line, taken.kind));
    }
    out_.references.resize(mark);
  }

  static std::int64_t line_of(TSNode node) { return ts_node_start_point(node).row + std::int64_t{1}; }

  void record_named(std::optional<std::string_view> name, TSNode node, std::string_view kind) {
    if (name && !name->empty()) record(*name, line_of(node), kind);
  }

  static std::string reference_key(std::string_view name, std::int64_t line, std::string_view kind) {
    std::string key;
    key.reserve(name.size() + kind.size() + 24);
    key.append(name).push_back('\0');
    key.append(kind).push_back('\0');
    key.append(std::to_string(line));
    return key;
  }

  void record(std::string_view name, std::int64_t line, std::string_view kind, std::string qualifier = {}) {
    if (!seen_references_.insert(reference_key(name, line, kind)).second) return;
    out_.references.push_back(
        ReferenceInfo{std::string(name), line, std::string(kind), std::move(qualifier)});
  }

  const Context& ctx_;
  LineIndex lines_;
  const std::string& fqn_prefix_;
  std::int64_t file_id_;

  std::vector<Frame> frames_;
  std::deque<std::string> fqns_;  // every qualified name taken; a deque keeps the views below valid
  std::unordered_map<std::string_view, int> seen_fqns_;
  std::vector<Claim> claims_;  // how each name of `fqns_` is held
  std::unordered_set<std::string> seen_references_;
  // For each token tree on the stack that is read as tokens: the two tokens last met, nearest first,
  // and, when the last one was a call's arguments, how many references there were before the call.
  struct TokenRead {
    TSNode previous{};
    TSNode second{};
    std::optional<std::size_t> arguments_mark;
  };
  std::vector<TokenRead> token_reads_;
  std::vector<std::vector<TSNode>> sibling_lists_;
  std::vector<std::pair<const void*, std::uint32_t>>
      sibling_owners_;  // which node's children each list holds
  Extraction out_;
};

}  // namespace

Extraction extract_file(const Context& ctx, TSNode root, const std::string& fqn_prefix,
                        std::int64_t file_id) {
  return Walker(ctx, fqn_prefix, file_id).run(root);
}

}  // namespace halvet_mordane::engines::treesitter_detail
