#include "core/url_template.h"

#include <fmt/format.h>

namespace zel {

namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool isIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<UrlTemplate> UrlTemplate::parse(std::string_view text) {
  UrlTemplate t;
  t.text_ = std::string(text);
  std::string literal;
  size_t pos = 0;
  bool trimNextLeft = false;  // a " -}}" asked to trim the blanks that follow it
  while (pos <= text.size()) {
    const size_t open = text.find("{{", pos);
    std::string_view chunk =
        text.substr(pos, open == std::string_view::npos ? text.npos : open - pos);
    if (trimNextLeft) {
      while (!chunk.empty() && isBlank(chunk.front())) chunk.remove_prefix(1);
      trimNextLeft = false;
    }
    if (open == std::string_view::npos) {
      literal += chunk;
      break;
    }
    const size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) {
      return unexpected(fmt::format("url template {:?}: unclosed action", std::string(text)));
    }
    std::string_view inner = text.substr(open + 2, close - open - 2);
    const std::string action(text.substr(open, close + 2 - open));
    if (inner.size() >= 2 && inner[0] == '-' && isBlank(inner[1])) {
      while (!chunk.empty() && isBlank(chunk.back())) chunk.remove_suffix(1);
      inner.remove_prefix(1);
    }
    if (inner.size() >= 2 && inner.back() == '-' && isBlank(inner[inner.size() - 2])) {
      trimNextLeft = true;
      inner.remove_suffix(1);
    }
    literal += chunk;
    pos = close + 2;
    inner = trimBlanks(inner);
    if (inner.starts_with("/*") && inner.ends_with("*/") && inner.size() >= 4) continue;
    if (inner.empty() || inner.front() != '.') {
      return unexpected(
          fmt::format("url template {:?}: unsupported action {}", std::string(text), action));
    }
    Piece p;
    p.hasValue = true;
    p.action = action;
    if (inner != ".") {
      std::string_view rest = inner;
      while (!rest.empty()) {
        if (rest.front() != '.') {
          return unexpected(
              fmt::format("url template {:?}: unsupported action {}", std::string(text), action));
        }
        rest.remove_prefix(1);
        size_t n = 0;
        while (n < rest.size() && isIdentChar(rest[n])) ++n;
        if (n == 0) {
          return unexpected(
              fmt::format("url template {:?}: unsupported action {}", std::string(text), action));
        }
        p.path.emplace_back(rest.substr(0, n));
        rest.remove_prefix(n);
      }
    }
    p.literal = std::move(literal);
    literal.clear();
    t.pieces_.push_back(std::move(p));
  }
  if (!literal.empty()) t.pieces_.push_back(Piece{std::move(literal), {}, false, {}});
  return t;
}

Result<void> UrlTemplate::renderTo(const json::Value& data, std::string& out) const {
  for (const Piece& p : pieces_) {
    out += p.literal;
    if (!p.hasValue) continue;
    const json::Value* v = &data;
    for (const std::string& key : p.path) {
      if (!v->is_object()) {
        v = nullptr;
        break;
      }
      auto it = v->find(key);
      if (it == v->end()) {
        v = nullptr;
        break;
      }
      v = &*it;
    }
    if (v == nullptr || v->is_null() || v->is_object() || v->is_array()) {
      return unexpected(fmt::format("url template {:?}: {} names no value", text_, p.action));
    }
    if (v->is_string())
      out += v->get_ref<const std::string&>();
    else
      out += json::dump(*v);
  }
  return {};
}

Result<std::string> UrlTemplate::render(const json::Value& data) const {
  std::string out;
  if (auto r = renderTo(data, out); !r) return std::unexpected(r.error());
  return out;
}

Result<std::string> renderUrlTemplate(std::string_view text, const json::Value& data) {
  auto t = UrlTemplate::parse(text);
  if (!t) return std::unexpected(t.error());
  return t->render(data);
}

}  // namespace zel
