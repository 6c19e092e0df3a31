// A network of the test's own: the calling thread moves into a fresh network namespace with
// loopback up and a global IPv6 address, so the servers a test starts on fixed ports meet no
// other test and no running local setup. For tests only; create and destroy it on one thread.
#pragma once

#include <string>

namespace testing_support {

// The one global address of the namespace, on a veth pair from which no route leaves.
inline constexpr const char* kOwnNetworkIPv6 = "2a00:1:2::5";

class OwnNetwork {
 public:
  // Moves the calling thread into a new network namespace (threads it starts and programs it
  // runs afterwards are there too). Where namespaces are refused (no root, a container without
  // the right), the thread stays where it was, ok() is false, and the object holds a lock that
  // every such test takes (waiting ten minutes at most), so the tests that share the machine's
  // ports at least never meet.
  OwnNetwork();
  // Moves the thread back; the namespace ends with the last program still in it.
  ~OwnNetwork();
  OwnNetwork(const OwnNetwork&) = delete;
  OwnNetwork& operator=(const OwnNetwork&) = delete;

  bool ok() const { return ok_; }
  // Why there is no namespace; empty when there is one.
  const std::string& why() const { return why_; }

 private:
  bool ok_ = false;
  std::string why_;
  int home_ = -1;       // the thread's namespace before
  int fallback_ = -1;   // the machine-wide lock when there is no namespace
};

}  // namespace testing_support
