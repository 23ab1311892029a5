/*
 * Exercises HttpPostClient against real servers on the loopback interface: an HTTPS server with
 * certificates made on the spot, plain HTTP servers, and a hand-written socket server that closes
 * a connection without answering. The tests check what the server received as well as what the
 * client returned. Server handlers run on other threads, so what they share with the test is
 * atomic, guarded by a mutex, or read after the thread is joined. Handlers that hold an answer
 * back wait with a limit, so that a failing test still ends.
 */
#include "plugins/zel_proxy/http_client/http_post_client.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "plugins/zel_proxy/http_client/http_server_testing.h"

namespace zel::proxy {
namespace {

using namespace std::chrono_literals;
// Upper limit for waits that should end much sooner; it is reached only when something has gone
// wrong.
constexpr auto kWait = 20s;

// A self-signed certificate (usable as its own trust anchor) for the given
// subjectAltName, written as PEM files.
struct TestCert {
  std::string certFile;
  std::string keyFile;
};

TestCert makeCert(const std::filesystem::path& dir, const std::string& stem,
                  const std::string& san) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  // The version field counts from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
  // Valid from an hour ago until a day from now, so a small clock difference does not matter.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 24 * 3600);
  X509_set_pubkey(x.get(), key.get());
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(stem.c_str()), -1, -1, 0);
  // The subject is also the issuer, which together with signing by its own key makes the
  // certificate self-signed.
  X509_set_issuer_name(x.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
  // The alternative name is what the client compares with the URL's host; CA:TRUE marks the
  // certificate as an authority, since it also serves as a trust anchor.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, san.c_str()},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    // X509_add_ext() stores a copy, so the extension made here has to be freed.
    X509_add_ext(x.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes after all fields and extensions are set, because the signature covers them.
  X509_sign(x.get(), key.get(), EVP_sha256());
  TestCert c{(dir / (stem + ".crt")).string(), (dir / (stem + ".key")).string()};
  FILE* f = std::fopen(c.certFile.c_str(), "w");
  PEM_write_X509(f, x.get());
  std::fclose(f);
  f = std::fopen(c.keyFile.c_str(), "w");
  // Without a cipher the key is written unencrypted, so it can be loaded without a passphrase.
  PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  return c;
}

// A directory removed with its contents at the end of the scope. mkdtemp() writes the final name
// over the X's, which is why the template is a writable array and not a string literal.
struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/zel-tx-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

// Server verification against the configured anchors and the URL's host, and the
// client certificate, against an HTTPS server that demands one.
TEST(HttpPostClient, TlsVerifiesServerAndPresentsClientCertificate) {
  TempDir dir;
  const TestCert server = makeCert(dir.path, "server", "IP:127.0.0.1");
  const TestCert client = makeCert(dir.path, "client", "DNS:agent.test");
  const TestCert stranger = makeCert(dir.path, "stranger", "DNS:other.test");
  // The third argument is the file of authorities for client certificates. The client's
  // certificate is self-signed and so vouches for itself, while "stranger" has no anchor there.
  httplib::SSLServer srv(server.certFile.c_str(), server.keyFile.c_str(), client.certFile.c_str());
  ASSERT_TRUE(srv.is_valid());
  std::atomic<int> hits{0};
  srv.Post("/p", [&](const httplib::Request& req, httplib::Response& res) {
    ++hits;
    res.set_content("got " + std::to_string(req.body.size()), "text/plain");
  });
  zel::test::RunningServer run(srv);
  const std::string port = std::to_string(run.port());

  // Each case after the first changes one thing in the working set-up: the trust anchor, the host
  // name, or the client certificate (left out, or replaced by an unknown one).
  struct Case {
    const char* name;
    std::string url;
    std::string ca;
    TestCert cert;
    bool delivered;
  } cases[] = {
      {"trusted, with client certificate", "https://127.0.0.1:" + port + "/p", server.certFile,
       client, true},
      {"system roots do not know the server", "https://127.0.0.1:" + port + "/p", "", client,
       false},
      {"host name does not match", "https://localhost:" + port + "/p", server.certFile, client,
       false},
      {"no client certificate", "https://127.0.0.1:" + port + "/p", server.certFile, {}, false},
      {"client certificate the server does not trust", "https://127.0.0.1:" + port + "/p",
       server.certFile, stranger, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClientSettings s;
    s.timeout = 10s;
    s.caInfoFile = c.ca;
    s.tlsCertFile = c.cert.certFile;
    s.tlsKeyFile = c.cert.keyFile;
    // Declared before the client, which keeps a reference to it and is therefore destroyed first.
    std::atomic<bool> stop{false};
    auto cl = HttpPostClient::Create(s, stop);
    ASSERT_TRUE(cl) << cl.error().text();
    const int before = hits.load();
    HttpPostResponse resp;
    auto r = (*cl)->Post(c.url, {{"X-A", "1"}}, "body", resp);
    EXPECT_EQ(r.has_value(), c.delivered) << (r ? "" : r.error().text());
    if (c.delivered) {
      EXPECT_EQ(resp.status, 200);
      EXPECT_EQ(resp.statusText, "200 OK");
      EXPECT_EQ(resp.body, "got 4");
    }
    // Counts this case's requests alone: a rejected connection must not reach the handler, and a
    // delivered request must reach it exactly once.
    EXPECT_EQ(hits.load() - before, c.delivered ? 1 : 0);
  }
}

TEST(HttpPostClient, MismatchedCertificateAndKeyFailCreation) {
  TempDir dir;
  const TestCert a = makeCert(dir.path, "a", "DNS:a.test");
  const TestCert b = makeCert(dir.path, "b", "DNS:b.test");
  std::atomic<bool> stop{false};
  HttpClientSettings s;
  // Both files are valid by themselves, so only the comparison of the key with the certificate can
  // fail.
  s.tlsCertFile = a.certFile;
  s.tlsKeyFile = b.keyFile;
  auto cl = HttpPostClient::Create(s, stop);
  ASSERT_FALSE(cl);
  EXPECT_EQ(cl.error().text(), "tls: private key does not match public key");
  // Here the key file cannot even be opened, which must fail the creation as well.
  s.tlsKeyFile = (dir.path / "missing.key").string();
  EXPECT_FALSE(HttpPostClient::Create(s, stop));
}

// A request waiting on a silent server ends promptly when its run stops, and the client
// keeps its connection for the next request otherwise (one accepted connection for
// several requests).
TEST(HttpPostClient, StopInterruptsAndConnectionsAreReused) {
  httplib::Server srv;
  std::mutex mu;
  std::condition_variable cv;
  bool holding = false, released = false;
  // Source ports of the client. Each connection has its own port, so the set's size tells how many
  // connections were used.
  std::set<int> peers;
  srv.Post("/slow", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lk(mu);
    holding = true;
    cv.notify_all();
    cv.wait_for(lk, kWait, [&] { return released; });
    res.set_content("late", "text/plain");
  });
  srv.Post("/fast", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(mu);
    peers.insert(req.remote_port);
    res.status = 503;
    // 200 KiB is well over the 64 KiB the client keeps. The rest must still be read off the
    // connection, or the connection could not serve the next request.
    res.set_content(std::string(200 * 1024, 'x'), "text/plain");
  });
  zel::test::RunningServer run(srv);
  const std::string base = "http://127.0.0.1:" + std::to_string(run.port());

  std::atomic<bool> stop{false};
  HttpClientSettings s;
  s.timeout = 30s;
  auto cl = HttpPostClient::Create(s, stop);
  ASSERT_TRUE(cl);
  HttpPostResponse resp;
  for (int i = 0; i < 3; ++i) {
    // The same response object is used in each round; its body would not come out at the expected
    // size if the client did not reset it first.
    ASSERT_TRUE((*cl)->Post(base + "/fast", {}, "x", resp));
    EXPECT_EQ(resp.status, 503);
    EXPECT_EQ(resp.statusText, "503 Service Unavailable");
    EXPECT_EQ(resp.body.size(), HttpPostResponse::kMaxKeptBody);  // the rest was dropped
  }
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(peers.size(), 1u);  // keep-alive: one connection for the three requests
  }

  // The client is used from this second thread until the future is ready; meanwhile the test
  // thread calls only wake() on it.
  auto pending = std::async(std::launch::async, [&] {
    HttpPostResponse r;
    return (*cl)->Post(base + "/slow", {}, "x", r);
  });
  {
    // Waits until the handler has the request, so that the stop arrives while the client is
    // waiting for the answer and not before it has connected.
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, kWait, [&] { return holding; }));
  }
  // The flag is raised before wake(), so the interrupted loop finds it set.
  stop = true;
  (*cl)->wake();
  // The 20 s allowed here are shorter than the request's own 30 s limit, so a request that ended
  // only by its timeout would not pass.
  ASSERT_EQ(pending.wait_for(kWait), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("context canceled"), std::string::npos) << r.error().text();
  {
    // Lets the handler return now; otherwise it would hold the server up until kWait runs out.
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
}

TEST(HttpPostClient, WholeRequestTimeout) {
  httplib::Server srv;
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  // Holds the answer back far longer than the client's 200 ms, so only the timeout can end the
  // request.
  srv.Post("/slow", [&](const httplib::Request&, httplib::Response&) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, kWait, [&] { return released; });
  });
  zel::test::RunningServer run(srv);
  std::atomic<bool> stop{false};
  HttpClientSettings s;
  s.timeout = 200ms;
  auto cl = HttpPostClient::Create(s, stop);
  ASSERT_TRUE(cl);
  HttpPostResponse resp;
  auto r = (*cl)->Post("http://127.0.0.1:" + std::to_string(run.port()) + "/slow", {}, "x", resp);
  EXPECT_FALSE(r);
  // The handler needs this mutex to leave its wait. The lock is declared after `run` and is thus
  // released before the server is torn down.
  std::lock_guard lk(mu);
  released = true;
  cv.notify_all();
}


// A body in parts arrives as the parts one after the other, with its whole length as
// Content-Length (no chunked encoding), whatever the parts' sizes (one larger than
// libcurl's upload buffer, empty ones); a one-piece body on the same handle afterwards is
// sent as itself, not as the parts of the request before.
TEST(HttpPostClient, BodyInPartsArrivesWhole) {
  httplib::Server srv;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> got;  // body, Content-Length
  srv.Post("/p", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(mu);
    EXPECT_FALSE(req.has_header("Transfer-Encoding"));
    got.emplace_back(req.body, req.get_header_value("Content-Length"));
    res.set_content("ok", "text/plain");
  });
  zel::test::RunningServer run(srv);
  const std::string url = "http://127.0.0.1:" + std::to_string(run.port()) + "/p";
  std::atomic<bool> stop{false};
  auto cl = HttpPostClient::Create(HttpClientSettings{}, stop);
  ASSERT_TRUE(cl);

  // 307207 bytes, so the body made of it twice has 614414 and exceeds the 512 KiB upload buffer
  // the client asks for. The changing pattern makes lost, repeated or misplaced stretches visible.
  std::string big(300 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  // "", "x" and "abc", "" have one non-empty part and go out in place; the empty list sends an
  // empty body; the others are read piece by piece through the read callback.
  const std::vector<std::vector<std::string_view>> bodies = {
      {"meta-block", big}, {"", "x"}, {"abc", ""}, {"a", "bc", "", "def"}, {big, big}, {}};
  for (const auto& parts : bodies) {
    std::string whole;
    for (std::string_view p : parts) whole.append(p);
    SCOPED_TRACE(whole.size());
    HttpPostResponse resp;
    auto r = (*cl)->Post(url, {}, std::span<const std::string_view>(parts), resp);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(resp.status, 200);
    std::lock_guard lk(mu);
    ASSERT_FALSE(got.empty());
    // Compared inside EXPECT_TRUE so that a failure prints the size and not hundreds of kilobytes
    // of binary data.
    EXPECT_TRUE(got.back().first == whole) << got.back().first.size();
    EXPECT_EQ(got.back().second, std::to_string(whole.size()));
  }
  HttpPostResponse resp;
  ASSERT_TRUE((*cl)->Post(url, {}, std::string_view("single"), resp));
  std::lock_guard lk(mu);
  EXPECT_EQ(got.back().first, "single");
  // One more than the bodies in the list, for the single-piece request: none was lost or sent
  // twice.
  EXPECT_EQ(got.size(), bodies.size() + 1);
}

// Reads one request (headers, then a body of its Content-Length) from `fd`; false when the
// peer closed or went quiet first.
bool readRequest(int fd, std::string& body) {
  std::string in;
  char buf[65536];
  // The total length of headers and body, or npos while the end of the headers has not arrived. It
  // is worked out once.
  std::size_t need = std::string::npos;
  for (;;) {
    if (const auto end = in.find("\r\n\r\n"); need == std::string::npos && end != std::string::npos) {
      const auto at = in.find("Content-Length: ");
      if (at == std::string::npos) return false;
      // If the blank line starts at 60 and the length is 5, the request ends at 60 + 4 + 5 = 69.
      // The 16 skips "Content-Length: ", and stoul() stops at the line's end.
      need = end + 4 + std::stoul(in.substr(at + 16));
    }
    if (need != std::string::npos && in.size() >= need) {
      // Takes everything after the headers. That is exactly one body here, because the client
      // sends its next request only after the answer to this one.
      body = in.substr(in.find("\r\n\r\n") + 4);
      return true;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // 0 means the peer closed; a negative result also covers the receive timeout set on the
    // socket.
    if (n <= 0) return false;
    in.append(buf, static_cast<std::size_t>(n));
  }
}

// A kept connection that the server closes after taking a request, without answering, is
// one libcurl retries once on a fresh connection: a body in parts is read again from its
// start, and the second connection gets it whole.
TEST(HttpPostClient, BodyInPartsIsSentAgainWholeOnAFreshConnection) {
  const int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(ls, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port stays 0, so the system picks a free one; getsockname() below writes it back into `a`
  // for the URL.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(ls, 4), 0);
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
  const timeval quiet{5, 0};  // every wait of the server is bounded (accept's too)
  ::setsockopt(ls, SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet);
  // Written by the server thread alone and read after join(), so it needs no lock.
  std::vector<std::string> bodies;  // as the server read them, in order
  std::thread server([&] {
    const int c1 = ::accept(ls, nullptr, nullptr);
    if (c1 < 0) return;
    ::setsockopt(c1, SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet);
    std::string b;
    // The first request gets a proper answer with an empty body and no close, which lets the
    // client keep the connection for the second request.
    if (readRequest(c1, b)) {
      bodies.push_back(b);
      const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
      (void)::send(c1, ok.data(), ok.size(), MSG_NOSIGNAL);
    }
    if (readRequest(c1, b)) bodies.push_back(b);
    ::close(c1);  // the second request on the kept connection: taken, never answered
    // The retry arrives here as a new connection. If it never comes, accept() gives up after the 5
    // s set on the listening socket.
    const int c2 = ::accept(ls, nullptr, nullptr);
    if (c2 < 0) return;
    ::setsockopt(c2, SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet);
    if (readRequest(c2, b)) {
      bodies.push_back(b);
      const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
      (void)::send(c2, ok.data(), ok.size(), MSG_NOSIGNAL);
    }
    ::close(c2);
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/p";
  std::atomic<bool> stop{false};
  HttpClientSettings s;
  s.timeout = 10s;
  auto cl = HttpPostClient::Create(s, stop);
  ASSERT_TRUE(cl);
  const std::string big(200 * 1024, 'b');
  const std::array<std::string_view, 2> first{"meta-1", "content-1"};
  // Two non-empty parts, so the body goes through the read callback and has to be rewound for the
  // retry; a rewind that failed or stopped short would show in the body received last.
  const std::array<std::string_view, 2> second{"meta-2", big};
  HttpPostResponse resp;
  auto r1 = (*cl)->Post(url, {}, std::span<const std::string_view>(first), resp);
  auto r2 = (*cl)->Post(url, {}, std::span<const std::string_view>(second), resp);
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  server.join();
  ::close(ls);
  ASSERT_TRUE(r1) << r1.error().text();
  ASSERT_TRUE(r2) << r2.error().text();
  EXPECT_EQ(resp.status, 200);
  // The first request, the second as read from the connection that was then closed, and the second
  // again from the new connection. bodies[2] is the one that was answered.
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0], "meta-1content-1");
  EXPECT_TRUE(bodies[2] == "meta-2" + big) << bodies[2].size();
}

}  // namespace
}  // namespace zel::proxy
