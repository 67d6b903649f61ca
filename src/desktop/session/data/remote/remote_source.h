#pragma once

// A session's offer (its clipboard, or a drag out of a session window) as a
// local DataSource: nothing is fetched until a local program reads a format;
// each format is fetched at most once per offer (concurrent reads share one
// fetch), inline bytes are stored without a request, and every read gives
// way the moment the offer's lease ends.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "desktop/session/data/fetch/format_fetch.h"
#include "desktop/session/data/lease/data_lease.h"
#include "desktop/session/data/source/data_source.h"
#include "marquen/norla/virtualdesktop/datatransfer/v1/datatransfer.pb.h"

namespace desktop::session::data {

class RemoteSource final : public DataSource {
 public:
  // A clipboard offer of the session, named by its list's sequence.
  static std::shared_ptr<RemoteSource> for_clipboard(const dtv1::ClipboardFormatList& list,
                                                     std::shared_ptr<virtualdesktop::transport::Connection> connection,
                                                     DataLease lease, FormatBudget budget);
  // A drag out of a session window.
  static std::shared_ptr<RemoteSource> for_drag(std::string drag_id, const std::vector<std::string>& mime_types,
                                                std::shared_ptr<virtualdesktop::transport::Connection> connection,
                                                DataLease lease, FormatBudget budget);

  base::Task<FormatRead> read(std::string mime_type) override;

  const std::vector<std::string>& mime_types() const { return mime_types_; }
  const DataLease& lease() const { return lease_; }

 private:
  // One offered format's once-only slot.
  struct Cell {
    base::AsyncMutex init;
    std::shared_ptr<const StoredFormat> store;
  };

  RemoteSource(OfferSource source, std::vector<std::string> mime_types,
               std::map<std::string, base::Bytes> items, std::shared_ptr<virtualdesktop::transport::Connection> connection,
               DataLease lease, FormatBudget budget);
  base::Task<FormatRead> read_cell(std::shared_ptr<Cell> cell, std::string mime_type);
  const char* ended_text() const;

  OfferSource source_;
  std::vector<std::string> mime_types_;
  std::map<std::string, std::shared_ptr<Cell>> cells_;
  std::map<std::string, base::Bytes> items_;
  std::shared_ptr<virtualdesktop::transport::Connection> connection_;
  DataLease lease_;
  FormatBudget budget_;
};

}  // namespace desktop::session::data
