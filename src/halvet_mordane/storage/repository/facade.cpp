// The repository as a façade: the context and the stores it makes, and the operations it forwards to
// them under their names.

#include <nlohmann/json.hpp>
#include <utility>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/storage/repository/agent_data_store.h"
#include "halvet_mordane/storage/repository/edge_store.h"
#include "halvet_mordane/storage/repository/embedding_store.h"
#include "halvet_mordane/storage/repository/file_store.h"
#include "halvet_mordane/storage/repository/history_store.h"
#include "halvet_mordane/storage/repository/index_pass_store.h"
#include "halvet_mordane/storage/repository/page_fields.h"
#include "halvet_mordane/storage/repository/store_context.h"
#include "halvet_mordane/storage/repository/symbol_store.h"
#include "halvet_mordane/storage/repository/wiki_store.h"

namespace halvet_mordane::storage {

// Forwards each repository call to the one store object that carries it out, adding no logic,
// lock, transaction or error handling of its own. Stores holds a single StoreContext and builds
// the stores on top of it, some of them also from the file and symbol stores. Control goes one
// way: the stores are handed the context and each other but not the Repository, so calls among
// them bypass these forwarders. The stores_ pointer is the only owner of this object, and a
// forwarder may run only while that pointer is set. An exception from a store reaches the caller
// unchanged.
struct Repository::Stores {
  // Members are initialised in the order they are declared below, whatever the order of this list.
  // Both follow the dependencies: context first, then files, then symbols, then the stores that
  // take either of them. Both arguments are moved into the context, so nothing after the first
  // initialiser may read db or repo_root.
  Stores(std::shared_ptr<Database> db, std::filesystem::path repo_root)
      : context(std::move(db), std::move(repo_root)),
        files(context),
        symbols(context, files),
        edges(context, files, symbols),
        history(context, files, symbols),
        wiki(context),
        embeddings(context, symbols),
        agent_data(context),
        index_pass(context) {}

  // Has to stay the first member, because every store below is constructed from it. Destruction
  // runs in reverse order, so the context also outlives all the stores.
  StoreContext context;
  FileStore files;
  // Takes files as a constructor argument, so it must stay below it. Moved above, it would be
  // handed a FileStore whose constructor has not yet run.
  SymbolStore symbols;
  // Needs both files and symbols already built, as does history below. The wiki, agent_data and
  // index_pass stores take only the context, so their place among the stores does not matter.
  EdgeStore edges;
  HistoryStore history;
  WikiStore wiki;
  // Built from symbols as well as the context, so it too has to remain after the symbol store.
  EmbeddingStore embeddings;
  AgentDataStore agent_data;
  IndexPassStore index_pass;
};

// In the initialisers db names the parameter, which is empty once it has been moved into Stores.
// The member db is therefore filled from the pointer the context now holds. That reads through
// stores_, so stores_ must be declared before db in the class: the declaration order, not this
// list, decides which is set first. The member is a plain pointer and keeps nothing alive by
// itself.
Repository::Repository(std::shared_ptr<Database> db, std::filesystem::path repo_root)
    : stores_(std::make_unique<Stores>(std::move(db), std::move(repo_root))), db(stores_->context.db.get()) {}

// Only the pointer to Stores changes hands; the context and the stores stay where they are on the
// heap, so whatever they keep about each other's addresses remains valid. The source is left with
// a null stores_ and a null db. After that it may be assigned to or destroyed, but no forwarder
// may be called on it, since they all dereference stores_ without a check.
Repository::Repository(Repository&& other) noexcept
    : stores_(std::move(other.stores_)), db(std::exchange(other.db, nullptr)) {}

// The first assignment destroys the Stores this object held before, and with it that context's
// share in its database; the second then replaces the plain pointer, so db does not keep pointing
// at the old one.
Repository& Repository::operator=(Repository&& other) noexcept {
  stores_ = std::move(other.stores_);
  // Moving an object onto itself leaves it intact: unique_ptr keeps its pointer, and std::exchange
  // sets db to null but returns the old value, which is then assigned back.
  db = std::exchange(other.db, nullptr);
  return *this;
}

// Defaulted here rather than in the class because unique_ptr can delete Stores only where the type
// is complete, which it is from its definition above. The plain db pointer needs no release.
Repository::~Repository() = default;

// Hands out a reference into the heap object, not a copy. It stays valid when the repository is
// moved, because the context itself does not move, and ends when the owning Stores is destroyed.
StoreContext& Repository::context() {
  return stores_->context;
}

// Returns a reference to the path kept in the context, so a caller that needs it beyond the life
// of the Stores must copy it. Being noexcept, it has to remain a plain member read.
const std::filesystem::path& Repository::repo_root() const noexcept {
  return stores_->context.repo_root;
}

// The view is passed on without a copy, here and in the other string_view forwarders, so the text
// behind it must live until the call returns.
std::optional<models::File> Repository::get_file_by_path(std::string_view path) {
  return stores_->files.get_file_by_path(path);
}
std::optional<models::File> Repository::get_file_by_id(std::int64_t file_id) {
  return stores_->files.get_file_by_id(file_id);
}
// The result is an unordered map, so the order of file_ids is lost and an id given twice cannot
// yield two entries. Callers that need the order should walk their own list and look up with find,
// since operator[] would insert an empty File for a missing id.
std::unordered_map<std::int64_t, models::File> Repository::get_files_by_ids(
    const std::vector<std::int64_t>& file_ids) {
  return stores_->files.get_files_by_ids(file_ids);
}
std::unordered_map<std::string, models::File> Repository::get_files_by_paths(
    const std::vector<std::string>& paths) {
  return stores_->files.get_files_by_paths(paths);
}
std::int64_t Repository::insert_file(const models::File& file) {
  return stores_->files.insert_file(file);
}
// Returning a void expression from a void function is legal and keeps all the forwarders in one
// shape. It also acts as a check: if the store's method began to return a value, this line would
// no longer compile, so the result could not be dropped unnoticed.
void Repository::update_file(const models::File& file) {
  return stores_->files.update_file(file);
}
void Repository::delete_file(std::int64_t file_id) {
  return stores_->files.delete_file(file_id);
}
void Repository::delete_file_by_path(std::string_view path) {
  return stores_->files.delete_file_by_path(path);
}
// Builds the whole list in memory before the caller sees the first file. The scan_files forwarder
// further down hands rows to a callback instead, which suits a pass that does not need them all at
// once.
std::vector<models::File> Repository::get_all_files() {
  return stores_->files.get_all_files();
}
std::int64_t Repository::get_file_count() {
  return stores_->files.get_file_count();
}
// An absent component_id is passed on as absent, not turned into some number, so the store can
// tell it apart from an id of 0.
std::vector<models::File> Repository::get_files_by_component(std::optional<std::int64_t> component_id) {
  return stores_->files.get_files_by_component(component_id);
}
// Components have no store of their own: looking them up, inserting them and counting their
// contents belong to the file store. Dependencies between components are answered by the edge
// store.
std::optional<models::Component> Repository::get_component_by_name(std::string_view name) {
  return stores_->files.get_component_by_name(name);
}
std::int64_t Repository::insert_component(const models::Component& component) {
  return stores_->files.insert_component(component);
}
std::vector<ComponentInfo> Repository::get_all_components(bool exclude_test_files) {
  return stores_->files.get_all_components(exclude_test_files);
}
// The ordered_json type keeps keys in the order they were inserted, so the order in which the
// store fills the object is the order seen when it is printed. The same holds for the other
// methods that return this type.
nlohmann::ordered_json Repository::get_component_stats(std::int64_t component_id) {
  return stores_->files.get_component_stats(component_id);
}
std::optional<models::Component> Repository::get_component_by_id(std::int64_t component_id) {
  return stores_->files.get_component_by_id(component_id);
}
std::unordered_map<std::int64_t, models::Component> Repository::get_components_by_ids(
    const std::vector<std::int64_t>& component_ids) {
  return stores_->files.get_components_by_ids(component_ids);
}
std::optional<models::Component> Repository::get_component_for_file(const models::File& file) {
  return stores_->files.get_component_for_file(file);
}
// Takes a symbol but is answered by the file store, as is the batch form below; the symbol store
// is built on top of the file store, not the other way round.
std::optional<std::string> Repository::get_file_path_for_symbol(const models::Symbol& symbol) {
  return stores_->files.get_file_path_for_symbol(symbol);
}
std::unordered_map<std::int64_t, std::string> Repository::get_file_paths_batch(
    const std::vector<models::Symbol>& symbols) {
  return stores_->files.get_file_paths_batch(symbols);
}
// Both limit and offset are std::int64_t and sit side by side, so the compiler does not notice a
// swap: 50, 0 and 0, 50 both build but ask for different things. The order has to match in the
// declaration, here and in the store.
FileListing Repository::list_indexed_files(std::string_view path_prefix, std::string_view pattern,
                                           std::string_view component, bool include_stats, std::int64_t limit,
                                           std::int64_t offset, bool source_only) {
  return stores_->files.list_indexed_files(path_prefix, pattern, component, include_stats, limit, offset,
                                           source_only);
}
// This and the two pattern helpers after it reach the file store's own methods directly. When the
// store uses them itself the call does not come through here, so a change to a forwarder would not
// alter how listings treat patterns.
std::optional<std::string> Repository::_validate_fnmatch_pattern(std::string_view pattern) {
  return stores_->files._validate_fnmatch_pattern(pattern);
}
std::string Repository::_glob_to_sql_like(std::string_view pattern) {
  return stores_->files._glob_to_sql_like(pattern);
}
std::string Repository::_normalize_fnmatch_pattern(std::string_view pattern) {
  return stores_->files._normalize_fnmatch_pattern(pattern);
}
nlohmann::ordered_json Repository::get_file_imports(std::string_view path, bool resolve_internal) {
  return stores_->files.get_file_imports(path, resolve_internal);
}
// Three flags and three whole numbers are mixed in this list, and C++ converts silently between
// bool and integers. An argument left out in the middle could shift the others and still compile,
// so compare each position with the store's signature when changing it.
nlohmann::ordered_json Repository::search_code(std::string_view query, bool is_regex,
                                               std::string_view file_pattern, std::string_view component,
                                               bool case_sensitive, std::int64_t context_lines,
                                               std::int64_t limit, std::int64_t offset, bool source_only,
                                               const CodeSearchLimits& limits) {
  return stores_->files.search_code(query, is_regex, file_pattern, component, case_sensitive, context_lines,
                                    limit, offset, source_only, limits);
}
// Although it concerns symbols, this goes to the file store. An empty optional and a present JSON
// null are different results, so test the optional itself before reading the value.
std::optional<nlohmann::ordered_json> Repository::_find_symbol_at_line(std::int64_t file_id,
                                                                       std::int64_t line) {
  return stores_->files._find_symbol_at_line(file_id, line);
}
std::optional<models::Symbol> Repository::get_symbol_by_fqn(std::string_view fqn) {
  return stores_->symbols.get_symbol_by_fqn(fqn);
}
std::optional<models::Symbol> Repository::get_symbol_by_id(std::int64_t symbol_id) {
  return stores_->symbols.get_symbol_by_id(symbol_id);
}
std::int64_t Repository::insert_symbol(const models::Symbol& symbol) {
  return stores_->symbols.insert_symbol(symbol);
}
// The ids pointer is passed through as it is, null included; this layer neither allocates the
// vector nor clears it.
void Repository::insert_symbols_batch(const std::vector<models::Symbol>& symbols,
                                      std::vector<std::int64_t>* ids) {
  return stores_->symbols.insert_symbols_batch(symbols, ids);
}
// The span holds pointers to symbols, so a batch can be picked out of a larger collection without
// copying any Symbol. The pointer array and the symbols behind it must both stay alive and in
// place until the call returns.
void Repository::insert_symbols_of_file(std::int64_t file_id, std::span<const models::Symbol* const> symbols,
                                        std::vector<std::int64_t>* ids) {
  return stores_->symbols.insert_symbols_of_file(file_id, symbols, ids);
}
std::vector<models::Symbol> Repository::get_symbols_by_file(std::int64_t file_id) {
  return stores_->symbols.get_symbols_by_file(file_id);
}
// A std::set comes back sorted and without repeats: if two of the files both contain a symbol
// named run, the name appears once, and the result does not tell which file it came from.
std::set<std::string> Repository::symbol_names_of_files(const std::vector<std::int64_t>& file_ids) {
  return stores_->symbols.symbol_names_of_files(file_ids);
}
// This and delete_symbols_for_file below have the same parameters and nearly the same name, yet
// each calls its own store method. Compare the two in the symbol store before replacing one with
// the other.
void Repository::delete_symbols_by_file(std::int64_t file_id) {
  return stores_->symbols.delete_symbols_by_file(file_id);
}
void Repository::delete_symbols_for_file(std::int64_t file_id) {
  return stores_->symbols.delete_symbols_for_file(file_id);
}
std::optional<models::Symbol> Repository::get_symbol_by_name_in_file(std::string_view name,
                                                                     std::int64_t file_id) {
  return stores_->symbols.get_symbol_by_name_in_file(name, file_id);
}
std::vector<models::Symbol> Repository::get_symbols_with_digests_by_file(std::int64_t file_id) {
  return stores_->symbols.get_symbols_with_digests_by_file(file_id);
}
void Repository::delete_symbols_by_ids(const std::vector<std::int64_t>& ids) {
  return stores_->symbols.delete_symbols_by_ids(ids);
}
// Both halves of each pair are a models::Symbol, so a pair built the wrong way round compiles. The
// meaning of first and second is set by the store, and the caller has to follow it.
void Repository::update_symbols_in_place(const std::vector<std::pair<models::Symbol, models::Symbol>>& rows) {
  return stores_->symbols.update_symbols_in_place(rows);
}
// The list form of the search. The type of query alone selects the store's overload, so both forms
// must keep the same remaining parameters in the same order for callers to switch between them.
Page<models::Symbol> Repository::search_symbols(const std::vector<std::string>& query, std::string_view kind,
                                                std::int64_t limit, std::int64_t offset, bool source_only,
                                                bool exact_match) {
  return stores_->symbols.search_symbols(query, kind, limit, offset, source_only, exact_match);
}
// The single-text form is not wrapped into a one-element list here; it reaches a store overload of
// its own, so a change to the list form does not by itself change this one.
Page<models::Symbol> Repository::search_symbols(std::string_view query, std::string_view kind,
                                                std::int64_t limit, std::int64_t offset, bool source_only,
                                                bool exact_match) {
  return stores_->symbols.search_symbols(query, kind, limit, offset, source_only, exact_match);
}
std::vector<models::Symbol> Repository::nearest_symbols(std::string_view fqn, std::size_t limit) {
  return stores_->symbols.nearest_symbols(fqn, limit);
}
Page<models::Symbol> Repository::get_exported_symbols(std::string_view kind, std::int64_t limit,
                                                      std::int64_t offset,
                                                      const std::vector<std::string>& exclude_extensions) {
  return stores_->symbols.get_exported_symbols(kind, limit, offset, exclude_extensions);
}
// Has no offset parameter and returns a bare vector. A caller that must go through the symbols in
// pages needs get_exported_symbols, which takes an offset and returns a Page.
std::vector<models::Symbol> Repository::first_exported_symbols(
    std::string_view kind, std::int64_t limit, const std::vector<std::string>& exclude_extensions) {
  return stores_->symbols.first_exported_symbols(kind, limit, exclude_extensions);
}
// Goes to the symbol store and yields ApiEndpoint values. The free function find_endpoint_symbols,
// which yields EndpointSymbol, is a separate route, so a change to the rules of one is not to be
// expected in the other.
std::vector<ApiEndpoint> Repository::get_api_endpoints() {
  return stores_->symbols.get_api_endpoints();
}
std::vector<models::Symbol> Repository::get_symbols_by_path(std::string_view path, bool include_private,
                                                            const std::vector<std::string>& kinds) {
  return stores_->symbols.get_symbols_by_path(path, include_private, kinds);
}
// An absent limit is handed on as absent rather than replaced by a number. References and callers
// by symbol are answered by the symbol store, while get_references_to, which pairs each symbol
// with its edge, belongs to the edge store.
std::pair<std::vector<Reference>, std::int64_t> Repository::get_references(std::string_view fqn,
                                                                           std::optional<std::int64_t> limit,
                                                                           std::int64_t offset) {
  return stores_->symbols.get_references(fqn, limit, offset);
}
nlohmann::ordered_json Repository::get_reference_usage_counts(std::string_view fqn) {
  return stores_->symbols.get_reference_usage_counts(fqn);
}
std::string Repository::_edge_kind_to_usage_type(std::optional<std::string_view> edge_kind) {
  return stores_->symbols._edge_kind_to_usage_type(edge_kind);
}
// The return type is written Repository::CallerPage because it stands before the method's
// qualified name, where the scope of the class has not yet been entered.
Repository::CallerPage Repository::get_callers(std::int64_t symbol_id, std::int64_t depth, std::int64_t limit,
                                               std::int64_t offset, bool source_only) {
  return stores_->symbols.get_callers(symbol_id, depth, limit, offset, source_only);
}
// Calls the store's method of the same name directly and does not pass through get_callers, so
// anything get_callers does around its query is not applied here.
Repository::CallerPage Repository::_get_callers_uncached(std::int64_t symbol_id, std::int64_t depth,
                                                         std::int64_t limit, std::int64_t offset,
                                                         bool source_only) {
  return stores_->symbols._get_callers_uncached(symbol_id, depth, limit, offset, source_only);
}
// One letter separates this from find_definitions further down, but they differ in store and
// result: this one asks the symbol store and pairs each symbol with a double, the other asks the
// edge store and returns JSON objects.
std::vector<std::pair<models::Symbol, double>> Repository::find_definition(
    std::string_view name, std::optional<std::string_view> context_file) {
  return stores_->symbols.find_definition(name, context_file);
}
// For kinds, an absent optional and a present but empty list are two different inputs, and both
// are passed on as they are. The threshold is a double followed by a whole number, and an integer
// in its place converts without an error.
nlohmann::ordered_json Repository::find_duplicates(double similarity_threshold, std::int64_t min_lines,
                                                   const std::optional<std::vector<std::string>>& kinds,
                                                   std::optional<std::string_view> component,
                                                   bool source_only, std::int64_t limit,
                                                   std::int64_t offset) {
  return stores_->symbols.find_duplicates(similarity_threshold, min_lines, kinds, component, source_only,
                                          limit, offset);
}
// The values come in pairs, ids, names, signatures, then line counts, with the first symbol before
// the second each time. Neighbours share a type, so mixing the two symbols in only one pair would
// compile and compare a blend of both.
double Repository::_calculate_duplicate_similarity(std::int64_t id1, std::int64_t id2, std::string_view name1,
                                                   std::string_view name2, std::string_view sig1,
                                                   std::string_view sig2, std::int64_t lines1,
                                                   std::int64_t lines2) {
  return stores_->symbols._calculate_duplicate_similarity(id1, id2, name1, name2, sig1, sig2, lines1, lines2);
}
nlohmann::ordered_json Repository::find_similar(std::string_view fqn, double similarity_threshold,
                                                std::int64_t limit) {
  return stores_->symbols.find_similar(fqn, similarity_threshold, limit);
}
double Repository::_name_similarity(std::string_view name1, std::string_view name2) {
  return stores_->symbols._name_similarity(name1, name2);
}
double Repository::_signature_similarity(std::string_view sig1, std::string_view sig2) {
  return stores_->symbols._signature_similarity(sig1, sig2);
}
double Repository::_edge_pattern_similarity(std::int64_t id1, std::int64_t id2) {
  return stores_->symbols._edge_pattern_similarity(id1, id2);
}
// From here to the test and impact queries the edge store answers. The file and symbol operations
// above and the edge operations here are separate calls with no transaction opened around them in
// this layer, so a caller that needs several to succeed together has to arrange that itself.
std::int64_t Repository::insert_edge(const models::Edge& edge) {
  return stores_->edges.insert_edge(edge);
}
void Repository::insert_edges_batch(const std::vector<models::Edge>& edges) {
  return stores_->edges.insert_edges_batch(edges);
}
// Takes pointers to whole edge vectors, so lists gathered separately need not be merged first:
// lists of 3 and 2 edges arrive as two pointers, with no Edge copied here. The vectors must stay
// unchanged while the call runs.
void Repository::insert_edge_lists(std::span<const std::vector<models::Edge>* const> lists) {
  return stores_->edges.insert_edge_lists(lists);
}
std::vector<nlohmann::ordered_json> Repository::list_ambiguous_edges() {
  return stores_->edges.list_ambiguous_edges();
}
std::vector<nlohmann::ordered_json> Repository::find_definitions(std::string_view name, std::int64_t limit) {
  return stores_->edges.find_definitions(name, limit);
}
// The edge id comes first and the symbol id second, both of the same integer type, so a swap is
// not caught by the compiler. An absent confidence is passed on as absent, distinct from 0.0.
void Repository::rebind_edge(std::int64_t edge_id, std::int64_t target_id, std::string_view resolution,
                             std::optional<double> confidence) {
  return stores_->edges.rebind_edge(edge_id, target_id, resolution, confidence);
}
void Repository::delete_edge(std::int64_t edge_id) {
  return stores_->edges.delete_edge(edge_id);
}
std::vector<std::pair<models::Symbol, models::Edge>> Repository::get_references_to(std::int64_t symbol_id) {
  return stores_->edges.get_references_to(symbol_id);
}
std::vector<std::pair<models::Symbol, models::Edge>> Repository::get_outgoing_edges(std::int64_t symbol_id) {
  return stores_->edges.get_outgoing_edges(symbol_id);
}
std::int64_t Repository::get_incoming_edge_count(std::int64_t symbol_id) {
  return stores_->edges.get_incoming_edge_count(symbol_id);
}
std::unordered_map<std::int64_t, std::int64_t> Repository::get_incoming_edge_counts(
    const std::vector<std::int64_t>& symbol_ids) {
  return stores_->edges.get_incoming_edge_counts(symbol_ids);
}
std::int64_t Repository::save_incoming_edges_as_pending(std::int64_t target_file_id) {
  return stores_->edges.save_incoming_edges_as_pending(target_file_id);
}
std::vector<IncomingEdge> Repository::get_incoming_edges_from_other_files(std::int64_t target_file_id) {
  return stores_->edges.get_incoming_edges_from_other_files(target_file_id);
}
// The overload with target_ids is kept apart from the one above even when the list is empty: an
// empty list still goes to the two-argument store method and does not fall back to the form
// without a list.
std::vector<IncomingEdge> Repository::get_incoming_edges_from_other_files(
    std::int64_t target_file_id, const std::vector<std::int64_t>& target_ids) {
  return stores_->edges.get_incoming_edges_from_other_files(target_file_id, target_ids);
}
void Repository::delete_edges_for_file(std::int64_t file_id) {
  return stores_->edges.delete_edges_for_file(file_id);
}
// Distinct from delete_edges_for_file just above, which takes the same argument. Choosing the
// wrong one compiles, so the choice has to rest on which edges of the file the caller means to
// remove.
void Repository::delete_outgoing_edges_for_file(std::int64_t file_id) {
  return stores_->edges.delete_outgoing_edges_for_file(file_id);
}
void Repository::replace_outgoing_edges_for_file(std::int64_t file_id,
                                                 const std::vector<models::Edge>& edges) {
  return stores_->edges.replace_outgoing_edges_for_file(file_id, edges);
}
std::vector<std::int64_t> Repository::files_referring_to_names(const std::vector<std::string>& names) {
  return stores_->edges.files_referring_to_names(names);
}
std::vector<GoDefinition> Repository::go_type_definitions() {
  return stores_->edges.go_type_definitions();
}
// The set orders its pairs by the first string and then by the second, and holds each pair once,
// so iteration order is the same for the same contents.
std::set<std::pair<std::string, std::string>> Repository::go_directories_used() {
  return stores_->edges.go_directories_used();
}
std::vector<SupertypeEdge> Repository::go_supertype_edges() {
  return stores_->edges.go_supertype_edges();
}
void Repository::delete_implements_edges(const std::vector<std::pair<std::int64_t, std::int64_t>>& pairs) {
  return stores_->edges.delete_implements_edges(pairs);
}
void Repository::delete_go_pending_implements() {
  return stores_->edges.delete_go_pending_implements();
}
// Here file_id precedes source_symbol_id and line comes after the name. The batch forms below take
// PendingReference objects with named fields instead, which avoids relying on position.
std::int64_t Repository::insert_pending_reference(std::int64_t file_id, std::int64_t source_symbol_id,
                                                  std::string_view target_name, std::int64_t line,
                                                  std::string_view kind) {
  return stores_->edges.insert_pending_reference(file_id, source_symbol_id, target_name, line, kind);
}
void Repository::insert_pending_references_batch(const std::vector<PendingReference>& refs) {
  return stores_->edges.insert_pending_references_batch(refs);
}
void Repository::insert_pending_reference_lists(std::span<const std::vector<PendingReference>* const> lists) {
  return stores_->edges.insert_pending_reference_lists(lists);
}
std::vector<StoredPendingReference> Repository::get_pending_references_by_names(
    const std::vector<std::string>& names) {
  return stores_->edges.get_pending_references_by_names(names);
}
void Repository::delete_pending_references(const std::vector<std::int64_t>& ids) {
  return stores_->edges.delete_pending_references(ids);
}
void Repository::delete_pending_references_for_file(std::int64_t file_id) {
  return stores_->edges.delete_pending_references_for_file(file_id);
}
void Repository::replace_pending_references_for_file(std::int64_t file_id,
                                                     const std::vector<PendingReference>& refs) {
  return stores_->edges.replace_pending_references_for_file(file_id, refs);
}
// The filters apply to this call alone. The in-memory form, component_dependencies_in_memory,
// takes no arguments, so the two results are not interchangeable when layers, test files or a
// limit matter.
std::vector<ComponentDependency> Repository::get_component_dependencies(
    std::optional<std::int64_t> limit, const std::vector<std::string>& exclude_layers,
    bool exclude_test_files, bool distinct_sources) {
  return stores_->edges.get_component_dependencies(limit, exclude_layers, exclude_test_files,
                                                   distinct_sources);
}
std::vector<FileDependency> Repository::get_file_dependencies(std::string_view file_path) {
  return stores_->edges.get_file_dependencies(file_path);
}
std::vector<std::pair<std::string, std::string>> Repository::get_file_dependency_edges() {
  return stores_->edges.get_file_dependency_edges();
}
// Returns a shared, read-only vector rather than a copy. The caller's shared_ptr keeps it alive
// even if the store lets go of its own, and a caller that wants to sort or filter must copy it
// first.
std::shared_ptr<const std::vector<ComponentDependency>> Repository::component_dependencies_in_memory() {
  return stores_->edges.component_dependencies_in_memory();
}
std::vector<CircularDependency> Repository::find_circular_dependencies(std::string_view level) {
  return stores_->edges.find_circular_dependencies(level);
}
std::vector<CircularDependency> Repository::_find_component_cycles() {
  return stores_->edges._find_component_cycles();
}
std::vector<CircularDependency> Repository::_find_file_cycles() {
  return stores_->edges._find_file_cycles();
}
// Works on a graph the caller supplies; no level or path is given, unlike the cycle searches
// above.
std::vector<std::vector<std::string>> Repository::_tarjan_scc(const DependencyGraph& graph) {
  return stores_->edges._tarjan_scc(graph);
}
nlohmann::ordered_json Repository::get_type_hierarchy(std::string_view fqn, std::string_view direction,
                                                      std::int64_t depth, std::int64_t limit,
                                                      std::int64_t offset) {
  return stores_->edges.get_type_hierarchy(fqn, direction, depth, limit, offset);
}
nlohmann::ordered_json Repository::_get_type_hierarchy_uncached(std::string_view fqn,
                                                                std::string_view direction,
                                                                std::int64_t depth, std::int64_t limit,
                                                                std::int64_t offset) {
  return stores_->edges._get_type_hierarchy_uncached(fqn, direction, depth, limit, offset);
}
// Beyond what get_type_hierarchy takes, this needs current_depth, which is passed on untouched; no
// starting value is chosen here. Four integers follow symbol_id's place in one row of equal types,
// including it five, so keep their order in step with _get_type_descendants.
nlohmann::ordered_json Repository::_get_type_ancestors(std::int64_t symbol_id, std::int64_t depth,
                                                       std::int64_t limit, std::int64_t offset,
                                                       std::int64_t current_depth) {
  return stores_->edges._get_type_ancestors(symbol_id, depth, limit, offset, current_depth);
}
nlohmann::ordered_json Repository::_get_type_descendants(std::int64_t symbol_id, std::int64_t depth,
                                                         std::int64_t limit, std::int64_t offset,
                                                         std::int64_t current_depth) {
  return stores_->edges._get_type_descendants(symbol_id, depth, limit, offset, current_depth);
}
Page<DeadSymbol> Repository::get_dead_code(std::string_view component, std::int64_t limit,
                                           std::int64_t offset) {
  return stores_->edges.get_dead_code(component, limit, offset);
}
nlohmann::ordered_json Repository::get_tests_for(std::string_view path, bool include_indirect) {
  return stores_->edges.get_tests_for(path, include_indirect);
}
// Offers no include_indirect choice, unlike get_tests_for, so its yes or no need not match what
// that method lists for a given setting of the flag.
bool Repository::has_tests_for(std::string_view path) {
  return stores_->edges.has_tests_for(path);
}
nlohmann::ordered_json Repository::get_code_for_test(std::string_view path) {
  return stores_->edges.get_code_for_test(path);
}
ImpactAnalysis Repository::analyze_impact(std::string_view fqn, std::int64_t depth, bool include_tests) {
  return stores_->edges.analyze_impact(fqn, depth, include_tests);
}
std::vector<std::string> Repository::_get_components_for_files(const std::vector<std::string>& file_paths) {
  return stores_->edges._get_components_for_files(file_paths);
}
bool Repository::_is_test_file(std::string_view file_path) {
  return stores_->edges._is_test_file(file_path);
}
double Repository::_calculate_impact_score(std::int64_t affected_file_count,
                                           std::int64_t affected_component_count) {
  return stores_->edges._calculate_impact_score(affected_file_count, affected_component_count);
}
// The parameter repo_root hides the method of the same name, so the path the caller passes is what
// the history store receives, not the root kept in the context. The two following methods behave
// the same way, and a caller that wants the repository's own root must pass repo_root()
// explicitly.
nlohmann::ordered_json Repository::get_recent_changes(const std::filesystem::path& repo_root,
                                                      std::string_view since,
                                                      const std::optional<std::string>& branch,
                                                      bool include_symbols, std::int64_t limit,
                                                      std::int64_t offset, bool source_only) {
  return stores_->history.get_recent_changes(repo_root, since, branch, include_symbols, limit, offset,
                                             source_only);
}
nlohmann::ordered_json Repository::get_hotspots(const std::filesystem::path& repo_root,
                                                std::string_view since,
                                                const std::optional<std::string>& branch,
                                                std::string_view group_by, std::int64_t limit,
                                                std::int64_t offset, bool source_only) {
  return stores_->history.get_hotspots(repo_root, since, branch, group_by, limit, offset, source_only);
}
// The head_argument comes last, after the flags and paging values, and travels beside head_branch
// as a separate value. This layer neither compares the two nor derives one from the other.
nlohmann::ordered_json Repository::get_branch_diff(const std::filesystem::path& repo_root,
                                                   const std::optional<std::string>& base_branch,
                                                   const std::optional<std::string>& head_branch,
                                                   bool include_symbols, std::int64_t limit,
                                                   std::int64_t offset, bool source_only,
                                                   std::string_view head_argument) {
  return stores_->history.get_branch_diff(repo_root, base_branch, head_branch, include_symbols, limit, offset,
                                          source_only, head_argument);
}
nlohmann::ordered_json Repository::get_related_files(
    std::string_view path, const std::optional<std::vector<std::string>>& relationship_types) {
  return stores_->history.get_related_files(path, relationship_types);
}
std::int64_t Repository::upsert_wiki_page(std::string_view branch, std::string_view page_id,
                                          std::string_view title, const WikiPageFields& fields) {
  return stores_->wiki.upsert_wiki_page(branch, page_id, title, fields);
}
// Calls the store's three-argument overload instead of building an empty WikiPageFields here, so
// what happens to the fields that were not given is decided in the wiki store alone.
std::int64_t Repository::upsert_wiki_page(std::string_view branch, std::string_view page_id,
                                          std::string_view title) {
  return stores_->wiki.upsert_wiki_page(branch, page_id, title);
}
std::optional<nlohmann::ordered_json> Repository::get_wiki_page(std::string_view branch,
                                                                std::string_view page_id) {
  return stores_->wiki.get_wiki_page(branch, page_id);
}
std::vector<nlohmann::ordered_json> Repository::get_wiki_pages(std::string_view branch) {
  return stores_->wiki.get_wiki_pages(branch);
}
bool Repository::delete_wiki_page(std::string_view branch, std::string_view page_id) {
  return stores_->wiki.delete_wiki_page(branch, page_id);
}
void Repository::mark_wiki_pages_stale(const std::string& branch, const std::vector<std::string>& page_ids,
                                       std::string_view stale_mark) {
  return stores_->wiki.mark_wiki_pages_stale(branch, page_ids, stale_mark);
}
// Anchors and chunks are attached through the integer page_fk, whereas pages are read and deleted
// by branch and the text page_id. The different types keep the two kinds of key from being mixed
// up.
void Repository::replace_wiki_citation_anchors(std::int64_t page_fk,
                                               const std::vector<CitationAnchor>& anchors) {
  return stores_->wiki.replace_wiki_citation_anchors(page_fk, anchors);
}
std::map<std::string, std::vector<CitationAnchor>> Repository::get_wiki_citation_anchors(
    std::string_view branch) {
  return stores_->wiki.get_wiki_citation_anchors(branch);
}
// Both page_fk and branch are passed on as given, and nothing here checks that the page belongs to
// that branch; the caller has to supply a matching pair.
std::int64_t Repository::replace_wiki_chunks(std::int64_t page_fk, std::string_view branch,
                                             const std::vector<nlohmann::ordered_json>& chunks,
                                             std::string_view model_name) {
  return stores_->wiki.replace_wiki_chunks(page_fk, branch, chunks, model_name);
}
std::optional<std::int64_t> Repository::wiki_chunk_dimension(std::string_view branch) {
  return stores_->wiki.wiki_chunk_dimension(branch);
}
// Vectors of wiki chunks are searched by the wiki store, not by the embedding store, which handles
// the vectors of symbols. Unlike search_symbols_by_embedding, this takes no model name.
std::vector<nlohmann::ordered_json> Repository::search_wiki_chunks(const std::vector<double>& query_embedding,
                                                                   std::string_view branch,
                                                                   std::int64_t top_k) {
  return stores_->wiki.search_wiki_chunks(query_embedding, branch, top_k);
}
std::optional<nlohmann::ordered_json> Repository::get_wiki_state(std::string_view branch) {
  return stores_->wiki.get_wiki_state(branch);
}
void Repository::upsert_wiki_state(std::string_view branch, const WikiStateFields& fields) {
  return stores_->wiki.upsert_wiki_state(branch, fields);
}
std::int64_t Repository::bump_wiki_changed(std::string_view branch, std::int64_t count) {
  return stores_->wiki.bump_wiki_changed(branch, count);
}
void Repository::store_symbol_embedding(std::int64_t symbol_id, const std::vector<double>& embedding,
                                        std::string_view model_name) {
  return stores_->embeddings.store_symbol_embedding(symbol_id, embedding, model_name);
}
// One model_name covers the whole batch, so vectors made by two models need two calls. Each vector
// travels with its symbol id in a pair, which keeps them matched without parallel lists.
void Repository::store_symbol_embeddings(
    const std::vector<std::pair<std::int64_t, std::vector<double>>>& embeddings,
    std::string_view model_name) {
  return stores_->embeddings.store_symbol_embeddings(embeddings, model_name);
}
std::vector<models::Symbol> Repository::get_symbols_without_embedding(std::string_view model_name,
                                                                      std::int64_t limit,
                                                                      std::optional<std::int64_t> after_id) {
  return stores_->embeddings.get_symbols_without_embedding(model_name, limit, after_id);
}
std::vector<models::Symbol> Repository::search_symbols_by_embedding(
    const std::vector<double>& query_embedding, std::string_view model_name, std::int64_t top_k) {
  return stores_->embeddings.search_symbols_by_embedding(query_embedding, model_name, top_k);
}
std::optional<nlohmann::ordered_json> Repository::get_decision(std::string_view key) {
  return stores_->agent_data.get_decision(key);
}
// The token counts are adjacent and of one type, input before output: with 900 read and 40 written
// the call must end 900, 40, cost. Reversed counts would compile and be handed to the store the
// wrong way round.
void Repository::put_decision(std::string_view key, std::string_view model,
                              const nlohmann::ordered_json& answers, std::int64_t input_tokens,
                              std::int64_t output_tokens, double cost) {
  return stores_->agent_data.put_decision(key, model, answers, input_tokens, output_tokens, cost);
}
nlohmann::ordered_json Repository::decision_spend() {
  return stores_->agent_data.decision_spend();
}
void Repository::store_memory(const std::string& key, const std::string& value, const std::string& category) {
  return stores_->agent_data.store_memory(key, value, category);
}
std::optional<MemoryNote> Repository::recall_memory(const std::string& key) {
  return stores_->agent_data.recall_memory(key);
}
// An absent category differs from a present empty string, and both reach the store as given. The
// same holds for newest_memories.
std::int64_t Repository::count_memories(const std::optional<std::string>& category) {
  return stores_->agent_data.count_memories(category);
}
std::vector<ListedMemory> Repository::newest_memories(const std::optional<std::string>& category,
                                                      std::int64_t limit) {
  return stores_->agent_data.newest_memories(category, limit);
}
bool Repository::forget_memory(const std::string& key) {
  return stores_->agent_data.forget_memory(key);
}
// The current time is supplied by the caller as text; no clock is read here. The error and
// cooldown calls below take it the same way, so a sequence of them can be run with chosen times.
void Repository::record_tool_success(std::string_view tool_name, const std::string& now) {
  return stores_->agent_data.record_tool_success(tool_name, now);
}
void Repository::record_tool_error(std::string_view tool_name, const std::string& error,
                                   std::int64_t disable_threshold, const std::string& now) {
  return stores_->agent_data.record_tool_error(tool_name, error, disable_threshold, now);
}
void Repository::expire_tool_cooldown(std::string_view tool_name, const std::string& now) {
  return stores_->agent_data.expire_tool_cooldown(tool_name, now);
}
std::optional<ToolDisabledState> Repository::tool_disabled_state(std::string_view tool_name) {
  return stores_->agent_data.tool_disabled_state(tool_name);
}
std::vector<ToolHealthRecord> Repository::tool_health_rows() {
  return stores_->agent_data.tool_health_rows();
}
// The callback is passed by reference and not kept by this layer. Its row argument is a const
// reference, so a callback that needs data after it returns should copy the values out.
void Repository::scan_files(const std::function<void(const ScanRow&)>& each) {
  return stores_->index_pass.scan_files(each);
}
void Repository::scan_symbols(bool details, const std::function<void(const ScanRow&)>& each) {
  return stores_->index_pass.scan_symbols(details, each);
}
void Repository::scan_edges(const std::function<void(const ScanRow&)>& each) {
  return stores_->index_pass.scan_edges(each);
}
void Repository::scan_components(const std::function<void(const ScanRow&)>& each) {
  return stores_->index_pass.scan_components(each);
}
// Existence and totals of symbols are answered by the index pass store, not the symbol store,
// although the names suggest the latter.
bool Repository::has_symbols() {
  return stores_->index_pass.has_symbols();
}
std::int64_t Repository::count_symbols() {
  return stores_->index_pass.count_symbols();
}
NameCount Repository::count_symbols_named(const std::string& name) {
  return stores_->index_pass.count_symbols_named(name);
}
std::int64_t Repository::count_symbols_named_up_to(const std::string& name, std::int64_t up_to) {
  return stores_->index_pass.count_symbols_named_up_to(name, up_to);
}
std::vector<DefinitionCandidate> Repository::definition_candidates(const DefinitionQueries& queries,
                                                                   const std::string& name) {
  return stores_->index_pass.definition_candidates(queries, name);
}
bool Repository::inside_function_body(std::int64_t file_id, std::int64_t id, std::int64_t start_line,
                                      std::int64_t end_line) {
  return stores_->index_pass.inside_function_body(file_id, id, start_line, end_line);
}
std::vector<SymbolSpan> Repository::symbol_spans_of_file(std::int64_t file_id) {
  return stores_->index_pass.symbol_spans_of_file(file_id);
}
// The two bounds follow the name in the order after, up_to, and go to a store method separate from
// definition_candidates. They are not checked here for being in ascending order.
std::vector<DefinitionCandidate> Repository::definition_candidates_between(const DefinitionQueries& queries,
                                                                           const std::string& name,
                                                                           std::int64_t after,
                                                                           std::int64_t up_to) {
  return stores_->index_pass.definition_candidates_between(queries, name, after, up_to);
}
std::vector<TypeSpan> Repository::type_rows_of_files(const std::vector<std::int64_t>& file_ids) {
  return stores_->index_pass.type_rows_of_files(file_ids);
}
std::vector<FqnHolder> Repository::fqn_holders(const Params& fqns) {
  return stores_->index_pass.fqn_holders(fqns);
}
void Repository::set_symbol_fqn(std::int64_t symbol_id, const std::string& fqn) {
  return stores_->index_pass.set_symbol_fqn(symbol_id, fqn);
}
void Repository::for_each_file_language(const std::function<void(const FileLanguageRow&)>& each) {
  return stores_->index_pass.for_each_file_language(each);
}
void Repository::for_each_symbol_count_by_file(const std::function<void(const SymbolCountRow&)>& each) {
  return stores_->index_pass.for_each_symbol_count_by_file(each);
}
void Repository::for_each_symbol_definition(const std::function<void(const SymbolDefinitionRow&)>& each) {
  return stores_->index_pass.for_each_symbol_definition(each);
}
std::vector<SymbolSignature> Repository::signatures_of_symbols(const std::vector<std::int64_t>& ids) {
  return stores_->index_pass.signatures_of_symbols(ids);
}
void Repository::for_each_file_mtime(const std::function<void(const FileMtimeRow&)>& each) {
  return stores_->index_pass.for_each_file_mtime(each);
}
// Returns the same FileStamp type that restamp_files accepts, so a list can be read, adjusted and
// handed back without conversion.
std::vector<FileStamp> Repository::file_stamps() {
  return stores_->index_pass.file_stamps();
}
void Repository::restamp_files(const std::vector<FileStamp>& stamps) {
  return stores_->index_pass.restamp_files(stamps);
}
// Path and content hash are both strings and stand next to each other, so a swap would not be
// caught by the compiler.
void Repository::record_unchanged_mtime(const std::string& path, const std::string& content_hash,
                                        double mtime) {
  return stores_->index_pass.record_unchanged_mtime(path, content_hash, mtime);
}
FilesCountAndNewest Repository::files_count_and_newest_id() {
  return stores_->index_pass.files_count_and_newest_id();
}
std::vector<std::string> Repository::file_path_rows() {
  return stores_->index_pass.file_path_rows();
}
std::vector<ComponentPattern> Repository::component_pattern_rows() {
  return stores_->index_pass.component_pattern_rows();
}
void Repository::replace_index_error(const std::string& file_path, std::string_view error_type,
                                     const std::string& message) {
  return stores_->index_pass.replace_index_error(file_path, error_type, message);
}
void Repository::clear_index_errors(const std::string& file_path) {
  return stores_->index_pass.clear_index_errors(file_path);
}
std::vector<std::string> Repository::index_error_paths() {
  return stores_->index_pass.index_error_paths();
}
// Takes a list of Params, where fqn_holders takes a single one. The grouping is the caller's: this
// layer neither splits nor joins the groups.
void Repository::clear_index_errors_of(const std::vector<Params>& file_paths) {
  return stores_->index_pass.clear_index_errors_of(file_paths);
}
// Shares its parameter and result types with files_open_to_names below and
// files_referring_to_names above. The first two use the index pass store, the last the edge store,
// and each has its own query method, so they are not substitutes for one another.
std::vector<std::int64_t> Repository::files_importing_names(const std::vector<std::string>& names) {
  return stores_->index_pass.files_importing_names(names);
}
std::vector<NameKind> Repository::kinds_of_names(const std::vector<std::string>& names) {
  return stores_->index_pass.kinds_of_names(names);
}
void Repository::for_each_call_target(const std::function<void(const CallTargetRow&)>& each) {
  return stores_->index_pass.for_each_call_target(each);
}
std::vector<std::int64_t> Repository::files_open_to_names(const std::vector<std::string>& names) {
  return stores_->index_pass.files_open_to_names(names);
}
std::vector<std::string> Repository::names_imported_by_file(std::int64_t file_id) {
  return stores_->index_pass.names_imported_by_file(file_id);
}
std::vector<ResolutionCount> Repository::edge_resolution_counts() {
  return stores_->index_pass.edge_resolution_counts();
}
Value Repository::newest_indexed_at() {
  return stores_->index_pass.newest_indexed_at();
}
// Answered by the index pass store rather than the embedding store. The optional wraps a Value, so
// having no answer is kept apart from whatever a present Value contains.
std::optional<Value> Repository::any_embedding_model() {
  return stores_->index_pass.any_embedding_model();
}

}  // namespace halvet_mordane::storage
