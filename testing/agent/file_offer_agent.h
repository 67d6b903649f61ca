#pragma once

// Test-only: the offering side of a file download, as a session's agent
// plays it. It offers a set of entries (given one by one, or a local folder
// walked into a manifest), answers the client's manifest and file reads on
// content channels with the data and its SHA-256, confirms the client's
// choice on the control channel, and records what the client sent. Fault
// switches change the stream the way a faulty or hostile peer would.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/clock.h"
#include "base/notify.h"
#include "base/queue.h"
#include "base/result.h"
#include "desktop/session/data/serve/offered_data.h"
#include "marquen/norla/filetransfer/v1/filetransfer.pb.h"
#include "virtualdesktop/filetransfer/control_parts.h"
#include "virtualdesktop/filetransfer/manifest.h"
#include "virtualdesktop/transport/connection.h"

namespace testing_agent {

namespace pb = ::marquen::norla::filetransfer::v1;

class FileOfferAgent {
  struct State;

 public:
  struct Faults {
    std::size_t manifest_chunk = 262144;  // bytes per manifest data part
    // A wait before each manifest data part after the first; the manifest
    // stops after this many bytes (until the client ends the channel).
    std::chrono::milliseconds manifest_pause{0};
    std::optional<std::uint64_t> manifest_stall_after;
    std::size_t file_chunk = 65536;       // bytes per file data part
    // A wait before each file data part after the first: a slow link.
    std::chrono::milliseconds part_pause{0};
    // Of one file: a byte flipped in the stream (the digest stays the source's),
    // one byte more than declared, or a digest of the wrong length.
    std::map<std::string, std::uint64_t> flip_byte_at;
    std::map<std::string, bool> extra_byte;
    std::map<std::string, bool> short_digest;
    // Stops sending a file after this many bytes (until the client ends the channel).
    std::map<std::string, std::uint64_t> stall_after;
    // Holds a file after this many bytes until `release_held` is notified once.
    std::map<std::string, std::uint64_t> hold_after;
    base::Notifier release_held;
    bool never_confirm = false;
    std::optional<::google::rpc::Status> refuse_choice;
  };

  explicit FileOfferAgent(std::string transfer_id) : st_(std::make_shared<State>()) { st_->transfer_id = std::move(transfer_id); }

  void add_directory(std::string id, std::string parent, std::string name);
  void add_file(std::string id, std::string parent, std::string name, std::string bytes);
  // Deterministic pseudo-random content of `size` bytes, never held whole.
  void add_generated_file(std::string id, std::string parent, std::string name, std::uint64_t size,
                          std::uint32_t seed);
  // Every entry below `folder`, directories first, streamed from disk.
  base::Result<void, std::string> add_folder(const std::filesystem::path& folder);

  pb::FileTransferOffer offer() const;
  // The same entries offered once more under a new transfer id, as a session
  // answers every paste of a copy; every id given out is served.
  pb::FileTransferOffer offer_again();
  const std::vector<pb::FileEntry>& entries() const { return st_->entries; }
  // The manifest's bytes, as sent.
  base::Bytes manifest_bytes() const;
  Faults& faults() { return st_->faults; }

  // Serves every channel the client opens until `incoming` ends.
  base::Task<void> serve(base::Receiver<virtualdesktop::transport::IncomingChannel>& incoming);
  // Takes a content channel the client opened; hands any other type back.
  std::optional<virtualdesktop::transport::IncomingChannel> serve_content_channel(
      virtualdesktop::transport::IncomingChannel incoming, const base::Executor& executor);
  // Answers the client's choices and records its results on a control
  // channel taken elsewhere.
  base::Task<void> serve_control_channel(virtualdesktop::transport::Channel channel) {
    return serve_control(st_, std::move(channel));
  }

  // Whether `transfer_id` is one of the ids this agent gave out.
  bool offers(const std::string& transfer_id) const;

  // The answers to one control channel's messages about this agent's
  // offers, for a reader that shares the channel with other work: each
  // message part in, the answer to send (a response to a choice) out.
  class ControlAnswers {
   public:
    std::optional<pb::FileTransferMessage> take(pb::FileTransferMessage part, base::Clock::time_point now);

   private:
    friend class FileOfferAgent;
    explicit ControlAnswers(std::shared_ptr<State> st) : st_(std::move(st)) {}
    std::shared_ptr<State> st_;
    virtualdesktop::filetransfer::ControlPartJoiner joiner_;
  };
  ControlAnswers control_answers() const { return ControlAnswers(st_); }

  struct Seen {
    std::vector<pb::FileTransferRequest> requests;  // joined
    std::vector<pb::FileTransferResult> results;    // joined
    std::vector<std::string> cancels;
    std::size_t manifest_reads = 0;
    // How the client ended each manifest channel that carried a request.
    std::vector<virtualdesktop::transport::ErrorCode> manifest_ends;
    std::map<std::string, std::size_t> file_reads;
    // The transfer ids of the offers made by offer_again, in order.
    std::vector<std::string> offers_again;
  };
  Seen seen() const;

  // The bytes of a generated or given file, for checks.
  std::string content_of(const std::string& file_id) const;
  // Their SHA-256 in hex, as sha256sum prints it, without holding them.
  // Kept: later streams of the file send it without hashing again, as a
  // machine that knows its file's digest does.
  std::string sha256_hex(const std::string& file_id) const;

 private:
  struct Source {
    std::function<void(std::uint64_t offset, std::span<std::uint8_t> out)> fill;
  };
  struct State {
    std::string transfer_id;
    std::vector<pb::FileEntry> entries;
    std::map<std::string, Source> sources;
    Faults faults;
    mutable std::mutex mu;
    Seen seen;
    std::map<std::string, virtualdesktop::filetransfer::Sha256Digest> digests;  // by file id, under mu
  };
  static base::Task<void> serve_content(std::shared_ptr<State> st, virtualdesktop::transport::Channel channel);
  static base::Task<void> serve_control(std::shared_ptr<State> st, virtualdesktop::transport::Channel channel);
  static bool known(const State& st, const std::string& transfer_id);
  // The manifest under `transfer_id` when that is one of the ids given out.
  static base::Result<virtualdesktop::filetransfer::FileManifest, std::string> manifest_of(
      State& st, const std::string& transfer_id);

  std::shared_ptr<State> st_;
};

// The agent's copied files as a session's clipboard offers them: announced
// with the copy, then offered once more for every read of the files.
class CopiedAgentFiles final : public desktop::session::data::CopiedFiles {
 public:
  explicit CopiedAgentFiles(std::shared_ptr<FileOfferAgent> files) : files_(std::move(files)), announced_(files_->offer()) {}
  const pb::FileTransferOffer& announced() const override { return announced_; }
  base::Result<pb::FileTransferOffer, desktop::session::data::Status> offer_again(
      const desktop::session::data::DataLease& lease) override {
    if (!lease.is_active()) {
      return base::make_unexpected(desktop::session::data::new_status(desktop::session::data::Code::aborted, "the offer ended"));
    }
    return files_->offer_again();
  }
  void withdraw() override {}

 private:
  std::shared_ptr<FileOfferAgent> files_;
  pb::FileTransferOffer announced_;
};

}  // namespace testing_agent
