// Candidate definitions of a referenced name, and the choice of one target among them: local, then
// imported, then the only one, else a deterministic guess labelled "ambiguous".

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <map>
#include <tuple>
#include <unordered_map>

#include "halvet_mordane/models/edge.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/scopegate.h"
#include "halvet_mordane/utils/sqllike.h"
#include "halvet_mordane/workers/indexer.h"
#include "halvet_mordane/workers/indexer/internal.h"

namespace halvet_mordane::workers {

namespace {

// The definition search's statements, for the languages whose files hold code.
const storage::DefinitionQueries& definition_queries() {
  static const storage::DefinitionQueries kQueries(
      std::vector<std::string_view>(Indexer::kCodeLanguages.begin(), Indexer::kCodeLanguages.end()));
  return kQueries;
}

const models::File* file_of(std::int64_t file_id, const FilesById& files_by_id) {
  auto found = files_by_id.find(file_id);
  return found == files_by_id.end() ? nullptr : &found->second;
}

std::string_view directory_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// The number of leading directories two directories share.
std::size_t common_directories(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return 0;
  std::size_t shared = 0;
  std::size_t at = 0;
  while (true) {
    const std::size_t a_end = std::min(a.find('/', at), a.size());
    const std::size_t b_end = std::min(b.find('/', at), b.size());
    if (a.substr(at, a_end - at) != b.substr(at, b_end - at)) break;
    ++shared;
    if (a_end == a.size() || b_end == b.size()) break;
    at = a_end + 1;
  }
  return shared;
}

using indexer_detail::ReferenceSource;
using models::EdgeResolution;

// The language a file's types belong to, as far as which types may be each other's bases: the
// scripts (TypeScript and JavaScript) are one, Python's files another, any other file that of its
// extension.
struct TypeLanguage {
  enum class Family : std::uint8_t { script, python, other };
  Family family = Family::other;
  std::string_view extension;  // for the other files only

  bool operator==(const TypeLanguage&) const = default;
};

TypeLanguage type_language(std::string_view path) {
  if (indexer_detail::is_script_path(path)) return {TypeLanguage::Family::script, {}};
  if (indexer_detail::is_python_path(path)) return {TypeLanguage::Family::python, {}};
  const std::size_t dot = path.rfind('.');
  return {TypeLanguage::Family::other, dot == std::string_view::npos ? std::string_view() : path.substr(dot)};
}

// Whether two files are of one language, whose types alone may be each other's bases.
bool same_language(std::string_view a, std::string_view b) {
  return type_language(a) == type_language(b);
}

// A chosen candidate and how it was bound.
struct Choice {
  const SnapshotCandidate* chosen;
  std::string_view label;
};

// The choice among the candidates of one reference: local, imported, the only one, else a guess.
class Chooser {
 public:
  // `paths`, where given, holds the paths of `files_by_id` laid out by id.
  Chooser(const FilesById& files_by_id, std::optional<std::string_view> source_path,
          const FilePaths* paths = nullptr)
      : files_(files_by_id),
        paths_(paths != nullptr && paths->laid_out() ? paths : nullptr),
        near_(source_path.has_value()) {
    if (source_path) source_dir_ = directory_of(*source_path);
  }

  // The candidates production code may bind to (or all, for test code), in the candidates' order.
  std::vector<const SnapshotCandidate*> pool(const std::vector<const SnapshotCandidate*>& candidates,
                                             const ReferenceSource& source) const {
    std::vector<const SnapshotCandidate*> kept;
    kept.reserve(candidates.size());
    for (const SnapshotCandidate* candidate : candidates) {
      // Production code never binds to a definition in test code unless it imports that file.
      if (source.is_test || !candidate->in_test || source.imported.contains(candidate->file_id))
        kept.push_back(candidate);
    }
    return kept;
  }

  std::optional<Choice> choose(const std::vector<const SnapshotCandidate*>& candidates,
                               const ReferenceSource& source) const {
    return choose_in_pool(pool(candidates, source), source);
  }

  std::optional<Choice> choose_in_pool(const std::vector<const SnapshotCandidate*>& pool,
                                       const ReferenceSource& source) const {
    if (pool.empty()) return std::nullopt;
    for (const SnapshotCandidate* candidate : pool) {
      if (candidate->file_id == source.file_id) return Choice{candidate, EdgeResolution::kLocal};
    }
    std::vector<const SnapshotCandidate*> imported;
    if (!source.imported.empty()) {
      for (const SnapshotCandidate* candidate : pool) {
        if (source.imported.contains(candidate->file_id)) imported.push_back(candidate);
      }
    }
    if (imported.size() == 1) return Choice{imported.front(), EdgeResolution::kImport};
    if (imported.size() > 1) return Choice{pick(imported), EdgeResolution::kAmbiguous};
    if (pool.size() == 1) return Choice{pool.front(), EdgeResolution::UNIQUE};
    return Choice{pick(pool), EdgeResolution::kAmbiguous};
  }

  std::string_view path_of(std::int64_t file_id) const {
    return file_path(file_id).value_or(std::string_view());
  }

  // The file's path; nothing when no file has the id.
  std::optional<std::string_view> file_path(std::int64_t file_id) const {
    if (paths_ != nullptr) return paths_->of(file_id);
    const models::File* file = file_of(file_id, files_);
    if (file == nullptr) return std::nullopt;
    return std::string_view(file->path());
  }

  // The best guess: the search's rank first, then (with a source) the candidate in the source's own
  // directory, then the one sharing the most leading directories with it, then path, line and id. A
  // name defined in hundreds of places is meant most often by the definition beside its use: the same
  // package, the same crate.
  const SnapshotCandidate* pick(const std::vector<const SnapshotCandidate*>& candidates) const {
    std::int8_t best_rank = std::numeric_limits<std::int8_t>::min();
    for (const SnapshotCandidate* candidate : candidates) best_rank = std::max(best_rank, candidate->rank);
    const SnapshotCandidate* best = nullptr;
    Key best_key;
    for (const SnapshotCandidate* candidate : candidates) {
      if (candidate->rank != best_rank) continue;
      Key key = key_of(*candidate);
      if (best == nullptr || key < best_key) {
        best = candidate;
        best_key = key;
      }
    }
    return best;
  }

 private:
  // Smaller is better: not beside the source, fewer shared directories, then path, line, id.
  using Key = std::tuple<bool, std::size_t, std::string_view, std::int64_t, std::int64_t>;

  Key key_of(const SnapshotCandidate& candidate) const {
    std::optional<std::pair<std::string_view, std::string_view>> file;
    if (paths_ != nullptr) {
      file = paths_->with_directory(candidate.file_id);
    } else if (const models::File* found = file_of(candidate.file_id, files_)) {
      file.emplace(found->path(), directory_of(found->path()));
    }
    const std::string_view path = file ? file->first : std::string_view();
    bool beside = false;
    std::size_t shared = 0;
    if (near_ && file) {
      const std::string_view dir = file->second;
      beside = dir == source_dir_;
      shared = common_directories(dir, source_dir_);
    }
    return {!beside, std::numeric_limits<std::size_t>::max() - shared, path, candidate.start_line,
            candidate.id};
  }

  const FilesById& files_;
  const FilePaths* paths_;
  bool near_;
  std::string_view source_dir_;
};

// The type a qualifier names last: "Repo" for "crate::store::Repo", "Vec" for "Vec::<u8>", "this" for
// "$this"; empty when it ends in anything but a name.
std::string_view last_segment(std::string_view qualifier) {
  while (!qualifier.empty() && (qualifier.back() == ' ' || qualifier.back() == '\t'))
    qualifier.remove_suffix(1);
  // Type arguments: Vec::<u8>, HashMap<K, V>.
  if (qualifier.ends_with(">")) {
    int depth = 0;
    std::size_t at = qualifier.size();
    while (at > 0) {
      const char c = qualifier[--at];
      if (c == '>') ++depth;
      if (c == '<' && --depth == 0) break;
    }
    if (depth != 0) return {};
    qualifier = qualifier.substr(0, at);
    if (qualifier.ends_with("::")) qualifier.remove_suffix(2);
  }
  std::size_t begin = qualifier.size();
  auto word = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
  };
  while (begin > 0 && word(qualifier[begin - 1])) --begin;
  return qualifier.substr(begin);
}

// The methods of the values each language makes itself (strings, lists, maps, promises, errors) and of
// its standard library's everyday objects (files, loggers, locks, headers). A call of one of these
// names on a value whose type nothing tells is far more often a call of the language's own method than
// of a same-named method here: it is not guessed.
constexpr std::string_view kPythonOwnMethods[] = {"add",
                                                  "append",
                                                  "capitalize",
                                                  "casefold",
                                                  "center",
                                                  "clear",
                                                  "close",
                                                  "copy",
                                                  "count",
                                                  "critical",
                                                  "debug",
                                                  "decode",
                                                  "difference",
                                                  "discard",
                                                  "encode",
                                                  "endswith",
                                                  "error",
                                                  "exception",
                                                  "expandtabs",
                                                  "extend",
                                                  "find",
                                                  "flush",
                                                  "format",
                                                  "fromkeys",
                                                  "get",
                                                  "group",
                                                  "groupdict",
                                                  "groups",
                                                  "hex",
                                                  "index",
                                                  "info",
                                                  "insert",
                                                  "intersection",
                                                  "isalnum",
                                                  "isalpha",
                                                  "isdecimal",
                                                  "isdigit",
                                                  "isdisjoint",
                                                  "isidentifier",
                                                  "islower",
                                                  "isnumeric",
                                                  "isspace",
                                                  "issubset",
                                                  "issuperset",
                                                  "istitle",
                                                  "isupper",
                                                  "items",
                                                  "join",
                                                  "keys",
                                                  "ljust",
                                                  "lower",
                                                  "lstrip",
                                                  "maketrans",
                                                  "partition",
                                                  "pop",
                                                  "popitem",
                                                  "read",
                                                  "readline",
                                                  "readlines",
                                                  "remove",
                                                  "removeprefix",
                                                  "removesuffix",
                                                  "replace",
                                                  "reverse",
                                                  "rfind",
                                                  "rindex",
                                                  "rjust",
                                                  "rpartition",
                                                  "rsplit",
                                                  "rstrip",
                                                  "seek",
                                                  "setdefault",
                                                  "sort",
                                                  "split",
                                                  "splitlines",
                                                  "startswith",
                                                  "strip",
                                                  "swapcase",
                                                  "symmetric_difference",
                                                  "tell",
                                                  "title",
                                                  "translate",
                                                  "union",
                                                  "update",
                                                  "upper",
                                                  "values",
                                                  "warn",
                                                  "warning",
                                                  "write",
                                                  "writelines",
                                                  "zfill",
                                                  "acquire",
                                                  "release",
                                                  "put",
                                                  "qsize",
                                                  "setLevel"};
constexpr std::string_view kScriptOwnMethods[] = {
    "catch",    "charAt",      "charCodeAt", "concat",      "endsWith",    "entries",       "every",
    "filter",   "finally",     "findIndex",  "flat",        "flatMap",     "forEach",       "hasOwnProperty",
    "includes", "indexOf",     "join",       "keys",        "lastIndexOf", "localeCompare", "map",
    "matchAll", "padEnd",      "padStart",   "pop",         "push",        "reduce",        "reduceRight",
    "repeat",   "replace",     "replaceAll", "reverse",     "shift",       "slice",         "some",
    "sort",     "splice",      "split",      "startsWith",  "substr",      "substring",     "then",
    "toFixed",  "toLowerCase", "toString",   "toUpperCase", "trim",        "trimEnd",       "trimStart",
    "unshift",  "values"};
constexpr std::string_view kGoOwnMethods[] = {
    "Add",       "Bytes", "Close",      "Deadline", "Decode",      "Del",         "Done",   "Elem",
    "Encode",    "Err",   "Error",      "Field",    "Flush",       "Get",         "Header", "Int",
    "Interface", "Kind",  "Len",        "Lock",     "Name",        "NumField",    "Query",  "RLock",
    "RUnlock",   "Read",  "ReadString", "Reset",    "Set",         "String",      "Type",   "Unlock",
    "Unwrap",    "Value", "Wait",       "Write",    "WriteHeader", "WriteString", "Store",  "Load"};
constexpr std::string_view kRustOwnMethods[] = {
    "as_ref",  "as_str", "borrow",   "borrow_mut", "clone",     "collect", "contains", "expect",
    "extend",  "filter", "get",      "get_mut",    "insert",    "into",    "is_empty", "is_none",
    "is_some", "iter",   "iter_mut", "len",        "lock",      "map",     "ok",       "ok_or",
    "pop",     "push",   "remove",   "to_owned",   "to_string", "unwrap"};

bool is_own_method_of_the_language(std::string_view path, std::string_view name) {
  auto among = [name](const auto& names) {
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
  };
  if (indexer_detail::is_python_path(path)) {
    // The object protocol's own methods (`super().__init__()`, `x.__getattribute__()`).
    if (name.size() > 4 && name.starts_with("__") && name.ends_with("__")) return true;
    return among(kPythonOwnMethods);
  }
  if (path.ends_with(".go")) return among(kGoOwnMethods);
  if (path.ends_with(".rs")) return among(kRustOwnMethods);
  return indexer_detail::is_script_path(path) && among(kScriptOwnMethods);
}

}  // namespace

std::optional<indexer_detail::CallResult> indexer_detail::call_result_of(std::string_view type) {
  std::size_t index = 0;
  if (type.ends_with("]")) {
    const std::size_t open = type.rfind("()[");
    if (open == std::string_view::npos) return std::nullopt;
    const std::string_view digits = type.substr(open + 3, type.size() - open - 4);
    if (digits.empty() || digits.size() > 2) return std::nullopt;
    for (const char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      index = index * 10 + static_cast<std::size_t>(c - '0');
    }
    type = type.substr(0, open + 2);
  }
  if (!type.ends_with("()") || type.size() <= 2) return std::nullopt;
  type.remove_suffix(2);
  const std::size_t dot = type.rfind('.');
  const std::string_view function = dot == std::string_view::npos ? type : type.substr(dot + 1);
  const std::string_view owner = dot == std::string_view::npos ? std::string_view() : type.substr(0, dot);
  if (function.empty() || function.find_first_of("()[]") != std::string_view::npos) return std::nullopt;
  return CallResult{owner, function, index};
}

namespace {

// Qualifiers that stand for the object or type whose code makes the call.
bool names_own_type(std::string_view segment) {
  return segment == "self" || segment == "this" || segment == "Self";
}

// A call of the method a base of the calling class defines: `super.m()` in scripts and Java,
// `super().m()` and `super(C, self).m()` in Python.
bool calls_super(const engines::ReferenceInfo& reference) {
  if (reference.qualifier == "super") return true;
  const std::optional<indexer_detail::CallResult> call =
      indexer_detail::call_result_of(reference.receiver_type);
  return call && call->owner.empty() && call->function == "super";
}

// A candidate record of a symbol the search returned, with its file for the test flag.
SnapshotCandidate candidate_of(const models::Symbol& symbol, const FilesById& files_by_id) {
  const models::File* file = file_of(symbol.file_id(), files_by_id);
  return {symbol.id().value_or(0),
          symbol.file_id(),
          symbol.start_line(),
          symbol.end_line(),
          indexer_detail::owner_key(symbol.fqn()),
          indexer_detail::candidate_rank(symbol.is_export(), symbol.fqn()),
          indexer_detail::is_type_like(symbol.kind()),
          file != nullptr && utils::is_test_path(file->path()),
          false,
          is_value_target_kind(symbol.kind()),
          is_value_kind(symbol.kind())};
}

// A row of the search's statements: the symbol's columns, then its rank and its file's path.
RankedCandidate ranked(storage::DefinitionCandidate&& row) {
  return {std::move(row.symbol), row.rank, std::move(row.path)};
}

// The search's order: rank descending, then path, line and id.
bool goes_before(const RankedCandidate& a, const RankedCandidate& b) {
  if (a.rank != b.rank) return a.rank > b.rank;
  if (a.path != b.path) return a.path < b.path;
  if (a.symbol.start_line() != b.symbol.start_line()) return a.symbol.start_line() < b.symbol.start_line();
  return *a.symbol.id() < *b.symbol.id();
}

std::vector<models::Symbol> symbols_of(const std::vector<RankedCandidate>& kept) {
  std::vector<models::Symbol> symbols;
  symbols.reserve(kept.size());
  for (const RankedCandidate& candidate : kept) symbols.push_back(candidate.symbol);
  return symbols;
}

// From this many rows of one name on, the search costs far more than the check of a kept list.
constexpr std::int64_t kCommonNameRows = 30;

using storage::Params;

// The candidate lists of each name while the snapshot is read, found through one flat table of the
// names' hashes: a map node per name, made and freed again, was a large share of the load.
class CandidateSlots {
 public:
  struct Slot {
    // The snapshot's own key for the name, and its list.
    std::string_view name;
    std::size_t hash;
    std::vector<SnapshotCandidate>* kept;
  };

  explicit CandidateSlots(std::size_t expected) { grow(expected); }

  // Room for `more` names beyond those held, without growing on the way.
  void reserve(std::size_t more) {
    if ((slots_.size() + more) * 2 > cells_.size()) grow(slots_.size() + more);
  }

  // The slot of `name`; when the name is new, `add(name)` returns the snapshot's key and list for it.
  template <class Add>
  Slot& find_or_add(std::string_view name, Add&& add) {
    const std::size_t hash = std::hash<std::string_view>{}(name);
    for (std::size_t at = hash & mask_;; at = (at + 1) & mask_) {
      const std::uint32_t cell = cells_[at];
      if (cell == kFree) {
        auto [key, kept] = add(name);
        cells_[at] = static_cast<std::uint32_t>(slots_.size());
        slots_.push_back(Slot{key, hash, kept});
        if (slots_.size() * 2 > cells_.size()) grow(slots_.size());
        return slots_.back();
      }
      Slot& slot = slots_[cell];
      if (slot.hash == hash && slot.name == name) return slot;
    }
  }

 private:
  static constexpr std::uint32_t kFree = std::numeric_limits<std::uint32_t>::max();

  // Room for twice `names` cells at least, with every slot placed again.
  void grow(std::size_t names) {
    cells_.assign(std::bit_ceil(std::max<std::size_t>(16, names * 2 + 1)), kFree);
    mask_ = cells_.size() - 1;
    slots_.reserve(names);
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      std::size_t at = slots_[i].hash & mask_;
      while (cells_[at] != kFree) at = (at + 1) & mask_;
      cells_[at] = static_cast<std::uint32_t>(i);
    }
  }

  std::vector<Slot> slots_;
  std::vector<std::uint32_t> cells_;
  std::size_t mask_ = 0;
};

std::uint32_t short_key(std::string_view text) {
  const std::uint64_t hash = std::hash<std::string_view>{}(text);
  const auto key = static_cast<std::uint32_t>(hash ^ (hash >> 32));
  return key == 0 ? 1 : key;
}

}  // namespace

// By the search's own tests.
std::int8_t indexer_detail::candidate_rank(bool is_export, std::string_view fqn) {
  bool says_test = false;
  for (std::string_view pattern : storage::DefinitionQueries::kTestNamePatterns)
    says_test = says_test || utils::sql_like(pattern, fqn);
  return static_cast<std::int8_t>((is_export ? 20 : 0) + (says_test ? 0 : 10));
}

std::uint32_t indexer_detail::owner_key(std::string_view fqn) {
  // A name another file held first carries that file's path after "@".
  if (const std::size_t at = fqn.find('@'); at != std::string_view::npos) fqn = fqn.substr(0, at);
  const std::size_t last = fqn.rfind('.');
  if (last == std::string_view::npos || last == 0) return 0;
  std::string_view owner = fqn.substr(0, last);
  if (const std::size_t dot = owner.rfind('.'); dot != std::string_view::npos) owner = owner.substr(dot + 1);
  if (const std::size_t hash = owner.find('#'); hash != std::string_view::npos) owner = owner.substr(0, hash);
  return owner.empty() ? 0 : short_key(owner);
}

std::uint32_t indexer_detail::name_key(std::string_view name) {
  return name.empty() ? 0 : short_key(name);
}

namespace {

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// A type the script languages give every value of their own, no type of the tree.
bool is_script_primitive(std::string_view name) {
  static constexpr std::array<std::string_view, 13> kPrimitives = {
      "any",    "bigint", "boolean",   "never",   "null", "number",  "object",
      "string", "symbol", "undefined", "unknown", "void", "Function"};
  return std::find(kPrimitives.begin(), kPrimitives.end(), name) != kPrimitives.end();
}

// Splits `list` at its commas outside brackets, and keeps the last name of each entry that is a path
// of names with type arguments at most: `pkg.Base[T]` gives Base; `metaclass=M` and calls give nothing.
void names_of_list(std::string_view list, std::vector<std::string>& out) {
  int depth = 0;
  std::size_t begin = 0;
  auto take = [&](std::string_view entry) {
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
    // Type arguments and the rest after them say nothing of which type the base is.
    const std::size_t arguments = entry.find_first_of("<[");
    if (arguments != std::string_view::npos) entry = entry.substr(0, arguments);
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
    // `metaclass=M`, `total=False`: keywords of the class statement, no bases.
    if (entry.empty() || entry.find('=') != std::string_view::npos) return;
    for (const char c : entry) {
      if (!is_name_char(c) && c != '.' && c != ':' && c != '\\') return;
    }
    std::size_t last = entry.size();
    while (last > 0 && is_name_char(entry[last - 1])) --last;
    const std::string_view name = entry.substr(last);
    if (!name.empty() && name != "object") out.emplace_back(name);
  };
  for (std::size_t at = 0; at < list.size(); ++at) {
    const char c = list[at];
    if (c == '(' || c == '[' || c == '<' || c == '{') ++depth;
    if (c == ')' || c == ']' || c == '>' || c == '}') --depth;
    if (c == ',' && depth == 0) {
      take(list.substr(begin, at - begin));
      begin = at + 1;
    }
  }
  take(list.substr(begin));
}

// The text after the word `keyword` up to the first of `ends` outside brackets.
std::string_view after_word(std::string_view text, std::string_view keyword,
                            std::initializer_list<std::string_view> ends) {
  for (std::size_t at = text.find(keyword); at != std::string_view::npos; at = text.find(keyword, at + 1)) {
    const bool starts = at == 0 || !is_name_char(text[at - 1]);
    const bool stops = at + keyword.size() >= text.size() || !is_name_char(text[at + keyword.size()]);
    if (!starts || !stops) continue;
    std::string_view rest = text.substr(at + keyword.size());
    std::size_t end = rest.size();
    int depth = 0;
    for (std::size_t i = 0; i < rest.size() && end == rest.size(); ++i) {
      const char c = rest[i];
      if (c == '<' || c == '(' || c == '[') ++depth;
      if (c == '>' || c == ')' || c == ']') --depth;
      if (depth != 0) continue;
      for (std::string_view stop : ends) {
        if (rest.substr(i).starts_with(stop) &&
            (i == 0 || !is_name_char(rest[i - 1]) || !is_name_char(stop[0]))) {
          end = i;
          break;
        }
      }
    }
    return rest.substr(0, end);
  }
  return {};
}

}  // namespace

std::vector<std::string> indexer_detail::bases_in_signature(std::string_view path,
                                                            std::string_view signature) {
  std::vector<std::string> bases;
  if (indexer_detail::is_python_path(path)) {
    const std::size_t open = signature.find('(');
    if (open == std::string_view::npos) return bases;
    int depth = 0;
    std::size_t close = std::string_view::npos;
    for (std::size_t at = open; at < signature.size(); ++at) {
      if (signature[at] == '(' || signature[at] == '[') ++depth;
      if ((signature[at] == ')' || signature[at] == ']') && --depth == 0) {
        close = at;
        break;
      }
    }
    if (close == std::string_view::npos) return bases;
    names_of_list(signature.substr(open + 1, close - open - 1), bases);
    return bases;
  }
  if (path.ends_with(".rb")) {
    const std::size_t lt = signature.find('<');
    if (lt != std::string_view::npos) names_of_list(signature.substr(lt + 1), bases);
    return bases;
  }
  if (path.ends_with(".cs")) {
    const std::size_t colon = signature.find(':');
    if (colon == std::string_view::npos) return bases;
    std::string_view list = signature.substr(colon + 1);
    list = list.substr(0, std::min(list.find_first_of("{"), list.size()));
    const std::size_t where = list.find(" where ");
    if (where != std::string_view::npos) list = list.substr(0, where);
    names_of_list(list, bases);
    return bases;
  }
  if (indexer_detail::is_script_path(path)) {
    // `type Address<T> = string | Key<T>;`: a value of the alias is one of the types it joins, and
    // a method only the one type of the tree among them has is that type's.
    std::string_view text = signature;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    for (std::string_view word : {"export ", "declare "}) {
      if (text.starts_with(word)) text.remove_prefix(word.size());
    }
    // The `=` outside the type parameters (`<T = unknown>`).
    std::size_t equals = std::string_view::npos;
    for (std::size_t at = 0, depth = 0; at < text.size() && equals == std::string_view::npos; ++at) {
      if (text[at] == '<') ++depth;
      if (text[at] == '>' && depth > 0) --depth;
      if (text[at] == '=' && depth == 0) equals = at;
    }
    if (text.starts_with("type ") && equals != std::string_view::npos) {
      std::string_view joined = text.substr(equals + 1);
      joined = joined.substr(0, std::min(joined.find(';'), joined.size()));
      std::string list(joined);
      int depth = 0;
      for (char& c : list) {
        if (c == '(' || c == '[' || c == '<' || c == '{') ++depth;
        if (c == ')' || c == ']' || c == '>' || c == '}') --depth;
        if (depth == 0 && (c == '|' || c == '&')) c = ',';
      }
      std::vector<std::string> members;
      names_of_list(list, members);
      for (std::string& member : members) {
        if (!is_script_primitive(member)) bases.push_back(std::move(member));
      }
      return bases;
    }
  }
  // TypeScript, JavaScript, Java, PHP, Kotlin-like: `extends A`, `implements I, J`.
  names_of_list(after_word(signature, "extends", {"implements", "{"}), bases);
  names_of_list(after_word(signature, "implements", {"{"}), bases);
  return bases;
}

namespace {

// A written type as a path of names: pointers, references and `Optional[..]` taken off, `T | None`
// read as T; empty for any other shape (a container, a promise, a union of two types).
std::string type_path(std::string_view written) {
  auto trim = [](std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
  };
  written = trim(written);
  for (int level = 0; level < 4 && !written.empty(); ++level) {
    if (written.front() == '*' || written.front() == '&') {
      written = trim(written.substr(1));
      if (written.starts_with("mut ")) written = trim(written.substr(4));
      continue;
    }
    if (written.size() >= 2 && (written.front() == '"' || written.front() == '\'') &&
        written.back() == written.front()) {
      written = trim(written.substr(1, written.size() - 2));
      continue;
    }
    if (written.starts_with("Optional[") && written.ends_with("]")) {
      written = trim(written.substr(9, written.size() - 10));
      continue;
    }
    if (const std::size_t bar = written.find('|'); bar != std::string_view::npos) {
      const std::string_view left = trim(written.substr(0, bar));
      const std::string_view right = trim(written.substr(bar + 1));
      if (right == "None" || right == "null" || right == "undefined") {
        written = left;
      } else if (left == "None" || left == "null" || left == "undefined") {
        written = right;
      } else {
        return {};
      }
      continue;
    }
    break;
  }
  // Type arguments of the type itself: `Repo<T>`, `Vec<u8>`; a container's elements are not it. A
  // Rust result or option is read as the value it holds, which `?` and `unwrap()` give.
  if (const std::size_t open = written.find_first_of("<["); open != std::string_view::npos) {
    const std::string_view outer = written.substr(0, open);
    const std::string_view last = outer.substr(std::min(outer.size(), outer.rfind(':') + 1));
    if (written[open] == '<' && written.ends_with(">") && (last == "Result" || last == "Option")) {
      std::string_view inner = written.substr(open + 1, written.size() - open - 2);
      int depth = 0;
      for (std::size_t at = 0; at < inner.size(); ++at) {
        const char c = inner[at];
        if (c == '<' || c == '(' || c == '[') ++depth;
        if (c == '>' || c == ')' || c == ']') --depth;
        if (c == ',' && depth == 0) {
          inner = inner.substr(0, at);
          break;
        }
      }
      return type_path(inner);
    }
    written = written.substr(0, open);
  }
  written = trim(written);
  if (written.empty() || written == "None" || written == "void" || written == "Promise" || written == "any" ||
      written == "unknown")
    return {};
  for (const char c : written) {
    if (!is_name_char(c) && c != '.' && c != ':') return {};
  }
  return std::string(written);
}

// The index just past the bracket that closes the one at `open`, or npos.
std::size_t past_closing(std::string_view text, std::size_t open) {
  int depth = 0;
  for (std::size_t at = open; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '(' || c == '[' || c == '<' || c == '{') ++depth;
    if ((c == ')' || c == ']' || c == '>' || c == '}') && --depth == 0) return at + 1;
  }
  return std::string_view::npos;
}

}  // namespace

std::vector<std::string> indexer_detail::results_in_signature(std::string_view path,
                                                              std::string_view signature) {
  std::vector<std::string> results;
  const bool go = path.ends_with(".go");
  // The parameters: the first parenthesis after the name, past a Go method's receiver.
  std::size_t open = signature.find('(');
  if (open == std::string_view::npos) return results;
  std::size_t after = past_closing(signature, open);
  if (go && signature.starts_with("func (") && after != std::string_view::npos) {
    open = signature.find('(', after);
    if (open == std::string_view::npos) return results;
    after = past_closing(signature, open);
  }
  if (after == std::string_view::npos) return results;
  std::string_view rest = signature.substr(after);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  if (go) {
    rest = rest.substr(0, std::min(rest.find('{'), rest.size()));
    if (rest.starts_with("(")) {
      const std::size_t close = past_closing(rest, 0);
      if (close == std::string_view::npos) return results;
      // `(c *Context, err error)`, `(*A, error)`: the type is the last word of each entry.
      std::string_view list = rest.substr(1, close - 2);
      std::size_t begin = 0;
      int depth = 0;
      for (std::size_t at = 0; at <= list.size(); ++at) {
        const char c = at < list.size() ? list[at] : ',';
        if (c == '(' || c == '[' || c == '{') ++depth;
        if (c == ')' || c == ']' || c == '}') --depth;
        if (c != ',' || depth != 0) continue;
        std::string_view entry = list.substr(begin, at - begin);
        while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
        const std::size_t space = entry.find(' ');
        if (space != std::string_view::npos &&
            entry.substr(0, space).find_first_of("*[.") == std::string_view::npos)
          entry = entry.substr(space + 1);
        results.push_back(type_path(entry));
        begin = at + 1;
      }
      return results;
    }
    if (!rest.empty()) results.push_back(type_path(rest));
    return results;
  }
  if (rest.starts_with("->")) {
    // Python and Rust.
    rest = rest.substr(2);
    std::size_t end = rest.size();
    if (indexer_detail::is_python_path(path)) {
      end = rest.rfind(':');
    } else {
      end = std::min({rest.find('{'), rest.find(" where "), rest.find(';'), rest.size()});
    }
    if (end == std::string_view::npos) return results;
    results.push_back(type_path(rest.substr(0, end)));
    return results;
  }
  if (rest.starts_with(":") && !indexer_detail::is_python_path(path)) {
    // TypeScript.
    rest = rest.substr(1);
    rest = rest.substr(0, std::min({rest.find('{'), rest.find(';'), rest.find("=>"), rest.size()}));
    results.push_back(type_path(rest));
  }
  return results;
}

std::vector<std::string> indexer_detail::results_of_function(std::string_view path,
                                                             std::string_view signature,
                                                             std::string_view fqn) {
  std::vector<std::string> results = results_in_signature(path, signature);
  for (std::string& type : results) {
    if (type != "this" && type != "Self") continue;
    // The instance itself (`tag(): this`, `-> Self`): the type the method is defined under.
    fqn = fqn.substr(0, std::min(fqn.find('@'), fqn.size()));
    const std::size_t last = fqn.rfind('.');
    std::string_view owner = last == std::string_view::npos ? std::string_view() : fqn.substr(0, last);
    if (const std::size_t dot = owner.rfind('.'); dot != std::string_view::npos)
      owner = owner.substr(dot + 1);
    owner = owner.substr(0, std::min(owner.find('#'), owner.size()));
    type = std::string(owner);
  }
  return results;
}

bool indexer_detail::is_script_path(std::string_view path) {
  // Asked of every candidate a supertype or a member is chosen among: the lengths are counted once.
  static constexpr std::array<std::string_view, 8> kExtensions{".ts",  ".tsx", ".js",  ".jsx",
                                                               ".mjs", ".cjs", ".mts", ".cts"};
  return std::any_of(kExtensions.begin(), kExtensions.end(),
                     [path](std::string_view extension) { return path.ends_with(extension); });
}

bool indexer_detail::is_python_path(std::string_view path) {
  return path.ends_with(".py") || path.ends_with(".pyi");
}

bool indexer_detail::names_results(std::string_view kind) {
  return kind == models::SymbolKind::kFunction || kind == models::SymbolKind::kMethod;
}

bool indexer_detail::is_type_like(std::string_view kind) {
  return kind == models::SymbolKind::kClass || kind == models::SymbolKind::kInterface ||
         kind == models::SymbolKind::kEnum || kind == models::SymbolKind::kType;
}

std::optional<std::pair<std::int64_t, std::int64_t>> indexer_detail::ScopeTracker::enclosing(
    std::int64_t start_line, std::int64_t end_line) const {
  // Nothing stored before reaches this far: the common case of a definition after the functions.
  if (last_end_ < end_line) return std::nullopt;
  // The latest function that holds it is the innermost: what lies in a function is stored after it.
  for (auto it = functions_.rbegin(); it != functions_.rend(); ++it) {
    if (it->first <= start_line && it->second >= end_line) return *it;
  }
  return std::nullopt;
}

void indexer_detail::ScopeTracker::add(std::string_view kind, std::int64_t start_line,
                                       std::int64_t end_line) {
  if (kind != models::SymbolKind::kFunction && kind != models::SymbolKind::kMethod) return;
  functions_.emplace_back(start_line, end_line);
  last_end_ = std::max(last_end_, end_line);
}

namespace {

// A qualified name without the path a name another file held first carries after "@".
std::string_view own_part(std::string_view fqn) {
  return fqn.substr(0, std::min(fqn.find('@'), fqn.size()));
}

}  // namespace

bool indexer_detail::MemberTracker::is_member(
    std::string_view kind, std::string_view fqn,
    std::optional<std::pair<std::int64_t, std::int64_t>> scope) const {
  if (kind == models::SymbolKind::kMethod) return true;
  if (types_.empty()) return false;
  // Any type the name lies under, not only the one just above it: a Rust method of a second impl
  // block of a type lies under the type and the block's trait (`Type.Trait.fmt`).
  fqn = own_part(fqn);
  for (std::size_t dot = fqn.find('.'); dot != std::string_view::npos; dot = fqn.find('.', dot + 1)) {
    auto found = types_.find(std::hash<std::string_view>{}(fqn.substr(0, dot)));
    if (found == types_.end()) continue;
    if (!scope || (found->second.first >= scope->first && found->second.second <= scope->second)) return true;
  }
  return false;
}

void indexer_detail::MemberTracker::add(std::string_view kind, std::string_view fqn, std::int64_t start_line,
                                        std::int64_t end_line) {
  if (!is_type_like(kind)) return;
  types_.try_emplace(std::hash<std::string_view>{}(own_part(fqn)), start_line, end_line);
}

FilePaths::FilePaths(const FilesById& files) {
  // Laid out while the ids stay within a few times the number of files, as they do in an index that
  // a rebuild made; one that lost many files over its life keeps the look-ups.
  constexpr std::size_t kSpread = 4;
  constexpr std::size_t kSlack = 1024;
  std::int64_t largest = -1;
  std::size_t bytes = 0;
  for (const auto& [id, file] : files) {
    if (id < 0) return;
    largest = std::max(largest, id);
    bytes += file.path().size();
  }
  if (largest < 0 || static_cast<std::size_t>(largest) > files.size() * kSpread + kSlack || bytes >= kAbsent)
    return;
  spans_.assign(static_cast<std::size_t>(largest) + 1, Span{0, kAbsent, 0});
  text_.reserve(bytes);
  for (const auto& [id, file] : files) {
    spans_[static_cast<std::size_t>(id)] = {static_cast<std::uint32_t>(text_.size()),
                                            static_cast<std::uint32_t>(file.path().size()),
                                            static_cast<std::uint32_t>(directory_of(file.path()).size())};
    text_ += file.path();
  }
  laid_out_ = true;
}

struct TargetSnapshotBuilder::State {
  TargetSnapshot snapshot;
  // The candidate lists of each name, unordered until `finish` sorts them in the search's order.
  CandidateSlots by_name{0};
  // The path of every file folded in, by id: the search's order after the rank.
  std::unordered_map<std::int64_t, std::string> paths;
  // Each code file's functions so far, which tell the definitions inside their bodies.
  std::unordered_map<std::int64_t, indexer_detail::ScopeTracker> scopes;
  // Each code file's types so far, which tell the members among its definitions.
  std::unordered_map<std::int64_t, indexer_detail::MemberTracker> members;
  // A file's symbols are stored together, so its list is looked up once per run of its symbols
  // rather than once per symbol.
  std::optional<std::int64_t> list_file;
  std::vector<ContainedSymbol>* file_symbols = nullptr;
  indexer_detail::ScopeTracker* file_scopes = nullptr;
  indexer_detail::MemberTracker* file_members = nullptr;
  bool file_in_test = false;
};

TargetSnapshotBuilder::TargetSnapshotBuilder(storage::Repository& repository, TargetResolver& targets)
    : repository_(repository), targets_(targets), state_(std::make_unique<State>()) {}

TargetSnapshotBuilder::~TargetSnapshotBuilder() = default;

void TargetSnapshotBuilder::fold(std::int64_t id, std::int64_t file_id, std::string_view name,
                                 std::string_view kind, std::string_view fqn, std::int64_t start_line,
                                 std::int64_t end_line, bool is_export, bool code_file, std::size_t file_rows,
                                 std::string_view file_path, std::string_view signature) {
  State& state = *state_;
  TargetSnapshot& snapshot = state.snapshot;
  if (state.list_file != file_id) {
    state.list_file = file_id;
    state.paths.try_emplace(file_id, file_path);
    state.file_symbols = &snapshot.symbols_by_file[file_id];
    // Sized once: grown one symbol at a time, every growth moved the records and asked for more memory.
    if (state.file_symbols->empty()) state.file_symbols->reserve(file_rows);
    state.file_scopes = code_file ? &state.scopes[file_id] : nullptr;
    state.file_members = code_file ? &state.members[file_id] : nullptr;
    state.file_in_test = code_file && utils::is_test_path(file_path);
  }
  const std::uint32_t owner = indexer_detail::owner_key(fqn);
  ContainedSymbol& contained =
      state.file_symbols->emplace_back(ContainedSymbol{id,
                                                       start_line,
                                                       end_line,
                                                       kind == models::SymbolKind::kFile,
                                                       is_value_target_kind(kind),
                                                       is_implementor_kind(kind),
                                                       {},
                                                       owner,
                                                       kind == models::SymbolKind::kModule});
  if (!code_file) return;
  if (indexer_detail::is_type_like(kind) && !signature.empty()) {
    std::vector<std::string> bases = indexer_detail::bases_in_signature(file_path, signature);
    if (!bases.empty()) snapshot.bases_by_type.emplace(id, std::move(bases));
  } else if (!signature.empty() && indexer_detail::names_results(kind)) {
    std::vector<std::string> results = indexer_detail::results_of_function(file_path, signature, fqn);
    if (std::any_of(results.begin(), results.end(), [](const std::string& type) { return !type.empty(); }))
      snapshot.results_by_function.emplace(id, std::move(results));
  }

  // The name's slot holds the text the file's own symbol points into, nested or not.
  auto add_name = [&](std::string_view new_name) {
    auto& [key, kept] = *snapshot.candidates.try_emplace(std::string(new_name)).first;
    return std::pair<std::string_view, std::vector<SnapshotCandidate>*>(key, &kept);
  };
  CandidateSlots::Slot& entry = state.by_name.find_or_add(name, add_name);
  contained.name = entry.name;
  indexer_detail::ScopeTracker& scopes = *state.file_scopes;
  const std::optional<std::pair<std::int64_t, std::int64_t>> scope = scopes.enclosing(start_line, end_line);
  scopes.add(kind, start_line, end_line);
  indexer_detail::MemberTracker& members = *state.file_members;
  const bool member = members.is_member(kind, fqn, scope);
  members.add(kind, fqn, start_line, end_line);
  if (scope) {
    snapshot.nested_by_file[file_id].push_back(
        {std::string(name), id, scope->first, scope->second, member, is_value_target_kind(kind)});
    return;
  }
  entry.kept->push_back({id, file_id, start_line, end_line, owner,
                         indexer_detail::candidate_rank(is_export, fqn), indexer_detail::is_type_like(kind),
                         state.file_in_test, member, is_value_target_kind(kind), is_value_kind(kind)});
}

void TargetSnapshotBuilder::add_store() {
  storage::Repository& repository = repository_;
  State& state = *state_;
  std::unordered_map<std::int64_t, bool> code_files;
  std::unordered_map<std::int64_t, std::string> file_paths;
  repository.for_each_file_language([&](const storage::FileLanguageRow& file) {
    code_files[file.id()] = indexer_detail::is_code_language(file.language());
    file_paths.emplace(file.id(), file.path());
  });
  // Each file's list is sized from the file index (a quick read).
  std::unordered_map<std::int64_t, std::size_t> rows_per_file;
  std::size_t symbol_count = 0;
  repository.for_each_symbol_count_by_file([&](const storage::SymbolCountRow& row) {
    const auto count = static_cast<std::size_t>(row.count());
    rows_per_file.emplace(row.file_id(), count);
    symbol_count += count;
  });
  // The names are no more than the symbols, so the maps never rehash during the read.
  state.snapshot.candidates.reserve(state.snapshot.candidates.size() + symbol_count);
  state.by_name.reserve(symbol_count);

  // Whether a file is code is looked up once per run of its rows.
  std::optional<std::int64_t> code_of;
  bool code_file = false;
  std::size_t file_rows = 0;
  std::string_view file_path;
  repository.for_each_symbol_definition([&](const storage::SymbolDefinitionRow& row) {
    const std::int64_t file_id = row.file_id();
    if (code_of != file_id) {
      code_of = file_id;
      auto file = code_files.find(file_id);
      code_file = file != code_files.end() && file->second;
      auto rows = rows_per_file.find(file_id);
      file_rows = rows == rows_per_file.end() ? 0 : rows->second;
      auto path = file_paths.find(file_id);
      file_path = path == file_paths.end() ? std::string_view() : std::string_view(path->second);
    }
    const std::string_view kind = row.kind();
    // Only a type's line names bases, and a function's its results: no other signature is read.
    const std::string_view signature =
        code_file && (indexer_detail::is_type_like(kind) || indexer_detail::names_results(kind))
            ? row.signature().value_or(std::string_view())
            : std::string_view();
    fold(row.id(), file_id, row.name(), kind, row.fqn(), row.start_line(), row.end_line(), row.is_export(),
         code_file, file_rows, file_path, signature);
  });
}

void TargetSnapshotBuilder::add(const StoredSymbols& file) {
  state_->by_name.reserve(file.symbols.size());
  for (const models::Symbol& symbol : file.symbols) {
    fold(*symbol.id(), file.file_id, symbol.name(), symbol.kind(), symbol.fqn(), symbol.start_line(),
         symbol.end_line(), symbol.is_export(), file.code_file, file.symbols.size(), file.path,
         symbol.signature() ? std::string_view(*symbol.signature()) : std::string_view());
  }
}

TargetSnapshot TargetSnapshotBuilder::finish(const std::function<void()>& read) {
  State& state = *state_;
  TargetSnapshot snapshot = std::move(state.snapshot);
  // The store is read first, so that its one connection is free again for whoever waits on it while
  // the lists are sorted.
  for (models::File& file : repository_.get_all_files()) {
    if (file.id()) snapshot.files_by_id.emplace(*file.id(), std::move(file));
  }
  snapshot.modules = targets_.module_index();
  snapshot.go_packages = targets_.go_packages();
  if (read) read();
  snapshot.paths = FilePaths(snapshot.files_by_id);
  // The search's order: rank descending, then path, line and id. The paths are ranked once, so that
  // the lists sort on integers.
  std::vector<std::pair<std::string_view, std::int64_t>> by_path;
  by_path.reserve(state.paths.size());
  for (const auto& [file_id, path] : state.paths) by_path.emplace_back(path, file_id);
  std::sort(by_path.begin(), by_path.end());
  std::unordered_map<std::int64_t, std::uint32_t> path_order;
  path_order.reserve(by_path.size());
  for (std::size_t i = 0; i < by_path.size(); ++i)
    path_order.emplace(by_path[i].second, static_cast<std::uint32_t>(i));
  using SortKey = std::tuple<int, std::uint32_t, std::int64_t, std::int64_t>;
  std::vector<std::pair<SortKey, SnapshotCandidate>> sorting;
  for (auto& [name, list] : snapshot.candidates) {
    if (list.size() < 2) continue;
    sorting.clear();
    for (const SnapshotCandidate& candidate : list) {
      sorting.emplace_back(
          SortKey{-candidate.rank, path_order.at(candidate.file_id), candidate.start_line, candidate.id},
          candidate);
    }
    std::sort(sorting.begin(), sorting.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < list.size(); ++i) list[i] = sorting[i].second;
  }
  state_.reset();
  return snapshot;
}

TargetSnapshot EdgePlanner::_load_target_snapshot() {
  TargetSnapshotBuilder builder(repository, _targets);
  builder.add_store();
  return builder.finish();
}

bool EdgePlanner::_snapshot_pays_for(std::size_t files) {
  // A snapshot costs about 2 microseconds a stored symbol to read, the lookups about 8 milliseconds a
  // file (a copy of Python's library, 19,000 symbols): it pays from about one file in 4,000 symbols,
  // and is taken from one in 2,000, since the lookups also hold the writer, which the planning from a
  // snapshot leaves to the parse threads.
  // A handful of files is planned by lookups whatever the size: they cost little either way.
  constexpr std::size_t kSymbolsPerFile = 2'000;
  constexpr std::size_t kFewFiles = 8;
  if (files < kFewFiles) return false;
  // Counted, not read off the largest id: the ids of symbols that went are never used again.
  const std::int64_t symbols = repository.count_symbols();
  return static_cast<std::size_t>(symbols) <= files * kSymbolsPerFile;
}

std::vector<models::Symbol> Indexer::_search_candidates(std::string_view name) {
  TargetCache found = _search_candidates_for({std::string(name)});
  return std::move(found[std::string(name)]).take();
}

// Which definitions lie inside a function's body: a function or method of their file, stored before
// them, holds all of their lines. Such a definition is that function's alone. A file met once is
// asked about its one candidate; from its second candidate on, its functions' lines are read once and
// followed in id order, as the snapshot follows them, so that a file of thousands of definitions
// costs its symbols once rather than once per candidate.
class indexer_detail::BodyFilter {
 public:
  explicit BodyFilter(storage::Repository& repository) : repository_(repository) {}

  bool inside(const models::Symbol& symbol) {
    const std::int64_t file_id = symbol.file_id();
    auto [entry, added] = files_.try_emplace(file_id);
    FileBodies& bodies = entry->second;
    if (!bodies.read && ++bodies.asked >= 2) read(file_id, bodies);
    if (bodies.read) return bodies.nested.contains(*symbol.id());
    return repository_.inside_function_body(file_id, *symbol.id(), symbol.start_line(), symbol.end_line());
  }

  void drop_nested(std::vector<RankedCandidate>& candidates) {
    std::erase_if(candidates, [this](const RankedCandidate& candidate) { return inside(candidate.symbol); });
  }

 private:
  struct FileBodies {
    int asked = 0;
    bool read = false;
    std::unordered_set<std::int64_t> nested;
  };

  void read(std::int64_t file_id, FileBodies& bodies) {
    indexer_detail::ScopeTracker scopes;
    for (const storage::SymbolSpan& span : repository_.symbol_spans_of_file(file_id)) {
      if (scopes.enclosing(span.start_line, span.end_line)) bodies.nested.insert(span.id);
      scopes.add(span.kind, span.start_line, span.end_line);
    }
    bodies.read = true;
  }

  storage::Repository& repository_;
  std::unordered_map<std::int64_t, FileBodies> files_;
};

TargetResolver::TargetResolver(storage::Repository& repository, const std::filesystem::path& repo_root,
                               ReexportIndex& reexports, ReexportIndex::Reparse reparse,
                               ThreadCount parse_workers)
    : repository_(repository),
      repo_root_(repo_root),
      reexports_(reexports),
      reparse_(std::move(reparse)),
      parse_workers_(std::move(parse_workers)) {}

TargetCache Indexer::_search_candidates_for(const std::vector<std::string>& names) {
  return _targets.search_candidates_for(names);
}

TargetCache TargetResolver::search_candidates_for(const std::vector<std::string>& names) {
  TargetCache found;
  indexer_detail::BodyFilter bodies(repository_);
  // One read transaction: the kept lists are checked against, and filled from, one state.
  repository_.transaction([&] {
    const std::int64_t generation = repository_.index_generation();
    {
      std::lock_guard lock(common_candidates_lock_);
      if (common_candidates_generation_ != generation) {
        common_candidates_.clear();
        common_candidates_generation_ = generation;
      }
    }
    for (const std::string& name : names) {
      auto [entry, added] = found.try_emplace(name);
      if (!added) continue;
      std::optional<std::vector<models::Symbol>> kept = kept_candidates(name, bodies);
      entry->second = kept ? std::move(*kept) : search_and_keep(name, bodies);
    }
  });
  return found;
}

std::optional<std::vector<models::Symbol>> TargetResolver::kept_candidates(
    const std::string& name, indexer_detail::BodyFilter& bodies) {
  std::lock_guard lock(common_candidates_lock_);
  auto found = common_candidates_.find(name);
  if (found == common_candidates_.end()) return std::nullopt;
  CommonNameCandidates& entry = found->second;
  const storage::NameCount now = repository_.count_symbols_named(name);
  const std::int64_t rows = now.rows;
  const std::int64_t newest = now.newest_id;
  if (rows != entry.rows || newest != entry.newest_id) {
    // Ids are never used again and a stored symbol never changes: while as many rows as were kept up
    // to the newest kept id remain, none went, and the rows stored since are all that is new.
    const std::int64_t older = repository_.count_symbols_named_up_to(name, entry.newest_id);
    if (older != entry.rows || newest < entry.newest_id) {
      common_candidates_.erase(found);
      return std::nullopt;
    }
    for (storage::DefinitionCandidate& row :
         repository_.definition_candidates_between(definition_queries(), name, entry.newest_id, newest)) {
      RankedCandidate candidate = ranked(std::move(row));
      if (bodies.inside(candidate.symbol)) continue;
      entry.kept.insert(std::upper_bound(entry.kept.begin(), entry.kept.end(), candidate, goes_before),
                        std::move(candidate));
    }
    entry.newest_id = newest;
    entry.rows = rows;
  }
  return symbols_of(entry.kept);
}

std::vector<models::Symbol> TargetResolver::search_and_keep(const std::string& name,
                                                            indexer_detail::BodyFilter& bodies) {
  std::vector<RankedCandidate> kept;
  for (storage::DefinitionCandidate& row : repository_.definition_candidates(definition_queries(), name)) {
    kept.push_back(ranked(std::move(row)));
  }
  bodies.drop_nested(kept);
  std::vector<models::Symbol> candidates = symbols_of(kept);
  // A name of few definitions is never worth the count.
  if (kept.size() < static_cast<std::size_t>(Indexer::kCandidateLimit)) return candidates;
  const storage::NameCount rows = repository_.count_symbols_named(name);
  const std::int64_t count = rows.rows;
  if (count < kCommonNameRows) return candidates;
  std::lock_guard lock(common_candidates_lock_);
  common_candidates_.insert_or_assign(name, CommonNameCandidates{rows.newest_id, count, std::move(kept)});
  return candidates;
}

namespace {

// Candidate records of symbols, and pointers to them in the same order.
struct CandidateRecords {
  std::vector<SnapshotCandidate> records;
  std::vector<const SnapshotCandidate*> pointers;

  CandidateRecords(const std::vector<models::Symbol>& symbols, const FilesById& files_by_id) {
    records.reserve(symbols.size());
    for (const models::Symbol& symbol : symbols) records.push_back(candidate_of(symbol, files_by_id));
    for (const SnapshotCandidate& record : records) pointers.push_back(&record);
  }

  const models::Symbol& symbol_for(const SnapshotCandidate* chosen,
                                   const std::vector<models::Symbol>& symbols) const {
    return symbols[static_cast<std::size_t>(chosen - records.data())];
  }
};

std::optional<std::string_view> path_of_file(std::int64_t file_id, const FilesById& files_by_id) {
  const models::File* file = file_of(file_id, files_by_id);
  if (file == nullptr) return std::nullopt;
  return std::string_view(file->path());
}

}  // namespace

std::optional<std::pair<models::Symbol, std::string_view>> Indexer::_resolve_reference_target(
    const std::vector<models::Symbol>& candidates, std::int64_t source_file_id, bool source_is_test,
    const std::unordered_set<std::int64_t>& imported_file_ids, const FilesById& files_by_id) {
  if (candidates.empty()) return std::nullopt;
  const CandidateRecords records(candidates, files_by_id);
  const Chooser chooser(files_by_id, path_of_file(source_file_id, files_by_id));
  const std::optional<std::string_view> source_path = path_of_file(source_file_id, files_by_id);
  const indexer_detail::ReferenceSource source{source_file_id, source_path.value_or(std::string_view()),
                                               source_is_test, imported_file_ids};
  const std::optional<Choice> chosen = chooser.choose(records.pointers, source);
  if (!chosen) return std::nullopt;
  return std::make_pair(records.symbol_for(chosen->chosen, candidates), chosen->label);
}

const models::Symbol& Indexer::_deterministic_pick(const std::vector<models::Symbol>& candidates,
                                                   const FilesById& files_by_id) {
  const CandidateRecords records(candidates, files_by_id);
  const Chooser chooser(files_by_id, std::nullopt);
  return records.symbol_for(chooser.pick(records.pointers), candidates);
}

// --- the candidates of one file's references ------------------------------------------------------

namespace {

// What containment and the choice read of a file's stored symbols, with the definitions that lie
// inside its function bodies; a symbol without an id is never a source.
// The names of `own` point into `symbols`, which the caller keeps.
void own_symbols_of(std::vector<models::Symbol>& symbols, std::vector<ContainedSymbol>& own,
                    std::vector<NestedDefinition>& nested, bool code_file) {
  std::sort(symbols.begin(), symbols.end(),
            [](const models::Symbol& a, const models::Symbol& b) { return a.id() < b.id(); });
  indexer_detail::ScopeTracker scopes;
  indexer_detail::MemberTracker members;
  own.reserve(symbols.size());
  for (const models::Symbol& symbol : symbols) {
    if (!symbol.id()) continue;
    own.push_back({*symbol.id(), symbol.start_line(), symbol.end_line(),
                   symbol.kind() == models::SymbolKind::kFile, is_value_target_kind(symbol.kind()),
                   is_implementor_kind(symbol.kind()),
                   code_file ? std::string_view(symbol.name()) : std::string_view(),
                   indexer_detail::owner_key(symbol.fqn()), symbol.kind() == models::SymbolKind::kModule});
    if (!code_file) continue;
    const auto scope = scopes.enclosing(symbol.start_line(), symbol.end_line());
    const bool member = members.is_member(symbol.kind(), symbol.fqn(), scope);
    members.add(symbol.kind(), symbol.fqn(), symbol.start_line(), symbol.end_line());
    if (scope)
      nested.push_back({symbol.name(), *symbol.id(), scope->first, scope->second, member,
                        is_value_target_kind(symbol.kind())});
    scopes.add(symbol.kind(), symbol.start_line(), symbol.end_line());
  }
}

const std::vector<SnapshotCandidate>& no_candidates() {
  static const std::vector<SnapshotCandidate> kNone;
  return kNone;
}

}  // namespace

indexer_detail::TargetLookup::TargetLookup(storage::Repository& repository, TargetResolver& targets,
                                           std::int64_t file_id,
                                           const std::vector<engines::ReferenceInfo>& references,
                                           const TargetSnapshot* snapshot)
    : snapshot_(snapshot) {
  // Every distinct name is collected before any reference is resolved: the import evidence reads the
  // candidates of the imported names, and a qualifier's type is looked up like a name.
  std::vector<std::string> names;
  std::vector<std::string> imported_names;
  std::unordered_set<std::string_view> seen;
  std::unordered_set<std::string_view> seen_imported;
  // A snapshot holds every name's candidates: only a read from the store needs the names gathered.
  const bool reads_store = snapshot == nullptr;
  for (const engines::ReferenceInfo& reference : references) {
    if (reference.kind == engines::IMPORT_MODULE_KIND) continue;
    if (reads_store && seen.insert(reference.name).second) names.push_back(reference.name);
    if ((reference.kind == "import" || reference.kind == "imports") &&
        seen_imported.insert(reference.name).second)
      imported_names.push_back(reference.name);
  }
  // The import evidence also reads the candidates of a call through a module the file imports
  // (`m.f()`): the names a module may go by in the file are its imported names, the name it is
  // imported as, and the parts of its path.
  std::unordered_set<std::string>& module_names = module_names_;
  for (const engines::ReferenceInfo& reference : references) {
    if (reference.kind == "import" || reference.kind == "imports") module_names.insert(reference.name);
    if (reference.kind != engines::IMPORT_MODULE_KIND) continue;
    if (!reference.qualifier.empty()) module_names.insert(reference.qualifier);
    for (std::size_t start = 0; start <= reference.name.size();) {
      const std::size_t end = std::min(reference.name.find_first_of("./:", start), reference.name.size());
      if (end > start) module_names.insert(reference.name.substr(start, end - start));
      start = end + 1;
    }
  }
  for (const engines::ReferenceInfo& reference : references) {
    if (reference.kind == engines::IMPORT_MODULE_KIND || reference.qualifier.empty()) continue;
    const std::string first(reference.qualifier.substr(0, reference.qualifier.find_first_of(".:")));
    if ((module_names.contains(first) || module_names.contains(reference.qualifier)) &&
        seen_imported.insert(reference.name).second)
      imported_names.push_back(reference.name);
  }
  for (const engines::ReferenceInfo& reference : references) {
    if (!reads_store) break;
    if (reference.kind == engines::IMPORT_MODULE_KIND) continue;
    // The set holds views of the references' own texts: `names` grows, and moves its strings.
    for (const std::string* path : {&reference.qualifier, &reference.receiver_type}) {
      const std::string_view type = last_segment(*path);
      if (type.empty() || names_own_type(type) || !seen.insert(type).second) continue;
      names.emplace_back(type);
    }
    // A value that a function's call returned: the function, and the type it is a method of.
    if (const std::optional<CallResult> call = call_result_of(reference.receiver_type)) {
      for (const std::string_view name : {call->function, last_segment(call->owner)}) {
        if (name.empty() || !seen.insert(name).second) continue;
        names.emplace_back(name);
      }
      result_names_.emplace(call->function);
    }
  }

  if (snapshot != nullptr) {
    if (auto found = snapshot->symbols_by_file.find(file_id); found != snapshot->symbols_by_file.end())
      own_ = found->second;
    if (auto found = snapshot->nested_by_file.find(file_id); found != snapshot->nested_by_file.end())
      own_nested_ = &found->second;
    files_ = &snapshot->files_by_id;
    // Only the imported names' candidates are read as symbols; the choice reads the snapshot's records.
    TargetSnapshot::ImportedSymbols& shared = *snapshot->imported_symbols;
    for (const std::string& name : imported_names) {
      auto kept = snapshot->candidates.find(name);
      if (kept == snapshot->candidates.end()) continue;
      {
        std::shared_lock lock(shared.lock);
        if (auto made = shared.lists.find(kept->first); made != shared.lists.end()) {
          symbols_.emplace(name, made->second);
          continue;
        }
      }
      // Made outside the lock; should another file have made the list meanwhile, its list is kept.
      std::vector<models::Symbol> candidates;
      candidates.reserve(kept->second.size());
      for (const SnapshotCandidate& candidate : kept->second) {
        candidates.emplace_back(candidate.id, candidate.file_id, std::string(), std::string(), std::string(),
                                candidate.start_line, candidate.end_line);
      }
      std::lock_guard lock(shared.lock);
      auto [made, added] = shared.lists.try_emplace(kept->first, std::move(candidates));
      symbols_.emplace(name, made->second);
    }
    return;
  }

  stored_ = repository.get_symbols_by_file(file_id);
  const std::optional<models::File> own_file = repository.get_file_by_id(file_id);
  own_symbols_of(stored_, own_, fetched_nested_,
                 own_file && indexer_detail::is_code_language(own_file->language()));
  // A call through `self` or `this` that the class does not answer itself is looked for in its bases,
  // which the class's own candidate record leads to.
  for (const ContainedSymbol& symbol : own_) {
    if (symbol.implementor && !symbol.name.empty() && seen.insert(symbol.name).second)
      names.emplace_back(symbol.name);
  }

  fetch(repository, targets, names);
  // The bases of the types among the candidates, and the candidates of their names, a few levels up:
  // a call on a value of a type may reach a method that one of its bases defines.
  std::unordered_set<std::int64_t> read_types;
  // One level more than the bases are followed: a type a function returns is met a level later than
  // the types the file names, and its bases must reach as far.
  for (int level = 0; level <= kBaseLevels; ++level) {
    std::vector<std::int64_t> type_ids;
    for (const auto& [name, candidates] : symbols_) {
      const bool results = result_names_.contains(name);
      for (const models::Symbol& symbol : candidates) {
        const bool wanted = indexer_detail::is_type_like(symbol.kind()) ||
                            (results && indexer_detail::names_results(symbol.kind()));
        if (wanted && read_types.insert(*symbol.id()).second) type_ids.push_back(*symbol.id());
      }
    }
    if (type_ids.empty()) break;
    std::unordered_map<std::int64_t, std::int64_t> file_of_type;
    for (const auto& [name, candidates] : symbols_) {
      for (const models::Symbol& symbol : candidates) file_of_type.emplace(*symbol.id(), symbol.file_id());
    }
    std::unordered_map<std::int64_t, const models::Symbol*> symbol_of;
    for (const auto& [name, candidates] : symbols_) {
      for (const models::Symbol& symbol : candidates) symbol_of.emplace(*symbol.id(), &symbol);
    }
    std::vector<std::string> base_names;
    for (const storage::SymbolSignature& row : repository.signatures_of_symbols(type_ids)) {
      if (!row.signature) continue;
      const std::int64_t id = row.id;
      const auto file = fetched_files_.find(file_of_type.at(id));
      if (file == fetched_files_.end()) continue;
      if (!indexer_detail::is_type_like(symbol_of.at(id)->kind())) {
        // A function whose result a value is: the types it returns, and their candidates.
        std::vector<std::string> results =
            indexer_detail::results_of_function(file->second.path(), *row.signature, symbol_of.at(id)->fqn());
        for (const std::string& type : results) {
          const std::string name(last_segment(type));
          if (!name.empty() && !symbols_.contains(name) &&
              std::find(base_names.begin(), base_names.end(), name) == base_names.end())
            base_names.push_back(name);
        }
        if (std::any_of(results.begin(), results.end(),
                        [](const std::string& type) { return !type.empty(); }))
          fetched_results_.emplace(id, std::move(results));
        continue;
      }
      std::vector<std::string> bases =
          indexer_detail::bases_in_signature(file->second.path(), *row.signature);
      for (const std::string& base : bases) {
        if (!symbols_.contains(base) &&
            std::find(base_names.begin(), base_names.end(), base) == base_names.end())
          base_names.push_back(base);
      }
      if (!bases.empty()) fetched_bases_.emplace(id, std::move(bases));
    }
    if (base_names.empty()) break;
    fetch(repository, targets, base_names);
  }
  mark_members(repository, references);
}

void indexer_detail::TargetLookup::fetch(storage::Repository& repository, TargetResolver& targets,
                                         const std::vector<std::string>& names) {
  TargetCache found = targets.search_candidates_for(names);
  std::vector<std::int64_t> candidate_file_ids;
  for (auto& [name, list] : found) {
    // The lists read from the store are this lookup's alone: edited in place.
    std::vector<models::Symbol> candidates = std::move(list).take();
    std::erase_if(candidates, [](const models::Symbol& symbol) { return !symbol.id(); });
    list = std::move(candidates);
    for (const models::Symbol& symbol : list) {
      if (!fetched_files_.contains(symbol.file_id())) candidate_file_ids.push_back(symbol.file_id());
    }
  }
  std::sort(candidate_file_ids.begin(), candidate_file_ids.end());
  candidate_file_ids.erase(std::unique(candidate_file_ids.begin(), candidate_file_ids.end()),
                           candidate_file_ids.end());
  for (auto& [id, file] : repository.get_files_by_ids(candidate_file_ids))
    fetched_files_.emplace(id, std::move(file));
  for (auto& [name, list] : found) {
    std::vector<models::Symbol> candidates = std::move(list).take();
    std::erase_if(candidates, [&](const models::Symbol& symbol) {
      auto file = fetched_files_.find(symbol.file_id());
      return file == fetched_files_.end() || !indexer_detail::is_code_language(file->second.language());
    });
    std::vector<SnapshotCandidate>& records = fetched_[name];
    records.reserve(candidates.size());
    for (const models::Symbol& symbol : candidates) {
      records.push_back({*symbol.id(), symbol.file_id(), symbol.start_line(), symbol.end_line(),
                         indexer_detail::owner_key(symbol.fqn()),
                         indexer_detail::candidate_rank(symbol.is_export(), symbol.fqn()),
                         indexer_detail::is_type_like(symbol.kind()),
                         utils::is_test_path(fetched_files_.at(symbol.file_id()).path()), false,
                         is_value_target_kind(symbol.kind()), is_value_kind(symbol.kind())});
    }
    symbols_.emplace(name, std::move(candidates));
  }
}

void indexer_detail::TargetLookup::mark_members(storage::Repository& repository,
                                                const std::vector<engines::ReferenceInfo>& references) {
  // Every name the file refers to, as the snapshot marks them, so that a file planned from the store
  // binds as one planned from a snapshot: a call of a name alone leaves the members out, and so do an
  // import and a call through an imported module (`visitors.iterate()`) of a module that defines a
  // function of the name beside a method of it.
  std::unordered_set<std::string_view> referred;
  for (const engines::ReferenceInfo& reference : references) {
    if (reference.kind != engines::IMPORT_MODULE_KIND) referred.insert(reference.name);
  }
  // The candidates whose kind does not tell, by file, in id order: each is a member if a type of its
  // file stored before it holds it, as the snapshot reads the file's symbols in id order.
  std::map<std::int64_t, std::vector<std::pair<const models::Symbol*, SnapshotCandidate*>>> by_file;
  for (const std::string_view name : referred) {
    auto symbols = symbols_.find(std::string(name));
    auto records = fetched_.find(std::string(name));
    if (symbols == symbols_.end() || records == fetched_.end()) continue;
    for (std::size_t i = 0; i < symbols->second.size(); ++i) {
      const models::Symbol& symbol = symbols->second[i];
      SnapshotCandidate& record = records->second[i];
      if (symbol.kind() == models::SymbolKind::kMethod) {
        record.member = true;
      } else if (symbol.fqn().find('.') != std::string::npos) {
        by_file[symbol.file_id()].emplace_back(&symbol, &record);
      }
    }
  }
  if (by_file.empty()) return;
  std::vector<std::int64_t> file_ids;
  for (auto& [id, list] : by_file) {
    file_ids.push_back(id);
    std::sort(list.begin(), list.end(),
              [](const auto& a, const auto& b) { return a.first->id() < b.first->id(); });
  }
  // The types of those files, in id order.
  std::map<std::int64_t, std::vector<storage::TypeSpan>> types;
  for (storage::TypeSpan& type : repository.type_rows_of_files(file_ids)) {
    types[type.file_id].push_back(std::move(type));
  }
  for (auto& [id, list] : by_file) {
    MemberTracker members;
    const std::vector<storage::TypeSpan>& file_types = types[id];
    std::size_t next = 0;
    for (auto& [symbol, record] : list) {
      for (; next < file_types.size() && file_types[next].id < *symbol->id(); ++next) {
        const storage::TypeSpan& type = file_types[next];
        members.add(type.kind, type.fqn, type.start_line, type.end_line);
      }
      record->member = members.is_member(symbol->kind(), symbol->fqn(), std::nullopt);
    }
  }
}

const std::vector<SnapshotCandidate>& indexer_detail::TargetLookup::candidates(
    const std::string& name) const {
  if (snapshot_ != nullptr) {
    auto found = snapshot_->candidates.find(name);
    return found == snapshot_->candidates.end() ? no_candidates() : found->second;
  }
  auto found = fetched_.find(name);
  return found == fetched_.end() ? no_candidates() : found->second;
}

std::optional<std::pair<std::int64_t, std::string_view>> indexer_detail::TargetLookup::choose(
    const engines::ReferenceInfo& reference, const ReferenceSource& source, bool own_only) const {
  // An import brings a name in from another file: never the file's own definition of it, which a
  // file may hold beside the import (one for each platform, say).
  const bool imports = reference.kind == models::EdgeKind::kImport;
  // A name alone, a name reached through a value that names nothing, and any other unqualified
  // name are cached apart: the first never reaches a member, the second reaches nothing else.
  auto& choices = bare_choices_[reference.bare ? 1 : reference.through_receiver ? 2 : 0];
  const bool cached = reference.qualifier.empty() && reference.receiver_type.empty() && !imports;
  if (cached) {
    if (auto known = choices.find(reference.name); known != choices.end()) return known->second;
  }
  // A definition inside a function's body is a target only from within that function, and there it
  // shadows every other.
  if (!imports) {
    if (auto scoped = scoped_definition(reference.name, reference.line, reference.bare,
                                        reference.kind == models::EdgeKind::kCall))
      return std::make_pair(*scoped, EdgeResolution::kLocal);
  }

  const std::vector<SnapshotCandidate>* records = &candidates(reference.name);
  if (records->empty()) return std::nullopt;
  // A call of a name alone never reaches a member; when only members bear the name it waits, as a
  // name without definitions does.
  std::vector<SnapshotCandidate> free;
  if (reference.bare && std::any_of(records->begin(), records->end(),
                                    [](const SnapshotCandidate& record) { return record.member; })) {
    std::copy_if(records->begin(), records->end(), std::back_inserter(free),
                 [](const SnapshotCandidate& record) { return !record.member; });
    records = &free;
  }
  const bool same_everywhere =
      reference.qualifier.empty() &&
      std::none_of(own_nested_->begin(), own_nested_->end(),
                   [&](const NestedDefinition& nested) { return nested.name == reference.name; });
  if (imports) {
    std::vector<SnapshotCandidate> elsewhere;
    for (const SnapshotCandidate& record : *records) {
      if (record.file_id != source.file_id) elsewhere.push_back(record);
    }
    if (elsewhere.size() != records->size()) {
      if (elsewhere.empty() || own_only) return std::nullopt;
      return choose_among(reference, elsewhere, source, own_only);
    }
  }
  std::optional<std::pair<std::int64_t, std::string_view>> chosen;
  if (!records->empty())
    chosen = go_method_label(reference, choose_among(reference, *records, source, own_only), source.path);
  if (same_everywhere && cached) choices.emplace(reference.name, chosen);
  return chosen;
}

std::optional<std::pair<std::int64_t, std::string_view>> indexer_detail::TargetLookup::go_method_label(
    const engines::ReferenceInfo& reference, std::optional<std::pair<std::int64_t, std::string_view>> chosen,
    std::string_view source_path) const {
  // A Go import names a package, whose methods are reached through a value's type, never through
  // the import: a method of a file the caller imports is bound as well as the receiver's stated type
  // binds it, and is a guess where no type is stated (a value named like a part of an import path).
  if (!chosen || chosen->second != EdgeResolution::kImport || reference.kind != models::EdgeKind::kCall ||
      !source_path.ends_with(".go") || !is_member(reference.name, chosen->first))
    return chosen;
  chosen->second = reference.receiver_type.empty() ? EdgeResolution::kAmbiguous : EdgeResolution::UNIQUE;
  return chosen;
}

namespace {

// A Go type written without a package is the calling package's own, and a package is its directory:
// its members are those defined under it in the files beside the caller, whichever file defines the
// type, and no same-named type of another package is one of them.
std::optional<std::pair<std::int64_t, std::string_view>> choose_in_go_package(
    std::string_view type, const std::vector<const SnapshotCandidate*>& all, const ReferenceSource& source,
    const Chooser& chooser, const FilesById& files_by_id) {
  const std::string_view package = directory_of(source.path);
  const std::uint32_t owner = indexer_detail::name_key(type);
  std::vector<const SnapshotCandidate*> members;
  for (const SnapshotCandidate* candidate : all) {
    if (candidate->owner != owner) continue;
    const models::File* file = file_of(candidate->file_id, files_by_id);
    if (file == nullptr || !file->path().ends_with(".go") || directory_of(file->path()) != package) continue;
    members.push_back(candidate);
  }
  const std::vector<const SnapshotCandidate*> pool = chooser.pool(members, source);
  if (pool.empty()) return std::nullopt;
  for (const SnapshotCandidate* candidate : pool) {
    if (candidate->file_id == source.file_id) return std::make_pair(candidate->id, EdgeResolution::kLocal);
  }
  if (pool.size() == 1) return std::make_pair(pool.front()->id, EdgeResolution::UNIQUE);
  return std::make_pair(chooser.pick(pool)->id, EdgeResolution::kAmbiguous);
}

std::optional<std::pair<std::int64_t, std::string_view>> choose_member_of(
    std::string_view type_name, const std::vector<SnapshotCandidate>& type_records,
    const std::vector<const SnapshotCandidate*>& all, const ReferenceSource& source, const Chooser& chooser) {
  // `Type::method()`: the method defined under that type, when the name is a type's here at all; a
  // qualifier that names a module is left to the general choice.
  // A type of the calling file's language: code calls no method of another language's types.
  auto of_the_language = [&](const SnapshotCandidate& record) {
    return same_language(chooser.path_of(record.file_id), source.path);
  };
  std::vector<const SnapshotCandidate*> types;
  for (const SnapshotCandidate& record : type_records) {
    if (record.type_like && of_the_language(record)) types.push_back(&record);
  }
  const std::uint32_t owner = indexer_detail::name_key(type_name);
  std::vector<const SnapshotCandidate*> members;
  if (!types.empty()) {
    for (const SnapshotCandidate* candidate : all) {
      if (candidate->owner == owner && of_the_language(*candidate)) members.push_back(candidate);
    }
  }
  const std::vector<const SnapshotCandidate*> pool = chooser.pool(members, source);
  if (pool.empty()) return std::nullopt;
  const std::optional<Choice> among = chooser.choose_in_pool(pool, source);
  if (among->label == EdgeResolution::kLocal || among->label == EdgeResolution::kImport)
    return std::make_pair(among->chosen->id, among->label);
  // Otherwise the method is as well founded as the type's own binding.
  const std::optional<Choice> type = chooser.choose(types, source);
  const bool founded = type && type->label != EdgeResolution::kAmbiguous;
  if (pool.size() == 1)
    return std::make_pair(pool.front()->id, founded ? type->label : EdgeResolution::kAmbiguous);
  if (founded) {
    const SnapshotCandidate* in_type_file = nullptr;
    std::size_t count = 0;
    for (const SnapshotCandidate* candidate : pool) {
      if (candidate->file_id == type->chosen->file_id) {
        in_type_file = candidate;
        ++count;
      }
    }
    if (count == 1) return std::make_pair(in_type_file->id, type->label);
  }
  return std::make_pair(chooser.pick(pool)->id, EdgeResolution::kAmbiguous);
}

}  // namespace

std::optional<std::int64_t> indexer_detail::TargetLookup::scoped_definition(std::string_view name,
                                                                            std::int64_t line, bool bare,
                                                                            bool call) const {
  const NestedDefinition* scoped = nullptr;
  for (const NestedDefinition& nested : *own_nested_) {
    // A call passes over a field of a type the function defines, as it does over any field.
    if (nested.name != name || line < nested.scope_start || line > nested.scope_end ||
        (bare && nested.member) || (call && !nested.callable))
      continue;
    if (scoped == nullptr || nested.scope_start > scoped->scope_start ||
        (nested.scope_start == scoped->scope_start && nested.scope_end < scoped->scope_end))
      scoped = &nested;
  }
  if (scoped == nullptr) return std::nullopt;
  return scoped->id;
}

bool indexer_detail::TargetLookup::is_nested_definition(std::int64_t id) const {
  return std::any_of(own_nested_->begin(), own_nested_->end(),
                     [id](const NestedDefinition& nested) { return nested.id == id; });
}

bool indexer_detail::TargetLookup::leaves_out(const engines::ReferenceInfo& reference,
                                              std::int64_t id) const {
  return reference.bare && is_member(reference.name, id);
}

bool indexer_detail::TargetLookup::is_member(const std::string& name, std::int64_t id) const {
  const std::vector<SnapshotCandidate>& records = candidates(name);
  return std::any_of(records.begin(), records.end(),
                     [id](const SnapshotCandidate& record) { return record.id == id && record.member; });
}

bool indexer_detail::TargetLookup::may_be_called(const std::string& name, std::int64_t id) const {
  // A definition the name's candidates do not hold (one imported under another name) is not judged.
  for (const SnapshotCandidate& record : candidates(name)) {
    if (record.id == id) return record.callable || record.value;
  }
  return true;
}

namespace {

// Languages whose supertypes are followed through the file's imports, and those among them whose
// package is its directory, whose types are seen without an import.
bool imports_reach_supertypes(std::string_view path) {
  return indexer_detail::is_python_path(path) || indexer_detail::is_script_path(path) ||
         path.ends_with(".go") || path.ends_with(".java") || path.ends_with(".kt");
}

bool package_is_directory(std::string_view path) {
  return path.ends_with(".go") || path.ends_with(".java") || path.ends_with(".kt");
}

}  // namespace

bool indexer_detail::TargetLookup::is_type_candidate(const std::string& name, std::int64_t id,
                                                     std::string_view kind) const {
  for (const SnapshotCandidate& record : candidates(name)) {
    if (record.id == id) return record.type_like;
  }
  return is_type_like(kind);
}

std::optional<std::pair<std::int64_t, std::string_view>> indexer_detail::TargetLookup::choose_supertype(
    const engines::ReferenceInfo& reference, const ReferenceSource& source) const {
  const Chooser chooser(*files_, source.path, snapshot_ != nullptr ? &snapshot_->paths : nullptr);
  const bool strict = imports_reach_supertypes(source.path);
  const bool by_directory = package_is_directory(source.path);
  const std::string_view package = directory_of(source.path);
  const TypeLanguage language = type_language(source.path);
  // A class defined in a function's body is a base only within that function.
  const std::optional<std::int64_t> scoped = scoped_definition(reference.name, reference.line);
  std::vector<const SnapshotCandidate*> types;
  for (const SnapshotCandidate& record : candidates(reference.name)) {
    if (!record.type_like) continue;
    const bool reached = record.file_id == source.file_id || source.imported.contains(record.file_id) ||
                         (by_directory && directory_of(chooser.path_of(record.file_id)) == package);
    // A base's name is defined in hundreds of files, which the source mostly does not import: where
    // only the reached ones count, the others are passed over before their language is read.
    const bool is_scoped = scoped && record.id == *scoped;
    if (strict && !reached && !is_scoped) continue;
    if (type_language(chooser.path_of(record.file_id)) != language) continue;
    if (is_scoped) return std::make_pair(record.id, EdgeResolution::kLocal);
    if (record.file_id == source.file_id && is_nested_definition(record.id)) continue;
    if (!strict || reached) types.push_back(&record);
  }
  const std::optional<Choice> choice = chooser.choose(types, source);
  if (!choice) return std::nullopt;
  return std::make_pair(choice->chosen->id, choice->label);
}

std::optional<std::pair<std::int64_t, std::string_view>> indexer_detail::TargetLookup::choose_among(
    const engines::ReferenceInfo& reference, const std::vector<SnapshotCandidate>& records,
    const ReferenceSource& source, bool own_only) const {
  // A call reaches a function, a method or a class: never a module, a field, a constant or an
  // alias, whatever else bears the name.
  const bool call = reference.kind == models::EdgeKind::kCall;
  std::vector<const SnapshotCandidate*> all;
  all.reserve(records.size());
  for (const SnapshotCandidate& record : records) {
    if (!call || record.callable) all.push_back(&record);
  }
  if (all.empty()) return std::nullopt;
  auto result =
      [](const std::optional<Choice>& choice) -> std::optional<std::pair<std::int64_t, std::string_view>> {
    if (!choice) return std::nullopt;
    return std::make_pair(choice->chosen->id, choice->label);
  };
  if (own_only) {
    for (const SnapshotCandidate* candidate : all) {
      if (candidate->file_id == source.file_id) return std::make_pair(candidate->id, EdgeResolution::kLocal);
    }
    return std::nullopt;
  }

  const Chooser chooser(*files_, source.path, snapshot_ != nullptr ? &snapshot_->paths : nullptr);
  // A call through a value reaches a method of the value's type and nothing else: never a function of
  // a module, a field or a constant. Where nothing tells the type, any type's method of the name may
  // be meant, and the one picked is a guess whatever the candidates look like.
  const bool member_call =
      reference.through_receiver && reference.kind == models::EdgeKind::kCall && !through_module(reference);
  auto callable_members = [&]() {
    std::vector<const SnapshotCandidate*> methods;
    for (const SnapshotCandidate* candidate : all) {
      if (candidate->member && candidate->callable) methods.push_back(candidate);
    }
    return methods;
  };
  // How a method reached through bases that were all bound by evidence is labelled.
  auto evidence_label = [&](const SnapshotCandidate& method) {
    if (method.file_id == source.file_id) return EdgeResolution::kLocal;
    if (source.imported.contains(method.file_id)) return EdgeResolution::kImport;
    return EdgeResolution::UNIQUE;
  };
  auto guess_method = [&]() -> std::optional<std::pair<std::int64_t, std::string_view>> {
    if (is_own_method_of_the_language(source.path, reference.name)) return std::nullopt;
    const std::vector<const SnapshotCandidate*> pool = chooser.pool(callable_members(), source);
    if (pool.empty()) return std::nullopt;
    // A method name that many types define is called on any of them: with no type to go by, a pick
    // among more than a few is wrong more often than right, and an answer is better without it.
    std::unordered_set<std::uint32_t> owners;
    for (const SnapshotCandidate* candidate : pool) {
      owners.insert(candidate->owner);
      if (owners.size() > kGuessedOwners) return std::nullopt;
    }
    return std::make_pair(chooser.pick(pool)->id, EdgeResolution::kAmbiguous);
  };
  auto otherwise = [&]() { return member_call ? guess_method() : result(chooser.choose(all, source)); };
  const std::string_view qualifier = last_segment(reference.qualifier);

  // The symbols of the file around the reference, the innermost first: the class whose code makes
  // the call is the one they sit under.
  auto symbols_around = [&]() {
    std::vector<const ContainedSymbol*> around;
    for (const ContainedSymbol& symbol : own_) {
      if (!symbol.file_level && symbol.owner != 0 && symbol.start_line <= reference.line &&
          reference.line <= symbol.end_line)
        around.push_back(&symbol);
    }
    std::sort(around.begin(), around.end(), [](const ContainedSymbol* a, const ContainedSymbol* b) {
      const std::int64_t a_span = a->end_line - a->start_line;
      const std::int64_t b_span = b->end_line - b->start_line;
      return a_span != b_span ? a_span < b_span : a->id > b->id;
    });
    return around;
  };
  // A base's method, found through the bases the class around the call names; whether the class
  // names any bases the index knows.
  auto bases_method = [&](const std::vector<const ContainedSymbol*>& around,
                          bool& named) -> std::optional<std::pair<std::int64_t, std::string_view>> {
    for (const ContainedSymbol* symbol : around) {
      if (!symbol->implementor) continue;
      for (const SnapshotCandidate& type : candidates(std::string(symbol->name))) {
        if (type.id != symbol->id) continue;
        named = named || !bases_of(type.id).empty();
        if (auto inherited = inherited_method({&type}, callable_members()))
          return std::make_pair(inherited->first->id, inherited->second ? evidence_label(*inherited->first)
                                                                        : EdgeResolution::kAmbiguous);
      }
    }
    return std::nullopt;
  };

  if (names_own_type(qualifier)) {
    // The method of the class whose code makes the call: the file's own definition that sits under
    // what the symbols around the reference sit under.
    const std::vector<const ContainedSymbol*> around = symbols_around();
    for (const ContainedSymbol* symbol : around) {
      for (const SnapshotCandidate* candidate : all) {
        if (candidate->file_id == source.file_id && candidate->owner == symbol->owner)
          return std::make_pair(candidate->id, EdgeResolution::kLocal);
      }
    }
    // Not the class's own: a base's.
    bool named = false;
    if (auto inherited = bases_method(around, named)) return inherited;
    return otherwise();
  }
  if (calls_super(reference)) {
    // `super.m()`, `super().m()`: a base's method, never the class's own. Where the bases the class
    // names are known and none of them has it, it is a base's from outside.
    bool named = false;
    if (auto inherited = bases_method(symbols_around(), named)) return inherited;
    return named ? std::nullopt : otherwise();
  }

  // A value a function of the repository returned is of the type that function's first line says it
  // returns; bound as well as the function itself is.
  std::string_view receiver_type = reference.receiver_type;
  bool receiver_founded = true;
  // The type a call's result is of, the call's receiver read first when it is a call's result
  // itself (`Builder::new().enable_all().build()`): each step is as well founded as the one before.
  // The file of the function the step before was bound to: a type's methods that return it again
  // (a builder's) lie beside it, and another type of the name is not the one returned.
  std::int64_t step_file = 0;
  auto result_type = [&](auto& self, std::string_view type, int depth) -> std::string_view {
    const std::optional<CallResult> call = call_result_of(type);
    if (!call) return type;
    std::string_view owner_type = call->owner;
    const bool chained = !owner_type.empty() && call_result_of(owner_type);
    if (chained) {
      owner_type = depth < kChainedCalls ? self(self, owner_type, depth + 1) : std::string_view();
      if (owner_type.empty()) return {};
    }
    std::vector<const SnapshotCandidate*> functions;
    const std::uint32_t owner = owner_type.empty() ? 0 : indexer_detail::name_key(last_segment(owner_type));
    for (const SnapshotCandidate& record : candidates(std::string(call->function))) {
      if (!record.callable || record.type_like) continue;
      if (owner_type.empty() ? !record.member : record.owner == owner) functions.push_back(&record);
    }
    if (chained && std::any_of(functions.begin(), functions.end(),
                               [&](const SnapshotCandidate* f) { return f->file_id == step_file; })) {
      std::erase_if(functions, [&](const SnapshotCandidate* f) { return f->file_id != step_file; });
    }
    const std::optional<Choice> chosen = chooser.choose(functions, source);
    if (!chosen) return {};
    step_file = chosen->chosen->file_id;
    receiver_founded = receiver_founded && chosen->label != EdgeResolution::kAmbiguous;
    const std::vector<std::string>& results = results_of(chosen->chosen->id);
    return call->index < results.size() ? std::string_view(results[call->index]) : std::string_view();
  };
  if (call_result_of(reference.receiver_type)) {
    receiver_type = result_type(result_type, reference.receiver_type, 0);
    if (receiver_type.empty()) return member_call ? guess_method() : std::nullopt;
  }
  auto as_founded = [&](std::optional<std::pair<std::int64_t, std::string_view>> chosen) {
    if (chosen && !receiver_founded) chosen->second = EdgeResolution::kAmbiguous;
    return chosen;
  };

  // A name declared with a type stands for that type, as the type's own name would. A Go type written
  // without its package is the calling package's own.
  const std::string_view declared = last_segment(receiver_type);
  if (!declared.empty()) {
    // Local first: a definition in the calling file is bound before any other, the declared type's own
    // among them, so that the binding then moves only with the file's own definitions.
    const std::uint32_t owner = indexer_detail::name_key(declared);
    bool here = false;
    for (const SnapshotCandidate* candidate : all) {
      if (candidate->file_id != source.file_id) continue;
      if (candidate->owner == owner) return as_founded(std::make_pair(candidate->id, EdgeResolution::kLocal));
      here = true;
    }
    const bool own_package =
        source.path.ends_with(".go") && receiver_type.find('.') == std::string_view::npos;
    if (!here || member_call) {
      auto by_declared =
          own_package ? choose_in_go_package(declared, all, source, chooser, *files_)
                      : choose_member_of(declared, candidates(std::string(declared)), all, source, chooser);
      if (by_declared) return as_founded(by_declared);
    }
    if (member_call) {
      // The type is stated but defines no such method itself: one of its bases may. A type that is not
      // the repository's at all reaches nothing here yet.
      std::vector<const SnapshotCandidate*> types;
      for (const SnapshotCandidate& record : candidates(std::string(declared))) {
        if (record.type_like) types.push_back(&record);
      }
      if (types.empty()) return std::nullopt;
      const std::optional<Choice> type = chooser.choose(types, source);
      if (type) {
        if (auto inherited = inherited_method({type->chosen}, callable_members())) {
          const bool founded = inherited->second && type->label != EdgeResolution::kAmbiguous;
          return as_founded(std::make_pair(inherited->first->id, founded ? evidence_label(*inherited->first)
                                                                         : EdgeResolution::kAmbiguous));
        }
      }
      return guess_method();
    }
  }
  if (qualifier.empty()) return otherwise();
  // Failing that, the qualifier as written may name a type itself (`Type::new()`, `Type.of()`).
  if (auto by_written = choose_member_of(qualifier, candidates(std::string(qualifier)), all, source, chooser))
    return by_written;
  if (member_call) {
    // An object of the repository's own that holds its functions (`api.get()` of `const api = {..}`):
    // the definitions under that name, as evidence as good as the object's own.
    const std::vector<SnapshotCandidate>& holders = candidates(std::string(qualifier));
    // A Rust value holds no functions: a module's are reached through a path (`raw::f()`), and a
    // value of the module's name (`self.raw.f()`) is of some type whose methods are meant.
    if (!holders.empty() && !source.path.ends_with(".rs")) {
      const std::uint32_t owner = indexer_detail::name_key(qualifier);
      std::vector<const SnapshotCandidate*> held;
      for (const SnapshotCandidate* candidate : all) {
        if (candidate->owner == owner && candidate->callable) held.push_back(candidate);
      }
      if (auto among = chooser.choose_in_pool(chooser.pool(held, source), source))
        return std::make_pair(among->chosen->id, among->label);
    }
  }
  return otherwise();
}

const std::vector<std::string>& indexer_detail::TargetLookup::results_of(std::int64_t id) const {
  static const std::vector<std::string> kNone;
  const auto& results = snapshot_ != nullptr ? snapshot_->results_by_function : fetched_results_;
  auto found = results.find(id);
  return found == results.end() ? kNone : found->second;
}

const std::vector<std::string>& indexer_detail::TargetLookup::bases_of(std::int64_t id) const {
  static const std::vector<std::string> kNone;
  const auto& bases = snapshot_ != nullptr ? snapshot_->bases_by_type : fetched_bases_;
  auto found = bases.find(id);
  return found == bases.end() ? kNone : found->second;
}

std::optional<std::pair<const SnapshotCandidate*, bool>> indexer_detail::TargetLookup::inherited_method(
    const std::vector<const SnapshotCandidate*>& types,
    const std::vector<const SnapshotCandidate*>& methods) const {
  if (methods.empty()) return std::nullopt;
  // Breadth first, level by level: the nearest base that defines the method is the one called.
  std::vector<std::pair<const SnapshotCandidate*, bool>> level;
  for (const SnapshotCandidate* type : types) level.emplace_back(type, types.size() == 1);
  std::unordered_set<std::int64_t> seen;
  for (const auto& [type, founded] : level) seen.insert(type->id);
  auto path_of = [this](std::int64_t file_id) {
    const models::File* file = file_of(file_id, *files_);
    return file == nullptr ? std::string_view() : std::string_view(file->path());
  };
  for (int depth = 0; depth < kBaseLevels && !level.empty(); ++depth) {
    std::vector<std::pair<const SnapshotCandidate*, bool>> next;
    for (const auto& [step_type, step_founded] : level) {
      // Named apart: a lambda may not capture a structured binding.
      const SnapshotCandidate* type = step_type;
      const bool founded = step_founded;
      for (const std::string& base_name : bases_of(type->id)) {
        // The type the base's name stands for: the only one of the name, else the one in the same
        // file, else a guess by place.
        const SnapshotCandidate* base = nullptr;
        std::size_t count = 0;
        for (const SnapshotCandidate& record : candidates(base_name)) {
          if (!record.type_like || !same_language(path_of(record.file_id), path_of(type->file_id))) continue;
          ++count;
          const auto key = [&](const SnapshotCandidate& r) {
            return std::make_tuple(r.file_id != type->file_id, path_of(r.file_id), r.start_line, r.id);
          };
          if (base == nullptr || key(record) < key(*base)) base = &record;
        }
        if (base == nullptr || !seen.insert(base->id).second) continue;
        const bool base_founded = founded && (count == 1 || base->file_id == type->file_id);
        const std::uint32_t owner = indexer_detail::name_key(base_name);
        for (const SnapshotCandidate* method : methods) {
          if (method->owner == owner && method->file_id == base->file_id)
            return std::make_pair(method, base_founded);
        }
        next.emplace_back(base, base_founded);
      }
    }
    level = std::move(next);
  }
  return std::nullopt;
}

void indexer_detail::TargetLookup::not_modules(const ImportEvidence& evidence) {
  for (const auto& [name, definition] : evidence.destinations) module_names_.erase(name);
  for (const std::string& name : evidence.values) module_names_.erase(name);
}

bool indexer_detail::TargetLookup::through_module(const engines::ReferenceInfo& reference) const {
  if (reference.qualifier.empty() || module_names_.empty()) return false;
  if (module_names_.contains(reference.qualifier)) return true;
  return module_names_.contains(reference.qualifier.substr(0, reference.qualifier.find_first_of(".:")));
}

}  // namespace halvet_mordane::workers
