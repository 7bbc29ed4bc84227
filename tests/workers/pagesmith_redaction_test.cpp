// The page chunks of a page set about a repository with planted credentials, embedded by an HTTP
// embedding service: pages and a research note an agent wrote quoting the credentials, and a whole
// model build whose chat model quotes them. The loopback model service must receive none of them.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "halvet_mordane/config/config.h"
#include "halvet_mordane/engines/embedding.h"
#include "halvet_mordane/engines/llm.h"
#include "halvet_mordane/workers/pagesmith.h"
#include "support/chat_server.h"
#include "support/indexed_repo.h"
#include "support/model_server.h"
#include "support/secret_leaks.h"

namespace halvet_mordane::workers {
namespace {

using Json = nlohmann::ordered_json;
using test_support::ModelServer;
using test_support::planted;

// A page as an agent writes it after reading the planted files, or as a chat model writes it when it
// repeats what it was once shown: each credential in the syntax of the file it was copied from (a
// call, Python constants, the configuration's YAML, the README's `.env` line, the key file), under
// more than one heading so that the page makes several chunks.
std::string page_quoting_secrets() {
  return "# Billing client\n\nThe client signs in with `make_client(token=\"" +
         planted("token as a default argument") + "\", password=\"" +
         planted("password as a default argument") + "\")`; `ApiClient.__init__(self, token, password=\"" +
         planted("short password") + "\")` [app/client.py:L15-L17].\n\n## Keys\n\n```python\nAPI_KEY = \"" +
         planted("API key constant") + "\"\nGITHUB_TOKEN = \"" + planted("GitHub classic token") +
         "\"\nAWS_ACCESS_KEY_ID = \"" + planted("AWS access key id") + "\"\naws_secret_access_key = \"" +
         planted("AWS secret access key") +
         "\"\nDATABASE_URL = \"postgres://billing:" + planted("database URL password") +
         "@db.internal:5432/prod\"\n```\n\nThe deploy token is " + planted("GitHub OAuth token") +
         " and CI uses " + planted("GitHub server token") +
         " [app/client.py:L8-L12].\n\n## Configuration\n\n```yaml\ndatabase:\n"
         "  host: db.internal\n  password: " +
         planted("YAML password") + "\n  token: " + planted("YAML token") +
         "\n```\n\nRun with `DB_PASSWORD=" + planted(".env password") +
         "` [app/client.py:L23-L25].\n\n## Deploy key\n\n-----BEGIN RSA PRIVATE KEY-----\n" +
         planted("private key body") + "\n-----END RSA PRIVATE KEY-----\n";
}

config::WikiConfig wiki_section() {
  config::WikiConfig section;
  section.set("min_citations_per_page", 1);
  section.set("concurrency", 1);
  section.set("sequence_diagrams", false);
  return section;
}

config::GenerationConfig generation() {
  config::GenerationConfig section;
  section.set("model", "test-model");
  return section;
}

// The planted repository, committed and indexed.
class PagesmithRedactionTest : public ::testing::Test {
 protected:
  PagesmithRedactionTest() {
    test_support::write_planted_secrets(repo_.root());
    repo_.commit("planted");
    repo_.index();
  }

  // The id of a module page of the plan: a page an agent may save.
  std::string module_page(Pagesmith& smith) {
    const Json report = smith.plan_report();
    for (const Json& page : report.value("pages", Json::array())) {
      const std::string id = page.value("page_id", "");
      if (id.starts_with("module-")) return id;
    }
    ADD_FAILURE() << "no module page in the plan: " << report;
    return {};
  }

  // Texts were embedded and one of them at least shows a redaction, so the credentials were replaced,
  // not left out with their chunks; no request to the service, chat included, holds a planted value.
  static void expect_redacted_chunks_were_embedded(const ModelServer& server) {
    const std::vector<std::string> texts = server.embedded_texts();
    ASSERT_FALSE(texts.empty());
    bool redacted = false;
    for (const std::string& text : texts) redacted = redacted || text.find("[REDACTED]") != std::string::npos;
    EXPECT_TRUE(redacted);
    test_support::expect_no_planted_secret_sent(server.requests());
  }

  test_support::IndexedRepo repo_{/*git=*/true};
};

TEST_F(PagesmithRedactionTest, AgentWrittenPagesAndNotesReachTheOpenAIEmbeddingServiceOnlyRedacted) {
  ModelServer server;
  engines::EmbeddingEngine engine(
      Json{{"backend", "openai"}, {"base_url", server.base_url()}, {"api_key", "sk-embed-test"}});
  Pagesmith smith(repo_.repo(), repo_.root(), "main", nullptr, &engine, wiki_section(), generation());
  const std::string page_id = module_page(smith);
  ASSERT_FALSE(page_id.empty());

  const Json saved = smith.save_agent_page(page_id, page_quoting_secrets());
  ASSERT_EQ(saved.value("saved", false), true) << saved;
  const std::size_t after_page = server.embedding_requests().size();
  EXPECT_GT(after_page, 0u);
  // A research note: the agent's question and the answer it files both quote a credential.
  const Json note = smith.file_research_note(
      "why does make_client default to token=\"" + planted("token as a default argument") + "\"?",
      "Because the CI token " + planted("GitHub server token") + " and password=\"" +
          planted("password in a docstring") + "\" were pasted in [app/client.py:L15-L17].",
      {});
  ASSERT_FALSE(note.contains("error")) << note;
  EXPECT_GT(server.embedding_requests().size(), after_page);

  expect_redacted_chunks_were_embedded(server);
}

TEST_F(PagesmithRedactionTest, AModelBuildReachesTheGenericEmbeddingEndpointOnlyRedacted) {
  ModelServer server(page_quoting_secrets());
  engines::EmbeddingEngine engine(Json{{"backend", "api"}, {"api_url", server.api_url()}});
  engines::LLMClient llm(test_support::chat_settings(server.base_url()));

  const WikiBuildResult built =
      build_wiki(repo_.repo(), repo_.root(), "main", &llm, &engine, wiki_section(), generation());

  EXPECT_GT(built.pages_built, 0) << built.to_dict();
  for (const test_support::ReceivedRequest& request : server.embedding_requests())
    EXPECT_EQ(request.path, "/embed");
  expect_redacted_chunks_were_embedded(server);
}

}  // namespace
}  // namespace halvet_mordane::workers
