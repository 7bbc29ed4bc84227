#pragma once

// Helpers shared by the files of the indexer; not part of its interface.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "halvet_mordane/engines/treesitter.h"
#include "halvet_mordane/journalkit/journalkit.h"
#include "halvet_mordane/models/edge.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/workers/indexer.h"

namespace halvet_mordane::workers {

struct EdgePlan {
  std::vector<models::Edge> edges;
  std::vector<storage::PendingReference> pending;
  std::int64_t file_id = 0;  // the file whose references were planned
};

}  // namespace halvet_mordane::workers

namespace halvet_mordane::workers::indexer_detail {

journalkit::Logger& logger();

// Every "\" of `path` as "/".
std::string forward_slashes(std::string_view path);

// The integer an environment variable holds, read as a decimal whole number (white space, a sign
// and digit underscores allowed); a value beyond 64 bits saturates. Nothing when the variable is
// unset, empty or not an integer.
std::optional<std::int64_t> env_integer(std::string_view name);

// Modification time of the path in seconds since the epoch, following a final link or not;
// throws utils::OSError.
double modification_time(const std::filesystem::path& path, bool follow_links);

// The path relative to `root`, compared lexically by whole components after "." and ".." are folded;
// nothing when it does not lie strictly below the root.
std::optional<std::filesystem::path> lexically_below(const std::filesystem::path& path,
                                                     const std::filesystem::path& root);

bool is_code_language(std::string_view language);

// Whether a path names a JavaScript or TypeScript file, by its extension.
bool is_script_path(std::string_view path);
// Whether a path names a Python file (a stub too), by its extension.
bool is_python_path(std::string_view path);
// Whether the file is a manifest that says where the modules of the tree are imported from: a
// package.json or a Cargo.toml, whose names the module index reads, or a go.mod, whose module path
// the Go packages read. A change of its content moves module paths as a file set change does.
bool is_package_manifest(std::string_view path);
// What a go.mod of this text declares.
GoModFile go_mod_of(std::string_view text);

// Where a Rust path (its names split at "::") leads in the module tree of the tree's crates, from a
// reference in the file at `source_path` inside the modules written inline there (`mod tests { .. }`,
// outermost first), which `self` and `super` start from.
struct RustPlace {
  // The path begins with a crate of the standard library.
  bool outside = false;
  // The deepest module along the path that is a file of its own: `crate`, `self`, `super` and a crate
  // of the tree start at one; another first name must be a module file beside the source's own.
  std::optional<std::int64_t> file;
  // The names past that file: modules written inline in it, or an item of it (a type).
  std::vector<std::string> rest;
};
RustPlace rust_place(const std::vector<std::string>& segments, std::string_view source_path,
                     const ModuleIndex& modules, const std::vector<std::string>& inline_modules = {});
// Whether a Rust path's first name is a crate of the standard library (std, core, alloc).
bool is_standard_crate(std::string_view head);
// Whether a Rust path's first name is a crate of the tree, which the module index claims `::name` for.
bool names_crate_of_tree(std::string_view head, const ModuleIndex& modules);

// Whether a call or a type use lies on a line outside every symbol: top-level code, such as the
// callbacks of a test suite, decorators and statements of a module. Imports are not counted: they
// stand for the whole file and are carried by its first symbol.
bool has_top_level_uses(const std::vector<models::Symbol>& symbols,
                        const std::vector<engines::ReferenceInfo>& references);

// "read_error: reason" -> ("read_error", "reason"); a text without a prefix is its own type.
std::pair<std::string, std::string> split_error(const std::string& error);

// What a file's import lines pass on to the files that import it, read from its parse.
ReexportTable reexport_table(const std::vector<engines::ReferenceInfo>& references);

// The names a file imports only from modules that none of the names' definitions in the
// repository lies in: packages from outside, such as the standard library or a dependency, whose
// names are never a same-named definition here.
// `definite`: the module paths that tell by themselves whether they are the repository's.
std::unordered_set<std::string> outside_names(const std::vector<engines::ReferenceInfo>& references,
                                              const TargetCache& target_lookup, const FilesById& files_by_id,
                                              const std::unordered_map<std::string, bool>& definite);

// What the imports of a file say of one of its references beyond the files it imports: nothing; a
// definition reached through the module the reference's qualifier or its import names ("import"),
// unless the file defines the name itself ("local"); or, inner nothing, that a package from outside
// the repository defines it and nothing here is its target. A definition of the file for which
// `left_out` says yes is none the reference can reach.
std::optional<std::optional<std::pair<models::Symbol, std::string_view>>> choice_by_evidence(
    const ImportEvidence& evidence, const engines::ReferenceInfo& reference,
    const std::vector<models::Symbol>& candidates, std::int64_t file_id,
    const std::function<bool(std::int64_t)>& left_out = {});

// The candidate search's rank of a definition: exported first, then names outside test code.
std::int8_t candidate_rank(bool is_export, std::string_view fqn);

// A short key of what a qualified name puts its symbol under: the segment before the last ("Repo" for
// pkg.mod.Repo.save, the module's own name for a top-level definition), without the "#n" that tells
// same-named definitions apart and without the path a name taken by another file carries. 0 when
// there is no such segment. Keys of different names may collide; the choice reads them only as
// evidence.
std::uint32_t owner_key(std::string_view fqn);
// The key that `owner_key` gives a definition under `name`.
std::uint32_t name_key(std::string_view name);
// Whether a symbol of this kind names a type: a class (a struct and an impl block among them), an
// interface (a trait), an enum or a type.
bool is_type_like(std::string_view kind);
// Whether a symbol of this kind may say what it returns: a function or a method.
bool names_results(std::string_view kind);

// The bases the first line of a type's definition names, each by its last name and without type
// arguments, in order: `class B(A, mod.M, metaclass=X):` gives A and M, `class B<T> extends A<T>
// implements I {` gives A and I, `class B : A, I` gives both, `class B < A` gives A. `path` tells the
// language. A line that names its bases on later lines gives none.
std::vector<std::string> bases_in_signature(std::string_view path, std::string_view signature);

// The types the first line of a function's definition says it returns, each as a path of names
// without pointers, references or type arguments: `def f() -> Session:` gives Session, `func f() (*A,
// error) {` gives A and error, `f(): Promise<T> {` gives nothing it could call a method of (an empty
// entry), as does a line that ends before its result.
std::vector<std::string> results_in_signature(std::string_view path, std::string_view signature);
// The same for the function whose qualified name is `fqn`, the instance itself (`this`, `Self`) read
// as the type the function is defined under.
std::vector<std::string> results_of_function(std::string_view path, std::string_view signature,
                                             std::string_view fqn);

// Follows the symbols of one file in id order and tells, for each, the lines of the innermost function
// or method stored before it whose lines hold all of its own: a definition inside a function's body
// is that function's alone. Parents are stored before what lies in them.
class ScopeTracker {
 public:
  std::optional<std::pair<std::int64_t, std::int64_t>> enclosing(std::int64_t start_line,
                                                                 std::int64_t end_line) const;
  void add(std::string_view kind, std::int64_t start_line, std::int64_t end_line);

 private:
  std::vector<std::pair<std::int64_t, std::int64_t>> functions_;
  std::int64_t last_end_ = -1;  // the latest end line among them
};

// Follows the symbols of one file in id order and tells which of them are members of a type: a
// method, or whatever the qualified name puts under a class, struct, impl block, trait, interface or
// type of the file, which is stored before what it holds. Inside a function's body only a type of that
// body makes members: a function nested in a method is the method's own.
class MemberTracker {
 public:
  // `scope` is the lines of the innermost function around the symbol, if any.
  bool is_member(std::string_view kind, std::string_view fqn,
                 std::optional<std::pair<std::int64_t, std::int64_t>> scope) const;
  void add(std::string_view kind, std::string_view fqn, std::int64_t start_line, std::int64_t end_line);

 private:
  // The types so far by the hash of their qualified names, with their lines.
  std::unordered_map<std::size_t, std::pair<std::int64_t, std::int64_t>> types_;
};

// A receiver's type that is the result of a call the file could not follow: "f()" (the result of the
// function f), "T.m()" (of the method m of the type T), with "[i]" after either for the i-th of several
// results.
struct CallResult {
  std::string_view owner;     // "T", "pkg.T"; empty for a function
  std::string_view function;  // "f", "m"
  std::size_t index = 0;
};
std::optional<CallResult> call_result_of(std::string_view type);

// Where a reference is made, as the choice of its target reads it.
struct ReferenceSource {
  std::int64_t file_id = 0;
  std::string_view path;
  bool is_test = false;
  const std::unordered_set<std::int64_t>& imported;
};

// The candidates of one file's references and the choice of a target for each: from a snapshot, or
// from the store when there is none.
class TargetLookup {
 public:
  TargetLookup(storage::Repository& repository, TargetResolver& targets, std::int64_t file_id,
               const std::vector<engines::ReferenceInfo>& references, const TargetSnapshot* snapshot);

  // The file's own stored symbols, with their owners.
  const std::vector<ContainedSymbol>& own_symbols() const { return own_; }
  // The candidates of the names the file imports, as the import evidence reads them.
  const TargetCache& imported_name_candidates() const { return symbols_; }
  // The file of every candidate.
  const FilesById& files() const { return *files_; }
  // Every candidate of a name the file references, in the search's order.
  const std::vector<SnapshotCandidate>& records(const std::string& name) const { return candidates(name); }
  // One target and its label, or nothing. With `own_only` (a name the file brought in from outside
  // the repository) only the file's own definition of the name counts. Every call for one file is
  // asked with the same source.
  std::optional<std::pair<std::int64_t, std::string_view>> choose(const engines::ReferenceInfo& reference,
                                                                  const ReferenceSource& source,
                                                                  bool own_only) const;
  // The type an "extends" or "implements" reference names, or nothing: only a class, an interface, an
  // enum or a type of the source's language, defined in the source's file, in a file its imports reach
  // (`source.imported` holds only those: not the files an imported name alone points to), or (Go,
  // Java) in its package's directory. Where a language's imports are not followed here (Rust, C#, PHP,
  // Ruby), any such type of the name may be chosen.
  std::optional<std::pair<std::int64_t, std::string_view>> choose_supertype(
      const engines::ReferenceInfo& reference, const ReferenceSource& source) const;
  // Whether the candidate `id` of `name` is a type. A definition that is no candidate of the name (one
  // imported under another) is judged by `kind`, which a record read from a snapshot may lack.
  bool is_type_candidate(const std::string& name, std::int64_t id, std::string_view kind) const;
  // The definition inside a function's body that `name` means at `line`: the innermost one whose
  // function holds the line (a member of a type left out for a call of a name alone, anything but a
  // function, a method or a class for a call). Such a definition is seen from nowhere else.
  std::optional<std::int64_t> scoped_definition(std::string_view name, std::int64_t line, bool bare = false,
                                                bool call = false) const;
  // Whether `id` is defined inside a function's body.
  bool is_nested_definition(std::int64_t id) const;
  // Whether the candidate `id` of the reference's name is one the reference can never reach: a
  // member of a type, for a call of a name alone.
  bool leaves_out(const engines::ReferenceInfo& reference, std::int64_t id) const;
  // Whether the candidate `id` of `name`, a name the file refers to, is a member of a type.
  bool is_member(const std::string& name, std::int64_t id) const;
  // Whether the candidate `id` of `name` is what a call may reach: a function, a method or a class,
  // or a value that may hold one; true for a definition that is no candidate of the name.
  bool may_be_called(const std::string& name, std::int64_t id) const;
  // The imported names that reach a definition of the repository or a value a module of it holds:
  // values and types, not modules.
  void not_modules(const ImportEvidence& evidence);

 private:
  // Marks the members among the candidates read from the store, as the snapshot marks them.
  void mark_members(storage::Repository& repository, const std::vector<engines::ReferenceInfo>& references);
  // Reads the candidates of `names` from the store, with their files.
  void fetch(storage::Repository& repository, TargetResolver& targets, const std::vector<std::string>& names);
  // The bases the type `id` names, none when it names none.
  const std::vector<std::string>& bases_of(std::int64_t id) const;
  // The types the function `id` returns, none when it names none.
  const std::vector<std::string>& results_of(std::int64_t id) const;
  // The method `name` that a value of one of `types` (candidates of one type name) has through the
  // bases of that type, and whether every step there was bound by evidence.
  std::optional<std::pair<const SnapshotCandidate*, bool>> inherited_method(
      const std::vector<const SnapshotCandidate*>& types,
      const std::vector<const SnapshotCandidate*>& methods) const;
  const std::vector<SnapshotCandidate>& candidates(const std::string& name) const;
  std::optional<std::pair<std::int64_t, std::string_view>> choose_among(
      const engines::ReferenceInfo& reference, const std::vector<SnapshotCandidate>& records,
      const ReferenceSource& source, bool own_only) const;
  // The label of a chosen Go method: never "import", which a package's import gives its functions.
  std::optional<std::pair<std::int64_t, std::string_view>> go_method_label(
      const engines::ReferenceInfo& reference,
      std::optional<std::pair<std::int64_t, std::string_view>> chosen, std::string_view source_path) const;
  // Whether a call through a receiver is made through a module the file imports (`m.f()`), which
  // reaches the module's functions, rather than through a value.
  bool through_module(const engines::ReferenceInfo& reference) const;

  const TargetSnapshot* snapshot_;
  // The file's stored symbols when they were read here: the names of `own_` point into them.
  std::vector<models::Symbol> stored_;
  std::vector<ContainedSymbol> own_;
  std::vector<NestedDefinition> fetched_nested_;
  const std::vector<NestedDefinition>* own_nested_ = &fetched_nested_;
  TargetCache symbols_;
  FilesById fetched_files_;
  const FilesById* files_ = &fetched_files_;
  std::unordered_map<std::string, std::vector<SnapshotCandidate>> fetched_;
  // The choice for an unqualified name that nothing inside the file's function bodies defines: the
  // same wherever in the file the reference lies. Kept for the one source `choose` is asked about;
  // the second map holds the choices for calls of the name alone, which leave the members out.
  mutable std::array<
      std::unordered_map<std::string_view, std::optional<std::pair<std::int64_t, std::string_view>>>, 3>
      bare_choices_;
  // The names a module may go by in the file: its imported names, the name it is imported as, and
  // the parts of its path. A call through one of them may be a call of the module's function.
  std::unordered_set<std::string> module_names_;
  // The bases of the types read from the store, by the type's id.
  std::unordered_map<std::int64_t, std::vector<std::string>> fetched_bases_;
  // The results of the functions read from the store whose results values of the file hold.
  std::unordered_map<std::int64_t, std::vector<std::string>> fetched_results_;
  // The names of those functions.
  std::unordered_set<std::string> result_names_;
  // How many levels of bases a type's methods are looked for in, and read from the store.
  static constexpr int kBaseLevels = 6;
  // The most types a method's name may be defined by for a call on a value of no known type to be
  // bound to one of them as a guess.
  static constexpr std::size_t kGuessedOwners = 4;
  // How many calls a receiver's chain of call results is followed back through.
  static constexpr int kChainedCalls = 6;
};

// What a file held before it was emptied for its new content: its symbols, and the edges other files
// had into them, which go back once the new symbols are stored.
struct ReplacedFile {
  std::int64_t file_id = 0;
  std::vector<models::Symbol> symbols;
  std::vector<storage::IncomingEdge> incoming;
};

// Empties a stored file for its new content: its own symbols, edges and pending references go, and
// what the edges other files have into it need is returned for `Indexer::_restore_incoming_edges`.
ReplacedFile clear_file_for_reindex(storage::Repository& repository, std::int64_t file_id);

// A file's definitions of each name (symbols with an id), in line order as the candidate search and
// the deterministic pick read them within the file.
using DefinitionsByName = std::map<std::string, std::vector<const models::Symbol*>>;
DefinitionsByName definitions_by_name(const std::vector<models::Symbol>& symbols);

// The ids of the definitions of a file that lie inside a function's body, which only that function
// can bind to. The ids must ascend in the order the file defines the symbols.
std::unordered_set<std::int64_t> nested_ids(const std::vector<models::Symbol>& symbols);

// Whether every choice among candidates that include one list of a name's definitions sees the other
// the same way, its k-th definition standing for the k-th of the other: the edges bound to one then
// belong to the other as they were bound.
bool ranked_alike(const std::vector<const models::Symbol*>& before,
                  const std::unordered_set<std::int64_t>& nested_before,
                  const std::vector<const models::Symbol*>& after,
                  const std::unordered_set<std::int64_t>& nested_after);

// Puts back the edges other files had into a file's symbols before it was stored again: an edge into
// a symbol that another stands for (`moved_to`, old id to new) goes into that one, bound as it was;
// one into a symbol that went (`before_by_id`) waits as a pending reference, planned again from its
// file's own references once the pass is stored.
void restore_edges_into(storage::Repository& repository, const std::vector<storage::IncomingEdge>& incoming,
                        const std::unordered_map<std::int64_t, std::int64_t>& moved_to,
                        const std::unordered_map<std::int64_t, const models::Symbol*>& before_by_id);

}  // namespace halvet_mordane::workers::indexer_detail
