#pragma once

// The candidates of names and the snapshot of files and symbols that target resolution reads while a
// pass plans its edges (targets.cpp).

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "halvet_mordane/models/file.h"
#include "halvet_mordane/models/symbol.h"
#include "halvet_mordane/workers/indexer/manifests.h"
#include "halvet_mordane/workers/indexer/records.h"

namespace halvet_mordane::storage {
class Repository;
}

namespace halvet_mordane::workers {

using FilesById = std::unordered_map<std::int64_t, models::File>;

// The candidate definitions of one name, in ranking order, as a list that lookups may share: the
// lists a snapshot makes of a name are made once and read by every file of the pass that imports it.
// Read-only once made, whoever holds it.
class CandidateList {
 public:
  CandidateList() = default;
  // Implicit: a list read from the store is made from its symbols.
  CandidateList(std::vector<models::Symbol> symbols)  // NOLINT(google-explicit-constructor)
      : list_(std::make_shared<std::vector<models::Symbol>>(std::move(symbols))) {}
  CandidateList(std::initializer_list<models::Symbol> symbols)
      : CandidateList(std::vector<models::Symbol>(symbols)) {}

  const std::vector<models::Symbol>& list() const { return list_ ? *list_ : none(); }
  // Implicit, so that the list is read wherever a name's symbols are.
  operator const std::vector<models::Symbol>&() const {
    return list();
  }  // NOLINT(google-explicit-constructor)
  std::vector<models::Symbol>::const_iterator begin() const { return list().begin(); }
  std::vector<models::Symbol>::const_iterator end() const { return list().end(); }
  std::size_t size() const { return list().size(); }
  bool empty() const { return list().empty(); }
  const models::Symbol& operator[](std::size_t i) const { return list()[i]; }

  // The symbols themselves: moved out when no other holder shares them, else copied.
  std::vector<models::Symbol> take() && {
    if (!list_) return {};
    if (list_.use_count() == 1) return std::move(*list_);
    return *list_;
  }

 private:
  static const std::vector<models::Symbol>& none() {
    static const std::vector<models::Symbol> kNone;
    return kNone;
  }
  std::shared_ptr<std::vector<models::Symbol>> list_;
};

// Reference name -> candidate definitions, in ranking order.
using TargetCache = std::unordered_map<std::string, CandidateList>;
// A candidate definition with what the search orders it by after its rank: its file's path.
struct RankedCandidate {
  models::Symbol symbol;
  std::int64_t rank = 0;
  std::string path;
};
// The kept candidates of one name defined many times, in the search's order, with the largest id and
// the number of the name's rows (of every language, nested ones too) when they were last brought up
// to date.
struct CommonNameCandidates {
  std::int64_t newest_id = 0;
  std::int64_t rows = 0;
  std::vector<RankedCandidate> kept;
};

// A symbol as containment reads it: a snapshot holds one for every symbol of the index.
struct ContainedSymbol {
  std::int64_t id = 0;
  std::int64_t start_line = 0;
  std::int64_t end_line = 0;
  bool file_level = false;  // of kind "file"
  // Of a kind a name handed on as a value may stand for: a function, method or class.
  bool value_target = false;
  // Of a kind a Rust trait implementation may be made for: a class (struct) or enum.
  bool implementor = false;
  // The symbol's name, for the symbols of code files (the only ones whose references name their
  // source); it points into storage that lives as long as the list's owner.
  std::string_view name{};
  // What its qualified name puts it under (a class, a type, the module), as `owner_key` gives it; 0
  // when nothing is asked of it.
  std::uint32_t owner = 0;
  // Of kind "module": a Rust module written inline (`mod tests { .. }`) holds the lines of its items,
  // and a path written inside it starts from it.
  bool module = false;

  bool operator==(const ContainedSymbol&) const = default;
};

// The two kind flags of a ContainedSymbol for a symbol of `kind`.
bool is_value_target_kind(std::string_view kind);
// A constant or a variable: a value, which may hold a function.
bool is_value_kind(std::string_view kind);
bool is_implementor_kind(std::string_view kind);

// A candidate definition as the choice among candidates reads it.
struct SnapshotCandidate {
  std::int64_t id = 0;
  std::int64_t file_id = 0;
  std::int64_t start_line = 0;
  std::int64_t end_line = 0;
  std::uint32_t owner = 0;  // `owner_key` of its qualified name
  std::int8_t rank = 0;     // the search's rank
  bool type_like = false;   // a class, struct, interface, enum or type
  bool in_test = false;     // in a file of test code
  bool member = false;      // a member of a type, which a call of its name alone never reaches
  bool callable = false;    // a function, a method or a class: what a call can reach
  bool value = false;       // a constant or a variable, which may hold a function

  bool operator==(const SnapshotCandidate&) const = default;
};

// A definition inside the body of a function: a target only for references within that function.
struct NestedDefinition {
  std::string name;
  std::int64_t id = 0;
  // The lines of the innermost function around it.
  std::int64_t scope_start = 0;
  std::int64_t scope_end = 0;
  bool member = false;    // a member of a type defined in that function
  bool callable = false;  // a function, a method or a class

  bool operator==(const NestedDefinition&) const = default;
};

// The path of every file by its id, in one block: a choice among many candidates reads the path of
// each, and a look-up in FilesById per candidate (a node of its own, and the path's text apart from
// it) was the larger part of the choice. Ids spread far beyond the number of files are not laid out:
// `laid_out` is false, and the paths are read from FilesById. A copy is a copy of its own.
class FilePaths {
 public:
  FilePaths() = default;
  explicit FilePaths(const FilesById& files);
  bool laid_out() const noexcept { return laid_out_; }
  // The file's path; nothing when no file has the id. Only when laid out.
  std::optional<std::string_view> of(std::int64_t file_id) const {
    const Span* span = span_of(file_id);
    if (span == nullptr) return std::nullopt;
    return std::string_view(text_).substr(span->begin, span->size);
  }
  // The same with the path's directory (what comes before its last "/", empty without one).
  std::optional<std::pair<std::string_view, std::string_view>> with_directory(std::int64_t file_id) const {
    const Span* span = span_of(file_id);
    if (span == nullptr) return std::nullopt;
    const std::string_view path = std::string_view(text_).substr(span->begin, span->size);
    return std::make_pair(path, path.substr(0, span->directory));
  }

 private:
  struct Span {
    std::uint32_t begin = 0;
    std::uint32_t size = 0;
    std::uint32_t directory = 0;  // the length of the path's directory
  };
  const Span* span_of(std::int64_t file_id) const {
    if (file_id < 0 || static_cast<std::uint64_t>(file_id) >= spans_.size()) return nullptr;
    const Span& span = spans_[static_cast<std::size_t>(file_id)];
    return span.size == kAbsent ? nullptr : &span;
  }
  static constexpr std::uint32_t kAbsent = 0xffffffff;
  bool laid_out_ = false;
  std::string text_;
  std::vector<Span> spans_;
};

struct TargetSnapshot {
  FilesById files_by_id;
  // The paths of `files_by_id`, laid out by id.
  FilePaths paths;
  // Each file's symbols in id order.
  std::unordered_map<std::int64_t, std::vector<ContainedSymbol>> symbols_by_file;
  // Every name defined in a code file outside a function body -> every such definition, in the
  // candidate search's order.
  std::unordered_map<std::string, std::vector<SnapshotCandidate>> candidates;
  // The definitions of each code file that lie inside a function body, in id order.
  std::unordered_map<std::int64_t, std::vector<NestedDefinition>> nested_by_file;
  // The bases each type's first line names, by the type's id; types that name none are left out.
  std::unordered_map<std::int64_t, std::vector<std::string>> bases_by_type;
  // The types each function's first line says it returns, by the function's id; functions that name
  // none are left out.
  std::unordered_map<std::int64_t, std::vector<std::string>> results_by_function;
  std::shared_ptr<const ModuleIndex> modules;
  std::shared_ptr<const GoPackages> go_packages;
  // The candidates of imported names as symbols, which the import evidence reads them as: made the
  // first time a file of the pass imports the name, then shared by every other. Behind a pointer, so
  // that the snapshot moves.
  struct ImportedSymbols {
    // Shared while a list is looked for: every file of the pass looks for the lists of its imported
    // names, and only the first to import a name makes its list.
    std::shared_mutex lock;
    // Keyed by the candidates' own keys.
    std::unordered_map<std::string_view, CandidateList> lists;
  };
  std::shared_ptr<ImportedSymbols> imported_symbols = std::make_shared<ImportedSymbols>();
};

class TargetResolver;

// Builds the snapshot from symbols handed to it in id order: all of them read from the store at once,
// or each file's as its store wrote them while a pass over a store that held no symbol stores its
// files, so that no symbol handed over is changed or removed afterwards. Either way the snapshot is the
// one a read after the last file would give. Used from one thread at a time.
class TargetSnapshotBuilder {
 public:
  // Both are borrowed and outlive the builder.
  TargetSnapshotBuilder(storage::Repository& repository, TargetResolver& targets);
  ~TargetSnapshotBuilder();
  TargetSnapshotBuilder(const TargetSnapshotBuilder&) = delete;
  TargetSnapshotBuilder& operator=(const TargetSnapshotBuilder&) = delete;

  // Folds in every symbol the store holds; once, for a builder fed no other way.
  void add_store();
  // Folds in one file's symbols as its store wrote them, for a builder fed only this way, file after
  // file in the order they were stored: no read of the store needed.
  void add(const StoredSymbols& file);
  // Returns the snapshot of what was folded in, with every file as stored now and the module index;
  // the builder is spent. `read` is called once the store has been read, before the snapshot's own
  // work; not when the reads fail.
  TargetSnapshot finish(const std::function<void()>& read = {});

 private:
  struct State;
  void fold(std::int64_t id, std::int64_t file_id, std::string_view name, std::string_view kind,
            std::string_view fqn, std::int64_t start_line, std::int64_t end_line, bool is_export,
            bool code_file, std::size_t file_rows, std::string_view file_path, std::string_view signature);
  storage::Repository& repository_;
  TargetResolver& targets_;
  std::unique_ptr<State> state_;
};

}  // namespace halvet_mordane::workers
