#include "halvet_mordane/security/scanner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
  const SecretScanner scanner(false);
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
  EXPECT_EQ(scanner.patterns.size(), 15u);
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
  // A scan keeps to the reported forms: the long token and the .env value are no findings of it.
  EXPECT_TRUE(scanner.scan("t = \"" + kLongToken + "\"").empty());
  EXPECT_TRUE(scanner.scan("SERVICE_TOKEN=Zx9Qw7Er5Ty3Ui1OpAs2Df4Gh6Jk8Lz").empty());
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
  const std::string at_cap = file("at_cap.txt", std::string(MAX_SCAN_FILE_BYTES - 20, ' ') + kAwsKeyId);
  EXPECT_EQ(scanner_.scan_file(at_cap).size(), 1u);

  const std::string over = file("over.txt", std::string(MAX_SCAN_FILE_BYTES + 1, ' '));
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
