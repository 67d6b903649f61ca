// The two roads of a session's files to local programs, against the
// file-offering agent: the mount (the kernel's part faked) and the download
// road where nothing mounts.

#include "desktop/seamless/remote_files/file_road.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "desktop/seamless/remote_files/testing/files_fixture.h"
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
  std::optional<std::vector<std::string>> paste(SessionFiles& files, std::uint64_t key) {
    auto [tx, rx] = base::reply_channel<std::optional<std::vector<std::uint8_t>>>();
    auto sender = std::make_shared<decltype(tx)>(std::move(tx));
    files.file_list(key, false, [sender](std::optional<std::vector<std::uint8_t>> list) { sender->send(std::move(list)); });
    auto got = run([](decltype(rx) rx) -> base::Task<std::optional<std::vector<std::uint8_t>>> {
      auto list = co_await rx.recv();
      co_return list ? std::move(*list) : std::nullopt;
    }(std::move(rx)));
    if (!got) return std::nullopt;
    auto uris = platform::xdnd::parse_uri_list(std::string_view(reinterpret_cast<const char*>(got->data()), got->size()));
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
  f.settle();
  EXPECT_FALSE(fs::exists((*paths)[1]));
  session_files.reset();
  road.reset();
  EXPECT_FALSE(fs::exists(f.places.cache_root));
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

  road.reset();
  EXPECT_EQ(f.mounts.state()->unmounted, (std::vector<std::string>{f.places.mount_point}));
}

}  // namespace
}  // namespace desktop::seamless
