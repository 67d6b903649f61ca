#pragma once

// The kernel buffers of the UDP sockets a session opens. A first frame goes
// out as a burst of a few hundred datagrams: with the default 208 KiB receive
// buffer, loopback drops the tail of it, and a loss at the end of a burst
// waits for SCTP's retransmission timer (400 ms at least).

namespace virtualdesktop::shared_port {

// What every session UDP socket asks for, both ways; the kernel caps it at
// net.core.rmem_max and net.core.wmem_max.
inline constexpr int kSessionUdpBufferBytes = 4 * 1024 * 1024;

struct UdpBuffers {
  int receive = 0;  // as the kernel reports them (twice what it accounts)
  int send = 0;
};

// Asks for the session buffers on a UDP socket and returns what it got; a
// socket that refuses keeps its own.
UdpBuffers enlarge_udp_buffers(int fd);

// Logs, the first time only, what the kernel gave for the ask.
void note_udp_buffers(UdpBuffers given);

}  // namespace virtualdesktop::shared_port
