#pragma once

// The machine side of SSH-agent forwarding, for tests: it takes a
// participant's provider channel, makes a Unix socket that programs on the
// "machine" (ssh-add, ssh-keygen) use as their SSH_AUTH_SOCK, reports it
// ready, and carries each connection to that socket on a connection channel
// of its own that it opens towards the participant.

#include <filesystem>
#include <memory>
#include <optional>

#include "base/async.h"
#include "marquen/norla/sshagent/v1/sshagent.pb.h"
#include "virtualdesktop/transport/connection.h"

namespace norla::testing::agent {

struct SshAgentMachineOptions {
  std::filesystem::path socket_path;
  // Sent instead of the ready report (the socket is then not made).
  std::optional<::marquen::norla::sshagent::v1::ProviderStatus> status_instead;
};

// Serves one accepted provider channel until it ends; `connection` is the
// answering connection it opens the connection channels on.
base::Task<void> serve_ssh_agent_provider(virtualdesktop::transport::Channel provider,
                                          std::shared_ptr<virtualdesktop::transport::Connection> connection,
                                          SshAgentMachineOptions options);

}  // namespace norla::testing::agent
