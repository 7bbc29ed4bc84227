#include "halvet_mordane/security/scanner.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <map>
#include <mutex>
#include <unordered_set>

#include "halvet_mordane/journalkit/journalkit.h"
#include "halvet_mordane/models/exceptions.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/safe_open.h"
#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::security {

namespace {

namespace regex = utils::regex;

journalkit::Logger& logger() {
  static journalkit::Logger& log = journalkit::get_logger("halvet_mordane.security.scanner");
  return log;
}

constexpr std::array<std::string_view, 11> kTypeTexts = {
    "aws_access_key",  "aws_secret_key", "github_token",     "github_pat",  "stripe_key",   "jwt_token",
    "generic_api_key", "generic_secret", "generic_password", "private_key", "high_entropy",
};

constexpr std::string_view kSymlinkPrefix = "Path is a symlink (not allowed): ";

// The characters of a token: what the entropy pass takes between quotes. A span that a fixed-length
// form ends inside such a run is widened over the rest of it before redaction.
constexpr bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '+' || c == '/' || c == '=';
}
// Leftwards '=' is not taken: it is the assignment in front of a value, and Base64 pads only at the end.
constexpr bool is_token_char_left(char c) {
  return c != '=' && is_token_char(c);
}
constexpr bool is_identifier_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}
constexpr bool is_blank(char c) {
  return c == ' ' || c == '\t';
}
constexpr bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Byte spans of the pieces a candidate expression may take from the scanned text. Matches start and
// end on character boundaries, so equal byte spans are equal code-point spans and their order agrees.
struct ByteSpan {
  std::size_t begin;
  std::size_t end;
  auto operator<=>(const ByteSpan&) const = default;
};

struct ByteSpanHash {
  std::size_t operator()(const ByteSpan& span) const noexcept {
    return std::hash<std::size_t>()(span.begin) * 1000003u ^ std::hash<std::size_t>()(span.end);
  }
};

// The span a match reports: group 1 when a capturing group took part (the first group that did when
// group 1 itself stayed out), the whole match otherwise.
ByteSpan secret_span(const regex::Match& match) {
  for (std::size_t group = 1; group <= match.group_count(); ++group) {
    if (match.matched(group))
      return {static_cast<std::size_t>(match.start(group)), static_cast<std::size_t>(match.end(group))};
  }
  return {static_cast<std::size_t>(match.start()), static_cast<std::size_t>(match.end())};
}

std::vector<SecretPattern> build_table() {
  const auto row = [](SecretType type, std::string_view pattern, unsigned flags = 0) {
    return SecretPattern{type, regex::Regex(pattern, flags)};
  };
  using T = SecretType;
  constexpr unsigned I = regex::kIgnorecase;
  return {
      row(T::AWS_ACCESS_KEY, R"(AKIA[0-9A-Z]{16})"),
      row(T::AWS_SECRET_KEY,
          R"((?:aws_secret|secret_?key|secret_access)["\s]*[:=]["\s]*["']?([A-Za-z0-9/+=]{40})["']?)", I),
      row(T::GITHUB_TOKEN, R"(ghp_[A-Za-z0-9]{36})"),
      row(T::GITHUB_PAT, R"(github_pat_[A-Za-z0-9_]{22,})"),
      row(T::STRIPE_KEY, R"(sk_live_[A-Za-z0-9]{24,})"),
      row(T::STRIPE_KEY, R"(sk_test_[A-Za-z0-9]{24,})"),
      row(T::STRIPE_KEY, R"(pk_live_[A-Za-z0-9]{24,})"),
      row(T::STRIPE_KEY, R"(pk_test_[A-Za-z0-9]{24,})"),
      // "eyJ" is how the Base64url form of any JSON object text opening with {" and a letter begins.
      row(T::JWT_TOKEN, R"(eyJ[A-Za-z0-9_-]*\.eyJ[A-Za-z0-9_-]*\.[A-Za-z0-9_-]*)"),
      row(T::GENERIC_API_KEY,
          R"((?:api[_-]?key|apikey|api_secret)["\s]*[:=]["\s]*["']([A-Za-z0-9_\-]{20,})["'])", I),
      row(T::GENERIC_SECRET,
          R"((?:secret[_-]?key|secret|client[_-]?secret)["\s]*[:=]["\s]*["']([A-Za-z0-9_\-]{16,})["'])", I),
      row(T::GENERIC_PASSWORD, R"((?:password|passwd|pwd)["\s]*[:=]["\s]*["']([^"'\s]{8,})["'])", I),
      row(T::PRIVATE_KEY, R"(-----BEGIN (?:RSA |EC |DSA |OPENSSH )?PRIVATE KEY-----)"),
  };
}

// --- the extended table ---------------------------------------------------------------------------------
//
// Every expression below keeps the work of one start position bounded: runs whose end is tested are
// bounded ({n,512}+) or possessive over a class that the test cannot re-enter, starts are word or line
// boundaries or key words, and no quantified group can match the same text in two ways. A prompt of
// hundreds of kilobytes on one line therefore stays far below the regex limits.

// Key words that end a key name (DB_PASSWORD, client_secret, dbPassword, x-api-key), compiled under the
// case-insensitive flag. "pass" counts only as a word of its own (DB_PASS, dbPass), never in bypass.
// A key word followed by more of the name (token_type, password_field, secret_name) is no key, since
// every form below wants the separator right after it.
constexpr std::string_view kKeyPassword =
    R"((?:pass(?:word|wd|phrase)|pwd|(?<![A-Za-z0-9])pass|(?-i:(?<=[a-z0-9])P(?:ass|ASS))))";
constexpr std::string_view kKeySecret =
    R"((?:secret|token|credentials?|(?:access|private|secret)[_.\-]?key))";
constexpr std::string_view kKeyApi = R"((?:api[_.\-]?key))";

// After the key word: the closing quote of a quoted key (escaped inside a JSON string), then the
// separator of an assignment, a dict or JSON member, a Go short declaration, a PHP or Ruby pair, or a
// typed declaration (password: str = ...), then the opening quote with an optional string prefix.
// Comparisons (==, !=, <=, =~) are no separators.
constexpr std::string_view kQuotedSeparator =
    R"((?:\\?["'])?[ \t]*(?:=(?![=~>])|:=|=>|:(?![:=])(?:[ \t]*[&A-Za-z_][A-Za-z0-9_.\[\]|, ]{0,40}=(?![=~>]))?)[ \t]*(?:[bBrRuU]{1,2})?\\?["'`])";
// Quoted values that are obvious placeholders (stars, x's, dots, the key word itself, "your-..."),
// templates, variables, version numbers (a package.json dependency named like a password key) or
// colours (a pygments style maps Token to "#f8f8f2"), not secrets.
constexpr std::string_view kQuotedPlaceholder =
    R"((?!(?:[*:.#\-]+|x{3,}|\u2026|#[0-9a-f]{3,8}|[\^~>=<]*v?[0-9]+(?:\.[0-9x*]+)+(?:[-+][0-9a-z.\-]+)?|password|passwd|pass|pwd|secret|token|api[_-]?key|none|null|nil|true|false|undefined|changeme|example|sample|dummy|placeholder|redacted|hidden|required|string|str|test|\$[A-Za-z_][A-Za-z0-9_]*)\\?["'`]|[<{]|\$[{(]|%[(sd]|\[REDACTED\]|(?:your|my|insert|enter|replace)[_\-.]))";
// A digit somewhere in the quoted value: tokens and keys have one, names and words do not.
constexpr std::string_view kQuotedDigit = R"((?=[^"'`\s\\0-9]{0,512}+[0-9]))";

// Where an unquoted assignment may begin: a line start after indentation and a YAML or Compose list
// dash, or the opening backquote of a Markdown code span (two rows, so that the line rows are tried at
// line starts only); then an optional export, ENV, ARG or set, and the key up to its key word. The
// shell's working directories PWD and OLDPWD are no password keys.
constexpr std::string_view kLineStart = R"(^[ \t]*+(?:-[ \t]++)?)";
constexpr std::string_view kCodeSpanStart = "`";
constexpr std::string_view kKeyStart =
    R"((?:(?:export|ENV|ARG|set)[ \t]++)?(?!(?-i:(?:OLD)?PWD)[ \t]*[=:])["']?[A-Za-z0-9_.\-]{0,80})";
constexpr std::string_view kLineSeparator = R"(["']?(?:[ \t]*+=(?![=~>])[ \t]*+|[ \t]*+:[ \t]++))";
// The characters of an unquoted value: no white space, quotes, parentheses or brackets (calls and
// subscripts are code).
constexpr std::string_view kUnquotedChar = R"([^\s"'`()\[\]])";
// Unquoted values that are no secrets: a name or dotted name without digits, or a word ending a
// sentence (password = password, token: Token, password: str, options?.token, "combination."), a hex
// literal, a template, variable, YAML alias, anchor, tag or block, a path or a file name.
constexpr std::string_view kUnquotedExcluded =
    R"((?![A-Za-z_]++(?:[?!]?\.[A-Za-z_]++)*+[.,;:!?]?(?![^\s"'`()\[\]])|0x[0-9a-f]++(?![^\s"'`()\[\]])|[<{$%*&!|>~/#]|\.\.?/|[A-Za-z]:\\|@[A-Za-z_]++@|[^\s"'`()\[\]]{0,512}?(?:\$\{|\{\{|\}\}|\.(?:json|pem|key|crt|cer|der|p12|pfx|jks|keystore|txt|ya?ml|env|ini|cfg|conf|gpg|asc|enc)(?![^\s"'`()\[\]]))))";

// The characters of an inline NAME=value value, which ends at white space, a quote, a backslash (an
// escape inside a string literal) or a delimiter.
constexpr std::string_view kInlineChar = R"([^\s"'`&,;()\[\]{}<>|\\])";
// Inline values that are no secrets: variables, formats, paths, numbers and attribute access.
constexpr std::string_view kInlineExcluded =
    R"((?![$%*/~]|\.\.?/|(?:0x[0-9a-f]++|[0-9]++|[A-Za-z_][A-Za-z0-9_]*+(?:\.[A-Za-z_][A-Za-z0-9_]*+)++)(?![^\s"'`&,;()\[\]{}<>|\\])))";

// A quoted value of at least `shortest` characters assigned to a name that ends in `key`.
std::string quoted_value_row(std::string_view key, int shortest, bool needs_digit) {
  return std::string(key) + std::string(kQuotedSeparator) + std::string(kQuotedPlaceholder) +
         (needs_digit ? std::string(kQuotedDigit) : std::string()) + R"(([^"'`\s\\]{)" +
         std::to_string(shortest) + R"(,512}+)\\?["'`])";
}

// An unquoted value where the assignment is the whole line (YAML, INI, .env, properties), or the
// whole of a Markdown code span; a bare NAME=value (no blank around '=') may be followed by more of
// the line, as in a shell command with an environment prefix. The value is one run of characters that
// does not end in a comma, semicolon, colon, backslash or brace. `start` is kLineStart or
// kCodeSpanStart.
std::string line_value_row(std::string_view start, std::string_view key, int shortest) {
  const std::string run = std::string(kUnquotedChar) + "{" + std::to_string(shortest) + ",512}+";
  return std::string(start) + std::string(kKeyStart) + std::string(key) + std::string(kLineSeparator) +
         std::string(kUnquotedExcluded) + "(?:(?<=[^ \\t=]=)(?=" + run + R"((?:[ \t\r]|$|`))|(?=)" + run +
         R"((?:[ \t]++[#;][^\n]*+|[ \t\r]*+)(?:$|`)))()" + run + R"()(?<![,;:\\{}<>]))";
}

// NAME=value anywhere (a URL query, a command-line flag, prose): the value needs a digit, and a value
// that a comma, semicolon or parenthesis ends is a keyword argument or statement of code
// (f(password=pw123), password=password1,).
std::string inline_value_row(std::string_view key, int shortest) {
  return std::string(key) + "=(?![=~>])" + std::string(kInlineExcluded) +
         R"((?=[^\s"'`&,;()\[\]{}<>|\\0-9]{0,512}+[0-9])()" + std::string(kInlineChar) + "{" +
         std::to_string(shortest) + R"(,512}+)(?=[\s"'`&}\]>|\\]|$))";
}

// An kXml element named like a key, as in a Maven settings file.
std::string xml_value_row(std::string_view key, int shortest) {
  return "<[A-Za-z0-9_.:\\-]{0,80}" + std::string(key) +
         R"(>(?!\$\{|\{\{|%|\*{3}|[/~]|\.\.?/|\[REDACTED\])([^<>\s]{)" + std::to_string(shortest) +
         ",512}+)</";
}

// Prose that names a credential and then gives it: "the admin password is 'Tr0ub4dor&3'", "the
// key is `...`", "passwd: ...". Prose also says "the password is required", "the key is the file
// path" or "the key is `config_path`", so only a value shaped like a credential counts: eight or more
// characters with a letter and a digit or a symbol. A change of case alone is no mark: quoted
// camel-case names ("challengePassword") are as common as passwords without a digit. Paths, URLs,
// file names, versions, snake-case names, calls and subscripts, key chords and templates are no
// credentials.
constexpr std::string_view kProseVerb = R"([ \t]++(?:is|was)(?:[ \t]++(?:now|still|set[ \t]++to))?:?[ \t]++)";
constexpr std::string_view kProseColon = R"([ \t]*+:[ \t]++)";
constexpr std::string_view kProseExcluded =
    R"((?![<{$%*&!|>~/#\[]|\.\.?/|[A-Za-z][A-Za-z0-9+.\-]*+://|v?[0-9]++(?:\.[0-9]++)++|[a-z]++(?:_[a-z0-9]++)++(?![^\s"'`.,;:!?)])|(?i:ctrl|alt|shift|cmd|meta|super|option)\+|[A-Za-z_][A-Za-z0-9_.]*+[\[(]|[^\s"'`]{0,128}?\.(?:json|pem|key|crt|cer|der|p12|pfx|jks|keystore|txt|ya?ml|env|ini|cfg|conf|gpg|asc|enc)(?![A-Za-z0-9])))";

std::string prose_value_row(std::string_view key, std::string_view separator) {
  const auto quoted = [](char quote) {
    return std::string(1, quote) + std::string(kQuotedPlaceholder) + std::string(kProseExcluded) +
           R"((?=[^"'`\s]{0,128}?[A-Za-z])(?=[^"'`\s]{0,128}?[^A-Za-z_.\-"'`\s])([^"'`\s]{8,128}+))" +
           std::string(1, quote);
  };
  const std::string bare =
      std::string(kProseExcluded) +
      R"((?=[^\s"'`]{0,128}?[A-Za-z])(?=[^\s"'`]{0,128}?[0-9!@#$%^&*+=~])([^\s"'`()\[\]<>]{7,127}[^\s"'`()\[\]<>.,;:!?])(?=[.,;:!?)\]]*+(?:\s|$|["'`])))";
  return "(?<![A-Za-z])" + std::string(key) + std::string(separator) + "(?:" + quoted('\'') + "|" +
         quoted('"') + "|" + quoted('`') + "|" + bare + ")";
}

// One expression of several whole-match alternatives with no groups, so that a few forms of one type
// cost one search of the text.
std::string any_of(std::initializer_list<std::string_view> alternatives) {
  std::string out = "(?:";
  for (const std::string_view alternative : alternatives) {
    if (out.size() > 3) out += '|';
    out += alternative;
  }
  return out + ")";
}

std::vector<SecretPattern> build_extended_table() {
  const auto row = [](SecretType type, std::string_view pattern, unsigned flags = 0) {
    return SecretPattern{type, regex::Regex(pattern, flags)};
  };
  using T = SecretType;
  constexpr unsigned I = regex::kIgnorecase;
  constexpr unsigned IM = regex::kIgnorecase | regex::kMultiline;
  std::vector<SecretPattern> rows = {
      // AWS key ids of temporary credentials and other principals; AKIA is row 1 of the table.
      row(T::AWS_ACCESS_KEY, R"((?<![A-Za-z0-9])(?:A3T[A-Z0-9]|ASIA|ABIA|ACCA)[A-Z2-7]{16}(?![A-Za-z0-9]))"),
      // GitHub OAuth, user-to-server, server-to-server and refresh tokens; ghp_ is row 3.
      row(T::GITHUB_TOKEN, R"(gh[ousr]_[A-Za-z0-9]{36})"),
      // Provider API keys and tokens, one row each: a row whose first characters are few and fixed is
      // searched for them alone, an alternation of all would be tried at every one of their letters.
      // Google
      row(T::GENERIC_API_KEY, R"((?<![A-Za-z0-9_\-+/])AIza[0-9A-Za-z_\-]{35}(?![A-Za-z0-9_\-]))"),
      // OpenAI (project, service account, admin, legacy) and Anthropic
      row(T::GENERIC_API_KEY,
          R"((?<![A-Za-z0-9_\-])sk-(?:(?:ant-[a-z]{2,8}[0-9]{2}|proj|svcacct|admin)-[A-Za-z0-9_\-]{32,}|[A-Za-z0-9]{32,}(?![A-Za-z0-9_\-])))"),
      // GitLab personal, deploy, runner and pipeline-trigger tokens
      row(T::GENERIC_API_KEY, R"((?<![A-Za-z0-9_\-])gl(?:pat|dt|rt|ptt)-[A-Za-z0-9_\-]{20,})"),
      // npm
      row(T::GENERIC_API_KEY, R"((?<![A-Za-z0-9_])npm_[A-Za-z0-9]{36}(?![A-Za-z0-9]))"),
      // PyPI and TestPyPI: the Base64 of a macaroon for pypi.org or test.pypi.org
      row(T::GENERIC_API_KEY, R"(pypi-(?:AgEIcHlwaS5vcmc|AgENdGVzdC5weXBpLm9yZw)[A-Za-z0-9_\-]{50,})"),
      // Hugging Face
      row(T::GENERIC_API_KEY, R"((?<![A-Za-z0-9_])hf_[A-Za-z0-9]{34}(?![A-Za-z0-9]))"),
      // SendGrid
      row(T::GENERIC_API_KEY,
          R"((?<![A-Za-z0-9_\-.])SG\.[A-Za-z0-9_\-]{22}\.[A-Za-z0-9_\-]{43}(?![A-Za-z0-9_\-]))"),
      // Slack bot, user, app and other tokens
      row(T::GENERIC_API_KEY, R"((?<![A-Za-z0-9_\-])(?:xox[abposre]|xapp)-[0-9]{1,20}-[A-Za-z0-9\-]{10,})"),
      // Stripe restricted keys and webhook signing secrets; secret and publishable keys are rows 5-8.
      row(T::STRIPE_KEY,
          any_of({R"(rk_(?:live|test)_[A-Za-z0-9]{24,})", R"((?<![A-Za-z0-9_])whsec_[A-Za-z0-9]{32,})"})),
      // Twilio API keys and account ids
      row(T::GENERIC_API_KEY, R"((?<![A-Za-z0-9])SK[0-9a-f]{32}(?![A-Za-z0-9]))"),
      row(T::GENERIC_API_KEY, R"((?<![A-Za-z0-9])AC[0-9a-f]{32}(?![A-Za-z0-9]))"),
      // Telegram bot tokens: the bot's numeric id, a colon, and a secret whose Base64 opens with AA
      row(T::GENERIC_API_KEY, R"((?<![A-Za-z0-9_])[0-9]{5,12}:AA[A-Za-z0-9_\-]{33}(?![A-Za-z0-9_\-]))"),
      // Mailchimp: the key, then the data centre that issued it. The search starts at the data
      // centre, since one from every hexadecimal digit costs more than all the prefixed rows
      // together; the key is the group, and redaction widens its span over the suffix.
      row(T::GENERIC_API_KEY, R"((?<=(?<![A-Za-z0-9_])([0-9a-f]{32}))-us[0-9]{1,2}(?![A-Za-z0-9]))"),
      // Mailgun
      row(T::GENERIC_API_KEY, R"((?<![A-Za-z0-9])key-[0-9a-f]{32}(?![A-Za-z0-9]))"),
      // Doppler personal, service, service-account, CLI, SCIM and audit tokens
      row(T::GENERIC_API_KEY, R"((?<![A-Za-z0-9_.])dp\.(?:pt|st|sa|ct|scim|audit)\.[A-Za-z0-9]{40,}+)"),
      // Postman
      row(T::GENERIC_API_KEY, R"((?<![A-Za-z0-9])PMAK-[0-9a-f]{24}-[0-9a-f]{34}(?![A-Za-z0-9]))"),
      // Pulumi
      row(T::GENERIC_API_KEY, R"((?<![A-Za-z0-9_\-])pul-[0-9a-f]{40}(?![A-Za-z0-9]))"),
      // Alibaba Cloud access key ids, the shorter ones of older accounts included
      row(T::GENERIC_API_KEY, R"((?<![A-Za-z0-9])LTAI[A-Za-z0-9]{12,20}(?![A-Za-z0-9]))"),
      // Databricks, with the suffix some workspaces append
      row(T::GENERIC_API_KEY, R"((?<![A-Za-z0-9_])dapi[0-9a-f]{32}(?:-[0-9]{1,3})?(?![A-Za-z0-9]))"),
      // Twitter (X) app bearer tokens: a run of A's, then URL-encoded Base64. Base64 of zero bytes is
      // a run of A's too, so the rest must hold a lower-case letter and a digit and no '+' or '/'.
      row(T::GENERIC_API_KEY,
          R"((?<![A-Za-z0-9%+/=])A{20,}+(?=[A-Za-z0-9%]{0,512}?[a-z])(?=[A-Za-z0-9%]{0,512}?[0-9])[A-Za-z0-9%]{60,512}+(?![A-Za-z0-9%+/]))"),
      // RubyGems
      row(T::GENERIC_API_KEY, R"((?<![A-Za-z0-9_])rubygems_[0-9a-f]{48}(?![A-Za-z0-9]))"),
      // Shopify admin API, shared secret, custom app and partner tokens
      row(T::GENERIC_API_KEY, R"((?<![A-Za-z0-9_])shp(?:at|ss|ca|pa)_[0-9a-fA-F]{32}(?![A-Za-z0-9]))"),
      // Discord bot tokens: the Base64 of the bot's numeric id (so letters and digits only, opening
      // with M, N or O), a 6-character time stamp and an HMAC. A dotted path of code has the shape as
      // well (NotificationServiceClient.config.get_default_value), but its last name holds no digit.
      row(T::GENERIC_API_KEY,
          R"((?<![A-Za-z0-9_\-.])[MNO][A-Za-z0-9]{23,25}\.[A-Za-z0-9_\-]{6}\.(?=[A-Za-z_\-]{0,38}+[0-9])[A-Za-z0-9_\-]{27,38}+(?![A-Za-z0-9_\-.]))"),
      // Heroku platform tokens of the current form; the older API keys are bare UUIDs, found below
      // beside the word heroku.
      row(T::GENERIC_API_KEY, R"((?<![A-Za-z0-9_\-])HRKU-[A-Za-z0-9_\-]{20,}+)"),
      // DigitalOcean personal access, OAuth and refresh tokens
      row(T::GENERIC_API_KEY, R"((?<![A-Za-z0-9_])do[opr]_v1_[0-9a-f]{64}(?![A-Za-z0-9]))"),
      // Dropbox short-lived access tokens, the older form and the newer one with "u." after the prefix
      row(T::GENERIC_API_KEY, R"((?<![A-Za-z0-9_\-.])sl\.(?:u\.)?[A-Za-z0-9_\-]{130,}+)"),
      // Terraform Cloud and Enterprise tokens: a 14-character id, the version and the secret. As for
      // Mailchimp the search starts at the fixed middle, so the match begins with its full stop;
      // redaction widens it over the id in front.
      row(T::GENERIC_API_KEY, R"((?<=(?<![A-Za-z0-9])[A-Za-z0-9]{14})\.atlasv1\.[A-Za-z0-9_\-=]{60,}+)"),
      // HashiCorp Vault service, batch and recovery tokens
      row(T::GENERIC_SECRET, R"((?<![A-Za-z0-9_\-.])hv[sbr]\.[A-Za-z0-9_\-]{24,}+)"),
      // A webhook URL is a credential as a whole (reporting only its path would not keep the host:
      // redaction widens a span over the token characters in front of it, and '/' is one), and so is
      // a Google OAuth client secret.
      row(T::GENERIC_SECRET,
          any_of({
              R"(https?://hooks\.slack\.com/(?:services|workflows|triggers)/[A-Za-z0-9_\-/+]{20,})",
              R"(https?://(?:[a-z]+\.)?discord(?:app)?\.com/api/webhooks/[0-9]{5,25}/[A-Za-z0-9_\-]{40,})",
              R"(GOCSPX-[A-Za-z0-9_\-]{28})",
          })),
      // Microsoft Entra ID (Azure AD) client secrets: three characters, a digit and "Q~" (the version
      // of the form), then the rest of the 40.
      row(T::GENERIC_SECRET,
          R"((?<![A-Za-z0-9_~.\-])[A-Za-z0-9_~.\-]{3}[0-9]Q~[A-Za-z0-9_~.\-]{31,34}(?![A-Za-z0-9_~.\-]))"),
      // Private-key headers of any label (ENCRYPTED, PGP ... BLOCK, SSH2 ...); row 13 knows five.
      row(T::PRIVATE_KEY, R"(-----BEGIN (?:[A-Z0-9]+ ){0,4}PRIVATE KEY(?: BLOCK)?-----)"),
      // The password of a URL (postgres://user:password@host): scheme, user and host stay. The search
      // starts at "://" behind the end of a scheme; the password may hold '@', the last one before
      // the host ends it.
      row(T::GENERIC_PASSWORD,
          R"((?<=[A-Za-z0-9])://[^\s:/?#@"'`<>]{0,256}+:(?!(?:password|passwd|pass|pwd|secret|token|\*+|x{3,}|\.{3})@|[\[\]{<$%])([^\s/?#"'`<>]{1,256})@(?=[^\s@/]))",
          I),
      // Authorization headers.
      row(T::GENERIC_SECRET,
          R"((?i:\bbearer)[ \t]+(?!(?i:your|my|test|fake|dummy|example)[_\-])(?=[A-Za-z_\-.~+/]{0,512}+[0-9])([A-Za-z0-9_\-.~+/]{16,}+=*+))"),
      row(T::GENERIC_SECRET,
          R"((?i:\bauthorization)\\?["']?[ \t]*[:=][ \t]*\\?["']?[ \t]*(?i:basic|token)[ \t]+(?=[A-Za-z_\-.~+/]{0,512}+[0-9]|[a-z0-9_\-.~+/]{0,512}+[A-Z])([A-Za-z0-9_\-.~+/]{8,}+=*+))"),
      // Azure storage and service-bus keys, and the signature of a shared access signature URL.
      row(T::GENERIC_SECRET, R"(\b(?:AccountKey|SharedAccessKey)=([A-Za-z0-9+/]{20,}+={0,2}))"),
      row(T::GENERIC_SECRET, R"([?&]sig=([A-Za-z0-9%+/]{20,}+(?:=|%3[Dd]){0,2}))"),
  };
  // Values of API-key, secret and token, and password names, in every form above.
  const struct {
    SecretType type;
    std::string_view key;
    int quoted;
    bool quoted_digit;
    int unquoted;
  } families[] = {
      {T::GENERIC_API_KEY, kKeyApi, 8, true, 6},
      {T::GENERIC_SECRET, kKeySecret, 8, true, 6},
      {T::GENERIC_PASSWORD, kKeyPassword, 4, false, 4},
  };
  for (const auto& family : families) {
    rows.push_back(row(family.type, quoted_value_row(family.key, family.quoted, family.quoted_digit), I));
    rows.push_back(row(family.type, line_value_row(kLineStart, family.key, family.unquoted), IM));
    rows.push_back(row(family.type, line_value_row(kCodeSpanStart, family.key, family.unquoted), IM));
    rows.push_back(row(family.type, inline_value_row(family.key, 6), I));
    rows.push_back(row(family.type, xml_value_row(family.key, family.unquoted), I));
  }
  // .netrc: machine, login and password tokens on one line, or the password token on a line of its
  // own, each followed by the value.
  rows.push_back(row(
      T::GENERIC_PASSWORD,
      R"(\b(?:machine[ \t]+[^\s]{1,256}+|default)[ \t]+login[ \t]+[^\s]{1,256}+[ \t]+(?:account[ \t]+[^\s]{1,256}+[ \t]+)?password[ \t]++(?!["']?(?:[{$<%\[]|(?i:password|passwd|secret|x{3,}|\*+)["']?(?:\s|$)))([^\s]{1,256}+))"));
  rows.push_back(
      row(T::GENERIC_PASSWORD,
          "^[ \\t]*+password[ \\t]++" + std::string(kUnquotedExcluded) + R"(([^\s]{4,256}+)[ \t\r]*+$)",
          regex::kMultiline));
  // Credentials stated in prose: docstrings, READMEs, comments.
  rows.push_back(
      row(T::GENERIC_PASSWORD, prose_value_row(R"((?:pass(?:word|wd|phrase)|pwd))", kProseVerb), I));
  rows.push_back(
      row(T::GENERIC_PASSWORD, prose_value_row(R"((?:pass(?:word|wd|phrase)|pwd))", kProseColon), I));
  rows.push_back(row(T::GENERIC_SECRET, prose_value_row(R"((?:secret|token|key))", kProseVerb), I));
  // curl's user option (-u user:password, also of a proxy), after the command on its line or on one
  // of the next few lines that its backslashes continue: the password, or the user when the password
  // is left empty, as services that take a token as the user name want. docker run -u 1000:1000 is
  // no curl.
  rows.push_back(row(
      T::GENERIC_PASSWORD,
      R"((?<![A-Za-z0-9_\-])curl(?![A-Za-z0-9_\-])[^\n]{0,512}?(?:\\\r?\n[^\n]{0,512}?){0,8}?[ \t](?:-u|--user|-U|--proxy-user)(?:[ \t]++|=)?["']?(?:(?![$%{<])[^\s:"'$]{0,256}+:(?![$%{<"'\s])([^\s"']{1,256}+)|((?=[A-Za-z_\-]{0,256}+[0-9])[A-Za-z0-9_\-]{16,256}+):(?=["'\s]|$)))"));
  // A header given on a command line (curl -H "X-Api-Key: ...", --header 'Authorization: Bearer
  // ...') whose name ends in a key word: the value, after the authorization scheme if there is one.
  rows.push_back(row(
      T::GENERIC_SECRET,
      R"((?<![A-Za-z0-9_\-])(?:-H|--header)(?:[ \t]++|=)(?:\$?["'])?[A-Za-z0-9_\-]{0,64}?(?i:key|token|secret|authorization|auth|password|passwd|signature|cookie|session)[ \t]*+:[ \t]*+(?:(?i:bearer|basic|token|bot|digest|apikey|sso-key)[ \t]++)?(?![$<{%*]|\\?["']|(?i:your|my|insert|enter|replace)[_\-.])([^\s"']{8,1024}+))"));
  // NuGet.Config and .NET app settings: <add key="ClearTextPassword" value="..." />. A value that
  // names an environment variable (%NUGET_PASSWORD%, $(Password)) is no secret.
  rows.push_back(row(
      T::GENERIC_PASSWORD,
      R"(<add[ \t]+key[ \t]*=[ \t]*["'][A-Za-z0-9_.:\-]{0,64}?(?:password|passwd|token|secret|api[_.\-]?key)["'][ \t]+value[ \t]*=[ \t]*["'](?![%$]|\[REDACTED\])([^"'\r\n]{1,1024}+)["'])",
      I));
  // .npmrc: a registry's auth token, or the Base64 _auth and _password. Without the registry in
  // front the key stands alone with no blank around '=', which an assignment of code (_auth =
  // get_auth()) does not.
  rows.push_back(row(
      T::GENERIC_PASSWORD,
      R"(^[ \t]*+(?://[^\s=]{1,256}?:_(?:authToken|auth|password)[ \t]*+=[ \t]*+|_(?:authToken|auth|password)=)(?!\$\{|\$[A-Za-z_])["']?([A-Za-z0-9+/=_\-.:~]{4,1024}+)["']?[ \t\r]*+$)",
      IM));
  // Keys that only their name marks: a Heroku API key is a UUID, a Datadog API or application key
  // 32 or 40 hexadecimal digits, as a git commit or a request id is. The UUID counts when the word
  // heroku stands before it on its line (not an app's herokuapp.com host), the digits when they are
  // assigned to a name with datadog or a dd_ prefix in it.
  rows.push_back(row(
      T::GENERIC_API_KEY,
      R"(heroku(?!app)[^\n]{0,60}?(?<![0-9a-z\-])([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})(?![0-9a-z\-]))",
      I));
  rows.push_back(row(
      T::GENERIC_API_KEY,
      R"((?:datadog|(?<![A-Za-z0-9])dd[_\-])[A-Za-z0-9_.\-]{0,40}+\\?["']?[ \t]*+(?:=>|:=|[:=])[ \t]*+(?:[bru]{0,2}\\?["'])?([0-9a-f]{40}|[0-9a-f]{32})(?![0-9a-z]))",
      I));
  return rows;
}

// The quoted-run expression of the entropy pass for one shortest length, compiled once per length.
const regex::Regex& candidate_expression(int min_length) {
  static std::mutex lock;  // guards `compiled`
  static std::map<int, regex::Regex> compiled;
  std::lock_guard guard(lock);
  auto found = compiled.find(min_length);
  if (found == compiled.end()) {
    const std::string pattern = R"(["']([A-Za-z0-9_\-+/=]{)" + std::to_string(min_length) + R"(,64})["'])";
    found = compiled.emplace(min_length, regex::Regex(pattern)).first;
  }
  return found->second;
}

// Code-point offsets and lines of byte offsets, counted in one forward pass over the text.
class Positions {
 public:
  explicit Positions(std::string_view text) : text_(text) {}

  // `offsets` must come in ascending order.
  void advance_to(std::size_t offset) {
    cp_ += utils::text::byte_to_cp(text_.substr(byte_), offset - byte_);
    lines_ += static_cast<std::int64_t>(std::count(text_.begin() + byte_, text_.begin() + offset, '\n'));
    byte_ = offset;
  }
  std::int64_t code_point() const { return static_cast<std::int64_t>(cp_); }
  std::int64_t line() const { return lines_ + 1; }

 private:
  std::string_view text_;
  std::size_t byte_ = 0;
  std::size_t cp_ = 0;
  std::int64_t lines_ = 0;
};

// Whether candidate [begin, end) (never empty) shares a character with an excluded span, or holds an
// empty excluded span, with `excluded` sorted and candidates coming in ascending order.
class Exclusions {
 public:
  explicit Exclusions(std::vector<ByteSpan> spans) : spans_(std::move(spans)) {
    std::sort(spans_.begin(), spans_.end());
  }

  bool excludes(ByteSpan candidate) {
    while (next_ < spans_.size() && spans_[next_].begin < candidate.begin) {
      reach_ = std::max(reach_, spans_[next_].end);
      ++next_;
    }
    if (reach_ > candidate.begin) return true;
    if (next_ == spans_.size()) return false;
    const ByteSpan& first = spans_[next_];
    if (first.begin < candidate.end) return true;
    // An empty span at the candidate's end lies within it as well.
    return first.begin == candidate.end && first.end == first.begin;
  }

 private:
  std::vector<ByteSpan> spans_;
  std::size_t next_ = 0;
  std::size_t reach_ = 0;
};

double entropy_of_ascii(std::string_view data) {
  std::array<std::size_t, 128> counts{};
  std::array<unsigned char, 128> order{};
  std::size_t distinct = 0;
  for (const char c : data) {
    const auto u = static_cast<unsigned char>(c);
    if (counts[u]++ == 0) order[distinct++] = u;
  }
  const auto n = static_cast<double>(data.size());
  double entropy = 0.0;
  for (std::size_t k = 0; k < distinct; ++k) {
    const double p = static_cast<double>(counts[order[k]]) / n;
    entropy -= p * std::log2(p);
  }
  return entropy;
}

struct Found {
  SecretType type;
  ByteSpan span;
};

bool is_ascii(std::string_view data) {
  return std::all_of(data.begin(), data.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Spans of private-key blocks, any label included (ENCRYPTED, PGP ... BLOCK): the header through the
// END line with the same label, or through the end of the text when that line is missing, since a
// key body cut short is still a key.
void add_private_key_blocks(std::string_view content, std::vector<ByteSpan>& spans) {
  static const regex::Regex header(R"(-----BEGIN ((?:[A-Z0-9]+ )*)PRIVATE KEY( BLOCK)?-----)");
  std::size_t position = 0;
  while (position < content.size()) {
    const std::optional<regex::Match> match = header.search(content, position);
    if (!match) return;
    const std::string end_line =
        "-----END " + std::string(match->group(1)) + "PRIVATE KEY" + std::string(match->group(2)) + "-----";
    const std::size_t begin = static_cast<std::size_t>(match->start());
    const std::size_t end_at = content.find(end_line, static_cast<std::size_t>(match->end()));
    const std::size_t end = end_at == std::string_view::npos ? content.size() : end_at + end_line.size();
    spans.push_back({begin, end});
    position = end;
  }
}

}  // namespace

// --- vocabulary ----------------------------------------------------------------------------------------

std::string_view to_string(SecretType type) {
  return kTypeTexts[static_cast<std::size_t>(type)];
}

std::optional<SecretType> secret_type_from(std::string_view value) {
  for (std::size_t k = 0; k < kTypeTexts.size(); ++k) {
    if (kTypeTexts[k] == value) return static_cast<SecretType>(k);
  }
  return std::nullopt;
}

std::string to_string(const SecretMatch& match) {
  const std::string line = match.line ? std::to_string(*match.line) : "None";
  return "SecretMatch(" + std::string(to_string(match.secret_type)) + ", line=" + line + ")";
}

const std::vector<SecretPattern>& SECRET_PATTERNS() {
  static const std::vector<SecretPattern> kTable = build_table();
  return kTable;
}

const std::vector<SecretPattern>& extended_secret_patterns() {
  static const std::vector<SecretPattern> kTable = build_extended_table();
  return kTable;
}

double calculate_entropy(std::string_view data) {
  if (data.empty()) return 0.0;
  if (is_ascii(data)) return entropy_of_ascii(data);
  const std::u32string characters = utils::text::to_u32(data);
  std::map<char32_t, std::size_t> counts;
  std::vector<char32_t> order;
  for (const char32_t c : characters) {
    if (counts[c]++ == 0) order.push_back(c);
  }
  const auto n = static_cast<double>(characters.size());
  double entropy = 0.0;
  for (const char32_t c : order) {
    const double p = static_cast<double>(counts[c]) / n;
    entropy -= p * std::log2(p);
  }
  return entropy;
}

// --- detection -----------------------------------------------------------------------------------------

SecretScanner::SecretScanner(bool enable_entropy_in, double entropy_threshold_in, int min_length_in,
                             std::optional<std::vector<SecretPattern>> additional_patterns)
    : enable_entropy(enable_entropy_in),
      entropy_threshold(entropy_threshold_in),
      min_length(min_length_in),
      patterns(SECRET_PATTERNS()) {
  if (min_length < 1 || min_length > kMaxSecretLength) {
    throw utils::ValueError("min_length must lie between 1 and " + std::to_string(kMaxSecretLength) +
                            ", got " + std::to_string(min_length));
  }
  patterns.insert(patterns.end(), extended_secret_patterns().begin(), extended_secret_patterns().end());
  if (additional_patterns)
    patterns.insert(patterns.end(), additional_patterns->begin(), additional_patterns->end());
}

namespace {

std::vector<Found> find_patterns(const std::vector<SecretPattern>& patterns, std::string_view content) {
  std::vector<Found> found;
  std::unordered_set<ByteSpan, ByteSpanHash> seen;
  for (const auto& [type, expression] : patterns) {
    expression.for_each(content, [&](const regex::Match& match) {
      const ByteSpan span = secret_span(match);
      if (seen.insert(span).second) found.push_back({type, span});
      return true;
    });
  }
  return found;
}

std::vector<Found> find_entropy(std::string_view content, int min_length, double entropy_threshold,
                                std::vector<ByteSpan> excluded) {
  std::vector<Found> found;
  Exclusions exclusions(std::move(excluded));
  candidate_expression(min_length).for_each(content, [&](const regex::Match& match) {
    const ByteSpan span = secret_span(match);
    if (exclusions.excludes(span)) return true;
    if (calculate_entropy(content.substr(span.begin, span.end - span.begin)) >= entropy_threshold)
      found.push_back({SecretType::HIGH_ENTROPY, span});
    return true;
  });
  return found;
}

std::vector<SecretMatch> to_matches(std::string_view content, const std::vector<Found>& found) {
  // Offsets are converted in ascending order, so the text is walked once whatever the result order.
  std::vector<std::pair<std::size_t, std::size_t>> starts;  // byte offset, index in `found`
  starts.reserve(found.size());
  for (std::size_t k = 0; k < found.size(); ++k) starts.emplace_back(found[k].span.begin, k);
  std::sort(starts.begin(), starts.end());

  std::vector<SecretMatch> matches(found.size());
  Positions positions(content);
  for (const auto& [offset, k] : starts) {
    positions.advance_to(offset);
    const ByteSpan span = found[k].span;
    const std::string_view secret = content.substr(span.begin, span.end - span.begin);
    const auto length = static_cast<std::int64_t>(utils::text::cp_len(secret));
    matches[k] = SecretMatch{found[k].type, std::string(secret), positions.code_point(),
                             positions.code_point() + length, positions.line()};
  }
  return matches;
}
}  // namespace

std::vector<SecretMatch> SecretScanner::scan(std::string_view content) const {
  std::vector<Found> found = find_patterns(patterns, content);
  if (enable_entropy) {
    std::vector<ByteSpan> excluded;
    excluded.reserve(found.size());
    for (const Found& f : found) excluded.push_back(f.span);
    std::vector<Found> entropy = find_entropy(content, min_length, entropy_threshold, std::move(excluded));
    found.insert(found.end(), entropy.begin(), entropy.end());
  }
  return to_matches(content, found);
}

std::vector<SecretMatch> SecretScanner::_scan_entropy(
    std::string_view content,
    const std::vector<std::pair<std::int64_t, std::int64_t>>& exclude_ranges) const {
  // Code-point spans to byte spans, walking the text once in ascending order of offset.
  std::vector<std::int64_t> offsets;
  for (const auto& [start, end] : exclude_ranges) {
    offsets.push_back(start);
    offsets.push_back(end);
  }
  std::sort(offsets.begin(), offsets.end());
  offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
  std::map<std::int64_t, std::size_t> bytes;
  std::size_t byte = 0;
  std::int64_t cp = 0;
  for (const std::int64_t offset : offsets) {
    const auto target = std::max<std::int64_t>(offset, 0);
    const std::size_t step =
        utils::text::cp_to_byte(content.substr(byte), static_cast<std::size_t>(target - cp));
    byte += step;
    cp += static_cast<std::int64_t>(utils::text::byte_to_cp(content.substr(byte - step), step));
    // Offsets past the end of the text stay past it, so that they exclude nothing there.
    bytes[offset] = target > cp ? content.size() + static_cast<std::size_t>(target - cp) : byte;
  }
  std::vector<ByteSpan> excluded;
  for (const auto& [start, end] : exclude_ranges) excluded.push_back({bytes[start], bytes[end]});
  return to_matches(content, find_entropy(content, min_length, entropy_threshold, std::move(excluded)));
}

// --- redaction -----------------------------------------------------------------------------------------

namespace {

// Unquoted values of NAME=value and NAME: value assignments (configuration and .env files): the
// entropy pass of `scan` sees quoted runs only.
void add_assignment_values(std::string_view content, int min_length, double threshold,
                           std::vector<ByteSpan>& spans) {
  const std::size_t size = content.size();
  for (std::size_t at = 0; at < size; ++at) {
    const char separator = content[at];
    if (separator != '=' && separator != ':') continue;
    std::size_t value = at + 1;
    if (separator == '=' && value < size && content[value] == '=') {
      ++at;  // a comparison, not an assignment
      continue;
    }
    // YAML and similar put a blank after the colon; a URL's scheme has none.
    if (separator == ':' && (value >= size || !is_blank(content[value]))) continue;
    std::size_t name_end = at;
    while (name_end > 0 && is_blank(content[name_end - 1])) --name_end;
    if (name_end == 0 || !is_identifier_char(content[name_end - 1])) continue;
    while (value < size && is_blank(content[value])) ++value;
    std::size_t value_end = value;
    while (value_end < size && !is_space(content[value_end]) && content[value_end] != '"' &&
           content[value_end] != '\'' && content[value_end] != '`')
      ++value_end;
    const std::string_view text = content.substr(value, value_end - value);
    if (text.size() >= static_cast<std::size_t>(min_length) &&
        utils::text::cp_len(text) >= static_cast<std::size_t>(min_length) &&
        calculate_entropy(text) >= threshold)
      spans.push_back({value, value_end});
    at = value_end > at ? value_end - 1 : at;
  }
}

// Quoted token runs longer than the entropy pass of `scan` considers.
void add_long_quoted_runs(std::string_view content, double threshold, std::vector<ByteSpan>& spans) {
  static const regex::Regex long_run(R"(["']([A-Za-z0-9_\-+/=]{)" + std::to_string(kMaxSecretLength + 1) +
                                     R"(,})["'])");
  long_run.for_each(content, [&](const regex::Match& match) {
    const ByteSpan span = secret_span(match);
    if (calculate_entropy(content.substr(span.begin, span.end - span.begin)) >= threshold)
      spans.push_back(span);
    return true;
  });
}

// Overlapping spans merged (touching ones stay apart), then each widened over the rest of the token
// run it stops inside, up to its neighbours.
std::vector<ByteSpan> merge_and_widen(std::string_view content, std::vector<ByteSpan> spans) {
  std::sort(spans.begin(), spans.end());
  std::vector<ByteSpan> merged;
  for (const ByteSpan& span : spans) {
    if (!merged.empty() && span.begin < merged.back().end)
      merged.back().end = std::max(merged.back().end, span.end);
    else
      merged.push_back(span);
  }
  for (std::size_t k = 0; k < merged.size(); ++k) {
    ByteSpan& span = merged[k];
    if (span.begin == span.end) continue;
    const std::size_t left = k == 0 ? 0 : merged[k - 1].end;
    const std::size_t right = k + 1 == merged.size() ? content.size() : merged[k + 1].begin;
    while (span.begin > left && is_token_char_left(content[span.begin - 1])) --span.begin;
    while (span.end < right && is_token_char(content[span.end])) ++span.end;
  }
  return merged;
}

}  // namespace

std::string SecretScanner::redact(std::string_view content, std::string_view placeholder) const {
  std::vector<Found> found = find_patterns(patterns, content);
  std::vector<ByteSpan> spans;
  spans.reserve(found.size());
  for (const Found& f : found) spans.push_back(f.span);
  if (enable_entropy) {
    for (const Found& f : find_entropy(content, min_length, entropy_threshold, spans))
      spans.push_back(f.span);
    add_long_quoted_runs(content, entropy_threshold, spans);
    add_assignment_values(content, min_length, entropy_threshold, spans);
  }
  add_private_key_blocks(content, spans);
  if (spans.empty()) return std::string(content);

  std::string out;
  out.reserve(content.size());
  std::size_t copied = 0;
  for (const ByteSpan& span : merge_and_widen(content, std::move(spans))) {
    out.append(content.substr(copied, span.begin - copied));
    out.append(placeholder);
    copied = span.end;
  }
  out.append(content.substr(copied));
  return out;
}

bool SecretScanner::has_secrets(std::string_view content) const {
  return !scan(content).empty();
}

// --- files ---------------------------------------------------------------------------------------------

namespace {

// Runs one step of the file read, logging its failure as a scan refusal or a read error.
template <typename Step>
auto logged_file_step(const std::string& file_path, Step step) {
  try {
    return step();
  } catch (const models::SymlinkError&) {
    logger().warning("Rejecting symlink during scan (not allowed): %s", file_path);
    throw;
  } catch (const utils::ValueError& error) {
    // Not a regular file, or one that grew past the cap while it was read.
    logger().warning("Rejecting file %s: %s", file_path, error.what());
    throw;
  } catch (const std::system_error& error) {
    logger().exception("Failed to read file %s for scanning: %s", file_path, error.what());
    throw;
  }
}

}  // namespace

std::string SecretScanner::_read_file_no_follow(const std::string& file_path) const {
  // Opened without following a link and without blocking, and refused unless a regular file: a FIFO
  // or device is never read.
  utils::safe_open::OpenedFile opened = logged_file_step(
      file_path, [&] { return utils::safe_open::open_regular_no_follow(file_path, kSymlinkPrefix); });
  if (opened.size > kMaxScanFileBytes) {
    logger().warning("Rejecting file %s: too large (%d bytes > %d)", file_path, opened.size,
                     kMaxScanFileBytes);
    throw utils::ValueError("File too large (" + std::to_string(opened.size) + " bytes): " + file_path);
  }
  const std::string bytes = logged_file_step(
      file_path, [&] { return utils::safe_open::read_opened(opened, kMaxScanFileBytes, file_path); });
  return utils::text::decode_utf8_replace(bytes);
}

std::vector<SecretMatch> SecretScanner::scan_file(const std::string& file_path) const {
  const std::string content = _read_file_no_follow(file_path);
  std::vector<SecretMatch> matches = scan(content);
  logger().debug("Scanned file %s: %d secret(s) found", file_path, matches.size());
  return matches;
}

}  // namespace halvet_mordane::security
