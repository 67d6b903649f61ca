/*
 * Turns an offer from the session into a source of files that local programs can read, for a
 * clipboard copy or for a drag. Both ways begin by registering the offer with the download table
 * and reading its manifest, and stop at the first error. A copy then gets a paste record that can
 * ask for further offers over the connection, while a drag hands its one registered offer straight
 * to the source. The lease returned with the result says how long the files last.
 */
#include "desktop/session/data/remote/files/offered_files.h"

#include <utility>

#include "base/race.h"
#include "desktop/session/data/remote/files/remote_file_source.h"
#include "desktop/session/filetransfer/download/download_table.h"
#include "desktop/session/filetransfer/download/manifest_reader.h"

namespace desktop::session::data::remote_files {

namespace {

using Opened = base::Result<SessionOfferFiles, Status>;
using Registered = base::Result<std::pair<std::shared_ptr<dl::RemoteOffer>, dl::FileManifest>, Status>;

// A copy's own offer is read for its manifest only: each paste asks for
// an offer of its own, and that one is the transfer the user sees.
base::Task<Registered> register_and_read(const std::shared_ptr<dl::DownloadTable>& downloads,
                                         const fv1::FileTransferOffer& offer, bool clipboard) {
  if (!downloads) co_return base::make_unexpected(new_status(Code::unavailable, dl::kConnectionEnded));
  // A copy passes true, false, false after the offer and a drag false, false, true: the last flag
  // is the opposite of the first.
  auto registered = downloads->register_remote_offer(offer, clipboard, false, !clipboard);
  if (!registered) co_return base::make_unexpected(std::move(registered.error()));
  auto manifest = co_await dl::fetch_manifest_and_report(*registered);
  if (!manifest) co_return base::make_unexpected(std::move(manifest.error()));
  co_return std::make_pair(std::move(*registered), std::move(*manifest));
}

}  // namespace

base::Task<Opened> open_copied_files(base::Executor runtime, std::shared_ptr<dl::DownloadTable> downloads,
                                     fv1::FileTransferOffer offer, std::shared_ptr<DataSource> formats,
                                     dtv1::ClipboardSource clipboard, DataLease copy,
                                     std::shared_ptr<virtualdesktop::transport::Connection> connection) {
  // A newer copy ends this one's lease: its files are not read on.
  auto raced = co_await base::race(base::RaceStart::in_order, copy.cancelled(), register_and_read(downloads, offer, true));
  if (raced.index() == 0) co_return base::make_unexpected(new_status(Code::aborted, "the file reference was superseded"));
  auto opened = std::get<1>(std::move(raced));
  if (!opened) co_return base::make_unexpected(std::move(opened.error()));
  auto& [copied_offer, manifest] = *opened;
  // The read winning the race does not prove that the copy is still current, and the offer's own
  // lease was not in the race, so both are checked before a source is built on them.
  if (!copy.is_active() || !copied_offer->lease().is_active()) {
    co_return base::make_unexpected(new_status(Code::cancelled, "the file reference ended"));
  }
  auto source = std::make_shared<const CopySource>(CopySource{std::nullopt, copy});
  // The copy's offer goes in with its manifest because its transfer id is the first one a paste
  // may not repeat.
  auto paste = RemoteFilePaste::create(std::move(runtime), source, formats, manifest, copied_offer,
                                       PasteOrigin{std::move(connection), clipboard, downloads});
  co_return SessionOfferFiles{manifest, RemoteFileSource::for_paste(std::move(formats), source, std::move(paste)),
                              std::move(copy)};
}

base::Task<Opened> open_dragged_files(std::shared_ptr<dl::DownloadTable> downloads, fv1::FileTransferOffer offer,
                                      std::shared_ptr<DataSource> formats, std::string drag_id) {
  auto opened = co_await register_and_read(downloads, offer, false);
  if (!opened) co_return base::make_unexpected(std::move(opened.error()));
  auto& [remote, manifest] = *opened;
  // Not the drag's own lease, which its finish ends: the target reads the
  // dropped files after that.
  DataLease lasts = remote->lease();
  // `lasts` was taken while `remote` still pointed to the offer, since the next statement moves
  // `remote` away.
  auto source = std::make_shared<const CopySource>(CopySource{std::move(drag_id), lasts});
  co_return SessionOfferFiles{manifest, RemoteFileSource::for_offer(std::move(formats), source, std::move(remote)),
                              std::move(lasts)};
}

}  // namespace desktop::session::data::remote_files
