#include "halvet_mordane/security/scanner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "halvet_mordane/models/exceptions.h"
#include "halvet_mordane/utils/errors.h"
#include "support/checks.h"
#include "support/log_capture.h"
#include "support/temp_repo.h"

namespace halvet_mordane::security {
namespace {

namespace fs = std::filesystem;
using test_support::message_of;

// Fake credentials of the published shapes.
const std::string kAlnum36 = "0123456789abcdefghijklmnopqrstuvwxyz";
const std::string kAwsKeyId = "AKIAIOSFODNN7EXAMPLE";
const std::string kAwsSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";  // 40
const std::string kGithubToken = "ghp_" + kAlnum36;
const std::string kGithubPat = "github_pat_11ABCDEFG0123456789_abcdefghijklmnop";
const std::string kStripe24 = "4eC39HqLyjWDarjtT1zdp7dc";
const std::string kJwt =
    "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
const std::string kPemHeader = "-----BEGIN RSA PRIVATE KEY-----";
// 81 characters of high entropy: too long for the quoted-run pass of a scan.
const std::string kLongToken =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/Zx9Qw7Er5Ty3Ui1Op";

using Found = std::vector<std::pair<std::string, std::string>>;  // type text, secret

Found found_in(const std::vector<SecretMatch>& matches) {
  Found out;
  for (const SecretMatch& m : matches) out.emplace_back(std::string(to_string(m.secret_type)), m.match);
  return out;
}

struct PatternCase {
  std::string name;
  std::string text;
  Found expected;
};

// A scanner that searches the thirteen table rows alone, for the tests of the table itself.
SecretScanner table_only(bool enable_entropy = false) {
  SecretScanner scanner(enable_entropy);
  scanner.patterns = SECRET_PATTERNS();
  return scanner;
}

TEST(SecretScanner, EachTableRowFindsItsFormAndNotItsLookAlikes) {
  const std::vector<PatternCase> cases = {
      {"aws key id", "id = " + kAwsKeyId + "\n", {{"aws_access_key", kAwsKeyId}}},
      {"aws key id in a longer run", "x" + kAwsKeyId + "XYZ", {{"aws_access_key", kAwsKeyId}}},
      {"aws key id lower case", "AKIAiosfodnn7example", {}},
      {"aws key id too short", "AKIAIOSFODNN7EXAMP", {}},
      {"aws secret", "aws_secret = \"" + kAwsSecret + "\"", {{"aws_secret_key", kAwsSecret}}},
      {"aws secret, case-insensitive name, colon",
       "SECRET_ACCESS: " + kAwsSecret,
       {{"aws_secret_key", kAwsSecret}}},
      {"aws secret name goes on", "aws_secret_access_key = " + kAwsSecret, {}},
      {"github token", "token: " + kGithubToken, {{"github_token", kGithubToken}}},
      {"github token prefix in upper case", "GHP_" + kAlnum36, {}},
      {"github token too short", "ghp_" + kAlnum36.substr(1), {}},
      {"github fine-grained token", kGithubPat + " end", {{"github_pat", kGithubPat}}},
      {"github fine-grained token too short", "github_pat_" + std::string(21, 'a'), {}},
      {"stripe live secret", "sk_live_" + kStripe24, {{"stripe_key", "sk_live_" + kStripe24}}},
      {"stripe test secret", "sk_test_" + kStripe24 + "x", {{"stripe_key", "sk_test_" + kStripe24 + "x"}}},
      {"stripe live publishable", "pk_live_" + kStripe24, {{"stripe_key", "pk_live_" + kStripe24}}},
      {"stripe test publishable", "pk_test_" + kStripe24, {{"stripe_key", "pk_test_" + kStripe24}}},
      {"stripe restricted kind", "rk_live_" + kStripe24, {}},
      {"stripe key too short", "sk_live_" + kStripe24.substr(1), {}},
      {"jwt", "Authorization: Bearer " + kJwt, {{"jwt_token", kJwt}}},
      {"shortest jwt", "eyJ.eyJ.", {{"jwt_token", "eyJ.eyJ."}}},
      {"jwt whose payload is no object", "eyJhbGci.e30.sig", {}},
      {"api key", "api_key = \"abcdefghij0123456789\"", {{"generic_api_key", "abcdefghij0123456789"}}},
      {"api key needs quotes", "API-KEY=abcdefghij0123456789", {}},
      {"api key too short", "apikey: 'abcdefghij012345678'", {}},
      {"api_secret found once, as api key",
       "api_secret: \"abcdefghijklmnopqrstuvwx\"",
       {{"generic_api_key", "abcdefghijklmnopqrstuvwx"}}},
      {"client secret", "CLIENT_SECRET='abcdefgh-1234567'", {{"generic_secret", "abcdefgh-1234567"}}},
      {"secret too short", "secret = 'abcdefgh-123456'", {}},
      {"password", "db.password = \"hunter2!x\"", {{"generic_password", "hunter2!x"}}},
      {"password with a blank", "pwd = \"hunter2 hunter2\"", {}},
      {"password too short", "passwd='hunt3r!'", {}},
      {"private key header", "x\n" + kPemHeader + "\nMIIE\n", {{"private_key", kPemHeader}}},
      {"plain private key header",
       "-----BEGIN PRIVATE KEY-----",
       {{"private_key", "-----BEGIN PRIVATE KEY-----"}}},
      {"encrypted private key header", "-----BEGIN ENCRYPTED PRIVATE KEY-----", {}},
      {"public key header", "-----BEGIN PUBLIC KEY-----", {}},
      {"plain prose", "the password is in the vault; see api docs", {}},
  };
  // The look-alikes are the table's: several are found by the extended rows (an unquoted or short
  // value of a key, an ENCRYPTED header, a restricted Stripe key), which have tests of their own.
  const SecretScanner scanner = table_only();
  for (const PatternCase& c : cases) EXPECT_EQ(found_in(scanner.scan(c.text)), c.expected) << c.name;
}

TEST(SecretScanner, ResultsComeRowByRowAndIdenticalSpansOnce) {
  const std::string text =
      "k = \"" + kGithubToken + "\"\nid=" + kAwsKeyId + "\nother=" + "AKIAABCDEFGHIJKLMNOP";
  const std::vector<SecretMatch> matches = SecretScanner(false).scan(text);
  EXPECT_EQ(found_in(matches), (Found{{"aws_access_key", kAwsKeyId},
                                      {"aws_access_key", "AKIAABCDEFGHIJKLMNOP"},
                                      {"github_token", kGithubToken}}));

  // 41 letters after secret_key: the 40-character row and the generic row both report, same start.
  const std::string letters41(41, 'q');
  const auto two = SecretScanner(false).scan("secret_key = \"" + letters41 + "\"");
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].secret_type, SecretType::AWS_SECRET_KEY);
  EXPECT_EQ(two[1].secret_type, SecretType::GENERIC_SECRET);
  EXPECT_EQ(two[0].start, two[1].start);
  EXPECT_EQ(two[0].end - two[0].start, 40);
  EXPECT_EQ(two[1].end - two[1].start, 41);
  EXPECT_EQ(found_in(SecretScanner(false).scan("secret_key = \"" + std::string(40, 'q') + "\"")),
            (Found{{"aws_secret_key", std::string(40, 'q')}}));
}

TEST(SecretScanner, OffsetsCountCodePointsAndLinesCountLineFeeds) {
  // "héllo 日本 🎉" is 10 code points and 17 bytes; the CR LF pair ends one line.
  const std::string text = "héllo 日本 🎉\r\n→ " + kGithubToken + " ü " + kAwsKeyId;
  const std::vector<SecretMatch> matches = SecretScanner(false).scan(text);
  ASSERT_EQ(matches.size(), 2u);
  const SecretMatch& aws = matches[0];
  const SecretMatch& github = matches[1];
  EXPECT_EQ(github.start, 14);
  EXPECT_EQ(github.end, 14 + 40);
  EXPECT_EQ(github.line, 2);
  EXPECT_EQ(aws.start, 14 + 40 + 3);
  EXPECT_EQ(aws.end, 14 + 40 + 3 + 20);
  EXPECT_EQ(aws.line, 2);

  const auto first = SecretScanner(false).scan(kAwsKeyId + "\n" + kGithubToken);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].start, 0);
  EXPECT_EQ(first[0].line, 1);
  EXPECT_EQ(first[1].start, 21);
  EXPECT_EQ(first[1].line, 2);
}

TEST(SecretScanner, TheTextFormHidesTheSecret) {
  SecretMatch match{SecretType::GITHUB_TOKEN, kGithubToken, 3, 43, 12};
  EXPECT_EQ(to_string(match), "SecretMatch(github_token, line=12)");
  match.line.reset();
  EXPECT_EQ(to_string(match), "SecretMatch(github_token, line=None)");
  EXPECT_TRUE(SecretType::HIGH_ENTROPY == "high_entropy");
  EXPECT_EQ(secret_type_from("jwt_token"), SecretType::JWT_TOKEN);
  EXPECT_EQ(secret_type_from("jwt"), std::nullopt);
}

TEST(SecretScanner, EntropyIsShannonEntropyPerCharacter) {
  EXPECT_EQ(calculate_entropy(""), 0.0);
  EXPECT_EQ(calculate_entropy("aaaaaaaa"), 0.0);
  EXPECT_EQ(calculate_entropy("0123456789abcdef"), 4.0);
  EXPECT_EQ(calculate_entropy("abab"), 1.0);
  EXPECT_EQ(calculate_entropy("日本日本"), 1.0);  // characters, not bytes
  EXPECT_NEAR(calculate_entropy("aab"), 0.9182958340544896, 1e-15);
}

TEST(SecretScanner, TheEntropyPassReportsQuotedRandomRuns) {
  const std::string d22 = "ABCDEFGHIJKLMNOPQRSTUV";   // log2(22) ≈ 4.459
  const std::string d23 = "ABCDEFGHIJKLMNOPQRSTUVW";  // log2(23) ≈ 4.524
  const std::string d64 = kLongToken.substr(0, 64);
  struct Case {
    std::string name;
    std::string text;
    Found expected;
  };
  const std::vector<Case> cases = {
      {"22 distinct characters", "x = '" + d22 + "'", {}},
      {"23 distinct characters", "x = '" + d23 + "'", {{"high_entropy", d23}}},
      {"mixed quotes", "x = \"" + d23 + "'", {{"high_entropy", d23}}},
      {"64 characters", "\"" + d64 + "\"", {{"high_entropy", d64}}},
      {"65 characters", "\"" + kLongToken.substr(0, 65) + "\"", {}},
      {"not quoted", "x = " + d23, {}},
      {"inside a pattern span", "api_key = \"" + d23 + "\"", {{"generic_api_key", d23}}},
      {"touching a pattern span",
       "'" + d23 + "'" + kAwsKeyId,
       {{"aws_access_key", kAwsKeyId}, {"high_entropy", d23}}},
  };
  const SecretScanner scanner;
  for (const Case& c : cases) EXPECT_EQ(found_in(scanner.scan(c.text)), c.expected) << c.name;

  SecretScanner strict;
  strict.entropy_threshold = 4.6;
  EXPECT_TRUE(strict.scan("'" + d23 + "'").empty());
  SecretScanner off(false);
  EXPECT_TRUE(off.scan("'" + d23 + "'").empty());
  EXPECT_TRUE(scanner.has_secrets("'" + d23 + "'"));
  EXPECT_FALSE(off.has_secrets("'" + d23 + "'"));
}

TEST(SecretScanner, TheEntropyPassSkipsRunsThatShareACharacterWithAnExcludedSpan) {
  const SecretScanner scanner;
  const std::string d23 = "ABCDEFGHIJKLMNOPQRSTUVW";
  const std::string text = "é'" + d23 + "'";  // the run spans code points 2..25
  using Ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;
  const std::vector<std::pair<Ranges, bool>> cases = {
      {{}, true},
      {{{0, 2}}, true},           // touches the start
      {{{25, 30}}, true},         // touches the end
      {{{0, 3}}, false},          // covers the first character
      {{{24, 26}}, false},        // covers the last
      {{{10, 12}}, false},        // inside
      {{{0, 40}}, false},         // around
      {{{0, 1}, {5, 5}}, false},  // holds an empty span
  };
  for (const auto& [ranges, reported] : cases) {
    const auto matches = scanner._scan_entropy(text, ranges);
    EXPECT_EQ(matches.size(), reported ? 1u : 0u) << ::testing::PrintToString(ranges);
    if (reported && !matches.empty()) {
      EXPECT_EQ(matches[0].start, 2);
      EXPECT_EQ(matches[0].end, 25);
    }
  }
}

TEST(SecretScanner, AdditionalPatternsFollowTheTableRows) {
  std::vector<SecretPattern> extra = {{SecretType::GENERIC_SECRET, utils::regex::Regex(R"(corp-([0-9]{6}))")},
                                      {SecretType::HIGH_ENTROPY, utils::regex::Regex("AKIA[A-Z0-9]{16}")}};
  const SecretScanner scanner(false, MIN_ENTROPY_THRESHOLD, MIN_SECRET_LENGTH, extra);
  EXPECT_EQ(found_in(scanner.scan("corp-123456 " + kAwsKeyId)),
            (Found{{"aws_access_key", kAwsKeyId}, {"generic_secret", "123456"}}));
  EXPECT_EQ(SECRET_PATTERNS().size(), 13u);
  const std::size_t extended = extended_secret_patterns().size();
  ASSERT_EQ(scanner.patterns.size(), 13u + extended + 2u);
  // The table rows, then the extended rows, then the additional patterns, each in its own order.
  for (std::size_t k = 0; k < 13; ++k)
    EXPECT_EQ(scanner.patterns[k].second.pattern(), SECRET_PATTERNS()[k].second.pattern()) << k;
  for (std::size_t k = 0; k < extended; ++k)
    EXPECT_EQ(scanner.patterns[13 + k].second.pattern(), extended_secret_patterns()[k].second.pattern()) << k;
  EXPECT_EQ(scanner.patterns[13 + extended].second.pattern(), "corp-([0-9]{6})");
  EXPECT_EQ(SecretScanner().patterns.size(), 13u + extended);
}

TEST(SecretScanner, AMinimumLengthOutsideTheCandidateRangeIsRefused) {
  for (const int bad : {0, 65, 1000}) {
    EXPECT_THROW(SecretScanner(true, MIN_ENTROPY_THRESHOLD, bad), utils::ValueError) << bad;
  }
  const SecretScanner widest(true, 3.0, 64);
  const std::string run = kLongToken.substr(0, 64);
  EXPECT_EQ(found_in(widest.scan("'" + run + "'")), (Found{{"high_entropy", run}}));
  EXPECT_TRUE(widest.scan("'" + run.substr(0, 63) + "'").empty());
}

// --- the extended rows ---------------------------------------------------------------------------------

// Fake credentials of further published shapes.
const std::string kGithubOauth = "gho_Z3xW9vU8tS7rQ6pO5nM4lK3jI2hG1fE0dC9b";
const std::string kGithubUser = "ghu_rwZbqcabUGJmGEp7CgQ0PBQFI14zGtSnovm1";
const std::string kGithubServer = "ghs_Ab12Cd34Ef56Gh78Ij90Kl12Mn34Op56Qr78";
const std::string kGithubRefresh = "ghr_4TUOizwd1iaeOV4qBkdfQ1y3GQsMpSscDlkr";
// A fine-grained token as GitHub issues them: 11ABCDEFG0 and 12 more, an underscore, 59 more.
const std::string kGithubPatFull =
    "github_pat_11ABCDEFG0abcdefghijkl_Caqx9vJupc94tnwlavyfErGPmpGXafq0fjzLczbttOofL9H2WjQ5TY4MyWu";
const std::string kSlackBot = "xoxb-17653672481-19874698323-pdFZKVeTuE8sk7oOcBrzbqgy";
const std::string kSlackWebhook =
    "https://hooks.slack.com/services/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";
const std::string kDiscordWebhook =
    "https://discord.com/api/webhooks/123456789012345678/"
    "-tKsf2rcDkdfrUnW5gcF_Ha6ili8GjHEAD6-Wj9KfzjsQGMrb9h_ImB_LK777pzNk8cL";
const std::string kGoogleKey = "AIzaSyDdI0hCZtE6vySjMm-WEfRq3CPzqKqqsHI";
const std::string kOpenAiLegacy = "sk-FRIBXuDL7DxtpYlSXpfKtHF4vUCsMehGAkWvj7FAc9QeWJKY";
const std::string kOpenAiProject =
    "sk-proj-9FHz5r1pY4OjE2jBMptUsGr7CmY_uCu3ZR1zTOlUcR64cXQLioDnkHIfxIq2HZt-"
    "PlJhx2jIclHkCiHp6bR1IqfEouHgxzNNAL5w";
const std::string kAnthropic =
    "sk-ant-api03-"
    "J8HyS5SUkCnD8zRA9a9SkpXz9w3QlY7Zkuvqdt7s8Stqcbnr3yBdGBLEPH1qhT61qtc4xatws8phP9nhFyJfm5di4PzJ5AA";
const std::string kGitlab = "glpat-x9Yz8Wv7Ut6Sr5Qp4On3";
const std::string kNpm = "npm_u8jzPde0IgxLd6GncfBAepfJBd0Kh8oOOL8d";
const std::string kPypi = "pypi-AgEIcHlwaS5vcmcORS-6ilI8ihN5KXSc7Tvo-hBKqFYY-kv5ZJr3J1TWDtkwtDDb_xHKas1VOqg";
const std::string kHuggingFace = "hf_KLzdocJ2isAjIhKtJ0RlgLKOmxgJTeKdNn";
const std::string kSendGrid = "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";
const std::string kStripeWebhook = "whsec_E1SkHbn88HxjSI6bWHtP3fS2qHx6kwXo";
const std::string kGoogleClientSecret = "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";
const std::string kSasSignature = "6j5IXAAjlsHUqJoUD/+Ydua+5ZMs1SWOpQaPRYpzbLG%3D";
const std::string kAzureKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

TEST(SecretScanner, TheExtendedRowsFindTheirForms) {
  const std::vector<PatternCase> cases = {
      // Credentials in URLs: the password alone, scheme, user and host stay.
      {"postgres url",
       "DATABASE_URL = \"postgres://billing:Tr0ub4dor-3x@db.internal:5432/prod\"",
       {{"generic_password", "Tr0ub4dor-3x"}}},
      {"mysql url", "mysql://root:s3cr3t@localhost/shop", {{"generic_password", "s3cr3t"}}},
      {"redis url without a user", "REDIS = redis://:pw@cache:6379/0", {{"generic_password", "pw"}}},
      {"mongodb+srv url, @ in the password",
       "mongodb+srv://app:p@ss:w0rd@cluster0.example.net/test",
       {{"generic_password", "p@ss:w0rd"}}},
      {"amqp url", "broker: amqp://guest:rabbitpw1@mq.internal:5672/", {{"generic_password", "rabbitpw1"}}},
      {"https url with a token",
       "git clone https://ci:tok3n-x@git.example.com/org/repo.git",
       {{"generic_password", "tok3n-x"}}},
      // Unquoted YAML values.
      {"yaml password", "password: hunter2hunter2", {{"generic_password", "hunter2hunter2"}}},
      {"indented yaml password with a comment",
       "database:\n  db_password: s3cret-value  # rotated\n",
       {{"generic_password", "s3cret-value"}}},
      {"yaml list item", "users:\n  - password: letmein-42\n", {{"generic_password", "letmein-42"}}},
      {"yaml token",
       "services:\n  api:\n    token: yt-88c1-55aa-zz\n",
       {{"generic_secret", "yt-88c1-55aa-zz"}}},
      {"yaml api key", "X-Api-Key: k3y-0f-the-day", {{"generic_api_key", "k3y-0f-the-day"}}},
      // .env, shell, properties and INI values, low entropy included.
      {"dotenv password",
       "DB_HOST=db\nDB_PASSWORD=correct-horse-battery-staple\n",
       {{"generic_password", "correct-horse-battery-staple"}}},
      {"exported token", "export API_TOKEN=abc123def", {{"generic_secret", "abc123def"}}},
      {"properties password", "spring.datasource.password=secret1", {{"generic_password", "secret1"}}},
      {"ini password", "[db]\npassword = letmein99 ; local only\n", {{"generic_password", "letmein99"}}},
      {"pass as the last word", "SMTP_PASS=pa55word", {{"generic_password", "pa55word"}}},
      {"camel-case pass", "dbPass: Winter2024", {{"generic_password", "Winter2024"}}},
      {"compose environment list",
       "environment:\n  - POSTGRES_PASSWORD=example1\n",
       {{"generic_password", "example1"}}},
      {"environment prefix of a command",
       "PGPASSWORD=pg-secret psql -h db",
       {{"generic_password", "pg-secret"}}},
      {"markdown code span",
       "Run with `DB_PASSWORD=correct-horse` in development.",
       {{"generic_password", "correct-horse"}}},
      {"aws credentials file",
       "[default]\naws_secret_access_key = " + kAwsSecret + "\n",
       {{"generic_secret", kAwsSecret}}},
      {"dockerfile env", "ENV SERVICE_TOKEN=svc-2024-q3", {{"generic_secret", "svc-2024-q3"}}},
      // Short quoted values of password, token and secret keys in code.
      {"short password", "password = \"hunter2\"", {{"generic_password", "hunter2"}}},
      {"default arguments",
       "def make_client(token=\"tok_1234\", password=\"pw12\"):",
       {{"generic_secret", "tok_1234"}, {"generic_password", "pw12"}}},
      {"typed declaration", "    password: str = \"abc1\"", {{"generic_password", "abc1"}}},
      {"dict member", "config = {\"password\": \"x9y8\"}", {{"generic_password", "x9y8"}}},
      {"escaped json member", "body = \"{\\\"password\\\": \\\"x9y8\\\"}\"", {{"generic_password", "x9y8"}}},
      {"go struct field", "\tPassword: \"gopher12\",", {{"generic_password", "gopher12"}}},
      {"go short declaration", "pwd := \"gopw99\"", {{"generic_password", "gopw99"}}},
      {"go raw string", "dbPassword := `raw-pw1`", {{"generic_password", "raw-pw1"}}},
      {"js camel case", "const dbPassword = 'jsPass1';", {{"generic_password", "jsPass1"}}},
      {"php pair", "['db_pass' => 'php-pw1']", {{"generic_password", "php-pw1"}}},
      {"python bytes", "PASSPHRASE = b\"open-sesame\"", {{"generic_password", "open-sesame"}}},
      {"docstring",
       "\"\"\"Connect with password=\"p4ss\" in development.\"\"\"",
       {{"generic_password", "p4ss"}}},
      {"client secret", "  \"client_secret\": \"cs-20240101\"", {{"generic_secret", "cs-20240101"}}},
      {"short api key", "api_key = 'AKEY1234'", {{"generic_api_key", "AKEY1234"}}},
      // Inline NAME=value with a digit, an kXml element, .netrc lines.
      {"query string",
       "curl 'https://api.example.com/v1?token=abc123def&page=2'",
       {{"generic_secret", "abc123def"}}},
      {"command-line flag", "mysql --password=s3cr3tpw -u root", {{"generic_password", "s3cr3tpw"}}},
      {"prose", "then log in with password=hunter22 and go", {{"generic_password", "hunter22"}}},
      {"xml element",
       "<server>\n  <password>h4x0r-pw</password>\n</server>",
       {{"generic_password", "h4x0r-pw"}}},
      {"netrc line",
       "machine api.example.com login me password s3cr3tpw",
       {{"generic_password", "s3cr3tpw"}}},
      {"netrc block",
       "machine api.example.com\n  login me\n  password c4cd94da15ea\n",
       {{"generic_password", "c4cd94da15ea"}}},
      // GitHub tokens beyond ghp_ and a fine-grained token of its real length.
      {"github oauth token", "deploy token " + kGithubOauth + ".", {{"github_token", kGithubOauth}}},
      {"github user token", kGithubUser, {{"github_token", kGithubUser}}},
      {"github server token", "GH=" + kGithubServer, {{"github_token", kGithubServer}}},
      {"github refresh token", "'" + kGithubRefresh + "'", {{"github_token", kGithubRefresh}}},
      {"github fine-grained token, full length",
       "use " + kGithubPatFull + " now",
       {{"github_pat", kGithubPatFull}}},
      // Provider keys and tokens.
      {"aws temporary key id", "id ASIAY34FZKBOKMUTVV7A", {{"aws_access_key", "ASIAY34FZKBOKMUTVV7A"}}},
      {"aws key ids of other kinds",
       "ABIAY34FZKBOKMUTVV7A ACCAY34FZKBOKMUTVV7A A3TXY34FZKBOKMUTVV7A",
       {{"aws_access_key", "ABIAY34FZKBOKMUTVV7A"},
        {"aws_access_key", "ACCAY34FZKBOKMUTVV7A"},
        {"aws_access_key", "A3TXY34FZKBOKMUTVV7A"}}},
      {"slack bot token", "SLACK=" + kSlackBot, {{"generic_api_key", kSlackBot}}},
      {"slack webhook", "url: " + kSlackWebhook, {{"generic_secret", kSlackWebhook}}},
      {"discord webhook", kDiscordWebhook, {{"generic_secret", kDiscordWebhook}}},
      {"google api key", "key=" + kGoogleKey, {{"generic_api_key", kGoogleKey}}},
      {"openai legacy key", kOpenAiLegacy, {{"generic_api_key", kOpenAiLegacy}}},
      {"openai project key", "OPENAI=" + kOpenAiProject, {{"generic_api_key", kOpenAiProject}}},
      {"anthropic key", "x " + kAnthropic, {{"generic_api_key", kAnthropic}}},
      {"gitlab token", "PRIVATE-TOKEN " + kGitlab, {{"generic_api_key", kGitlab}}},
      {"npm token", "//registry.npmjs.org/:_authToken " + kNpm, {{"generic_api_key", kNpm}}},
      {"pypi token", "password " + kPypi, {{"generic_api_key", kPypi}}},
      {"hugging face token", kHuggingFace, {{"generic_api_key", kHuggingFace}}},
      {"sendgrid key", kSendGrid, {{"generic_api_key", kSendGrid}}},
      {"stripe restricted live key", "rk_live_" + kStripe24, {{"stripe_key", "rk_live_" + kStripe24}}},
      {"stripe restricted test key", "rk_test_" + kStripe24, {{"stripe_key", "rk_test_" + kStripe24}}},
      {"stripe webhook secret", kStripeWebhook, {{"stripe_key", kStripeWebhook}}},
      {"google oauth client secret", kGoogleClientSecret, {{"generic_secret", kGoogleClientSecret}}},
      {"bearer header",
       "Authorization: Bearer abcdef0123456789abcdef",
       {{"generic_secret", "abcdef0123456789abcdef"}}},
      {"basic header", "-H 'Authorization: Basic dXNlcjpwYXNz'", {{"generic_secret", "dXNlcjpwYXNz"}}},
      {"token header",
       "Authorization: token 0123456789abcdef0123",
       {{"generic_secret", "0123456789abcdef0123"}}},
      {"bearer jwt, reported once as the table's", "Authorization: Bearer " + kJwt, {{"jwt_token", kJwt}}},
      {"azure connection string",
       "AccountName=acc1;AccountKey=" + kAzureKey + ";EndpointSuffix=core.windows.net",
       {{"generic_secret", kAzureKey}}},
      {"shared access signature",
       "https://acc1.blob.core.windows.net/c/b.txt?sv=2022-11-02&sig=" + kSasSignature + "&se=2030-01-01",
       {{"generic_secret", kSasSignature}}},
      {"encrypted private key header",
       "-----BEGIN ENCRYPTED PRIVATE KEY-----",
       {{"private_key", "-----BEGIN ENCRYPTED PRIVATE KEY-----"}}},
      {"pgp private key header",
       "-----BEGIN PGP PRIVATE KEY BLOCK-----",
       {{"private_key", "-----BEGIN PGP PRIVATE KEY BLOCK-----"}}},
      {"table header found once", kPemHeader, {{"private_key", kPemHeader}}},
  };
  const SecretScanner scanner(false);
  for (const PatternCase& c : cases) EXPECT_EQ(found_in(scanner.scan(c.text)), c.expected) << c.name;
}

TEST(SecretScanner, TheExtendedRowsLeaveCodeTemplatesAndPlaceholdersAlone) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // The key word must end the key.
      {"key word inside a longer name", "token_type = \"bearer1234\""},
      {"password field", "password_field = \"pw_input1\""},
      {"secret name", "secret_name: db-secret1"},
      {"bypass", "bypass = \"abcd1234\""},
      {"compass", "COMPASS=north-by-nw1"},
      {"plural", "MAX_TOKENS=4096"},
      // Comparisons.
      {"equality", "if password == \"hunt3r\": pass"},
      {"inequality", "if token != \"abc12345\":"},
      {"strict equality", "assert(password === 'hunt3r')"},
      // Code: names, calls, subscripts, expressions, None and the like.
      {"a name", "password = password"},
      {"a type", "token: Token"},
      {"an annotation", "    password: str"},
      {"an optional annotation", "password: Optional[str] = None"},
      {"a call", "password = get_password()"},
      {"a subscript", "token = tokens[0]"},
      {"a method call", "    token = self.tokens.pop()"},
      {"a dotted name", "password = self.password"},
      {"optional chaining", "  onresumptiontoken: options?.onresumptiontoken"},
      {"a trailing comma", "    password=password1,"},
      {"a keyword argument", "connect(password=pw123)"},
      {"environment lookup", "secret = os.environ.get(\"SECRET\")"},
      {"none", "token = None"},
      {"null", "password: null"},
      {"true", "password: true"},
      {"tilde", "password: ~"},
      {"empty", "password:"},
      {"empty quotes", "password = \"\""},
      {"a hex literal", "U_UNEXPECTED_TOKEN=0x10100,"},
      {"a number", "token_limit: 4096"},
      {"a default name", "random_device(const std::string& __token = \"mt19937\")"},
      {"a dependency version", "\"pbkdf2-password\": \"1.2.1\","},
      {"a colour", "Token: '#f8f8f2',"},
      {"prose", "the password is in the vault"},
      {"a sentence", "    password combination."},
      // Templates, variables and placeholders.
      {"shell variable", "password: ${DB_PASSWORD}"},
      {"jinja", "password: \"{{ db_password }}\""},
      {"helm", "token: {{ .Values.token }}"},
      {"percent format", "password = %(password)s"},
      {"angle placeholder", "password: <your-password>"},
      {"quoted angle placeholder", "password = \"<pass>\""},
      {"dollar variable", "DB_PASSWORD=$SECRET"},
      {"command substitution", "TOKEN=$(cat /run/secrets/token)"},
      {"the key word itself", "password = \"pass\""},
      {"stars", "password = \"****\""},
      {"your key", "api_key = \"YOUR_API_KEY\""},
      {"a token without a digit", "token = \"abcdefgh\""},
      {"a vault tag", "password: !vault |"},
      {"a yaml alias", "password: *db_pass"},
      {"a path", "credentials: /etc/app/creds.json"},
      {"a relative path", "GOOGLE_APPLICATION_CREDENTIALS=./sa-key1.json"},
      {"a key file", "private_key: keys/server-2024.pem"},
      {"working directory", "PWD=/home/me/project1"},
      {"old working directory", "OLDPWD=/tmp/x1"},
      {"url placeholder password", "url = \"postgres://user:password@localhost/db\""},
      {"url template", "url = f\"postgres://{user}:{password}@{host}/db\""},
      {"url syntax", "redis://[[USERNAME:]PASSWORD@]HOST[:PORT]"},
      {"url port and path", "url = \"http://host:8080/path@x\""},
      {"netrc template", "machine {host} login {user} password {password}"},
      {"netrc placeholder", "machine HOSTNAME login USERID password \"PASSWORD\""},
      {"xml path", "<privateKey>/path/to/private/key</privateKey>"},
      {"xml template", "<password>${env.PASSWORD}</password>"},
      // Text that has been redacted already (a quoted placeholder of eight or more characters is row
      // 12's: the table reports it).
      {"redacted yaml", "password: [REDACTED]"},
      {"redacted url", "postgres://app:[REDACTED]@db/prod"},
      {"redacted query", "GET /v1?token=[REDACTED]&page=2"},
      {"redacted xml", "<password>[REDACTED]</password>"},
      {"redacted netrc", "machine h login u password [REDACTED]"},
      // Near misses of the provider forms.
      {"slack placeholder", "xoxb-your-token"},
      {"aws id in lower case", "ASIAiosfodnn7example"},
      {"aws id inside a word", "xASIAY34FZKBOKMUTVV7A"},
      {"kebab case after sk-", "task-management-system-module-name-1234567890"},
      {"sk- words", "sk-learn-model-selection-cross-validation-2024"},
      {"bearer template", "Authorization: Bearer {token}"},
      {"bearer f-string", "headers = {\"Authorization\": f\"Bearer {token}\"}"},
      {"bearer word", "the bearer of this letter"},
      {"basic word", "Authorization: Basic credentials"},
      {"public key header", "-----BEGIN PUBLIC KEY-----"},
  };
  const SecretScanner scanner(false);
  for (const auto& [name, text] : cases) EXPECT_EQ(found_in(scanner.scan(text)), Found{}) << name;
}

// The whole prompt of a model call goes through the scan: lines of hundreds of kilobytes made of the
// pieces the expressions start on, with the part that would complete a match always missing.
TEST(SecretScanner, LongAdversarialLinesStayWithinTheRegexLimits) {
  const auto repeated = [](const std::string& piece, std::size_t bytes) {
    std::string out;
    while (out.size() < bytes) out += piece;
    return out;
  };
  constexpr std::size_t kBytes = 300 * 1024;
  const std::vector<std::string> lines = {
      repeated("password=", kBytes),
      "password=" + std::string(kBytes, 'a'),
      "token=" + std::string(kBytes, '9') + "(",
      repeated("token: ", kBytes),
      "password: " + repeated("a ", kBytes),
      "password: a" + std::string(kBytes, ' ') + "b",
      repeated("`DB_PASSWORD=x", kBytes),
      repeated("'password': 'ab", kBytes),
      "password = \"" + std::string(kBytes, 'x'),
      repeated("password: str = ", kBytes),
      repeated("https://a:", kBytes),
      "https://u:" + std::string(kBytes, 'p'),
      repeated("a://b:c", kBytes),
      repeated("Bearer ", kBytes),
      "Bearer " + std::string(kBytes, 'a'),
      repeated("Authorization: Basic ", kBytes),
      "-----BEGIN " + repeated("A ", kBytes),
      repeated("<password>", kBytes),
      "<password>" + std::string(kBytes, 'x'),
      repeated("machine a login b ", kBytes),
      repeated("sk-", kBytes),
      "xoxb-1-" + repeated("-", kBytes),
      repeated("AccountKey=", kBytes),
      std::string(kBytes, '='),
      std::string(kBytes, 'A'),
      std::string(kBytes, '7') + ":AA",
      std::string(kBytes, 'f') + "-us1",
      repeated("0123456789abcdef0123456789abcdef-", kBytes),
      repeated("0123456789ab.", kBytes) + "atlasv1.",
      repeated("abcdefghijklmn.atlasv1.", kBytes),
      std::string(30, 'A') + repeated("a1%", kBytes),
      repeated("MTApNLVGg3DiOpIyEfC9og8wW.", kBytes),
      repeated("xyz8Q~", kBytes),
      repeated("the key is ", kBytes),
      "the password is '" + std::string(kBytes, 'x'),
      "the password is " + repeated("a1", kBytes),
      repeated("passwd: ", kBytes),
      "curl " + repeated("-u a:", kBytes),
      repeated("curl \\\n ", kBytes),
      "curl -u " + std::string(kBytes, '9'),
      repeated("-H 'X-Api-Key: ", kBytes),
      repeated("<add key=\"password\" value=\"", kBytes),
      "//" + std::string(kBytes, 'r') + ":_authToken=x",
      repeated("heroku ", kBytes),
      "heroku " + repeated("0123-", kBytes),
      repeated("datadog_", kBytes),
      "dd_api_key: " + std::string(kBytes, 'a'),
  };
  const SecretScanner scanner;
  for (const std::string& line : lines) {
    const std::string text = "x\n" + line + "\ny";
    EXPECT_NO_THROW(scanner.scan(text)) << line.substr(0, 40);
    EXPECT_NO_THROW(scanner.redact(text)) << line.substr(0, 40);
  }
  // All of them on one line, each piece once.
  std::string mixed;
  while (mixed.size() < kBytes) {
    for (const std::string& line : lines) mixed += line.substr(0, 64) + " ";
  }
  EXPECT_NO_THROW(scanner.scan(mixed));
  EXPECT_NO_THROW(scanner.redact(mixed));
}

// --- redaction ---------------------------------------------------------------------------------------

// No piece of `secret` of eight characters or more survives in `text`.
::testing::AssertionResult no_fragment(const std::string& text, const std::string& secret) {
  for (std::size_t at = 0; at + 8 <= secret.size(); ++at) {
    if (text.find(secret.substr(at, 8)) != std::string::npos)
      return ::testing::AssertionFailure() << "fragment " << secret.substr(at, 8) << " left in: " << text;
  }
  return ::testing::AssertionSuccess();
}

TEST(SecretScanner, RedactReplacesEachSecretAndKeepsTheRest) {
  const SecretScanner scanner;
  const std::string clean = "def f(x):\n    return x + 1  # héllo\n";
  EXPECT_EQ(scanner.redact(clean), clean);
  EXPECT_EQ(scanner.redact("a " + kAwsKeyId + " b " + kGithubToken + " c"), "a [REDACTED] b [REDACTED] c");
  EXPECT_EQ(scanner.redact("secret_key = \"" + std::string(41, 'q') + "\";"), "secret_key = \"[REDACTED]\";");
  EXPECT_EQ(scanner.redact(kAwsKeyId + "AKIAABCDEFGHIJKLMNOP"), "[REDACTED][REDACTED]");
  EXPECT_EQ(scanner.redact("é " + kGithubToken + " ü", ""), "é  ü");
  EXPECT_EQ(scanner.redact("id=" + kAwsKeyId, "<gone>"), "id=<gone>");
  // Bytes that are no UTF-8 stay as they are around the placeholder.
  EXPECT_EQ(scanner.redact("\xff " + kGithubToken + " \xc3"), "\xff [REDACTED] \xc3");
}

TEST(SecretScanner, RedactLeavesNoFragmentOfWhatItCovers) {
  const std::string body = "MIIEowIBAAKCAQEA7bq98Wn0pXg\nZ4k3mQvXtR8sL2nY5jH1wC6uE9oP\n";
  struct Case {
    std::string name;
    std::string text;
    std::string secret;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"private key body", "a\n" + kPemHeader + "\n" + body + "-----END RSA PRIVATE KEY-----\nb\n", body,
       "a\n[REDACTED]\nb\n"},
      {"private key without its end line", "a\n" + kPemHeader + "\n" + body, body, "a\n[REDACTED]"},
      {"encrypted private key",
       "-----BEGIN ENCRYPTED PRIVATE KEY-----\n" + body + "-----END ENCRYPTED PRIVATE KEY-----", body,
       "[REDACTED]"},
      {"key id inside a longer run", "k=" + kAwsKeyId + "QQQQ7777 z", kAwsKeyId + "QQQQ7777",
       "k=[REDACTED] z"},
      {"token inside a longer run", kGithubToken + "Zx9Qw7Er5T;", kGithubToken + "Zx9Qw7Er5T", "[REDACTED];"},
      {"long quoted token", "t = \"" + kLongToken + "\"", kLongToken, "t = \"[REDACTED]\""},
      {"dotenv value", "HOME=/home/me\nSERVICE_TOKEN=Zx9Qw7Er5Ty3Ui1OpAs2Df4Gh6Jk8Lz\n",
       "Zx9Qw7Er5Ty3Ui1OpAs2Df4Gh6Jk8Lz", "HOME=/home/me\nSERVICE_TOKEN=[REDACTED]\n"},
      {"yaml value", "service:\n  token: Zx9Qw7Er5Ty3Ui1OpAs2Df4Gh6Jk8Lz\n",
       "Zx9Qw7Er5Ty3Ui1OpAs2Df4Gh6Jk8Lz", "service:\n  token: [REDACTED]\n"},
      {"jwt", "Bearer " + kJwt + "\n", kJwt, "Bearer [REDACTED]\n"},
  };
  const SecretScanner scanner;
  for (const Case& c : cases) {
    const std::string redacted = scanner.redact(c.text);
    EXPECT_TRUE(no_fragment(redacted, c.secret)) << c.name;
    EXPECT_EQ(redacted, c.expected) << c.name;
  }
  // A scan keeps to the reported forms: the long token is no finding of it, and the .env value none
  // of the table's (the extended rows report it as the value of a token key).
  EXPECT_TRUE(scanner.scan("t = \"" + kLongToken + "\"").empty());
  EXPECT_TRUE(table_only(true).scan("SERVICE_TOKEN=Zx9Qw7Er5Ty3Ui1OpAs2Df4Gh6Jk8Lz").empty());
  EXPECT_EQ(found_in(scanner.scan("SERVICE_TOKEN=Zx9Qw7Er5Ty3Ui1OpAs2Df4Gh6Jk8Lz")),
            (Found{{"generic_secret", "Zx9Qw7Er5Ty3Ui1OpAs2Df4Gh6Jk8Lz"}}));
}

TEST(SecretScanner, RedactLeavesOrdinaryCodeAndLowEntropyValuesAlone) {
  const std::string code =
      "if (a == b && c != d) x = compute_total(items, 42);\n"
      "url = https://example.com/some/path\n"
      "LOG_LEVEL=debug\n"
      "PATH_PREFIX=/usr/local/share/applications\n"
      "checksum = \"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123\"\n";
  EXPECT_EQ(SecretScanner().redact(code), code);
}

TEST(SecretScanner, RedactFailsClosed) {
  // A search that gives up has no answer: the text must not come back as if it were clean.
  utils::regex::Limits tight;
  tight.match_limit = 1000;
  std::vector<SecretPattern> extra = {{SecretType::GENERIC_SECRET, utils::regex::Regex("(a+)+b", 0, tight)}};
  const SecretScanner scanner(true, MIN_ENTROPY_THRESHOLD, MIN_SECRET_LENGTH, extra);
  const std::string text = kGithubToken + " " + std::string(40, 'a') + "c b";
  EXPECT_THROW(scanner.redact(text), utils::regex::RegexLimitError);
  EXPECT_THROW(scanner.scan(text), utils::regex::RegexLimitError);
}

TEST(SecretScanner, RedactCoversEachExtendedFormAndKeepsTheRest) {
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"url password", "DATABASE_URL = \"postgres://billing:Tr0ub4dor-3x@db.internal:5432/prod\"\n",
       "DATABASE_URL = \"postgres://billing:[REDACTED]@db.internal:5432/prod\"\n"},
      {"url without a user", "redis://:pw@cache:6379/0", "redis://:[REDACTED]@cache:6379/0"},
      {"yaml password",
       "database:\n  host: db.internal\n  password: hunter2hunter2  # rotate\n  port: 5432\n",
       "database:\n  host: db.internal\n  password: [REDACTED]  # rotate\n  port: 5432\n"},
      {"dotenv", "DB_HOST=db.internal\nDB_PASSWORD=correct-horse-battery-staple\nDEBUG=1\n",
       "DB_HOST=db.internal\nDB_PASSWORD=[REDACTED]\nDEBUG=1\n"},
      {"export", "export API_TOKEN=abc123def\nexport PATH=/usr/bin\n",
       "export API_TOKEN=[REDACTED]\nexport PATH=/usr/bin\n"},
      {"properties", "spring.datasource.url=jdbc:h2:mem\nspring.datasource.password=secret1\n",
       "spring.datasource.url=jdbc:h2:mem\nspring.datasource.password=[REDACTED]\n"},
      {"markdown", "Run with `DB_PASSWORD=correct-horse` here.", "Run with `DB_PASSWORD=[REDACTED]` here."},
      {"github tokens", "a " + kGithubOauth + " b " + kGithubServer + " c", "a [REDACTED] b [REDACTED] c"},
      {"fine-grained token", "t = " + kGithubPatFull + "\n", "t = [REDACTED]\n"},
      {"default arguments", "def make_client(token=\"tok_1234\", password=\"pw12\"):\n    pass\n",
       "def make_client(token=\"[REDACTED]\", password=\"[REDACTED]\"):\n    pass\n"},
      {"typed declaration", "    password: str = \"abc1\"\n", "    password: str = \"[REDACTED]\"\n"},
      {"dict", "{\"user\": \"bob\", \"password\": \"x9y8\"}",
       "{\"user\": \"bob\", \"password\": \"[REDACTED]\"}"},
      {"go", "pwd := \"gopw99\"\nfmt.Println(pwd)", "pwd := \"[REDACTED]\"\nfmt.Println(pwd)"},
      {"js", "const dbPassword = 'jsPass1';", "const dbPassword = '[REDACTED]';"},
      {"docstring", "\"\"\"Connect with password=\"p4ss\" in development.\"\"\"",
       "\"\"\"Connect with password=\"[REDACTED]\" in development.\"\"\""},
      {"query string", "GET /v1?token=abc123def&page=2", "GET /v1?token=[REDACTED]&page=2"},
      {"xml", "<password>h4x0r-pw</password>", "<password>[REDACTED]</password>"},
      {"netrc", "machine api.example.com login me password s3cr3tpw\n",
       "machine api.example.com login me password [REDACTED]\n"},
      {"aws key id", "AWS_ACCESS_KEY_ID=ASIAY34FZKBOKMUTVV7A\n", "AWS_ACCESS_KEY_ID=[REDACTED]\n"},
      {"slack token", "slack(" + kSlackBot + ")", "slack([REDACTED])"},
      {"slack webhook", "post to " + kSlackWebhook + " now", "post to [REDACTED] now"},
      {"google key", "maps(" + kGoogleKey + ", v=3)", "maps([REDACTED], v=3)"},
      {"openai and anthropic keys", kOpenAiProject + "\n" + kAnthropic + "\n", "[REDACTED]\n[REDACTED]\n"},
      {"gitlab, npm, pypi", kGitlab + " " + kNpm + " " + kPypi, "[REDACTED] [REDACTED] [REDACTED]"},
      {"stripe restricted key", "stripe.api_key = rk_live_" + kStripe24, "stripe.api_key = [REDACTED]"},
      {"sendgrid", "send(" + kSendGrid + ");", "send([REDACTED]);"},
      {"bearer", "curl -H 'Authorization: Bearer abcdef0123456789abcdef' https://api.example.com",
       "curl -H 'Authorization: Bearer [REDACTED]' https://api.example.com"},
      {"basic", "Authorization: Basic dXNlcjpwYXNz\r\nHost: x\r\n",
       "Authorization: Basic [REDACTED]\r\nHost: x\r\n"},
      {"ini", "[db]\nuser = app\npassword = letmein99 ; local only\n",
       "[db]\nuser = app\npassword = [REDACTED] ; local only\n"},
      {"compose list", "environment:\n  - POSTGRES_PASSWORD=example1\n  - TZ=UTC\n",
       "environment:\n  - POSTGRES_PASSWORD=[REDACTED]\n  - TZ=UTC\n"},
      {"pass as the last word", "SMTP_HOST=mail\nSMTP_PASS=pa55word\n",
       "SMTP_HOST=mail\nSMTP_PASS=[REDACTED]\n"},
      {"command-line flag", "mysql --password=s3cr3tpw -u root shop",
       "mysql --password=[REDACTED] -u root shop"},
      {"escaped json", "body = \"{\\\"password\\\": \\\"x9y8\\\"}\"",
       "body = \"{\\\"password\\\": \\\"[REDACTED]\\\"}\""},
      {"php pair", "['db_pass' => 'php-pw1', 'host' => 'db']", "['db_pass' => '[REDACTED]', 'host' => 'db']"},
      {"more provider tokens", kHuggingFace + " " + kStripeWebhook + " " + kGoogleClientSecret + ".",
       "[REDACTED] [REDACTED] [REDACTED]."},
      {"discord webhook", "hook: " + kDiscordWebhook + "\n", "hook: [REDACTED]\n"},
      {"token header", "Authorization: token 0123456789abcdef0123\n", "Authorization: token [REDACTED]\n"},
      {"pgp private key",
       "-----BEGIN PGP PRIVATE KEY BLOCK-----\nlQOYBF\n-----END PGP PRIVATE KEY BLOCK-----\nok\n",
       "[REDACTED]\nok\n"},
  };
  const SecretScanner scanner;
  for (const Case& c : cases) {
    EXPECT_EQ(scanner.redact(c.text), c.expected) << c.name;
    EXPECT_EQ(SecretScanner(false).redact(c.text), c.expected) << c.name << " (entropy pass off)";
  }
  // An Azure connection string and a signed URL: the key and the signature go with either scanner;
  // with the entropy pass on, its NAME=value rule takes the whole unquoted value after the first
  // name as well.
  struct Unbroken {
    std::string name;
    std::string text;
    std::string secret;
    std::string expected;  // with the entropy pass off
  };
  const std::vector<Unbroken> unbroken = {
      {"azure connection string",
       "AccountName=acc1;AccountKey=" + kAzureKey + ";EndpointSuffix=core.windows.net", kAzureKey,
       "AccountName=acc1;AccountKey=[REDACTED];EndpointSuffix=core.windows.net"},
      {"shared access signature", "b.txt?sv=2022-11-02&sig=" + kSasSignature + "&se=2030", kSasSignature,
       "b.txt?sv=2022-11-02&sig=[REDACTED]&se=2030"},
  };
  for (const Unbroken& c : unbroken) {
    EXPECT_EQ(SecretScanner(false).redact(c.text), c.expected) << c.name;
    EXPECT_TRUE(no_fragment(scanner.redact(c.text), c.secret)) << c.name;
  }
}

// --- provider tokens under any name ---------------------------------------------------------------------

struct ProviderToken {
  std::string kind;
  std::string token;
  SecretType type;
  std::string key;       // a name it is usually kept under
  std::string reported;  // what a scan reports of it, when that is not the whole token
};

// Fake credentials of each provider's published shape.
const std::vector<ProviderToken>& provider_tokens() {
  using T = SecretType;
  static const std::vector<ProviderToken> tokens = {
      {"twilio api key", "SK31f8e88c43d65a1ff4aa23c4870df255", T::GENERIC_API_KEY, "TWILIO_API_KEY", ""},
      {"twilio account id", "AC17ad247555afd6c7a385ab655892443b", T::GENERIC_API_KEY, "TWILIO_ACCOUNT_SID",
       ""},
      {"telegram bot token", "730515239:AA72AbEfAkSPKI1_ejF0tVMFPdGDbZ6Yg9n", T::GENERIC_API_KEY,
       "TELEGRAM_BOT_TOKEN", ""},
      // The key is reported; redaction takes its data centre along.
      {"mailchimp key", "97e4fa8a9d6b56a88331d25530d72c81-us14", T::GENERIC_API_KEY, "MAILCHIMP_API_KEY",
       "97e4fa8a9d6b56a88331d25530d72c81"},
      {"mailgun key", "key-5b481fc8dfec15110a8121ec677d4b66", T::GENERIC_API_KEY, "MAILGUN_API_KEY", ""},
      {"doppler token", "dp.pt.kJHpn0ECVWEXITj2gZpyY0RjYicDwoOl1JBF1fnhBor", T::GENERIC_API_KEY,
       "DOPPLER_TOKEN", ""},
      {"postman key", "PMAK-067a8c425220db17095ed48a-be74a326756193ef6fde17d498996f93d1", T::GENERIC_API_KEY,
       "POSTMAN_API_KEY", ""},
      {"pulumi token", "pul-522d752a6387d2b8dab968af2037b84325c460c6", T::GENERIC_API_KEY,
       "PULUMI_ACCESS_TOKEN", ""},
      {"alibaba access key id", "LTAIXtb7LCKK4gMDHKv1Xtq3", T::GENERIC_API_KEY, "ALIBABA_CLOUD_ACCESS_KEY_ID",
       ""},
      {"databricks token", "dapi90fa293849294bd3929c5fbee9c53531-3", T::GENERIC_API_KEY, "DATABRICKS_TOKEN",
       ""},
      {"twitter bearer token",
       "AAAAAAAAAAAAAAAAAAAAAMONI4TBRecp8QRnkRztHw%2BLO7ErOTHqsg0YyxXfMx"
       "GbElKaV1YFX%3DcpVGBunjQpuV2okDLH2yEbE9rPIoy8je2F2sOr4Q",
       T::GENERIC_API_KEY, "TWITTER_BEARER_TOKEN", ""},
      {"rubygems key", "rubygems_198dee73f7f7053f6fcadbe378a4b6d3e1817dc97c95cebc", T::GENERIC_API_KEY,
       "GEM_HOST_API_KEY", ""},
      {"shopify admin token", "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", T::GENERIC_API_KEY,
       "SHOPIFY_ACCESS_TOKEN", ""},
      {"shopify shared secret", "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", T::GENERIC_API_KEY,
       "SHOPIFY_SHARED_SECRET", ""},
      {"shopify custom app token", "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", T::GENERIC_API_KEY,
       "SHOPIFY_APP_TOKEN", ""},
      {"shopify partner token", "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", T::GENERIC_API_KEY,
       "SHOPIFY_PARTNER_TOKEN", ""},
      {"discord bot token", "MTApNLVGg3DiOpIyEfC9og8wWT.bIyzLb.2HguLd-whTPby5dUvRU5OWQUFVn6p_7",
       T::GENERIC_API_KEY, "DISCORD_BOT_TOKEN", ""},
      {"heroku platform token", "HRKU-AA7KybmVHRW2Pa0vBhCLbDf2JdXUn9syXnVtTmrC-kw9Ewde2Sf87ms91G3l",
       T::GENERIC_API_KEY, "HEROKU_API_KEY", ""},
      {"digitalocean token", "dop_v1_13273838e708db9c9d91a7d262078c50af3d983b0e28502bf4a855cb8c7c6b78",
       T::GENERIC_API_KEY, "DIGITALOCEAN_ACCESS_TOKEN", ""},
      {"digitalocean oauth token", "doo_v1_352fa0220eb081c641ba103b7deab0e0bcb7e21ae161e287365243cc27214917",
       T::GENERIC_API_KEY, "DO_OAUTH_TOKEN", ""},
      {"digitalocean refresh token",
       "dor_v1_285afdc32fd6d4d9c7b494ee07b085aabe91b81eb08490511c205c46356de97e", T::GENERIC_API_KEY,
       "DO_REFRESH_TOKEN", ""},
      {"dropbox short-lived token",
       "sl.Bwn_2Cj2ordE8cVbBLI4yTPPN1QG_Y4f0xVY0N4ygVDbXE2QkIBUBFqNqZZgAtuuTUV"
       "QOYoeZrIT4t0eUkhmge5vQvirKVOB0g0lPpUmkzFV4ShCWi12YwKyfVvJFGKgvV5x8az4S3",
       T::GENERIC_API_KEY, "DROPBOX_ACCESS_TOKEN", ""},
      // The search starts at the version in the middle; redaction takes the id in front along.
      {"terraform cloud token",
       "7iWSshe6vgwIJq.atlasv1.jKy_FpXZVuwDyv-Rt2B4kND1KVNAC3ksj2qhGB5V-sIwxeN_BE308b0mpjir7Q8bcm2",
       T::GENERIC_API_KEY, "TF_TOKEN_app_terraform_io",
       ".atlasv1.jKy_FpXZVuwDyv-Rt2B4kND1KVNAC3ksj2qhGB5V-sIwxeN_BE308b0mpjir7Q8bcm2"},
      {"vault service token",
       "hvs.MLBv9bR4-nOxEkS1tIGPIHtXcFBUEMFhBz1ngeYcEwQ88lnGvUSSj7Gkh9Gy85iLgHT4wDm4M31RCP12Vw5CumeMMt",
       T::GENERIC_SECRET, "VAULT_TOKEN", ""},
      {"vault batch token",
       "hvb.3RwFHjFfyhcpcbEz1nfYrPq4Zvb-fGWiB6vMhjKrJMr67EqNvDj4lC3WIHhxs2u"
       "ROu0rhYJiVTjThnEDqP2PLMMLWOp1Gay3ktoAHcgm-EtC1ZFpNV5cv6Hm",
       T::GENERIC_SECRET, "VAULT_TOKEN", ""},
      {"azure ad client secret", "cHD8Q~Cw8wEbM5I4tPIoSG6VFE9QOuRWONet_5gF", T::GENERIC_SECRET,
       "AZURE_CLIENT_SECRET", ""},
  };
  return tokens;
}

// Each token under a plain name, bare in a call, under its usual key in a .env file and in JSON:
// the whole token goes, the text around it stays, with the entropy pass on and off (most of these
// forms are no candidates of it: dots, tildes, percent signs, or hexadecimal digits of too little
// entropy).
TEST(SecretScanner, ProviderTokensAreRedactedUnderAnyName) {
  for (const ProviderToken& t : provider_tokens()) {
    const std::vector<std::pair<std::string, std::string>> contexts = {
        {"sms_client = \"" + t.token + "\"  # primary region\n",
         "sms_client = \"[REDACTED]\"  # primary region\n"},
        {"client.connect(" + t.token + ", timeout=30)", "client.connect([REDACTED], timeout=30)"},
        {t.key + "=" + t.token + "\nLOG_LEVEL=debug\n", t.key + "=[REDACTED]\nLOG_LEVEL=debug\n"},
        {"{\"" + t.key + "\": \"" + t.token + "\", \"region\": \"eu-west-1\"}",
         "{\"" + t.key + "\": \"[REDACTED]\", \"region\": \"eu-west-1\"}"},
    };
    for (const bool entropy : {true, false}) {
      const SecretScanner scanner(entropy);
      for (const auto& [text, expected] : contexts) {
        const std::string redacted = scanner.redact(text);
        EXPECT_TRUE(no_fragment(redacted, t.token)) << t.kind;
        EXPECT_EQ(redacted, expected) << t.kind << (entropy ? "" : " (entropy pass off)");
      }
    }
    // Found by its form alone, under its type.
    const std::string reported = t.reported.empty() ? t.token : t.reported;
    const Found found = found_in(SecretScanner(false).scan("x = \"" + t.token + "\""));
    EXPECT_NE(std::find(found.begin(), found.end(), std::pair{std::string(to_string(t.type)), reported}),
              found.end())
        << t.kind << ": " << ::testing::PrintToString(found);
  }
}

// Near misses of the provider forms: a character too few or too many, the wrong case or alphabet,
// the prefix inside a longer word.
TEST(SecretScanner, ProviderFormsNeedTheirWholeShape) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"twilio key one digit short", "SK31f8e88c43d65a1ff4aa23c4870df25"},
      {"twilio key one digit long", "SK31f8e88c43d65a1ff4aa23c4870df2551"},
      {"twilio key in upper case", "SK31F8E88C43D65A1FF4AA23C4870DF255"},
      {"twilio id inside a word", "BAC17ad247555afd6c7a385ab655892443b"},
      {"telegram token without AA", "730515239:BB72AbEfAkSPKI1_ejF0tVMFPdGDbZ6Yg9n"},
      {"telegram token short", "730515239:AA72AbEfAkSPKI1_ejF0tVMFPdGDbZ6Yg9"},
      {"mailchimp key without its data centre", "97e4fa8a9d6b56a88331d25530d72c81"},
      {"mailchimp key of 31 digits", "7e4fa8a9d6b56a88331d25530d72c81-us14"},
      {"mailgun word", "key-value-store-for-the-session-cache"},
      {"doppler token short", "dp.pt.kJHpn0ECVWEXITj2gZpyY0RjYicDwoOl1JB"},
      {"doppler unknown kind", "dp.xx.kJHpn0ECVWEXITj2gZpyY0RjYicDwoOl1JBF1fnhBor"},
      {"postman key with a short part", "PMAK-067a8c425220db17095ed48-be74a326756193ef6fde17d498996f93d1"},
      {"pulumi word", "pul-request-template-for-the-repository"},
      {"alibaba id short", "LTAIXtb7LCKK4gM"},
      {"databricks token short", "dapi90fa293849294bd3929c5fbee9c5353"},
      {"base64 of zero bytes", std::string(88, 'A') + "=="},
      {"run of A's then words", std::string(24, 'A') + std::string(70, 'b')},
      {"rubygems token short", "rubygems_198dee73f7f7053f6fcadbe378a4b6d3e1817dc97c95ceb"},
      {"shopify unknown kind", "shpxx_d8673d997cb870bbd0dc16237c02ce96"},
      {"dotted path of code", "NotificationServiceClient.config.get_default_configuration_values"},
      {"dotted path with short names", "MTApNLVGg3DiOpIyEfC9og8wWT.bIyzL.2HguLd-whTPby5dUvRU5OWQUFVn6p_7"},
      {"heroku token short", "HRKU-AA7KybmVHRW2Pa0v"},
      {"digitalocean token short", "dop_v1_13273838e708db9c9d91a7d262078c50af3d983b0e28502bf4a855cb8c7c6b7"},
      {"dropbox token short", "sl.Bwn_2Cj2ordE8cVbBLI4yTPPN1QG_Y4f0xVY0N4ygVDbXE2QkIBUBFqNqZZgAtuuTUVQ"},
      {"a sentence after sl.", "see sl. 4 of the slides"},
      {"terraform token with a short id",
       "7iWSshe6vgwIJ.atlasv1.jKy_FpXZVuwDyv-Rt2B4kND1KVNAC3ksj2qhGB5V-sIwxeN"
       "_BE308b0mpjir7Q8bcm2"},
      {"vault token short", "hvs.MLBv9bR4-nOxEkS1tIGPIH"},
      {"azure secret without its digit", "cHDxQ~Cw8wEbM5I4tPIoSG6VFE9QOuRWONet_5gF"},
      {"azure secret short", "cHD8Q~Cw8wEbM5I4tPIoSG6VFE9QOuRWON"},
  };
  const SecretScanner scanner(false);
  for (const auto& [name, text] : cases) EXPECT_EQ(found_in(scanner.scan(text)), Found{}) << name;
}

// --- credentials that their context names ---------------------------------------------------------------

// Keys shaped like ordinary hexadecimal or UUID values, passwords stated in prose, and credentials on
// command lines and in package-manager configuration: each is redacted, and the text around it stays,
// with the entropy pass on and off.
TEST(SecretScanner, CredentialsThatTheirContextNamesAreRedacted) {
  const std::string heroku = "b30d4fd7-9ebc-6e94-2a93-f69df970da21";
  const std::string datadog_api = "5d22f5e637efa49237450f0dc604b421";
  const std::string datadog_app = "e5a6c9a68db4ee4174ad3b725d345787a85c617f";
  struct Case {
    std::string kind;
    std::string text;
    std::string secret;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"heroku api key in .env", "HEROKU_API_KEY=" + heroku + "\nWEB_CONCURRENCY=2\n", heroku,
       "HEROKU_API_KEY=[REDACTED]\nWEB_CONCURRENCY=2\n"},
      {"heroku api key handed to a client", "conn = heroku3.from_key('" + heroku + "')  # billing app\n",
       heroku, "conn = heroku3.from_key('[REDACTED]')  # billing app\n"},
      {"heroku api key in prose", "Our Heroku API key: " + heroku + " (rotate yearly)", heroku,
       "Our Heroku API key: [REDACTED] (rotate yearly)"},
      {"datadog api key", "datadog_api_key = \"" + datadog_api + "\"\nsite = \"datadoghq.eu\"\n", datadog_api,
       "datadog_api_key = \"[REDACTED]\"\nsite = \"datadoghq.eu\"\n"},
      {"datadog application key in yaml", "monitoring:\n  dd_app_key: " + datadog_app + "\n  env: prod\n",
       datadog_app, "monitoring:\n  dd_app_key: [REDACTED]\n  env: prod\n"},
      {"datadog key in a header",
       "curl -H \"DD-API-KEY: " + datadog_api + "\" https://api.datadoghq.com/api/v1/validate", datadog_api,
       "curl -H \"DD-API-KEY: [REDACTED]\" https://api.datadoghq.com/api/v1/validate"},
      {"password in a docstring",
       "def rotate():\n    \"\"\"The service account password is 'Q7m!vR2#kLp9zT'.\"\"\"\n", "Q7m!vR2#kLp9zT",
       "def rotate():\n    \"\"\"The service account password is '[REDACTED]'.\"\"\"\n"},
      {"password in a README", "## Staging\n\nThe staging admin password is `Stg-Adm1n!48`.\n",
       "Stg-Adm1n!48", "## Staging\n\nThe staging admin password is `[REDACTED]`.\n"},
      {"password in double quotes", "The password was \"Vq3-lake-Rook\" until May.", "Vq3-lake-Rook",
       "The password was \"[REDACTED]\" until May."},
      {"bare password ending a sentence", "For the demo the password is Hunter2Lamp9.", "Hunter2Lamp9",
       "For the demo the password is [REDACTED]."},
      {"passwd after a colon", "Log in as root, passwd: Rt9#xw2Lq, then run setup.", "Rt9#xw2Lq",
       "Log in as root, passwd: [REDACTED], then run setup."},
      {"the key is", "For the sandbox the key is 7Hq2xN9pLw4K and it expires monthly.", "7Hq2xN9pLw4K",
       "For the sandbox the key is [REDACTED] and it expires monthly."},
      {"secret is", "# our webhook secret is \"wh-5Tz8!qP2\" for now", "wh-5Tz8!qP2",
       "# our webhook secret is \"[REDACTED]\" for now"},
      {"curl user and password", "curl -u deploy:Dq7vLp2x4 https://api.example.com/v1/builds", "Dq7vLp2x4",
       "curl -u deploy:[REDACTED] https://api.example.com/v1/builds"},
      {"curl --user on a continued line",
       "curl --silent \\\n  --user ci-bot:Cb-93xPq1 \\\n  https://ci.example.com/api", "Cb-93xPq1",
       "curl --silent \\\n  --user ci-bot:[REDACTED] \\\n  https://ci.example.com/api"},
      {"curl user option without a blank", "curl -s -uops:0psPass77 https://h.example.com", "0psPass77",
       "curl -s -uops:[REDACTED] https://h.example.com"},
      {"curl token as the user", "curl https://api.example.com/v1/charges -u 9f8e7d6c5b4a3f2e1d0c9b8a:",
       "9f8e7d6c5b4a3f2e1d0c9b8a", "curl https://api.example.com/v1/charges -u [REDACTED]:"},
      {"curl api key header", "curl -H \"X-Api-Key: 4c1f0a9e7b2d6a8f\" https://api.example.com/v1/items",
       "4c1f0a9e7b2d6a8f", "curl -H \"X-Api-Key: [REDACTED]\" https://api.example.com/v1/items"},
      {"curl bearer header without a digit",
       "curl --header 'Authorization: Bearer qWzRnLvBxRtYkPmS' https://api.example.com", "qWzRnLvBxRtYkPmS",
       "curl --header 'Authorization: Bearer [REDACTED]' https://api.example.com"},
      {"nuget feed password",
       "<feed>\n"
       "  <add key=\"Username\" value=\"ci\" />\n"
       "  <add key=\"ClearTextPassword\" value=\"NuG3t-feed!pw\" />\n"
       "</feed>\n",
       "NuG3t-feed!pw",
       "<feed>\n"
       "  <add key=\"Username\" value=\"ci\" />\n"
       "  <add key=\"ClearTextPassword\" value=\"[REDACTED]\" />\n"
       "</feed>\n"},
      {"maven server password",
       "<server>\n"
       "  <username>deployer</username>\n"
       "  <password>Mvn-Rel3ase#7</password>\n"
       "</server>\n",
       "Mvn-Rel3ase#7",
       "<server>\n"
       "  <username>deployer</username>\n"
       "  <password>[REDACTED]</password>\n"
       "</server>\n"},
      {"npm registry token, registry with a port",
       "registry=https://npm.internal:4873/\n//npm.internal:4873/:_authToken=Zm9vYmFyYmF6cXV4\n",
       "Zm9vYmFyYmF6cXV4",
       "registry=https://npm.internal:4873/\n//npm.internal:4873/:_authToken=[REDACTED]\n"},
      {"npm _auth", "_auth=ZGVwbG95OmNpLXB3LTc3\nemail=ci@example.com\n", "ZGVwbG95OmNpLXB3LTc3",
       "_auth=[REDACTED]\nemail=ci@example.com\n"},
      {"npm _password",
       "//npm.pkg.example.com/:username=ci\n//npm.pkg.example.com/:_password=Y2ktcGFzcy04OA==\n",
       "Y2ktcGFzcy04OA==",
       "//npm.pkg.example.com/:username=ci\n//npm.pkg.example.com/:_password=[REDACTED]\n"},
  };
  for (const bool entropy : {true, false}) {
    const SecretScanner scanner(entropy);
    for (const Case& c : cases) {
      const std::string redacted = scanner.redact(c.text);
      EXPECT_EQ(redacted.find(c.secret), std::string::npos) << c.kind;
      EXPECT_EQ(redacted, c.expected) << c.kind << (entropy ? "" : " (entropy pass off)");
    }
  }
}

// Code, lockfiles, test data and prose that only look like the forms above (hexadecimal digits,
// UUIDs and Base64 without a key word, versions, URLs, "the password is required") come back
// exactly as they were.
TEST(SecretScanner, OrdinaryCodeIsLeftAsItIs) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"identifiers", "user_count = compute_user_count(session, active_only=True)\n"},
      {"a dotted call", "NotificationServiceClient.config.get_default_configuration_values()\n"},
      {"npm lockfile",
       "    \"node_modules/left-pad\": {\n      \"version\": \"1.3.0\",\n"
       "      \"resolved\": \"https://registry.npmjs.org/left-pad/-/left-pad-1.3.0.tgz\",\n"},
      {"yarn lockfile",
       "left-pad@^1.3.0:\n  version \"1.3.0\"\n  resolved "
       "\"https://registry.yarnpkg.com/left-pad/-/"
       "left-pad-1.3.0.tgz#5b8a3a7765dfe001261dde915589e782f8c94d1e\"\n"},
      {"cargo lockfile",
       "[[package]]\nname = \"serde\"\nversion = \"1.0.197\"\n"
       "source = \"registry+https://github.com/rust-lang/crates.io-index\"\n"
       "checksum = \"3fb1c873e1b9b056a4dc4c0c198b24c3ffa059243875552b2bd0933b1aee4ce2\"\n"},
      {"git dependency",
       "    \"tree-sitter-go\": "
       "\"github:tree-sitter/tree-sitter-go#3a3a8ee53777eaa6cbfc032afd11af407ee1f7fe\",\n"},
      {"commit line", "commit 9f2c4e1b7a3d5f60818c2e4d9b0a7f3c6e1d2b48\nAuthor: A U Thor <a@example.com>\n"},
      {"pinned revision", "rev = \"0d3b2c1a9e8f7a6b5c4d3e2f1a0b9c8d7e6f5a4b\"\n"},
      {"checksum of 32 digits", "md5 = \"5d41402abc4b2a76b9719d911017c592\"\n"},
      {"go.sum", "golang.org/x/text v0.14.0 h1:ScX5w1eTa3QqT8oi6+ziP7dTV1S2+ALU0bX+0EsEixRM=\n"},
      {"request id", "request_id = \"3f1e6b2a-8c4d-4e9f-a1b7-5d2c9e0f6a83\"\n"},
      {"uuid in a test", "assert parse_uuid(\"c0ffee00-1234-4abc-8def-0123456789ab\") is not None\n"},
      {"uuid in a heroku app url",
       "https://billing-7.herokuapp.com/items/c0ffee00-1234-4abc-8def-0123456789ab\n"},
      {"short base64", "EXPECTED = \"SGVsbG8sIHdvcmxkIQ==\"\n"},
      {"base64 fixture line",
       "TG9yZW0gaXBzdW0gZG9sb3Igc2l0IGFtZXQsIGNvbnNlY3RldHVyIGFkaXBpc2NpbmcgZWxpdC4=\n"},
      {"base64 of zero bytes", "blank = " + std::string(88, 'A') + "==\n"},
      {"ssh public key",
       "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIG4rT3vTt99Ox5kndS4HmgTrKBT8SKzhK4rhGkEVGlCI me@host\n"},
      {"versions", "__version__ = \"2.31.0\"\nrequires = [\"setuptools>=68.0.0\", \"wheel==0.42.0\"]\n"},
      {"urls",
       "see https://github.com/tree-sitter/tree-sitter/blob/v0.22.6/lib/src/parser.c#L120 and "
       "https://docs.python.org/3/library/secrets.html#module-secrets\n"},
      {"password is required", "The password is required."},
      {"password is not set", "If the password is not set, the login fails."},
      {"key is the file path", "The key is the file path."},
      {"key is a setting name", "The key is `config_path` in settings."},
      {"key is a subscript", "source argument for a token is `args[token.index]`."},
      {"key is a chord", "The key is Ctrl+Shift+P by default."},
      {"key is a file", "The key is deploy/keys/server-2024.pem on the host."},
      {"token is a url", "The token is https://auth.example.com/v2/token for the client."},
      {"secret is out", "the secret is out: users like it"},
      {"password is a version", "The password is v2.11.4-compatible."},
      {"password is a template", "The password is {{ vault_db_password }} in production."},
      {"docker user and group", "docker run -u 1000:1000 -v $PWD:/src image\n"},
      {"curl with variables", "curl -u \"$USER:$PASSWORD\" https://api.example.com\n"},
      {"curl user only", "curl -u admin https://api.example.com\n"},
      {"curl ordinary headers",
       "curl -H \"Content-Type: application/json\" -H \"Accept: */*\" https://api.example.com\n"},
      {"curl header from a variable", "curl -H \"Authorization: Bearer $TOKEN\" https://api.example.com\n"},
      {"curl user agent", "curl --user-agent \"Mozilla/5.0 (X11; Linux x86_64)\" https://example.com\n"},
      {"nuget setting", "<add key=\"repositoryPath\" value=\"packages\" />\n"},
      {"nuget password from the environment",
       "<add key=\"ClearTextPassword\" value=\"%NUGET_PASSWORD%\" />\n"},
      {"maven password from the environment", "  <password>${env.MAVEN_PASSWORD}</password>\n"},
      {"npmrc token from the environment", "//registry.npmjs.org/:_authToken=${NPM_TOKEN}\n"},
      {"an assignment to _auth in code", "_auth = get_auth(request)\n"},
      {"a datadog setting", "datadog_site = \"datadoghq.com\"\ndd_env = \"prod\"\n"},
      {"a git sha next to datadog", "datadog-agent@9f2c4e1b7a3d5f60818c2e4d9b0a7f3c6e1d2b48\n"},
  };
  for (const bool entropy : {true, false}) {
    const SecretScanner scanner(entropy);
    for (const auto& [name, text] : cases) EXPECT_EQ(scanner.redact(text), text) << name;
  }
}

// --- files ---------------------------------------------------------------------------------------------

class ScanFile : public testing::Test {
 protected:
  std::string file(const std::string& name, const std::string& content) {
    const fs::path path = tmp_.path() / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  test_support::TempDir tmp_;
  SecretScanner scanner_{false};
  test_support::LogCapture log_{"halvet_mordane.security.scanner"};
};

TEST_F(ScanFile, ARegularFileIsScannedAsDecodedText) {
  const std::string path = file("config.py", "# \xff\nKEY = '" + kAwsKeyId + "'\n");
  const std::vector<SecretMatch> matches = scanner_.scan_file(path);
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].match, kAwsKeyId);
  EXPECT_EQ(matches[0].start, 11);  // the invalid byte is one U+FFFD
  EXPECT_EQ(matches[0].line, 2);
  EXPECT_EQ(scanner_._read_file_no_follow(path), "# \uFFFD\nKEY = '" + kAwsKeyId + "'\n");
  EXPECT_EQ(log_.count("Scanned file " + path + ": 1 secret(s) found"), 1);

  const auto with_bom = scanner_.scan_file(file("bom.py", "\xEF\xBB\xBF" + kAwsKeyId));
  ASSERT_EQ(with_bom.size(), 1u);
  EXPECT_EQ(with_bom[0].start, 1);
  EXPECT_TRUE(scanner_.scan_file(file("empty.py", "")).empty());
}

TEST_F(ScanFile, ALinkIsRefusedAndALinkedDirectoryIsFollowed) {
  const std::string target = file("target.py", kGithubToken);
  const fs::path link = tmp_.path() / "link.py";
  fs::create_symlink(target, link);
  try {
    scanner_.scan_file(link.string());
    FAIL() << "the link was followed";
  } catch (const models::SymlinkError& error) {
    EXPECT_EQ(std::string(error.what()), "Path is a symlink (not allowed): " + link.string());
    try {
      std::rethrow_exception(error.cause());
    } catch (const utils::OSError& cause) {
      EXPECT_EQ(cause.error_number(), ELOOP);
    }
  }
  EXPECT_EQ(log_.count("Rejecting symlink during scan (not allowed): " + link.string()), 1);
  // A handler of operating-system errors receives the refusal too.
  EXPECT_THROW(scanner_.scan_file(link.string()), std::system_error);

  // Directories that link to each other fail the open with ELOOP as well.
  fs::create_directory_symlink(tmp_.path() / "loop_b", tmp_.path() / "loop_a");
  fs::create_directory_symlink(tmp_.path() / "loop_a", tmp_.path() / "loop_b");
  const std::string looped = (tmp_.path() / "loop_a" / "target.py").string();
  EXPECT_EQ(message_of<models::SymlinkError>([&] { scanner_.scan_file(looped); }),
            "Path is a symlink (not allowed): " + looped);

  fs::create_directory_symlink(tmp_.path(), tmp_.path() / "linked_dir");
  EXPECT_EQ(scanner_.scan_file((tmp_.path() / "linked_dir" / "target.py").string()).size(), 1u);
}

TEST_F(ScanFile, SpecialFilesAreRefusedWithoutBeingRead) {
  const fs::path fifo = tmp_.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Nobody writes to the FIFO: a blocking open or read would hang here.
  EXPECT_EQ(message_of<utils::ValueError>([&] { scanner_.scan_file(fifo.string()); }),
            "Not a regular file: " + fifo.string());
  EXPECT_EQ(message_of<utils::ValueError>([&] { scanner_.scan_file(tmp_.path().string()); }),
            "Not a regular file: " + tmp_.path().string());
}

TEST_F(ScanFile, TheSizeCapIsTenMebibytes) {
  const std::string at_cap = file("at_cap.txt", std::string(kMaxScanFileBytes - 20, ' ') + kAwsKeyId);
  EXPECT_EQ(scanner_.scan_file(at_cap).size(), 1u);

  const std::string over = file("over.txt", std::string(kMaxScanFileBytes + 1, ' '));
  EXPECT_EQ(message_of<utils::ValueError>([&] { scanner_.scan_file(over); }),
            "File too large (10485761 bytes): " + over);
  EXPECT_EQ(log_.count("Rejecting file " + over + ": too large (10485761 bytes > 10485760)"), 1);
}

TEST_F(ScanFile, OtherFailuresPassOutUnchangedAfterAnErrorLog) {
  const std::string missing = (tmp_.path() / "missing.py").string();
  try {
    scanner_.scan_file(missing);
    FAIL() << "a missing file was scanned";
  } catch (const models::SymlinkError&) {
    FAIL() << "a missing file is no link";
  } catch (const utils::OSError& error) {
    EXPECT_EQ(error.error_number(), ENOENT);
    EXPECT_EQ(error.path(), missing);
  }
  const auto lines = log_.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("ERROR - Failed to read file " + missing + " for scanning: [Errno 2]", 0), 0u)
      << lines.back();
  EXPECT_NE(log_.traces().back(), "");
}

}  // namespace
}  // namespace halvet_mordane::security
