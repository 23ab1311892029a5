// URL templates: text with {{.A.B}} placeholders filled from a JSON value.
//
//   auto t = zel::UrlTemplate::parse("{{.Scheme}}://{{.Host}}:{{.Port}}/data/{{.Tenant}}");
//   zel::json::Value data = {{"Scheme", "http"}, {"Host", "h"}, {"Port", 80}, {"Tenant", "a"}};
//   zel::Result<std::string> url = t->render(data);   // "http://h:80/data/a"
//
// Text outside placeholders is copied unchanged. A placeholder names a value by a dotted
// path from the top of the data ({{.Client.Tenant}}); {{.}} is the data itself. Blanks
// inside the braces are allowed, "{{- " and " -}}" trim the blanks on their side, and
// {{/* ... */}} is a comment. A string is written as it is, a number in decimal, a bool as
// true or false. A path that names no value (missing key, null, object or list) is an
// error of render(), never a crash; anything else in braces is an error of parse().
//
// A parsed template is immutable and may be shared between threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_codec.h"

namespace zel {

class UrlTemplate {
 public:
  static Result<UrlTemplate> parse(std::string_view text);

  Result<std::string> render(const json::Value& data) const;
  // Appends the rendered text to `out`; on error `out` may hold part of it.
  Result<void> renderTo(const json::Value& data, std::string& out) const;

  const std::string& text() const noexcept { return text_; }

 private:
  struct Piece {
    std::string literal;            // copied before the placeholder
    std::vector<std::string> path;  // empty with hasValue: the whole data
    bool hasValue = false;          // false: trailing literal only
    std::string action;             // the placeholder as written, for error texts
  };
  std::string text_;
  std::vector<Piece> pieces_;
};

// parse() then render() in one step.
Result<std::string> renderUrlTemplate(std::string_view text, const json::Value& data);

}  // namespace zel
