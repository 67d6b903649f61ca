#pragma once

// Inside the peer link's native component only: the WebRTC stack's side of a
// route on the shared UDP port. Brings the stack's headers (see
// native_stack_core.h).

#include <memory>

#include "p2p/client/basic_port_allocator.h"
#include "virtualdesktop/peer/native_stack_core.h"
#include "virtualdesktop/shared_port/router.h"

namespace virtualdesktop::peer {

// The port allocator of a peer connection whose ICE traffic over UDP goes
// through `route`: every UDP socket the stack asks for is the route's share
// of the shared-port socket of that address (none for an address the port
// does not have). Relay (TURN) ports keep sockets of their own, since a TURN
// server tells allocations apart by the client's address and port.
std::unique_ptr<cricket::BasicPortAllocator> make_shared_route_allocator(
    std::shared_ptr<StackLink> link, std::shared_ptr<shared_port::Route> route);

}  // namespace virtualdesktop::peer
