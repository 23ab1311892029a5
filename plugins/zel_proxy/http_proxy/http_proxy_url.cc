/*
 * Splits a URL text into scheme, authority, path and raw query, and joins such parts back into
 * text. Parsing refuses control characters, then cuts pieces off a shrinking view in a fixed
 * order: fragment, scheme, query, authority; what is left is the path. The host and the path are
 * checked before they are stored, and only the path is rewritten, by percent-encoding. Failures
 * come back as error values that quote the whole input.
 */
#include "plugins/zel_proxy/http_proxy/http_proxy_url.h"

#include <fmt/format.h>

namespace zel::proxy {

namespace {

bool isHex(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isAlpha(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) noexcept {
  return c >= '0' && c <= '9';
}

bool isUnreserved(char c) noexcept {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) noexcept {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

// Characters that stand for themselves in a path.
bool pathChar(char c) noexcept {
  // '%' is absent because appendEscapedPath decides about it separately; '?' and '#' are absent
  // because either would end the path.
  return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '/';
}

Error parseError(std::string_view text, std::string_view why) {
  return Error(fmt::format("parse \"{}\": {}", text, why));
}

// Every '%' starts two hexadecimal digits.
Result<void> checkEscapes(std::string_view text, std::string_view part) {
  for (size_t i = 0; i < part.size(); ++i) {
    if (part[i] != '%') continue;
    // The length test comes first, so no digit is read past the end: "%4" is refused as cut short,
    // and "a%2G" for its 'G', with "%2G" quoted.
    if (i + 2 >= part.size() || !isHex(part[i + 1]) || !isHex(part[i + 2])) {
      std::string_view bad = part.substr(i, std::min<size_t>(3, part.size() - i));
      return std::unexpected(parseError(text, fmt::format("invalid URL escape \"{}\"", bad)));
    }
  }
  return {};
}

// Splits a port off the host, then checks both. "[::1]:443" gives name "[::1]" and port "443"; the
// brackets keep the address's own colons from being taken for the port's. An empty host and an
// empty port, as in "cloud:", pass.
Result<void> checkHost(std::string_view text, std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) {
      return std::unexpected(parseError(text, "missing ']' in host"));
    }
    name = host.substr(0, close + 1);
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') {
        return std::unexpected(
            parseError(text, fmt::format("invalid port \"{}\" after host", rest)));
      }
      port = rest.substr(1);
    }
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
  }
  for (char c : port) {
    if (!isDigit(c)) {
      return std::unexpected(
          parseError(text, fmt::format("invalid port \":{}\" after host", port)));
    }
  }
  for (char c : name) {
    if (isUnreserved(c) || isSubDelim(c) || c == '%' || c == ':' || c == '[' || c == ']') continue;
    return std::unexpected(
        parseError(text, fmt::format("invalid character \"{}\" in host name", std::string(1, c))));
  }
  return checkEscapes(text, name);
}

// Expects a path that has passed checkEscapes: '%' is copied, so "a%20b" stays as it is instead of
// becoming "a%2520b", while a blank (0x20) becomes "%20".
void appendEscapedPath(std::string& out, std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : path) {
    if (pathChar(c) || c == '%') {
      out.push_back(c);
    } else {
      const auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  }
}

}  // namespace

std::string_view rawQueryOf(std::string_view target) noexcept {
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  if (const size_t h = query.find('#'); h != std::string_view::npos) query = query.substr(0, h);
  return query;
}

Result<TargetUrl> parseTargetUrl(std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      return std::unexpected(parseError(text, "net/url: invalid control character in URL"));
    }
  }
  TargetUrl u;
  std::string_view rest = text;
  // Cut first, so that a ':' or '?' inside the fragment is not read as a delimiter.
  if (const size_t h = rest.find('#'); h != std::string_view::npos) rest = rest.substr(0, h);

  // scheme ":" (letters first, then letters, digits, '+', '-', '.')
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (isAlpha(c)) continue;
    if (i > 0 && (isDigit(c) || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      if (i == 0) return std::unexpected(parseError(text, "missing protocol scheme"));
      u.scheme.assign(rest.substr(0, i));
      rest.remove_prefix(i + 1);
    }
    // The first character that cannot belong to a scheme ends the scan, so "/a:b" has none,
    // whereas "cloud:443/x" yields scheme "cloud" and path "443/x".
    break;
  }
  // Taken off before the authority is looked for, so a '/' in the query cannot end the host:
  // "//h?u=/a" gives host "h" and an empty path.
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);
    }
    if (auto r = checkHost(text, authority); !r) return std::unexpected(r.error());
    u.authority.assign(authority);
    u.hasAuthority = true;
  }
  if (auto r = checkEscapes(text, rest); !r) return std::unexpected(r.error());
  appendEscapedPath(u.path, rest);
  return u;
}

std::string TargetUrl::toString() const {
  std::string out;
  out.reserve(scheme.size() + authority.size() + path.size() + rawQuery.size() + 8);
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (hasAuthority) {
    out += "//";
    out += authority;
  }
  // Parsing leaves a path after an authority empty or starting with '/'. This covers a path
  // assigned later, where "a" would otherwise run into the host.
  if (hasAuthority && !path.empty() && path.front() != '/') out += '/';
  out += path;
  if (!rawQuery.empty()) {
    out += '?';
    out += rawQuery;
  }
  return out;
}

std::string TargetUrl::httpScheme() const {
  std::string s = scheme;
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s == "http" || s == "https" ? s : std::string{};
}

}  // namespace zel::proxy
