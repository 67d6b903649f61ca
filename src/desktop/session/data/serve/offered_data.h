#pragma once

// What this client offers a session: the current local clipboard offer and
// the local drags into the session, each with its media types, its source
// and its lease. Looked up under their own locks, never held across a wait.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "desktop/session/data/lease/data_lease.h"
#include "desktop/session/data/source/data_source.h"

namespace desktop::session::data {

struct OfferedClipboard {
  std::uint64_t sequence = 0;
  std::vector<std::string> mime_types;
  std::shared_ptr<DataSource> source;
  DataLease lease;
};

struct ClipboardOfferSlot {
  std::mutex mu;
  std::optional<OfferedClipboard> current;
};

struct LocalDrag {
  std::vector<std::string> mime_types;
  std::shared_ptr<DataSource> source;
  DataLease lease;
};

struct DragTable {
  std::mutex mu;
  std::unordered_map<std::string, LocalDrag> drags;
};

// Where the session's data requests are answered from; either may be absent
// (the session has no clipboard or no drag channel).
struct ServedOffers {
  std::shared_ptr<ClipboardOfferSlot> clipboard;
  std::shared_ptr<DragTable> drags;
};

}  // namespace desktop::session::data
