// Go's implementations, which no Go source writes down: a named type implements an interface when its
// method set holds every method of the interface. The edges are worked out from the whole repository
// after the edges of a pass are made, and the stored ones are brought to what that gives, so that an
// index after any edit holds what a rebuild of the same tree holds.
//
// A type's methods are symbols of the index; an interface's are not, and are read from the lines of
// the interface in its file, as that file was indexed.

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "halvet_mordane/models/edge.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/workers/indexer.h"
#include "halvet_mordane/workers/indexer/internal.h"

namespace halvet_mordane::workers {

namespace {

// How far embedded types are followed for promoted methods: real code embeds a few levels deep, and
// a loop (code that does not compile) must end.
constexpr int kMaxEmbeddingDepth = 8;

// What a method's text tells of it: its number of parameters, and its parameter and result types as
// its package names them ("parser.OptionName,interface{}|error").
struct Shape {
  std::optional<std::size_t> parameters;
  std::optional<std::string> types;
};

// A method by name, with what its text tells of it.
using MethodSet = std::multimap<std::string, Shape>;

std::string_view directory_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// The type a method's qualified name puts it under: "Engine" of "gin.gin.Engine.Handle". A name a
// second file held first carries that file's path after "@", which is no part of the owner.
std::string_view owner_of(std::string_view fqn) {
  fqn = fqn.substr(0, std::min(fqn.find('@'), fqn.size()));
  const std::size_t last = fqn.rfind('.');
  if (last == std::string_view::npos) return {};
  const std::string_view before = fqn.substr(0, last);
  const std::size_t owner = before.rfind('.');
  return owner == std::string_view::npos ? before : before.substr(owner + 1);
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The number of parameters in the list that opens at `open` (`(a, b int)` and `(int, int)` are two
// each: every parameter is one entry between commas, named or not), or nothing when the text stops
// before the list closes (a signature cut at the end of its first line).
std::optional<std::size_t> parameters_at(std::string_view text, std::size_t open) {
  int depth = 0;
  std::size_t entries = 0;
  bool content = false;
  for (std::size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '(' || c == '[' || c == '{') {
      if (depth++ == 0) continue;
    } else if (c == ')' || c == ']' || c == '}') {
      if (--depth == 0) return entries + (content ? 1 : 0);
    } else if (c == ',' && depth == 1) {
      // A comma before the closing bracket of a list written over lines ends no entry of its own.
      if (content) ++entries;
      content = false;
      continue;
    }
    if (!is_blank(c)) content = true;
  }
  return std::nullopt;
}

// Where the bracket that opens at `open` closes, or npos when the text stops first.
std::size_t closing_bracket(std::string_view text, std::size_t open) {
  int depth = 0;
  for (std::size_t i = open; i < text.size(); ++i) {
    if (text[i] == '(' || text[i] == '[' || text[i] == '{') ++depth;
    if ((text[i] == ')' || text[i] == ']' || text[i] == '}') && --depth == 0) return i;
  }
  return std::string_view::npos;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

bool is_go_word(std::string_view word) {
  static constexpr std::array<std::string_view, 27> kWords{
      "any",     "bool",   "byte",   "chan", "comparable", "complex64", "complex128", "error",     "float32",
      "float64", "func",   "int",    "int8", "int16",      "int32",     "int64",      "interface", "map",
      "rune",    "string", "struct", "uint", "uint8",      "uint16",    "uint32",     "uint64",    "uintptr"};
  return std::find(kWords.begin(), kWords.end(), word) != kWords.end();
}

// A type as written in package `package`, with its blanks dropped and each name the package declares
// itself qualified by it: `OptionName` in package parser and `parser.OptionName` elsewhere read alike.
std::string qualified_type(std::string_view type, std::string_view package) {
  std::string out;
  for (std::size_t i = 0; i < type.size();) {
    if (is_blank(type[i])) {
      ++i;
      continue;
    }
    if (!is_name_char(type[i]) || (type[i] >= '0' && type[i] <= '9')) {
      out += type[i++];
      continue;
    }
    std::size_t end = i;
    while (end < type.size() && is_name_char(type[end])) ++end;
    const std::string_view word = type.substr(i, end - i);
    const bool qualifier = end < type.size() && type[end] == '.';
    const bool qualified = i > 0 && type[i - 1] == '.';
    if (!qualifier && !qualified && !is_go_word(word) && !package.empty()) {
      out += package;
      out += '.';
    }
    out += word;
    i = end;
  }
  return out;
}

// The types of a parameter or result list's entries (`a, b int, c string` gives int, int, string;
// `(int, error)` gives int, error), or nothing when the list is no plain one.
std::optional<std::vector<std::string>> entry_types(std::string_view list, std::string_view package) {
  std::vector<std::string_view> entries;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= list.size(); ++i) {
    const char c = i < list.size() ? list[i] : ',';
    if (c == '(' || c == '[' || c == '{') ++depth;
    if (c == ')' || c == ']' || c == '}') --depth;
    if (c == ',' && depth == 0) {
      if (const std::string_view entry = trimmed(list.substr(start, i - start)); !entry.empty())
        entries.push_back(entry);
      start = i + 1;
    }
  }
  // Go names every parameter of a list or none: a list with one named entry names them all, and a
  // lone name takes the type of the entry after it.
  auto split = [](std::string_view entry) -> std::pair<std::string_view, std::string_view> {
    std::size_t end = 0;
    while (end < entry.size() && is_name_char(entry[end])) ++end;
    const std::string_view word = entry.substr(0, end);
    if (end == 0 || end == entry.size() || !is_blank(entry[end]) || is_go_word(word)) return {{}, entry};
    return {word, trimmed(entry.substr(end))};
  };
  const bool named = std::any_of(entries.begin(), entries.end(),
                                 [&](std::string_view entry) { return !split(entry).first.empty(); });
  std::vector<std::string> types(entries.size());
  std::optional<std::string> next;
  for (std::size_t i = entries.size(); i-- > 0;) {
    const auto [name, type] = split(entries[i]);
    if (named && name.empty()) {
      if (!next) return std::nullopt;
      types[i] = *next;
      continue;
    }
    types[i] = qualified_type(type, package);
    next = types[i];
  }
  return types;
}

// The parameter and result types of the method whose parameter list opens at `open`, the results
// ending where the line, the element or a body starts. Nothing when the text stops first.
std::optional<std::string> types_at(std::string_view text, std::size_t open, std::string_view package) {
  const std::size_t close = closing_bracket(text, open);
  if (close == std::string_view::npos) return std::nullopt;
  const auto parameters = entry_types(text.substr(open + 1, close - open - 1), package);
  if (!parameters) return std::nullopt;
  std::size_t at = close + 1;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  std::optional<std::vector<std::string>> results;
  if (at < text.size() && text[at] == '(') {
    const std::size_t end = closing_bracket(text, at);
    if (end == std::string_view::npos) return std::nullopt;
    results = entry_types(text.substr(at + 1, end - at - 1), package);
  } else {
    std::size_t end = at;
    int depth = 0;
    for (; end < text.size(); ++end) {
      const char c = text[end];
      if (depth == 0 && (c == '\n' || c == ';' || c == '}')) break;
      if (depth == 0 && c == '{') {
        const std::string_view before = trimmed(text.substr(at, end - at));
        if (!before.ends_with("interface") && !before.ends_with("struct")) break;
      }
      if (c == '(' || c == '[' || c == '{') ++depth;
      if (c == ')' || c == ']' || c == '}') --depth;
    }
    const std::string_view result = trimmed(text.substr(at, end - at));
    results = std::vector<std::string>();
    if (!result.empty()) results->push_back(qualified_type(result, package));
  }
  if (!results) return std::nullopt;
  std::string out;
  for (const std::string& type : *parameters) out += (out.empty() ? "" : ",") + type;
  out += '|';
  for (std::size_t i = 0; i < results->size(); ++i) out += (i == 0 ? "" : ",") + (*results)[i];
  return out;
}

// What the signature of the method `name` tells of it (`func (r *T) Name(a, b int) error {`).
Shape method_shape(std::string_view signature, std::string_view name, std::string_view package) {
  for (std::size_t at = signature.find(name); at != std::string_view::npos;
       at = signature.find(name, at + 1)) {
    const std::size_t open = at + name.size();
    if ((at == 0 || !is_name_char(signature[at - 1])) && open < signature.size() && signature[open] == '(')
      return {parameters_at(signature, open), types_at(signature, open, package)};
  }
  return {};
}

// The package a file's unqualified type names belong to, as other packages qualify them: the name
// of its directory.
std::string_view package_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view directory =
      slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  const std::size_t above = directory.rfind('/');
  return above == std::string_view::npos ? directory : directory.substr(above + 1);
}

// The text with its comments blanked out, so that a bracket or a name in one counts for nothing.
std::string without_comments(std::string_view text) {
  std::string out(text);
  for (std::size_t i = 0; i + 1 < out.size(); ++i) {
    if (out[i] == '"' || out[i] == '`') {
      const char quote = out[i];
      for (++i; i < out.size() && out[i] != quote; ++i) {
        if (quote == '"' && out[i] == '\\') ++i;
      }
    } else if (out[i] == '/' && out[i + 1] == '/') {
      for (; i < out.size() && out[i] != '\n'; ++i) out[i] = ' ';
    } else if (out[i] == '/' && out[i + 1] == '*') {
      for (; i + 1 < out.size() && !(out[i] == '*' && out[i + 1] == '/'); ++i) {
        if (out[i] != '\n') out[i] = ' ';
      }
      if (i + 1 < out.size()) out[i] = out[i + 1] = ' ';
    }
  }
  return out;
}

// The methods an interface's text declares (`type Store interface { Get(key string) ([]byte, error) }`):
// each element of its body that is a name followed by a parameter list. An embedded interface is an
// "extends" edge of its own, and a type constraint (`~int | string`) declares no method.
MethodSet interface_methods(std::string_view written, std::string_view package) {
  MethodSet methods;
  const std::string text = without_comments(written);
  std::size_t keyword = text.find("interface");
  while (keyword != std::string::npos && keyword > 0 && is_name_char(text[keyword - 1]))
    keyword = text.find("interface", keyword + 1);
  if (keyword == std::string::npos) return methods;
  const std::size_t open = text.find('{', keyword);
  if (open == std::string::npos) return methods;
  int depth = 0;
  bool element_start = true;
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (depth == 0 && c == '}') break;
    if (c == '(' || c == '[' || c == '{') ++depth;
    if (c == ')' || c == ']' || c == '}') --depth;
    if (depth == 0 && (c == '\n' || c == ';')) {
      element_start = true;
      continue;
    }
    if (!element_start || is_blank(c)) continue;
    element_start = false;
    std::size_t end = i;
    while (end < text.size() && is_name_char(text[end])) ++end;
    std::size_t after = end;
    while (after < text.size() && (text[after] == ' ' || text[after] == '\t')) ++after;
    if (end > i && after < text.size() && text[after] == '(')
      methods.emplace(text.substr(i, end - i),
                      Shape{parameters_at(text, after), types_at(text, after, package)});
  }
  return methods;
}

// Lines `first` to `last` (1-based) of `content`.
std::string_view lines_of(std::string_view content, std::int64_t first, std::int64_t last) {
  std::size_t start = 0;
  for (std::int64_t line = 1; line < first && start != std::string_view::npos; ++line) {
    start = content.find('\n', start);
    if (start != std::string_view::npos) ++start;
  }
  if (start == std::string_view::npos) return {};
  std::size_t end = start;
  for (std::int64_t line = first; line <= last && end != std::string_view::npos; ++line) {
    end = content.find('\n', end);
    if (end != std::string_view::npos) ++end;
  }
  return content.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

struct GoType {
  std::string_view path;
  bool interface = false;
  MethodSet own;
  std::vector<std::int64_t> embedded;  // the types its embedded fields or elements name
};

// One name of a type's text with the package it is qualified by ("" for the language's own), or
// one of its other characters.
struct TypeUnit {
  std::string_view package;
  std::string_view name;
  char other = 0;
  bool operator==(const TypeUnit&) const = default;
};

std::vector<TypeUnit> type_units(std::string_view types) {
  std::vector<TypeUnit> units;
  for (std::size_t i = 0; i < types.size();) {
    if (!is_name_char(types[i])) {
      units.push_back({{}, {}, types[i++]});
      continue;
    }
    std::size_t end = i;
    while (end < types.size() && is_name_char(types[end])) ++end;
    if (end + 1 < types.size() && types[end] == '.' && is_name_char(types[end + 1])) {
      std::size_t name_end = end + 1;
      while (name_end < types.size() && is_name_char(types[name_end])) ++name_end;
      units.push_back({types.substr(i, end - i), types.substr(end + 1, name_end - end - 1)});
      i = name_end;
    } else {
      units.push_back({{}, types.substr(i, end - i)});
      i = end;
    }
  }
  return units;
}

// Whether two methods' types are one: a name qualified by something that names no package of the
// repository (an import's own name, `gast.Node`, or a package from outside) stands for the name in
// any package, since the import it comes through is not read here.
bool same_types(std::string_view a, std::string_view b, const std::set<std::string_view>& packages) {
  if (a == b) return true;
  const std::vector<TypeUnit> left = type_units(a);
  const std::vector<TypeUnit> right = type_units(b);
  if (left.size() != right.size()) return false;
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (left[i] == right[i]) continue;
    if (left[i].other != 0 || right[i].other != 0 || left[i].name != right[i].name) return false;
    if (left[i].package.empty() || right[i].package.empty()) return false;
    if (packages.contains(left[i].package) && packages.contains(right[i].package)) return false;
  }
  return true;
}

// Whether one of the methods of the name has the shape asked for, as far as both texts tell it.
bool covers(const MethodSet& methods, const std::string& name, const Shape& wanted,
            const std::set<std::string_view>& packages) {
  auto [first, last] = methods.equal_range(name);
  for (auto it = first; it != last; ++it) {
    const Shape& shape = it->second;
    if (wanted.parameters && shape.parameters && *wanted.parameters != *shape.parameters) continue;
    if (wanted.types && shape.types && !same_types(*wanted.types, *shape.types, packages)) continue;
    return true;
  }
  return false;
}

// The methods of a type with those its embedded types promote.
void collect_methods(const std::unordered_map<std::int64_t, GoType>& types, std::int64_t id, int depth,
                     MethodSet& out) {
  auto found = types.find(id);
  if (found == types.end() || depth > kMaxEmbeddingDepth) return;
  out.insert(found->second.own.begin(), found->second.own.end());
  for (std::int64_t embedded : found->second.embedded) collect_methods(types, embedded, depth + 1, out);
}

}  // namespace

std::int64_t Indexer::_link_go_implementations() {
  std::lock_guard lock(_reference_notes.go_interface_methods_lock);
  const std::vector<storage::GoDefinition> definitions = repository.go_type_definitions();
  const std::vector<storage::SupertypeEdge> supertypes = repository.go_supertype_edges();
  std::set<std::pair<std::int64_t, std::int64_t>> stored;
  for (const storage::SupertypeEdge& edge : supertypes) {
    if (edge.kind == models::EdgeKind::kImplements) stored.emplace(edge.source_id, edge.target_id);
  }
  if (definitions.empty() && stored.empty()) return 0;

  // The files of the interfaces, as they were indexed: a file changed since waits for its own pass,
  // which links again. What was read before of an unchanged file is not read again.
  std::map<std::string_view, std::optional<std::string>> contents;
  auto content_of = [&](const storage::GoDefinition& definition) -> const std::optional<std::string>& {
    auto [slot, fresh] = contents.try_emplace(definition.path);
    if (!fresh) return slot->second;
    try {
      std::string content = _read_file_with_mtime(repo_root / definition.path).first;
      if (compute_hash(content) == definition.content_hash) slot->second = std::move(content);
    } catch (const std::exception& error) {
      indexer_detail::logger().warning("Cannot read %s for its interfaces: %s", definition.path,
                                       error.what());
    }
    return slot->second;
  };
  std::unordered_map<std::string, std::vector<ReferenceNotes::GoMethodShape>> read_now;
  auto methods_of = [&](const storage::GoDefinition& definition) {
    std::string key = definition.path + '\0' + definition.content_hash + '\0' +
                      std::to_string(definition.start_line) + '\0' + std::to_string(definition.end_line);
    auto known = _reference_notes.go_interface_methods.find(key);
    if (known == _reference_notes.go_interface_methods.end()) {
      std::vector<ReferenceNotes::GoMethodShape> methods;
      if (const std::optional<std::string>& content = content_of(definition)) {
        for (auto& [name, shape] : interface_methods(
                 lines_of(*content, definition.start_line, definition.end_line), package_of(definition.path)))
          methods.push_back({name, shape.parameters, shape.types});
      } else {
        // Unreadable, or changed since it was indexed: not kept, so that the next pass reads it again.
        return MethodSet();
      }
      known = _reference_notes.go_interface_methods.emplace(key, std::move(methods)).first;
    }
    MethodSet methods;
    for (const ReferenceNotes::GoMethodShape& method : known->second)
      methods.emplace(method.name, Shape{method.parameters, method.types});
    read_now.insert(*known);
    return methods;
  };

  // The types of each package by name, then the methods under them.
  std::unordered_map<std::int64_t, GoType> types;
  std::map<std::pair<std::string_view, std::string_view>, std::int64_t> type_by_name;
  for (const storage::GoDefinition& definition : definitions) {
    if (definition.kind == models::SymbolKind::kMethod) continue;
    GoType& type = types[definition.id];
    type.path = definition.path;
    type.interface = definition.kind == models::SymbolKind::kInterface;
    if (type.interface) type.own = methods_of(definition);
    type_by_name.emplace(std::make_pair(directory_of(definition.path), std::string_view(definition.name)),
                         definition.id);
  }
  for (const storage::GoDefinition& definition : definitions) {
    if (definition.kind != models::SymbolKind::kMethod) continue;
    auto owner = type_by_name.find({directory_of(definition.path), owner_of(definition.fqn)});
    if (owner == type_by_name.end() || types[owner->second].interface) continue;
    types[owner->second].own.emplace(
        definition.name, definition.signature ? method_shape(*definition.signature, definition.name,
                                                             package_of(definition.path))
                                              : Shape{});
  }
  for (const storage::SupertypeEdge& edge : supertypes) {
    if (edge.kind != models::EdgeKind::kExtends) continue;
    if (auto type = types.find(edge.source_id); type != types.end())
      type->second.embedded.push_back(edge.target_id);
  }

  // The names the repository's packages are qualified by.
  std::set<std::string_view> packages;
  for (const storage::GoDefinition& definition : definitions) packages.insert(package_of(definition.path));

  // Only the interfaces of the index now are remembered.
  _reference_notes.go_interface_methods = std::move(read_now);

  // An interface of another package is implemented only where the type's package uses that package.
  const std::set<std::pair<std::string, std::string>> used = repository.go_directories_used();
  std::map<std::string, std::vector<std::int64_t>> types_by_method;
  std::unordered_map<std::int64_t, MethodSet> method_sets;
  for (const auto& [id, type] : types) {
    if (type.interface) continue;
    MethodSet& methods = method_sets[id];
    collect_methods(types, id, 0, methods);
    for (auto it = methods.begin(); it != methods.end(); it = methods.upper_bound(it->first))
      types_by_method[it->first].push_back(id);
  }

  std::map<std::pair<std::int64_t, std::int64_t>, std::string_view> wanted;
  for (const auto& [interface_id, interface] : types) {
    if (!interface.interface) continue;
    MethodSet required;
    collect_methods(types, interface_id, 0, required);
    // An interface without methods is met by every type, which says nothing about any of them.
    if (required.empty()) continue;
    auto holders = types_by_method.find(required.begin()->first);
    if (holders == types_by_method.end()) continue;
    const std::string interface_dir(directory_of(interface.path));
    for (std::int64_t type_id : holders->second) {
      const GoType& type = types.at(type_id);
      const std::string type_dir(directory_of(type.path));
      const bool same_package = type_dir == interface_dir;
      if (!same_package && !used.contains({type_dir, interface_dir})) continue;
      // A type that embeds the interface says so itself, by the "extends" edge of its field.
      if (std::find(type.embedded.begin(), type.embedded.end(), interface_id) != type.embedded.end())
        continue;
      const MethodSet& methods = method_sets.at(type_id);
      if (!std::all_of(required.begin(), required.end(), [&](const auto& method) {
            return covers(methods, method.first, method.second, packages);
          }))
        continue;
      wanted[{type_id, interface_id}] = type.path == interface.path ? models::EdgeResolution::kLocal
                                        : same_package              ? models::EdgeResolution::UNIQUE
                                                                    : models::EdgeResolution::kImport;
    }
  }

  std::vector<std::pair<std::int64_t, std::int64_t>> gone;
  for (const auto& pair : stored) {
    if (!wanted.contains(pair)) gone.push_back(pair);
  }
  std::vector<models::Edge> made;
  for (const auto& [pair, label] : wanted) {
    if (!stored.contains(pair))
      made.emplace_back(std::nullopt, pair.first, pair.second, std::string(models::EdgeKind::kImplements),
                        std::string(label));
  }
  repository.transaction([&] {
    repository.delete_implements_edges(gone);
    repository.insert_edges_batch(made);
    repository.delete_go_pending_implements();
  });
  return static_cast<std::int64_t>(made.size());
}

}  // namespace halvet_mordane::workers
