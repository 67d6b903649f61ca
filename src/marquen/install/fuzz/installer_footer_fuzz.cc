// The installer's footer and signed declaration as the update reads them:
// no input may crash the readers, and a container without a key that signed
// it never opens.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "marquen/install/container.h"
#include "marquen/install/handover.h"
#include "marquen/install/record.h"

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace marquen::install;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (size >= kFooterSize) {
    if (auto footer = read_footer(text.substr(size - kFooterSize))) {
      require(footer->declaration_size >= 1 && footer->declaration_size <= kLargestDeclaration);
      require(write_footer(*footer) == text.substr(size - kFooterSize));
    }
  }
  if (auto m = read_manifest(text); m && check_manifest(*m, running_target())) {
    require(m->payload.size > 0 && m->payload.sha256.size() == 64);
  }
  (void)read_record(text);
  (void)read_hand_over_request(text);

  static const marquen::release::ReleaseKey key =
      *marquen::release::load_release_key(marquen::release::kDefaultReleaseKey);
  static const int fd = memfd_create("fuzz-container", MFD_CLOEXEC);
  require(fd >= 0 && ftruncate(fd, 0) == 0 && pwrite(fd, data, size, 0) == static_cast<ssize_t>(size));
  require(!read_setup_container(fd, running_target(), {key}));
  require(!read_setup_container(fd, running_target(), {}));
  return 0;
}
