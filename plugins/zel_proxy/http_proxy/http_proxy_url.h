// Target URLs of the HTTP reverse proxy: the text rendered from an application's URL
// template, checked and split so that the device's query can replace the template's.
//
//   Result<TargetUrl> u = parseTargetUrl("https://cloud:443/api/etc/plexo/proxy/t1/a b");
//   u->rawQuery = "x=1";              // the incoming request's raw query, unchanged
//   u->toString();                    // "https://cloud:443/api/etc/plexo/proxy/t1/a%20b?x=1"
//
// Parsing is lenient the way URL parsers of HTTP stacks are: it refuses control
// characters anywhere, malformed percent escapes, a host with characters no host name
// has and a port that is not a number, and accepts anything else (a missing scheme or
// host is a failure of forwarding, not of parsing). The path is kept as written except
// that bytes which may not appear in a path (blanks, quotes, non-ASCII...) are
// percent-encoded, so a path taken from a request (decoded) forms a valid URL again.
//
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace zel::proxy {

struct TargetUrl {
  std::string scheme;     // as written ("http", "HTTPS"); empty when none
  std::string authority;  // host[:port] (user information dropped); empty when none
  std::string path;       // escaped form
  std::string rawQuery;   // without '?'
  bool hasAuthority = false;

  // scheme://authority/path?query (the fragment is never sent to a server).
  std::string toString() const;
  // "http" or "https" in lower case; empty for other schemes.
  std::string httpScheme() const;
};

Result<TargetUrl> parseTargetUrl(std::string_view text);

// The raw query of a request target ("/a/b?x=1#f" -> "x=1").
std::string_view rawQueryOf(std::string_view target) noexcept;

}  // namespace zel::proxy
