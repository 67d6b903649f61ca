// A peer's file names on their way to local paths. Every name, whatever its
// bytes, becomes one component that names neither this folder nor its
// parent, holds no separator, NUL or other character a local program cannot
// take, and fits a file system's 255 bytes; so do its numbered forms. A
// manifest made of such names lays out as a tree whose names are unique in
// each folder and whose paths are the names joined, and the folder writer
// puts every entry of it below its folder, nowhere else.
//
// Input: records of a kind byte, a parent byte (an earlier entry, or the
// top), a name length byte and the name's bytes.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/testing/fuzz_input.h"
#include "desktop/seamless/remote_files/folder_writer.h"
#include "desktop/seamless/remote_files/local_names.h"
#include "desktop/seamless/remote_files/pasted_tree.h"
#include "virtualdesktop/filetransfer/manifest.h"

namespace {

using namespace desktop::seamless;
namespace vft = virtualdesktop::filetransfer;

using base::testing::FuzzInput;
using base::testing::fuzz_require;

bool is_device_name(std::string_view name) {
  std::string base(name.substr(0, name.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (char& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (std::string_view f : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (base == f) return true;
  }
  return base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) &&
         std::isdigit(static_cast<unsigned char>(base[3]));
}

// What every local name must be, on every file system the client runs on.
void require_safe(std::string_view name) {
  fuzz_require(!name.empty() && name.size() <= 255);
  fuzz_require(name != "." && name != "..");
  for (unsigned char c : name) {
    fuzz_require(c >= 0x20 && c != 0x7f);
    fuzz_require(std::string_view("/\\:*?\"<>|").find(static_cast<char>(c)) == std::string_view::npos);
  }
  fuzz_require(name.back() != '.' && name.back() != ' ');
  fuzz_require(!is_device_name(name));
}

// A private folder for the writer's folders, made once and removed at exit
// (its path outlives every static).
const std::string& scratch() {
  static const std::string* root = [] {
    std::string t = (std::filesystem::temp_directory_path() / "remote-files-fuzz-XXXXXX").string();
    fuzz_require(::mkdtemp(t.data()) != nullptr);
    auto* kept = new std::string(std::move(t));
    std::atexit([] { std::filesystem::remove_all(scratch()); });
    return kept;
  }();
  return *root;
}

// The path exists below `folder` as what the entry is, reached without links.
void require_inside(const std::string& folder, const std::string& path, bool directory) {
  fuzz_require(!path.empty() && path.front() != '/');
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  fuzz_require(fd >= 0);
  std::size_t at = 0;
  for (;;) {
    const auto end = path.find('/', at);
    const std::string part = path.substr(at, end == std::string::npos ? std::string::npos : end - at);
    require_safe(part);
    struct stat st {};
    fuzz_require(::fstatat(fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0);
    if (end == std::string::npos) {
      fuzz_require(directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode));
      break;
    }
    fuzz_require(S_ISDIR(st.st_mode));
    const int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    fd = next;
    fuzz_require(fd >= 0);
    at = end + 1;
  }
  ::close(fd);
}

void check_names(const std::string& peer_name) {
  const std::string local = safe_local_name(peer_name);
  require_safe(local);
  // A numbered form may equal the name (a long name that ends in its own
  // number); the callers then take the next number.
  for (int k : {2, 10, kMaxNameNumber}) require_safe(numbered_name(local, k));
}

void check_tree(const vft::FileManifest& manifest) {
  auto tree = PastedTree::of(manifest);
  if (!tree) return;
  const auto& nodes = tree->nodes();
  const auto entries = manifest.entries();
  fuzz_require(nodes.size() == entries.size() + 1);
  std::size_t files = 0;
  for (std::size_t i = 1; i < nodes.size(); ++i) {
    const auto& node = nodes[i];
    require_safe(node.name);
    fuzz_require(node.parent < i && nodes[node.parent].directory);
    fuzz_require(tree->child(node.parent, node.name) == i);
    const std::string path = tree->path(i);
    fuzz_require(path.size() < PATH_MAX / 2);
    const std::string parent = tree->path(node.parent);
    fuzz_require(path == (parent.empty() ? node.name : parent + "/" + node.name));
    files += node.directory ? 0 : 1;
  }
  fuzz_require(files == tree->regular_files());
  for (const auto& node : nodes) {
    std::set<std::string> names;
    for (std::size_t c : node.children) fuzz_require(names.insert(nodes[c].name).second);
  }
}

void check_writer(const std::vector<fv1::FileEntry>& entries) {
  auto writer = FolderWriter::fresh_below(scratch());
  fuzz_require(writer.has_value());
  const std::string folder = writer->path();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (e.type == fv1::FileEntryType::Directory) {
      auto path = writer->add_directory(e);
      if (path) require_inside(folder, *path, true);
      continue;
    }
    auto file = writer->begin_file(e);
    if (!file) continue;
    const std::uint8_t byte = static_cast<std::uint8_t>(i);
    fuzz_require(file->write(std::span(&byte, 1)).has_value());
    auto path = writer->name_file(std::move(*file));
    if (path) require_inside(folder, *path, false);
  }
  // Nothing but the writer's own folder appeared beside it.
  const auto beside = std::distance(std::filesystem::directory_iterator(scratch()), {});
  fuzz_require(beside == 1);
  std::filesystem::remove_all(folder);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  std::vector<fv1::FileEntry> entries;
  while (!in.done() && entries.size() < 64) {
    const std::uint8_t kind = in.byte();
    const std::uint8_t parent = in.byte();
    std::string name = in.text(in.byte());
    // A high kind bit makes the name long: a run of its last byte beyond
    // what one length byte says, so names past 255 bytes are reached too.
    if (kind & 0x80 && !name.empty()) name.append(static_cast<std::size_t>(kind & 0x3f) * 8, name.back());
    check_names(name);
    fv1::FileEntry e;
    e.file_id = "e" + std::to_string(entries.size());
    e.parent_id = parent == 0 || parent > entries.size() ? "" : entries[parent - 1].file_id;
    e.name = std::move(name);
    e.type = kind & 0x40 ? fv1::FileEntryType::Directory : fv1::FileEntryType::File;
    e.size_bytes = e.type == fv1::FileEntryType::File ? kind & 0x0f : 0;
    entries.push_back(std::move(e));
  }
  if (entries.empty()) return 0;
  fv1::FileTransferOffer offer;
  offer.transfer_id = "fuzz";
  offer.entry_count = entries.size();
  for (const auto& e : entries) offer.total_size_bytes += e.size_bytes;
  auto manifest = vft::FileManifest::build(std::move(offer), entries, vft::kNoEntryLimit);
  if (!manifest) return 0;
  check_tree(*manifest);
  check_writer(entries);
  return 0;
}
