/*
 * Runs a real nginx for the tests and finds ports for it on 127.0.0.1. The constructor picks a
 * port, writes a configuration naming it into the temporary work folder, launches nginx and polls
 * the port by connecting. A successful connect is what fills url_, so an empty url_ ends in
 * another attempt and, after the third, tells the caller that nginx did not start. The destructor
 * stops the process while the work folder, a member destroyed later, still exists.
 */
#include "nginx_server.h"

#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  return addr;
}

std::string config(const TempDir& work, const std::string& root, int port) {
  std::string user;
  // Run as root, nginx hands its workers to "nobody", who cannot enter a private temp folder.
  if (::geteuid() == 0) {
    // Without a passwd entry for uid 0 the user line is left out and nginx keeps its default.
    if (const passwd* pw = ::getpwuid(0)) user = std::string("user ") + pw->pw_name + ";\n";
  }
  const std::string w = work.path();
  // "daemon off" keeps the master as our direct child, so running() and stop() act on nginx
  // itself.
  return user + "daemon off;\nworker_processes 1;\npid " + w + "/nginx.pid;\nerror_log " + w + "/error.log;\n" +
         "events { worker_connections 512; }\n"
         "http {\n"
         "  access_log " + w + "/access.log;\n"
         "  client_body_temp_path " + w + "/body;\n  proxy_temp_path " + w + "/proxy;\n"
         "  fastcgi_temp_path " + w + "/fastcgi;\n  uwsgi_temp_path " + w + "/uwsgi;\n  scgi_temp_path " + w + "/scgi;\n"
         "  default_type application/octet-stream;\n"
         "  types { text/plain txt cfg; }\n"
         "  keepalive_timeout 30;\n  keepalive_requests 100000;\n"
         "  gzip on;\n  gzip_types text/plain;\n  gzip_min_length 0;\n"
         "  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n    root " + root + ";\n  }\n"
         "}\n";
}

}  // namespace

int free_loopback_port() {
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 lets the kernel choose; getsockname below reads its choice back into addr.
  sockaddr_in addr = loopback(0);
  ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(sock);
  return ntohs(addr.sin_port);
}

bool port_accepts(int port) {
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = loopback(port);
  const bool ok = ::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(sock);
  return ok;
}

NginxServer::NginxServer(const std::string& root) {
  // The port is free when chosen but could be taken before nginx binds it: try again then.
  for (int attempt = 0; attempt < 3 && url_.empty(); ++attempt) {
    const int port = free_loopback_port();
    work_.write("nginx.conf", config(work_, root, port));
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/sbin/nginx", "-p", work_.path(), "-e", work_.path("error.log"), "-c",
                                 work_.path("nginx.conf")},
        work_.path("stderr.log"));
    // At most 500 polls 20 ms apart, about ten seconds; an nginx that exits, say because its bind
    // failed, ends the wait at once.
    for (int i = 0; i < 500 && process_->running(); ++i) {
      if (port_accepts(port)) {
        url_ = "http://127.0.0.1:" + std::to_string(port) + "/";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

NginxServer::~NginxServer() {
  // SIGTERM is nginx's fast shutdown; the master waits for its workers before it exits.
  if (process_) process_->stop(SIGTERM);
}
