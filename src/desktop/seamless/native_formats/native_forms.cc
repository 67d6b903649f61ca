/*
 * Serves converted formats from cells keyed by target. A request finds or makes its cell, waits
 * for that cell's lock, then returns the cached value or reads, converts and stores it.
 */
#include "desktop/seamless/native_formats/native_forms.h"

#include "base/blocking.h"
#include "base/log.h"

namespace desktop::seamless::native_formats {

std::shared_ptr<NativeForms::Cell> NativeForms::cell(const std::string& target) {
  std::lock_guard lock(mu_);
  auto& c = cells_[target];
  if (!c) c = std::make_shared<Cell>();
  return c;
}

base::Task<std::optional<Stored>> NativeForms::get(NativeFormat format) {
  auto c = cell(format.target);
  // Held across the read and the conversion, so a second request for the target waits here, then
  // finds the value.
  auto filling = co_await c->filling.lock();
  if (c->value) co_return lease_.is_active() ? c->value : std::nullopt;
  if (!lease_.is_active()) co_return std::nullopt;
  auto read = co_await source_->read(format.media_type);
  if (!read) {
    base::log::info("desktop_seamless::native_formats::object", "remote format read failed",
                    {{"mime_type", format.media_type.substr(0, format.media_type.find(';'))},
                     {"code", read.error().code}});
    co_return std::nullopt;
  }
  auto native = co_await base::spawn_blocking(
      [&format, stored = *read, lease = lease_] { return native_form_of(format, stored, lease); });
  if (!native) co_return std::nullopt;
  c->value = *native;
  // The lease may have ended during the read or conversion; the value stays cached but is
  // withheld.
  co_return lease_.is_active() ? c->value : std::nullopt;
}

}  // namespace desktop::seamless::native_formats
