// What an import statement imports: the names it brings into the file and the module paths it
// names. Only Python statements name module paths (the one shape of a path is a "dotted_name").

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

std::vector<std::string> import_names_generic(const Context& ctx, TSNode node) {
  std::vector<std::string> names;
  for (ChildCursor child(node); child.next();) {
    const TSNode current = child.node();
    const std::string_view type = type_of(current);
    if (type == "identifier" || type == "dotted_name" || type == "module_name" || type == "name" ||
        type == "qualified_name") {
      const std::string_view name = node_text_or_empty(ctx, current);
      if (name.empty()) continue;
      names.emplace_back(name);
      if (name.find('.') != std::string_view::npos) names.emplace_back(last_segment(name));
    } else if (type == "import_specifier" || type == "aliased_import") {
      for (ChildCursor inner(current); inner.next();) {
        if (!has_type(inner.node(), "identifier")) continue;
        const std::string_view name = node_text_or_empty(ctx, inner.node());
        if (!name.empty()) names.emplace_back(name);
      }
    }
  }
  return names;
}

bool is_python_from_import(const Context& ctx, TSNode node) {
  return ctx.lang == Lang::python && has_type(node, "import_from_statement");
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

}  // namespace halvet_mordane::engines::treesitter_detail
