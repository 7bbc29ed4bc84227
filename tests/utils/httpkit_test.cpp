#include "halvet_mordane/utils/httpkit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "halvet_mordane/utils/errors.h"
#include "support/chat_server.h"
#include "support/checks.h"
#include "support/loopback_server.h"

namespace halvet_mordane::utils::httpkit {
namespace {

using test_support::closed_port;
using test_support::LoopbackServer;
using test_support::message_of;
using test_support::RawReplyServer;
using test_support::Reply;
using test_support::SleepLog;
using testing::HasSubstr;
using testing::Not;

const std::string kKey = "sk-kit-5e3cr3t";

// The failure class of the TransferError that `request` raises.
std::optional<TransferFailure> failure_of(const PostRequest& request) {
  try {
    post_json(request);
  } catch (const TransferError& error) {
    EXPECT_THAT(error.what(), Not(HasSubstr(kKey)));
    return error.failure();
  }
  return std::nullopt;
}

TEST(HttpkitTest, SecretsAndUserInformationAreHidden) {
  EXPECT_EQ(scrub_secret("key k1 and k1k1", "k1"), "key *** and ******");
  EXPECT_EQ(scrub_secret("unchanged", ""), "unchanged");
  EXPECT_EQ(display_url("https://user:token@host:8/p?q=a@b"), "https://***@host:8/p?q=a@b");
  EXPECT_EQ(display_url("https://host/p@x"), "https://host/p@x");
}

TEST(HttpkitTest, EverySpellingOfTheKeyInAJsonTextIsScrubbed) {
  struct Case {
    std::string secret;
    std::string text;
    std::string scrubbed;
  };
  const std::vector<Case> cases = {
      {"sk-1", "Bearer sk-1 refused", "Bearer *** refused"},
      {"ab/cd", R"({"error": "bad key ab/cd"})", R"({"error": "bad key ***"})"},
      {"ab/cd", R"({"error": "bad key ab\/cd"})", R"({"error": "bad key ***"})"},
      {R"(k"q\z)", R"({"error": "bad key k\"q\\z"})", R"({"error": "bad key ***"})"},
      {R"(k"q\z)", R"(raw k"q\z here)", "raw *** here"},
      {R"(a\/b)", R"(json a\\\/b here)", "json *** here"},
  };
  for (const Case& c : cases) EXPECT_EQ(scrub_secret(c.text, c.secret), c.scrubbed) << c.text;
}

TEST(HttpkitTest, ADecodedReplyIsScrubbedInValuesAndNames) {
  nlohmann::ordered_json reply = nlohmann::ordered_json::parse(
      R"({"error": {"message": "quota for Bearer sk-1", "sk-1": ["x sk-1", 5, null]}, "model": "m", "n": 2})");
  scrub_secret_json(reply, "sk-1");
  EXPECT_EQ(reply.dump(),
            R"({"error":{"message":"quota for Bearer ***","***":["x ***",5,null]},"model":"m","n":2})");

  nlohmann::ordered_json kept = {{"sk-1", "sk-1"}};
  scrub_secret_json(kept, "");
  EXPECT_EQ(kept.dump(), R"({"sk-1":"sk-1"})");
}

TEST(HttpkitTest, AKeyTravelsInClearTextOnlyToLoopback) {
  const std::vector<std::string> refused = {"http://example.com/d", "http://10.0.0.7:8080/v1",
                                            "http://127.example.com/", "http://user:pw@example.org/x",
                                            "HTTP://EXAMPLE.COM/"};
  for (const std::string& url : refused) {
    const std::string message = message_of<ValueError>([&] { check_api_key_transport(url, kKey); });
    EXPECT_THAT(message, HasSubstr("refusing to send an API key over plain http://")) << url;
    EXPECT_THAT(message, Not(HasSubstr(kKey)));
    EXPECT_THAT(message, Not(HasSubstr("pw@")));
  }
  const std::vector<std::string> allowed = {"https://example.com/d", "http://127.0.0.1:9/d",
                                            "http://localhost/d", "http://[::1]:9/d", "http://127.1/"};
  for (const std::string& url : allowed) EXPECT_NO_THROW(check_api_key_transport(url, kKey)) << url;
  // Without a key there is nothing to protect.
  EXPECT_NO_THROW(check_api_key_transport("http://example.com/d", std::nullopt));
  EXPECT_NO_THROW(check_api_key_transport("http://example.com/d", std::string()));
  EXPECT_THROW(check_api_key_transport("https://example.com/d", std::string("a\nX: 1")), ValueError);
}

TEST(HttpkitTest, TimeOutsAreBounded) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<double, double>> cases = {
      {0.0, kMinTimeoutS},  {-5.0, kMinTimeoutS}, {nan, kMinTimeoutS}, {-inf, kMinTimeoutS},
      {0.05, kMinTimeoutS}, {2.5, 2.5},           {inf, kMaxTimeoutS}, {1e12, kMaxTimeoutS}};
  for (const auto& [given, bounded] : cases) EXPECT_EQ(bounded_timeout(given), bounded) << given;
}

TEST(HttpkitTest, BackOffDoublesUpToItsCap) {
  struct Case {
    double base;
    int attempt;
    double delay;
  };
  const std::vector<Case> cases = {{1.0, 0, 1.0},
                                   {1.0, 1, 2.0},
                                   {1.0, 2, 4.0},
                                   {0.5, 3, 4.0},
                                   {1.0, 5, 32.0},
                                   {1.0, 6, kMaxBackoffS},
                                   {1.0, 1000000, kMaxBackoffS},
                                   {1.0, -3, 1.0},
                                   {0.0, 4, 0.0},
                                   {-2.0, 1, 0.0}};
  for (const Case& c : cases)
    EXPECT_EQ(backoff_delay(c.base, c.attempt), c.delay) << c.base << " " << c.attempt;
}

TEST(HttpkitTest, PausesGoThroughTheInjectedSleep) {
  SleepLog sleeps;
  pause(sleeps.sleeper(), 1.5);
  pause(sleeps.sleeper(), 0.0);
  EXPECT_EQ(*sleeps.delays, (std::vector<double>{1.5, 0.0}));
}

TEST(HttpkitTest, AnyStatusComesBackWithItsBodyAndReason) {
  for (const int status : {200, 404, 503}) {
    LoopbackServer server({{status, "{\"s\": " + std::to_string(status) + "}"}});
    const PostResponse response = post_json({.url = server.url("/d"), .body = "{\"q\": 1}", .api_key = kKey});
    EXPECT_EQ(response.status, status);
    EXPECT_EQ(response.body, "{\"s\": " + std::to_string(status) + "}");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, "{\"q\": 1}");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + kKey);
    EXPECT_FALSE(requests[0].has_header("Expect"));
  }
  LoopbackServer server({{404, "{}"}});
  EXPECT_EQ(post_json({.url = server.url(), .body = "{}"}).reason, "Not Found");
  EXPECT_FALSE(server.requests()[0].has_header("Authorization"));
}

TEST(HttpkitTest, ARedirectIsNotFollowed) {
  LoopbackServer server({{302, ""}});
  EXPECT_EQ(post_json({.url = server.url(), .body = "{}", .api_key = kKey}).status, 302);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpkitTest, ARefusedKeyIsNeverSent) {
  EXPECT_THROW(post_json({.url = "http://example.invalid/d", .body = "{}", .api_key = kKey}), ValueError);
}

TEST(HttpkitTest, ResponsesOverTheCapAreRefused) {
  const std::size_t cap = 1000;
  const std::string at_cap(cap, 'x');
  const std::string over_cap(cap + 1, 'x');
  struct Case {
    Reply reply;
    std::optional<TransferFailure> failure;
  };
  const std::vector<Case> cases = {
      {{200, at_cap}, std::nullopt},
      {{200, over_cap}, TransferFailure::too_large},  // a declared length, refused before reading
      {{.status = 200, .body = over_cap, .chunked = true}, TransferFailure::too_large},  // no length declared
      {{.status = 200, .body = at_cap, .chunked = true}, std::nullopt},
      {{500, over_cap}, TransferFailure::too_large},
  };
  for (const Case& c : cases) {
    LoopbackServer server({c.reply});
    EXPECT_EQ(failure_of({.url = server.url(), .body = "{}", .max_response_bytes = cap}), c.failure)
        << c.reply.body.size() << (c.reply.chunked ? " chunked" : "");
  }
}

TEST(HttpkitTest, FailedExchangesAreClassified) {
  const std::string refused_url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/d";
  EXPECT_EQ(failure_of({.url = refused_url, .body = "{}", .api_key = kKey}), TransferFailure::connection);

  RawReplyServer hangs_up("");
  EXPECT_EQ(failure_of({.url = hangs_up.url(), .body = "{}", .api_key = kKey}), TransferFailure::other);
  RawReplyServer not_http("SSH-2.0-OpenSSH_9.2\r\n\r\n");
  EXPECT_EQ(failure_of({.url = not_http.url(), .body = "{}", .api_key = kKey}), TransferFailure::other);
  LoopbackServer breaks_off({{.status = 200, .body = "{\"partial\":", .break_off = true}});
  EXPECT_EQ(failure_of({.url = breaks_off.url(), .body = "{}", .api_key = kKey}), TransferFailure::other);
}

TEST(HttpkitTest, AZeroTimeOutStillEndsAStalledExchange) {
  // libcurl reads a time-out of 0 as none: without the floor this would wait for the server to give up.
  LoopbackServer server({Reply{.stall = true}});
  EXPECT_EQ(failure_of({.url = server.url(), .body = "{}", .timeout_s = 0.0}), TransferFailure::timeout);
}

TEST(HttpkitTest, AKeyEchoedInTheStatusLineIsScrubbed) {
  RawReplyServer echo("HTTP/1.1 401 bad key " + kKey +
                      "\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  const PostResponse response = post_json({.url = echo.url(), .body = "{}", .api_key = kKey});
  EXPECT_EQ(response.status, 401);
  EXPECT_EQ(response.reason, "bad key ***");
}

TEST(HttpkitTest, ResponseHeadersAreKeptByLowerCaseName) {
  RawReplyServer throttled(
      "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 12 \r\nContent-Length: 2\r\n"
      "Connection: close\r\n\r\n{}");
  const PostResponse response = post_json({.url = throttled.url(), .body = "{}"});
  EXPECT_EQ(response.header("retry-after"), "12");
  EXPECT_EQ(response.header("content-length"), "2");
  EXPECT_EQ(response.header("x-absent"), std::nullopt);
}

TEST(HttpkitTest, ASuccessfulBodyStreamsToTheSinkAndAnErrorBodyIsCollected) {
  using test_support::ChatReply;
  using test_support::ChatServer;
  ChatServer streaming({ChatReply{.events = {"one", "two"}}});
  std::string received;
  int pieces = 0;
  const PostResponse streamed =
      post_json({.url = streaming.base_url(), .body = "{}", .on_chunk = [&](std::string_view chunk) {
                   received.append(chunk);
                   ++pieces;
                 }});
  EXPECT_EQ(streamed.status, 200);
  EXPECT_EQ(received, "data: one\n\ndata: two\n\n");
  EXPECT_GE(pieces, 1);
  EXPECT_TRUE(streamed.body.empty());

  ChatServer failing({ChatReply{.status = 503, .body = "{\"busy\": true}"}});
  bool sink_called = false;
  const PostResponse failed = post_json(
      {.url = failing.base_url(), .body = "{}", .on_chunk = [&](std::string_view) { sink_called = true; }});
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(failed.body, "{\"busy\": true}");
  EXPECT_FALSE(sink_called);
}

TEST(HttpkitTest, TheSinkBoundsAndEndsAStream) {
  using test_support::ChatReply;
  using test_support::ChatServer;
  ChatServer large({ChatReply{.events = {std::string(5000, 'x')}}});
  EXPECT_EQ(failure_of({.url = large.base_url(),
                        .body = "{}",
                        .max_response_bytes = 1000,
                        .on_chunk = [](std::string_view) {}}),
            TransferFailure::too_large);

  // The sink's own exception reaches the caller unchanged.
  ChatServer small({ChatReply{.events = {"a"}}});
  EXPECT_THROW(post_json({.url = small.base_url(),
                          .body = "{}",
                          .on_chunk = [](std::string_view) { throw ValueError("bad event"); }}),
               ValueError);
}

TEST(HttpkitTest, TheDeadlineEndsAStreamThatNeverStalls) {
  using test_support::ChatReply;
  using test_support::ChatServer;
  // Keep-alive lines keep the stall watch quiet; only the whole-exchange deadline can end this.
  ChatServer trickling({ChatReply{.events = {"begun"}, .trickle = true}});
  EXPECT_EQ(failure_of({.url = trickling.base_url(),
                        .body = "{}",
                        .timeout_s = 60.0,
                        .deadline_s = 0.3,
                        .on_chunk = [](std::string_view) {}}),
            TransferFailure::timeout);
}

}  // namespace
}  // namespace halvet_mordane::utils::httpkit
