/*
 * Covers the choice of an update in two layers. The first tests ask whether a release's system
 * entries admit a given system; the rest edit a sample index as JSON, parse it again for each
 * choice and compare the result as text. No signature is involved, because the choice works on an
 * index that is already open.
 */
#include "marquen/release/choice.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "marquen/release/testing/signed_index.h"

namespace marquen::release {
namespace {

using nlohmann::json;

const RunningSystem kWindows{"windows", "10.0.22631", "x86_64"};
const RunningSystem kDebian{"debian", "12", "x86_64"};

// Fills in only the system entries, the one part of a release that `runs_on` reads.
Release release_for(std::vector<std::string> systems) {
  Release r;
  r.systems = std::move(systems);
  return r;
}

TEST(RunsOnTest, EntriesAdmitSystemsAtOrAboveTheirMinimum) {
  EXPECT_TRUE(runs_on(release_for({"windows 10.0.22000"}), kWindows));
  EXPECT_TRUE(runs_on(release_for({"windows 10.0.22631"}), kWindows));
  // One number more than the running version has makes the minimum higher, even though the shared
  // numbers are equal.
  EXPECT_FALSE(runs_on(release_for({"windows 10.0.22631.1"}), kWindows));
  EXPECT_FALSE(runs_on(release_for({"linux 1.0"}), kWindows));
  EXPECT_FALSE(runs_on(release_for({"windows"}), kWindows));
  // The entry splits at the first space, so the second one stays in the version and spoils its
  // first number.
  EXPECT_FALSE(runs_on(release_for({"windows  10.0"}), kWindows));
  EXPECT_FALSE(runs_on(release_for({"windows 10..0"}), kWindows));
  EXPECT_FALSE(runs_on(release_for({}), kWindows));
  // Leading "+" and zeros read: +10, 00 and 1 are 10, 0 and 1.
  EXPECT_TRUE(runs_on(release_for({"windows 10.0.x", "windows +10.00.1"}), kWindows));
  // Here the running version is the unreadable one, so even a low minimum is not met.
  EXPECT_FALSE(runs_on(release_for({"windows 1.0"}), RunningSystem{"windows", "10.x.1", "x86_64"}));
}

// Versions compare within one distribution only; one without a version
// (rolling) is admitted by a usable entry of its name, whatever its version.
TEST(RunsOnTest, DistributionsCompareTheirOwnVersionsAndRollingOnesMatchByName) {
  const RunningSystem ubuntu{"ubuntu", "22.04", "x86_64"};
  const RunningSystem fedora{"fedora", "40", "x86_64"};
  const RunningSystem arch{"arch", "", "x86_64"};
  const RunningSystem testing{"debian", "", "x86_64"};
  const Release for_debian = release_for({"debian 12"});
  EXPECT_TRUE(runs_on(for_debian, kDebian));
  // 22.04 and 40 are numerically above 12, so only the name keeps these two out. The rolling
  // system must match by name as well.
  for (const auto& other : {ubuntu, fedora, arch}) EXPECT_FALSE(runs_on(for_debian, other)) << other.display();
  // Without a version of its own, this Debian passes whatever minimum the entry sets.
  EXPECT_TRUE(runs_on(for_debian, testing));
  EXPECT_TRUE(runs_on(release_for({"debian 13", "ubuntu 22.04"}), ubuntu));
  EXPECT_FALSE(runs_on(release_for({"ubuntu 24.04"}), ubuntu));
  EXPECT_TRUE(runs_on(release_for({"debian 12", "arch 0"}), arch));
  EXPECT_FALSE(runs_on(release_for({"arch"}), arch)) << "an entry without a version stays unusable";
  EXPECT_FALSE(runs_on(release_for({"arch x"}), arch));
  EXPECT_FALSE(runs_on(release_for({"linux 12"}), kDebian)) << "no distribution is called linux";
  EXPECT_EQ(arch.display(), "arch x86_64");
}

class ChooseUpdateTest : public ::testing::Test {
 protected:
  json doc = testing::sample_index();

  // Writes `doc` out and reads it back, so each call sees the edits made so far. `installed` must
  // be a version that parses, since it is dereferenced unchecked.
  base::Result<std::optional<UpdateChoice>, ReleaseError> choose(const char* installed,
                                                                  const char* channel = "stable",
                                                                  const RunningSystem& system = kDebian) {
    auto index = read_index(doc.dump());
    EXPECT_TRUE(index) << index.error();
    return choose_update(*index, channel, *ReleaseVersion::parse(installed), system, "linux", "setup");
  }
  // Keeps the three outcomes apart: an error text, "none" when nothing is newer, or the version
  // and artifact path.
  std::string chosen(const char* installed, const char* channel = "stable") {
    auto c = choose(installed, channel);
    if (!c) return "error: " + c.error().text;
    if (!*c) return "none";
    return (*c)->release.version + " " + (*c)->artifact.path;
  }
  // Copies the sample's first release, so it qualifies wherever that one does; the path tells
  // apart releases of equal version.
  json release(const char* version, const char* path) {
    json r = doc["releases"][0];
    r["version"] = version;
    r["artifacts"][0]["path"] = path;
    return r;
  }
};

TEST_F(ChooseUpdateTest, NoUpdateAtOrAboveTheChannelVersion) {
  // The minimum lies above both installed versions and still forces nothing, because the channel
  // has no newer version to give.
  doc["channels"]["stable"]["minimum_version"] = "2.0.0";
  EXPECT_EQ(chosen("1.0.0"), "none");
  EXPECT_EQ(chosen("1.0.1"), "none");
  // A pre-release comes before its final version, so the channel is now behind 1.0.0.
  doc["channels"]["stable"]["version"] = "1.0.0-rc.1";
  EXPECT_EQ(chosen("1.0.0"), "none");
}

TEST_F(ChooseUpdateTest, PicksTheNewestQualifyingReleaseLaterOnTies) {
  EXPECT_EQ(chosen("0.1.4"), "1.0.0 1.0.0/setup.exe");
  EXPECT_EQ(chosen("1.0.0-rc.2"), "1.0.0 1.0.0/setup.exe");
  EXPECT_EQ(chosen("0.1.4", "rc"), "1.1.0-rc.1 1.1.0-rc.1/setup.exe");
  // Above the channel's version: never chosen, even when newest.
  doc["releases"].push_back(release("3.0.0", "3"));
  doc["releases"].push_back(release("1.0.0", "second"));
  // Added last, so a scan that simply kept the latest match would return 0.9.0 and fail here.
  doc["releases"].push_back(release("0.9.0", "older"));
  EXPECT_EQ(chosen("0.1.4"), "1.0.0 second");
  // A release with two matching artifacts gives the first.
  doc["releases"][3]["artifacts"].push_back(doc["releases"][3]["artifacts"][0]);
  // The copy gets its own path, so choosing it would show in the result.
  doc["releases"][3]["artifacts"][1]["path"] = "not this";
  EXPECT_EQ(chosen("0.1.4"), "1.0.0 second");
}

TEST_F(ChooseUpdateTest, UpdatesFromSystemsAndArtifactsLimitTheCandidates) {
  doc["releases"][0]["updates_from"] = "0.1.4";
  EXPECT_EQ(chosen("0.1.4"), "1.0.0 1.0.0/setup.exe");
  // A limit that does not parse is no limit, so the release stays a candidate.
  doc["releases"][0]["updates_from"] = "not a version";
  EXPECT_EQ(chosen("0.1.4"), "1.0.0 1.0.0/setup.exe");
  doc["releases"][0]["updates_from"] = "0.2.0";
  const std::string none =
      "error: the stable channel offers 1.0.0, but no release up to it runs on debian 12 x86_64 or "
      "updates from 0.1.4";
  EXPECT_EQ(chosen("0.1.4"), none);
  doc["releases"][0].erase("updates_from");
  doc["releases"][0]["systems"] = {"debian 13"};
  EXPECT_EQ(chosen("0.1.4"), none);
  doc["releases"][0]["systems"] = {"debian 12"};
  // Changes one member at a time and restores the document after each, which shows that every one
  // of the three excludes the artifact alone.
  for (const char* member : {"os", "arch", "format"}) {
    json saved = doc;
    doc["releases"][0]["artifacts"][0][member] = "other";
    EXPECT_EQ(chosen("0.1.4"), none) << member;
    doc = saved;
  }
  // An unreadable running version ends in the ordinary "no release" error, with the version shown
  // as given.
  auto bad_system = choose("0.1.4", "stable", RunningSystem{"debian", "12.a", "x86_64"});
  ASSERT_FALSE(bad_system);
  EXPECT_EQ(bad_system.error().text,
            "the stable channel offers 1.0.0, but no release up to it runs on debian 12.a x86_64 or updates "
            "from 0.1.4");
}

TEST_F(ChooseUpdateTest, RequiredOnlyBelowAParsedMinimumAndValuesAreCarried) {
  doc["channels"]["stable"]["rollout_seconds"] = 77;
  doc["channels"]["stable"]["minimum_grace_seconds"] = 5;
  // Takes JSON instead of a string so that null can be tried too. An update must be found each
  // time; only the flag may differ.
  auto required = [&](json minimum) {
    doc["channels"]["stable"]["minimum_version"] = minimum;
    auto c = choose("0.1.4");
    EXPECT_TRUE(c && *c);
    return c && *c && (*c)->required;
  };
  EXPECT_TRUE(required("0.2.0"));
  // Being exactly at the minimum is enough. The two cases below have no usable minimum, so nothing
  // is required.
  EXPECT_FALSE(required("0.1.4"));
  EXPECT_FALSE(required("0.1"));
  EXPECT_FALSE(required(nullptr));
  auto c = choose("0.1.4");
  // Both numbers were set on the channel, not on the release that was chosen.
  EXPECT_EQ((*c)->rollout_seconds, 77u);
  EXPECT_EQ((*c)->minimum_grace_seconds, 5u);
}

TEST_F(ChooseUpdateTest, AnUnknownChannelIsAnError) {
  EXPECT_EQ(chosen("0.1.4", "beta"), "error: the index has no channel beta");
}

}  // namespace
}  // namespace marquen::release
