#pragma once

// A session's offered files as local files, for a program that asks a drag
// or a copy for "text/uri-list", "x-special/gnome-copied-files" or
// XdndDirectSave0: the manifest is walked under POSIX name rules, the files
// are created in a folder of our own (a fresh 0700 folder per offer) or in
// the folder an XdndDirectSave0 target names, never over anything that
// exists and never through a link, and filled by the file downloads. The
// request is answered once every file is complete and verified, or refused
// after 20 seconds while the downloads go on.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.h"
#include "base/result.h"
#include "desktop/seamless/native_formats/native_error.h"
#include "desktop/session/data/status.h"
#include "marquen/norla/filetransfer/v1/filetransfer.pb.h"

namespace desktop::seamless {

namespace fv1 = ::marquen::norla::filetransfer::v1;

inline constexpr auto kRemoteFilesAnswerLimit = std::chrono::seconds(20);

struct PlannedEntry {
  std::string file_id;
  std::string path;  // relative, '/'-separated
  bool directory = false;
  std::uint64_t size = 0;
};

struct RemoteFilePlan {
  std::vector<PlannedEntry> entries;  // manifest order: parents before children
  std::vector<std::size_t> top_level;  // indexes of the entries without a parent
};

// Walks a verified manifest once more with the rules of local file names:
// unique ids, names of 1 to 255 bytes other than "." and ".." without '/'
// or NUL, parents that are earlier directories, unique paths below the path
// limit, directories of size 0, and file sizes that add up to `total`.
base::Result<RemoteFilePlan, native_formats::NativeError> plan_remote_files(const std::vector<fv1::FileEntry>& entries,
                                                                            std::uint64_t total);

// Where a download puts its bytes.
class DownloadSink {
 public:
  virtual ~DownloadSink() = default;
  virtual base::Result<void, std::string> write(std::span<const std::uint8_t> bytes) = 0;
};

// The file downloads of a session's offer (built elsewhere).
class FileDownloads {
 public:
  virtual ~FileDownloads() = default;
  // Streams the content of `file_id` into `sink`; done once it is complete.
  virtual base::Task<base::Result<void, desktop::session::data::Status>> download(std::string file_id,
                                                                                 DownloadSink& sink) = 0;
};

// A folder we write into, opened without following links.
class Destination {
 public:
  // A new 0700 folder below `cache_root` (made 0700 when missing).
  static base::Result<Destination, std::string> fresh_cache_folder(const std::string& cache_root);
  // An existing folder, every component opened without following a link.
  static base::Result<Destination, std::string> existing_folder(const std::string& path);

  Destination(Destination&& o) noexcept;
  Destination& operator=(Destination&&) = delete;
  ~Destination();
  const std::string& path() const { return path_; }
  int fd() const { return fd_; }

 private:
  Destination(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_ = -1;
};

// The folder an XdndDirectSave0 target named by the file URI it wrote into
// the property: decoded, on this machine, opened without following links.
// Only the folder is taken: the files keep the names of the offer.
base::Result<Destination, std::string> direct_save_folder(std::string_view uri, std::string_view local_host);

// Creates the plan's folders and files in `destination` and downloads every
// file; gives the absolute paths of the top-level entries. Blocking file
// work goes to the blocking pool.
base::Task<base::Result<std::vector<std::string>, desktop::session::data::Status>> fetch_remote_files(
    RemoteFilePlan plan, std::shared_ptr<Destination> destination, std::shared_ptr<FileDownloads> downloads);

// The answer to a local request: the paths once `fetch` ended, or a refusal
// after `limit`. A refused fetch keeps running on `runtime`.
base::Task<base::Result<std::vector<std::string>, desktop::session::data::Status>> answer_remote_files(
    const base::Executor& runtime,
    base::Task<base::Result<std::vector<std::string>, desktop::session::data::Status>> fetch,
    std::chrono::steady_clock::duration limit = kRemoteFilesAnswerLimit);

}  // namespace desktop::seamless
