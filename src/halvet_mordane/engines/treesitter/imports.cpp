// What an import statement imports: the names it brings into the file and the module paths it
// names. Python names a module as a "dotted_name"; TypeScript and JavaScript as the string an import
// or a re-export takes its names from; Rust as the path before the names of a use; Go as the string
// of each import spec, with the name the package goes by in the file when it is renamed. Go imports
// bring in packages, which are never stored symbols, so they give no names.

#include <string>
#include <string_view>
#include <vector>

#include "halvet_mordane/engines/treesitter/internal.h"

namespace halvet_mordane::engines::treesitter_detail {
namespace {

std::string_view last_segment(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

TSNode named_field(TSNode node, std::string_view field) {
  return ts_node_child_by_field_name(node, field.data(), static_cast<uint32_t>(field.size()));
}

void append_text(const Context& ctx, TSNode node, std::vector<std::string>& names) {
  const std::string_view name = node_text_or_empty(ctx, node);
  if (!name.empty()) names.emplace_back(name);
}

// The name a path of a use tree or a Java import ends in (`crate::util::helper`, `a.b.C`): the name
// the importing file uses. The qualified text itself names no symbol.
void append_path_name(const Context& ctx, TSNode path, std::vector<std::string>& names) {
  if (has_type(path, "identifier")) {
    append_text(ctx, path, names);
  } else if (has_type(path, "scoped_identifier")) {
    const TSNode name = named_field(path, "name");
    if (!ts_node_is_null(name) && has_type(name, "identifier")) append_text(ctx, name, names);
  }
}

// Deeper than any use tree written by hand: a crafted one is cut there rather than exhausting the
// stack.
constexpr int kMaxClauseDepth = 32;

// Most grammars nest what a statement imports in clauses (`import { a as b } from "x"`,
// `use a::{b, c as d}`). Module paths (string sources, `from` parts, the path before a use list,
// wildcards) and whole-module aliases (`* as ns`) name no symbol and are passed over.
void collect_import_names(const Context& ctx, TSNode node, std::vector<std::string>& names, int depth) {
  // `import a.b.*;` names a package, not a type of it.
  const bool wildcard = !ts_node_is_null(first_child_of_type(node, {"asterisk"}));
  for (ChildCursor child(node); child.next();) {
    const TSNode current = child.node();
    const std::string_view type = type_of(current);
    if (type == "identifier" || type == "dotted_name" || type == "module_name" || type == "name" ||
        type == "qualified_name") {
      const std::string_view name = node_text_or_empty(ctx, current);
      if (name.empty()) continue;
      names.emplace_back(name);
      if (name.find('.') != std::string_view::npos) names.emplace_back(last_segment(name));
    } else if (type == "import_specifier" || type == "aliased_import" || type == "export_specifier") {
      for (ChildCursor inner(current); inner.next();) {
        if (has_type(inner.node(), "identifier")) append_text(ctx, inner.node(), names);
      }
    } else if (type == "scoped_identifier") {
      if (!wildcard) append_path_name(ctx, current, names);
    } else if (type == "use_as_clause") {
      append_path_name(ctx, named_field(current, "path"), names);
      const TSNode alias = named_field(current, "alias");
      if (!ts_node_is_null(alias) && has_type(alias, "identifier")) append_text(ctx, alias, names);
    } else if (depth >= kMaxClauseDepth) {
      continue;
    } else if (type == "import_clause" || type == "named_imports" || type == "use_list" ||
               type == "export_clause") {
      collect_import_names(ctx, current, names, depth + 1);
    } else if (type == "scoped_use_list") {
      const TSNode list = named_field(current, "list");
      if (ts_node_is_null(list)) continue;
      // `use a::b::{self, c}`: the `self` brings in the module `b` itself, under its own name.
      if (!ts_node_is_null(first_child_of_type(list, {"self"})))
        append_path_name(ctx, named_field(current, "path"), names);
      collect_import_names(ctx, list, names, depth + 1);
    }
  }
}

std::vector<std::string> import_names_generic(const Context& ctx, TSNode node) {
  std::vector<std::string> names;
  collect_import_names(ctx, node, names, 0);
  return names;
}

bool is_python_from_import(const Context& ctx, TSNode node) {
  return ctx.lang == Lang::python && has_type(node, "import_from_statement");
}

// The text of a string literal without its quotes.
std::string_view unquoted(std::string_view text) {
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'' || text.front() == '`') &&
      text.back() == text.front())
    return text.substr(1, text.size() - 2);
  return {};
}

// The module a script's import or re-export takes its names from (`from "./m"`).
std::string_view script_source(const Context& ctx, TSNode node) {
  const TSNode source = named_field(node, "source");
  if (ts_node_is_null(source) || !has_type(source, "string")) return {};
  return unquoted(node_text_or_empty(ctx, source));
}

// The path a use tree takes its names from: `a::b` of `a::b::C`, `a::b::{C, D}` and `a::b::*`.
std::string_view use_module(const Context& ctx, TSNode tree) {
  if (ts_node_is_null(tree)) return {};
  const std::string_view type = type_of(tree);
  if (type == "scoped_identifier" || type == "scoped_use_list") {
    return node_text_or_empty(ctx, named_field(tree, "path"));
  }
  if (type == "use_as_clause") return use_module(ctx, named_field(tree, "path"));
  if (type == "use_wildcard") {
    for (ChildCursor child(tree); child.next();) {
      const std::string_view inner = type_of(child.node());
      if (inner == "identifier" || inner == "scoped_identifier" || inner == "crate" || inner == "self" ||
          inner == "super")
        return node_text_or_empty(ctx, child.node());
    }
  }
  return {};
}

void go_import_spec(const Context& ctx, TSNode spec, std::vector<ImportModule>& modules) {
  const std::string_view path = unquoted(node_text_or_empty(ctx, named_field(spec, "path")));
  if (path.empty()) return;
  const TSNode alias = named_field(spec, "name");
  std::string_view name;
  if (!ts_node_is_null(alias) && has_type(alias, "package_identifier")) name = node_text_or_empty(ctx, alias);
  modules.push_back({std::string(path), std::string(name)});
}

}  // namespace

std::vector<std::string> get_import_names(const Context& ctx, TSNode node) {
  if (!is_python_from_import(ctx, node)) return import_names_generic(ctx, node);
  std::vector<std::string> names;
  bool after_import = false;
  for (ChildCursor child(node); child.next();) {
    const TSNode current = child.node();
    const std::string_view type = type_of(current);
    if (type == "import") {
      after_import = true;
    } else if (!after_import) {
      continue;
    } else if (type == "dotted_name") {
      const std::string_view name = node_text_or_empty(ctx, current);
      if (!name.empty()) names.emplace_back(last_segment(name));
    } else if (type == "aliased_import") {
      const std::string_view name = node_text_or_empty(ctx, field_child(current, ctx.tables.f_name));
      if (!name.empty()) names.emplace_back(name);
    }
  }
  return names.empty() ? import_names_generic(ctx, node) : names;
}

std::vector<std::string> get_import_modules(const Context& ctx, TSNode node) {
  if (is_python_from_import(ctx, node)) {
    const std::string_view module = node_text_or_empty(ctx, field_child(node, ctx.tables.f_module_name));
    if (module.empty()) return {};
    return {std::string(module)};
  }
  std::vector<std::string> modules;
  for (ChildCursor child(node); child.next();) {
    TSNode taken = child.node();
    if (has_type(taken, "aliased_import")) taken = field_child(taken, ctx.tables.f_name);
    if (ts_node_is_null(taken) || !has_type(taken, "dotted_name")) continue;
    const std::string_view module = node_text_or_empty(ctx, taken);
    if (!module.empty()) modules.emplace_back(module);
  }
  return modules;
}

std::vector<ImportModule> get_import_module_bindings(const Context& ctx, TSNode node) {
  std::vector<ImportModule> modules;
  switch (ctx.lang) {
    case Lang::javascript:
    case Lang::typescript:
    case Lang::tsx: {
      const std::string_view source = script_source(ctx, node);
      if (source.empty()) return modules;
      // The name the whole module goes by: `* as ns`, or the default import.
      std::string name;
      if (const TSNode clause = first_child_of_type(node, {"import_clause"}); !ts_node_is_null(clause)) {
        for (ChildCursor child(clause); child.next();) {
          if (has_type(child.node(), "namespace_import")) {
            const TSNode alias = first_child_of_type(child.node(), {"identifier"});
            if (!ts_node_is_null(alias)) name = node_text_or_empty(ctx, alias);
          } else if (has_type(child.node(), "identifier") && name.empty()) {
            name = node_text_or_empty(ctx, child.node());
          }
        }
      }
      modules.push_back({std::string(source), std::move(name)});
      return modules;
    }
    case Lang::rust: {
      const std::string_view module = use_module(ctx, named_field(node, "argument"));
      if (!module.empty()) modules.push_back({std::string(module), {}});
      return modules;
    }
    case Lang::go:
      for (ChildCursor child(node); child.next();) {
        if (has_type(child.node(), "import_spec")) {
          go_import_spec(ctx, child.node(), modules);
        } else if (has_type(child.node(), "import_spec_list")) {
          for (ChildCursor spec(child.node()); spec.next();) {
            if (has_type(spec.node(), "import_spec")) go_import_spec(ctx, spec.node(), modules);
          }
        }
      }
      return modules;
    default:
      for (std::string& module : get_import_modules(ctx, node)) modules.push_back({std::move(module), {}});
      return modules;
  }
}

}  // namespace halvet_mordane::engines::treesitter_detail
