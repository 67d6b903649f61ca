/*
 * Hands out surfaces that render nothing and instead log each call in a shared record. The
 * presenter files that record under the window's id, so a test can still read it after the surface
 * is gone.
 */
#include "desktop/native/host/testing/recording_presenter.h"

namespace desktop::native::host::testing {
namespace {

class RecordingSurface final : public PresentSurface {
 public:
  RecordingSurface(std::shared_ptr<RecordingPresenter::Counts> c, const platform::window::Window& w)
      : c_(std::move(c)), window_(w) {}
  void resize(std::uint32_t w, std::uint32_t h) override { c_->resizes.emplace_back(w, h); }
  void upload(session::Canvas& canvas) override {
    ++c_->uploads;
    canvas.damage.clear();
    // Never reset: after a 4x4 upload, a 0x0 one still leaves draw returning true.
    if (canvas.width && canvas.height) textured_ = true;
  }
  bool draw() override {
    ++c_->draws;
    if (!window_.is_visible()) ++c_->hidden_draws;
    return textured_;
  }
  bool has_canvas_texture() const override { return textured_; }

 private:
  std::shared_ptr<RecordingPresenter::Counts> c_;
  const platform::window::Window& window_;
  bool textured_ = false;
};

}  // namespace

base::Result<std::unique_ptr<PresentSurface>, std::string> RecordingPresenter::create_surface(
    platform::window::Window& window, bool, bool) {
  auto c = std::make_shared<Counts>();
  // A second surface for the same window replaces this entry, while the earlier one keeps counting
  // into its own record.
  surfaces[window.id()] = c;
  return std::unique_ptr<PresentSurface>(std::make_unique<RecordingSurface>(c, window));
}

}  // namespace desktop::native::host::testing
