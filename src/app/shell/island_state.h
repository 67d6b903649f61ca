#pragma once

#include <optional>

#include <nlohmann/json.hpp>

#include "app/controller/snapshot.h"
#include "app/shell/panel_state.h"

// The value the island page draws: the oldest privilege request not put
// away, how many more wait, and the transfer list the panel shows too.
namespace app::shell {

// None when there is neither a request nor a transfer: the island hides.
std::optional<nlohmann::json> build_island_state(const controller::StateSnapshot& snapshot,
                                                 const PageTransfers& transfers);

}  // namespace app::shell
