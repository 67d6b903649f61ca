/*
 * Finds this process's UDP sockets by local port and shuts their sending side. candidate_udp_port
 * extracts a port from an ICE candidate line, and a set of such ports tells
 * shut_udp_sockets_for_writing which descriptors under /proc/self/fd to act on, so this works on
 * Linux without access to the objects that own the sockets.
 */
#include "testing/agent/silent_sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace norla::testing::agent {

std::optional<std::uint16_t> candidate_udp_port(std::string_view candidate) {
  if (candidate.starts_with("a=")) candidate.remove_prefix(2);
  if (!candidate.starts_with("candidate:")) return std::nullopt;
  // foundation component transport priority address port "typ" type ...
  std::vector<std::string_view> fields;
  // Splits on spaces, ignoring repeated ones, and stops after the sixth field, the port. The last
  // field has no space after it, so its end is clamped to the line's length.
  for (std::size_t at = 0; at < candidate.size() && fields.size() < 6;) {
    const auto end = std::min(candidate.find(' ', at), candidate.size());
    if (end > at) fields.push_back(candidate.substr(at, end - at));
    at = end + 1;
  }
  if (fields.size() < 6 || (fields[2] != "udp" && fields[2] != "UDP")) return std::nullopt;
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(fields[5].data(), fields[5].data() + fields[5].size(), port);
  // The whole field must be a number from 1 to 65535: 70000 overflows the type and 40123x leaves a
  // character over, so both yield nothing.
  if (ec != std::errc() || end != fields[5].data() + fields[5].size() || port == 0) return std::nullopt;
  return port;
}

std::size_t shut_udp_sockets_for_writing(const std::set<std::uint16_t>& ports) {
  std::size_t shut = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    const auto name = entry.path().filename().string();
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc()) continue;
    struct stat st {};
    // The listing also holds files, pipes and the directory being read; only datagram sockets pass
    // this check and the next.
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    int type = 0;
    socklen_t type_size = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_size) != 0 || type != SOCK_DGRAM) continue;
    sockaddr_storage local{};
    socklen_t local_size = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0) continue;
    std::uint16_t port = 0;
    if (local.ss_family == AF_INET) {
      port = ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
    } else if (local.ss_family == AF_INET6) {
      port = ntohs(reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port);
    } else {
      continue;
    }
    if (!ports.contains(port)) continue;
    // An unconnected UDP socket answers ENOTCONN, yet takes the shutdown.
    (void)::shutdown(fd, SHUT_WR);
    ++shut;
  }
  return shut;
}

}  // namespace norla::testing::agent
