#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace virtualdesktop::transport {

// The peer link carries 14 data channels ("lanes"). Every channel type belongs
// to one lane class; a channel stays on one lane of its class for its whole
// life, chosen by its id so that channels of one class spread over the class's
// lanes.
inline constexpr std::size_t kLaneCount = 14;
inline constexpr std::size_t kCheckpointLane = 0;  // "binding": receipts and the peer link's own packets
inline constexpr std::size_t kRealtimeLane = 13;   // every datagram, sent without waiting

enum class LaneClass : std::uint8_t {
  binding = 0,
  input = 1,
  metadata = 2,
  interactive = 3,
  bulk = 4,
  media = 5,
  realtime = 6,
};

// The lane of channel `id` within `lane_class`: base + ((id >> 1) & mask).
std::size_t lane_for(LaneClass lane_class, std::uint64_t id);

// The data-channel label of a lane ("binding", "bulk.2", ...), or nothing past 13.
std::optional<std::string_view> lane_label(std::size_t lane);

// What the connection knows of a channel type name.
struct ChannelTypeInfo {
  std::uint64_t max_message_size = 0;  // largest message on the channel, bytes
  std::uint64_t max_data = 0;          // the receive window the type asks for, bytes
  LaneClass lane_class = LaneClass::metadata;
  bool datagrams = false;

  friend bool operator==(const ChannelTypeInfo&, const ChannelTypeInfo&) = default;
};

// The table of channel types a connection accepts; given to the connection at
// creation and consulted whenever a channel is opened here or by the peer.
class ChannelTypeRegistry {
 public:
  virtual ~ChannelTypeRegistry() = default;
  virtual std::optional<ChannelTypeInfo> lookup(std::string_view type_name) const = 0;
};

// The channel types of a remote session, as both ends of a session know them.
// Stateless: every connection of the program shares the one instance.
class SessionChannelTypes final : public ChannelTypeRegistry {
 public:
  std::optional<ChannelTypeInfo> lookup(std::string_view type_name) const override;
  static std::shared_ptr<const SessionChannelTypes> shared();
};

}  // namespace virtualdesktop::transport
