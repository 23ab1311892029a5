// FaultEndpoint: a loopback data endpoint for integration tests whose faults are switched
// at run time. It speaks plain HTTP/1.1 over its own sockets, so that it can fail the way
// a real endpoint does:
//   - refuse connections: setRefusing(true) closes the listening socket (and the idle
//     connections), setRefusing(false) listens again on the same address and port;
//   - per post, by a rule over (tenant, number of the post from 0): answer 200, answer
//     503, hang (read the request, never answer, until the client gives up), close the
//     connection after reading the request (nothing stored), or store the batch and close
//     without answering (the answer is lost: the client will post it again).
//
//   FaultEndpoint ep("127.0.0.21");                   // port from the kernel
//   ep.setRule([](const std::string& tenant, int) { return FaultEndpoint::Answer::Unavailable; });
//   ...
//   ep.setRule(FaultEndpoint::always(FaultEndpoint::Answer::Ok));
//   auto posts = ep.stored();                         // decoded, in the order stored
//
// What counts as received are the posts it stored: answered 200, or stored before a
// close. Their bodies are decoded (batch_decoder.h) into sequence numbers (sequence.h)
// per exporter uuid; the bodies are not kept.
//
// Thread-safe: one acceptor thread and a thread per connection record; the test thread
// switches faults and reads copies.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zel::test {

class FaultEndpoint {
 public:
  enum class Answer { Ok, Unavailable, Hang, Close, StoreAndClose };
  // (tenant from the path, number of the post from 0) -> answer.
  using Rule = std::function<Answer(const std::string& tenant, int postNo)>;
  static Rule always(Answer a) {
    return [a](const std::string&, int) { return a; };
  }

  // One stored post.
  struct Post {
    std::string tenant;
    std::string fileName;  // X-Exporter-Filename
    bool answerLost = false;
    std::map<std::string, std::vector<int>> seqs;  // exporter uuid -> sequence numbers
    std::size_t datagrams = 0;
  };

  // Listens on `ip`:`port` (0: a port from the kernel); every post answered 200.
  explicit FaultEndpoint(std::string ip = "127.0.0.1", int port = 0,
                         Rule rule = always(Answer::Ok));
  ~FaultEndpoint();
  FaultEndpoint(const FaultEndpoint&) = delete;
  FaultEndpoint& operator=(const FaultEndpoint&) = delete;

  int port() const noexcept { return port_.load(); }
  const std::string& ip() const noexcept { return ip_; }

  void setRule(Rule rule);
  // Returns once the listening socket is closed (true) or open again (false); false from
  // the call when that did not happen within a few seconds.
  bool setRefusing(bool refusing);

  std::vector<Post> stored() const;
  // The sequence numbers of the tenant's stored posts, in the order stored.
  std::vector<int> received(const std::string& tenant) const;
  std::size_t storedDatagrams(const std::string& tenant) const;
  int undecodable() const;
  int requests() const noexcept { return requests_.load(); }
  // Posts stored and then closed on without an answer.
  int answersLost() const;

 private:
  struct Conn {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void acceptLoop();
  void serve(int fd);
  void store(const std::string& tenant, const std::string& fileName, bool compressed,
             const std::string& body, bool answerLost);
  Answer answerFor(const std::string& tenant);
  int openListener();

  const std::string ip_;
  std::atomic<int> port_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> refusing_{false};
  std::atomic<int> requests_{0};

  mutable std::mutex mu_;
  std::condition_variable cv_;  // listening_ changed
  bool listening_ = false;
  Rule rule_;
  std::vector<Post> stored_;
  int undecodable_ = 0;
  int answersLost_ = 0;

  int listenFd_ = -1;  // owned by the acceptor thread once it runs
  std::mutex connMu_;
  std::list<std::unique_ptr<Conn>> conns_;
  std::thread acceptor_;
};

}  // namespace zel::test
