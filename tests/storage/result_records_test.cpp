/*
 * Checks the storage record types: which fields may stay unset, that equality looks at nested
 * values and lists, and how each record reads as text. The text has the shape of a Python
 * constructor call, with None for an unset optional, quoted strings and bracketed lists. Each test
 * builds its records in place and compares whole strings, so a renamed, moved or added field shows
 * up as a mismatch.
 */
#include "halvet_mordane/storage/result_records.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace halvet_mordane::storage {
namespace {

TEST(ResultRecords, ReferenceDefaultsItsOptionalFields) {
  const Reference ref{"src/a.py", 12, "run"};
  EXPECT_FALSE(ref.caller_symbol.has_value());
  EXPECT_FALSE(ref.usage_type.has_value());
  EXPECT_FALSE(ref.resolution.has_value());
  EXPECT_FALSE(ref.confidence.has_value());
  EXPECT_EQ(to_string(ref),
            "Reference(file_path='src/a.py', line=12, context='run', caller_symbol=None, usage_type=None, "
            "resolution=None, confidence=None)");
}

TEST(ResultRecords, EqualityFollowsEveryField) {
  Reference a{"a.py", 1, "f", CallerSymbol{"f", "function", "a.f"}, "call"};
  Reference b = a;
  EXPECT_EQ(a, b);
  b.usage_type = "import";
  EXPECT_NE(a, b);
  // Starting again from a leaves the nested kind as the only difference; the changed usage_type
  // would otherwise make the records unequal by itself.
  b = a;
  b.caller_symbol->kind = "method";
  EXPECT_NE(a, b);
  // The caller reads as the mapping its answer shows.
  EXPECT_EQ(
      to_string(a),
      "Reference(file_path='a.py', line=1, context='f', caller_symbol={'name': 'f', 'kind': 'function', "
      "'fqn': 'a.f'}, usage_type='call', resolution=None, confidence=None)");
  // The dumped text fixes the key order too: a JSON type that sorts its keys would put fqn first.
  EXPECT_EQ(to_json(*a.caller_symbol).dump(), R"({"name":"f","kind":"function","fqn":"a.f"})");

  CircularDependency cycle{{"a.py", "b.py"}, "file"};
  CircularDependency other = cycle;
  EXPECT_EQ(cycle, other);
  other.nodes.push_back("c.py");
  EXPECT_NE(cycle, other);
}

TEST(ResultRecords, TextFormsNameEveryField) {
  EXPECT_EQ(
      to_string(ApiEndpoint{"GET", "/users", "list_users", "api/users.py", 7}),
      "ApiEndpoint(method='GET', path='/users', handler='list_users', file_path='api/users.py', line=7)");
  EXPECT_EQ(to_string(ComponentInfo{3, "api", "presentation", "src/api/**", 2, 9}),
            "ComponentInfo(id=3, name='api', layer='presentation', path_pattern='src/api/**', file_count=2, "
            "symbol_count=9)");
  EXPECT_EQ(to_string(DeadSymbol{"m.f", "f", "function", "m.py", 4}),
            "DeadSymbol(fqn='m.f', name='f', kind='function', file='m.py', line=4)");
  EXPECT_EQ(to_string(CircularDependency{{"core", "api"}, "component"}),
            "CircularDependency(nodes=['core', 'api'], type='component')");
  ImpactAnalysis impact;
  impact.fqn = "m.f";
  // The pairs become one JSON object, printed like a Python dict in insertion order, with the
  // number 1 left unquoted.
  impact.direct_callers.push_back({{"name", "g"}, {"depth", 1}});
  impact.affected_files = {"m.py"};
  impact.impact_score = 0.5;
  impact.depth = 3;
  EXPECT_EQ(to_string(impact),
            "ImpactAnalysis(fqn='m.f', direct_callers=[{'name': 'g', 'depth': 1}], transitive_callers=[], "
            "affected_files=['m.py'], affected_components=[], affected_tests=[], impact_score=0.5, depth=3)");
}

}  // namespace
}  // namespace halvet_mordane::storage
