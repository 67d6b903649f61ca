// The release index and its envelope as the update check reads them: no
// input may crash the readers, a verified open never succeeds without a
// key, and whatever the index reader accepts has the members it promised.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "marquen/release/choice.h"
#include "marquen/release/envelope.h"
#include "marquen/release/index.h"
#include "marquen/release/version.h"

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace marquen::release;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto v = ReleaseVersion::parse(text)) require(v->display() == text);

  (void)read_envelope(text);
  // A key that signed nothing here: opening must fail, and never crash.
  static const ReleaseKey key = *load_release_key(kDefaultReleaseKey);
  require(!open_envelope(text, {key}, kIndexPayloadType));

  auto index = read_index(text);
  if (!index) return 0;
  // The choice over whatever reads, as the check would make it once every
  // version parses.
  for (const auto& [name, channel] : index->channels) {
    if (!ReleaseVersion::parse(channel.version)) return 0;
  }
  for (const Release& release : index->releases) {
    if (!ReleaseVersion::parse(release.version)) return 0;
    (void)runs_on(release, RunningSystem{"debian", "12", "x86_64"});
    (void)runs_on(release, RunningSystem{"arch", "", "x86_64"});
  }
  const ReleaseVersion installed{0, 1, 4, std::nullopt};
  for (const auto& [name, channel] : index->channels) {
    auto choice = choose_update(*index, name, installed, RunningSystem{"debian", "12", "x86_64"},
                                "linux", "setup");
    if (choice && *choice) require(ReleaseVersion::parse((*choice)->release.version).value() > installed);
  }
  return 0;
}
