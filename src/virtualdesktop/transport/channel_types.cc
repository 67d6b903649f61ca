/*
 * Holds the fixed tables that turn a channel type name into its limits and lane class, and a lane
 * class with a channel id into one of the 14 lanes. A connection looks the name up first, then
 * passes the class it found to lane_for. The tables are compile-time constants, so they are read
 * without a lock.
 */
#include "virtualdesktop/transport/channel_types.h"

#include <array>

namespace virtualdesktop::transport {

namespace {

// The mask is the number of lanes less one, so a class must have a power of two of them: mask 3
// gives four lanes, mask 0 gives one.
struct LaneClassLayout {
  std::size_t base;
  std::uint64_t mask;
};

// Indexed by the numeric value of LaneClass, so the rows must keep the enum's order. Together they
// cover lanes 0 to 13 without a gap or overlap.
constexpr std::array<LaneClassLayout, 7> kLayouts{{
    {0, 0},   // binding
    {1, 0},   // input
    {2, 0},   // metadata
    {3, 1},   // interactive: lanes 3-4
    {5, 3},   // bulk: lanes 5-8
    {9, 3},   // media: lanes 9-12
    {13, 0},  // realtime
}};

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * 1024;

struct Row {
  std::string_view name;
  ChannelTypeInfo info;
};

// Each row gives the name, the largest message, the wanted receive window, the lane class and
// whether datagrams are allowed. The array size must grow with the rows: one too small does not
// compile, one too large leaves rows with an empty name.
constexpr std::array<Row, 26> kSessionTypes{{
    {"marquen.norla.session.v1", {256 * KiB, 256 * KiB, LaneClass::metadata, false}},
    {"marquen.norla.terminal.v1", {128 * KiB, 1 * MiB, LaneClass::interactive, false}},
    {"marquen.norla.sshagent.v1", {64 * KiB, 64 * KiB, LaneClass::metadata, false}},
    {"marquen.norla.sshagent.v1.connection", {1 * MiB, 1 * MiB, LaneClass::interactive, false}},
    {"marquen.norla.privilege.v1", {1 * MiB, 1 * MiB, LaneClass::interactive, false}},
    {"marquen.norla.portforward.v1", {64 * KiB, 64 * KiB, LaneClass::metadata, false}},
    {"marquen.norla.portforward.v1.PortForwardService", {64 * KiB, 64 * KiB, LaneClass::interactive, false}},
    {"marquen.norla.portforward.v1.tcp", {128 * KiB, 1 * MiB, LaneClass::bulk, false}},
    {"marquen.norla.portforward.v1.udp", {64 * KiB, 64 * KiB, LaneClass::bulk, true}},
    {"marquen.norla.filetransfer.v1", {1 * MiB, 1 * MiB, LaneClass::interactive, false}},
    {"marquen.norla.filetransfer.v1.content", {1 * MiB, 4 * MiB, LaneClass::bulk, false}},
    {"marquen.norla.virtualdesktop.display.v1", {256 * KiB, 256 * KiB, LaneClass::metadata, false}},
    {"marquen.norla.virtualdesktop.cursor.v1", {256 * KiB, 256 * KiB, LaneClass::metadata, false}},
    {"marquen.norla.virtualdesktop.draw.v1", {256 * KiB, 256 * KiB, LaneClass::metadata, false}},
    {"marquen.norla.virtualdesktop.draw.v1.frame", {1 * MiB, 4 * MiB, LaneClass::media, false}},
    {"marquen.norla.virtualdesktop.window.v1", {1 * MiB, 1 * MiB, LaneClass::metadata, false}},
    {"marquen.norla.virtualdesktop.input.v1", {128 * KiB, 256 * KiB, LaneClass::input, true}},
    {"marquen.norla.virtualdesktop.application.v1", {1 * MiB, 1 * MiB, LaneClass::metadata, false}},
    {"marquen.norla.virtualdesktop.application.v1.ApplicationService",
     {1 * MiB, 1 * MiB, LaneClass::interactive, false}},
    {"marquen.norla.virtualdesktop.notification.v1", {1 * MiB, 1 * MiB, LaneClass::metadata, false}},
    {"marquen.norla.virtualdesktop.notification.v1.NotificationService",
     {1 * MiB, 1 * MiB, LaneClass::interactive, false}},
    {"marquen.norla.virtualdesktop.tray.v1", {1 * MiB, 1 * MiB, LaneClass::metadata, false}},
    {"marquen.norla.virtualdesktop.tray.v1.TrayService", {1 * MiB, 1 * MiB, LaneClass::interactive, false}},
    {"marquen.norla.virtualdesktop.datatransfer.v1.clipboard",
     {256 * KiB, 256 * KiB, LaneClass::interactive, false}},
    {"marquen.norla.virtualdesktop.datatransfer.v1.drag", {256 * KiB, 256 * KiB, LaneClass::interactive, false}},
    {"marquen.norla.virtualdesktop.datatransfer.v1.data", {1 * MiB, 4 * MiB, LaneClass::bulk, false}},
}};

}  // namespace

// The shift drops the low bit, which is the same for all ids one side hands out. Bulk channel 7
// gives 7 >> 1 = 3, so lane 5 + 3 = 8; channel 9 gives 4 & 3 = 0, so lane 5 again.
std::size_t lane_for(LaneClass lane_class, std::uint64_t id) {
  const auto& l = kLayouts[static_cast<std::size_t>(lane_class)];
  return l.base + static_cast<std::size_t>((id >> 1) & l.mask);
}

std::optional<std::string_view> lane_label(std::size_t lane) {
  // The position is the lane number, so the order must agree with the bases in kLayouts: "bulk.0"
  // stands at 5 and "media.0" at 9.
  static constexpr std::array<std::string_view, kLaneCount> kLabels{
      "binding",       "input",  "metadata", "interactive.0", "interactive.1",
      "bulk.0",        "bulk.1", "bulk.2",   "bulk.3",        "media.0",
      "media.1",       "media.2", "media.3", "realtime"};
  if (lane >= kLaneCount) return std::nullopt;
  return kLabels[lane];
}

std::optional<ChannelTypeInfo> SessionChannelTypes::lookup(std::string_view type_name) const {
  // The whole name must match; a service's sub-channel such as "….v1.tcp" has its own row and
  // inherits nothing from its parent.
  for (const auto& row : kSessionTypes) {
    if (row.name == type_name) return row.info;
  }
  return std::nullopt;
}

std::shared_ptr<const SessionChannelTypes> SessionChannelTypes::shared() {
  static const auto instance = std::make_shared<const SessionChannelTypes>();
  return instance;
}

}  // namespace virtualdesktop::transport
