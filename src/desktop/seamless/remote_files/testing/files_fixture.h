#pragma once

// Test-only: a session's drag of files as the local side gets it (its
// offer registered with the session's download table, its manifest read),
// against the file-offering agent, and reads through a mounted tree driven
// from the test's runtime.

#include <memory>
#include <string>

#include "base/oneshot.h"
#include "desktop/session/data/remote/files/remote_file_paste.h"
#include "desktop/session/data/remote/files/remote_file_source.h"
#include "desktop/session/data/serve/serve_data.h"
#include "desktop/session/filetransfer/download/manifest_reader.h"
#include "desktop/session/filetransfer/download/testing/download_fixture.h"
#include "desktop/session/seamless/neighbours/neighbours.h"
#include "platform/fuse/file_mount.h"

namespace desktop::seamless::testing {

namespace dl = desktop::session::filetransfer::download;
namespace rf = desktop::session::data::remote_files;

struct FilesFixture : dl::testing::DownloadFixture {
  std::shared_ptr<dl::RemoteOffer> offer;
  std::shared_ptr<rf::CopySource> drag = std::make_shared<rf::CopySource>(rf::CopySource{"drag-1", {}});

  // Starts the session's side once the agent's entries are added.
  desktop::session::SessionOfferFiles open() {
    start();
    offer = register_remote_offer(false);
    auto manifest = run(dl::fetch_manifest_and_report(offer));
    EXPECT_TRUE(manifest);
    return desktop::session::SessionOfferFiles{*manifest, rf::RemoteFileSource::for_offer(nullptr, drag, offer),
                                               offer->lease()};
  }

  // A copy's files, pasted as a session's clipboard answers: every paste
  // asks for an offer of its own, which the agent makes of the same files.
  std::shared_ptr<rf::CopySource> copy = std::make_shared<rf::CopySource>();
  std::shared_ptr<desktop::session::data::ClipboardOfferSlot> slot;
  desktop::session::SessionOfferFiles open_copy() {
    namespace data = desktop::session::data;
    slot = std::make_shared<data::ClipboardOfferSlot>();
    other_channels = [this](virtualdesktop::transport::IncomingChannel channel, const base::Executor& ex) {
      base::spawn_detached(ex, data::serve_data_request(std::move(channel), data::ServedOffers{slot, nullptr}));
    };
    start();
    offer = register_remote_offer();
    auto copied = virtualdesktop::filetransfer::FileManifest::build(agent.offer(), agent.entries(),
                                                                   virtualdesktop::filetransfer::kNoEntryLimit);
    EXPECT_TRUE(copied);
    EXPECT_TRUE(dl::bind_copied_manifest(*offer, *copied, nullptr));
    slot->current = data::OfferedClipboard{1, {"text/uri-list"}, nullptr, data::DataLease(), true,
                                           std::make_shared<testing_agent::CopiedAgentFiles>(
                                               std::make_shared<testing_agent::FileOfferAgent>(agent))};
    desktop::session::dtv1::ClipboardSource clipboard;
    clipboard.selection = desktop::session::dtv1::ClipboardSelection::Clipboard;
    clipboard.sequence = 1;
    auto paste = rf::RemoteFilePaste::create(pair.rt.executor(), copy, nullptr, *copied, offer,
                                             rf::PasteOrigin{pair.client, clipboard, table});
    return desktop::session::SessionOfferFiles{*copied, rf::RemoteFileSource::for_paste(nullptr, copy, paste),
                                               copy->lease};
  }

  // A read through an open handle of `tree`, as the kernel asks it: its
  // answer, or nothing once the reply was dropped.
  static base::ReplyReceiver<base::Result<std::string, int>> start_read(platform::fuse::MountedTree& tree,
                                                                        std::uint64_t handle, std::uint64_t offset,
                                                                        std::size_t size) {
    auto [tx, rx] = base::reply_channel<base::Result<std::string, int>>();
    auto sender = std::make_shared<base::ReplySender<base::Result<std::string, int>>>(std::move(tx));
    tree.read(handle, offset, size, [sender](base::Result<std::span<const std::uint8_t>, int> got) {
      if (got) {
        sender->send(std::string(reinterpret_cast<const char*>(got->data()), got->size()));
      } else {
        sender->send(base::make_unexpected(got.error()));
      }
    });
    return std::move(rx);
  }
  static base::Task<base::Result<std::string, int>> answer_of(base::ReplyReceiver<base::Result<std::string, int>> rx) {
    auto answer = co_await rx.recv();
    if (!answer) co_return base::make_unexpected(ETIMEDOUT);
    co_return std::move(*answer);
  }

  // The same with the session's side in virtual time: a slow transfer takes
  // no real time.
  base::Result<std::string, int> read_in_virtual_time(platform::fuse::MountedTree& tree, std::uint64_t handle,
                                                      std::uint64_t offset, std::size_t size) {
    return pair.run(answer_of(start_read(tree, handle, offset, size)));
  }

  // One read in real time.
  base::Result<std::string, int> read(platform::fuse::MountedTree& tree, std::uint64_t handle, std::uint64_t offset,
                                      std::size_t size) {
    // In real time: no deadline of the session's side may pass while the
    // read's file work waits for a thread of a loaded machine.
    auto got = pair.rt.run(answer_of(start_read(tree, handle, offset, size)), base::testing::TestRuntime::Time::frozen,
                           std::chrono::seconds(60));
    if (!got) return base::make_unexpected(ETIMEDOUT);
    return std::move(*got);
  }

  // The whole file, read as `cat` reads it.
  base::Result<std::string, int> read_file(platform::fuse::MountedTree& tree, std::uint64_t node) {
    auto handle = tree.open(node);
    if (!handle) return base::make_unexpected(handle.error());
    std::string out;
    for (;;) {
      auto got = read(tree, *handle, out.size(), 131072);
      if (!got || got->empty()) {
        tree.release(*handle);
        if (!got) return got;
        return out;
      }
      out += *got;
    }
  }

  void wait_for_result() {
    for (int i = 0; i < 50 && agent.seen().results.empty() && agent.seen().cancels.empty(); ++i) settle();
  }
};

}  // namespace desktop::seamless::testing
