#pragma once

#include "app/controller/neighbours.h"

namespace app::startup {

// This computer's SSH agent is reachable when the socket that SSH_AUTH_SOCK
// names accepts a connection.
class LocalSshAgentProbe final : public controller::SshAgentProbe {
 public:
  base::Task<bool> probe() override;
};

}  // namespace app::startup
