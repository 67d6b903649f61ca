#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/controller/model.h"
#include "app/controller/snapshot.h"
#include "marquen/norla/virtualdesktop/v1/virtualdesktop.pb.h"

// The value the panel page draws, built whole from the controller's snapshot
// and the event loop's tables of session windows, terminal titles and
// transfers.
namespace app::shell {

// One remote window of a machine's open desktop session.
struct SessionWindow {
  std::uint64_t id = 0;
  std::string title;
  std::vector<::marquen::norla::virtualdesktop::v1::Image> icon;  // empty: no icon
};

// By machine id, in the session's order.
using SessionWindows = std::map<std::string, std::vector<SessionWindow>>;
// By terminal id: the title the remote program last set (empty before any).
using TerminalTitles = std::map<std::uint64_t, std::string>;

// One transfer as the pages read it, with the moment it began for ordering.
struct PageTransfer {
  std::int64_t began = 0;  // ms since the Unix epoch
  nlohmann::json record;   // the object the transfer list reads
};
// By machine id, each machine's in the table's order.
using PageTransfers = std::map<std::string, std::vector<PageTransfer>>;

// An image a state names by its digest.
struct PanelIcon {
  std::string name;  // lower-case hex
  std::string mime_type;
  base::Bytes bytes;
};

struct PanelState {
  nlohmann::json state;  // objects keep their members in ascending key order
  std::vector<PanelIcon> icons;
};

PanelState build_panel_state(const controller::StateSnapshot& snapshot, const SessionWindows& windows,
                             const TerminalTitles& titles, const PageTransfers& transfers);

// The transfers the panel and the island list: empty unless the account is
// usable and the machine rows are present; else those of listed machines,
// earliest first (stable).
nlohmann::json page_transfers(const controller::StateSnapshot& snapshot, const PageTransfers& transfers);

}  // namespace app::shell
