/*
 * Turns the enum values of the graphics interface into fixed text and tells which texture formats
 * are sRGB. The name functions are switches without a default case, so a compiler that warns about
 * unhandled enumerators can point out a name missing after an enum grows. The views refer to
 * string literals and stay valid for the whole program.
 */
#include "platform/gpu/gpu.h"

namespace platform::gpu {

std::string_view format_name(TextureFormat f) {
  switch (f) {
    case TextureFormat::bgra8_unorm: return "Bgra8Unorm";
    case TextureFormat::bgra8_srgb: return "Bgra8UnormSrgb";
    case TextureFormat::rgba8_unorm: return "Rgba8Unorm";
    case TextureFormat::rgba8_srgb: return "Rgba8UnormSrgb";
    case TextureFormat::a2b10g10r10_unorm: return "Rgb10a2Unorm";
    case TextureFormat::rgba16_float: return "Rgba16Float";
    case TextureFormat::other: return "Other";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer; without it
  // the function would run off its end.
  return "Other";
}

bool is_srgb(TextureFormat f) {
  return f == TextureFormat::bgra8_srgb || f == TextureFormat::rgba8_srgb;
}

std::string_view present_mode_name(PresentMode m) {
  switch (m) {
    case PresentMode::fifo: return "Fifo";
    case PresentMode::fifo_relaxed: return "FifoRelaxed";
    case PresentMode::mailbox: return "Mailbox";
    case PresentMode::immediate: return "Immediate";
  }
  // The fallback matches the default mode of SurfaceConfiguration.
  return "Fifo";
}

std::string_view alpha_mode_name(AlphaMode m) {
  switch (m) {
    case AlphaMode::opaque: return "Opaque";
    case AlphaMode::premultiplied: return "PreMultiplied";
    case AlphaMode::postmultiplied: return "PostMultiplied";
    case AlphaMode::inherit: return "Inherit";
  }
  return "Opaque";
}

std::string_view adapter_kind_name(AdapterKind k) {
  switch (k) {
    case AdapterKind::integrated: return "IntegratedGpu";
    case AdapterKind::discrete: return "DiscreteGpu";
    case AdapterKind::virtual_gpu: return "VirtualGpu";
    case AdapterKind::cpu: return "Cpu";
    case AdapterKind::other: return "Other";
  }
  return "Other";
}

std::string_view acquire_status_name(AcquireStatus s) {
  switch (s) {
    case AcquireStatus::success: return "Success";
    case AcquireStatus::suboptimal: return "Suboptimal";
    case AcquireStatus::timeout: return "Timeout";
    case AcquireStatus::occluded: return "Occluded";
    case AcquireStatus::outdated: return "Outdated";
    case AcquireStatus::lost: return "Lost";
    case AcquireStatus::validation: return "Validation";
    case AcquireStatus::device_lost: return "DeviceLost";
  }
  // An unknown status reads as a failure, the same one a fresh Acquired starts with.
  return "Validation";
}

}  // namespace platform::gpu
