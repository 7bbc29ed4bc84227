// Dead code: production symbols that nothing in the index points at.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/storage/repository/edge_store.h"
#include "halvet_mordane/storage/repository/internal.h"
#include "halvet_mordane/storage/repository/query_support.h"
#include "halvet_mordane/utils/scopegate.h"
#include "halvet_mordane/utils/sourcegate.h"

namespace halvet_mordane::storage {

namespace {

// Names that programs start at: never dead, even with no reference.
constexpr std::array<std::string_view, 2> kEntryPoints = {"main", "__main__"};

// The index records no edge for what a runtime calls by itself, or for a method reached through a base
// type or a trait. Each rule below keeps alive a symbol that such a use may reach, judged from names,
// kinds, signatures, paths and the supertype edges of the enclosing type only; where the index cannot
// tell, the symbol is kept, since a listing that names live code is worse than one that misses a dead
// function.

constexpr std::string_view kTypeKinds = "('class', 'interface', 'enum', 'type')";

// The type that declares `member` (a method, or a Rust function of an impl block): its fully
// qualified name is the member's without the last part.
std::string declares(std::string_view type, std::string_view member) {
  return fmt::format(
      "{0}.fqn = substr({1}.fqn, 1, length({1}.fqn) - length({1}.name) - 1) AND {0}.kind IN {2}", type,
      member, kTypeKinds);
}

// A Rust method of a second impl block of one type is told apart by the block's trait (or type):
// `Error.From<hir::Error>.from`. The type that declares `member` is then two parts up.
std::string rust_impl_owner(std::string_view type, std::string_view member) {
  const std::string parent =
      fmt::format("substr({0}.fqn, 1, length({0}.fqn) - length({0}.name) - 1)", member);
  return fmt::format(
      "({0}.fqn = {1} OR {0}.fqn = substr(rtrim({1}, replace({1}, '.', '')), 1, "
      "length(rtrim({1}, replace({1}, '.', ''))) - 1)) AND {0}.kind IN {2}",
      type, parent, kTypeKinds);
}

// Whether `type` has any member in the index: interfaces and abstract classes often have none. The
// members' names sort between "T." and "T/", a range of the fqn index.
std::string has_members(std::string_view type) {
  return fmt::format(
      "EXISTS (SELECT 1 FROM symbols ma WHERE ma.fqn > {0}.fqn || '.' AND ma.fqn < {0}.fqn || '/')", type);
}

// A Python class lists its bases in its header, "class C(pkg.Base, Mixin):". Its "extends" edges bind
// each base to one definition of the name; where several exist, the header, cut into names, lets any
// of them be the base.
std::string python_lists_base(std::string_view child, std::string_view base) {
  return fmt::format(
      "({0}.signature LIKE 'class %(%' AND instr(',' || "
      "replace(replace(replace(replace(substr({0}.signature, "
      "instr({0}.signature, '(') + 1), ' ', ''), ')', ','), '.', ','), '[', ',') || ',', ',' || {1}.name || "
      "',') > 0)",
      child, base);
}

// The edge kinds that join a type to what its header names.
constexpr std::string_view kSupertypeKinds = "('extends', 'implements')";

// Whether `child` extends or implements `base`: a supertype edge, or a Python base list.
std::string extends(std::string_view child, std::string_view base) {
  return fmt::format(
      "({1}.id != {0}.id AND (EXISTS (SELECT 1 FROM edges he WHERE he.source_id = {0}.id AND he.target_id = "
      "{1}.id AND he.kind IN {3}) OR (f.language = 'python' AND {2})))",
      child, base, python_lists_base(child, base), kSupertypeKinds);
}

// Whether `type`'s header names any base.
std::string names_a_base(std::string_view type) {
  return fmt::format(
      "({0}.signature LIKE '% extends %' OR {0}.signature LIKE '% implements %' OR ({0}.signature LIKE "
      "'class %(%' AND {0}.signature NOT LIKE '%()%' AND {0}.signature NOT LIKE '%(object)%'))",
      type);
}

// Whether a base of `type` that the index holds with members exists: without one, every base is
// outside the index or has no members in it, and may declare any of the type's methods.
std::string has_known_base(std::string_view type) {
  return fmt::format(
      "EXISTS (SELECT 1 FROM edges ke JOIN symbols kb ON kb.id = ke.target_id WHERE ke.source_id = {0}.id "
      "AND ke.kind IN {3} AND kb.kind IN {1} AND {2})",
      type, kTypeKinds, has_members("kb"), kSupertypeKinds);
}

// Whether a Python class's header names more bases than the index joined it to (or runs on past
// its first line): a base the index does not hold may declare any of the class's methods.
std::string python_base_unbound(std::string_view type) {
  const std::string list = fmt::format("substr({0}.signature, instr({0}.signature, '(') + 1)", type);
  return fmt::format(
      "({0}.signature LIKE 'class %(%' AND {0}.signature NOT LIKE '%()%' AND {0}.signature NOT LIKE "
      "'%(object)%' AND (instr({1}, ')') = 0 OR length({1}) - length(replace({1}, ',', '')) + 1 > (SELECT "
      "COUNT(*) FROM edges be WHERE be.source_id = {0}.id AND be.kind IN {2})))",
      type, list, kSupertypeKinds);
}

// Whether a method or function of the same name as `s` belongs to a type other than `s`'s, in a file
// of the same language.
std::string defined_by_another_type() {
  return "EXISTS (SELECT 1 FROM symbols o JOIN files fo ON fo.id = o.file_id JOIN symbols op ON " +
         declares("op", "o") +
         " WHERE o.name = s.name AND o.id != s.id AND op.fqn != substr(s.fqn, 1, length(s.fqn) - "
         "length(s.name) - 1) AND fo.language = f.language)";
}

// Whether a file of the directory of `f` (a Go package) declares an interface.
std::string go_package_has_interface() {
  const std::string dir = "substr(f.path, 1, length(rtrim(f.path, replace(f.path, '/', ''))))";
  return "EXISTS (SELECT 1 FROM files gf JOIN symbols gi ON gi.file_id = gf.id WHERE gf.path >= " + dir +
         " AND gf.path < " + dir + " || char(0x10FFFF) AND instr(substr(gf.path, length(" + dir +
         ") + 1), '/') = 0 AND +gi.kind = 'interface')";
}

// Whether the Python class that declares `s`, or one of the classes it extends through the index's
// supertype edges (a few levels up), names a base the index does not hold.
std::string python_ancestor_unbound() {
  return fmt::format(
      "EXISTS (WITH RECURSIVE ancestors(id, depth) AS (SELECT p.id, 0 FROM symbols p WHERE {0} UNION "
      "SELECT ae.target_id, ancestors.depth + 1 FROM ancestors JOIN edges ae ON ae.source_id = ancestors.id "
      "AND ae.kind IN {1} WHERE ancestors.depth < 8) SELECT 1 FROM ancestors JOIN symbols an ON an.id = "
      "ancestors.id WHERE {2})",
      declares("p", "s"), kSupertypeKinds, python_base_unbound("an"));
}

// Rust trait methods that the standard library and common derives call on the implementer's behalf.
constexpr std::string_view kRustTraitMethods =
    "('fmt', 'default', 'clone', 'clone_from', 'eq', 'ne', 'partial_cmp', 'cmp', 'hash', 'drop', 'deref', "
    "'deref_mut', 'from', 'into', 'try_from', 'try_into', 'from_str', 'from_iter', 'next', 'next_back', "
    "'into_iter', 'size_hint', 'as_ref', 'as_mut', 'borrow', 'borrow_mut', 'index', 'index_mut', 'add', "
    "'sub', 'mul', 'div', 'rem', 'neg', 'not', 'add_assign', 'sub_assign', 'poll', 'serialize', "
    "'deserialize', 'source', 'description', 'write_str', 'read', 'write', 'flush', 'call', 'extend', "
    "'bitand', 'bitor', 'bitxor', 'shl', 'shr', 'mul_assign', 'div_assign', 'rem_assign', 'bitand_assign', "
    "'bitor_assign', 'bitxor_assign', 'shl_assign', 'shr_assign', 'poll_next', 'poll_read', 'poll_write', "
    "'poll_flush', 'poll_shutdown', 'into_future', 'to_string', 'from_request')";

// The conditions that keep a symbol alive although no edge ends at it. The subqueries start from an
// indexed column (a name, a fully qualified name, an edge's source) so that a large index is not
// scanned once per candidate.
std::vector<std::string> live_without_edges() {
  return {
      // Go runs every init of a package before main.
      "(f.language = 'go' AND s.name = 'init')",
      // Rust keeps its unit tests in a test module of the production file.
      "(f.language = 'rust' AND (s.fqn LIKE '%.tests.%' OR s.fqn LIKE '%.test.%' OR (s.kind = 'module' AND "
      "s.name IN ('tests', 'test'))))",
      // Building an instance runs the constructor: a use of the class is a use of it.
      "(s.name IN ('constructor', 'initialize') AND EXISTS (SELECT 1 FROM symbols p WHERE " +
          declares("p", "s") + " AND EXISTS (SELECT 1 FROM edges pe WHERE pe.target_id = p.id)))",
      // A method may implement or override one of a base type's: a base that declares the name, or a
      // base whose members are unknown. A private method implements nothing.
      "(s.signature NOT LIKE 'private %' AND EXISTS (SELECT 1 FROM symbols p WHERE " + declares("p", "s") +
          " AND (EXISTS (SELECT 1 FROM symbols m JOIN symbols b ON " + declares("b", "m") +
          " WHERE m.name = s.name AND m.id != s.id AND " + extends("p", "b") + ") OR (" + names_a_base("p") +
          " AND NOT " + has_known_base("p") + "))))",
      // A base method that a derived type overrides is reached through the base.
      "EXISTS (SELECT 1 FROM symbols p WHERE " + declares("p", "s") +
          " AND EXISTS (SELECT 1 FROM symbols m JOIN symbols c ON " + declares("c", "m") +
          " WHERE m.name = s.name AND m.id != s.id AND " + extends("c", "p") + "))",
      // Go satisfies interfaces by name alone, and the index holds no interface's method list: a
      // method whose name another type also defines may implement one. An unexported name can only
      // be one of an interface of its own package, so such a method needs an interface beside it.
      "(f.language = 'go' AND (substr(s.name, 1, 1) BETWEEN 'A' AND 'Z' OR " + go_package_has_interface() +
          ") AND EXISTS (SELECT 1 FROM symbols p WHERE " + declares("p", "s") + ") AND " +
          defined_by_another_type() + ")",
      // A Rust method implements a trait inside an `impl Trait for Type` block, and the index holds no
      // list of the trait's methods. An inherent method of a name another type defines is kept too:
      // calls through a lock guard or a cell's borrow (`self.inner.lock().close()`) bind to nothing,
      // so the name's other definitions are all that tells the method may be reached.
      "(f.language = 'rust' AND EXISTS (SELECT 1 FROM symbols p WHERE " + rust_impl_owner("p", "s") +
          ") AND " + defined_by_another_type() + ")",
      // The same for the standard traits, which the index never holds.
      "(f.language = 'rust' AND s.name IN " + std::string(kRustTraitMethods) +
          " AND EXISTS (SELECT 1 FROM symbols p WHERE " + rust_impl_owner("p", "s") + "))",
      // An associated type (`type Target = ..;` of an impl, `type Item;` of a trait) is what the
      // trait asks of the type: it is read through the trait, never by its own name.
      "(f.language = 'rust' AND s.kind = 'type' AND EXISTS (SELECT 1 FROM symbols p WHERE " +
          rust_impl_owner("p", "s") + "))",
      // A method or function whose name an interface or trait of the index declares may implement
      // it: the call goes through the interface, and the edge ends at the interface's member. The
      // same holds for an associated type a trait asks for (`type Iter;`).
      "(s.kind IN ('method', 'function', 'type') AND EXISTS (SELECT 1 FROM symbols m JOIN symbols t ON t.fqn "
      "= "
      "substr(m.fqn, 1, length(m.fqn) - length(m.name) - 1) WHERE m.name = s.name AND m.id != s.id AND "
      "+t.kind = "
      "'interface'))",
      // A Rust impl block of a trait for a type the index holds no symbol of (`impl Trait for (A, B)`,
      // a second block of one trait, `#2`) leaves its methods under the block's own name: each one
      // implements the trait.
      "(f.language = 'rust' AND s.kind = 'function' AND (instr(substr(s.fqn, 1, length(s.fqn) - "
      "length(s.name) "
      "- 1), '#') > 0 OR instr(substr(s.fqn, 1, length(s.fqn) - length(s.name) - 1), '::') > 0))",
      // A method (a Python one is a function of a class) of a type that extends another, or that
      // another extends, may override or be overridden by a method of the same name elsewhere,
      // through bases the index may not join (a base's base, a base it cannot bind): the name
      // defined twice is enough.
      "(s.kind IN ('method', 'function') AND EXISTS (SELECT 1 FROM symbols p WHERE " + declares("p", "s") +
          " AND (" + names_a_base("p") +
          " OR EXISTS (SELECT 1 FROM edges xe WHERE xe.target_id = p.id AND xe.kind IN " +
          std::string(kSupertypeKinds) +
          "))) AND EXISTS (SELECT 1 FROM symbols o WHERE o.name = s.name AND o.id != s.id AND +o.kind IN "
          "('method', 'function')))",
      // A Python method of a class with a base outside the index, or of a class whose bases (or
      // theirs) have one, may override one of that base's methods.
      "(f.language = 'python' AND s.kind = 'function' AND " + python_ancestor_unbound() + ")",
      // A name that code calls or hands on is kept wherever the index bound the reference: a binding
      // to another definition of the name, or none, may have missed this one.
      "(s.kind IN ('method', 'function') AND (EXISTS (SELECT 1 FROM pending_references pr WHERE "
      "pr.target_name = s.name) OR EXISTS (SELECT 1 FROM symbols o JOIN edges oe ON oe.target_id = o.id "
      "WHERE "
      "o.name = s.name AND o.id != s.id AND +oe.kind IN ('call', 'uses'))))",
      // An accessor (`get size()`, `set size(v)`) is read and written as a property, `obj.size`,
      // which no call names.
      "(s.kind = 'method' AND ((' ' || s.signature) LIKE '% get ' || s.name || '(%' OR (' ' || s.signature) "
      "LIKE '% set ' || s.name || '(%'))",
      // An item of a public Rust trait is as public as the trait: it is the crate's interface.
      "(f.language = 'rust' AND EXISTS (SELECT 1 FROM symbols p WHERE " + declares("p", "s") +
          " AND p.kind = 'interface' AND p.is_export = 1))",
      // An associated type of an impl block the index holds no symbol of: another impl block's type
      // of the same name shows the trait that asks for it.
      "(f.language = 'rust' AND s.kind = 'type' AND EXISTS (SELECT 1 FROM symbols o JOIN symbols op ON " +
          rust_impl_owner("op", "o") + " WHERE o.name = s.name AND o.id != s.id AND +o.kind = 'type'))",
      // A module or namespace holds items, each judged on its own; a Rust `mod x;` is how a file
      // joins the crate. Neither is code to delete by itself.
      "(s.kind = 'module')",
      // A Rust impl block of a type defined elsewhere (`impl Bound for u8`) is the block, not the
      // type: its methods are judged one by one.
      "(f.language = 'rust' AND s.signature LIKE 'impl%')",
      // A method whose name a call binds only by a guess (its receiver's type unknown), or leaves
      // unbound, may well be the one meant there: at best uncertain, so it is not listed. The edges
      // are reached through their targets: `+` keeps the planner off the index of all guesses.
      "(EXISTS (SELECT 1 FROM symbols p WHERE " + declares("p", "s") +
          ") AND (EXISTS (SELECT 1 FROM symbols o JOIN edges oe ON oe.target_id = o.id WHERE o.name = "
          "s.name AND o.id != s.id AND +oe.resolution = 'ambiguous' AND +oe.kind IN ('call', 'uses')) OR "
          "EXISTS (SELECT 1 FROM pending_references pr WHERE pr.target_name = s.name AND pr.kind IN "
          "('call', 'uses'))))",
  };
}

// The order in which the clause tests the conditions of `live_without_edges`, by their place in that
// list: it decides only the cost. SQLite tests the terms of a WHERE clause in the order given, those
// with a correlated subquery after the others, and stops at the first that fails. The conditions of
// one language or one kind, which most symbols settle at once, come first; then those that keep most
// symbols alive cheaply (names that a call or a pending reference binds, the overrides of a base);
// the walks over every symbol of the same name last, for the few symbols still left.
constexpr std::array<std::size_t, 20> kLiveTestOrder = {0,  1,  2,  5,  6,  7,  8,  10, 14, 15,
                                                        16, 17, 18, 11, 13, 12, 19, 3,  9,  4};

// The place in `live_without_edges` of the condition that a member of an interface bears the name: in
// an index that holds no interface at all it keeps nothing alive, and costs a walk over every symbol of
// the name for each symbol it is tested on.
constexpr std::size_t kInterfaceMemberTest = 9;

// The exclusions of `live_without_edges` as one clause, without the interface test when the index holds
// no interface. A condition that meets a missing signature is unknown, which keeps nothing alive: each
// is a term "IS NOT TRUE" of its own, which SQLite tests by jumps, leaving the rest of an OR or AND
// unread once it is decided (a value such as COALESCE(x, 0) would have every part of x computed first).
const std::string& live_without_edges_clause(bool with_interfaces) {
  static const std::array<std::string, 2> kClauses = [] {
    const std::vector<std::string> live = live_without_edges();
    std::array<std::string, 2> clauses;
    for (std::size_t place : kLiveTestOrder) {
      const std::string term = " AND (" + live.at(place) + ") IS NOT TRUE";
      clauses[1] += term;
      if (place != kInterfaceMemberTest) clauses[0] += term;
    }
    return clauses;
  }();
  return kClauses[with_interfaces ? 1 : 0];
}

}  // namespace

Page<DeadSymbol> EdgeStore::get_dead_code(std::string_view component, std::int64_t limit,
                                          std::int64_t offset) {
  Params params;
  // Every source symbol is a candidate: the language list is no lookup (unary plus keeps it from
  // leading the plan through idx_files_language), the symbols are read once in their own order.
  std::string where = "+f.language IN (" + utils::get_source_language_placeholders() + ")";
  for (std::string_view language : utils::SOURCE_LANGUAGES) params.emplace_back(std::string(language));
  where += " AND NOT EXISTS (SELECT 1 FROM edges e WHERE e.target_id = s.id)";
  where += " AND s.is_export = 0";
  where += " AND s.name NOT LIKE '\\_\\_%\\_\\_' ESCAPE '\\'";
  where += " AND s.kind NOT IN ('constant', 'variable')";
  where += " AND " + utils::sql_test_scopegate(true, "f").first;
  where += " AND (";
  for (std::size_t i = 0; i < kEntryPoints.size(); ++i) {
    where += i == 0 ? "s.name != ?" : " AND s.name != ?";
    params.emplace_back(std::string(kEntryPoints[i]));
  }
  where += ")";
  std::string component_condition;
  if (!component.empty()) {
    component_condition = " AND f.component_id = (SELECT id FROM components WHERE name = ?)";
    params.emplace_back(std::string(component));
  }

  // The whole listing is read once per state of the index and kept: a page is a slice of it, and the
  // total its length. It is the page statement with no bound on its rows (a LIMIT of -1), so that its
  // plan, and with it the order of rows of equal path and line, is the page's own.
  std::shared_ptr<const repository_sql::DeadCodeRows> listing =
      repository_sql::kept_dead_code(*context_.symbol_names, repository_sql::write_stamp(*db), component);
  if (!listing) {
    params.emplace_back(std::int64_t{-1});
    params.emplace_back(std::int64_t{0});
    // The stamp and the rows of one hold of the lock: a write that lands later moves the stamp.
    listing = db->transaction([&](Cursor&) {
      const repository_sql::WriteStamp stamp = repository_sql::write_stamp(*db);
      // The symbol table of this state, where it is held, tells whether any row is an interface.
      const std::shared_ptr<const repository_sql::SymbolTable> table =
          repository_sql::kept_symbol_table(*context_.symbol_names, stamp);
      const bool with_interfaces = !table || !table->regular || table->holds_kind("interface");
      const std::string sql =
          "SELECT s.fqn, s.name, s.kind, f.path, s.start_line FROM symbols s JOIN files f ON s.file_id = "
          "f.id "
          "WHERE " +
          where + live_without_edges_clause(with_interfaces) + component_condition +
          " ORDER BY f.path, s.start_line LIMIT ? OFFSET ?";
      auto rows = std::make_shared<const repository_sql::DeadCodeRows>(db->fetchall(sql, params));
      repository_sql::keep_dead_code(*context_.symbol_names, stamp, component, rows);
      return rows;
    });
  }

  // The rows that LIMIT limit + 1 OFFSET offset gives: a negative limit bounds nothing, a negative
  // offset skips nothing.
  Page<DeadSymbol> page;
  page.total_count = static_cast<std::int64_t>(listing->size());
  const std::int64_t bound = query_support::saturating_add(limit, 1);
  const auto first = static_cast<std::size_t>(std::clamp<std::int64_t>(offset, 0, page.total_count));
  const std::size_t rows = bound < 0 ? listing->size() - first
                                     : std::min(listing->size() - first, static_cast<std::size_t>(bound));
  page.truncated = static_cast<std::int64_t>(rows) > limit;
  for (std::size_t i = first; i < first + rows; ++i) {
    if (static_cast<std::int64_t>(page.items.size()) >= limit) break;
    const Row& row = (*listing)[i];
    page.items.push_back(
        {as_text(row[0]), as_text(row[1]), as_text(row[2]), as_text(row[3]), as_int(row[4])});
  }
  return page;
}

}  // namespace halvet_mordane::storage
