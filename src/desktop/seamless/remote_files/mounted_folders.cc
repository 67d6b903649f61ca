#include "desktop/seamless/remote_files/mounted_folders.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "base/blocking.h"
#include "base/race.h"
#include "base/task.h"

namespace desktop::seamless {

namespace {

namespace data = desktop::session::data;
namespace fuse = platform::fuse;

constexpr std::uint64_t kPiece = 65536;
// A healthy transfer brings bytes well within the session's own limit (30
// seconds for each message): a read that waits this long without a byte
// of its file arriving is stalled.
constexpr auto kStallWait = std::chrono::seconds(60);
// A program that opens a folder's files one after another (a copy of the
// folder) finds the next small ones downloaded already: while it opens
// files, up to this many of the files just after the last one it opened are
// fetched ahead, within this many entries of it, each no larger than this.
// A program that stops opening files stops the fetching.
constexpr std::size_t kFetchAheadFiles = 4;
constexpr std::size_t kFetchAheadWindow = 32;
constexpr std::uint64_t kFetchAheadBytes = 64 << 10;
// Buffers kept for reads answered on the blocking pool: as many as such
// reads usually run at once.
constexpr std::size_t kSpareBuffers = 4;

// How a failed read shows to the reading program.
int errno_of(const data::Status& status) {
  switch (status.code) {
    case static_cast<std::int32_t>(data::Code::cancelled):
      return ECANCELED;
    case 7:   // permission denied
    case 16:  // unauthenticated
      return EACCES;
    default:
      return EIO;
  }
}

}  // namespace

void MountedFolders::set_mount(std::weak_ptr<fuse::FileMount> mount) {
  std::lock_guard lock(mu_);
  mount_ = std::move(mount);
}

std::string MountedFolders::add(std::shared_ptr<const PastedTree> tree, std::shared_ptr<data::DataSource> source,
                                std::function<void()> settled) {
  auto folder = std::make_shared<Folder>();
  folder->whole.assign(tree->nodes().size(), false);
  folder->tree = std::move(tree);
  folder->source = std::move(source);
  folder->on_settled = std::move(settled);
  std::lock_guard lock(mu_);
  folder->name = std::to_string(next_folder_++);
  folder->base = next_node_;
  next_node_ += folder->tree->nodes().size();
  by_base_.emplace(folder->base, folder);
  by_name_.emplace(folder->name, folder);
  return folder->name;
}

void MountedFolders::remove(const std::string& name) {
  std::shared_ptr<Folder> folder;
  {
    std::lock_guard lock(mu_);
    auto it = by_name_.find(name);
    if (it == by_name_.end()) return;
    folder = it->second;
    by_name_.erase(it);
    by_base_.erase(folder->base);
    // Under the lock: the mount ends once it is unset, on the road's own end.
    if (auto mount = mount_.lock()) mount->forget_entry(fuse::kRootNode, name);
  }
  folder->present.cancel();
  answer_removed(*folder);
}

bool MountedFolders::touched(const std::string& name) const {
  std::shared_ptr<Folder> folder;
  {
    std::lock_guard lock(mu_);
    auto it = by_name_.find(name);
    if (it == by_name_.end()) return false;
    folder = it->second;
  }
  std::lock_guard lock(folder->mu);
  return folder->touched;
}

void MountedFolders::remove_all() {
  std::vector<std::string> names;
  {
    std::lock_guard lock(mu_);
    for (const auto& [name, folder] : by_name_) names.push_back(name);
  }
  for (const auto& name : names) remove(name);
}

std::optional<std::pair<std::shared_ptr<MountedFolders::Folder>, std::size_t>> MountedFolders::find(
    std::uint64_t node) const {
  auto it = by_base_.upper_bound(node);
  if (it == by_base_.begin()) return std::nullopt;
  --it;
  const auto& folder = it->second;
  const std::uint64_t index = node - folder->base;
  if (index >= folder->tree->nodes().size()) return std::nullopt;
  return std::make_pair(folder, static_cast<std::size_t>(index));
}

fuse::NodeInfo MountedFolders::info_of(const Folder& folder, std::size_t index) const {
  const auto& n = folder.tree->node(index);
  return fuse::NodeInfo{folder.base + index, n.directory ? fuse::NodeKind::directory : fuse::NodeKind::file, n.size};
}

std::optional<fuse::NodeInfo> MountedFolders::lookup(std::uint64_t parent, std::string_view name) {
  std::lock_guard lock(mu_);
  if (parent == fuse::kRootNode) {
    auto it = by_name_.find(std::string(name));
    if (it == by_name_.end()) return std::nullopt;
    return info_of(*it->second, 0);
  }
  auto at = find(parent);
  if (!at) return std::nullopt;
  auto child = at->first->tree->child(at->second, name);
  if (!child) return std::nullopt;
  return info_of(*at->first, *child);
}

std::optional<fuse::NodeInfo> MountedFolders::attributes(std::uint64_t node) {
  if (node == fuse::kRootNode) return fuse::NodeInfo{fuse::kRootNode, fuse::NodeKind::directory, 0};
  std::lock_guard lock(mu_);
  auto at = find(node);
  if (!at) return std::nullopt;
  return info_of(*at->first, at->second);
}

std::optional<std::vector<fuse::DirectoryEntry>> MountedFolders::list(std::uint64_t node) {
  std::vector<fuse::DirectoryEntry> out;
  std::lock_guard lock(mu_);
  if (node == fuse::kRootNode) {
    for (const auto& [name, folder] : by_name_) out.push_back({name, info_of(*folder, 0)});
    return out;
  }
  auto at = find(node);
  if (!at) return std::nullopt;
  const auto& n = at->first->tree->node(at->second);
  if (!n.directory) return std::nullopt;
  for (std::size_t child : n.children) out.push_back({at->first->tree->node(child).name, info_of(*at->first, child)});
  return out;
}

base::Result<std::uint64_t, int> MountedFolders::open(std::uint64_t node) {
  std::shared_ptr<Folder> folder;
  std::size_t index = 0;
  {
    std::lock_guard lock(mu_);
    auto at = find(node);
    if (!at) return base::make_unexpected(ENOENT);
    std::tie(folder, index) = *at;
  }
  const auto& n = folder->tree->node(index);
  if (n.directory) return base::make_unexpected(EISDIR);
  auto reader = folder->source->open_file(n.file_id);
  if (!reader) return base::make_unexpected(errno_of(reader.error()));
  {
    std::lock_guard lock(folder->mu);
    folder->touched = true;
    ++folder->open_files;
    folder->opened_up_to = std::max(folder->opened_up_to, index);
  }
  fetch_ahead(runtime_, folder);
  std::lock_guard lock(mu_);
  const std::uint64_t handle = next_handle_++;
  opens_.emplace(handle, Open{std::move(folder), index, std::move(*reader)});
  return handle;
}

bool MountedFolders::final_bytes(std::uint64_t handle) {
  std::shared_ptr<data::PastedFileReader> reader;
  {
    std::lock_guard lock(mu_);
    auto it = opens_.find(handle);
    if (it == opens_.end()) return false;
    reader = it->second.reader;
  }
  return reader->verified();
}

void MountedFolders::fetch_ahead(const base::Executor& runtime, const std::shared_ptr<Folder>& folder) {
  std::vector<std::pair<std::shared_ptr<data::PastedFileReader>, std::uint64_t>> started;
  {
    std::lock_guard lock(folder->mu);
    const auto& nodes = folder->tree->nodes();
    const std::size_t window_end = std::min(nodes.size(), folder->opened_up_to + 1 + kFetchAheadWindow);
    folder->fetch_from = std::max(folder->fetch_from, folder->opened_up_to + 1);
    while (folder->fetching < kFetchAheadFiles && folder->fetch_from < window_end) {
      const std::size_t i = folder->fetch_from++;
      const auto& n = nodes[i];
      if (n.directory || n.size == 0 || n.size > kFetchAheadBytes) continue;
      auto reader = folder->source->open_file(n.file_id);
      if (!reader) continue;
      ++folder->fetching;
      started.emplace_back(std::move(*reader), n.size);
    }
  }
  for (auto& [reader, size] : started) {
    base::spawn_detached(runtime, [](base::Executor runtime, std::weak_ptr<Folder> weak,
                                     std::shared_ptr<data::PastedFileReader> reader, std::uint64_t size) -> base::Task<void> {
      co_await reader->ready(0, size);
      auto folder = weak.lock();
      if (!folder) co_return;
      {
        std::lock_guard lock(folder->mu);
        --folder->fetching;
      }
      if (folder->present.is_active()) fetch_ahead(runtime, folder);
    }(runtime, folder, std::move(reader), size));
  }
}

void MountedFolders::release(std::uint64_t handle) {
  std::optional<Open> gone;
  {
    std::lock_guard lock(mu_);
    auto it = opens_.find(handle);
    if (it == opens_.end()) return;
    gone.emplace(std::move(it->second));
    opens_.erase(it);
  }
  bool settled = false;
  {
    std::lock_guard lock(gone->folder->mu);
    --gone->folder->open_files;
    settled = settles(*gone->folder);
  }
  if (settled) gone->folder->on_settled();
}

bool MountedFolders::settles(Folder& folder) {
  if (!folder.answered || folder.open_files > 0 || !folder.on_settled) return false;
  return !std::exchange(folder.settled, true);
}

void MountedFolders::read(std::uint64_t handle, std::uint64_t offset, std::size_t size, fuse::ReadReply reply) {
  std::optional<Open> open;
  {
    std::lock_guard lock(mu_);
    auto it = opens_.find(handle);
    if (it != opens_.end()) open = it->second;
  }
  if (!open) return reply(base::make_unexpected(EBADF));
  // A folder taken off fails at once, whatever the kernel still has open.
  if (!open->folder->present.is_active()) return reply(base::make_unexpected(EIO));
  // Bytes that are there already are read from the local file and answered
  // here on the mount's thread (no peer is waited for); a read that must wait
  // for them goes to the runtime.
  if (serve_ready(*open, offset, size, reply)) return;
  base::spawn_detached(runtime_, serve_read(std::move(*open), spares_, offset, size, std::move(reply)));
}

bool MountedFolders::serve_ready(const Open& open, std::uint64_t offset, std::size_t size, fuse::ReadReply& reply) {
  // Storage the mount's thread keeps: the reply copies it out before the
  // next read comes.
  return serve_ready_into(open, offset, size, read_buffer_, reply);
}

bool MountedFolders::serve_ready_into(const Open& open, std::uint64_t offset, std::size_t size,
                                      std::vector<std::uint8_t>& buffer, fuse::ReadReply& reply) {
  // At or past the declared end, the source must show it has nothing more.
  const std::uint64_t file_size = open.folder->tree->node(open.index).size;
  const bool past_end = offset >= file_size;
  const std::uint64_t from = past_end ? file_size : offset;
  const std::uint64_t end = past_end ? file_size + 1 : offset + std::min<std::uint64_t>(size, file_size - offset);
  // Its size is bounded by the kernel's largest read request.
  const auto wanted = static_cast<std::size_t>(end - from);
  if (buffer.size() < wanted) buffer.resize(wanted);
  // The last piece first: bytes arrive in order, so when it is there every
  // earlier one is, and a read that must wait reads nothing here.
  const std::uint64_t pieces = (end - from + kPiece - 1) / kPiece;
  std::size_t filled = 0;
  for (std::uint64_t n = 0; n < pieces; ++n) {
    // 0 is the last piece, then the others in order.
    const std::uint64_t i = n == 0 ? pieces - 1 : n - 1;
    const std::uint64_t at = from + i * kPiece;
    const auto want = static_cast<std::size_t>(std::min(end - at, kPiece));
    auto got = open.reader->read_ready(at, std::span(buffer).subspan(static_cast<std::size_t>(at - from), want));
    // Not there yet, or anything unexpected: the runtime's read waits for
    // the bytes, or reports what is wrong.
    if (!got || !*got || **got != (past_end ? 0 : want)) return false;
    filled += **got;
  }
  if (!open.folder->present.is_active()) return false;
  // The last bytes are there only once the whole file was verified.
  if (past_end || end == file_size) read_to_end(*open.folder, open.index);
  reply(std::span<const std::uint8_t>(buffer.data(), filled));
  return true;
}

std::vector<std::uint8_t> MountedFolders::SpareBuffers::take() {
  std::lock_guard lock(mu_);
  if (spare_.empty()) return {};
  auto buffer = std::move(spare_.back());
  spare_.pop_back();
  return buffer;
}

void MountedFolders::SpareBuffers::give(std::vector<std::uint8_t> buffer) {
  std::lock_guard lock(mu_);
  if (spare_.size() < kSpareBuffers) spare_.push_back(std::move(buffer));
}

base::Task<void> MountedFolders::serve_read(Open open, std::shared_ptr<SpareBuffers> spares, std::uint64_t offset,
                                            std::size_t size, fuse::ReadReply reply) {
  const std::uint64_t file_size = open.folder->tree->node(open.index).size;
  const data::DataLease present = open.folder->present;
  // Waits for `wait` while the file's bytes keep arriving; nothing when
  // nothing arrived for kStallWait, or the folder went.
  enum class Waited { done, stalled, gone };
  auto while_arriving = [&](auto wait) -> base::Task<Waited> {
    for (;;) {
      const std::uint64_t before = open.reader->arrived();
      auto raced = co_await base::race(base::RaceStart::in_order, present.cancelled(), base::timeout(kStallWait, wait()));
      if (raced.index() == 0) co_return Waited::gone;
      if (std::get<1>(raced)) co_return Waited::done;
      if (open.reader->arrived() == before) co_return Waited::stalled;
    }
  };
  if (offset < file_size) {
    const std::uint64_t length = std::min<std::uint64_t>(size, file_size - offset);
    auto waited = co_await while_arriving([&] { return open.reader->ready(offset, length); });
    if (waited == Waited::gone) co_return reply(base::make_unexpected(EIO));
    if (waited == Waited::stalled) co_return reply(base::make_unexpected(ETIMEDOUT));
    // The job owns what it uses: it may run on past this task.
    auto waiting = std::make_shared<fuse::ReadReply>(std::move(reply));
    const bool served = co_await base::spawn_blocking([open, spares, offset, size, waiting] {
      auto buffer = spares->take();
      const bool served = serve_ready_into(open, offset, size, buffer, *waiting);
      spares->give(std::move(buffer));
      return served;
    });
    if (served) co_return;
    reply = std::move(*waiting);
  }
  // What is left goes piece by piece through the source, which tells why
  // a read fails.
  auto piece = [&](std::uint64_t at, std::uint64_t n) -> base::Task<base::Result<base::Bytes, int>> {
    std::optional<base::Result<base::Bytes, data::Status>> got;
    auto waited = co_await while_arriving([&]() -> base::Task<void> { got.emplace(co_await open.reader->read_at(at, n)); });
    if (waited == Waited::gone) co_return base::make_unexpected(EIO);
    if (waited == Waited::stalled) co_return base::make_unexpected(ETIMEDOUT);
      if (!*got) co_return base::make_unexpected(errno_of(got->error()));
    co_return std::move(**got);
  };
  if (offset >= file_size) {
    // At or past the declared end: the source must have nothing more.
    auto more = co_await piece(file_size, 1);
    if (!more) co_return reply(base::make_unexpected(more.error()));
    if (!more->empty()) co_return reply(base::make_unexpected(EIO));
    read_to_end(*open.folder, open.index);
    co_return reply(std::span<const std::uint8_t>());
  }
  const std::uint64_t end = offset + std::min<std::uint64_t>(size, file_size - offset);
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(end - offset));
  for (std::uint64_t at = offset; at < end;) {
    auto got = co_await piece(at, std::min(end - at, kPiece));
    if (!got) co_return reply(base::make_unexpected(got.error()));
    // Fewer bytes than declared, or more than asked: not the offered file.
    if (got->empty() || got->size() > end - at) co_return reply(base::make_unexpected(EIO));
    out.insert(out.end(), got->begin(), got->end());
    at += got->size();
  }
  // The last bytes come only once the whole file was verified.
  if (end == file_size) read_to_end(*open.folder, open.index);
  reply(std::span<const std::uint8_t>(out));
}

void MountedFolders::read_to_end(Folder& folder, std::size_t index) {
  bool all = false;
  {
    std::lock_guard lock(folder.mu);
    if (folder.whole[index]) return;
    folder.whole[index] = true;
    all = ++folder.whole_files == folder.tree->regular_files() && !std::exchange(folder.answered, true);
  }
  // Read here: its file is open, so the folder settles once it is closed.
  if (all) folder.source->delivered(data::DeliveryOutcome::accepted);
}

void MountedFolders::answer_removed(Folder& folder) {
  std::vector<std::string> skipped;
  bool any = false;
  {
    std::lock_guard lock(folder.mu);
    if (std::exchange(folder.answered, true)) return;
    any = folder.whole_files > 0;
    for (std::size_t i = 1; i < folder.tree->nodes().size(); ++i) {
      const auto& n = folder.tree->node(i);
      if (!n.directory && !folder.whole[i]) skipped.push_back(n.file_id);
    }
  }
  // What was read whole was delivered; nothing read: the transfer is off.
  if (!any) return folder.source->delivered(data::DeliveryOutcome::cancelled);
  folder.source->delivered_files(data::DeliveryOutcome::accepted, std::move(skipped));
}

}  // namespace desktop::seamless
