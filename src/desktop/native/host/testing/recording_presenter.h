#pragma once

// Test-only: a presenter whose surfaces count uploads and draws and have
// content once a non-empty canvas was uploaded. A surface's window outlives
// it.

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "desktop/native/host/presenter.h"

namespace desktop::native::host::testing {

class RecordingPresenter final : public WindowPresenter {
 public:
  struct Counts {
    int uploads = 0;
    int draws = 0;
    int hidden_draws = 0;  // of them, into a window not visible then
    std::vector<std::pair<std::uint32_t, std::uint32_t>> resizes;
  };
  base::Result<std::unique_ptr<PresentSurface>, std::string> create_surface(platform::window::Window& window,
                                                                            bool transparent, bool stretch) override;
  std::map<platform::window::WindowId, std::shared_ptr<Counts>> surfaces;
};

}  // namespace desktop::native::host::testing
