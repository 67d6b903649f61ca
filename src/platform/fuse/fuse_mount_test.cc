/*
 * Mounts a small in-memory tree through the kernel's FUSE device and checks it with ordinary
 * system calls. A call such as stat, open or read on the mount point goes to the kernel, comes
 * back to the SampleTree methods on the mount's side, and its reply becomes the caller's result.
 * The tree counts opens and releases under its mutex, so a test can tell whether handles come
 * back. The tests cover plain use, a mount whose process died, a read pending at unmount and an
 * open whose reply cannot be delivered.
 */
#include "platform/fuse/file_mount.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace platform::fuse {
namespace {

namespace fs = std::filesystem;

// A small tree: a.txt, d/ with big.bin, and two files whose reads are
// answered later from another thread: one with bytes, one with EIO.
class SampleTree : public MountedTree {
 public:
  SampleTree() {
    // At 300000 bytes the file does not fit the 65536-byte buffer of read_whole, so it takes
    // several reads. The pattern repeats every 23 bytes, which does not divide 65536: byte 65536
    // is 'a' + 9 = 'j', not 'a', so a piece served from the wrong offset shows up in the
    // comparison.
    big_.resize(300000);
    for (std::size_t i = 0; i < big_.size(); ++i) big_[i] = static_cast<char>('a' + i % 23);
  }
  // The threads must be joined before the members go: they read later_ through a pointer, and
  // destroying a joinable std::thread ends the program.
  ~SampleTree() override {
    for (auto& t : answering_) t.join();
  }

  std::optional<NodeInfo> lookup(std::uint64_t parent, std::string_view name) override {
    for (auto& [n, e] : nodes()) {
      if (e.parent == parent && e.name == name) return info(n);
    }
    return std::nullopt;
  }
  std::optional<NodeInfo> attributes(std::uint64_t node) override { return info(node); }
  std::optional<std::vector<DirectoryEntry>> list(std::uint64_t node) override {
    auto at = info(node);
    if (!at || at->kind != NodeKind::directory) return std::nullopt;
    std::vector<DirectoryEntry> out;
    for (auto& [n, e] : nodes()) {
      // info(n) has a value here because n comes from the same table it looks in.
      if (e.parent == node) out.push_back({e.name, *info(n)});
    }
    return out;
  }
  // The handle is the node number itself, which is how read finds the bytes. Refused opens are not
  // counted, so opened_ matches the handles given out.
  base::Result<std::uint64_t, int> open(std::uint64_t node) override {
    auto at = info(node);
    if (!at) return base::make_unexpected(ENOENT);
    if (at->kind != NodeKind::file) return base::make_unexpected(EISDIR);
    std::lock_guard lock(mu_);
    ++opened_;
    return node;
  }
  void read(std::uint64_t handle, std::uint64_t offset, std::size_t size, ReadReply reply) override {
    // A handle without bytes, such as 6 for broken.txt, leaves a null pointer, which the answer
    // turns into EIO.
    const std::string* bytes = handle == 2 ? &small_ : handle == 4 ? &big_ : handle == 5 ? &later_ : nullptr;
    auto answer = [bytes, offset, size, reply = std::move(reply)] {
      if (!bytes) return reply(base::make_unexpected(EIO));
      // Clamping the offset first keeps the subtraction below from wrapping. For "hello", offset 3
      // and size 10 give at = 3 and n = 2, so "lo"; an offset of 5 or more gives an empty reply,
      // which means end of file.
      const std::size_t at = std::min<std::size_t>(offset, bytes->size());
      const std::size_t n = std::min(size, bytes->size() - at);
      reply(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()) + at, n));
    };
    if (handle == 2 || handle == 4) return answer();
    std::lock_guard lock(mu_);
    answering_.emplace_back([answer = std::move(answer)] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      answer();
    });
  }
  void release(std::uint64_t) override {
    std::lock_guard lock(mu_);
    ++released_;
  }

  std::pair<int, int> opens() {
    std::lock_guard lock(mu_);
    return {opened_, released_};
  }
  const std::string& big() const { return big_; }

 private:
  struct Node {
    std::uint64_t parent;
    std::string name;
    NodeKind kind;
  };
  const std::map<std::uint64_t, Node>& nodes() const {
    // The parent 1 written here has to equal kRootNode, or listing the root would find nothing.
    static const std::map<std::uint64_t, Node> n{{2, {1, "a.txt", NodeKind::file}},
                                                 {3, {1, "d", NodeKind::directory}},
                                                 {4, {3, "big.bin", NodeKind::file}},
                                                 {5, {1, "later.txt", NodeKind::file}},
                                                 {6, {1, "broken.txt", NodeKind::file}}};
    return n;
  }
  std::optional<NodeInfo> info(std::uint64_t node) const {
    if (node == kRootNode) return NodeInfo{kRootNode, NodeKind::directory, 0};
    auto it = nodes().find(node);
    if (it == nodes().end()) return std::nullopt;
    // broken.txt claims 10 bytes although it has none, so that a reader has something to ask for
    // and its read can fail.
    std::uint64_t size = node == 2 ? small_.size() : node == 4 ? big_.size() : node == 5 ? later_.size() : 10;
    return NodeInfo{node, it->second.kind, it->second.kind == NodeKind::file ? size : 0};
  }

  std::string small_ = "hello";
  std::string big_;
  std::string later_ = "answered later";
  std::mutex mu_;
  std::vector<std::thread> answering_;
  int opened_ = 0, released_ = 0;
};

struct MountPoint {
  fs::path path;
  MountPoint() {
    // mkdtemp writes the chosen name over the X's, so it needs a string it may modify.
    std::string t = (fs::temp_directory_path() / "fuse-test-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  // Unmounting comes first, so that remove_all meets the plain folder and not the served tree.
  // This also cleans up after a test that stopped early. The error_code form keeps a failed
  // removal from throwing out of the destructor.
  ~MountPoint() {
    (void)unmount_stale(path.string());
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Sets *error to 0 or to the errno of the open or read that failed. A read failing midway still
// returns the bytes gathered before it.
std::string read_whole(const fs::path& p, int* error) {
  *error = 0;
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = errno;
    return {};
  }
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      *error = errno;
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// A set makes the comparison independent of the order of entries. The iterator leaves out "." and
// "..".
std::set<std::string> listing(const fs::path& p) {
  std::set<std::string> out;
  for (auto& e : fs::directory_iterator(p)) out.insert(e.path().filename().string());
  return out;
}

// Containers and some machines give no FUSE device; nothing here can run.
#define SKIP_WITHOUT_FUSE() \
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse cannot be opened"

TEST(FuseMountTest, ServesTheTreeAndItsReadsAndUnmountsAtTheEnd) {
  SKIP_WITHOUT_FUSE();
  MountPoint point;
  auto tree = std::make_shared<SampleTree>();
  auto mount = mount_files(point.path.string(), tree);
  ASSERT_TRUE(mount) << mount.error();

  EXPECT_EQ(listing(point.path), (std::set<std::string>{"a.txt", "d", "later.txt", "broken.txt"}));
  EXPECT_EQ(listing(point.path / "d"), (std::set<std::string>{"big.bin"}));
  struct stat st {};
  ASSERT_EQ(::stat((point.path / "d" / "big.bin").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 300000);
  EXPECT_NE(::stat((point.path / "missing").c_str(), &st), 0);

  int error = 0;
  EXPECT_EQ(read_whole(point.path / "a.txt", &error), "hello");
  EXPECT_EQ(read_whole(point.path / "d" / "big.bin", &error), tree->big());
  EXPECT_EQ(read_whole(point.path / "later.txt", &error), "answered later") << "answers may come from any thread";
  read_whole(point.path / "broken.txt", &error);
  EXPECT_EQ(error, EIO);
  // Opening for writing is refused without reaching the tree's open, as the count of 4 below
  // confirms.
  EXPECT_LT(::open((point.path / "a.txt").c_str(), O_WRONLY), 0);
  EXPECT_EQ(errno, EROFS);
  // The kernel sends a release after close returns.
  for (int i = 0; i < 200 && tree->opens().second < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The four are a.txt, big.bin, later.txt and broken.txt, whose open succeeds though its read
  // fails. The loop above waits about 2 seconds at most (200 times 10 ms) for the last release.
  EXPECT_EQ(tree->opens(), std::make_pair(4, 4));

  mount->reset();
  EXPECT_TRUE(listing(point.path).empty()) << "the folder is plain again";
}

TEST(FuseMountTest, AReadWaitingAtTheEndFailsWithEioAndAStaleMountIsTakenOff) {
  SKIP_WITHOUT_FUSE();
  MountPoint point;
  // A child mounts and dies without unmounting, as a killed program does.
  pid_t child = ::fork();
  // The child leaves through _Exit or the signal, so it does not run the MountPoint destructor:
  // the folder belongs to the parent.
  if (child == 0) {
    auto mount = mount_files(point.path.string(), std::make_shared<SampleTree>());
    if (!mount) std::_Exit(1);
    ::pause();
    std::_Exit(0);
  }
  struct stat st {};
  // The bare folder is empty, so a.txt can be found only once the child's mount is serving. The
  // wait is about 4 seconds at most.
  for (int i = 0; i < 200; ++i) {
    if (::stat((point.path / "a.txt").c_str(), &st) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(::stat((point.path / "a.txt").c_str(), &st), 0) << "the child's mount came up";
  ::kill(child, SIGKILL);
  // Waiting for the child makes sure it is gone, and its FUSE descriptor closed, before the dead
  // mount is probed.
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_LT(::open((point.path / "a.txt").c_str(), O_RDONLY | O_CLOEXEC), 0) << "a dead mount cannot be read";
  EXPECT_EQ(errno, ENOTCONN);

  // Found however the folder is spelt.
  const std::string spelt = point.path.parent_path().string() + "//" + point.path.filename().string() + "/./";
  // A folder /tmp/x is spelt /tmp//x/./ here, so a plain string comparison with the mounted path
  // would miss it.
  EXPECT_TRUE(is_mounted(spelt));
  ASSERT_TRUE(unmount_stale(spelt));
  EXPECT_FALSE(is_mounted(point.path.string()));
  EXPECT_TRUE(listing(point.path).empty());
  EXPECT_TRUE(unmount_stale(point.path.string())) << "nothing mounted is nothing to do";

  // A read still waiting when the mount ends is answered with EIO.
  class Never final : public SampleTree {
   public:
    // Keeps the reply unanswered, which leaves the reader blocked. The list has no lock; the test
    // looks at it only after the mount has ended and the reader was joined.
    void read(std::uint64_t, std::uint64_t, std::size_t, ReadReply reply) override { kept.push_back(std::move(reply)); }
    std::vector<ReadReply> kept;
  };
  auto never = std::make_shared<Never>();
  auto mount = mount_files(point.path.string(), never);
  ASSERT_TRUE(mount) << mount.error();
  int error = 0;
  std::thread reader([&] { read_whole(point.path / "a.txt", &error); });
  // Gives the reader time to open the file and block in its read before the mount is taken down.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  mount->reset();
  reader.join();
  EXPECT_EQ(error, EIO);
  for (auto& r : never->kept) r(base::make_unexpected(EIO));  // late answers are dropped
}

// An open whose answer the kernel no longer takes (the connection was
// aborted while the tree opened the file) gives its handle back: nothing
// else would ever release it.
TEST(FuseMountTest, AnOpenWhoseReplyFailsReleasesItsHandle) {
  SKIP_WITHOUT_FUSE();
  if (::geteuid() != 0) GTEST_SKIP() << "aborting a mount's connection needs root";
  class SlowOpen final : public SampleTree {
   public:
    base::Result<std::uint64_t, int> open(std::uint64_t node) override {
      // Reports that the open has arrived, then holds it until the test sets go. The base open
      // runs only after that, so the handle is counted once the connection is already aborted.
      std::unique_lock lock(mu);
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return go; });
      lock.unlock();
      return SampleTree::open(node);
    }
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, go = false;
  };
  MountPoint point;
  auto tree = std::make_shared<SlowOpen>();
  auto mount = mount_files(point.path.string(), tree);
  ASSERT_TRUE(mount) << mount.error();
  int error = 0;
  std::thread opener([&] { read_whole(point.path / "a.txt", &error); });
  {
    // The abort has to hit an open already inside the tree; an earlier one would leave no handle
    // to give back.
    std::unique_lock lock(tree->mu);
    ASSERT_TRUE(tree->cv.wait_for(lock, std::chrono::seconds(10), [&] { return tree->entered; }));
  }
  // A forced unmount aborts the connection first, whatever it then says.
  (void)::umount2(point.path.c_str(), MNT_FORCE);
  {
    std::lock_guard lock(tree->mu);
    tree->go = true;
  }
  tree->cv.notify_all();
  opener.join();
  EXPECT_NE(error, 0) << "the open did not succeed on an aborted connection";
  for (int i = 0; i < 200 && tree->opens().second < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // One handle was made and one came back, though the program that asked never got a descriptor to
  // close.
  EXPECT_EQ(tree->opens(), std::make_pair(1, 1));
  mount->reset();
}

}  // namespace
}  // namespace platform::fuse
