#pragma once

// The syntax-tree engine: parses one source file with the tree-sitter grammar of its language and
// returns its symbols (kinds, names, qualified names, signatures, docstrings, export flags, body
// digests) and its references (calls, imported names and modules, type names).
//
// One engine serves every parse thread at once and takes no lock: each pair of engine and thread
// has its own parsers (one per language, made on first need and reused) and its own Ruby
// visibility cache, emptied at the start of every parse.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvet_mordane/models/symbol.h"

struct TSParser;
struct TSNode;

namespace halvet_mordane::engines {

// Reference kind of a module path named by an import; evidence of which files a file imports,
// never an edge of its own.
inline constexpr std::string_view IMPORT_MODULE_KIND = "import_module";
// A docstring holds at most this many characters (code points), the truncation suffix included.
inline constexpr std::size_t MAX_DOCSTRING_LENGTH = 500;
inline constexpr std::string_view TRUNCATION_SUFFIX = "...";
// A body digest holds at most this many characters (code points).
inline constexpr std::size_t MAX_BODY_DIGEST_LENGTH = 800;
// Refusal limit of parse_file, which reads the file itself: the same cap as the indexer's reads.
inline constexpr std::uint64_t kMaxParseFileBytes = 10 * 1024 * 1024;

// One reference found in a file: the name as the source writes it, the 1-based line of the node
// that makes it, and its kind ("call", "import", "type", "extends", "implements", "uses" or
// IMPORT_MODULE_KIND). "extends" and "implements" name a supertype in a type's header (or a Go
// embedding); "uses" names a function or method handed on as a value without being called. A call
// through a path (`Type::new()`, `pkg.Func()`, `module.f()`) keeps the path before the name as its
// qualifier, as the source writes it ("Type", "pkg", "module"); it is empty for a bare name and for a
// callee reached through anything but names (`f().g()`, `a[0].g()`).
struct ReferenceInfo {
  std::string name;
  std::int64_t line;
  std::string kind;
  std::string qualifier{};
  // The name of the file's own symbol that makes the reference, where that is not the symbol around
  // its line: Rust's `impl Trait for Type` is made by Type. Empty for every other reference.
  std::string source{};
  // A call whose callee is written as a name alone (`f()`, `@f`, `new F()`), in a language where such
  // a call never reaches a method, which needs its receiver written out: Python (outside a class
  // body, whose own names its statements see), JavaScript, TypeScript, Go, Rust and PHP. False for
  // every call through a receiver, whatever it is (`obj.f()`, `make().f()`, `x[0].f()`), and in the
  // languages where a class's own code calls its methods by their names alone.
  bool bare = false;
  // For a call through a receiver whose type the file states: that type's path as written, without
  // pointers, references or type arguments ("Renderer", "text.Reader", "str", "Array"). The file
  // states it by a literal (`"s".f()`), a constructor (`T().f()`, `new T().f()`, `T{}.f()`,
  // `T::new().f()`), the declarations of a name (a parameter, a Go receiver, `var r T`, `let r: T`,
  // `r = new T()`, `r = make()`), a field of one of its types (`self.x.f()`, `this.x.f()`,
  // `r.field.F()`) or the result of one of its functions or methods (`make().f()`, `a.b().f()`).
  // Empty where it states none, where declarations state different ones, and for the instance's
  // own keyword (`self.f()`, `this.f()`).
  std::string receiver_type{};
  // The callee is a member reached through a value or a module written before it (`x.f()`,
  // `make().f()`, `"s".f()`, `pkg.f()`), rather than a name alone or a path of types (`T::f()`): such
  // a call reaches a method of the value's type, or a function of the module, and nothing else.
  bool through_receiver = false;
  // The first line of the definition that stands for the one around the reference, where the file
  // defines one item twice and only the first is stored: Rust's alternatives for the configurations
  // (`#[cfg(unix)] fn f` beside `#[cfg(windows)] fn f`, or the same in two `cfg_x! { .. }` macros) are
  // one function, and what the others call is its call. 0 for every other reference.
  std::int64_t owner_line = 0;

  bool operator==(const ReferenceInfo&) const = default;
};

// The engine's result for one file. A result whose errors hold "No parser available for ...",
// "Parse error: ..." or "Failed to read file: ..." holds nothing else; content_hash is empty only
// after a failed read.
struct ParseResult {
  std::string path;
  std::string language;
  std::string content_hash;
  std::vector<models::Symbol> symbols;
  std::vector<ReferenceInfo> references;
  std::vector<std::string> errors;
  // The tree holds nodes the grammar could not place (a half-written edit, a typo): the symbols
  // are what the parser could recover around them.
  bool syntax_errors = false;
  // The text is minified or bundled (see looks_generated): it was not parsed, and nothing was taken
  // from it.
  bool generated = false;

  bool operator==(const ParseResult&) const = default;
};

// Whether `content` is minified or bundled code: a ".min." file name, a bundler's header, or lines
// that average over a few hundred bytes in a file of some size (prose excepted). Such a file is machine
// output: its names are the bundler's, it repeats what the sources beside it define, and symbols that all
// start on one line of megabytes make every per-symbol step read that line again. Reads at most the head of
// the text and counts its line feeds.
bool looks_generated(std::string_view path, std::string_view language, std::string_view content);

namespace treesitter_detail {
struct NodeTables;
}

struct ParserDeleter {
  void operator()(TSParser* parser) const noexcept;
};

// A thread's parser for one language, with the node-type tables of that language's grammar.
struct CachedParser {
  std::unique_ptr<TSParser, ParserDeleter> parser;
  std::shared_ptr<const treesitter_detail::NodeTables> tables;
};

// Language name -> the thread's parser for it.
using ParserCache = std::map<std::string, CachedParser, std::less<>>;
// (row, column) of the start of a Ruby method's parent -> its visibility changes, as
// (row, "private" | "protected" | "public") sorted by row. Valid within one file's parse only.
using RubyVisibilityCache =
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<std::pair<std::uint32_t, std::string>>>;

// What one thread keeps for one engine.
struct ThreadStorage {
  ParserCache parsers;
  RubyVisibilityCache ruby_visibility_cache;
};

class TreeSitterEngine {
 public:
  TreeSitterEngine();
  ~TreeSitterEngine();
  TreeSitterEngine(const TreeSitterEngine&) = delete;
  TreeSitterEngine& operator=(const TreeSitterEngine&) = delete;

  // Parses `content` (UTF-8 text) as `language`. `file_path` is copied into the result and, as a
  // normalised path, gives the symbols' qualified names. Throws utils::ValueError when `content` is
  // not valid UTF-8 or `file_path` has no final component; the expected per-file problems (no
  // grammar, a failed parse, a refused symbol) are reported in the result's errors instead.
  ParseResult parse_content(std::string_view content, std::string_view language, std::string_view file_path,
                            std::int64_t file_id = 0) const;
  // parse_content for a caller that has checked `content` as UTF-8 and hashed it already
  // (`content_hash` is its utils::digest::sha256_hex): a file's bytes are then neither checked nor
  // hashed a second time.
  ParseResult parse_checked_content(std::string_view content, std::string content_hash,
                                    std::string_view language, std::string_view file_path,
                                    std::int64_t file_id = 0) const;

  // Detects the language of `file_path`, reads the file (a regular file only, no symbolic link,
  // at most kMaxParseFileBytes) and parses its raw bytes. nullopt when the path has no language;
  // a read failure gives a result with an empty content_hash and a "Failed to read file: " error.
  std::optional<ParseResult> parse_file(const std::string& file_path, std::int64_t file_id = 0) const;

  // The calling thread's parser for `language`, made on first need; nullptr when the language has
  // no grammar (the registry is asked again on the next call).
  TSParser* _get_parser(std::string_view language) const;
  // The calling thread's storage for this engine, created on first use.
  ThreadStorage& _get_thread_local_storage() const;

 private:
  const CachedParser* cached_parser(std::string_view language) const;

  // Identifies this engine's per-thread storage; threads drop the storage of an engine that is gone.
  std::uint64_t serial_;
  std::shared_ptr<const bool> alive_;
};

// A node's source bytes decoded strictly as UTF-8; nullopt when the node spans no bytes. Throws
// utils::ValueError for bytes that are not valid UTF-8. `source` is what the tree was parsed from.
std::optional<std::string> _node_text(const TSNode& node, std::string_view source);

// `text` without its first and last character when it has at least two and both are the same
// quote character (" or '); otherwise unchanged.
std::string _strip_matching_quotes(std::string_view text);

// `text` unchanged when it has at most MAX_DOCSTRING_LENGTH characters, else its first 497
// characters followed by TRUNCATION_SUFFIX.
std::string _truncate_docstring(std::string_view text);

// The qualified-name prefix of a file: its path without the last suffix, every "/" and "\" turned
// into ".", leading dots removed. Throws utils::ValueError for a path without a final component.
std::string _path_to_fqn(std::string_view file_path);

// The cleaned docstring of the source text of a Python string literal (prefix letters and quotes
// removed, trimmed, truncated); nullopt when nothing is left.
std::optional<std::string> _clean_python_docstring(std::string_view text);

// One line of text from a block comment: delimiters and leading stars removed, lines joined with
// single spaces, trimmed, truncated; nullopt when nothing is left.
std::optional<std::string> _clean_block_comment(std::string_view text);

}  // namespace halvet_mordane::engines
