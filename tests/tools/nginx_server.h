#pragma once
// nginx serving one folder on 127.0.0.1, as a real web host would serve a repository:
// its own configuration, pid file and logs in a temporary folder, keep-alive on, gzip for
// text, stopped by its PID.
#include <memory>
#include <string>

#include "support/child_process.h"
#include "support/temp_dir.h"

class NginxServer {
 public:
  explicit NginxServer(const std::string& root);
  ~NginxServer();
  // "" when nginx could not be started; the reason is in error_log().
  const std::string& url() const { return url_; }
  std::string error_log() const { return read_file(work_.path("error.log")); }

 private:
  TempDir work_;
  std::unique_ptr<ChildProcess> process_;
  std::string url_;
};

// A port on 127.0.0.1 that was free a moment ago.
int free_loopback_port();
// Whether something accepts connections on 127.0.0.1:port.
bool port_accepts(int port);
