#include "runner/check.h"

namespace testrunner {

CheckFailure::CheckFailure(std::string message, std::source_location where,
                           std::optional<ComparedValues> values)
    : message_(std::move(message)), where_(where), values_(std::move(values)) {}

std::string CheckFailure::report() const {
  std::string text = message_;
  if (values_) {
    // Both sides are shown even when long: the difference is what the reader needs.
    text += fmt::format("\n  left: {}\n right: {}", values_->left, values_->right);
  }
  text += fmt::format("\n  at {}:{}", where_.file_name(), where_.line());
  return text;
}

void fail(std::string message, std::source_location where) {
  throw CheckFailure(std::move(message), where);
}

void fail_equal(std::string message, ComparedValues values, std::source_location where) {
  throw CheckFailure(std::move(message), where, std::move(values));
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace testrunner
