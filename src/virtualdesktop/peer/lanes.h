#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

// The fixed table of the data channels ("lanes") of every peer connection to
// an agent. Every other layer names a lane by its index; the label is what
// travels on the wire.
namespace virtualdesktop::peer {

inline constexpr std::size_t kLaneCount = 14;

// The data-channel sub-protocol of every lane.
inline constexpr std::string_view kLaneProtocol = "marquen.norla.transport.v1";

// The largest message a lane carries, in either direction. It is also the
// SCTP max-message-size this side announces.
inline constexpr std::size_t kMaxLaneMessage = 16512;

inline constexpr std::size_t kBindingLane = 0;
inline constexpr std::size_t kInputLane = 1;
inline constexpr std::size_t kMetadataLane = 2;
inline constexpr std::size_t kFirstInteractiveLane = 3;
inline constexpr std::size_t kFirstBulkLane = 5;
inline constexpr std::size_t kFirstMediaLane = 9;
inline constexpr std::size_t kRealtimeLane = 13;

// Bytes waiting to be handed to the stack. Lanes 0-12 share one counter, each
// lane comparing it with its own ceiling, so the control lanes 0-2 keep the
// last 128 KiB for themselves; the realtime lane has a counter of its own.
inline constexpr std::uint64_t kControlLaneCeiling = 1048576;
inline constexpr std::uint64_t kDataLaneCeiling = 917504;
inline constexpr std::uint64_t kRealtimeLaneBudget = 65536;

// The label of a lane ("binding", "interactive.1", "realtime"); nothing for an
// index of 14 or more.
std::optional<std::string_view> lane_label(std::size_t index);

// The lane whose label is exactly `label`.
std::optional<std::size_t> lane_of_label(std::string_view label);

// Whether a lane's data channel is ordered; only the realtime lane is not.
constexpr bool lane_is_ordered(std::size_t index) { return index != kRealtimeLane; }

}  // namespace virtualdesktop::peer
