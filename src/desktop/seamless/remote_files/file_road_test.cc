// The two roads of a session's files to local programs, against the
// file-offering agent: the mount (the kernel's part faked) and the download
// road where nothing mounts.

#include "desktop/seamless/remote_files/file_road.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <future>
#include <thread>
#include <fstream>
#include <sstream>

#include "base/runtime.h"
#include "base/testing/log_capture.h"
#include "desktop/seamless/remote_files/testing/files_fixture.h"
#include "platform/fuse/file_mount.h"
#include "platform/fuse/testing/fake_file_mount.h"
#include "platform/xdnd/uri_list.h"

namespace desktop::seamless {
namespace {

namespace fs = std::filesystem;

struct Home {
  fs::path path;
  Home() {
    std::string t = (fs::temp_directory_path() / "file-road-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~Home() { fs::remove_all(path); }
};

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct RoadFixture : testing::FilesFixture {
  Home home;
  platform::fuse::testing::FakeMounts mounts;
  FileRoadPlaces places{(home.path / "run" / "files").string(), (home.path / "cache").string()};

  RoadFixture() {
    agent.add_directory("d", "", "folder");
    agent.add_file("a", "d", "a.txt", std::string(70000, 'a'));
    agent.add_file("b", "", "b.txt", "bee");
  }
  std::shared_ptr<RemoteFileRoad> start_road() { return RemoteFileRoad::start(pair.rt.executor(), places, mounts.mounter()); }
  // The paths a paste is answered with, or nothing when refused.
  // Pastes started at once and answered with the session's side in virtual
  // time: the paths of each, or nothing when refused.
  std::vector<std::optional<std::vector<std::string>>> pastes_in_virtual_time(SessionFiles& files,
                                                                                std::vector<std::uint64_t> keys) {
    using List = std::optional<std::vector<std::uint8_t>>;
    std::vector<base::ReplyReceiver<List>> answers;
    for (auto key : keys) {
      auto [tx, rx] = base::reply_channel<List>();
      auto sender = std::make_shared<decltype(tx)>(std::move(tx));
      files.file_list(key, false, [sender](List list) { sender->send(std::move(list)); });
      answers.push_back(std::move(rx));
    }
    auto lists = pair.run([](std::vector<base::ReplyReceiver<List>> answers) -> base::Task<std::vector<List>> {
      std::vector<List> out;
      for (auto& rx : answers) {
        auto got = co_await rx.recv();
        out.push_back(got ? std::move(*got) : std::nullopt);
      }
      co_return out;
    }(std::move(answers)));
    std::vector<std::optional<std::vector<std::string>>> out;
    for (const auto& list : lists) out.push_back(list ? std::optional(paths_of(*list)) : std::nullopt);
    return out;
  }
  static std::vector<std::string> paths_of(const std::vector<std::uint8_t>& list) {
    auto uris = platform::xdnd::parse_uri_list(std::string_view(reinterpret_cast<const char*>(list.data()), list.size()));
    EXPECT_TRUE(uris);
    std::vector<std::string> paths;
    for (const auto& uri : *uris) paths.push_back(*platform::xdnd::local_path_from_uri(uri, ""));
    return paths;
  }
  std::optional<std::vector<std::string>> paste(SessionFiles& files, std::uint64_t key) {
    auto [tx, rx] = base::reply_channel<std::optional<std::vector<std::uint8_t>>>();
    auto sender = std::make_shared<decltype(tx)>(std::move(tx));
    files.file_list(key, false, [sender](std::optional<std::vector<std::uint8_t>> list) { sender->send(std::move(list)); });
    // In real time: the answer's deadline must not pass while the download's
    // file work waits for the disk or a thread of a loaded machine.
    auto got = pair.rt.run(
        [](decltype(rx) rx) -> base::Task<std::optional<std::vector<std::uint8_t>>> {
          auto list = co_await rx.recv();
          co_return list ? std::move(*list) : std::nullopt;
        }(std::move(rx)),
        base::testing::TestRuntime::Time::frozen, std::chrono::seconds(60));
    if (!got || !*got) return std::nullopt;
    const auto& list = **got;
    auto uris = platform::xdnd::parse_uri_list(std::string_view(reinterpret_cast<const char*>(list.data()), list.size()));
    EXPECT_TRUE(uris);
    std::vector<std::string> paths;
    for (const auto& uri : *uris) paths.push_back(*platform::xdnd::local_path_from_uri(uri, ""));
    return paths;
  }
};

TEST(FileRoadTest, WithoutAMountEachPasteIsDownloadedAndTheCacheGoesAtTheEnd) {
  RoadFixture f;
  fs::create_directories(fs::path(f.places.cache_root) / "offer-left");
  { std::ofstream(fs::path(f.places.cache_root) / "offer-left" / "partial") << "x"; }
  f.mounts.refuse(true);
  auto files = f.open();
  auto road = f.start_road();
  EXPECT_FALSE(road->mounted());
  EXPECT_FALSE(fs::exists(fs::path(f.places.cache_root) / "offer-left")) << "what a crash left is swept";
  auto session_files = road->files_of(files, false);
  ASSERT_TRUE(session_files);

  auto paths = f.paste(*session_files, 7);
  ASSERT_TRUE(paths);
  ASSERT_EQ(paths->size(), 2u);
  EXPECT_EQ(fs::path((*paths)[0]).parent_path().parent_path(), f.places.cache_root);
  EXPECT_EQ(read_all(fs::path((*paths)[0]) / "a.txt"), std::string(70000, 'a'));
  EXPECT_EQ(read_all((*paths)[1]), "bee");
  EXPECT_EQ(f.paste(*session_files, 7), paths) << "conversions of one paste share its download";
  f.wait_for_result();
  ASSERT_EQ(f.agent.seen().results.size(), 1u);
  EXPECT_TRUE(f.agent.seen().results[0].skipped_file_ids.empty());

  session_files->end();
  // The download's folder goes on the blocking pool.
  for (int i = 0; i < 100 && fs::exists((*paths)[1]); ++i) f.settle();
  EXPECT_FALSE(fs::exists((*paths)[1]));
  session_files.reset();
  EXPECT_TRUE(RemoteFileRoad::close(road, std::chrono::seconds(10)));
  EXPECT_FALSE(fs::exists(f.places.cache_root));
}

TEST(FileRoadTest, ADownloadThatFailsItsDigestIsRefusedAndLeavesNothing) {
  RoadFixture f;
  f.agent.faults().flip_byte_at["a"] = 69999;
  f.mounts.refuse(true);
  auto files = f.open();
  auto road = f.start_road();
  auto session_files = road->files_of(files, false);
  ASSERT_TRUE(session_files);
  EXPECT_FALSE(f.paste(*session_files, 1)) << "no paths for files that did not verify";
  f.wait_for_result();
  ASSERT_EQ(f.agent.seen().results.size(), 1u);
  ASSERT_TRUE(f.agent.seen().results[0].error);
  EXPECT_EQ(f.agent.seen().results[0].error->message, "the file digest does not match");
  for (int i = 0; i < 20 && !fs::is_empty(f.places.cache_root); ++i) f.settle();
  EXPECT_TRUE(fs::is_empty(f.places.cache_root)) << "not even a part of the file stays";
  session_files.reset();
  EXPECT_TRUE(RemoteFileRoad::close(road, std::chrono::seconds(10)));
}

TEST(FileRoadTest, MountedPastesAreAnsweredAtOnceEachWithAFolderOfItsOwn) {
  RoadFixture f;
  auto files = f.open();
  auto road = f.start_road();
  ASSERT_TRUE(road->mounted());
  EXPECT_EQ(f.mounts.state()->mounted, (std::vector<std::string>{f.places.mount_point}));
  EXPECT_EQ(fs::status(f.places.mount_point).permissions() & fs::perms::all, fs::perms::owner_all);
  auto session_files = road->files_of(files, true);
  ASSERT_TRUE(session_files);

  auto first = f.paste(*session_files, 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (std::vector<std::string>{f.places.mount_point + "/1/folder", f.places.mount_point + "/1/b.txt"}));
  EXPECT_EQ(f.paste(*session_files, 1), first);
  auto second = f.paste(*session_files, 2);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)[1], f.places.mount_point + "/2/b.txt");
  EXPECT_EQ(f.mounts.names(""), (std::vector<std::string>{"1", "2"}));
  auto b = f.mounts.find("1/b.txt");
  ASSERT_TRUE(b);
  EXPECT_EQ(f.read_file(*f.mounts.tree(), b->node), "bee");

  // A drag that ends without a drop takes its folders and its transfer off.
  std::optional<base::Result<bool, desktop::session::data::Status>> answer;
  session_files->drag_ended(desktop::session::data::DeliveryOutcome::cancelled, [&](auto a) { answer = a; });
  ASSERT_TRUE(answer && *answer);
  EXPECT_FALSE(**answer);
  EXPECT_TRUE(f.mounts.names("").empty());
  f.wait_for_result();
  EXPECT_EQ(f.agent.seen().cancels, (std::vector<std::string>{"t1"}));

  EXPECT_TRUE(RemoteFileRoad::close(road, std::chrono::seconds(10)));
  EXPECT_EQ(f.mounts.state()->unmounted, (std::vector<std::string>{f.places.mount_point}));
}

// Without a mount a copy is downloaded once, whoever asks and however often:
// pastes refused after 20 seconds leave the download to the next paste,
// which gets the same folder; its files are the downloaded ones linked, not
// second copies; and a newer copy leaves the folder whose paths went out.
TEST(FileRoadTest, WithoutAMountACopyIsDownloadedOnceWhoeverAsks) {
  RoadFixture f;
  f.agent.add_generated_file("c", "", "c.bin", 5 * 65536, 3);
  f.agent.faults().part_pause = std::chrono::seconds(10);
  f.mounts.refuse(true);
  auto copied = f.open_copy();
  auto road = f.start_road();
  ASSERT_FALSE(road->mounted());
  auto files = road->files_of(copied, false);
  ASSERT_TRUE(files);
  // The download takes 50 seconds: two programs asking at once are refused
  // in time, so is the next, and the ones after get the files.
  auto first = f.pastes_in_virtual_time(*files, {1, 2});
  EXPECT_FALSE(first[0]);
  EXPECT_FALSE(first[1]);
  EXPECT_FALSE(f.pastes_in_virtual_time(*files, {3})[0]);
  auto done = f.pastes_in_virtual_time(*files, {4, 5});
  ASSERT_TRUE(done[0] && done[1]);
  EXPECT_EQ(*done[0], *done[1]);
  EXPECT_EQ(f.pastes_in_virtual_time(*files, {6})[0], done[0]);
  const auto& paths = *done[0];
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_EQ(read_all(fs::path(paths[0]) / "a.txt"), std::string(70000, 'a'));
  EXPECT_EQ(fs::file_size(paths[2]), 5u * 65536);
  EXPECT_EQ(f.agent.seen().file_reads.at("a"), 1u);
  EXPECT_EQ(f.agent.seen().file_reads.at("c"), 1u);
  EXPECT_EQ(fs::hard_link_count(paths[2]), 2u) << "the cache holds the downloaded file, not a copy of it";

  f.copy->lease.cancel();
  files.reset();
  f.settle();
  EXPECT_EQ(read_all(paths[1]), "bee") << "paths handed out stay";
  EXPECT_TRUE(RemoteFileRoad::close(road, std::chrono::seconds(10)));
  EXPECT_FALSE(fs::exists(f.places.cache_root));
}

// A direct save not done in time is reported failed to its target: it
// stops there, and what it wrote goes again.
TEST(FileRoadTest, ADirectSaveToldFailedStopsAndTakesBackWhatItWrote) {
  RoadFixture f;
  f.agent.add_generated_file("c", "", "c.bin", 5 * 65536, 3);
  f.agent.faults().part_pause = std::chrono::seconds(10);
  const fs::path target = f.home.path / "chosen";
  fs::create_directories(target);
  auto dragged = f.open();
  auto road = f.start_road();
  auto files = road->files_of(dragged, true);
  ASSERT_TRUE(files);
  auto [tx, rx] = base::reply_channel<bool>();
  auto sender = std::make_shared<decltype(tx)>(std::move(tx));
  files->direct_save(platform::xdnd::file_uri_from_path((target / "name.txt").string()),
                     [sender](bool saved) { sender->send(saved); });
  const auto started = f.pair.rt.clock().now();
  auto saved = f.pair.run([](base::ReplyReceiver<bool> rx) -> base::Task<std::optional<bool>> {
    auto got = co_await rx.recv();
    if (!got) co_return std::nullopt;
    co_return *got;
  }(std::move(rx)));
  ASSERT_TRUE(saved);
  EXPECT_FALSE(*saved);
  EXPECT_LT(f.pair.rt.clock().now() - started, std::chrono::seconds(25));
  // Long past the time the last file would have come.
  f.pair.run(base::sleep(std::chrono::seconds(60)));
  f.settle();
  EXPECT_TRUE(fs::is_empty(target)) << "nothing of the called-off save stays";
  f.wait_for_result();
  ASSERT_EQ(f.agent.seen().results.size(), 1u);
  ASSERT_TRUE(f.agent.seen().results[0].error);
  EXPECT_EQ(f.agent.seen().results[0].error->message, "the files were not saved in time");
  files.reset();
  EXPECT_TRUE(RemoteFileRoad::close(road, std::chrono::seconds(10)));
}

// A drag given up before it ran lets its files go and cancels their
// transfer, saying where it was given up; a drag whose files could not all
// be downloaded says so.
TEST(FileRoadTest, AnAbandonedDragLetsItsFilesGoAndADragNotFetchedSaysSo) {
  base::testing::LogCapture log;
  {
    RoadFixture f;
    auto dragged = f.open();
    auto road = f.start_road();
    auto files = road->files_of(dragged, true);
    ASSERT_TRUE(files && f.paste(*files, 0));
    files->abandon();
    EXPECT_TRUE(f.mounts.names("").empty());
    f.wait_for_result();
    EXPECT_EQ(f.agent.seen().cancels, (std::vector<std::string>{"t1"}));
    auto cancelled = log.events();
    std::erase_if(cancelled, [](const auto& e) { return e.message != "remote source reference cancelled"; });
    ASSERT_EQ(cancelled.size(), 1u);
    EXPECT_EQ(cancelled[0].target, "desktop_session::drag");
    EXPECT_NE(cancelled[0].text("error").find("file_road_test.cc:"), std::string::npos) << cancelled[0].line();
    files.reset();
    EXPECT_TRUE(RemoteFileRoad::close(road, std::chrono::seconds(10)));
  }
  RoadFixture f;
  f.agent.faults().flip_byte_at["a"] = 100;
  f.mounts.refuse(true);
  auto dragged = f.open();
  auto road = f.start_road();
  auto files = road->files_of(dragged, true);
  ASSERT_TRUE(files);
  EXPECT_FALSE(f.paste(*files, 0));
  EXPECT_EQ(log.count("the files dragged were not all fetched", "the file digest does not match"), 1u);
  files.reset();
  EXPECT_TRUE(RemoteFileRoad::close(road, std::chrono::seconds(10)));
}

// The mounted file `path` opened, as a program opens it.
std::uint64_t open_mounted(RoadFixture& f, const std::string& path) {
  auto node = f.mounts.find(path);
  EXPECT_TRUE(node) << path;
  if (!node) return 0;
  auto handle = f.mounts.tree()->open(node->node);
  EXPECT_TRUE(handle) << path;
  return handle ? *handle : 0;
}

// A file manager still copying a pasted folder when the session copies
// something else: the copy's new pastes stop, the one under way reads on to
// its end and goes only then; the others go with the road.
TEST(FileRoadTest, ANewerCopyLeavesPastesUnderWayToTheirEnd) {
  RoadFixture f;
  auto copied = f.open_copy();
  auto road = f.start_road();
  ASSERT_TRUE(road->mounted());
  auto files = road->files_of(copied, false);
  ASSERT_TRUE(files);
  ASSERT_TRUE(f.paste(*files, 1));
  ASSERT_TRUE(f.paste(*files, 2));
  const auto a = open_mounted(f, "1/folder/a.txt");
  auto head = f.read(*f.mounts.tree(), a, 0, 65536);
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, std::string(65536, 'a'));

  f.copy->lease.cancel();
  files.reset();  // the clipboard lets go of the superseded copy
  auto rest = f.read(*f.mounts.tree(), a, 65536, 65536);
  ASSERT_TRUE(rest) << "errno " << rest.error();
  EXPECT_EQ(*rest, std::string(70000 - 65536, 'a'));
  auto end = f.read(*f.mounts.tree(), a, 70000, 65536);
  ASSERT_TRUE(end) << "errno " << end.error();
  EXPECT_EQ(*end, "");
  f.mounts.tree()->release(a);
  auto b = f.mounts.find("1/b.txt");
  ASSERT_TRUE(b);
  auto bee = f.read_file(*f.mounts.tree(), b->node);
  ASSERT_TRUE(bee) << "errno " << bee.error();
  EXPECT_EQ(*bee, "bee");
  // Read whole, the superseded paste goes; the one never opened waits for
  // its transfer or the road's end.
  for (int i = 0; i < 50 && f.mounts.names("").size() > 1; ++i) f.settle();
  EXPECT_EQ(f.mounts.names(""), (std::vector<std::string>{"2"}));
  EXPECT_TRUE(RemoteFileRoad::close(road, std::chrono::seconds(10)));
}

// Pastes of one copy over the bound make room only from pastes that are
// over or never opened, never from one being read.
TEST(FileRoadTest, OnlyPastesNotBeingReadMakeRoomForNewOnes) {
  RoadFixture f;
  auto copied = f.open_copy();
  auto road = f.start_road();
  auto files = road->files_of(copied, false);
  ASSERT_TRUE(files);
  std::vector<std::uint64_t> opened;
  for (std::uint64_t key = 1; key <= 32; ++key) {
    ASSERT_TRUE(f.paste(*files, key)) << key;
    opened.push_back(open_mounted(f, std::to_string(key) + "/b.txt"));
  }
  EXPECT_FALSE(f.paste(*files, 33)) << "every paste is being read";
  EXPECT_EQ(f.mounts.names("").size(), 32u);
  // The first paste read whole and closed is over: it makes room.
  EXPECT_EQ(f.read(*f.mounts.tree(), opened[0], 0, 4096), std::string("bee"));
  EXPECT_EQ(f.read(*f.mounts.tree(), opened[0], 3, 4096), std::string());
  auto a = f.mounts.find("1/folder/a.txt");
  ASSERT_TRUE(a);
  EXPECT_EQ(f.read_file(*f.mounts.tree(), a->node), std::string(70000, 'a'));
  EXPECT_FALSE(f.paste(*files, 33)) << "a file of it is still open";
  f.mounts.tree()->release(opened[0]);
  opened.erase(opened.begin());
  for (int i = 0; i < 20 && !f.paste(*files, 33); ++i) f.settle();
  auto names = f.mounts.names("");
  EXPECT_EQ(names.size(), 32u);
  EXPECT_EQ(std::count(names.begin(), names.end(), "1"), 0) << "the paste that was over went";
  EXPECT_EQ(std::count(names.begin(), names.end(), "2"), 1) << "the pastes being read stay";
  for (auto handle : opened) f.mounts.tree()->release(handle);
  EXPECT_TRUE(RemoteFileRoad::close(road, std::chrono::seconds(10)));
}

TEST(FileRoadTest, TheRoadsEndNeverHoldsARuntimeWorkerAndItsOwnerWaitsWithADeadline) {
  using namespace std::chrono_literals;
  Home home;
  const fs::path point = home.path / "run" / "files";
  platform::fuse::testing::FakeMounts mounts;
  std::promise<void> unmounted;
  mounts.hold_unmounts(unmounted.get_future().share());
  base::Runtime rt(base::Runtime::Options{.workers = 1});
  auto road = RemoteFileRoad::start(rt.executor(), {point.string(), (home.path / "cache").string()}, mounts.mounter());
  ASSERT_TRUE(road->mounted());
  const auto ended = road->ended();
  // A task on the runtime's one worker holds the road last, as a download
  // making its folder does.
  auto held = road;
  EXPECT_FALSE(RemoteFileRoad::close(road, 100ms)) << "the road is still held";
  // The unmount waits (on the kernel, or fusermount3) well past the drop.
  std::thread opener([&] {
    std::this_thread::sleep_for(1500ms);
    unmounted.set_value();
  });
  const auto dropped = std::chrono::steady_clock::now();
  rt.block_on([](std::shared_ptr<RemoteFileRoad> last) -> base::Task<void> {
    last.reset();
    co_return;
  }(std::move(held)));
  rt.block_on([]() -> base::Task<void> { co_return; }());
  EXPECT_LT(std::chrono::steady_clock::now() - dropped, 500ms) << "the worker waited for the unmount";
  EXPECT_EQ(ended.wait_for(0s), std::future_status::timeout);
  opener.join();
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(mounts.state()->unmounted, (std::vector<std::string>{point.string()}));
  EXPECT_FALSE(fs::exists(point));
}

// A run killed with its mount up leaves a dead mount and its cache behind;
// the next start takes both off and mounts afresh, and its end leaves
// nothing.
TEST(FileRoadTest, TheNextStartTakesOffWhatAKilledRunLeft) {
  using namespace std::chrono_literals;
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse cannot be opened";
  Home home;
  const FileRoadPlaces places{(home.path / "run" / "files").string(), (home.path / "cache").string()};
  const fs::path partial = fs::path(places.cache_root) / "offer-7" / "partial";
  const pid_t child = ::fork();
  if (child == 0) {
    base::Runtime rt(base::Runtime::Options{.workers = 1});
    auto road = RemoteFileRoad::start(rt.executor(), places, platform::fuse::mount_files);
    if (!road->mounted()) std::_Exit(1);
    fs::create_directories(partial.parent_path());
    std::ofstream(partial) << "x";
    ::pause();
    std::_Exit(0);
  }
  auto up = [&] { return platform::fuse::is_mounted(places.mount_point) && fs::exists(partial); };
  for (int i = 0; i < 500 && !up(); ++i) std::this_thread::sleep_for(20ms);
  const bool came_up = up();
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(came_up) << "the first run's mount came up";
  ASSERT_TRUE(platform::fuse::is_mounted(places.mount_point)) << "a killed run leaves its mount";

  base::Runtime rt(base::Runtime::Options{.workers = 1});
  auto road = RemoteFileRoad::start(rt.executor(), places, platform::fuse::mount_files);
  EXPECT_TRUE(road->mounted());
  EXPECT_FALSE(fs::exists(partial.parent_path())) << "the killed run's cache is swept";
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(places.mount_point, ec) && !ec) << "a fresh, empty mount: " << ec.message();
  EXPECT_TRUE(RemoteFileRoad::close(road, 10s));
  EXPECT_FALSE(platform::fuse::is_mounted(places.mount_point));
  EXPECT_FALSE(fs::exists(places.mount_point));
  EXPECT_FALSE(fs::exists(places.cache_root));
}

}  // namespace
}  // namespace desktop::seamless
