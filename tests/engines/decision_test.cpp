/*
 * Checks the decision client from its question builders and response parser up to complete calls
 * over HTTP. The first groups feed JSON built in place to the parser, the answer accessors, the
 * cache key and the run budget. The client tests then join a loopback server, a real SQLite index
 * as cache, a log capture and a recorder of retry pauses, and compare requests, pauses, counters
 * and stored rows. The fixtures belong together: a test computes cache keys from the same state()
 * and questions() it hands to decide(), and answer_body() answers exactly those questions. A
 * budget slot is taken with reserve() and settled by charge(), charge_failure() or release(), so
 * the client tests look for in_flight back at zero.
 */
#include "halvet_mordane/engines/decision.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/digest.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/pyjson.h"
#include "halvet_mordane/utils/text.h"
#include "support/checks.h"
#include "support/log_capture.h"
#include "support/loopback_server.h"
#include "support/scoped_env.h"
#include "support/temp_repo.h"

namespace halvet_mordane::engines {
namespace {

using json = nlohmann::ordered_json;
using test_support::closed_port;
using test_support::LogCapture;
using test_support::LoopbackServer;
using test_support::message_of;
using test_support::RawReplyServer;
using test_support::Reply;
using test_support::ScopedEnv;
using test_support::SleepLog;
using test_support::TempDir;
using testing::ElementsAre;
using testing::EndsWith;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using utils::TypeError;
using utils::ValueError;
namespace jk = journalkit;

// shows_key() searches for the first five characters of this value, so they must not turn up in
// fixture text that has nothing to do with the key.
const std::string kKey = "dk-test-70p5ecret";
// Differs from the "jev-served" that answer_body() reports, so a test can tell the configured
// model, which goes into the cache key, from the one the endpoint names.
const std::string kModel = "jev-test";
const char* const kLogger = "halvet_mordane.engines.decision";

// Repeats whole pieces, so `times` counts characters even when the piece takes several bytes in
// UTF-8. A count of zero or less gives an empty string.
std::string repeat(std::string_view piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

// Fills the four settings that is_configured() asks for and leaves the rest at their defaults. The
// retry tests lean on that: with default settings a failing call makes three attempts.
DecisionConfig configured(const std::string& url) {
  return DecisionConfig{.enabled = true, .base_url = url, .model = kModel, .api_key = kKey};
}

// The order of insertion matters, because the request body is compared as text with "relevant"
// before "best". Option b has no description and must travel as null.
json questions() {
  json asked = json::object();
  asked["relevant"] = noul("The symbol answers the query.");
  asked["best"] = choice("Which symbol fits best?", {{"a", "first"}, {"b", std::nullopt}});
  return asked;
}

// The accented letter shows whether text is sent as UTF-8 bytes or as an escape. The inner braces
// hold two plain strings, not pairs, so the JSON library builds an array from them and not an
// object.
json state() {
  return json{{"query", "caf\u00e9 parser"}, {"candidates", {"a", "b"}}};
}

// Uses the question names and options of questions(). It gives no cost, so the parser has to
// derive one: 1200 tokens at 0.042 per million come to 0.0000504.
json answer_body(double noul_value = 0.8, std::int64_t input_tokens = 1200) {
  return json{
      {"answers",
       {{"relevant", {{"noul", noul_value}}},
        {"best", {{"choice", "b"}, {"confidence", 0.7}, {"probabilities", {{"a", 0.3}, {"b", 0.7}}}}}}},
      {"model", "jev-served"},
      {"usage", {{"input_tokens", input_tokens}, {"output_tokens", 9}}}};
}

Reply ok(const json& body = answer_body()) {
  return {200, body.dump()};
}

// The default body is valid JSON with an error member, yet the tests expect messages that name the
// HTTP status, so the status must be judged before the body is parsed.
Reply status(int code, std::string body = "{\"error\": \"status\"}") {
  return {code, std::move(body)};
}

// A real index database in a temporary directory, serving as the decision cache.
struct IndexCache {
  // Members are built in this order and destroyed in reverse, so the directory exists before the
  // database is opened in it and outlives both the repository and the cache. Moving this member
  // down would break that.
  TempDir dir;
  storage::Repository repo = storage::create_repository(dir / "index.db", dir.path());
  std::shared_ptr<RepositoryDecisionCache> cache = std::make_shared<RepositoryDecisionCache>(repo);

  // Counts with SQL and not through the cache interface, so it sees rows under whatever key they
  // were stored. COUNT(*) yields one row even for an empty table, which is why the result is
  // dereferenced without a check; a dropped table would make the query fail.
  std::int64_t rows() {
    const auto row = testing_database(repo).fetchone("SELECT COUNT(*) FROM decision_cache");
    return storage::as_int((*row)[0]);
  }
};

// Counts the reads of a cache it passes on to.
class CountingCache : public DecisionCache {
 public:
  // Both methods dereference the inner cache without a check, so it must not be null.
  explicit CountingCache(std::shared_ptr<DecisionCache> inner) : inner_(std::move(inner)) {}
  std::optional<json> get_decision(std::string_view key) override {
    // Counted before the call is passed on, so a read that throws in the inner cache is counted
    // too.
    ++reads;
    return inner_->get_decision(key);
  }
  void put_decision(std::string_view key, std::string_view model, const json& answers,
                    std::int64_t input_tokens, std::int64_t output_tokens, double cost) override {
    ++writes;
    inner_->put_decision(key, model, answers, input_tokens, output_tokens, cost);
  }
  // Atomic, so the counts stay right when clients on several threads share one cache.
  std::atomic<int> reads = 0;
  std::atomic<int> writes = 0;

 private:
  std::shared_ptr<DecisionCache> inner_;
};

// The DecisionError that `call` throws; fails the test when it throws none.
template <class Call>
std::string decision_error(Call&& call) {
  return message_of<DecisionError>(std::forward<Call>(call));
}

// --- question builders ----------------------------------------------------------------------------

TEST(DecisionQuestionTest, ChoiceKeepsItsOptionsInOrderWithNullDescriptions) {
  EXPECT_EQ(message_of<ValueError>([] { choice("pick", {}); }), "choice() needs at least one option");
  // z is listed before a so that a builder which sorted its options would fail the text
  // comparison. The option without a description must stay in the criteria as null, not drop out.
  const json built = choice("pick", {{"z", "last letter"}, {"a", std::nullopt}});
  EXPECT_EQ(built.dump(),
            R"({"type":"choice","instructions":"pick","criteria":{"z":"last letter","a":null}})");
}

TEST(DecisionQuestionTest, ScoreSendsItsLevelsAsCriteria) {
  // One level is refused like none at all, so the smallest accepted scale has two.
  EXPECT_EQ(message_of<ValueError>([] { score("rate", {"only"}); }), "score() needs at least two levels");
  EXPECT_EQ(message_of<ValueError>([] { score("rate", {}); }), "score() needs at least two levels");
  const json built = score("rate", {"poor", "good"});
  EXPECT_EQ(built.dump(), R"({"type":"score","instructions":"rate","criteria":["poor","good"]})");
  EXPECT_FALSE(built.contains("levels"));
}

TEST(DecisionQuestionTest, NoulHasCriteriaOnlyWhenGivenSome) {
  EXPECT_EQ(noul("true?").dump(), R"({"type":"noul","instructions":"true?"})");
  // An empty list of criteria counts as none given: the object holds just type and instructions,
  // hence the size of 2.
  EXPECT_EQ(noul("true?", {}).size(), 2u);
  EXPECT_EQ(noul("true?", {{"scope", "the file only"}}).dump(),
            R"({"type":"noul","instructions":"true?","criteria":{"scope":"the file only"}})");
}

// --- reading a response ---------------------------------------------------------------------------

TEST(DecisionResponseTest, UnusableBodiesAreDecisionErrors) {
  const std::string long_message = repeat("\u00fc", 600);  // two bytes each: a byte cut would split one
  struct Case {
    json payload;
    std::string message;
  };
  // What follows "decision API error: " depends on the shape of the error member. An object gives
  // its message, a string or number gives its own text, and a null or an object without a message
  // reads as None. The long message is cut by characters: 600 become 500, which are still 1000
  // bytes. Without an error member, answers has to be an object, so null, a list and a string are
  // refused alike.
  const std::vector<Case> cases = {
      {json::array({1, 2}), "decision response is not a JSON object"},
      {json("text"), "decision response is not a JSON object"},
      {json{{"error", {{"message", long_message}}}}, "decision API error: " + repeat("\u00fc", 500)},
      {json{{"error", "quota exceeded"}}, "decision API error: quota exceeded"},
      {json{{"error", {{"code", 7}}}}, "decision API error: None"},
      {json{{"error", nullptr}}, "decision API error: None"},
      {json{{"error", 42}}, "decision API error: 42"},
      {json{{"answers", nullptr}}, "decision response has no answers"},
      {json{{"model", "m"}}, "decision response has no answers"},
      {json{{"answers", json::array()}}, "decision response has no answers"},
      {json{{"answers", "yes"}}, "decision response has no answers"},
  };
  for (const Case& c : cases) {
    const std::string message = decision_error([&] { parse_decision_response(c.payload, "fb"); });
    EXPECT_EQ(message, c.message) << c.payload.dump();
    EXPECT_TRUE(utils::text::is_valid_utf8(message));
  }
}

TEST(DecisionResponseTest, AnswersWinOverAnError) {
  // An error member by itself makes a body unusable; beside a usable answers object it is passed
  // over.
  const DecisionResult result =
      parse_decision_response(json{{"error", "x"}, {"answers", {{"q", {{"noul", 0.9}}}}}}, "fb");
  EXPECT_EQ(result.noul("q"), 0.9);
  // A parsed response counts as fetched. The cached flag belongs to results replayed from the
  // cache.
  EXPECT_FALSE(result.cached());
}

TEST(DecisionResponseTest, UsageAndCost) {
  struct Case {
    json usage;  // null: no "usage" member
    std::int64_t input_tokens;
    std::int64_t output_tokens;
    double cost;
  };
  // A readable cost is taken as reported, even 0; a missing or null one is derived from the input
  // tokens, so 2000000 at 0.042 per million give 0.084, and 5000000 output tokens add nothing to
  // that. A cost that is text but no number becomes 0.0 and is not derived. Token counts drop the
  // fraction of a number, 12.7 to 12, while the text "12.7" is no integer and reads as 0.
  const std::vector<Case> cases = {
      {nullptr, 0, 0, 0.0},
      {json::object(), 0, 0, 0.0},
      {json::array({1}), 0, 0, 0.0},
      {{{"input_tokens", 2000000}}, 2000000, 0, 0.084},
      {{{"input_tokens", 2000000}, {"output_tokens", 5000000}}, 2000000, 5000000, 0.084},
      {{{"input_tokens", 2000000}, {"cost", 0}}, 2000000, 0, 0.0},
      {{{"input_tokens", 1000000}, {"cost", nullptr}}, 1000000, 0, 0.042},
      {{{"input_tokens", 10}, {"cost", 0.5}}, 10, 0, 0.5},
      {{{"input_tokens", 10}, {"cost", "0.25"}}, 10, 0, 0.25},
      {{{"input_tokens", 10}, {"cost", "free"}}, 10, 0, 0.0},
      {{{"input_tokens", "1500"}}, 1500, 0, 1500 / 1000000.0 * PRICE_PER_MTOK_INPUT},
      {{{"input_tokens", 12.7}, {"cost", 0}}, 12, 0, 0.0},
      {{{"input_tokens", "12.7"}, {"output_tokens", "x"}}, 0, 0, 0.0},
  };
  for (const Case& c : cases) {
    json payload{{"answers", json::object()}};
    // A null in the table means that the member is left out of the payload altogether, not sent as
    // null.
    if (!c.usage.is_null()) payload["usage"] = c.usage;
    const DecisionResult result = parse_decision_response(payload, "fb");
    EXPECT_EQ(result.input_tokens(), c.input_tokens) << c.usage.dump();
    EXPECT_EQ(result.output_tokens(), c.output_tokens) << c.usage.dump();
    // The derived cost is a floating-point product, so it is compared within a few units in the
    // last place, not bit for bit.
    EXPECT_DOUBLE_EQ(result.cost(), c.cost) << c.usage.dump();
  }
}

TEST(DecisionResponseTest, TheModelFallsBackWhenMissingOrEmpty) {
  // A null here means that the payload gets no model member; an explicit null is checked after the
  // loop. Numbers are turned into their text, 7 into "7" and 1.5 into "1.5".
  const std::vector<std::pair<json, std::string>> cases = {
      {json(), "fb"}, {json(""), "fb"}, {json("served"), "served"}, {json(7), "7"}, {json(1.5), "1.5"}};
  for (const auto& [model, expected] : cases) {
    json payload{{"answers", json::object()}};
    if (!model.is_null()) payload["model"] = model;
    EXPECT_EQ(parse_decision_response(payload, "fb").model(), expected) << model.dump();
  }
  EXPECT_EQ(parse_decision_response(json{{"answers", json::object()}, {"model", nullptr}}, "fb").model(),
            "fb");
}

// --- answer accessors -------------------------------------------------------------------------------

TEST(DecisionAnswerTest, MissingAndMalformedAnswersReadAsNeutral) {
  const DecisionResult result(json{{"empty", json::object()}, {"list", json::array({1})}, {"null", nullptr}},
                              "m");
  // "absent" is a name the answers do not hold; the other three are present but carry nothing an
  // accessor can use. All four must read alike, without an exception.
  for (const std::string name : {"absent", "empty", "list", "null"}) {
    const ChoiceAnswer picked = result.choice(name);
    EXPECT_FALSE(picked.choice.has_value()) << name;
    EXPECT_EQ(picked.confidence, 0.0);
    EXPECT_TRUE(picked.probabilities.empty());
    EXPECT_EQ(result.score(name).score, 0.0);
    EXPECT_EQ(result.score(name).confidence, 0.0);
    // The neutral value is 0.5 and not 0.0, so a missing answer lands halfway and cannot be
    // mistaken for a reported 0.
    EXPECT_EQ(result.noul(name), 0.5);
  }
  // Answers that are not even a mapping.
  EXPECT_EQ(DecisionResult(json::array({1}), "m").noul("q"), 0.5);
}

TEST(DecisionAnswerTest, NoulValuesAreCoerced) {
  // Numeric text is read with blanks around it and with an exponent, so " 2.5e-1 " gives 0.25, and
  // true counts as 1. Text such as "nan" or "inf" names no finite number and therefore falls back
  // to 0.5, like null and a list.
  const std::vector<std::pair<json, double>> cases = {
      {json(0), 0.0},     {json(1), 1.0},      {json("0.25"), 0.25}, {json(" 2.5e-1 "), 0.25},
      {json("abc"), 0.5}, {json(true), 1.0},   {json(nullptr), 0.5}, {json("nan"), 0.5},
      {json("inf"), 0.5}, {json::array(), 0.5}};
  for (const auto& [value, expected] : cases) {
    const DecisionResult result(json{{"q", {{"noul", value}}}}, "m");
    EXPECT_EQ(result.noul("q"), expected) << value.dump();
  }
}

TEST(DecisionAnswerTest, ChoiceIsTheReportedOptionNotTheLikeliestOne) {
  // Three answers cover the cases: one with probabilities but a null choice, one whose choice is
  // not its likeliest option, and one whose choice is a number and whose probabilities are no
  // mapping.
  const DecisionResult result(
      json{{"unchosen", {{"choice", nullptr}, {"probabilities", {{"a", 0.9}, {"b", 0.1}}}}},
           {"chosen",
            {{"choice", "b"},
             {"confidence", "0.6"},
             {"probabilities", {{"a", "0.75"}, {"b", "lots"}, {"c", 0.05}}}}},
           {"numeric", {{"choice", 3}, {"probabilities", "not a mapping"}}}},
      "m");
  const ChoiceAnswer unchosen = result.choice("unchosen");
  // Option a stands at 0.9 and is still not promoted to the choice. The probabilities stay
  // readable, so a caller can weigh them itself.
  EXPECT_FALSE(unchosen.choice.has_value());
  EXPECT_EQ(unchosen.probability("a"), 0.9);

  const ChoiceAnswer chosen = result.choice("chosen");
  // b was reported, so b is returned, although a has 0.75 and the unreadable probability of b
  // counts as 0.0.
  EXPECT_EQ(chosen.choice, "b");
  EXPECT_EQ(chosen.confidence, 0.6);
  // An unreadable probability becomes 0.0 but keeps its entry, so the list still names each option
  // the endpoint sent, in the order it was sent.
  EXPECT_THAT(chosen.probabilities,
              ElementsAre(std::pair<std::string, double>{"a", 0.75}, std::pair<std::string, double>{"b", 0.0},
                          std::pair<std::string, double>{"c", 0.05}));
  EXPECT_EQ(chosen.probability("c"), 0.05);
  // Asking for an option that was not listed gives 0.0, not an exception.
  EXPECT_EQ(chosen.probability("zz"), 0.0);

  // A choice that is not text is returned as its text, so 3 becomes "3".
  EXPECT_EQ(result.choice("numeric").choice, "3");
  EXPECT_TRUE(result.choice("numeric").probabilities.empty());
}

TEST(DecisionAnswerTest, ScoreAndConfidence) {
  const DecisionResult result(json{{"q", {{"score", "2"}, {"confidence", 0.4}, {"legend", {"x"}}}}}, "m");
  EXPECT_EQ(result.score("q").score, 2.0);
  EXPECT_EQ(result.score("q").confidence, 0.4);
  EXPECT_TRUE(result.answers()["q"].contains("legend"));  // members the accessors do not read stay
}

TEST(DecisionCoercionTest, FloatsAndInts) {
  // JSON text has no notation for this value, but a json object in memory can hold it as a double,
  // so the coercion must reject it by value.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The fallback is -1.0 so that it cannot be confused with a real 0.0, such as the one false
  // gives. Text has to be a number as a whole: "1.5x" falls back and is not read as 1.5.
  const std::vector<std::pair<json, double>> floats = {
      {json(3), 3.0},         {json(-2.5), -2.5}, {json(false), 0.0},       {json(" 1e3 "), 1000.0},
      {json("1.5x"), -1.0},   {json(""), -1.0},   {json(nullptr), -1.0},    {json::array({1}), -1.0},
      {json::object(), -1.0}, {json(nan), -1.0},  {json("-Infinity"), -1.0}};
  for (const auto& [value, expected] : floats) EXPECT_EQ(_as_float(value, -1.0), expected) << value.dump();

  // Each entry holds value, fallback and expected result. Numbers are cut toward zero, -12.9 to
  // -12, but the text "12.7" is not an integer and gives the fallback, 0 with fallback 0 and 9
  // with 9. 1e300 and 18446744073709551615, which is 2^64 - 1, do not fit a signed 64-bit integer
  // and fall back too. The range has to be tested before the conversion, since converting an
  // out-of-range double to an integer is undefined in C++.
  const std::vector<std::tuple<json, std::int64_t, std::int64_t>> ints = {
      {json(5), 0, 5},       {json(-12.9), 0, -12},  {json(true), 0, 1},
      {json(" 42 "), 0, 42}, {json("12.7"), 0, 0},   {json("12.7"), 9, 9},
      {json(nullptr), 3, 3}, {json(1e300), 4, 4},    {json(nan), 4, 4},
      {json("x"), 0, 0},     {json::object(), 7, 7}, {json(18446744073709551615ull), 2, 2}};
  for (const auto& [value, fallback, expected] : ints)
    EXPECT_EQ(_as_int(value, fallback), expected) << value.dump();
  // Without a second argument the fallback is 0.
  EXPECT_EQ(_as_int(json("x")), 0);
}

// --- cache key --------------------------------------------------------------------------------------

TEST(DecisionCacheKeyTest, CanonicalJsonIsHashed) {
  // name is inserted before n, and noul() puts type before instructions, so the expected text
  // below comes out right only if the keys are sorted at both levels.
  const json state_value{{"name", "caf\u00e9"}, {"n", 1.5}};
  const json asked{{"q", noul("ok?")}};
  // Sorted at every depth, no white space, non-ASCII as its UTF-8 bytes.
  const std::string canonical =
      R"({"model":"m","questions":{"q":{"instructions":"ok?","type":"noul"}},"qv":"1",)"
      "\"state\":{\"n\":1.5,\"name\":\"caf\xc3\xa9\"},\"v\":\"1\"}";
  // The hash covers the exact text, so a changed separator, key order or escape gives other keys,
  // and entries already stored would no longer be found.
  EXPECT_EQ(cache_key("m", state_value, asked, "1"), utils::digest::sha256_hex(canonical));
}

TEST(DecisionCacheKeyTest, OrderDoesNotMatterButEveryInputDoes) {
  // Holds the same members as `other`, in a different order at the outer and at the inner level.
  const json one{{"b", {{"y", 1}, {"x", 2}}}, {"a", "\u6f22"}};
  const json other{{"a", "\u6f22"}, {"b", {{"x", 2}, {"y", 1}}}};
  const std::string key = cache_key("m", one, questions(), "1");
  EXPECT_EQ(key, cache_key("m", other, questions(), "1"));
  // A SHA-256 digest has 32 bytes, which makes 64 lowercase hexadecimal digits.
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  // From here one input changes at a time: the question version, the model, then the state with a
  // member taken out. If one of them were left out of the key, a stored answer could be replayed
  // for a different request.
  EXPECT_NE(key, cache_key("m", one, questions(), "2"));
  EXPECT_NE(key, cache_key("m2", one, questions(), "1"));
  EXPECT_NE(key, cache_key("m", json{{"a", "\u6f22"}}, questions(), "1"));
  // A list keeps its order.
  EXPECT_NE(cache_key("m", json::array({1, 2}), questions(), "1"),
            cache_key("m", json::array({2, 1}), questions(), "1"));
}

// --- run budget -------------------------------------------------------------------------------------

DecisionResult fetched(std::int64_t input_tokens = 0, double cost = 0.0) {
  // Stands for an answer that came from the endpoint: the last argument is the cached flag. The
  // answers stay empty because these tests look at what usage does to the budget.
  return DecisionResult(json::object(), "m", input_tokens, 0, cost, false);
}
// Differs from fetched() in the cached flag alone, so a difference in how charge() treats the two
// comes from that flag.
DecisionResult replay(std::int64_t input_tokens = 0, double cost = 0.0) {
  return DecisionResult(json::object(), "m", input_tokens, 0, cost, true);
}

TEST(RunBudgetTest, AFreshBudgetIsOpen) {
  const RunBudget budget(500, 2000000);
  EXPECT_FALSE(budget.exhausted());
  // Comparing the text pins the order of the members and their types too: the cost is written as
  // 0.0, a float, even before anything has been spent.
  EXPECT_EQ(
      budget.summary().dump(),
      R"({"calls":0,"cache_hits":0,"input_tokens":0,"cost_usd":0.0,"max_calls":500,"max_tokens":2000000,)"
      R"("failed_calls":0})");
}

TEST(RunBudgetTest, ZeroLimitsAreSpentFromTheStart) {
  RunBudget no_calls(0, 100);
  EXPECT_TRUE(no_calls.exhausted());
  EXPECT_THROW(no_calls.reserve(), DecisionBudgetExceeded);
  // A replay needs no reservation, so it can be counted even on a budget that has refused every
  // fetch.
  no_calls.charge(replay());
  EXPECT_EQ(no_calls.counters().cache_hits, 1);

  // With a limit of 0 and 0 tokens used the budget is already spent, so reaching the limit is
  // enough and passing it is not needed.
  RunBudget no_tokens(10, 0);
  EXPECT_TRUE(no_tokens.exhausted());
  EXPECT_THROW(no_tokens.reserve(), DecisionBudgetExceeded);
}

TEST(RunBudgetTest, CallsUnderWayCountAgainstTheLimit) {
  RunBudget budget(2, 1000000);
  budget.reserve();
  budget.reserve();
  // Two slots are reserved and no call has completed. A budget that looked at completed calls
  // alone would see 0 of 2 and let a third call start.
  EXPECT_THROW(budget.reserve(), DecisionBudgetExceeded);
  // release() hands a slot back without counting a call, which makes room for the next reserve().
  budget.release();
  EXPECT_NO_THROW(budget.reserve());
  // Each charge turns a reserved slot into a completed call, so the sum of both stays at 2 and no
  // room appears in between.
  budget.charge(fetched(10));
  budget.charge(fetched(10));
  const RunBudget::Counters counters = budget.counters();
  EXPECT_EQ(counters.calls, 2);
  EXPECT_EQ(counters.in_flight, 0);
  EXPECT_THROW(budget.reserve(), DecisionBudgetExceeded);
  budget.release();  // nothing reserved: stays at zero
  EXPECT_EQ(budget.counters().in_flight, 0);
  // Guards the lower bound of in_flight. Had the extra release() taken it to -1, two completed
  // calls minus one would make 1, below the limit of 2, and a third call would be granted.
  EXPECT_THROW(budget.reserve(), DecisionBudgetExceeded);
}

TEST(RunBudgetTest, TokensAreChargedInFullAndSpendTheBudget) {
  RunBudget budget(100, 1000);
  budget.reserve();
  // Usage is known only once a call is over, so a single call can pass the token limit. The 3000
  // tokens are booked in full against 1000 and not cut down to the limit; the effect is that the
  // next reserve() is refused.
  budget.charge(fetched(3000, 0.01));
  EXPECT_EQ(budget.counters().input_tokens, 3000);
  EXPECT_TRUE(budget.exhausted());
  EXPECT_THROW(budget.reserve(), DecisionBudgetExceeded);
}

TEST(RunBudgetTest, ChargesWithoutReservationAndReplaysAreCountedApart) {
  RunBudget budget(100, 1000000);
  // Charged without a reserve() before it: the call is counted, and in_flight stays at 0 and does
  // not go negative.
  budget.charge(fetched(5, 0.5));
  // The 999 tokens and the cost of 9.0 were spent when the answer was first fetched, so a replay
  // adds to cache_hits and to nothing else.
  budget.charge(replay(999, 9.0));
  const RunBudget::Counters counters = budget.counters();
  EXPECT_EQ(counters.calls, 1);
  EXPECT_EQ(counters.in_flight, 0);
  EXPECT_EQ(counters.input_tokens, 5);
  EXPECT_EQ(counters.cost, 0.5);
  EXPECT_EQ(counters.cache_hits, 1);
  // Usage the endpoint reports as negative gives nothing back.
  budget.charge(fetched(-50, -1.0));
  // Adding the reported -50 would leave -45 and could reopen a budget that its tokens had already
  // spent.
  EXPECT_EQ(budget.counters().input_tokens, 5);
  EXPECT_EQ(budget.counters().cost, 0.5);
}

TEST(RunBudgetTest, TheSummaryRoundsTheCostToSixPlaces) {
  // The seventh decimal place decides: 0.0123456789 goes up to 0.012346, while 0.0000004 and
  // 1.0000004999 go down.
  const std::vector<std::pair<double, double>> cases = {
      {0.0123456789, 0.012346}, {0.0000004, 0.0}, {1.0000004999, 1.0}};
  for (const auto& [cost, rounded] : cases) {
    RunBudget budget(10, 10);
    budget.charge(fetched(0, cost));
    EXPECT_EQ(budget.summary()["cost_usd"].get<double>(), rounded) << cost;
  }
}

TEST(RunBudgetTest, TheRefusalShowsTheCountersThatCausedIt) {
  RunBudget budget(1, 100);
  // The budget allows one call. The replay leaves that slot free, so the reserve() on the next
  // line still succeeds.
  budget.charge(replay());
  budget.reserve();
  budget.charge(fetched(10, 0.000005));
  // The message shows the counters in Python notation, with single quotes and 5e-06 for 0.000005.
  // That cost sits exactly on the sixth decimal place, so rounding keeps it.
  EXPECT_EQ(message_of<DecisionBudgetExceeded>([&] { budget.reserve(); }),
            "decision budget exhausted: {'calls': 1, 'cache_hits': 1, 'input_tokens': 10, 'cost_usd': 5e-06, "
            "'max_calls': 1, 'max_tokens': 100, 'failed_calls': 0}");
}

TEST(RunBudgetTest, TheCallLimitHoldsAcrossThreads) {
  // Ten threads ask once each for five slots. The outcome does not depend on timing, because a
  // charge turns a slot into a completed call and gives none back.
  RunBudget budget(5, 1000000000);
  std::atomic<int> granted = 0;
  std::atomic<int> refused = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 10; ++t) {
    threads.emplace_back([&] {
      try {
        budget.reserve();
        ++granted;
        budget.charge(fetched(1));
      } catch (const DecisionBudgetExceeded&) {
        ++refused;
      }
    });
  }
  // The counters are read after the joins, when no thread can change them any more.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(granted, 5);
  EXPECT_EQ(refused, 5);
  EXPECT_EQ(budget.summary()["calls"], 5);
}

TEST(RunBudgetTest, AFailedCallSpendsItsSlotLikeACompletedOne) {
  RunBudget budget(3, 1000000);
  budget.reserve();
  // A failure settles its reservation and keeps the slot: two failures and one success fill the
  // limit of 3, although the counter for calls shows 1.
  budget.charge_failure();
  budget.reserve();
  budget.charge(fetched(10));
  budget.reserve();
  budget.charge_failure();
  const RunBudget::Counters counters = budget.counters();
  EXPECT_EQ(counters.calls, 1);
  EXPECT_EQ(counters.failed_calls, 2);
  EXPECT_EQ(counters.in_flight, 0);
  EXPECT_TRUE(budget.exhausted());
  EXPECT_EQ(message_of<DecisionBudgetExceeded>([&] { budget.reserve(); }),
            "decision budget exhausted: {'calls': 1, 'cache_hits': 0, 'input_tokens': 10, 'cost_usd': 0.0, "
            "'max_calls': 3, 'max_tokens': 1000000, 'failed_calls': 2}");
}

TEST(RunBudgetTest, FailuresInARowStopTheRunAndASuccessEndsTheRow) {
  RunBudget budget(100, 1000000);
  // Stops one failure short of the limit for a row. With that limit at 3, as the refusal text
  // below shows, this makes two failures.
  for (int i = 0; i < kDecisionMaxFailuresInARow - 1; ++i) {
    budget.reserve();
    budget.charge_failure();
  }
  budget.reserve();
  // The success sets the row back to 0. The total of failed calls is kept, which is why the
  // refusal below reports five: these two and the three that follow.
  budget.charge(fetched(1));
  EXPECT_EQ(budget.counters().failures_in_row, 0);
  EXPECT_FALSE(budget.exhausted());

  // Two more under way when the last of the row fails: they may finish, but nothing new starts, and
  // a success among them does not reopen the run.
  for (int i = 0; i < kDecisionMaxFailuresInARow + 2; ++i) budget.reserve();
  // Three of the five calls under way fail, which completes the row and closes the budget while
  // two are still unsettled.
  for (int i = 0; i < kDecisionMaxFailuresInARow; ++i) budget.charge_failure();
  EXPECT_TRUE(budget.exhausted());
  const std::string refusal = message_of<DecisionBudgetExceeded>([&] { budget.reserve(); });
  EXPECT_EQ(refusal,
            "decision endpoint failed 3 times in a row, no more calls this run: {'calls': 1, "
            "'cache_hits': 0, 'input_tokens': 1, 'cost_usd': 0.0, 'max_calls': 100, "
            "'max_tokens': 1000000, 'failed_calls': 5}");
  // One of those two ends well and the other fails. Resetting the row on a success would reopen
  // the budget here, so the stop has to be remembered apart from the row count.
  budget.charge(fetched(1));
  budget.charge_failure();
  EXPECT_THROW(budget.reserve(), DecisionBudgetExceeded);
  const RunBudget::Counters counters = budget.counters();
  EXPECT_EQ(counters.calls, 2);
  EXPECT_EQ(counters.failed_calls, 6);
  // All five reservations are settled, by three failures, one success and one more failure, so a
  // stopped budget still keeps correct books on late calls.
  EXPECT_EQ(counters.in_flight, 0);
  // Replays stay free and possible.
  budget.charge(replay());
  EXPECT_EQ(budget.counters().cache_hits, 1);
}

// Every thread asks until refused and every call fails: the limit holds although nothing completes,
// and a run of failures stops the threads after a handful, the calls under way at the stop included.
TEST(RunBudgetTest, FailedCallsAreBoundedAcrossThreads) {
  constexpr int kThreads = 16;
  struct Case {
    std::int64_t max_calls;
    // `least` and `most` bound the number of calls granted over all threads. They differ where the
    // number depends on how the threads interleave.
    int least;
    int most;
    std::string refusal;
  };
  // With a limit of 2 the calls run out before a row of three failures can form, so exactly two
  // are granted. With 1000 the row ends the run: at the third failure each of the other 15 threads
  // may hold one reserved call, so at most 3 + 15 = 18 are granted.
  const std::vector<Case> cases = {
      {2, 2, 2, "decision budget exhausted: "},
      {1000, kDecisionMaxFailuresInARow, kDecisionMaxFailuresInARow + kThreads - 1,
       "decision endpoint failed "},
  };
  for (const Case& c : cases) {
    RunBudget budget(c.max_calls, 1000000000);
    std::atomic<int> granted = 0;
    std::atomic<int> refused_otherwise = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        // The loop has no other way out than a refusal. It ends because failed calls keep their
        // slots, so the budget must close sooner or later.
        for (;;) {
          try {
            budget.reserve();
          } catch (const DecisionBudgetExceeded& error) {
            // A refusal for the wrong reason is counted here and checked after the threads have
            // joined. In each case all 16 threads must be turned away for the same reason.
            if (!std::string_view(error.what()).starts_with(c.refusal)) ++refused_otherwise;
            return;
          }
          ++granted;
          budget.charge_failure();
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_GE(granted, c.least) << c.max_calls;
    EXPECT_LE(granted, c.most) << c.max_calls;
    EXPECT_EQ(refused_otherwise, 0) << c.max_calls;
    // Each granted call was charged as a failure, so the two counts must agree; a smaller total
    // would mean an update lost between threads.
    EXPECT_EQ(budget.counters().failed_calls, granted.load()) << c.max_calls;
    EXPECT_EQ(budget.counters().in_flight, 0) << c.max_calls;
  }
}

// --- client: settings -------------------------------------------------------------------------------

TEST(DecisionClientTest, BaseUrlMustBeHttpOrHttps) {
  for (const std::string url : {"ftp://host/d", "HTTPS://host/d", "host/d", "Http://host"}) {
    DecisionConfig settings = configured(url);
    // The check is part of construction, so a bad address shows up when the client is built and
    // not at the first question.
    EXPECT_EQ(message_of<ValueError>([&] { DecisionClient client(settings); }),
              "decision.base_url must start with http:// or https://")
        << url;
  }
  // A client without an address can still be built. It reports itself as not configured, which
  // lets a program run with the feature switched off.
  const DecisionClient empty(configured(""));
  EXPECT_FALSE(empty.is_configured());
  EXPECT_NO_THROW(DecisionClient(configured("https://host/d")));
}

TEST(DecisionClientTest, ConfiguredNeedsAllFourSettings) {
  const std::string url = "https://host/d";
  EXPECT_TRUE(DecisionClient(configured(url)).is_configured());
  // Five copies of a complete configuration, each with one setting spoilt below, so a failing
  // index points to the setting that was not checked.
  std::vector<DecisionConfig> lacking(5, configured(url));
  lacking[0].enabled = false;
  lacking[1].base_url = "";
  lacking[2].model = "";
  lacking[3].api_key = std::nullopt;
  lacking[4].api_key = "";
  for (std::size_t i = 0; i < lacking.size(); ++i) {
    // The feature's own switch is on, so a false answer can only come from the setting that is
    // lacking.
    lacking[i].search_rerank = true;
    const DecisionClient client(lacking[i]);
    EXPECT_FALSE(client.is_configured()) << i;
    EXPECT_FALSE(client.feature_enabled("search_rerank")) << i;
  }
}

TEST(DecisionClientTest, FeaturesFollowTheirOwnSwitch) {
  DecisionConfig settings = configured("https://host/d");
  settings.resolve_edges = true;
  const DecisionClient client(settings);
  EXPECT_TRUE(client.feature_enabled("resolve_edges"));
  // The list mixes other switches that are off with names that belong to no setting. An unknown
  // name gives false and does not throw.
  for (const std::string name :
       {"search_rerank", "ask_filter", "lint_pairs", "send_source", "no_such_field", ""}) {
    EXPECT_FALSE(client.feature_enabled(name)) << name;
  }
  EXPECT_TRUE(client.feature_enabled("max_retries"));  // a non-zero number is true
  EXPECT_EQ(client.model(), kModel);
  EXPECT_EQ(client.config(), settings);
}

TEST(DecisionClientTest, NewBudgetsComeFromTheSettings) {
  DecisionConfig settings = configured("https://host/d");
  settings.max_calls_per_run = 7;
  settings.max_tokens_per_run = 900;
  const DecisionClient client(settings);
  // Charging the first budget shows that each call of new_budget() starts its own counters: the
  // second one still stands at 0 calls with the same limits.
  RunBudget first = client.new_budget();
  first.charge(fetched(1));
  const RunBudget second = client.new_budget();
  EXPECT_EQ(second.counters().max_calls, 7);
  EXPECT_EQ(second.counters().max_tokens, 900);
  EXPECT_EQ(second.counters().calls, 0);
}

TEST(DecisionClientTest, TheFactoryCopiesTheSectionAndTakesTheKeyFromTheEnvironment) {
  {
    // Takes the variable away for this block, so a key set in the environment of the person
    // running the tests cannot disturb the comparison with the defaults.
    ScopedEnv key("HALVET_DECISION_API_KEY", std::nullopt);
    const DecisionClient client = build_decision_client_from_config(config::Config{});
    // The record defaults and the configuration section's defaults are the same.
    EXPECT_EQ(client.config(), DecisionConfig{});
    EXPECT_FALSE(client.is_configured());
  }
  config::Config loaded;
  loaded.decision.set("enabled", true);
  loaded.decision.set("timeout_s", 4.5);
  loaded.decision.set("max_retries", 5);
  loaded.decision.set("search_rerank", true);
  {
    ScopedEnv key("HALVET_DECISION_API_KEY", "");
    EXPECT_FALSE(build_decision_client_from_config(loaded).config().api_key.has_value());
  }
  // Stays in force to the end of the test, so the client built last, with the bad address, has a
  // key as well and is refused for its address.
  ScopedEnv key("HALVET_DECISION_API_KEY", kKey);
  const DecisionClient client = build_decision_client_from_config(loaded);
  EXPECT_EQ(client.config().api_key, kKey);
  EXPECT_EQ(client.config().timeout_s, 4.5);
  EXPECT_EQ(client.config().max_retries, 5);
  EXPECT_TRUE(client.feature_enabled("search_rerank"));
  EXPECT_EQ(client.model(), std::string(config::kDefaultDecisionModel));

  // The factory adds no check of its own here: the error from building the client reaches its
  // caller.
  loaded.decision.set("base_url", "ftp://host/d");
  EXPECT_THROW(build_decision_client_from_config(loaded), ValueError);
}

// --- client: decide -----------------------------------------------------------------------------------

TEST(DecisionClientTest, AnUnconfiguredClientNeverReadsTheCache) {
  IndexCache index;
  auto counting = std::make_shared<CountingCache>(index.cache);
  DecisionConfig settings = configured("https://host/d");
  settings.api_key = std::nullopt;
  // Stores an entry under the very key that decide() would compute. A client that consulted the
  // cache too early would therefore find an answer and return it, and the test would notice.
  index.repo.put_decision(cache_key(kModel, state(), questions(), "1"), kModel,
                          json{{"relevant", {{"noul", 1}}}}, 1, 1, 0.1);
  const DecisionClient client(settings, counting);
  EXPECT_THAT(decision_error([&] { client.decide(state(), questions()); }),
              StartsWith("decision model is not configured (need decision.enabled, decision.base_url, "
                         "decision.model and the HALVET_DECISION_API_KEY environment variable)"));
  EXPECT_EQ(counting->reads, 0);
  // Not configured comes before the empty-questions check.
  EXPECT_THROW(client.decide(state(), json::object()), DecisionError);
}

TEST(DecisionClientTest, DecideNeedsQuestions) {
  const DecisionClient client(configured("https://host/d"));
  // Null, an empty object and an empty list all count as no questions at all.
  for (const json& none : {json(), json::object(), json::array()}) {
    EXPECT_EQ(message_of<ValueError>([&] { client.decide(state(), none); }),
              "decide() needs at least one question");
  }
  // A list with something in it is the wrong type and not an empty request, hence a different
  // exception.
  EXPECT_THROW(client.decide(state(), json::array({noul("x")})), TypeError);
}

TEST(DecisionClientTest, AFetchedAnswerIsPostedParsedChargedAndCached) {
  LoopbackServer server({ok()});
  IndexCache index;
  const DecisionClient client(configured(server.url("/v1/decide?tier=a")), index.cache);
  RunBudget budget = client.new_budget();
  const DecisionResult result =
      client.decide(state(), questions(), {.question_version = "t-1", .budget = &budget});

  EXPECT_FALSE(result.cached());
  EXPECT_EQ(result.model(), "jev-served");
  EXPECT_EQ(result.noul("relevant"), 0.8);
  EXPECT_EQ(result.choice("best").choice, "b");
  EXPECT_EQ(result.input_tokens(), 1200);
  // The reply names no cost, so the client derives it from the input tokens and the price per
  // million.
  EXPECT_DOUBLE_EQ(result.cost(), 1200 / 1000000.0 * PRICE_PER_MTOK_INPUT);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/decide");  // the address is used as it is
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + kKey);
  // The body keeps the order of insertion, puts a space after each comma and colon, and sends the
  // accented letter as the two bytes C3 A9. The text hashed for the cache key differs: it is
  // sorted and has no white space.
  EXPECT_EQ(requests[0].body,
            "{\"model\": \"jev-test\", \"state\": {\"query\": \"caf\xc3\xa9 parser\", \"candidates\": "
            "[\"a\", \"b\"]}, "
            "\"questions\": {\"relevant\": {\"type\": \"noul\", \"instructions\": \"The symbol answers the "
            "query.\"}, "
            "\"best\": {\"type\": \"choice\", \"instructions\": \"Which symbol fits best?\", "
            "\"criteria\": {\"a\": \"first\", \"b\": null}}}}");

  const RunBudget::Counters counters = budget.counters();
  EXPECT_EQ(counters.calls, 1);
  EXPECT_EQ(counters.in_flight, 0);
  EXPECT_EQ(counters.input_tokens, 1200);

  // The entry is filed under the configured model while it records the served one. A later lookup
  // knows just the configured name, so a key made from the served name would not be found again.
  const auto stored = index.repo.get_decision(cache_key(kModel, state(), questions(), "t-1"));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ((*stored)["model"], "jev-served");
  EXPECT_EQ((*stored)["answers"], answer_body()["answers"]);
}

TEST(DecisionClientTest, ASecondAskIsReplayedFromTheIndexWithoutNetwork) {
  LoopbackServer server({ok()});
  IndexCache index;
  const DecisionClient client(configured(server.url()), index.cache);
  const DecisionResult first = client.decide(state(), questions(), {.question_version = "t-1"});

  // This budget refuses any fetch, so the second ask can succeed only if the cache is consulted
  // before a slot is reserved.
  RunBudget spent(0, 0);
  const DecisionResult again =
      client.decide(state(), questions(), {.question_version = "t-1", .budget = &spent});
  EXPECT_TRUE(again.cached());
  EXPECT_EQ(again.answers(), first.answers());
  EXPECT_EQ(again.model(), first.model());
  // The result carries the usage of the first fetch, for information. The budget below counts a
  // hit and no call, so nothing is paid twice.
  EXPECT_EQ(again.input_tokens(), first.input_tokens());
  EXPECT_EQ(again.output_tokens(), 9);
  EXPECT_DOUBLE_EQ(again.cost(), first.cost());
  EXPECT_EQ(again.choice("best").probability("b"), first.choice("best").probability("b"));
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(spent.counters().cache_hits, 1);
  EXPECT_EQ(spent.counters().calls, 0);

  // Another client of the same model over the same index, at another address, replays too.
  const DecisionClient elsewhere(configured("http://127.0.0.1:" + std::to_string(closed_port()) + "/d"),
                                 index.cache);
  EXPECT_TRUE(elsewhere.decide(state(), questions(), {.question_version = "t-1"}).cached());
}

TEST(DecisionClientTest, AnotherVersionOrModelMissesTheCache) {
  LoopbackServer server({ok()});
  IndexCache index;
  const DecisionClient client(configured(server.url()), index.cache);
  client.decide(state(), questions(), {.question_version = "t-1"});
  EXPECT_FALSE(client.decide(state(), questions(), {.question_version = "t-2"}).cached());
  DecisionConfig other_model = configured(server.url());
  other_model.model = "jev-other";
  EXPECT_FALSE(DecisionClient(other_model, index.cache)
                   .decide(state(), questions(), {.question_version = "t-1"})
                   .cached());
  EXPECT_EQ(server.requests().size(), 3u);
  // The three keys live side by side; a new question version does not replace the entry of the old
  // one.
  EXPECT_EQ(index.rows(), 3);
}

TEST(DecisionClientTest, AStoredEntryWithoutModelReplaysUnderTheConfiguredOne) {
  IndexCache index;
  // The key is computed with version "1", the default that decide() uses when it is given no
  // options, as happens below.
  index.repo.put_decision(cache_key(kModel, state(), questions(), "1"), "", json::object(), 3, 4, 0.5);
  const DecisionClient client(configured("http://127.0.0.1:" + std::to_string(closed_port()) + "/d"),
                              index.cache);
  const DecisionResult result = client.decide(state(), questions());
  EXPECT_TRUE(result.cached());
  EXPECT_EQ(result.model(), kModel);
  EXPECT_EQ(result.input_tokens(), 3);
  // The stored entry has no answers, so the accessor gives its neutral value even though the
  // lookup was a hit.
  EXPECT_EQ(result.noul("relevant"), 0.5);
}

TEST(DecisionClientTest, TransientStatusesAreRetriedThenGivenUp) {
  // The server is given one reply and repeats it for later requests, so each attempt meets the
  // same status.
  LoopbackServer server({status(503)});
  IndexCache index;
  LogCapture logs(kLogger);
  SleepLog sleeps;
  const DecisionClient client(configured(server.url()), index.cache, sleeps.sleeper());
  RunBudget budget = client.new_budget();
  EXPECT_EQ(decision_error([&] { client.decide(state(), questions(), {.budget = &budget}); }),
            "decision call failed after 3 attempts: HTTP 503");
  EXPECT_EQ(server.requests().size(), 3u);
  // The pauses double, starting at one second. There are two for three attempts, because nothing
  // is waited for after the last one.
  EXPECT_EQ(*sleeps.delays, (std::vector<double>{1.0, 2.0}));
  // A warning announces a retry. The final failure is thrown and not logged, so three attempts
  // leave two lines.
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "WARNING - decision call failed (attempt 1/3): HTTP 503; retrying in 1.0s",
                              "WARNING - decision call failed (attempt 2/3): HTTP 503; retrying in 2.0s"}));
  EXPECT_EQ(budget.counters().in_flight, 0);
  EXPECT_EQ(budget.counters().calls, 0);
  // The three attempts belong to one decide() and share one slot, so they count as a single failed
  // call.
  EXPECT_EQ(budget.counters().failed_calls, 1);
  EXPECT_EQ(index.rows(), 0);
}

TEST(DecisionClientTest, ARetryThatSucceedsIsChargedAndCached) {
  // The replies are served in order: the first attempt gets the 503, the second the answer.
  LoopbackServer server({status(503), ok()});
  IndexCache index;
  LogCapture logs(kLogger);
  SleepLog sleeps;
  const DecisionClient client(configured(server.url()), index.cache, sleeps.sleeper());
  RunBudget budget = client.new_budget();
  EXPECT_EQ(client.decide(state(), questions(), {.budget = &budget}).noul("relevant"), 0.8);
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(*sleeps.delays, (std::vector<double>{1.0}));
  EXPECT_EQ(logs.entries().size(), 1u);
  // The failed first attempt leaves no trace in the budget; the ask as a whole counts as one
  // completed call.
  EXPECT_EQ(budget.counters().calls, 1);
  EXPECT_EQ(index.rows(), 1);
}

TEST(DecisionClientTest, WhichStatusesAreRetried) {
  for (const int code : {408, 409, 429, 500, 502, 503, 504, 529}) {
    LoopbackServer server({status(code)});
    SleepLog sleeps;
    DecisionConfig settings = configured(server.url());
    // One retry is enough to tell a retried status, with two requests, from one that fails at
    // once, with one.
    settings.max_retries = 1;
    EXPECT_EQ(decision_error(
                  [&] { DecisionClient(settings, nullptr, sleeps.sleeper()).decide(state(), questions()); }),
              "decision call failed after 2 attempts: HTTP " + std::to_string(code));
    EXPECT_EQ(server.requests().size(), 2u) << code;
  }
}

TEST(DecisionClientTest, OtherStatusesFailAtOnceWithTheStartOfTheirBody) {
  struct Case {
    int code;
    std::string body;
    std::string message;
  };
  // The message quotes the start of the body after three treatments: the key is replaced by ***, a
  // byte that is not UTF-8 becomes the replacement character EF BF BD, and the text is cut by
  // characters, 700 to 500. A redirect such as 302 is reported like an error status.
  const std::vector<Case> cases = {
      {400, R"({"error": "bad state"})", R"(decision HTTP 400: {"error": "bad state"})"},
      {401, "key " + kKey + " is revoked", "decision HTTP 401: key *** is revoked"},
      {404, "", "decision HTTP 404: "},
      {501, "not here", "decision HTTP 501: not here"},
      {422, repeat("\u00e9", 700), "decision HTTP 422: " + repeat("\u00e9", 500)},
      {403, "bad \xff byte", "decision HTTP 403: bad \xef\xbf\xbd byte"},
      {302, "", "decision HTTP 302: "},
  };
  for (const Case& c : cases) {
    LoopbackServer server({status(c.code, c.body)});
    IndexCache index;
    SleepLog sleeps;
    const DecisionClient client(configured(server.url()), index.cache, sleeps.sleeper());
    RunBudget budget = client.new_budget();
    EXPECT_EQ(decision_error([&] { client.decide(state(), questions(), {.budget = &budget}); }), c.message);
    EXPECT_EQ(server.requests().size(), 1u) << c.code;
    EXPECT_TRUE(sleeps.delays->empty());
    EXPECT_EQ(budget.counters().in_flight, 0);
    // The endpoint was asked and replied, so the call keeps its slot although the status made it
    // useless.
    EXPECT_EQ(budget.counters().failed_calls, 1) << c.code;
    EXPECT_EQ(index.rows(), 0);
  }
}

TEST(DecisionClientTest, NoRetriesMeansOneAttempt) {
  LoopbackServer server({status(503)});
  LogCapture logs(kLogger);
  SleepLog sleeps;
  DecisionConfig settings = configured(server.url());
  settings.max_retries = 0;
  EXPECT_EQ(decision_error(
                [&] { DecisionClient(settings, nullptr, sleeps.sleeper()).decide(state(), questions()); }),
            "decision call failed after 1 attempts: HTTP 503");
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(sleeps.delays->empty());
  // With no retry to announce there is nothing to log; the exception carries the status.
  EXPECT_TRUE(logs.entries().empty());
}

TEST(DecisionClientTest, RetryCountsAndPausesAreBounded) {
  struct Case {
    std::int64_t max_retries;
    std::size_t requests;
    std::vector<double> pauses;
  };
  // A negative count works like 0 and leaves one attempt. Large counts are held at ten retries, so
  // 11 requests go out with ten pauses between them. The pauses double up to 32, and the next, 64,
  // is held at 60. The largest 64-bit value shows why the count must be limited before the first
  // attempt is added to it: adding 1 to that value would overflow.
  const std::vector<Case> cases = {
      {-3, 1, {}},
      {std::numeric_limits<std::int64_t>::min(), 1, {}},
      {1000, 11, {1, 2, 4, 8, 16, 32, 60, 60, 60, 60}},
      {std::numeric_limits<std::int64_t>::max(), 11, {1, 2, 4, 8, 16, 32, 60, 60, 60, 60}},
  };
  for (const Case& c : cases) {
    LoopbackServer server({status(503)});
    LogCapture logs(kLogger);
    SleepLog sleeps;
    DecisionConfig settings = configured(server.url());
    settings.max_retries = c.max_retries;
    EXPECT_EQ(decision_error(
                  [&] { DecisionClient(settings, nullptr, sleeps.sleeper()).decide(state(), questions()); }),
              "decision call failed after " + std::to_string(c.requests) + " attempts: HTTP 503");
    EXPECT_EQ(server.requests().size(), c.requests) << c.max_retries;
    EXPECT_EQ(*sleeps.delays, c.pauses) << c.max_retries;
  }
}

TEST(DecisionClientTest, ARefusedConnectionIsRetriedAsANetworkError) {
  SleepLog sleeps;
  const DecisionClient client(configured("http://127.0.0.1:" + std::to_string(closed_port()) + "/d"), nullptr,
                              sleeps.sleeper());
  const std::string message = decision_error([&] { client.decide(state(), questions()); });
  EXPECT_THAT(message, StartsWith("decision call failed after 3 attempts: network error: "));
  // The wording of a network error differs between systems, so the test merely asks that some
  // detail follows the fixed part.
  EXPECT_GT(message.size(), std::string("decision call failed after 3 attempts: network error: ").size());
  EXPECT_EQ(*sleeps.delays, (std::vector<double>{1.0, 2.0}));
}

TEST(DecisionClientTest, ATimeOutIsRetriedAsANetworkError) {
  // The first request is left without a reply and the second is answered, so the test passes only
  // if a time-out leads to another attempt.
  LoopbackServer server({Reply{.stall = true}, ok()});
  SleepLog sleeps;
  DecisionConfig settings = configured(server.url());
  settings.timeout_s = 0.2;
  const DecisionResult result =
      DecisionClient(settings, nullptr, sleeps.sleeper()).decide(state(), questions());
  EXPECT_EQ(result.noul("relevant"), 0.8);
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(*sleeps.delays, (std::vector<double>{1.0}));
}

TEST(DecisionClientTest, AZeroTimeOutStillEndsAStalledCall) {
  LoopbackServer server({Reply{.stall = true}});
  DecisionConfig settings = configured(server.url());
  // Zero must not be taken to mean no limit at all; with a server that stalls, the call would then
  // hang.
  settings.timeout_s = 0.0;
  settings.max_retries = 0;
  EXPECT_THAT(decision_error([&] { DecisionClient(settings).decide(state(), questions()); }),
              StartsWith("decision call failed after 1 attempts: network error: "));
}

TEST(DecisionClientTest, UnusableAnswersFailAtOnce) {
  struct Case {
    std::string what;
    std::function<std::unique_ptr<LoopbackServer>()> http;  // or a raw reply below
    // Each case sets just one of `http` and `raw`, and the loop starts the kind of server that
    // goes with it.
    std::optional<std::string> raw;
    std::string message_start;
  };
  // Returns a function and not a running server, so a server starts when its case is reached and
  // not while the table is built. The reply is captured by value because the parameter is gone by
  // then.
  const auto serve = [](Reply reply) {
    return [reply] { return std::make_unique<LoopbackServer>(std::vector<Reply>{reply}); };
  };
  // The oversized bodies are one byte over the limit. The first declares its length and could be
  // refused on that alone; the chunked one declares none, so the bytes must be counted while they
  // are read. A reply that breaks off or is not HTTP is reported as unreadable, apart from the
  // network errors that are retried.
  const std::vector<Case> cases = {
      {"not json", serve({200, "not json"}), std::nullopt, "decision response is not valid JSON: "},
      {"not utf-8", serve({200, "{\"a\": \"\xff\"}"}), std::nullopt, "decision response is not valid UTF-8"},
      {"an array", serve({200, "[1]"}), std::nullopt, "decision response is not a JSON object"},
      {"an error", serve(ok(json{{"error", {{"message", "quota"}}}})), std::nullopt,
       "decision API error: quota"},
      {"no answers", serve(ok(json{{"answers", json::array()}})), std::nullopt,
       "decision response has no answers"},
      {"empty", serve({204, ""}), std::nullopt, "decision response is not valid JSON: "},
      {"broken off", serve({.status = 200, .body = "{\"answers\":", .break_off = true}), std::nullopt,
       "decision response could not be read: "},
      {"oversize, declared", serve({200, std::string(kDecisionMaxResponseBytes + 1, ' ')}), std::nullopt,
       "decision response is larger than 16 MiB"},
      {"oversize, chunked",
       serve({.status = 200, .body = std::string(kDecisionMaxResponseBytes + 1, ' '), .chunked = true}),
       std::nullopt, "decision response is larger than 16 MiB"},
      {"hang-up", nullptr, "", "decision response could not be read: "},
      {"not http", nullptr, "220 smtp.example ready\r\n\r\n", "decision response could not be read: "},
  };
  for (const Case& c : cases) {
    std::unique_ptr<LoopbackServer> http = c.http ? c.http() : nullptr;
    std::unique_ptr<RawReplyServer> raw = c.raw ? std::make_unique<RawReplyServer>(*c.raw) : nullptr;
    IndexCache index;
    SleepLog sleeps;
    const DecisionClient client(configured(http ? http->url() : raw->url()), index.cache, sleeps.sleeper());
    RunBudget budget = client.new_budget();
    EXPECT_THAT(decision_error([&] { client.decide(state(), questions(), {.budget = &budget}); }),
                StartsWith(c.message_start))
        << c.what;
    // One request or connection means no retry: asking again is kept for a refused connection, a
    // time-out and the transient statuses, not for a reply that cannot be used.
    EXPECT_EQ(http ? static_cast<int>(http->requests().size()) : raw->connections(), 1) << c.what;
    EXPECT_TRUE(sleeps.delays->empty()) << c.what;
    EXPECT_EQ(budget.counters().in_flight, 0) << c.what;
    EXPECT_EQ(budget.counters().calls, 0) << c.what;
    EXPECT_EQ(budget.counters().failed_calls, 1) << c.what;
    EXPECT_EQ(index.rows(), 0) << c.what;
  }
}

TEST(DecisionClientTest, AKeyIsNeverSentInClearTextBeyondLoopback) {
  IndexCache index;
  // Building this client succeeds, since the scheme itself is allowed. The refusal comes when a
  // request is about to carry the key, so the test needs no network.
  const DecisionClient client(configured("http://decisions.example.com/v1"), index.cache);
  RunBudget budget = client.new_budget();
  const std::string message =
      decision_error([&] { client.decide(state(), questions(), {.budget = &budget}); });
  EXPECT_THAT(message,
              StartsWith("decision request refused: refusing to send an API key over plain http://"));
  EXPECT_THAT(message, Not(HasSubstr(kKey)));
  EXPECT_EQ(budget.counters().in_flight, 0);
  EXPECT_EQ(budget.counters().calls, 0);
  // The request was refused before it was sent, so it counts neither as a call nor as a failure,
  // and the slot is free again.
  EXPECT_EQ(budget.counters().failed_calls, 0);
}

// A call the client refuses before sending takes no slot; one that was sent and failed takes its
// slot for good, and after a run of them the budget refuses without a request.
TEST(DecisionClientTest, OnlyCallsThatWereSentSpendTheBudget) {
  LoopbackServer server({status(500)});
  SleepLog sleeps;
  DecisionConfig settings = configured(server.url());
  settings.max_retries = 1;
  const DecisionClient client(settings, nullptr, sleeps.sleeper());
  // Copies of the working settings, each changed in one point, so that the refusals below come
  // from the missing key and the remote address alone.
  DecisionConfig unconfigured = settings;
  unconfigured.api_key.reset();
  DecisionConfig remote = settings;
  remote.base_url = "http://decisions.example.com/v1";
  RunBudget budget(100, 1000000);

  EXPECT_THROW(DecisionClient(unconfigured).decide(state(), questions(), {.budget = &budget}), DecisionError);
  EXPECT_THROW(client.decide(state(), json::object(), {.budget = &budget}), ValueError);
  EXPECT_THROW(DecisionClient(remote).decide(state(), questions(), {.budget = &budget}), DecisionError);
  json too_deep = json::array();
  // Wraps the value 1200 times, to a depth of 1201. json::array() is spelled out because bare
  // braces around a single json value may be taken as a copy of it and add no level.
  for (int level = 0; level < 1200; ++level) too_deep = json::array({too_deep});
  EXPECT_THROW(client.decide(too_deep, questions(), {.budget = &budget}), ValueError);
  // After four refusals of different kinds the budget equals a fresh one. A reservation made
  // before such a check and not released would in time use up the calls with nothing sent.
  EXPECT_EQ(budget.summary(), RunBudget(100, 1000000).summary());
  EXPECT_TRUE(server.requests().empty());

  for (int call = 0; call < kDecisionMaxFailuresInARow; ++call) {
    EXPECT_THAT(decision_error([&] {
                  client.decide(json{{"n", call}}, questions(), {.budget = &budget});
                }),
                StartsWith("decision call failed after 2 attempts: HTTP 500"));
  }
  // Three failed calls of two attempts each make six requests. The count must still be six after
  // the next ask, which the budget refuses before anything is sent.
  EXPECT_EQ(server.requests().size(), 2u * kDecisionMaxFailuresInARow);
  EXPECT_THAT(message_of<DecisionBudgetExceeded>([&] {
                client.decide(json{{"n", "next"}}, questions(), {.budget = &budget});
              }),
              StartsWith("decision endpoint failed 3 times in a row, no more calls this run: "));
  EXPECT_EQ(server.requests().size(), 2u * kDecisionMaxFailuresInARow);
  EXPECT_EQ(budget.counters().failed_calls, kDecisionMaxFailuresInARow);
  EXPECT_EQ(budget.counters().in_flight, 0);
}

// --- client: the key in what the endpoint sends back ------------------------------------------------

// True when `text` holds the key or the start of it, as a cut through the key would leave it.
bool shows_key(const std::string& text) {
  return text.find(kKey.substr(0, 5)) != std::string::npos;
}

// The key placed where a cut after `cut` characters keeps its first five.
std::string straddling(std::size_t cut) {
  // With a cut of 500 this gives 495 fillers and then the key, whose first five characters take
  // places 496 to 500. `cut` must be at least 5, because the subtraction is unsigned and would
  // wrap round.
  return std::string(cut - 5, 'x') + kKey;
}

TEST(DecisionClientTest, NoFailureClassShowsTheKeyInItsMessageOrTheLog) {
  struct Case {
    std::string what;
    std::optional<Reply> reply;      // from the loopback server
    std::optional<std::string> raw;  // or these bytes from a raw one
    // Compared as a prefix, because some messages go on with text from the HTTP layer that is not
    // spelled out here.
    std::string message;
  };
  // The cases that are cut fix an order: the key has to be masked before the text is shortened.
  // The other way round, the cut at 500 would leave five characters of the key, which no longer
  // match the whole key and would stay. Masked first, the text is 495 fillers and ***, 498
  // characters, and needs no cut.
  const std::vector<Case> cases = {
      {"error in a 200 body",
       ok(json{{"error", {{"message", "quota exceeded for Bearer " + kKey}}}}),
       {},
       "decision API error: quota exceeded for Bearer ***"},
      {"error in a 200 body, cut",
       ok(json{{"error", {{"message", straddling(500)}}}}),
       {},
       "decision API error: " + std::string(495, 'x')},
      {"error that is a list", ok(json{{"error", {kKey, 2}}}), {}, "decision API error: ['***', 2]"},
      {"200 body that is no JSON",
       Reply{200, "denied: Bearer " + kKey},
       {},
       "decision response is not valid JSON: Expecting value: line 1 column 1 (char 0)"},
      {"200 JSON of the wrong shape",
       ok(json{{kKey, {{"answers", 1}}}, {"answers", kKey}}),
       {},
       "decision response has no answers"},
      {"200 body broken off",
       Reply{.status = 200, .body = "{\"answers\": \"" + kKey, .break_off = true},
       {},
       "decision response could not be read: "},
      {"4xx", status(401, "revoked: Bearer " + kKey), {}, "decision HTTP 401: revoked: Bearer ***"},
      {"4xx, cut", status(403, straddling(500)), {}, "decision HTTP 403: " + std::string(495, 'x')},
      {"4xx with the key in the reason and a header",
       {},
       "HTTP/1.1 401 Key " + kKey + " revoked\r\nWWW-Authenticate: Bearer error=\"" + kKey +
           "\"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       "decision HTTP 401: "},
      {"5xx after retries",
       status(503, "upstream saw Bearer " + kKey),
       {},
       "decision call failed after 3 attempts: HTTP 503"},
  };
  for (const Case& c : cases) {
    // Names the case in each failure message of this pass, so the checks below need not repeat it.
    SCOPED_TRACE(c.what);
    std::unique_ptr<LoopbackServer> http =
        c.reply ? std::make_unique<LoopbackServer>(std::vector<Reply>{*c.reply}) : nullptr;
    // Needed for the case that puts the key into the status line and a header, which takes a reply
    // written out byte by byte.
    std::unique_ptr<RawReplyServer> raw = c.raw ? std::make_unique<RawReplyServer>(*c.raw) : nullptr;
    LogCapture logs(kLogger);
    SleepLog sleeps;
    const DecisionClient client(configured(http ? http->url() : raw->url()), nullptr, sleeps.sleeper());
    RunBudget budget = client.new_budget();

    const std::string message =
        decision_error([&] { client.decide(state(), questions(), {.budget = &budget}); });

    EXPECT_THAT(message, StartsWith(c.message));
    EXPECT_FALSE(shows_key(message)) << message;
    // The retry warnings go through here as well, so a status body that repeats the key must not
    // reach the log.
    for (const std::string& line : logs.lines()) EXPECT_FALSE(shows_key(line)) << line;
    EXPECT_FALSE(shows_key(utils::pyjson::repr(budget.summary())));
  }
}

TEST(DecisionClientTest, AnAnswerThatRepeatsTheKeyLeavesWithoutIt) {
  json body = answer_body();
  // The key is placed once inside a longer text and once as a whole value, and both places must be
  // masked.
  body["model"] = "served for " + kKey;
  body["answers"]["best"]["choice"] = kKey;
  LoopbackServer server({ok(body)});
  IndexCache index;
  const DecisionClient client(configured(server.url()), index.cache);

  const DecisionResult result = client.decide(state(), questions());

  // Masking has to happen before the result is stored, or the key would be written to the index
  // file and come back with each replay.
  EXPECT_EQ(result.model(), "served for ***");
  EXPECT_EQ(result.choice("best").choice, "***");
  EXPECT_FALSE(shows_key(result.answers().dump()));
  // What the cache keeps is what was handed on.
  EXPECT_EQ(client.decide(state(), questions()).model(), "served for ***");
}

TEST(DecisionClientTest, ASpentBudgetStopsMissesButNotHits) {
  LoopbackServer server({ok()});
  IndexCache index;
  const DecisionClient client(configured(server.url()), index.cache);
  RunBudget budget(1, 1000000);
  client.decide(state(), questions(), {.budget = &budget});
  // A different state gives a different key, so this ask misses the cache and needs a slot that
  // the first call has already used.
  const json other_state{{"query", "another"}};
  EXPECT_THAT(message_of<DecisionBudgetExceeded>(
                  [&] { client.decide(other_state, questions(), {.budget = &budget}); }),
              StartsWith("decision budget exhausted: {'calls': 1, 'cache_hits': 0, 'input_tokens': 1200, "));
  EXPECT_EQ(server.requests().size(), 1u);
  // The same spent budget still lets a hit through, because the lookup comes before the
  // reservation.
  EXPECT_TRUE(client.decide(state(), questions(), {.budget = &budget}).cached());
  EXPECT_EQ(budget.counters().cache_hits, 1);
}

TEST(DecisionClientTest, ThreadsSharingABudgetSendNoMoreThanItsCalls) {
  LoopbackServer server({ok()});
  // No cache is given, so each ask needs a slot and none can be served by a replay.
  const DecisionClient client(configured(server.url()));
  RunBudget budget(3, 1000000000);
  std::atomic<int> refused = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      try {
        client.decide(json{{"n", t}}, questions(), {.budget = &budget});
      } catch (const DecisionBudgetExceeded&) {
        ++refused;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Eight asks against a limit of 3 leave five refused, whatever the timing, since a completed
  // call keeps its slot.
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(refused, 5);
  EXPECT_EQ(budget.counters().calls, 3);
}

TEST(DecisionClientTest, AnUnreadableCacheIsAMissWithAWarning) {
  LoopbackServer server({ok()});
  IndexCache index;
  // Without the table both the lookup and the later store fail. The ask must get through both,
  // with one warning for each.
  testing_database(index.repo).execute("DROP TABLE decision_cache");
  LogCapture logs(kLogger);
  const DecisionClient client(configured(server.url()), index.cache);
  RunBudget budget = client.new_budget();
  const DecisionResult result = client.decide(state(), questions(), {.budget = &budget});
  EXPECT_FALSE(result.cached());
  EXPECT_EQ(result.noul("relevant"), 0.8);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(budget.counters().calls, 1);
  const auto lines = logs.lines();
  // Stops the test here if the number is wrong, because the lines below are read by index.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], StartsWith("WARNING - decision cache read failed: "));
  EXPECT_THAT(lines[0], HasSubstr("decision_cache"));
  EXPECT_THAT(lines[1], StartsWith("WARNING - decision cache write failed: "));
}

TEST(DecisionClientTest, ACacheThatRefusesWritesStillAnswers) {
  LoopbackServer server({ok()});
  IndexCache index;
  // The trigger stops inserts and leaves reads alone, so the lookup is an ordinary miss and just
  // the store fails. Its text comes back at the end of the warning.
  testing_database(index.repo)
      .execute(
          "CREATE TRIGGER refuse_decisions BEFORE INSERT ON decision_cache BEGIN SELECT RAISE(ABORT, 'cache "
          "is "
          "read-only'); "
          "END");
  LogCapture logs(kLogger);
  const DecisionClient client(configured(server.url()), index.cache);
  RunBudget budget = client.new_budget();
  EXPECT_EQ(client.decide(state(), questions(), {.budget = &budget}).noul("relevant"), 0.8);
  // The answer was fetched and is returned, so it is charged even though it could not be kept; the
  // next ask would have to fetch it again.
  EXPECT_EQ(budget.counters().calls, 1);
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{"WARNING - decision cache write failed: cache is read-only"}));
  EXPECT_EQ(index.rows(), 0);
}

}  // namespace
}  // namespace halvet_mordane::engines
