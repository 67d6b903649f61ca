/*
 * Requests larger kernel buffers for a UDP socket, reads back the sizes in effect and logs them
 * once per process.
 */
#include "virtualdesktop/shared_port/udp_buffers.h"

#include <sys/socket.h>

#include <mutex>

#include "base/log.h"

namespace virtualdesktop::shared_port {

UdpBuffers enlarge_udp_buffers(int fd) {
  UdpBuffers out;
  for (auto [option, given] : {std::pair{SO_RCVBUF, &out.receive}, std::pair{SO_SNDBUF, &out.send}}) {
    // The result of the request is ignored, since the read-back below shows what the socket really
    // has.
    const int asked = kSessionUdpBufferBytes;
    (void)::setsockopt(fd, SOL_SOCKET, option, &asked, sizeof asked);
    socklen_t size = sizeof *given;
    // A size of 0 means it could not be read.
    if (::getsockopt(fd, SOL_SOCKET, option, given, &size) != 0) *given = 0;
  }
  note_udp_buffers(out);
  return out;
}

void note_udp_buffers(UdpBuffers given) {
  static std::once_flag once;
  std::call_once(once, [given] {
    base::log::info("virtualdesktop_transport::udp", "session UDP socket buffers",
                    {{"asked_bytes", kSessionUdpBufferBytes},
                     {"receive_bytes", given.receive},
                     {"send_bytes", given.send}});
  });
}

}  // namespace virtualdesktop::shared_port
