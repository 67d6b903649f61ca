/*
 * Tells whether an SSH agent is listening by connecting to the socket and closing it at once, on a
 * blocking thread so that the task awaiting the answer does not hold up its executor.
 */
#include "app/startup/ssh_agent_probe.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/blocking.h"

namespace app::startup {

namespace {
bool agent_socket_accepts(const std::string& path) {
  sockaddr_un addr{};
  // The last byte of sun_path stays zero as the terminator, so a path that would fill it is
  // refused.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}
}  // namespace

base::Task<bool> LocalSshAgentProbe::probe() {
  const char* env = std::getenv("SSH_AUTH_SOCK");
  std::string path = env ? env : "";
  co_return co_await base::spawn_blocking([path] { return agent_socket_accepts(path); });
}

}  // namespace app::startup
