// Test support: a TCP listener held on 127.0.0.1, to take a port away from
// the code under test.
#pragma once

namespace compute::testsupport {

class LoopbackListener {
 public:
  // Listens on port (0: any free one); a failure is reported to the test.
  explicit LoopbackListener(int port = 0);
  ~LoopbackListener() { Close(); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  void Close();
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace compute::testsupport
