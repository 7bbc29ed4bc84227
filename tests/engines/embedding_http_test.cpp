/*
 * Tests the embedding engine's HTTP path from the bottom up: a single JSON POST, the choice of
 * which errors count as transient, the retry loop built on both, and the two backends that turn
 * texts into requests and replies into vectors. Replies are queued on a local server, and a lone
 * queued reply is given again to later requests, so one 503 can answer three attempts. LogCapture
 * and SleepLog are created before the call under test and read after it, to compare warnings and
 * delays with the requests the server received. A second thread through the tests is that the API
 * key stays out of error texts and logs.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "embedding_test_support.h"
#include "halvet_mordane/engines/embedding.h"
#include "halvet_mordane/utils/errors.h"
#include "support/loopback_server.h"

namespace {

using halvet_mordane::embedding_test::LogCapture;
using halvet_mordane::test_support::LoopbackServer;
using halvet_mordane::test_support::RawReplyServer;
using halvet_mordane::test_support::Reply;
using halvet_mordane::test_support::SleepLog;
using namespace halvet_mordane::engines;
using halvet_mordane::utils::ValueError;
using json = nlohmann::ordered_json;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
namespace jk = halvet_mordane::journalkit;

const std::string kKey = "sk-test-5e3cr3t";

// Runs `call` and returns the error it throws, of type E; fails the test when it throws none.
template <class E, class Call>
std::string error_text(Call&& call) {
  // The result of `call` is dropped, since just the error matters. An exception that is not an E
  // passes through this helper and fails the test that called it.
  try {
    call();
  } catch (const E& error) {
    // The text is copied into the returned string before the exception object is destroyed.
    return error.what();
  }
  // ADD_FAILURE is used because the fatal assertions return void and cannot stand in a function
  // that returns a string. It also matters for callers: the empty string returned next would
  // satisfy checks such as Not(HasSubstr(kKey)) on its own.
  ADD_FAILURE() << "no error of the expected type";
  return {};
}

// dump() with its defaults writes non-ASCII characters as raw UTF-8, so these bodies also exercise
// the client's UTF-8 decoding.
Reply ok(const json& body) {
  return {200, body.dump()};
}
Reply status(int code) {
  return {code, R"({"error": "status"})"};
}
// The third member makes the server hold back its answer, so the client's own timeout ends the
// request. Tests using this pass a timeout of 0.2 seconds to stay quick.
Reply stall() {
  return {200, "", true};
}

// --- one request -------------------------------------------------------------------------------

TEST(PostJsonTest, SendsJsonWithTheBearerKeyAndDecodesTheAnswer) {
  LoopbackServer server({ok({{"answer", "caf\u00e9 \u6f22"}, {"n", 3}})});
  const json payload = {{"texts", {"caf\u00e9"}}, {"z", 1}};
  const json result = _post_json(server.url(), payload, kKey, 5.0);
  EXPECT_EQ(result["answer"], "caf\u00e9 \u6f22");
  EXPECT_EQ(result["n"], 3);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/embed");
  EXPECT_EQ(requests[0].body, R"({"texts": ["caf\u00e9"], "z": 1})");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + kKey);
}

TEST(PostJsonTest, NoKeyMeansNoAuthorizationHeader) {
  LoopbackServer server({ok(json::object())});
  _post_json(server.url(), json::object(), std::nullopt, 5.0);
  // An empty key is treated like an absent one; otherwise the request would carry a bearer header
  // with nothing after the scheme.
  _post_json(server.url(), json::object(), std::string(), 5.0);
  for (const auto& request : server.requests()) EXPECT_FALSE(request.has_header("Authorization"));
}

TEST(PostJsonTest, AnyJsonValueIsReturned) {
  LoopbackServer server({{200, "[1, 2.5, null]"}});
  // The top level of a reply need not be an object. Checking for particular members is left to the
  // backends.
  EXPECT_EQ(_post_json(server.url(), json::object(), std::nullopt, 5.0), json::parse("[1, 2.5, null]"));
}

TEST(PostJsonTest, NonSuccessStatusesCarryTheirCode) {
  // Each code gets a fresh server, so the request count checked at the end of the loop body
  // belongs to that code alone.
  for (int code : {301, 400, 401, 404, 429, 500, 503}) {
    LoopbackServer server({status(code)});
    try {
      _post_json(server.url(), json::object(), std::nullopt, 5.0);
      // A non-fatal failure lets the remaining codes run, and the streamed code tells which one
      // went wrong.
      ADD_FAILURE() << code << " was taken for success";
    } catch (const HTTPStatusError& error) {
      EXPECT_EQ(error.status(), code);
      EXPECT_THAT(error.what(), StartsWith("HTTP Error " + std::to_string(code)));
    }
    EXPECT_EQ(server.requests().size(), 1u);  // a redirect is not followed
  }
}

TEST(PostJsonTest, BodiesThatAreNotUtf8OrNotJsonAreValueErrors) {
  // The byte 0xff cannot occur in UTF-8, and the JSON around it is otherwise well formed, so the
  // second body fails on its encoding alone. The third body is empty, which is not a JSON value
  // either.
  for (const std::string& body : {std::string("not json"), std::string("{\"a\": \"\xff\"}"), std::string()}) {
    LoopbackServer server({{200, body}});
    EXPECT_THROW(_post_json(server.url(), json::object(), std::nullopt, 5.0), ValueError) << body;
  }
  // 204 lies in the success range, so no status error is raised; the missing body then fails as
  // JSON.
  LoopbackServer no_content({{204, ""}});
  EXPECT_THROW(_post_json(no_content.url(), json::object(), std::nullopt, 5.0), ValueError);
}

TEST(PostJsonTest, AStalledAnswerIsATimeout) {
  LoopbackServer server({stall()});
  EXPECT_THROW(_post_json(server.url(), json::object(), std::nullopt, 0.2), RequestTimeoutError);
}

TEST(PostJsonTest, ARefusedConnectionIsATransportError) {
  // The port is kept outside the inner block because the server closes when that block ends.
  // Connecting to the port afterwards is refused, which gives a transport error without needing a
  // remote host.
  int port = 0;
  {
    LoopbackServer gone({ok(json::object())});
    port = gone.port();
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/embed";
  EXPECT_THROW(_post_json(url, json::object(), std::nullopt, 2.0), RequestTransportError);
}

// --- keys on the wire ----------------------------------------------------------------------------

TEST(PostJsonTest, AKeyIsNeverSentInClearTextBeyondLoopback) {
  // The hosts are a public name, a private network address, a name that merely begins with 127 and
  // a URL with a password in it. The third shows that matching the text "127." is not enough to
  // recognise loopback, and the last that the URL's credentials must not be echoed in the error.
  for (const std::string url : {"http://example.com/embed", "http://10.0.0.7:8080/v1",
                                "http://127.example.com/", "http://user:pw@example.org/x"}) {
    const std::string message = error_text<ValueError>([&] { _post_json(url, json::object(), kKey, 5.0); });
    EXPECT_THAT(message, HasSubstr("refusing to send an API key over plain http://"));
    EXPECT_THAT(message, Not(HasSubstr(kKey)));
    EXPECT_THAT(message, Not(HasSubstr("pw@")));
  }
  // Loopback hosts are fine over plain http.
  LoopbackServer server({ok(json::object())});
  const std::string port = std::to_string(server.port());
  for (const std::string host : {"127.0.0.1", "localhost", "127.1"}) {
    EXPECT_NO_THROW(_post_json("http://" + host + ":" + port + "/e", json::object(), kKey, 5.0)) << host;
  }
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST(PostJsonTest, AKeyWithControlCharactersIsRefusedWithoutShowingIt) {
  LoopbackServer server({ok(json::object())});
  // A line break inside the key would end the Authorization header and start a new one, so the key
  // must be refused before anything is sent. The empty request list below proves that order.
  const std::string key = "abc\r\nX-Injected: 1";
  const std::string message =
      error_text<ValueError>([&] { _post_json(server.url(), json::object(), key, 5.0); });
  EXPECT_THAT(message, Not(HasSubstr("abc")));
  EXPECT_TRUE(server.requests().empty());
}

// --- retries -------------------------------------------------------------------------------------

TEST(TransientErrorTest, StatusesTimeOutsAndTransportFailures) {
  // Transient means 429 or 500 to 599. The neighbours 499 and 600 are listed to pin both ends of
  // the range.
  const std::vector<std::pair<int, bool>> statuses = {{429, true},  {500, true},  {503, true},  {599, true},
                                                      {301, false}, {400, false}, {401, false}, {403, false},
                                                      {404, false}, {422, false}, {499, false}, {600, false}};
  for (const auto& [code, transient] : statuses) {
    EXPECT_EQ(_is_transient_error(HTTPStatusError(code, "x")), transient) << code;
  }
  EXPECT_TRUE(_is_transient_error(RequestTimeoutError("timed out")));
  EXPECT_TRUE(_is_transient_error(RequestTransportError("refused")));
  // A plain EmbeddingRequestError is not retried, unlike the timeout and transport errors above,
  // so the check must tell these types apart.
  EXPECT_FALSE(_is_transient_error(EmbeddingRequestError("reset while reading")));
  EXPECT_FALSE(_is_transient_error(ValueError("bad json")));
  EXPECT_FALSE(_is_transient_error(std::runtime_error("other")));
}

TEST(PostJsonRetryTest, TransientFailuresAreRetriedWithBackOff) {
  // Attempts one and two get a 503 and the third succeeds, which takes exactly two delays and two
  // warnings.
  LoopbackServer server({status(503), status(503), ok({{"done", true}})});
  LogCapture logs;
  SleepLog sleeps;
  const json result =
      _post_json_with_retry(server.url(), json::object(), kKey, 5.0, 3, 0.5, sleeps.sleeper());
  EXPECT_EQ(result["done"], true);
  EXPECT_EQ(server.requests().size(), 3u);
  // The delay starts at the base value and doubles: 0.5 after the first failure, 0.5 * 2 = 1.0
  // after the second. Both are exact in binary, so comparing doubles with == is sound.
  EXPECT_EQ(*sleeps.delays, (std::vector<double>{0.5, 1.0}));
  const auto warnings = logs.at(jk::Level::warning);
  ASSERT_EQ(warnings.size(), 2u);
  // The whole line is compared, which fixes the attempt counter, the delay with two decimals and
  // the error text at the end.
  EXPECT_EQ(warnings[0].message,
            "Transient embedding HTTP error (url=" + server.url() +
                ", attempt=1/3), retrying in 0.50s: HTTP Error 503: Service Unavailable");
  EXPECT_THAT(warnings[1].message, HasSubstr("attempt=2/3), retrying in 1.00s: HTTP Error 503"));
  EXPECT_THAT(logs.all_text(), Not(HasSubstr(kKey)));
}

TEST(PostJsonRetryTest, TheLastFailureIsRaisedWithoutSleeping) {
  LoopbackServer server({status(429)});
  LogCapture logs;
  SleepLog sleeps;
  try {
    _post_json_with_retry(server.url(), json::object(), std::nullopt, 5.0, 3, 0.25, sleeps.sleeper());
    FAIL() << "429 was taken for success";
  } catch (const HTTPStatusError& error) {
    EXPECT_EQ(error.status(), 429);
  }
  EXPECT_EQ(server.requests().size(), 3u);
  // Three attempts give two delays, 0.25 and 0.5. A third delay of 1.0 would mean the loop slept
  // after its last failure, with no attempt left to wait for.
  EXPECT_EQ(*sleeps.delays, (std::vector<double>{0.25, 0.5}));
}

TEST(PostJsonRetryTest, OneAttemptAtLeastAndNoRetryOfLastingFailures) {
  struct Case {
    Reply reply;
    int max_attempts;
  };
  // The first three cases have a transient status but a limit of 1, 0 or -2, which all come to one
  // attempt. The others allow three attempts but fail for good at once, the last because its 200
  // body is not JSON.
  const std::vector<Case> cases = {
      {status(503), 1}, {status(503), 0}, {status(503), -2}, {status(401), 3},     {status(403), 3},
      {status(400), 3}, {status(404), 3}, {status(499), 3},  {{200, "<html>"}, 3},
  };
  for (const Case& c : cases) {
    LoopbackServer server({c.reply});
    LogCapture logs;
    SleepLog sleeps;
    EXPECT_ANY_THROW(_post_json_with_retry(server.url(), json::object(), std::nullopt, 5.0, c.max_attempts,
                                           0.5, sleeps.sleeper()));
    EXPECT_EQ(server.requests().size(), 1u) << c.reply.status << " / " << c.max_attempts;
    EXPECT_TRUE(sleeps.delays->empty());
    // The retry loop logs just when it is about to try again. A final failure leaves it silent,
    // and the backends write the warning for that.
    EXPECT_TRUE(logs.lines().empty());
  }
  // The counterpart to the cases above: 599 is the top of the transient range, so the same call
  // makes a second request and succeeds.
  LoopbackServer server({status(599), ok(json::object())});
  LogCapture logs;
  SleepLog sleeps;
  EXPECT_NO_THROW(
      _post_json_with_retry(server.url(), json::object(), std::nullopt, 5.0, 3, 0.5, sleeps.sleeper()));
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(PostJsonRetryTest, TimeOutsAreRetried) {
  // Two attempts run into the 0.2 second limit and the third is answered, so the timeout applies
  // to each attempt and not to the whole series.
  LoopbackServer server({stall(), stall(), ok({{"third", 3}})});
  LogCapture logs;
  SleepLog sleeps;
  const json result =
      _post_json_with_retry(server.url(), json::object(), std::nullopt, 0.2, 3, 0.5, sleeps.sleeper());
  EXPECT_EQ(result["third"], 3);
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(logs.at(jk::Level::warning).size(), 2u);
}

// --- backends ------------------------------------------------------------------------------------

TEST(HttpBackendTest, UrlsMustBeHttpOrHttps) {
  // The constructors themselves throw, so a bad URL is reported before any text is embedded. The
  // scheme is compared case-sensitively, which is why HTTPS in capitals is refused below.
  EXPECT_EQ(error_text<ValueError>([] { APIEmbeddingBackend("ftp://host/x"); }),
            "api_url must start with http:// or https://, got: 'ftp://host/x'");
  EXPECT_EQ(error_text<ValueError>([] { OpenAIEmbeddingBackend("HTTPS://host/v1"); }),
            "base_url must start with http:// or https://, got: 'HTTPS://host/v1'");
  EXPECT_NO_THROW(APIEmbeddingBackend("https://host/x", kKey));
  EXPECT_NO_THROW(APIEmbeddingBackend("http://host/x"));
  // [::1] is the IPv6 loopback address, so a key is accepted over plain http here, while the same
  // scheme with an ordinary host name and a key is refused just below.
  EXPECT_NO_THROW(OpenAIEmbeddingBackend("http://[::1]:9/v1", kKey));
  const std::string refused = error_text<ValueError>([] { OpenAIEmbeddingBackend("http://host/v1", kKey); });
  EXPECT_THAT(refused, HasSubstr("plain http://"));
  EXPECT_THAT(refused, Not(HasSubstr(kKey)));
}

TEST(HttpBackendTest, NamesAndDimensions) {
  // The part before the colon is fixed by the backend and the part after it is the model name,
  // which is "api" when none is given.
  EXPECT_EQ(APIEmbeddingBackend("https://h/e").name(), "api:api");
  EXPECT_EQ(APIEmbeddingBackend("https://h/e").dimension(), 384);
  EXPECT_EQ(APIEmbeddingBackend("https://h/e", std::nullopt, "m", 12).name(), "api:m");
  EXPECT_EQ(OpenAIEmbeddingBackend("https://h/v1").name(), "openai:text-embedding-3-small");
  EXPECT_EQ(OpenAIEmbeddingBackend("https://h/v1").dimension(), 1536);
}

TEST(HttpBackendTest, GenericEndpointReturnsTheVectorsAsReceived) {
  // The two vectors have different lengths on purpose: this backend neither evens out nor rescales
  // what it receives.
  LoopbackServer server({ok({{"embeddings", {{1, 2.5}, {-3, 0, 7}}}, {"usage", 1}})});
  APIEmbeddingBackend backend(server.url(), kKey);
  const std::vector<Embedding> vectors = backend.embed({"alpha", "b\u00e9ta"});
  EXPECT_EQ(vectors, (std::vector<Embedding>{{1, 2.5}, {-3, 0, 7}}));
  // The dimension stays at its configured 384 although vectors of 2 and 3 numbers came back. The
  // OpenAI-compatible backend differs and takes over the received width.
  EXPECT_EQ(backend.dimension(), 384);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"texts": ["alpha", "b\u00e9ta"]})");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + kKey);
}

TEST(HttpBackendTest, GenericEndpointSendsAnEmptyList) {
  LoopbackServer server({ok({{"embeddings", json::array()}})});
  // This backend makes the request even with no texts, whereas the OpenAI-compatible one returns
  // early without contacting the server.
  EXPECT_TRUE(APIEmbeddingBackend(server.url()).embed({}).empty());
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body, R"({"texts": []})");
}

TEST(HttpBackendTest, MalformedResultsAreReportedUnlogged) {
  struct Case {
    Reply reply;
    std::string api_message;
    std::string openai_message;
  };
  // An object without the needed member is reported by its member names, any other JSON value by
  // its type. The last reply holds both "embeddings" and "data" with one vector each, so both
  // backends reach the count check and fail on 1 against 2 texts.
  const std::vector<Case> cases = {
      {ok({{"error", "quota"}}), "API response missing 'embeddings' key, got keys: ['error']",
       "Embedding response missing 'data' key, got: ['error']"},
      {ok(json::object()), "API response missing 'embeddings' key, got keys: []",
       "Embedding response missing 'data' key, got: []"},
      {{200, "[[1.0]]"},
       "API response missing 'embeddings' key, got keys: array",
       "Embedding response missing 'data' key, got: array"},
      {{200, "\"text\""},
       "API response missing 'embeddings' key, got keys: string",
       "Embedding response missing 'data' key, got: string"},
      {ok({{"embeddings", {{1.0}}}, {"data", {{{"embedding", {1.0}}}}}}),
       "API returned 1 embeddings for 2 texts", "API returned 1 embeddings for 2 texts"},
  };
  for (const Case& c : cases) {
    LoopbackServer server({c.reply});
    LogCapture logs;
    EXPECT_EQ(error_text<EmbeddingError>([&] {
                APIEmbeddingBackend(server.url()).embed({"a", "b"});
              }),
              c.api_message);
    EXPECT_EQ(error_text<EmbeddingError>([&] {
                OpenAIEmbeddingBackend(server.url()).embed({"a", "b"});
              }),
              c.openai_message);
    // These errors concern a reply that arrived and was decoded, so they skip the warning kept for
    // failed calls.
    EXPECT_TRUE(logs.lines().empty());
  }
}

TEST(HttpBackendTest, FailedCallsAreWrappedAfterOneWarning) {
  struct Case {
    std::string prefix;
    std::string warning;
    // The call takes the base address without a path, because the two backends expect different
    // URLs: one the full endpoint, the other a root to which it adds its own path.
    std::function<std::vector<Embedding>(const std::string&)> call;
  };
  const std::vector<Case> cases = {
      {"API embedding failed: ", "API embedding HTTP/transport call failed (url=",
       [](const std::string& url) { return APIEmbeddingBackend(url + "/embed", kKey).embed({"a"}); }},
      {"OpenAI embedding failed: ", "OpenAI embedding HTTP/transport call failed (url=",
       [](const std::string& url) { return OpenAIEmbeddingBackend(url + "/v1/", kKey).embed({"a"}); }},
  };
  for (const Case& c : cases) {
    LoopbackServer server({status(401)});
    LogCapture logs;
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    try {
      c.call(base);
      FAIL() << "401 was taken for success";
    } catch (const EmbeddingError& error) {
      EXPECT_THAT(error.what(), StartsWith(c.prefix + "HTTP Error 401"));
      try {
        // The wrapper carries the original error as a nested exception, so callers can still read
        // the status code. rethrow_if_nested does nothing when there is none, and the next line
        // then records the failure.
        std::rethrow_if_nested(error);
        ADD_FAILURE() << "the cause was not kept";
      } catch (const HTTPStatusError& cause) {
        EXPECT_EQ(cause.status(), 401);
      }
    }
    EXPECT_EQ(server.requests().size(), 1u);
    const auto warnings = logs.at(jk::Level::warning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0].message, StartsWith(c.warning));
    EXPECT_THAT(warnings[0].message, HasSubstr(", texts=1): HTTP Error 401"));
    EXPECT_THAT(warnings[0].exception_text, HasSubstr("HTTP Error 401"));
    EXPECT_THAT(logs.all_text(), Not(HasSubstr(kKey)));
  }
}

TEST(HttpBackendTest, RepeatedServerErrorsFailAfterThreeRequests) {
  LoopbackServer server({status(503)});
  LogCapture logs;
  SleepLog sleeps;
  APIEmbeddingBackend backend(server.url(), std::nullopt, "api", 384, 5.0, 3, sleeps.sleeper());
  EXPECT_THROW(backend.embed({"a"}), EmbeddingError);
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(sleeps.delays->size(), 2u);
  const auto warnings = logs.at(jk::Level::warning);
  // Two warnings come from the retry loop, one before each delay, and the third from the backend
  // when it gives up and wraps the error.
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_THAT(warnings[0].message, StartsWith("Transient embedding HTTP error"));
  EXPECT_THAT(warnings[1].message, StartsWith("Transient embedding HTTP error"));
  EXPECT_THAT(warnings[2].message, StartsWith("API embedding HTTP/transport call failed"));
}

TEST(HttpBackendTest, GenericEndpointVectorsMustHoldNumbers) {
  // The reply has the right outer shape, but an element is not a number. That failure is wrapped
  // and logged like a failed call, unlike the missing-member errors, which are not logged.
  LoopbackServer server({ok({{"embeddings", {{1, "two"}}}})});
  LogCapture logs;
  EXPECT_THAT(error_text<EmbeddingError>([&] { APIEmbeddingBackend(server.url()).embed({"a"}); }),
              StartsWith("API embedding failed: "));
  EXPECT_EQ(logs.at(jk::Level::warning).size(), 1u);
}

TEST(HttpBackendTest, OpenAICompatibleRequestOrderAndWidth) {
  // The items arrive as 2, 0, 1 and must be sorted by "index" so that each vector lines up with
  // its text.
  const json answer = {{"object", "list"},
                       {"data",
                        {{{"index", 2}, {"embedding", {0.0, 0.0, 3.0}}},
                         {{"index", 0}, {"embedding", {1.0, 0.0, 0.0}}},
                         {{"index", 1}, {"embedding", {0.0, 2.0, 0.0}}}}}};
  // All trailing slashes are removed before "/embeddings" is added, so the three spellings give
  // the same path.
  for (const std::string suffix : {"/api/", "/api//", "/api"}) {
    LoopbackServer server({ok(answer)});
    OpenAIEmbeddingBackend backend("http://127.0.0.1:" + std::to_string(server.port()) + suffix, kKey,
                                   "emb-small");
    EXPECT_EQ(backend.dimension(), 1536);
    const std::vector<Embedding> vectors = backend.embed({"x", "y", "z"});
    EXPECT_EQ(vectors, (std::vector<Embedding>{{1, 0, 0}, {0, 2, 0}, {0, 0, 3}}));
    // The dimension changes from the default 1536 to 3, the width of the vectors received, so
    // reading it before and after the first embed() can give different values.
    EXPECT_EQ(backend.dimension(), 3);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/api/embeddings");
    EXPECT_EQ(requests[0].body, R"({"input": ["x", "y", "z"], "model": "emb-small"})");
  }
}

TEST(HttpBackendTest, OpenAICompatibleItemsWithoutIndexKeepTheirPlace) {
  // An item without an index sorts as though it had 0, and equal indexes keep their received
  // order. The keys 1, none, 0 act as 1, 0, 0, giving the vectors 2, 3, 1; an unstable sort could
  // swap the first two.
  const json answer = {
      {"data",
       {{{"index", 1}, {"embedding", {1.0}}}, {{"embedding", {2.0}}}, {{"index", 0}, {"embedding", {3.0}}}}}};
  LoopbackServer server({ok(answer)});
  EXPECT_EQ(OpenAIEmbeddingBackend(server.url()).embed({"a", "b", "c"}),
            (std::vector<Embedding>{{2}, {3}, {1}}));
}

TEST(HttpBackendTest, OpenAICompatibleEmptyListMakesNoRequest) {
  // The queued reply has no "data" member and would cause an error if it were requested, so the
  // empty result has to come from the early return.
  LoopbackServer server({ok(json::object())});
  EXPECT_TRUE(OpenAIEmbeddingBackend(server.url()).embed({}).empty());
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpBackendTest, OpenAICompatibleItemsOfTheWrongShapeFailUnwrapped) {
  // In order: "data" is an object, since a nested brace pair that starts with a string becomes a
  // member; an item is a number; an item has no "embedding"; an index is a string instead of a
  // number.
  const std::vector<json> answers = {
      {{"data", {{"not", "an array"}}}},
      {{"data", {1}}},
      {{"data", {{{"index", 0}}}}},
      {{"data", {{{"index", "0"}, {"embedding", {1.0}}}}}},
  };
  for (const json& answer : answers) {
    LoopbackServer server({ok(answer)});
    LogCapture logs;
    // Handlers are tried in order, so EmbeddingError has to come before std::exception. Reaching
    // the empty last handler is the passing outcome: the error came through unwrapped.
    try {
      OpenAIEmbeddingBackend(server.url()).embed({"a"});
      ADD_FAILURE() << answer.dump();
    } catch (const EmbeddingError& error) {
      ADD_FAILURE() << "wrapped: " << error.what();
    } catch (const std::exception&) {
    }
    EXPECT_TRUE(logs.lines().empty());
  }
}

// --- the key in what the service sends back ----------------------------------------------------

// True when `text` holds the key or the start of it.
bool shows_key(const std::string& text) {
  // Looking for the first five characters also catches a key that was cut off partway, for
  // instance by a shortened message.
  return text.find(kKey.substr(0, 5)) != std::string::npos;
}

TEST(HttpBackendTest, NoFailureClassShowsTheKeyInItsMessageOrTheLog) {
  struct Case {
    std::string name;
    // Exactly one of `reply` and `raw` is set in a case. The choice of URL below relies on it, as
    // it reads the raw server when there is no loopback one.
    std::optional<Reply> reply;      // from the loopback server
    std::optional<std::string> raw;  // or these bytes from a raw one
    std::string api_message;
    std::string openai_message;
  };
  // The key is planted in member names, values, broken bodies, the reason phrase and a header. The
  // raw case writes its own status line to put the key in the reason. Expected texts are prefixes,
  // so the broken-off body pins just the wrapper and leaves the transport error's wording open.
  const std::vector<Case> cases = {
      {"error in a 200 body",
       ok({{"error", {{"message", "quota exceeded for Bearer " + kKey}}}}),
       {},
       "API response missing 'embeddings' key, got keys: ['error']",
       "Embedding response missing 'data' key, got: ['error']"},
      {"the key as a member name",
       ok({{"Bearer " + kKey, 1}}),
       {},
       "API response missing 'embeddings' key, got keys: ['Bearer ***']",
       "Embedding response missing 'data' key, got: ['Bearer ***']"},
      {"200 body that is no JSON",
       Reply{200, "denied: Bearer " + kKey},
       {},
       "API embedding failed: Expecting value: line 1 column 1 (char 0)",
       "OpenAI embedding failed: Expecting value: line 1 column 1 (char 0)"},
      {"200 JSON of the wrong shape",
       ok({{"embeddings", kKey}, {"data", kKey}}),
       {},
       "API embedding failed: 'embeddings' in the response is not an array",
       "'data' in the embedding response is not an array"},
      {"200 body broken off",
       Reply{.status = 200, .body = "{\"embeddings\": \"" + kKey, .break_off = true},
       {},
       "API embedding failed: ",
       "OpenAI embedding failed: "},
      {"4xx",
       Reply{401, "revoked: Bearer " + kKey},
       {},
       "API embedding failed: HTTP Error 401: Unauthorized",
       "OpenAI embedding failed: HTTP Error 401: Unauthorized"},
      {"4xx with the key in the reason and a header",
       {},
       "HTTP/1.1 401 Key " + kKey + " revoked\r\nWWW-Authenticate: Bearer error=\"" + kKey +
           "\"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       "API embedding failed: HTTP Error 401: Key *** revoked",
       "OpenAI embedding failed: HTTP Error 401: Key *** revoked"},
      {"5xx after retries",
       Reply{503, "upstream saw Bearer " + kKey},
       {},
       "API embedding failed: HTTP Error 503: Service Unavailable",
       "OpenAI embedding failed: HTTP Error 503: Service Unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both backends run against their own new server and log, so a leak can be traced to one of
    // them.
    for (const bool openai : {false, true}) {
      std::unique_ptr<LoopbackServer> http =
          c.reply ? std::make_unique<LoopbackServer>(std::vector<Reply>{*c.reply}) : nullptr;
      std::unique_ptr<RawReplyServer> raw = c.raw ? std::make_unique<RawReplyServer>(*c.raw) : nullptr;
      const std::string url = http ? http->url() : raw->url();
      LogCapture logs;
      SleepLog sleeps;

      // Errors of a reply's shape are not all EmbeddingErrors; each says what was wrong all the same.
      const std::string message = error_text<std::exception>([&] {
        if (openai)
          return OpenAIEmbeddingBackend(url, kKey, "emb", 1536, 5.0, 3, sleeps.sleeper()).embed({"a"});
        return APIEmbeddingBackend(url, kKey, "api", 384, 5.0, 3, sleeps.sleeper()).embed({"a"});
      });

      EXPECT_THAT(message, StartsWith(openai ? c.openai_message : c.api_message)) << openai;
      EXPECT_FALSE(shows_key(message)) << message;
      // The log is searched as well as the message, including the retry warnings that the 503 case
      // produces before it fails.
      EXPECT_FALSE(shows_key(logs.all_text())) << logs.all_text();
    }
  }
}

TEST(PostJsonTest, AnAnswerThatRepeatsTheKeyComesBackWithoutIt) {
  // The key is replaced in member names and values, at depth, and inside longer strings, while the
  // number 1.5 is left alone. The inner pair of key and number is a JSON array, since its elements
  // are not themselves name and value pairs.
  LoopbackServer server({ok({{"model", "served for " + kKey}, {kKey, {kKey, 1.5}}})});
  EXPECT_EQ(_post_json(server.url(), json::object(), kKey, 5.0),
            (json{{"model", "served for ***"}, {"***", {"***", 1.5}}}));
}

}  // namespace
