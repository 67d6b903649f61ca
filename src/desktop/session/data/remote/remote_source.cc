/*
 * Reads the formats of a session's copy or drag, each from bytes that came with the announcement
 * or by asking the session. A read passes two checks, that the type was announced and that it is
 * no file list, and then races the lease against the fetch. Each type has a cell that keeps the
 * stored bytes, so later reads of it need no second fetch.
 */
#include "desktop/session/data/remote/remote_source.h"

#include <utility>

#include "base/blocking.h"
#include "base/race.h"

namespace desktop::session::data {

namespace {

bool is_file_list(const std::string& mime_type) {
  return mime_type == "text/uri-list" || mime_type == "x-special/gnome-copied-files";
}

}  // namespace

RemoteSource::RemoteSource(OfferSource source, std::vector<std::string> mime_types,
                           std::map<std::string, base::Bytes> items,
                           std::shared_ptr<virtualdesktop::transport::Connection> connection, DataLease lease,
                           FormatBudget budget)
    : source_(std::move(source)),
      mime_types_(std::move(mime_types)),
      items_(std::move(items)),
      connection_(std::move(connection)),
      lease_(std::move(lease)),
      budget_(std::move(budget)) {
  // A type listed twice gets one cell, as try_emplace keeps the first.
  for (const auto& t : mime_types_) cells_.try_emplace(t, std::make_shared<Cell>());
}

std::shared_ptr<RemoteSource> RemoteSource::for_clipboard(const dtv1::ClipboardFormatList& list,
                                                          std::shared_ptr<virtualdesktop::transport::Connection> connection,
                                                          DataLease lease, FormatBudget budget) {
  dtv1::ClipboardSource source;
  source.selection = list.selection;
  source.sequence = list.sequence;
  std::map<std::string, base::Bytes> items;
  // Items whose type is missing from list.mime_types are kept but never read, because read() looks
  // for the type's cell first.
  for (const auto& item : list.items) items.insert_or_assign(item.mime_type, item.data);  // a later item wins
  return std::shared_ptr<RemoteSource>(new RemoteSource(source, list.mime_types, std::move(items),
                                                        std::move(connection), std::move(lease), std::move(budget)));
}

std::shared_ptr<RemoteSource> RemoteSource::for_drag(std::string drag_id, const std::vector<std::string>& mime_types,
                                                     std::shared_ptr<virtualdesktop::transport::Connection> connection,
                                                     DataLease lease, FormatBudget budget) {
  return std::shared_ptr<RemoteSource>(new RemoteSource(std::move(drag_id), mime_types, {}, std::move(connection),
                                                        std::move(lease), std::move(budget)));
}

const char* RemoteSource::ended_text() const {
  // A drag's source holds its id as a string; a copy's holds a ClipboardSource.
  return std::holds_alternative<std::string>(source_) ? "the drag ended" : "the copy was superseded";
}

base::Task<FormatRead> RemoteSource::read(std::string mime_type) {
  auto cell = cells_.find(mime_type);
  if (cell == cells_.end()) co_return base::make_unexpected(new_status(Code::not_found, "format not offered"));
  // File lists are refused even when announced, before a cell is locked or the session asked.
  if (is_file_list(mime_type)) {
    co_return base::make_unexpected(
        new_status(Code::failed_precondition, "files are read through their file transfer offer"));
  }
  const DataLease lease = lease_;
  // The lease is looked at first, so a read that completes together with the
  // end still reports the end.
  auto raced = co_await base::race(base::RaceStart::in_order, lease.cancelled(), read_cell(cell->second, mime_type));
  std::optional<FormatRead> kept;
  // Index 1 means that the read finished first. The lease is checked once more while the result is
  // taken, as it may have ended since; `kept` stays empty then and the end is reported.
  if (raced.index() == 1) kept = lease.keep_if_active([&] { return std::move(std::get<1>(raced)); });
  if (!kept) co_return base::make_unexpected(new_status(Code::aborted, ended_text()));
  co_return std::move(*kept);
}

base::Task<FormatRead> RemoteSource::read_cell(std::shared_ptr<Cell> cell, std::string mime_type) {
  // Held until this read returns, across the fetch. A second reader of the same type waits here
  // and then finds the store filled, while other types have cells of their own and go on.
  auto turn = co_await cell->init.lock();
  if (cell->store) co_return cell->store;
  FormatRead got;
  if (auto item = items_.find(mime_type); item != items_.end()) {
    // Bytes that came with the announcement are stored on a blocking thread, without a request to
    // the session.
    auto stored = co_await base::spawn_blocking([bytes = item->second] { return StoredFormat::from_bytes(bytes); });
    if (!stored) co_return base::make_unexpected(new_status(Code::internal, "the format could not be stored"));
    got = std::move(*stored);
  } else {
    got = co_await fetch_transfer_data(connection_, source_, mime_type, budget_);
  }
  if (got) cell->store = *got;  // a failure leaves the slot empty for the next read
  co_return got;
}

}  // namespace desktop::session::data
