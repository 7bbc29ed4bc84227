#include "halvet_mordane/security/outbound.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/planted_secrets.h"

namespace halvet_mordane::security {
namespace {

using Json = nlohmann::ordered_json;
using test_support::leaked_secrets;
using test_support::planted_secret_files;

// Each planted file as a model would be handed it, whole: every credential in it goes, and the code
// around it stays readable.
TEST(OutboundRedactionTest, EveryPlantedCredentialIsRedactedFromItsFile) {
  for (const auto& [relative, content] : planted_secret_files()) {
    const std::string sent = redact_outbound(content);
    EXPECT_EQ(leaked_secrets(sent), "") << relative << ":\n" << sent;
  }
  const std::string client = redact_outbound(planted_secret_files()[1].second);
  for (const char* kept :
       {"def make_client(token=", "class ApiClient:", "def connect(",
        "postgres://billing:", "sms_client = \"", "alerts_bot = \"", "The service account password is '"})
    EXPECT_NE(client.find(kept), std::string::npos) << kept << " lost:\n" << client;
}

TEST(OutboundRedactionTest, TextWithoutSecretsIsSentAsItIs) {
  const std::string text = "def charge(amount):\n    return client.fetch(\"/charge/\" + str(amount))\n";
  EXPECT_EQ(redact_outbound(text), text);
}

// Values at any depth are redacted; member names are the protocol's own and stay, so that a chat
// or decision request keeps its shape.
TEST(OutboundRedactionTest, PayloadValuesAreRedactedAtEveryDepthAndNamesKept) {
  const std::string token = "ghp_R8mKq2Lw9Xz4Vb7Nc1Hd5Tf3Gj6Ys0Pa8Ue2";
  Json payload = {{"model", "m-1"},
                  {"messages", Json::array({{{"role", "user"}, {"content", "use " + token}}})},
                  {"state", {{"options", {{"a", "def f(key=\"" + token + "\")"}, {"b", "def g()"}}}}},
                  {"count", 3},
                  {"flag", true}};
  redact_payload(payload);
  const std::string sent = payload.dump();
  EXPECT_EQ(sent.find(token), std::string::npos) << sent;
  EXPECT_EQ(payload["messages"][0]["role"], "user");
  EXPECT_EQ(payload["messages"][0]["content"], "use [REDACTED]");
  EXPECT_EQ(payload["state"]["options"]["b"], "def g()");
  EXPECT_EQ(payload["count"], 3);
  EXPECT_EQ(payload["flag"], true);
  EXPECT_EQ(payload["model"], "m-1");
}

}  // namespace
}  // namespace halvet_mordane::security
