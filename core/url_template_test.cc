#include "core/url_template.h"

#include <gtest/gtest.h>

namespace zel {
namespace {

json::Value data() {
  return json::Value::parse(R"({
    "Scheme": "https", "Host": "h.example", "Port": 8443, "BasePath": "/base",
    "Tenant": "acme", "Base": {"DeviceId": "42"}, "Ratio": 1.5, "On": true,
    "Client": {"Tenant": "t1"}, "Nothing": null, "List": [1]
  })");
}

TEST(UrlTemplate, Renders) {
  struct Case {
    const char* tmpl;
    const char* want;
  } cases[] = {
      {"{{.Scheme}}://{{.Host}}:{{.Port}}{{.BasePath}}/zel/public/data/{{.Tenant}}/0/"
       "{{.Base.DeviceId}}/post_file",
       "https://h.example:8443/base/zel/public/data/acme/0/42/post_file"},
      {"plain text", "plain text"},
      {"", ""},
      {"{{ .Host }}", "h.example"},
      {"a {{- .Host -}} b", "ah.exampleb"},
      {"x{{/* note */}}y", "xy"},
      {"{{.Ratio}}/{{.On}}", "1.5/true"},
      {"{{.Client.Tenant}}", "t1"},
      {"} {", "} {"},
  };
  for (const auto& c : cases) {
    auto r = renderUrlTemplate(c.tmpl, data());
    ASSERT_TRUE(r) << c.tmpl << ": " << r.error().text();
    EXPECT_EQ(*r, c.want) << c.tmpl;
  }
}

TEST(UrlTemplate, WholeDataPlaceholder) {
  auto r = renderUrlTemplate("v={{.}}", json::Value("x"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "v=x");
}

TEST(UrlTemplate, PlaceholderNamingNoValueIsError) {
  for (const char* t : {"{{.Missing}}", "{{.Base.Missing}}", "{{.Host.Deeper}}", "{{.Nothing}}",
                        "{{.Base}}", "{{.List}}", "{{.Request.URL.Path}}"}) {
    auto r = renderUrlTemplate(t, data());
    ASSERT_FALSE(r) << t;
    EXPECT_NE(r.error().text().find("names no value"), std::string::npos) << r.error().text();
  }
}

TEST(UrlTemplate, MalformedTemplatesAreParseErrors) {
  for (const char* t : {"{{.Host", "{{Host}}", "{{}}", "{{.Host | x}}", "{{..Host}}", "{{.Host.}}",
                        "{{if .On}}x{{end}}"}) {
    auto r = UrlTemplate::parse(t);
    EXPECT_FALSE(r) << t;
  }
}

TEST(UrlTemplate, ParsedOnceRenderedMany) {
  auto t = UrlTemplate::parse("/{{.Tenant}}");
  ASSERT_TRUE(t);
  for (const char* tenant : {"a", "b"}) {
    auto r = t->render(json::Value{{"Tenant", tenant}});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, std::string("/") + tenant);
  }
}

}  // namespace
}  // namespace zel
