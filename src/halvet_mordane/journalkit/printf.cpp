/*
 * Turns a printf-style format and its tagged arguments into the finished message text. The scanner
 * copies literal characters, rebuilds each conversion as a spec of flags, width and precision, and
 * passes it with the next argument to a dispatcher, which chooses text, integer or real formatting
 * by the conversion letter. Each helper then converts the argument to a type that suits the letter
 * before fmt does the padding. Errors leave as std::invalid_argument, which Logger::log_formatted
 * catches and reports, so the message is not logged.
 */
#include <fmt/printf.h>

#include <cstring>
#include <stdexcept>

#include "halvet_mordane/journalkit/journalkit.h"
#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::journalkit {

namespace {

using Kind = PrintfArg::Kind;

// The %s form of an argument: a text as it is, a float in its shortest round-trip spelling, a
// boolean as True/False.
std::string str_of(const PrintfArg& arg) {
  switch (arg.kind) {
    case Kind::text:
      return arg.text;
    case Kind::boolean:
      return arg.signed_value ? "True" : "False";
    case Kind::signed_integer:
      return std::to_string(arg.signed_value);
    case Kind::unsigned_integer:
      return std::to_string(arg.unsigned_value);
    case Kind::real:
      return utils::text::float_repr(arg.real_value);
  }
  return arg.text;
}

// Only text gets the quoted form; numbers and booleans read the same under %r as under %s.
std::string repr_of(const PrintfArg& arg) {
  return arg.kind == Kind::text ? utils::text::repr(arg.text) : str_of(arg);
}

// Being noreturn, it lets the text cases in the switches below end without a return or break.
[[noreturn]] void wrong_kind(char conversion, const char* needed) {
  throw std::invalid_argument(std::string("%") + conversion + " format: " + needed + " is required, not str");
}

std::string format_integer(const std::string& spec, char conversion, const PrintfArg& arg) {
  // 'i' and 'u' are folded into 'd', so the sign comes from the argument's kind and not from the
  // letter.
  const std::string pattern = spec + (conversion == 'i' || conversion == 'u' ? 'd' : conversion);
  switch (arg.kind) {
    case Kind::text:
      wrong_kind(conversion, "a real number");
    case Kind::unsigned_integer:
      return fmt::sprintf(pattern, arg.unsigned_value);
    case Kind::real:
      // The cast drops the fraction toward zero: 3.9 under %d gives 3, and -3.9 gives -3.
      return fmt::sprintf(pattern, static_cast<std::int64_t>(arg.real_value));
    default:
      // Booleans share signed_value, so true under %d prints 1, while %s prints True.
      return fmt::sprintf(pattern, arg.signed_value);
  }
}

std::string format_real(const std::string& spec, char conversion, const PrintfArg& arg) {
  const std::string pattern = spec + conversion;
  switch (arg.kind) {
    case Kind::text:
      wrong_kind(conversion, "a real number");
    case Kind::unsigned_integer:
      return fmt::sprintf(pattern, static_cast<double>(arg.unsigned_value));
    case Kind::real:
      return fmt::sprintf(pattern, arg.real_value);
    default:
      return fmt::sprintf(pattern, static_cast<double>(arg.signed_value));
  }
}

std::string format_one(const std::string& spec, char conversion, const PrintfArg& arg) {
  switch (conversion) {
    case 's':
      // Width and precision act on the finished text, whatever the kind: "%.3s" of true gives
      // "Tru".
      return fmt::sprintf(spec + 's', str_of(arg));
    case 'r':
    case 'a':
      return fmt::sprintf(spec + 's', repr_of(arg));
    case 'd':
    case 'i':
    case 'u':
    case 'o':
    case 'x':
    case 'X':
      return format_integer(spec, conversion, arg);
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
      return format_real(spec, conversion, arg);
    case 'c':
      if (arg.kind == Kind::text) return fmt::sprintf(spec + 's', arg.text);
      return fmt::sprintf(spec + 's',
                          utils::text::from_u32(std::u32string(1, static_cast<char32_t>(arg.signed_value))));
    default:
      throw std::invalid_argument(std::string("unsupported format character '") + conversion + "'");
  }
}

}  // namespace

std::string format_printf(std::string_view format, const std::vector<PrintfArg>& args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  std::size_t next_arg = 0;
  std::size_t i = 0;
  while (i < format.size()) {
    const char c = format[i];
    if (c != '%') {
      out.push_back(c);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    // The spec is rebuilt without length modifiers: "%-5ld" yields spec "%-5" and conversion 'd',
    // so 42 prints as "42" and three spaces. A '*' width is not read here; it ends up as the
    // conversion letter and is rejected.
    std::string spec = "%";
    while (j < format.size() && std::strchr("-+ #0", format[j]) != nullptr) spec.push_back(format[j++]);
    while (j < format.size() && format[j] >= '0' && format[j] <= '9') spec.push_back(format[j++]);
    if (j < format.size() && format[j] == '.') {
      spec.push_back(format[j++]);
      while (j < format.size() && format[j] >= '0' && format[j] <= '9') spec.push_back(format[j++]);
    }
    while (j < format.size() && std::strchr("hlL", format[j]) != nullptr)
      ++j;  // C length modifiers mean nothing here
    if (j >= format.size()) throw std::invalid_argument("incomplete format");
    const char conversion = format[j];
    // Only a bare "%%" is a literal; "%5%" takes the argument path and throws.
    if (conversion == '%' && spec == "%") {
      out.push_back('%');
    } else {
      if (next_arg >= args.size()) throw std::invalid_argument("not enough arguments for format string");
      out += format_one(spec, conversion, args[next_arg++]);
    }
    i = j + 1;
  }
  // Surplus arguments are an error too, found only once the whole format is read; the text built
  // so far is discarded.
  if (next_arg != args.size()) {
    throw std::invalid_argument("not all arguments converted during string formatting");
  }
  return out;
}

}  // namespace halvet_mordane::journalkit
