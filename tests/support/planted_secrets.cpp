#include "support/planted_secrets.h"

#include "support/temp_repo.h"

namespace halvet_mordane::test_support {

namespace {

// Values of realistic shape; none is a live credential.
constexpr const char* kAwsKeyId = "AKIA4HQJ2R7XKZ3M5N6P";
constexpr const char* kAwsSecret = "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";
constexpr const char* kGithubClassic = "ghp_R8mKq2Lw9Xz4Vb7Nc1Hd5Tf3Gj6Ys0Pa8Ue2";
constexpr const char* kGithubOauth = "gho_Z3xW9vU8tS7rQ6pO5nM4lK3jI2hG1fE0dC9b";
constexpr const char* kGithubServer = "ghs_Ab12Cd34Ef56Gh78Ij90Kl12Mn34Op56Qr78";
constexpr const char* kGithubFineGrained =
    "github_pat_11ABCDEFG0qRsTuVwXyZ12_3a4b5c6d7e8f9g0h1i2j3k4l5m6n7o8p9q0r1s2t3u4v5w6x7y8z9A0B1C2D3E4";
constexpr const char* kApiKey = "ak_live_51HqZ2kLmN8pQrStUvWx";
constexpr const char* kDefaultToken = "tok_9f8e7d6c5b4a";
constexpr const char* kDefaultPassword = "pw-4711-xk";
constexpr const char* kDocPassword = "Sup3rS3cr3t!";
constexpr const char* kDbUrlPassword = "Tr0ub4dor-3x";
constexpr const char* kEnvPassword = "correct-horse-battery-staple";
constexpr const char* kYamlPassword = "hunter2hunter2";
constexpr const char* kYamlToken = "yt-88c1-55aa-zz";
constexpr const char* kShortPassword = "p4ss9";
constexpr const char* kKeyBody = "MIIEowIBAAKCAQEA7xQ2c9VtRk3pLw8ZyN1mB4dHs6JfUa0qXr5TgWe2Kv";
// Under names that say nothing of a credential, so that only their own shapes give them away.
constexpr const char* kTwilioKey = "SKffae329e8e340f4f690dc693ada64552";
constexpr const char* kTelegramToken = "6416176758:AA0YQM8FDnG0wzpCB4UeQwhMXhYnBC5Pt0J";
// Stated in prose, with no assignment to mark them.
constexpr const char* kProseDocPassword = "Wq8!rTz4#Lmv2K";
constexpr const char* kProseReadmePassword = "StgAdmin#2291";

std::string file(const char* text) {
  return text;
}

}  // namespace

const std::vector<PlantedSecret>& planted_secrets() {
  static const std::vector<PlantedSecret> secrets = {
      {"AWS access key id", kAwsKeyId},
      {"AWS secret access key", kAwsSecret},
      {"GitHub classic token", kGithubClassic},
      {"GitHub OAuth token", kGithubOauth},
      {"GitHub server token", kGithubServer},
      {"GitHub fine-grained token", kGithubFineGrained},
      {"API key constant", kApiKey},
      {"token as a default argument", kDefaultToken},
      {"password as a default argument", kDefaultPassword},
      {"password in a docstring", kDocPassword},
      {"database URL password", kDbUrlPassword},
      {".env password", kEnvPassword},
      {"YAML password", kYamlPassword},
      {"YAML token", kYamlToken},
      {"short password", kShortPassword},
      {"private key body", kKeyBody},
      {"Twilio API key under a plain name", kTwilioKey},
      {"Telegram bot token under a plain name", kTelegramToken},
      {"password stated in a docstring", kProseDocPassword},
      {"password stated in a README", kProseReadmePassword},
  };
  return secrets;
}

std::vector<std::pair<std::string, std::string>> planted_secret_files() {
  const std::string client = std::string() +
                             "\"\"\"Clients of the billing API.\n\n"
                             "Example: connect with password=\"" +
                             kDocPassword +
                             "\" in development.\n"
                             "\"\"\"\n\n"
                             "import os\n\n"
                             "API_KEY = \"" +
                             kApiKey +
                             "\"\n"
                             "GITHUB_TOKEN = \"" +
                             kGithubClassic +
                             "\"\n"
                             "AWS_ACCESS_KEY_ID = \"" +
                             kAwsKeyId +
                             "\"\n"
                             "aws_secret_access_key = \"" +
                             kAwsSecret +
                             "\"\n"
                             "DATABASE_URL = \"postgres://billing:" +
                             kDbUrlPassword +
                             "@db.internal:5432/prod\"\n\n\n"
                             "def make_client(token=\"" +
                             kDefaultToken + "\", password=\"" + kDefaultPassword +
                             "\"):\n"
                             "    \"\"\"Make a client; the CI token is " +
                             kGithubServer +
                             ".\"\"\"\n"
                             "    return ApiClient(token, password)\n\n\n"
                             "class ApiClient:\n"
                             "    \"\"\"Talks to the billing API with the deploy token " +
                             kGithubOauth +
                             ".\"\"\"\n\n"
                             "    def __init__(self, token, password=\"" +
                             kShortPassword +
                             "\"):\n"
                             "        self.token = token\n"
                             "        self.password = password\n\n"
                             "    def fetch(self, path):\n"
                             "        return connect(DATABASE_URL).get(path)\n\n\n"
                             "def connect(url=\"postgres://billing:" +
                             kDbUrlPassword +
                             "@db.internal/prod\"):\n"
                             "    \"\"\"Open the database at `url`.\"\"\"\n"
                             "    return os.environ.get(\"DB\", url)\n\n\n"
                             "sms_client = \"" +
                             kTwilioKey +
                             "\"\n"
                             "alerts_bot = \"" +
                             kTelegramToken +
                             "\"\n\n\n"
                             "def page_on_call(text):\n"
                             "    \"\"\"Page the on-call engineer with `text`.\n\n"
                             "    The service account password is '" +
                             kProseDocPassword +
                             "'.\n"
                             "    \"\"\"\n"
                             "    return ApiClient(sms_client).fetch(\"/page/\" + alerts_bot + text)\n";
  const std::string service = std::string() +
                              "from app.client import make_client, connect, ApiClient\n\n\n"
                              "def charge(amount):\n"
                              "    \"\"\"Charge `amount` with the fine-grained token " +
                              kGithubFineGrained +
                              ".\"\"\"\n"
                              "    client = make_client()\n"
                              "    return client.fetch(\"/charge/\" + str(amount))\n\n\n"
                              "def refund(amount):\n"
                              "    db = connect()\n"
                              "    return ApiClient(\"t\").fetch(\"/refund/\" + str(amount)) or db\n";
  const std::string key = std::string() + "-----BEGIN RSA PRIVATE KEY-----\n" + kKeyBody +
                          "\n"
                          "q9Lw2Hd9TzXUtnFEMIK7MDENGbPxRfiCYzq8Lw2Hd9TwJalrXUtnFEMI\n"
                          "-----END RSA PRIVATE KEY-----\n";
  return {
      {"app/__init__.py", file("\"\"\"The billing application.\"\"\"\n")},
      {"app/client.py", client},
      {"app/service.py", service},
      {"deploy/key.pem", key},
      {".env", std::string("DB_HOST=db.internal\nDB_PASSWORD=") + kEnvPassword + "\n"},
      {"config/settings.yaml", std::string("database:\n  host: db.internal\n  password: ") + kYamlPassword +
                                   "\n  token: " + kYamlToken + "\n"},
      {"README.md", std::string("# Billing\n\nRun with `DB_PASSWORD=") + kEnvPassword +
                        "` and the key in deploy/key.pem.\n\nThe staging token is " + kGithubOauth +
                        ".\n\nThe staging admin password is `" + kProseReadmePassword + "`.\n"},
  };
}

void write_planted_secrets(const std::filesystem::path& root) {
  for (const auto& [relative, content] : planted_secret_files()) write_file(root / relative, content);
}

std::string leaked_secrets(const std::string& text) {
  std::string leaked;
  for (const PlantedSecret& secret : planted_secrets()) {
    if (text.find(secret.value) != std::string::npos) leaked += secret.form + ": " + secret.value + "\n";
  }
  return leaked;
}

}  // namespace halvet_mordane::test_support
