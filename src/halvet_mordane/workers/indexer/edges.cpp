// Edge creation: each "call", "import", "type", "extends", "implements" and "uses" reference of a
// stored file becomes at most one edge from the innermost symbol that contains it to one chosen
// definition of the name; references that find no definition yet become pending references.

#include <algorithm>
#include <array>
#include <string_view>

#include "halvet_mordane/models/edge.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/scopegate.h"
#include "halvet_mordane/workers/indexer.h"
#include "halvet_mordane/workers/indexer/internal.h"

namespace halvet_mordane::workers {

namespace {

// The types a language defines itself. A call through a name declared with one of them calls a method
// of that type (`name: str` then `name.lower()`, `err error` then `err.Error()`), never a definition of
// the repository: it binds to nothing, now or later.
constexpr std::array<std::string_view, 12> kPythonBuiltinTypes{"bool", "bytearray", "bytes",     "complex",
                                                               "dict", "float",     "frozenset", "int",
                                                               "list", "set",       "str",       "tuple"};
constexpr std::array<std::string_view, 22> kGoPredeclaredTypes{
    "any",     "bool",  "byte",   "comparable", "complex64", "complex128", "error", "float32",
    "float64", "int",   "int8",   "int16",      "int32",     "int64",      "rune",  "string",
    "uint",    "uint8", "uint16", "uint32",     "uint64",    "uintptr"};

// The values and objects JavaScript and TypeScript define themselves, whose methods are the
// language's, never a definition of the repository (`[].map()`, `JSON.parse()`, `console.log()`).
constexpr std::array<std::string_view, 24> kScriptGlobalTypes{
    "Array", "BigInt", "Boolean", "Buffer",  "Date",    "Error",   "Function", "Intl",
    "JSON",  "Map",    "Math",    "Number",  "Object",  "Promise", "Reflect",  "RegExp",
    "Set",   "String", "Symbol",  "WeakMap", "WeakSet", "console", "document", "globalThis"};
// Rust's own types, whose methods are the standard library's.
constexpr std::array<std::string_view, 16> kRustStdTypes{
    "Arc",     "Box",    "BTreeMap", "BTreeSet", "HashMap",  "HashSet", "Option", "Rc",
    "RefCell", "Result", "String",   "Vec",      "VecDeque", "str",     "Cell",   "Mutex"};

bool is_builtin_receiver(std::string_view source_path, std::string_view type) {
  if (type.empty()) return false;
  auto among = [type](const auto& names) {
    return std::find(names.begin(), names.end(), type) != names.end();
  };
  if (indexer_detail::is_python_path(source_path)) return among(kPythonBuiltinTypes);
  if (source_path.ends_with(".go")) return among(kGoPredeclaredTypes);
  if (source_path.ends_with(".rs")) return among(kRustStdTypes);
  if (indexer_detail::is_script_path(source_path)) return among(kScriptGlobalTypes);
  return false;
}

// The first name of a path: "http" of "http.Header", "crate" of "crate::a::B".
std::string_view first_segment(std::string_view path) {
  return path.substr(0, std::min(path.find_first_of(".:"), path.size()));
}

// Python's built-in functions, types and exceptions. A name alone is looked up in the function, the
// module (its own definitions and what it imports), then the built-ins: a bare `len(x)` or
// `ValueError()` of a module that neither defines nor imports the name is the built-in, never a
// same-named definition of another file of the repository, now or later.
constexpr std::array<std::string_view, 122> kPythonBuiltins{"ArithmeticError",
                                                            "AssertionError",
                                                            "AttributeError",
                                                            "BaseException",
                                                            "BlockingIOError",
                                                            "BrokenPipeError",
                                                            "BufferError",
                                                            "ChildProcessError",
                                                            "ConnectionAbortedError",
                                                            "ConnectionError",
                                                            "ConnectionRefusedError",
                                                            "ConnectionResetError",
                                                            "DeprecationWarning",
                                                            "EOFError",
                                                            "EnvironmentError",
                                                            "Exception",
                                                            "FileExistsError",
                                                            "FileNotFoundError",
                                                            "FloatingPointError",
                                                            "GeneratorExit",
                                                            "IOError",
                                                            "ImportError",
                                                            "IndexError",
                                                            "InterruptedError",
                                                            "IsADirectoryError",
                                                            "KeyError",
                                                            "KeyboardInterrupt",
                                                            "LookupError",
                                                            "MemoryError",
                                                            "ModuleNotFoundError",
                                                            "NameError",
                                                            "NotADirectoryError",
                                                            "NotImplementedError",
                                                            "OSError",
                                                            "OverflowError",
                                                            "PermissionError",
                                                            "ProcessLookupError",
                                                            "RecursionError",
                                                            "ReferenceError",
                                                            "RuntimeError",
                                                            "RuntimeWarning",
                                                            "StopAsyncIteration",
                                                            "StopIteration",
                                                            "SyntaxError",
                                                            "SystemError",
                                                            "SystemExit",
                                                            "TimeoutError",
                                                            "TypeError",
                                                            "UnboundLocalError",
                                                            "UnicodeDecodeError",
                                                            "UnicodeEncodeError",
                                                            "UnicodeError",
                                                            "UserWarning",
                                                            "ValueError",
                                                            "Warning",
                                                            "ZeroDivisionError",
                                                            "__import__",
                                                            "abs",
                                                            "all",
                                                            "any",
                                                            "ascii",
                                                            "bin",
                                                            "bool",
                                                            "breakpoint",
                                                            "bytearray",
                                                            "bytes",
                                                            "callable",
                                                            "chr",
                                                            "classmethod",
                                                            "compile",
                                                            "complex",
                                                            "delattr",
                                                            "dict",
                                                            "dir",
                                                            "divmod",
                                                            "enumerate",
                                                            "eval",
                                                            "exec",
                                                            "filter",
                                                            "float",
                                                            "format",
                                                            "frozenset",
                                                            "getattr",
                                                            "globals",
                                                            "hasattr",
                                                            "hash",
                                                            "hex",
                                                            "id",
                                                            "input",
                                                            "int",
                                                            "isinstance",
                                                            "issubclass",
                                                            "iter",
                                                            "len",
                                                            "list",
                                                            "locals",
                                                            "map",
                                                            "max",
                                                            "min",
                                                            "next",
                                                            "object",
                                                            "open",
                                                            "ord",
                                                            "pow",
                                                            "print",
                                                            "property",
                                                            "range",
                                                            "repr",
                                                            "reversed",
                                                            "round",
                                                            "set",
                                                            "setattr",
                                                            "slice",
                                                            "sorted",
                                                            "staticmethod",
                                                            "str",
                                                            "sum",
                                                            "super",
                                                            "tuple",
                                                            "type",
                                                            "vars",
                                                            "zip"};

// A call through a value of a type the language or a package from outside defines: its method is
// not here, and never will be. A global object of the scripts is named by itself (`console.log()`)
// unless the file defines the name.
bool calls_outside_type(std::string_view source_path, const engines::ReferenceInfo& reference,
                        const ImportEvidence& evidence, const std::unordered_set<std::string>& outside,
                        const std::function<bool(std::string_view)>& defined_here) {
  if (!reference.through_receiver) return is_builtin_receiver(source_path, reference.receiver_type);
  const std::string_view type = reference.receiver_type;
  if (!type.empty()) {
    // The language's own type, or what one of its methods returned (`Array.flat()`).
    if (is_builtin_receiver(source_path, type) || is_builtin_receiver(source_path, first_segment(type)))
      return true;
    // `http.Header`, `np.ndarray`: a package from outside; `Session` imported from one.
    const std::string first(first_segment(type));
    if (evidence.outside_modules.contains(first) || outside.contains(first)) return true;
    // The result of a function brought in from outside (`engine = create_engine(..)`), or of a
    // Python built-in that the file neither defines nor imports (`open(..)`).
    if (const auto call = indexer_detail::call_result_of(type); call && call->owner.empty()) {
      const std::string function(call->function);
      if (outside.contains(function)) return true;
      // `super()` gives the calling class's own bases, which may well be here.
      return indexer_detail::is_python_path(source_path) && call->function != "super" &&
             std::binary_search(kPythonBuiltins.begin(), kPythonBuiltins.end(), call->function) &&
             !defined_here(call->function) && !evidence.destinations.contains(function);
    }
    return type.find_first_of(".:") == std::string_view::npos && outside.contains(std::string(type));
  }
  const std::string_view receiver = first_segment(reference.qualifier);
  return indexer_detail::is_script_path(source_path) && receiver == reference.qualifier &&
         is_builtin_receiver(source_path, receiver) && !defined_here(receiver);
}

// A bare call of a Python built-in that neither the file's own definitions nor its imports bind.
bool calls_python_builtin(std::string_view source_path, const engines::ReferenceInfo& reference,
                          const std::optional<std::pair<std::int64_t, std::string_view>>& chosen) {
  if (!reference.bare || reference.kind != models::EdgeKind::kCall || !source_path.ends_with(".py"))
    return false;
  if (chosen &&
      (chosen->second == models::EdgeResolution::kLocal || chosen->second == models::EdgeResolution::kImport))
    return false;
  return std::binary_search(kPythonBuiltins.begin(), kPythonBuiltins.end(), std::string_view(reference.name));
}

std::int64_t span(const ContainedSymbol& symbol) {
  return symbol.end_line - symbol.start_line;
}

// The file's symbols, latest start first and then the narrowest, so that the first containing symbol
// met is already a good guess of the innermost one.
std::vector<ContainedSymbol> sorted_for_containment(std::vector<ContainedSymbol> symbols) {
  std::stable_sort(symbols.begin(), symbols.end(), [](const ContainedSymbol& a, const ContainedSymbol& b) {
    if (a.start_line != b.start_line) return a.start_line > b.start_line;
    return span(a) < span(b);
  });
  return symbols;
}

// The innermost (smallest-span) symbol whose lines contain `line`. The file symbol stands for the
// lines outside every other symbol, whatever lines it records, so it is never found here.
std::optional<std::int64_t> containing_symbol(const std::vector<ContainedSymbol>& sorted, std::int64_t line) {
  const ContainedSymbol* best = nullptr;
  // Those that start after the line come first, and none of them holds it.
  const auto first =
      std::partition_point(sorted.begin(), sorted.end(),
                           [line](const ContainedSymbol& symbol) { return symbol.start_line > line; });
  for (auto symbol = first; symbol != sorted.end(); ++symbol) {
    if (line > symbol->end_line || symbol->file_level) continue;
    if (best == nullptr || span(*symbol) < span(*best)) best = &*symbol;
  }
  if (best == nullptr) return std::nullopt;
  return best->id;
}

// The file-level symbol: the file's only symbol, or the source of its top-level code.
std::optional<std::int64_t> file_symbol(const std::vector<ContainedSymbol>& symbols) {
  for (const ContainedSymbol& symbol : symbols) {
    if (symbol.file_level) return symbol.id;
  }
  return std::nullopt;
}

// --- references that name their target or source more strictly ---------------------------------------

// The file's own symbols by name, each name's in id order.
using OwnByName = std::unordered_map<std::string_view, std::vector<const ContainedSymbol*>>;

OwnByName own_by_name(const std::vector<ContainedSymbol>& symbols) {
  OwnByName by_name;
  for (const ContainedSymbol& symbol : symbols) {
    if (!symbol.name.empty()) by_name[symbol.name].push_back(&symbol);
  }
  for (auto& [name, list] : by_name) {
    std::sort(list.begin(), list.end(),
              [](const ContainedSymbol* a, const ContainedSymbol* b) { return a->id < b->id; });
  }
  return by_name;
}

// The source a reference names: the file's own struct or enum of that name. An impl block that
// stands for a type defined in another file is a symbol of the name too, but it is the block around
// the reference, not the type, and makes no edge.
std::optional<std::int64_t> named_source(const OwnByName& own, std::string_view name, std::int64_t line) {
  auto found = own.find(name);
  if (found == own.end()) return std::nullopt;
  for (const ContainedSymbol* symbol : found->second) {
    if (symbol->implementor && (line < symbol->start_line || line > symbol->end_line)) return symbol->id;
  }
  return std::nullopt;
}

// A name handed on as a value is, far more often than a function, a variable or a parameter of the
// same name as some function: it is bound only where the evidence is strong. A function, method or
// class of the file itself ("local"), else the one definition among the files the file imports
// ("import"); never the only definition anywhere, nor a guess among several. A definition inside a
// function's body is the one meant within that function, and is seen from nowhere else.
std::optional<std::pair<std::int64_t, std::string_view>> bind_value_use(
    const engines::ReferenceInfo& reference, const OwnByName& own, const indexer_detail::TargetLookup& lookup,
    const std::unordered_set<std::int64_t>& imported_file_ids, bool imported_from_outside) {
  const std::string_view name = reference.name;
  if (auto found = own.find(name); found != own.end()) {
    // A dict entry inside the function is a definition of the name too, but holds no value to hand on.
    const std::optional<std::int64_t> scoped = lookup.scoped_definition(name, reference.line);
    for (const ContainedSymbol* symbol : found->second) {
      if (symbol->value_target && scoped == symbol->id)
        return std::make_pair(symbol->id, models::EdgeResolution::kLocal);
    }
    for (const ContainedSymbol* symbol : found->second) {
      if (symbol->value_target && !lookup.is_nested_definition(symbol->id))
        return std::make_pair(symbol->id, models::EdgeResolution::kLocal);
    }
  }
  const std::vector<SnapshotCandidate>& candidates = lookup.records(reference.name);
  if (imported_from_outside) return std::nullopt;
  const SnapshotCandidate* imported = nullptr;
  for (const SnapshotCandidate& candidate : candidates) {
    if (!imported_file_ids.contains(candidate.file_id)) continue;
    if (imported != nullptr) return std::nullopt;
    imported = &candidate;
  }
  if (imported == nullptr) return std::nullopt;
  return std::make_pair(imported->id, models::EdgeResolution::kImport);
}

}  // namespace

bool is_value_target_kind(std::string_view kind) {
  return kind == models::SymbolKind::kFunction || kind == models::SymbolKind::kMethod ||
         kind == models::SymbolKind::kClass;
}

bool is_value_kind(std::string_view kind) {
  return kind == models::SymbolKind::kConstant || kind == models::SymbolKind::kVariable;
}

bool is_implementor_kind(std::string_view kind) {
  return kind == models::SymbolKind::kClass || kind == models::SymbolKind::kEnum;
}

std::int64_t Indexer::_create_edges_from_references(const std::vector<engines::ReferenceInfo>& references,
                                                    const SymbolIdMap& source_symbols, std::int64_t file_id,
                                                    bool track_pending, const TargetSnapshot* snapshot) {
  return _edge_planner._create_edges_from_references(references, source_symbols, file_id, track_pending,
                                                     snapshot);
}

std::int64_t EdgePlanner::_create_edges_from_references(const std::vector<engines::ReferenceInfo>& references,
                                                        const SymbolIdMap& source_symbols,
                                                        std::int64_t file_id, bool track_pending,
                                                        const TargetSnapshot* snapshot) {
  return _edge_plans._store_edge_plan(
      _plan_edges(references, source_symbols, file_id, track_pending, snapshot, true));
}

std::int64_t EdgePlanStore::_store_edge_plan(const EdgePlan& plan) {
  bool replaces = false;
  {
    // The first plan after the store: should the file come twice in a pass, its second plan (whose
    // repeats of the first were dropped) adds to the first, as two inserts would.
    std::lock_guard lock(_replaced_in_place_lock);
    replaces = _replaced_in_place.erase(plan.file_id) > 0;
  }
  if (replaces) {
    // Its kept symbols still have the edges and pending references of the text before: most of them
    // are planned again as they stand, and those rows are left alone.
    repository.replace_outgoing_edges_for_file(plan.file_id, plan.edges);
    repository.replace_pending_references_for_file(plan.file_id, plan.pending);
    return static_cast<std::int64_t>(plan.edges.size());
  }
  if (!plan.edges.empty()) repository.insert_edges_batch(plan.edges);
  if (!plan.pending.empty()) repository.insert_pending_references_batch(plan.pending);
  return static_cast<std::int64_t>(plan.edges.size());
}

std::int64_t EdgePlanStore::_store_edge_plans(std::span<const EdgePlan> plans) {
  // Edges and pending references have ids of their own: all edges first, then all references, give
  // each the id it gets when the plans are stored one after another. A file replaced in place writes
  // only what differs from its stored rows, so the rows gathered before it are stored first.
  std::vector<const std::vector<models::Edge>*> edges;
  std::vector<const std::vector<storage::PendingReference>*> pending;
  edges.reserve(plans.size());
  pending.reserve(plans.size());
  const auto store_gathered = [&] {
    if (!edges.empty()) repository.insert_edge_lists(edges);
    if (!pending.empty()) repository.insert_pending_reference_lists(pending);
    edges.clear();
    pending.clear();
  };
  std::int64_t count = 0;
  for (const EdgePlan& plan : plans) {
    bool replaces = false;
    {
      std::lock_guard lock(_replaced_in_place_lock);
      replaces = _replaced_in_place.contains(plan.file_id);
    }
    if (replaces) {
      store_gathered();
      count += _store_edge_plan(plan);
      continue;
    }
    edges.push_back(&plan.edges);
    pending.push_back(&plan.pending);
    count += static_cast<std::int64_t>(plan.edges.size());
  }
  store_gathered();
  return count;
}

EdgePlan EdgePlanner::_plan_edges(const std::vector<engines::ReferenceInfo>& references,
                                  const SymbolIdMap& source_symbols, std::int64_t file_id, bool track_pending,
                                  const TargetSnapshot* snapshot, bool read_ahead) {
  _reference_notes.note_planned_file(file_id);
  EdgePlan plan;
  plan.file_id = file_id;
  std::vector<models::Edge>& edges_to_insert = plan.edges;
  std::vector<storage::PendingReference>& pending_refs = plan.pending;
  // The candidates of every name, and what the choice reads of the file's own symbols.
  indexer_detail::TargetLookup lookup(repository, _targets, file_id, references, snapshot);
  const std::vector<ContainedSymbol> file_symbols_sorted = sorted_for_containment(lookup.own_symbols());
  const TargetCache* target_cache = &lookup.imported_name_candidates();
  const FilesById* files_by_id = &lookup.files();
  // Only values handed on and trait implementations look the file's symbols up by name.
  const bool names_own_symbols =
      std::any_of(references.begin(), references.end(), [](const engines::ReferenceInfo& reference) {
        return reference.kind == models::EdgeKind::kUses || !reference.source.empty();
      });
  const OwnByName own = names_own_symbols ? own_by_name(file_symbols_sorted) : OwnByName();

  std::optional<models::File> source_file;
  if (auto cached = files_by_id->find(file_id); cached != files_by_id->end()) {
    source_file = cached->second;
  } else {
    source_file = repository.get_file_by_id(file_id);
  }
  const bool source_is_test = source_file && utils::is_test_path(source_file->path());
  const std::string source_path = source_file ? source_file->path() : std::string();
  // A name brought in from a package outside the repository is that package's, never a same-named
  // definition here; nor does its import say which file of the repository the file imports.
  const auto is_member = [&lookup](const std::string& name, std::int64_t id) {
    return lookup.is_member(name, id);
  };
  const ModuleIndex* modules = snapshot ? snapshot->modules.get() : nullptr;
  const GoPackages* go_packages = snapshot ? snapshot->go_packages.get() : nullptr;
  ImportEvidence import_evidence =
      read_ahead ? _targets.import_evidence_reading_ahead(references, *target_cache, *files_by_id,
                                                          source_path, modules, go_packages, is_member)
                 : _targets.import_evidence(references, *target_cache, *files_by_id, source_path, modules,
                                            go_packages, is_member);
  if (source_path.ends_with(".rs")) {
    const std::shared_ptr<const ModuleIndex> modules = snapshot ? snapshot->modules : _targets.module_index();
    _targets.rust_path_evidence(references, lookup, source_path, *modules, import_evidence);
  }
  // A name whose import reaches a definition, or a value a module holds (`from .provision import log`),
  // is a value or a type, and no module a call through it reaches the functions of.
  lookup.not_modules(import_evidence);
  const std::unordered_set<std::string> outside =
      indexer_detail::outside_names(references, *target_cache, *files_by_id, import_evidence.definite);
  auto own_only = [&](const std::string& name) {
    return outside.contains(name) || import_evidence.own_only.contains(name);
  };
  const bool filtered = !outside.empty() || !import_evidence.own_only.empty();
  std::vector<engines::ReferenceInfo> evidence;
  if (filtered) {
    evidence.reserve(references.size());
    for (const engines::ReferenceInfo& reference : references) {
      if (!own_only(reference.name)) evidence.push_back(reference);
    }
  }
  const std::unordered_set<std::int64_t> imported_file_ids = _targets.imported_file_ids(
      filtered ? evidence : references, *target_cache, source_path,
      snapshot ? snapshot->modules.get() : nullptr, snapshot ? snapshot->go_packages.get() : nullptr);
  const indexer_detail::ReferenceSource reference_source{file_id, source_path, source_is_test,
                                                         imported_file_ids};
  const std::function<bool(std::string_view)> defined_here = [&lookup, file_id](std::string_view name) {
    const std::vector<SnapshotCandidate>& records = lookup.records(std::string(name));
    return std::any_of(records.begin(), records.end(),
                       [file_id](const SnapshotCandidate& record) { return record.file_id == file_id; });
  };

  // A reference outside every symbol has no symbol of its own to start from: it is the file's, and is
  // credited to the file-level symbol, which a file with top-level code is stored with. An import at
  // the top of a module is the module's too; only in a file stored without that symbol (one whose
  // top-level lines are imports and definitions alone) is it carried by the file's first symbol.
  const std::optional<std::int64_t> file_level =
      source_symbols.empty() ? std::nullopt : file_symbol(file_symbols_sorted);
  const std::optional<std::int64_t> import_carrier = file_level ? file_level
                                                     : source_symbols.empty()
                                                         ? std::nullopt
                                                         : std::optional(source_symbols.begin()->second);

  // The files the file's module imports reach, for its supertypes: made when the first one is met.
  std::optional<std::unordered_set<std::int64_t>> module_files;

  for (const engines::ReferenceInfo& reference : references) {
    if (reference.kind == engines::IMPORT_MODULE_KIND) continue;
    std::optional<std::int64_t> source;
    if (!reference.source.empty()) {
      // Made by a type of the file, which the file may not define.
      source = named_source(own, reference.source, reference.line);
    } else {
      source = containing_symbol(file_symbols_sorted,
                                 reference.owner_line != 0 ? reference.owner_line : reference.line);
      if (!source) source = reference.kind == models::EdgeKind::kImport ? import_carrier : file_level;
    }
    if (!source) continue;

    std::optional<std::pair<std::int64_t, std::string_view>> chosen;
    if (calls_outside_type(source_path, reference, import_evidence, outside, defined_here)) continue;
    if (reference.kind == models::EdgeKind::kUses) {
      chosen = bind_value_use(reference, own, lookup, imported_file_ids, own_only(reference.name));
    } else {
      static const std::vector<models::Symbol> kNoCandidates;
      auto cached = target_cache->find(reference.name);
      const std::vector<models::Symbol>& candidates =
          cached == target_cache->end() ? kNoCandidates : cached->second.list();
      // What the file's imports say of the name, or of the module its qualifier names.
      std::function<bool(std::int64_t)> left_out;
      if (reference.bare) left_out = [&](std::int64_t id) { return lookup.leaves_out(reference, id); };
      const auto by_evidence =
          indexer_detail::choice_by_evidence(import_evidence, reference, candidates, file_id, left_out);
      // Called through a package from outside: its definition is not here, and never will be.
      if (by_evidence && !*by_evidence) continue;
      const bool supertype =
          reference.kind == models::EdgeKind::kExtends || reference.kind == models::EdgeKind::kImplements;
      if (supertype) {
        // A base is a type: an import that brings in a function or a value (`Base = declarative_base()`
        // of another module) makes no edge, nor does any same-named definition elsewhere.
        if (by_evidence) {
          const models::Symbol& imported = (*by_evidence)->first;
          if (!lookup.is_type_candidate(reference.name, *imported.id(), imported.kind())) continue;
          chosen = std::make_pair(*imported.id(), (*by_evidence)->second);
        } else {
          if (!module_files)
            module_files = _targets.files_of_imported_modules(references, source_path, snapshot);
          chosen = lookup.choose_supertype(
              reference,
              indexer_detail::ReferenceSource{file_id, source_path, source_is_test, *module_files});
        }
      } else if (by_evidence && reference.kind == models::EdgeKind::kCall &&
                 !lookup.may_be_called(reference.name, *(*by_evidence)->first.id())) {
        // The import names a module, an alias, an interface or an enum: nothing a call reaches.
        chosen = std::nullopt;
      } else if (by_evidence) {
        chosen = std::make_pair(*(*by_evidence)->first.id(), (*by_evidence)->second);
      } else {
        chosen = lookup.choose(reference, reference_source, own_only(reference.name));
      }
      if (calls_python_builtin(source_path, reference, chosen)) continue;
    }
    if (!chosen) {
      if (track_pending)
        pending_refs.push_back({file_id, *source, reference.name, reference.line, reference.kind});
      continue;
    }
    // A recursive call is no edge: a symbol never points at itself.
    if (chosen->first == *source) continue;
    edges_to_insert.emplace_back(std::nullopt, *source, chosen->first, reference.kind,
                                 std::string(chosen->second));
  }

  return plan;
}

}  // namespace halvet_mordane::workers
