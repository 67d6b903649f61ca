#pragma once

// One transfer as the pages read it: a JSON object of 17 members in
// ascending name order, 64-bit counts as decimal strings (page scripts read
// them as big integers), and the average rate as the only number.

#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/session/seamless/neighbours/neighbours.h"

namespace desktop::session::filetransfer {

// What the transfer list reads of a machine row.
struct MachineName {
  std::string id;
  std::string name;
};

// `machines` gives the display name of `machine_id` (the first row with that
// id); without a row the id itself is shown.
nlohmann::json serialize_transfer_progress(const ::desktop::session::TransferProgress& entry,
                                           const std::string& machine_id, std::span<const MachineName> machines);

// The average over the time from the first content to the last counted change.
std::uint64_t average_bytes_per_second(const ::desktop::session::TransferProgress& entry);

}  // namespace desktop::session::filetransfer
