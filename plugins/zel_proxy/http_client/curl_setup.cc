/*
 * Gathers the settings and the socket opening that the libcurl easy handles have in common.
 * setCommonCurlOptions() installs a default socket callback that leads to openCurlSocket(), so a
 * handle without a callback of its own still gets close-on-exec sockets. Call curlGlobalInitOnce()
 * before the first handle is made.
 */
#include "plugins/zel_proxy/http_client/curl_setup.h"

#include <sys/socket.h>

#include <cstdlib>
#include <mutex>

namespace zel::proxy {
namespace {

long millisecondsOf(std::chrono::nanoseconds d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

curl_socket_t onOpenSocket(void*, curlsocktype, struct curl_sockaddr* a) {
  return openCurlSocket(*a);
}

}  // namespace

void curlGlobalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string curlNoProxyList() {
  std::string list;
  // The lower-case name wins, and an empty variable counts as unset, so NO_PROXY is still looked
  // at.
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
      list = v;
      break;
    }
  }
  if (list == "*") return list;
  if (!list.empty()) list += ',';
  list += "localhost,127.0.0.0/8,::1";
  return list;
}

curl_socket_t openCurlSocket(const curl_sockaddr& a) {
  return ::socket(a.family, a.socktype | SOCK_CLOEXEC, a.protocol);
}

bool setCommonCurlOptions(CURL* e, const CurlCommonOptions& o) {
  bool ok = true;
  // Remembers a failure: the later options are still set, but `ok` cannot turn true again.
  auto set = [&](CURLcode c) { ok = ok && c == CURLE_OK; };
  set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
  if (o.errorBuffer != nullptr) set(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, o.errorBuffer));
  set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, o.timeout.count() > 0 ? millisecondsOf(o.timeout) : 0L));
  if (o.connectTimeout.count() > 0) {
    set(curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, millisecondsOf(o.connectTimeout)));
  }
  set(curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L));
  set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L));
  // Without a list libcurl reads no_proxy from the environment itself, and the loopback entries
  // are not added.
  if (o.noProxy != nullptr) set(curl_easy_setopt(e, CURLOPT_NOPROXY, o.noProxy->c_str()));
  set(curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &onOpenSocket));
  set(curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, nullptr));
  return ok;
}

}  // namespace zel::proxy
