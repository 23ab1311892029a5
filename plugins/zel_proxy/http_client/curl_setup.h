// The libcurl easy-handle set-up every outgoing HTTP exchange of the plugin shares: the
// data sender's and the control-plane client's (HttpPostClient) and the reverse proxy's
// upstream requests (HttpForwarder).
//
// What they share: no signals; http and https only; redirects never followed; HTTPS
// verifies the server's chain and host name; proxies come from the environment
// (http_proxy, https_proxy, no_proxy) but never serve loopback destinations; TCP
// keep-alive; sockets opened close-on-exec; a whole-exchange and a connect time limit.
// Each user adds its own needs on top (callbacks, labels, client certificates, method).
//
// Free functions; any thread.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <string>

namespace zel::proxy {

struct CurlCommonOptions {
  // The whole exchange (connect, send, answer); zero means none.
  std::chrono::nanoseconds timeout{0};
  // Setting up a connection; zero keeps libcurl's default.
  std::chrono::nanoseconds connectTimeout{0};
  // The no_proxy list from curlNoProxyList(); it must outlive the handle's use.
  const std::string* noProxy = nullptr;
  // CURL_ERROR_SIZE bytes for libcurl's error text, or null; it must outlive the handle's use.
  char* errorBuffer = nullptr;
};

// Initialises libcurl once per process (any thread).
void curlGlobalInitOnce();
// The environment's no_proxy list with the loopback destinations added, for
// CURLOPT_NOPROXY: requests to this host itself never go through a proxy.
std::string curlNoProxyList();
// Sets the shared options on `easy`; false when libcurl refused one of them. A user that
// installs its own CURLOPT_OPENSOCKETFUNCTION opens the socket with openCurlSocket().
bool setCommonCurlOptions(CURL* easy, const CurlCommonOptions& options);
// Opens the socket libcurl asks for, close-on-exec.
curl_socket_t openCurlSocket(const curl_sockaddr& address);

}  // namespace zel::proxy
