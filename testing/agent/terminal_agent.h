#pragma once

// The machine side of a terminal, for tests: a real shell in a
// pseudo-terminal behind one accepted "marquen.norla.terminal.v1" channel.
// The attach is answered at the asked offset (this stand-in keeps no
// earlier output to replay), output goes out as it is read, input is
// written to the shell, resizes set the pseudo-terminal's size, and the
// shell's end is reported with its exit code or signal.

#include "base/async.h"
#include "virtualdesktop/transport/connection.h"

namespace norla::testing::agent {

// Serves `channel` until the shell exits or the channel ends (the shell is
// then killed).
base::Task<void> serve_terminal(virtualdesktop::transport::Channel channel);

}  // namespace norla::testing::agent
