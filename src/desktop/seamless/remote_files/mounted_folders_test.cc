// The mount's folders over a session's drag of files, against the
// file-offering agent; the kernel's part is the fake mount.

#include "desktop/seamless/remote_files/mounted_folders.h"

#include <gtest/gtest.h>

#include "desktop/seamless/remote_files/testing/files_fixture.h"
#include "platform/fuse/testing/fake_file_mount.h"

namespace desktop::seamless {
namespace {

namespace fuse = platform::fuse;

using Read = base::Result<std::string, int>;
// Wraps an errno as a failed read, so that a whole answer can be compared in one EXPECT_EQ.
Read failed_with(int error) { return base::make_unexpected(error); }

// Puts the folders behind a fake mount on top of the session fixture. A test first adds the
// agent's entries, then calls mount_and_open(), then add(): open() builds the offer from the
// entries the agent has by then, and add() dereferences the `files` that mount_and_open() fills.
struct MountFixture : testing::FilesFixture {
  fuse::testing::FakeMounts mounts;
  std::shared_ptr<MountedFolders> folders = std::make_shared<MountedFolders>(pair.rt.executor());
  std::shared_ptr<fuse::FileMount> mount;
  std::optional<desktop::session::SessionOfferFiles> files;

  void mount_and_open() {
    files = open();
    auto m = mounts.mounter()("/mnt", folders);
    ASSERT_TRUE(m);
    // Kept here because set_mount() takes a weak pointer: without this owner the folders would
    // have no mount to tell of a folder taken off.
    mount = std::move(*m);
    folders->set_mount(mount);
  }
  std::string add() {
    auto tree = PastedTree::of(files->manifest);
    EXPECT_TRUE(tree);
    return folders->add(std::make_shared<const PastedTree>(std::move(*tree)), files->files);
  }
  // Finds the path through the mount's own lookups, then opens, reads and releases it. ENOENT
  // means the name was not found; an error of the open or of a read comes back as it is.
  base::Result<std::string, int> read_path(const std::string& path) {
    auto node = mounts.find(path);
    if (!node) return base::make_unexpected(ENOENT);
    return read_file(*folders, node->node);
  }
};

TEST(MountedFoldersTest, AFolderShowsTheOfferUnderLocalNamesAndDeliversOnceAllIsRead) {
  MountFixture f;
  f.agent.add_directory("d", "", "docs");
  // The colon is replaced, so this file takes the local name a_b.txt; the later entry that is
  // really called a_b.txt has to give way and becomes "a_b (2).txt".
  f.agent.add_file("a", "d", "a:b.txt", std::string(150000, 'a'));
  f.agent.add_file("e", "d", "empty", "");
  f.agent.add_file("c", "d", "a_b.txt", "c");
  // CON is a reserved device name on Windows, hence the underscore expected before it.
  f.agent.add_file("b", "", "CON", "bee");
  f.mount_and_open();
  const auto folder = f.add();

  EXPECT_EQ(f.mounts.names(""), (std::vector<std::string>{folder}));
  auto top = f.mounts.names(folder);
  // Sorted so that the check does not depend on the listing's order; the listing of docs below is
  // compared unsorted, in the order the entries were added.
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"_CON", "docs"}));
  EXPECT_EQ(f.mounts.names(folder + "/docs"), (std::vector<std::string>{"a_b.txt", "empty", "a_b (2).txt"}));
  auto a = f.mounts.find(folder + "/docs/a_b.txt");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size, 150000u);
  EXPECT_EQ(f.mounts.find(folder + "/docs")->kind, fuse::NodeKind::directory);
  auto dir_open = f.folders->open(f.mounts.find(folder + "/docs")->node);
  ASSERT_FALSE(dir_open);
  EXPECT_EQ(dir_open.error(), EISDIR);

  // read_file asks for 131072 bytes at a time, so this takes 131072, then 18928, then an empty
  // answer that marks the end.
  EXPECT_EQ(f.read_path(folder + "/docs/a_b.txt"), std::string(150000, 'a'));
  EXPECT_EQ(f.read_path(folder + "/docs/empty"), "");
  EXPECT_EQ(f.read_path(folder + "/docs/a_b (2).txt"), "c");
  f.settle();
  EXPECT_TRUE(f.agent.seen().results.empty()) << "one file is still unread";
  EXPECT_EQ(f.read_path(folder + "/_CON"), "bee");
  f.wait_for_result();
  auto seen = f.agent.seen();
  ASSERT_EQ(seen.results.size(), 1u);
  // The directory is reported too, though only files are read: the ids are those of all five
  // entries, in the order of the offer.
  EXPECT_EQ(seen.results[0].file_ids, (std::vector<std::string>{"d", "a", "e", "c", "b"}));
  EXPECT_TRUE(seen.results[0].skipped_file_ids.empty());
  EXPECT_EQ(seen.file_reads["a"], 1u) << "bytes come from the session once";
  // Delivered files stay readable from what was stored.
  EXPECT_EQ(f.read_path(folder + "/_CON"), "bee");
}

TEST(MountedFoldersTest, AFolderTakenOffFailsReadsAtOnceAndDeliversWhatWasReadWhole) {
  MountFixture f;
  f.agent.add_file("a", "", "a.txt", "alpha");
  f.agent.add_file("b", "", "b.bin", std::string(300000, 'b'));
  // The first 131072 of 300000 bytes arrive and then nothing more, so b can be read in part but
  // never to its end.
  f.agent.faults().stall_after["b"] = 131072;
  f.mount_and_open();
  const auto folder = f.add();
  EXPECT_EQ(f.read_path(folder + "/a.txt"), "alpha");
  auto b = f.mounts.find(folder + "/b.bin");
  ASSERT_TRUE(b);
  auto handle = f.folders->open(b->node);
  ASSERT_TRUE(handle);
  auto early = f.read(*f.folders, *handle, 0, 65536);
  ASSERT_TRUE(early);
  EXPECT_EQ(early->size(), 65536u);
  // A read waiting for bytes the session never sends.
  auto waiting = std::make_shared<std::optional<int>>();
  // Asked directly, since f.read() would run until an answer came, and this one has to stay open
  // until the folder is removed.
  f.folders->read(*handle, 131072, 65536, [waiting](base::Result<std::span<const std::uint8_t>, int> got) {
    *waiting = got ? 0 : got.error();
  });
  f.settle();
  EXPECT_FALSE(waiting->has_value());

  f.folders->remove(folder);
  f.settle();
  EXPECT_EQ(*waiting, EIO) << "the waiting read fails at once";
  // This range ends at 131072, before the stall, so it is the removal that fails it and not a lack
  // of bytes.
  EXPECT_EQ(f.read(*f.folders, *handle, 65536, 65536), failed_with(EIO));
  EXPECT_FALSE(f.mounts.find(folder));
  // The removal also reaches the kernel's side, under the folder's name.
  ASSERT_EQ(f.mounts.state()->forgotten.size(), 1u);
  EXPECT_EQ(f.mounts.state()->forgotten[0].second, folder);
  f.wait_for_result();
  auto seen = f.agent.seen();
  ASSERT_EQ(seen.results.size(), 1u);
  EXPECT_EQ(seen.results[0].file_ids, (std::vector<std::string>{"a"}));
  EXPECT_EQ(seen.results[0].skipped_file_ids, (std::vector<std::string>{"b"}));
  // The handle outlives its folder: the program that opened it still has to give it back.
  f.folders->release(*handle);
}

TEST(MountedFoldersTest, AFlippedByteFailsTheLastReadWithEio) {
  MountFixture f;
  f.agent.add_file("a", "", "a.bin", std::string(200000, 'x'));
  // The last byte of the file, so the first 131072 bytes arrive unchanged and only the digest over
  // the whole file shows the damage.
  f.agent.faults().flip_byte_at["a"] = 199999;
  // The last piece waits for the first read: a file whose digest already
  // failed refuses every read, early ranges too.
  f.agent.faults().hold_after["a"] = 131072;
  f.mount_and_open();
  const auto folder = f.add();
  auto a = f.mounts.find(folder + "/a.bin");
  auto handle = f.folders->open(a->node);
  ASSERT_TRUE(handle);
  auto first = f.read(*f.folders, *handle, 0, 131072);
  ASSERT_TRUE(first) << "early bytes come before the file is verified";
  EXPECT_EQ(*first, std::string(131072, 'x'));
  f.agent.faults().release_held.notify_one();
  // Asks for more than the 68928 bytes left, so the read reaches the end of the file and depends
  // on its verification.
  EXPECT_EQ(f.read(*f.folders, *handle, 131072, 131072), failed_with(EIO));
  f.folders->release(*handle);
  f.wait_for_result();
  ASSERT_EQ(f.agent.seen().results.size(), 1u);
  EXPECT_EQ(f.agent.seen().results[0].error->message, "the file digest does not match");
}

TEST(MountedFoldersTest, AFolderNothingWasReadFromCancelsItsTransfer) {
  MountFixture f;
  f.agent.add_file("a", "", "a.txt", "alpha");
  f.mount_and_open();
  // Added and removed without an open in between, so there is no whole file to deliver and the
  // source cancels instead of sending a result.
  f.folders->remove(f.add());
  f.wait_for_result();
  EXPECT_EQ(f.agent.seen().cancels, (std::vector<std::string>{"t1"}));
  EXPECT_TRUE(f.agent.seen().results.empty());
}

// A program reading a large file's end first (an archive's directory, a
// video's index) waits while the transfer brings the bytes before it,
// however long that takes; a transfer that stops fails the read instead.
TEST(MountedFoldersTest, AReadAheadOfTheTransferWaitsWhileItsBytesArrive) {
  MountFixture f;
  f.agent.add_generated_file("big", "", "big.bin", 20 * 65536, 7);
  f.agent.add_generated_file("stuck", "", "stuck.bin", 4 * 65536, 8);
  // Nineteen waits between parts: the file takes about three minutes.
  f.agent.faults().part_pause = std::chrono::seconds(9);
  // One of four parts arrives; the read of the last part further down can therefore end only by
  // the transfer failing.
  f.agent.faults().stall_after["stuck"] = 65536;
  f.mount_and_open();
  const auto folder = f.add();
  auto big = f.mounts.find(folder + "/big.bin");
  ASSERT_TRUE(big);
  auto handle = f.folders->open(big->node);
  ASSERT_TRUE(handle);
  const auto started = f.pair.rt.clock().now();
  // Virtual time lets the pauses pass without real waiting; the read asks for the last of the
  // twenty parts, so the nineteen before it have to come first.
  auto tail = f.read_in_virtual_time(*f.folders, *handle, 19 * 65536, 65536);
  ASSERT_TRUE(tail) << "errno " << tail.error();
  EXPECT_EQ(*tail, f.agent.content_of("big").substr(19 * 65536));
  // Nineteen pauses of 9 seconds make 171. That is well over the minute allowed without any bytes,
  // so the read lasted because parts kept arriving.
  EXPECT_GE(f.pair.rt.clock().now() - started, std::chrono::seconds(170));
  f.folders->release(*handle);

  auto stuck = f.mounts.find(folder + "/stuck.bin");
  ASSERT_TRUE(stuck);
  auto stopped = f.folders->open(stuck->node);
  ASSERT_TRUE(stopped);
  auto never = f.read_in_virtual_time(*f.folders, *stopped, 3 * 65536, 65536);
  EXPECT_EQ(never, failed_with(EIO)) << "the transfer failed: the file source stopped";
  f.folders->release(*stopped);
}

// A program copying a folder opens its files one after another: the small
// files just after the one it opened are fetched meanwhile, and read through
// the kernel's cache once verified; a program that opens one file fetches
// no more than a window after it.
TEST(MountedFoldersTest, SmallFilesAfterAnOpenedOneAreFetchedAhead) {
  MountFixture f;
  // Sixty files are more than the window holds, so the test can see where fetching ahead stops.
  for (int i = 0; i < 60; ++i) {
    const std::string id = "f" + std::to_string(i);
    f.agent.add_file(id, "", id + ".txt", "content of " + id);
  }
  f.mount_and_open();
  const auto folder = f.add();
  auto first = f.mounts.find(folder + "/f0.txt");
  ASSERT_TRUE(first);
  // The open alone starts the fetching; f0 itself is never read in this test.
  auto handle = f.folders->open(first->node);
  ASSERT_TRUE(handle);
  EXPECT_FALSE(f.folders->final_bytes(*handle)) << "nothing was fetched yet";
  // Ends early only if a 33rd file is read. With just f1 to f32 fetched all 50 rounds run, which
  // gives a fetch beyond the window time to show up.
  for (int i = 0; i < 50 && f.agent.seen().file_reads.size() < 33; ++i) f.settle();
  auto reads = f.agent.seen().file_reads;
  EXPECT_TRUE(reads.contains("f1") && reads.contains("f32"));
  EXPECT_FALSE(reads.contains("f0")) << "the opened file waits for its own read";
  EXPECT_FALSE(reads.contains("f40")) << "nothing beyond the window";
  auto next = f.mounts.find(folder + "/f1.txt");
  ASSERT_TRUE(next);
  auto fetched = f.folders->open(next->node);
  ASSERT_TRUE(fetched);
  // True before any read through this handle, because the file was already fetched and verified
  // when it was opened.
  EXPECT_TRUE(f.folders->final_bytes(*fetched));
  // Asks for 4096 bytes and gets the 13 there are: a read over the end is cut short, not failed.
  EXPECT_EQ(f.read(*f.folders, *fetched, 0, 4096), std::string("content of f1"));
  f.folders->release(*fetched);
  f.folders->release(*handle);
}

}  // namespace
}  // namespace desktop::seamless
