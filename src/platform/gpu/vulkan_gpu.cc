/*
 * Implements the graphics interface on Vulkan for X11 windows. create_vulkan_gpu() picks a device
 * and builds one Device, which the surfaces, textures, buffers, bind groups, pipelines and
 * offscreen targets share. GPU work goes through its single command buffer: begin() waits for the
 * previous submission, commands are recorded, submit() sends them. A window is shown through a
 * swapchain, or on a CPU device by copying pixels to the X server. Either way the order is
 * configure, acquire, draw, present, and an outdated or lost status calls for another configure.
 */
#include "platform/gpu/vulkan_gpu.h"

#define VK_USE_PLATFORM_XLIB_KHR
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <vulkan/vulkan.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <tuple>
#include <utility>

#include "platform/gpu/main_thread.h"

namespace platform::gpu {
namespace {

constexpr std::uint32_t kVertexShader[] = {
#include "shaders/canvas.vert.inc"
};
constexpr std::uint32_t kOpaqueShader[] = {
#include "shaders/canvas_opaque.frag.inc"
};
constexpr std::uint32_t kPremultipliedShader[] = {
#include "shaders/canvas_premultiplied.frag.inc"
};

// A surface image that does not come within this time is a timeout.
constexpr std::uint64_t kAcquireTimeoutNs = 1'000'000'000;

std::string result_name(VkResult r) {
  switch (r) {
    case VK_SUCCESS:
      return "VK_SUCCESS";
    case VK_NOT_READY:
      return "VK_NOT_READY";
    case VK_TIMEOUT:
      return "VK_TIMEOUT";
    case VK_SUBOPTIMAL_KHR:
      return "VK_SUBOPTIMAL_KHR";
    case VK_ERROR_OUT_OF_HOST_MEMORY:
      return "VK_ERROR_OUT_OF_HOST_MEMORY";
    case VK_ERROR_OUT_OF_DEVICE_MEMORY:
      return "VK_ERROR_OUT_OF_DEVICE_MEMORY";
    case VK_ERROR_INITIALIZATION_FAILED:
      return "VK_ERROR_INITIALIZATION_FAILED";
    case VK_ERROR_DEVICE_LOST:
      return "VK_ERROR_DEVICE_LOST";
    case VK_ERROR_EXTENSION_NOT_PRESENT:
      return "VK_ERROR_EXTENSION_NOT_PRESENT";
    case VK_ERROR_FEATURE_NOT_PRESENT:
      return "VK_ERROR_FEATURE_NOT_PRESENT";
    case VK_ERROR_INCOMPATIBLE_DRIVER:
      return "VK_ERROR_INCOMPATIBLE_DRIVER";
    case VK_ERROR_SURFACE_LOST_KHR:
      return "VK_ERROR_SURFACE_LOST_KHR";
    case VK_ERROR_NATIVE_WINDOW_IN_USE_KHR:
      return "VK_ERROR_NATIVE_WINDOW_IN_USE_KHR";
    case VK_ERROR_OUT_OF_DATE_KHR:
      return "VK_ERROR_OUT_OF_DATE_KHR";
    default:
      return "VkResult " + std::to_string(static_cast<int>(r));
  }
}

std::string failed(std::string_view call, VkResult r) {
  return std::string(call) + " failed: " + result_name(r);
}

// One table for both directions.
constexpr std::pair<TextureFormat, VkFormat> kFormats[] = {
    {TextureFormat::bgra8_unorm, VK_FORMAT_B8G8R8A8_UNORM},
    {TextureFormat::bgra8_srgb, VK_FORMAT_B8G8R8A8_SRGB},
    {TextureFormat::rgba8_unorm, VK_FORMAT_R8G8B8A8_UNORM},
    {TextureFormat::rgba8_srgb, VK_FORMAT_R8G8B8A8_SRGB},
    {TextureFormat::a2b10g10r10_unorm, VK_FORMAT_A2B10G10R10_UNORM_PACK32},
    {TextureFormat::rgba16_float, VK_FORMAT_R16G16B16A16_SFLOAT},
};

// A format outside the table becomes VK_FORMAT_UNDEFINED, which the swapchain's configure(),
// create_pipeline() and create_offscreen_target() test for and refuse. A format added to the table
// also needs a look at bytes_per_pixel().
VkFormat to_vk(TextureFormat f) {
  for (auto [ours, vk] : kFormats) {
    if (ours == f) return vk;
  }
  return VK_FORMAT_UNDEFINED;
}

// The reverse lookup, used on what a driver offers; formats without an entry become other and are
// then left out of the capabilities.
TextureFormat from_vk(VkFormat f) {
  for (auto [ours, vk] : kFormats) {
    if (vk == f) return ours;
  }
  return TextureFormat::other;
}

// The 16-bit float format is the only one in kFormats with 64-bit pixels, the rest pack into 32
// bits; read() sizes its buffer from this.
std::uint32_t bytes_per_pixel(TextureFormat f) { return f == TextureFormat::rgba16_float ? 8 : 4; }

VkPresentModeKHR to_vk(PresentMode m) {
  switch (m) {
    case PresentMode::fifo:
      return VK_PRESENT_MODE_FIFO_KHR;
    case PresentMode::fifo_relaxed:
      return VK_PRESENT_MODE_FIFO_RELAXED_KHR;
    case PresentMode::mailbox:
      return VK_PRESENT_MODE_MAILBOX_KHR;
    case PresentMode::immediate:
      return VK_PRESENT_MODE_IMMEDIATE_KHR;
  }
  return VK_PRESENT_MODE_FIFO_KHR;
}

// Each mode maps to a single bit, so the result works both as the swapchain's choice and as a mask
// against supportedCompositeAlpha.
VkCompositeAlphaFlagBitsKHR to_vk(AlphaMode m) {
  switch (m) {
    case AlphaMode::opaque:
      return VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    case AlphaMode::premultiplied:
      return VK_COMPOSITE_ALPHA_PRE_MULTIPLIED_BIT_KHR;
    case AlphaMode::postmultiplied:
      return VK_COMPOSITE_ALPHA_POST_MULTIPLIED_BIT_KHR;
    case AlphaMode::inherit:
      return VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR;
  }
  return VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
}

AdapterKind kind_of(VkPhysicalDeviceType t) {
  switch (t) {
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU:
      return AdapterKind::integrated;
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
      return AdapterKind::discrete;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU:
      return AdapterKind::virtual_gpu;
    case VK_PHYSICAL_DEVICE_TYPE_CPU:
      return AdapterKind::cpu;
    default:
      return AdapterKind::other;
  }
}

// Low-power preference among real GPUs; the CPU device only as the fallback.
int preference(AdapterKind k) {
  // Smaller is better: candidates() sorts by this number, so an integrated device (0) comes before
  // a discrete one (1) and a CPU device (4) goes last.
  switch (k) {
    case AdapterKind::integrated:
      return 0;
    case AdapterKind::discrete:
      return 1;
    case AdapterKind::virtual_gpu:
      return 2;
    case AdapterKind::other:
      return 3;
    case AdapterKind::cpu:
      return 4;
  }
  return 5;
}

// Compares half-open ranges, so rectangles that only touch do not overlap: x 0 width 10 and x 10
// width 5 give false because 10 < 10 fails. The sums rely on write_texture() having checked the
// rectangles against the texture first, which keeps them from wrapping.
bool overlaps(const Rect& a, const Rect& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

// Plain handles without a destructor: whoever receives one frees the memory. mapped is null when
// the memory type cannot be seen by the CPU, and freeing the memory also ends the mapping.
struct Allocation {
  VkDeviceMemory memory = VK_NULL_HANDLE;
  void* mapped = nullptr;
};

// Everything of one device that its objects share. Objects hold it by a
// shared handle, so the device outlives the last of them.
struct Device {
  VkInstance instance = VK_NULL_HANDLE;
  // Set when the instance offers both surface extensions; without it create_surface() refuses,
  // while offscreen work is still possible.
  bool has_xlib_surface = false;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  VkPhysicalDeviceMemoryProperties memory_properties{};
  std::uint32_t queue_family = 0;
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  VkCommandPool command_pool = VK_NULL_HANDLE;
  VkCommandBuffer commands = VK_NULL_HANDLE;
  // One fence serves all submissions: submit() resets it and wait() waits on it, and submitted
  // tells whether it stands for anything.
  VkFence fence = VK_NULL_HANDLE;
  bool submitted = false;  // the fence belongs to work not yet waited for
  // Once true it stays true: check() sets it and nothing clears it, so a lost device has to be
  // replaced as a whole.
  bool lost = false;
  VkSampler nearest = VK_NULL_HANDLE;
  VkSampler linear = VK_NULL_HANDLE;
  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
  VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
  VkShaderModule vertex = VK_NULL_HANDLE;
  VkShaderModule opaque = VK_NULL_HANDLE;
  VkShaderModule premultiplied = VK_NULL_HANDLE;
  // Passes are made on first use and kept until the device goes, so callers hold the handles
  // without owning them.
  std::map<std::tuple<VkFormat, VkImageLayout, VkImageLayout>, VkRenderPass> render_passes;
  VkBuffer staging = VK_NULL_HANDLE;
  Allocation staging_memory;
  VkDeviceSize staging_size = 0;
  AdapterInfo info;

  Device() = default;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Also cleans up after a make_device() that stopped half way: Vulkan ignores null handles in
  // destroy calls, so members not yet made do no harm. Waiting for idle comes first because
  // nothing in use may be destroyed; the command buffer goes with its pool, and the device must go
  // before the instance it came from.
  ~Device() {
    if (device != VK_NULL_HANDLE) {
      vkDeviceWaitIdle(device);
      destroy_staging();
      for (auto& [key, pass] : render_passes) vkDestroyRenderPass(device, pass, nullptr);
      vkDestroyShaderModule(device, vertex, nullptr);
      vkDestroyShaderModule(device, opaque, nullptr);
      vkDestroyShaderModule(device, premultiplied, nullptr);
      vkDestroyPipelineLayout(device, pipeline_layout, nullptr);
      vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
      vkDestroySampler(device, nearest, nullptr);
      vkDestroySampler(device, linear, nullptr);
      vkDestroyFence(device, fence, nullptr);
      vkDestroyCommandPool(device, command_pool, nullptr);
      vkDestroyDevice(device, nullptr);
    }
    if (instance != VK_NULL_HANDLE) vkDestroyInstance(instance, nullptr);
  }

  // Notes a device loss in any result.
  VkResult check(VkResult r) {
    if (r == VK_ERROR_DEVICE_LOST) lost = true;
    return r;
  }

  // Lets the create calls fail early with a plain text after a loss, without calling the driver.
  base::Result<void, std::string> usable() const {
    if (lost) return base::make_unexpected(std::string("the graphics device was lost"));
    return {};
  }

  // At most one submission is in flight: host-visible memory (staging,
  // uniforms) and the one command buffer are reused only after it ends.
  base::Result<void, std::string> wait() {
    // With nothing in flight there is no fence to wait for, and an earlier device loss is still
    // reported.
    if (!submitted) return usable();
    // Blocks without a time limit. If the wait fails, submitted stays true and the memory and
    // command buffer still count as in use.
    VkResult r = check(vkWaitForFences(device, 1, &fence, VK_TRUE, UINT64_MAX));
    if (r != VK_SUCCESS) return base::make_unexpected(failed("vkWaitForFences", r));
    submitted = false;
    return {};
  }

  // Makes the single command buffer ready for recording. Waiting first is what allows the reset,
  // since a command buffer may not be reset while the GPU runs it. Each caller pairs this with
  // submit(), and a recording whose submit failed is dropped by the next reset.
  base::Result<void, std::string> begin() {
    if (auto ok = wait(); !ok) return ok;
    if (VkResult r = vkResetCommandBuffer(commands, 0); r != VK_SUCCESS) {
      return base::make_unexpected(failed("vkResetCommandBuffer", check(r)));
    }
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (VkResult r = vkBeginCommandBuffer(commands, &begin); r != VK_SUCCESS) {
      return base::make_unexpected(failed("vkBeginCommandBuffer", check(r)));
    }
    return {};
  }

  // Ends the recording and queues it without waiting for the GPU. The semaphores are for swapchain
  // frames: the GPU holds back colour output until the acquired image is free, and signals the
  // second one for the present. Other work passes neither and is ordered by the fence alone.
  base::Result<void, std::string> submit(VkSemaphore wait_semaphore = VK_NULL_HANDLE,
                                         VkSemaphore signal_semaphore = VK_NULL_HANDLE) {
    if (VkResult r = vkEndCommandBuffer(commands); r != VK_SUCCESS) {
      return base::make_unexpected(failed("vkEndCommandBuffer", check(r)));
    }
    // The fence must be unsignalled when it is submitted. It is free here because begin() has
    // waited for the earlier work.
    vkResetFences(device, 1, &fence);
    VkPipelineStageFlags stage = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    VkSubmitInfo info{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    if (wait_semaphore != VK_NULL_HANDLE) {
      info.waitSemaphoreCount = 1;
      info.pWaitSemaphores = &wait_semaphore;
      info.pWaitDstStageMask = &stage;
    }
    info.commandBufferCount = 1;
    info.pCommandBuffers = &commands;
    if (signal_semaphore != VK_NULL_HANDLE) {
      info.signalSemaphoreCount = 1;
      info.pSignalSemaphores = &signal_semaphore;
    }
    if (VkResult r = check(vkQueueSubmit(queue, 1, &info, fence)); r != VK_SUCCESS) {
      return base::make_unexpected(failed("vkQueueSubmit", r));
    }
    // Set only once the queue has taken the work; after a failed submit the fence would never
    // signal and wait() would hang.
    submitted = true;
    return {};
  }

  // Looks for the first type that the resource allows and that has all the wanted flags. With bits
  // 0b0110, types 1 and 2 are tried in that order and type 0 is skipped. Passing 0 for the flags
  // accepts the first allowed type.
  std::optional<std::uint32_t> memory_type(std::uint32_t bits, VkMemoryPropertyFlags wanted) const {
    for (std::uint32_t i = 0; i < memory_properties.memoryTypeCount; ++i) {
      if ((bits & (1u << i)) &&
          (memory_properties.memoryTypes[i].propertyFlags & wanted) == wanted) {
        return i;
      }
    }
    return std::nullopt;
  }

  // Tries the wanted flags, then the fallback; images pass 0 as fallback, so any type they allow
  // will do. Memory the CPU can see is mapped here for good, even if only device-local memory was
  // asked for, as on devices where one type is both.
  base::Result<Allocation, std::string> allocate(VkMemoryRequirements req,
                                                 VkMemoryPropertyFlags wanted,
                                                 VkMemoryPropertyFlags fallback) {
    auto type = memory_type(req.memoryTypeBits, wanted);
    if (!type) type = memory_type(req.memoryTypeBits, fallback);
    if (!type) return base::make_unexpected(std::string("no suitable graphics memory"));
    VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    info.allocationSize = req.size;
    info.memoryTypeIndex = *type;
    Allocation a;
    if (VkResult r = check(vkAllocateMemory(device, &info, nullptr, &a.memory)); r != VK_SUCCESS) {
      return base::make_unexpected(failed("vkAllocateMemory", r));
    }
    if (memory_properties.memoryTypes[*type].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) {
      if (VkResult r = vkMapMemory(device, a.memory, 0, VK_WHOLE_SIZE, 0, &a.mapped);
          r != VK_SUCCESS) {
        vkFreeMemory(device, a.memory, nullptr);
        return base::make_unexpected(failed("vkMapMemory", check(r)));
      }
    }
    return a;
  }

  // A host-visible, coherent buffer, mapped for its whole life.
  base::Result<std::pair<VkBuffer, Allocation>, std::string> host_buffer(VkDeviceSize size,
                                                                         VkBufferUsageFlags usage) {
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = size;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkBuffer buffer = VK_NULL_HANDLE;
    if (VkResult r = check(vkCreateBuffer(device, &info, nullptr, &buffer)); r != VK_SUCCESS) {
      return base::make_unexpected(failed("vkCreateBuffer", r));
    }
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(device, buffer, &req);
    // Wanted and fallback are the same, so there is no compromise: users of this buffer copy
    // through mapped directly and make no flush calls, which only coherent memory allows.
    constexpr VkMemoryPropertyFlags host =
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    auto memory = allocate(req, host, host);
    if (!memory) {
      vkDestroyBuffer(device, buffer, nullptr);
      return base::make_unexpected(memory.error());
    }
    vkBindBufferMemory(device, buffer, memory->memory, 0);
    return std::pair{buffer, *memory};
  }

  void destroy_staging() {
    if (staging != VK_NULL_HANDLE) vkDestroyBuffer(device, staging, nullptr);
    if (staging_memory.memory != VK_NULL_HANDLE)
      vkFreeMemory(device, staging_memory.memory, nullptr);
    // Reset so that a failed reserve_staging() leaves a state the next call can grow from and the
    // destructor can run over.
    staging = VK_NULL_HANDLE;
    staging_memory = {};
    staging_size = 0;
  }

  // Staging room for at least `size` bytes; only called between submissions.
  base::Result<void, std::string> reserve_staging(VkDeviceSize size) {
    if (size <= staging_size) return {};
    // Doubles the old size, with the doubling capped at 64 MiB, but never gives less than asked:
    // from 1 MiB a request for 1.5 MiB gives 2 MiB, and from 64 MiB a request for 70 MiB gives
    // exactly 70. Repeated small growth thus costs few allocations.
    VkDeviceSize grown =
        std::max<VkDeviceSize>(size, std::min<VkDeviceSize>(staging_size * 2, 64u << 20));
    // The old buffer goes first and its contents are not carried over, so callers reserve before
    // they fill.
    destroy_staging();
    auto made = host_buffer(grown, VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
    if (!made) return base::make_unexpected(made.error());
    staging = made->first;
    staging_memory = made->second;
    staging_size = grown;
    return {};
  }

  // The image's contents before the pass are dropped unless it comes in a
  // layout of its own (a kept frame).
  base::Result<VkRenderPass, std::string> render_pass(
      VkFormat format, VkImageLayout final_layout,
      VkImageLayout initial_layout = VK_IMAGE_LAYOUT_UNDEFINED) {
    // The layouts are part of the key because they change what the pass does to the image, while
    // the extent is not: that belongs to the framebuffer.
    auto key = std::tuple{format, initial_layout, final_layout};
    if (auto it = render_passes.find(key); it != render_passes.end()) return it->second;
    VkAttachmentDescription color{};
    color.format = format;
    color.samples = VK_SAMPLE_COUNT_1_BIT;
    // The clear reaches only the render area, so a pass with a kept initial layout leaves the
    // pixels outside that area as they were.
    color.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    color.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    color.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    color.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    color.initialLayout = initial_layout;
    color.finalLayout = final_layout;
    VkAttachmentReference ref{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkSubpassDescription subpass{};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &ref;
    // The image becomes writable once the acquire semaphore (waited at
    // colour output) has signalled, and earlier reads of it have ended.
    VkSubpassDependency before{};
    before.srcSubpass = VK_SUBPASS_EXTERNAL;
    before.dstSubpass = 0;
    before.srcStageMask =
        VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT;
    before.dstStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    before.srcAccessMask = 0;
    before.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    VkSubpassDependency after{};
    after.srcSubpass = 0;
    after.dstSubpass = VK_SUBPASS_EXTERNAL;
    after.srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    // Lets a copy recorded after the pass, as in a read-back, see the finished colours. A present
    // is ordered by its semaphore instead, so the bottom of the pipe is enough for it.
    after.dstStageMask = VK_PIPELINE_STAGE_TRANSFER_BIT | VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT;
    after.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    after.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    std::array deps{before, after};
    VkRenderPassCreateInfo info{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
    info.attachmentCount = 1;
    info.pAttachments = &color;
    info.subpassCount = 1;
    info.pSubpasses = &subpass;
    info.dependencyCount = static_cast<std::uint32_t>(deps.size());
    info.pDependencies = deps.data();
    VkRenderPass pass = VK_NULL_HANDLE;
    if (VkResult r = check(vkCreateRenderPass(device, &info, nullptr, &pass)); r != VK_SUCCESS) {
      return base::make_unexpected(failed("vkCreateRenderPass", r));
    }
    render_passes.emplace(key, pass);
    return pass;
  }

  base::Result<VkImageView, std::string> image_view(VkImage image, VkFormat format) {
    VkImageViewCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    info.image = image;
    info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    info.format = format;
    info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageView view = VK_NULL_HANDLE;
    if (VkResult r = check(vkCreateImageView(device, &info, nullptr, &view)); r != VK_SUCCESS) {
      return base::make_unexpected(failed("vkCreateImageView", r));
    }
    return view;
  }

  // Ties the view to the pass at a fixed size, so a new image size needs a new framebuffer. The
  // caller owns the result; the pass stays with the device.
  base::Result<VkFramebuffer, std::string> framebuffer(VkRenderPass pass, VkImageView view,
                                                       Extent extent) {
    VkFramebufferCreateInfo info{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
    info.renderPass = pass;
    info.attachmentCount = 1;
    info.pAttachments = &view;
    info.width = extent.width;
    info.height = extent.height;
    info.layers = 1;
    VkFramebuffer fb = VK_NULL_HANDLE;
    if (VkResult r = check(vkCreateFramebuffer(device, &info, nullptr, &fb)); r != VK_SUCCESS) {
      return base::make_unexpected(failed("vkCreateFramebuffer", r));
    }
    return fb;
  }

  // Records a layout change together with the memory ordering around it. The from layout has to be
  // the one the image is really in, since Vulkan does not look it up; only
  // VK_IMAGE_LAYOUT_UNDEFINED is free of that and lets the contents go.
  void barrier(VkImage image, VkImageLayout from, VkImageLayout to, VkAccessFlags src_access,
               VkAccessFlags dst_access, VkPipelineStageFlags src_stage,
               VkPipelineStageFlags dst_stage) {
    VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    b.srcAccessMask = src_access;
    b.dstAccessMask = dst_access;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(commands, src_stage, dst_stage, 0, 0, nullptr, 0, nullptr, 1, &b);
  }

  // Draws the triangle over the whole target, touching only `area`.
  void record_draw(VkRenderPass pass, VkFramebuffer fb, Extent extent, VkPipeline pipeline,
                   VkDescriptorSet set, std::optional<Rect> area = std::nullopt) {
    Rect a = area.value_or(Rect{0, 0, extent.width, extent.height});
    VkRect2D scissor{{static_cast<std::int32_t>(a.x), static_cast<std::int32_t>(a.y)},
                     {a.width, a.height}};
    VkClearValue clear{};
    clear.color = {{0.0f, 0.0f, 0.0f, 0.0f}};
    VkRenderPassBeginInfo begin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    begin.renderPass = pass;
    begin.framebuffer = fb;
    // Render area and scissor are the same rectangle: one limits the clear, the other the
    // fragments.
    begin.renderArea = scissor;
    begin.clearValueCount = 1;
    begin.pClearValues = &clear;
    vkCmdBeginRenderPass(commands, &begin, VK_SUBPASS_CONTENTS_INLINE);
    vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    // The viewport spans the whole target even for a partial draw, so the triangle keeps its place
    // and a redrawn part gets the same pixels as in a full draw.
    VkViewport viewport{
        0.0f, 0.0f, static_cast<float>(extent.width), static_cast<float>(extent.height),
        0.0f, 1.0f};
    vkCmdSetViewport(commands, 0, 1, &viewport);
    vkCmdSetScissor(commands, 0, 1, &scissor);
    vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_layout, 0, 1, &set,
                            0, nullptr);
    // No vertex buffer is bound; the vertex shader has only the vertex index and the uniform to
    // place the corners from.
    vkCmdDraw(commands, 3, 1, 0, 0);
    vkCmdEndRenderPass(commands);
  }
};

// A sampled RGBA image. Between submissions it rests in the shader-read layout: create_texture()
// leaves it so, and write_texture() and the canvas copy put it back, which lets a bind group name
// that layout once. The destructor waits for the GPU before it frees anything, and accepts a
// texture that was only half made.
class VulkanTexture final : public Texture {
 public:
  VulkanTexture(std::shared_ptr<Device> d, Extent e) : d_(std::move(d)), extent_(e) {}
  ~VulkanTexture() override {
    (void)d_->wait();
    vkDestroyImageView(d_->device, view, nullptr);
    vkDestroyImage(d_->device, image, nullptr);
    vkFreeMemory(d_->device, memory, nullptr);
  }
  Extent extent() const override { return extent_; }

  std::shared_ptr<Device> d_;
  Extent extent_;
  VkImage image = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;
};

// Uniform memory that the CPU writes through the mapping; write_buffer() waits for the GPU first,
// since there is one copy and no spare to switch to.
class VulkanBuffer final : public Buffer {
 public:
  explicit VulkanBuffer(std::shared_ptr<Device> d) : d_(std::move(d)) {}
  ~VulkanBuffer() override {
    (void)d_->wait();
    vkDestroyBuffer(d_->device, buffer, nullptr);
    vkFreeMemory(d_->device, memory.memory, nullptr);
  }

  std::shared_ptr<Device> d_;
  VkBuffer buffer = VK_NULL_HANDLE;
  Allocation memory;
  // The size asked for; the memory behind it may be larger, so limits are checked against this.
  std::size_t size = 0;
};

class VulkanBindGroup final : public BindGroup {
 public:
  explicit VulkanBindGroup(std::shared_ptr<Device> d) : d_(std::move(d)) {}
  ~VulkanBindGroup() override {
    (void)d_->wait();
    vkDestroyDescriptorPool(d_->device, pool, nullptr);
  }

  std::shared_ptr<Device> d_;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  VkDescriptorSet set = VK_NULL_HANDLE;
  // What the set binds; their owner keeps them alive while the group is used.
  VulkanTexture* texture = nullptr;
  // Also read by the CPU: copies_canvas() looks at the floats to see whether the canvas is shown
  // one to one.
  VulkanBuffer* view = nullptr;
};

class VulkanPipeline final : public Pipeline {
 public:
  VulkanPipeline(std::shared_ptr<Device> d, TextureFormat f, FragmentEntry e)
      : d_(std::move(d)), format_(f), entry_(e) {}
  ~VulkanPipeline() override {
    (void)d_->wait();
    vkDestroyPipeline(d_->device, pipeline, nullptr);
  }
  TextureFormat format() const override { return format_; }
  // Kept for the CPU presentation, which may copy instead of draw for the opaque entry only.
  FragmentEntry entry() const { return entry_; }

  std::shared_ptr<Device> d_;
  TextureFormat format_;
  FragmentEntry entry_;
  VkPipeline pipeline = VK_NULL_HANDLE;
};

// A frame of either kind of surface draws itself.
class DrawableFrame : public Frame {
 public:
  virtual base::Result<void, std::string> draw(VulkanPipeline& pipeline, VulkanBindGroup& group,
                                               std::span<const Rect> changed) = 0;
};

class VulkanSurface;

// One acquired swapchain image, named by its index into the surface's framebuffers and semaphores.
// It holds a bare pointer, so the surface must outlive it. The two flags carry it through draw()
// and present(); a frame destroyed without being presented tells the surface in its destructor.
class VulkanFrame final : public DrawableFrame {
 public:
  VulkanFrame(VulkanSurface* s, std::uint32_t index) : surface(s), image(index) {}
  ~VulkanFrame() override;
  base::Result<void, std::string> draw(VulkanPipeline& pipeline, VulkanBindGroup& group,
                                       std::span<const Rect> changed) override;

  VulkanSurface* surface;
  std::uint32_t image;
  bool drawn = false;
  bool presented = false;
};

// Presents through a Vulkan swapchain. configure() builds the swapchain and its per-image objects,
// acquire() hands out a frame, the frame draws itself into its image, and present() queues it. Two
// flags steer recovery: outdated_ asks for a new swapchain and lost_ for a new surface as well,
// and both make acquire() refuse until configure() has dealt with them.
class VulkanSurface final : public Surface {
 public:
  VulkanSurface(std::shared_ptr<Device> d, NativeWindow w) : d_(std::move(d)), window_(w) {}
  ~VulkanSurface() override {
    (void)d_->wait();
    destroy_swapchain();
    if (surface != VK_NULL_HANDLE) vkDestroySurfaceKHR(d_->instance, surface, nullptr);
  }

  // Called once after construction and again by configure() for a lost surface. Being separate
  // from the constructor, it can return a failure as text; the handle is set back to null so the
  // destructor does not touch it.
  base::Result<void, std::string> make_surface() {
    VkXlibSurfaceCreateInfoKHR info{VK_STRUCTURE_TYPE_XLIB_SURFACE_CREATE_INFO_KHR};
    info.dpy = static_cast<Display*>(window_.x11_display);
    info.window = static_cast<::Window>(window_.x11_window);
    if (VkResult r = vkCreateXlibSurfaceKHR(d_->instance, &info, nullptr, &surface);
        r != VK_SUCCESS) {
      surface = VK_NULL_HANDLE;
      return base::make_unexpected(failed("vkCreateXlibSurfaceKHR", r));
    }
    return {};
  }

  // Lists what both the driver offers and this code knows. An early return gives empty lists,
  // which say that nothing can be presented: on a lost device, or when the chosen queue family
  // cannot present to this window. Formats and present modes keep the driver's order.
  SurfaceCapabilities capabilities() override {
    NORLA_GPU_ON_MAIN_THREAD();
    SurfaceCapabilities caps;
    if (surface == VK_NULL_HANDLE || d_->lost) return caps;
    VkBool32 supported = VK_FALSE;
    if (vkGetPhysicalDeviceSurfaceSupportKHR(d_->physical, d_->queue_family, surface, &supported) !=
            VK_SUCCESS ||
        !supported) {
      return caps;
    }
    std::uint32_t n = 0;
    vkGetPhysicalDeviceSurfaceFormatsKHR(d_->physical, surface, &n, nullptr);
    std::vector<VkSurfaceFormatKHR> formats(n);
    vkGetPhysicalDeviceSurfaceFormatsKHR(d_->physical, surface, &n, formats.data());
    for (const auto& f : formats) {
      TextureFormat t = from_vk(f.format);
      // Only entries with the sRGB colour space count, since configure() always asks for that one.
      if (f.colorSpace != VK_COLOR_SPACE_SRGB_NONLINEAR_KHR || t == TextureFormat::other) continue;
      if (std::find(caps.formats.begin(), caps.formats.end(), t) == caps.formats.end()) {
        caps.formats.push_back(t);
      }
    }
    n = 0;
    vkGetPhysicalDeviceSurfacePresentModesKHR(d_->physical, surface, &n, nullptr);
    std::vector<VkPresentModeKHR> modes(n);
    vkGetPhysicalDeviceSurfacePresentModesKHR(d_->physical, surface, &n, modes.data());
    for (auto m : modes) {
      for (auto p : {PresentMode::fifo, PresentMode::fifo_relaxed, PresentMode::mailbox,
                     PresentMode::immediate}) {
        if (to_vk(p) == m) caps.present_modes.push_back(p);
      }
    }
    VkSurfaceCapabilitiesKHR sc;
    if (vkGetPhysicalDeviceSurfaceCapabilitiesKHR(d_->physical, surface, &sc) == VK_SUCCESS) {
      for (auto a : {AlphaMode::opaque, AlphaMode::premultiplied, AlphaMode::postmultiplied,
                     AlphaMode::inherit}) {
        if (sc.supportedCompositeAlpha & to_vk(a)) caps.alpha_modes.push_back(a);
      }
    }
    return caps;
  }

  // Rebuilds the swapchain for the window as it is now and returns the size actually used, which
  // may differ from the one asked for. It waits for the GPU, remakes a lost surface, reads the
  // surface's limits and only then creates. On a failure after the old swapchain is gone,
  // acquire() hands out no frame until a later call succeeds.
  base::Result<Extent, std::string> configure(const SurfaceConfiguration& config) override {
    NORLA_GPU_ON_MAIN_THREAD();
    if (auto ok = d_->wait(); !ok) return base::make_unexpected(ok.error());
    VkFormat format = to_vk(config.format);
    if (format == VK_FORMAT_UNDEFINED) {
      return base::make_unexpected(std::string("the surface format cannot be drawn into"));
    }
    if (lost_) {
      // A lost surface is remade on the same window.
      destroy_swapchain();
      vkDestroySurfaceKHR(d_->instance, surface, nullptr);
      surface = VK_NULL_HANDLE;
      if (auto ok = make_surface(); !ok) return base::make_unexpected(ok.error());
      lost_ = false;
    }
    VkSurfaceCapabilitiesKHR caps;
    if (VkResult r =
            d_->check(vkGetPhysicalDeviceSurfaceCapabilitiesKHR(d_->physical, surface, &caps));
        r != VK_SUCCESS) {
      if (r == VK_ERROR_SURFACE_LOST_KHR) lost_ = true;
      return base::make_unexpected(failed("vkGetPhysicalDeviceSurfaceCapabilitiesKHR", r));
    }
    Extent extent{config.width, config.height};
    // UINT32_MAX is Vulkan's mark for a surface that lets the swapchain choose the size.
    if (caps.currentExtent.width != UINT32_MAX) {
      // The window system fixes the size: the window's own, whatever was asked.
      extent = {caps.currentExtent.width, caps.currentExtent.height};
    } else {
      extent.width = std::clamp(extent.width, caps.minImageExtent.width, caps.maxImageExtent.width);
      extent.height =
          std::clamp(extent.height, caps.minImageExtent.height, caps.maxImageExtent.height);
    }
    // A minimised window may report 0x0, and Vulkan does not accept a swapchain without area.
    if (extent.width == 0 || extent.height == 0) {
      return base::make_unexpected(std::string("the window has no area to draw on"));
    }
    if (!(caps.supportedCompositeAlpha & to_vk(config.alpha_mode))) {
      return base::make_unexpected(std::string("the surface does not offer alpha mode ") +
                                   std::string(alpha_mode_name(config.alpha_mode)));
    }
    // One image on screen and one drawn into is what a latency of one needs.
    std::uint32_t images = std::max(caps.minImageCount, config.max_frame_latency + 1);
    // Zero means no upper limit. With a latency of 1 and a driver minimum of 3 the request is 3
    // images; a maximum of 2 with a latency of 2 brings 3 down to 2.
    if (caps.maxImageCount != 0) images = std::min(images, caps.maxImageCount);

    VkSwapchainCreateInfoKHR info{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
    info.surface = surface;
    info.minImageCount = images;
    info.imageFormat = format;
    info.imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
    info.imageExtent = {extent.width, extent.height};
    info.imageArrayLayers = 1;
    info.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.preTransform = caps.currentTransform;
    info.compositeAlpha = to_vk(config.alpha_mode);
    info.presentMode = to_vk(config.present_mode);
    info.clipped = VK_TRUE;
    // Handing over the old swapchain lets the driver reuse its resources. It is retired by the
    // call even if that fails, so it is destroyed right after in both cases; destroy_swapchain()
    // still sees the old handle, as the new one is held in made until then.
    info.oldSwapchain = swapchain;
    VkSwapchainKHR made = VK_NULL_HANDLE;
    VkResult r = d_->check(vkCreateSwapchainKHR(d_->device, &info, nullptr, &made));
    destroy_swapchain();
    if (r != VK_SUCCESS) {
      if (r == VK_ERROR_SURFACE_LOST_KHR) lost_ = true;
      return base::make_unexpected(failed("vkCreateSwapchainKHR", r));
    }
    swapchain = made;
    auto built = build_images(format, extent);
    if (!built) {
      destroy_swapchain();
      return base::make_unexpected(built.error());
    }
    // Stored only after everything worked, so draw() checks pipelines against a configuration that
    // is really in place.
    config_ = config;
    extent_ = extent;
    outdated_ = false;
    return extent;
  }

  // Checks the known states before asking the driver for an image. A frame comes back with success
  // and suboptimal; the other statuses carry none and tell the caller whether to configure again
  // (outdated, lost), try later (timeout) or give up the device (device_lost).
  Acquired acquire() override {
    NORLA_GPU_ON_MAIN_THREAD();
    if (d_->lost) return {AcquireStatus::device_lost, nullptr};
    if (lost_) return {AcquireStatus::lost, nullptr};
    if (swapchain == VK_NULL_HANDLE) return {AcquireStatus::validation, nullptr};
    // Not every driver notices a window that changed size under its
    // swapchain (lavapipe does not): the window's own size tells.
    VkSurfaceCapabilitiesKHR caps;
    VkResult c = d_->check(vkGetPhysicalDeviceSurfaceCapabilitiesKHR(d_->physical, surface, &caps));
    if (c == VK_ERROR_SURFACE_LOST_KHR) {
      lost_ = true;
      return {AcquireStatus::lost, nullptr};
    }
    // UINT32_MAX means the window has no size of its own to compare. Otherwise a window resized
    // from 800x600 to 801x600 already counts as outdated.
    if (c == VK_SUCCESS && caps.currentExtent.width != UINT32_MAX &&
        (caps.currentExtent.width != extent_.width ||
         caps.currentExtent.height != extent_.height)) {
      outdated_ = true;
    }
    if (outdated_) return {AcquireStatus::outdated, nullptr};
    // The acquire semaphore is free again once the last submission ended.
    if (!d_->wait()) return {AcquireStatus::device_lost, nullptr};
    std::uint32_t index = 0;
    // Success means the image index is known, not that the image is ready: the GPU waits for
    // acquired before it writes colour.
    VkResult r = d_->check(vkAcquireNextImageKHR(d_->device, swapchain, kAcquireTimeoutNs, acquired,
                                                 VK_NULL_HANDLE, &index));
    switch (r) {
      case VK_SUCCESS:
        return {AcquireStatus::success, std::make_unique<VulkanFrame>(this, index)};
      // A suboptimal image can still be drawn and shown, so it counts as acquired and comes with a
      // frame.
      case VK_SUBOPTIMAL_KHR:
        return {AcquireStatus::suboptimal, std::make_unique<VulkanFrame>(this, index)};
      case VK_TIMEOUT:
      case VK_NOT_READY:
        return {AcquireStatus::timeout, nullptr};
      case VK_ERROR_OUT_OF_DATE_KHR:
        outdated_ = true;
        return {AcquireStatus::outdated, nullptr};
      case VK_ERROR_SURFACE_LOST_KHR:
        lost_ = true;
        return {AcquireStatus::lost, nullptr};
      case VK_ERROR_DEVICE_LOST:
        return {AcquireStatus::device_lost, nullptr};
      default:
        return {AcquireStatus::validation, nullptr};
    }
  }

  // Takes the frame over; it is destroyed on return. The present waits on the image's own
  // semaphore, signalled when its drawing ends, so the CPU does not have to wait here.
  void present(std::unique_ptr<Frame> frame) override {
    NORLA_GPU_ON_MAIN_THREAD();
    auto* f = static_cast<VulkanFrame*>(frame.get());
    if (f == nullptr || f->surface != this || !f->drawn) return;  // the frame's destructor mends
    VkPresentInfoKHR info{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
    info.waitSemaphoreCount = 1;
    info.pWaitSemaphores = &rendered[f->image];
    info.swapchainCount = 1;
    info.pSwapchains = &swapchain;
    info.pImageIndices = &f->image;
    // Set before the result is known: once the image is handed to the queue it is no longer this
    // frame's to mend, and the result below sets the flags itself.
    f->presented = true;
    VkResult r = d_->check(vkQueuePresentKHR(d_->queue, &info));
    // A window that changed under the swapchain gets a fresh one before the
    // next image: the caller configures again when the acquire says so.
    if (r == VK_SUBOPTIMAL_KHR || r == VK_ERROR_OUT_OF_DATE_KHR) outdated_ = true;
    if (r == VK_ERROR_SURFACE_LOST_KHR) lost_ = true;
  }

  // An image acquired and never presented holds the acquire semaphore in a
  // signalled state and the image out of rotation: the swapchain is made
  // again before the next image.
  void abandoned() { outdated_ = true; }

  std::shared_ptr<Device> d_;
  NativeWindow window_;
  VkSurfaceKHR surface = VK_NULL_HANDLE;
  VkSwapchainKHR swapchain = VK_NULL_HANDLE;
  VkRenderPass pass = VK_NULL_HANDLE;
  // Views, framebuffers and rendered have one entry per swapchain image, in the swapchain's order,
  // so the index of an acquired image fits all three.
  std::vector<VkImageView> views;
  std::vector<VkFramebuffer> framebuffers;
  std::vector<VkSemaphore> rendered;  // per image: drawing ended, the image may be shown
  // One is enough because acquire() first waits for the previous submission, the one that waited
  // on it.
  VkSemaphore acquired = VK_NULL_HANDLE;
  SurfaceConfiguration config_;
  Extent extent_;
  // Set by acquire(), present() and an abandoned frame; a configure() that succeeds clears it.
  bool outdated_ = false;
  // Cleared as soon as the surface is made anew, even if the swapchain then fails.
  bool lost_ = false;

 private:
  // Makes the view, framebuffer and semaphore for each image the driver gave, which may be more
  // than were asked for. Each handle goes into its list as soon as it exists, so that
  // destroy_swapchain() finds it if a later step fails.
  base::Result<void, std::string> build_images(VkFormat format, Extent extent) {
    auto render_pass = d_->render_pass(format, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
    if (!render_pass) return base::make_unexpected(render_pass.error());
    pass = *render_pass;
    std::uint32_t n = 0;
    vkGetSwapchainImagesKHR(d_->device, swapchain, &n, nullptr);
    std::vector<VkImage> images(n);
    vkGetSwapchainImagesKHR(d_->device, swapchain, &n, images.data());
    VkSemaphoreCreateInfo sem{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    if (VkResult r = vkCreateSemaphore(d_->device, &sem, nullptr, &acquired); r != VK_SUCCESS) {
      return base::make_unexpected(failed("vkCreateSemaphore", d_->check(r)));
    }
    for (VkImage image : images) {
      auto view = d_->image_view(image, format);
      if (!view) return base::make_unexpected(view.error());
      views.push_back(*view);
      auto fb = d_->framebuffer(pass, *view, extent);
      if (!fb) return base::make_unexpected(fb.error());
      framebuffers.push_back(*fb);
      VkSemaphore s = VK_NULL_HANDLE;
      if (VkResult r = vkCreateSemaphore(d_->device, &sem, nullptr, &s); r != VK_SUCCESS) {
        return base::make_unexpected(failed("vkCreateSemaphore", d_->check(r)));
      }
      // One semaphore per image: an image handed out again shows that its earlier present has
      // finished with the semaphore.
      rendered.push_back(s);
    }
    return {};
  }

  // Tears down from the framebuffers to the swapchain and clears the lists, so calling it twice or
  // on a half-built set does no harm. The idle wait reaches all work on the queue, not only the
  // last fenced submission. The images belong to the swapchain and go with it.
  void destroy_swapchain() {
    if (d_->device == VK_NULL_HANDLE) return;
    if (!views.empty() || swapchain != VK_NULL_HANDLE) vkDeviceWaitIdle(d_->device);
    for (auto fb : framebuffers) vkDestroyFramebuffer(d_->device, fb, nullptr);
    for (auto v : views) vkDestroyImageView(d_->device, v, nullptr);
    for (auto s : rendered) vkDestroySemaphore(d_->device, s, nullptr);
    if (acquired != VK_NULL_HANDLE) vkDestroySemaphore(d_->device, acquired, nullptr);
    if (swapchain != VK_NULL_HANDLE) vkDestroySwapchainKHR(d_->device, swapchain, nullptr);
    framebuffers.clear();
    views.clear();
    rendered.clear();
    acquired = VK_NULL_HANDLE;
    swapchain = VK_NULL_HANDLE;
  }
};

VulkanFrame::~VulkanFrame() {
  if (!presented) surface->abandoned();
}

// A swapchain image holds a frame from several presents ago: all of it is
// drawn again.
base::Result<void, std::string> VulkanFrame::draw(VulkanPipeline& p, VulkanBindGroup& group,
                                                  std::span<const Rect>) {
  VulkanSurface& s = *surface;
  // A second submit would wait on the acquire semaphore again, which nothing would signal.
  if (drawn) return base::make_unexpected(std::string("the frame was drawn already"));
  // Pipeline and render pass are compatible only when their formats match.
  if (p.format() != s.config_.format) {
    return base::make_unexpected(std::string("the pipeline's format is not the surface's"));
  }
  if (auto ok = s.d_->begin(); !ok) return ok;
  s.d_->record_draw(s.pass, s.framebuffers[image], s.extent_, p.pipeline, group.set);
  // On failure drawn stays false, so present() does not queue the image and the destructor has the
  // swapchain remade.
  if (auto ok = s.d_->submit(s.acquired, s.rendered[image]); !ok) return ok;
  drawn = true;
  return {};
}

// Whether the window's pixels are 32-bit B, G, R, X words, the layout the
// CPU device's frames are read back in.
bool takes_bgrx(Display* display, ::Window window) {
  // Tells by the visual and the server's byte order: masks 0xff0000, 0xff00 and 0xff in a
  // little-endian word put blue in the first byte. A window for which this is false goes through a
  // swapchain instead.
  XWindowAttributes a;
  if (!XGetWindowAttributes(display, window, &a) || a.visual == nullptr) return false;
  // DirectColor (SDL's choice, for gamma ramps) lays pixels out alike.
  const bool rgb = a.visual->c_class == TrueColor || a.visual->c_class == DirectColor;
  return a.depth == 24 && rgb && a.visual->red_mask == 0xff0000 && a.visual->green_mask == 0xff00 &&
         a.visual->blue_mask == 0xff && ImageByteOrder(display) == LSBFirst;
}

// The CPU device's presentation: the window's last frame stays in an image
// of our own; a frame redraws the changed parts only and sends just those
// pixels to the X server. A swapchain on this device would copy and send
// the whole window on every present.
class SoftwareSurface;

// The part of the next window picture that one draw made. An empty drawn means not drawn yet,
// while a rectangle of no size means the draw found nothing to change; present() treats the two
// differently. Like the swapchain's frame it must not outlive its surface.
class SoftwareFrame final : public DrawableFrame {
 public:
  explicit SoftwareFrame(SoftwareSurface* s) : surface(s) {}
  ~SoftwareFrame() override;
  base::Result<void, std::string> draw(VulkanPipeline& pipeline, VulkanBindGroup& group,
                                       std::span<const Rect> changed) override;

  SoftwareSurface* surface;
  std::optional<Rect> drawn;  // the part drawn, to be shown at present
  bool rgba = false;          // the part holds the canvas's own bytes
  bool presented = false;
};

// Keeps one image, one mapped buffer of the window's size and an X image that points into that
// buffer. draw() works out the part to redo and has the GPU put it into the buffer; present()
// waits for that and sends the part to the server. There is no queue of images, so the GPU work of
// one frame ends before the next frame is handed out.
class SoftwareSurface final : public Surface {
 public:
  SoftwareSurface(std::shared_ptr<Device> d, NativeWindow w)
      : d_(std::move(d)),
        display_(static_cast<Display*>(w.x11_display)),
        window_(static_cast<::Window>(w.x11_window)) {
    gc_ = XCreateGC(display_, window_, 0, nullptr);
  }
  ~SoftwareSurface() override {
    (void)d_->wait();
    release();
    XFreeGC(display_, gc_);
  }

  SurfaceCapabilities capabilities() override {
    NORLA_GPU_ON_MAIN_THREAD();
    if (d_->lost) return {};
    // A fixed offer of what the copy path can do: the window's byte order, no timing choice, no
    // transparency.
    return {{TextureFormat::bgra8_unorm}, {PresentMode::fifo}, {AlphaMode::opaque}};
  }

  // Ignores the size asked for. The checks come first, so a refused request leaves the earlier
  // images usable; after release() a failure leaves none, and acquire() then answers validation.
  base::Result<Extent, std::string> configure(const SurfaceConfiguration& config) override {
    NORLA_GPU_ON_MAIN_THREAD();
    if (auto ok = d_->wait(); !ok) return base::make_unexpected(ok.error());
    if (config.format != TextureFormat::bgra8_unorm || config.alpha_mode != AlphaMode::opaque) {
      return base::make_unexpected(std::string("the window takes opaque Bgra8Unorm frames only"));
    }
    // Like a swapchain's, the frame takes the window's own size.
    Extent size = window_size();
    if (size.width == 0 || size.height == 0) {
      return base::make_unexpected(std::string("the window has no area to draw on"));
    }
    if (size.width > d_->info.max_texture_dimension ||
        size.height > d_->info.max_texture_dimension) {
      return base::make_unexpected(std::string("the window is larger than the device's images"));
    }
    release();
    if (auto ok = make_images(size); !ok) {
      release();
      return base::make_unexpected(ok.error());
    }
    extent_ = size;
    config_ = config;
    // The new images hold no frame yet, so the next draw covers the whole window whatever the
    // caller says has changed.
    kept_ = false;
    return size;
  }

  // Compares the window's size with that of the images itself, as there is no driver here to
  // report a resize. The wait at the end finishes the last submission before a new frame is handed
  // out.
  Acquired acquire() override {
    NORLA_GPU_ON_MAIN_THREAD();
    if (d_->lost) return {AcquireStatus::device_lost, nullptr};
    if (image_ == VK_NULL_HANDLE) return {AcquireStatus::validation, nullptr};
    if (!viewable_) {
      // Pixels sent to a window that is not on screen are dropped by the X
      // server, and a whole frame is drawn for them: until the window is
      // seen on screen once there is nothing to draw to. Its exposure asks
      // for the frame again.
      XWindowAttributes a;
      if (!XGetWindowAttributes(display_, window_, &a)) return {AcquireStatus::outdated, nullptr};
      if (a.map_state != IsViewable) return {AcquireStatus::occluded, nullptr};
      viewable_ = true;
      // The attributes already carry the size, so the first time needs no second request to the
      // server.
      if (Extent{static_cast<std::uint32_t>(a.width), static_cast<std::uint32_t>(a.height)} != extent_) {
        return {AcquireStatus::outdated, nullptr};
      }
    } else if (window_size() != extent_) {
      return {AcquireStatus::outdated, nullptr};
    }
    if (!d_->wait()) return {AcquireStatus::device_lost, nullptr};
    return {AcquireStatus::success, std::make_unique<SoftwareFrame>(this)};
  }

  // The GPU must have finished the copy into the mapped buffer before the CPU reads it, hence the
  // wait. A frame without a drawing, or from another surface, is dropped; a frame whose wait
  // failed stays unpresented, and its destructor has the next one drawn whole.
  void present(std::unique_ptr<Frame> frame) override {
    NORLA_GPU_ON_MAIN_THREAD();
    auto* f = static_cast<SoftwareFrame*>(frame.get());
    if (f == nullptr || f->surface != this || !f->drawn) return;
    if (!d_->wait()) return;
    // Set before the empty check: a frame that changed nothing counts as shown, so its destructor
    // leaves kept_ alone.
    f->presented = true;
    const Rect& r = *f->drawn;
    if (r.width == 0 || r.height == 0) return;
    if (f->rgba) to_window_order(r);
    // Source and target position are the same because the buffer is laid out like the whole
    // window; only the part is sent. XPutImage has read the pixels when it returns, so the buffer
    // may be reused.
    XPutImage(display_, window_, gc_, ximage_, static_cast<int>(r.x), static_cast<int>(r.y),
              static_cast<int>(r.x), static_cast<int>(r.y), r.width, r.height);
    XFlush(display_);
    kept_ = true;
  }

  // Redoes the changed part in one submission. There are two routes to the mapped buffer, a direct
  // copy of the canvas or a draw into the image followed by a copy, and both leave the pixels at
  // their place in a window-sized layout. f.drawn is set last, so a failed submission leaves the
  // frame undrawn.
  base::Result<void, std::string> draw(SoftwareFrame& f, VulkanPipeline& p, VulkanBindGroup& g,
                                       std::span<const Rect> changed) {
    if (f.drawn) return base::make_unexpected(std::string("the frame was drawn already"));
    if (p.format() != config_.format) {
      return base::make_unexpected(std::string("the pipeline's format is not the surface's"));
    }
    Rect area{0, 0, extent_.width, extent_.height};
    // An empty list redraws the whole window, as does any list while kept_ is false.
    if (kept_ && !changed.empty()) {
      // The bounding box of the changed parts, inside the window.
      std::uint32_t x0 = extent_.width, y0 = extent_.height, x1 = 0, y1 = 0;
      for (const Rect& c : changed) {
        if (c.x >= extent_.width || c.y >= extent_.height || c.width == 0 || c.height == 0)
          continue;
        // In an 800x600 window, 30x40 at 10,20 and 50x10 at 790,100 give x from 10 to 800 and y
        // from 20 to 110, so the area is 790x90 at 10,20. Widths are cut to the space left, which
        // also keeps the sums from wrapping.
        x0 = std::min(x0, c.x);
        y0 = std::min(y0, c.y);
        x1 = std::max(x1, c.x + std::min(c.width, extent_.width - c.x));
        y1 = std::max(y1, c.y + std::min(c.height, extent_.height - c.y));
      }
      // Nothing inside the window changed. The starting values are reversed, x0 at the width and
      // x1 at 0, so this test also holds when no rectangle was taken in.
      if (x0 >= x1 || y0 >= y1) {
        f.drawn = Rect{0, 0, 0, 0};
        return {};
      }
      area = {x0, y0, x1 - x0, y1 - y0};
    }
    if (auto ok = d_->begin(); !ok) return ok;
    VkBufferImageCopy region{};
    // Places the part where it lies in the full window: at 10,20 in a window 800 wide the offset
    // is (20 * 800 + 10) * 4 = 64040 bytes, and the row length below makes the copy go on at the
    // same column in the next row.
    region.bufferOffset = (VkDeviceSize{area.y} * extent_.width + area.x) * 4;
    region.bufferRowLength = extent_.width;
    region.bufferImageHeight = extent_.height;
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageOffset = {static_cast<std::int32_t>(area.x), static_cast<std::int32_t>(area.y), 0};
    region.imageExtent = {area.width, area.height, 1};
    if (copies_canvas(p, g)) {
      // Drawn one to one, the frame is the canvas itself: its bytes are
      // copied out and put in the window's order at present. A render pass
      // on the CPU device wakes all of its drawing threads, which costs
      // more than a small changed part takes to draw.
      d_->barrier(g.texture->image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                  VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
                  VK_ACCESS_TRANSFER_READ_BIT,
                  VK_PIPELINE_STAGE_TRANSFER_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                  VK_PIPELINE_STAGE_TRANSFER_BIT);
      vkCmdCopyImageToBuffer(d_->commands, g.texture->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                             pixels_, 1, &region);
      // The canvas goes back to its sampling layout, which the bind group and write_texture()
      // expect. It was only read here, so there are no writes to make visible and the source
      // access is 0.
      d_->barrier(g.texture->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                  VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 0, VK_ACCESS_SHADER_READ_BIT,
                  VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
      // Tells present() to swap the bytes; the drawn route already produces the window's order.
      f.rgba = true;
    } else {
      // Only the drawn part of the image is copied out, and a draw covers
      // all of its part: what the image missed of copied frames never shows.
      d_->record_draw(kept_ ? keep_pass_ : fresh_pass_,
                      kept_ ? keep_framebuffer_ : fresh_framebuffer_, extent_, p.pipeline, g.set,
                      area);
      vkCmdCopyImageToBuffer(d_->commands, image_, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, pixels_, 1,
                             &region);
    }
    if (auto ok = d_->submit(); !ok) return ok;
    f.drawn = area;
    return {};
  }

  void forget_kept_frame() { kept_ = false; }

 private:
  // Whether the pipeline would draw the bound canvas pixel for pixel: the
  // opaque entry, a canvas of the window's size, and a view of one canvas
  // pixel per window pixel.
  bool copies_canvas(const VulkanPipeline& p, const VulkanBindGroup& g) const {
    if (p.entry() != FragmentEntry::opaque || g.texture == nullptr || g.view == nullptr) return false;
    if (g.texture->extent_ != extent_ || g.view->size < 2 * sizeof(float)) return false;
    // Reads the first two floats from the uniform's mapping. They are compared exactly: 1.0 is
    // stored without rounding, and any other value goes to the render pass.
    std::array<float, 2> view;
    std::memcpy(view.data(), g.view->memory.mapped, sizeof view);
    return view[0] == 1.0f && view[1] == 1.0f;
  }

  // The canvas's R, G, B, A bytes of a part of the frame as the window's
  // B, G, R, X, with X full as the opaque entry draws it.
  void to_window_order(const Rect& r) {
    // Works in place on the mapped buffer and only inside r, so it must run once per copied part:
    // a second run would swap the bytes back. Bytes 11 22 33 80 become 33 22 11 FF.
    auto* pixels = static_cast<std::uint8_t*>(pixels_memory_.mapped);
    for (std::uint32_t y = r.y; y < r.y + r.height; ++y) {
      std::uint8_t* p = pixels + (std::size_t{y} * extent_.width + r.x) * 4;
      for (std::uint32_t x = 0; x < r.width; ++x, p += 4) {
        std::swap(p[0], p[2]);
        p[3] = 0xFF;
      }
    }
  }

  // Asks the server each time, which costs a round trip, so a resize is noticed without any event
  // reaching this class. The size is that of the client area, without the border.
  Extent window_size() const {
    ::Window root;
    int x, y;
    unsigned int w = 0, h = 0, border, depth;
    if (!XGetGeometry(display_, window_, &root, &x, &y, &w, &h, &border, &depth)) return {};
    return {w, h};
  }

  // Makes the image, its two framebuffers, the mapped buffer and the X image over it, storing each
  // in its member at once so that release() can undo a partial result. It may be called only after
  // release(), as it overwrites the handles.
  base::Result<void, std::string> make_images(Extent e) {
    constexpr VkFormat format = VK_FORMAT_B8G8R8A8_UNORM;
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {e.width, e.height, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (VkResult r = d_->check(vkCreateImage(d_->device, &info, nullptr, &image_));
        r != VK_SUCCESS) {
      image_ = VK_NULL_HANDLE;
      return base::make_unexpected(failed("vkCreateImage", r));
    }
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(d_->device, image_, &req);
    auto memory = d_->allocate(req, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0);
    if (!memory) return base::make_unexpected(memory.error());
    image_memory_ = memory->memory;
    vkBindImageMemory(d_->device, image_, image_memory_, 0);
    auto view = d_->image_view(image_, format);
    if (!view) return base::make_unexpected(view.error());
    view_ = *view;
    // Two passes over the same image: the fresh one starts from an undefined layout and drops what
    // was there, the keep one starts from the layout both end in, so pixels outside its render
    // area survive. Both end ready for the copy into the buffer.
    auto fresh = d_->render_pass(format, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    auto keep = d_->render_pass(format, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    if (!fresh) return base::make_unexpected(fresh.error());
    if (!keep) return base::make_unexpected(keep.error());
    fresh_pass_ = *fresh;
    keep_pass_ = *keep;
    auto fb = d_->framebuffer(fresh_pass_, view_, e);
    if (!fb) return base::make_unexpected(fb.error());
    fresh_framebuffer_ = *fb;
    fb = d_->framebuffer(keep_pass_, view_, e);
    if (!fb) return base::make_unexpected(fb.error());
    keep_framebuffer_ = *fb;
    auto buffer =
        d_->host_buffer(VkDeviceSize{e.width} * e.height * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT);
    if (!buffer) return base::make_unexpected(buffer.error());
    pixels_ = buffer->first;
    pixels_memory_ = buffer->second;
    XWindowAttributes a;
    if (!XGetWindowAttributes(display_, window_, &a)) {
      return base::make_unexpected(std::string("the window is gone"));
    }
    // Wraps the mapped buffer without copying, with the same 4 bytes per pixel and no row padding
    // that draw() writes. Depth 24 fits because takes_bgrx() let only such windows through.
    ximage_ =
        XCreateImage(display_, a.visual, 24, ZPixmap, 0, static_cast<char*>(pixels_memory_.mapped),
                     e.width, e.height, 32, static_cast<int>(e.width * 4));
    if (ximage_ == nullptr)
      return base::make_unexpected(std::string("the frame's X image cannot be made"));
    return {};
  }

  // Accepts a partly made set, since Vulkan ignores null handles, and sets the handles back to
  // null so that a second call does nothing. The callers have waited for the GPU first. The passes
  // stay, as the device owns them.
  void release() {
    if (ximage_ != nullptr) {
      ximage_->data = nullptr;  // the mapped buffer is ours
      XDestroyImage(ximage_);
      ximage_ = nullptr;
    }
    vkDestroyBuffer(d_->device, pixels_, nullptr);
    vkFreeMemory(d_->device, pixels_memory_.memory, nullptr);
    vkDestroyFramebuffer(d_->device, fresh_framebuffer_, nullptr);
    vkDestroyFramebuffer(d_->device, keep_framebuffer_, nullptr);
    vkDestroyImageView(d_->device, view_, nullptr);
    vkDestroyImage(d_->device, image_, nullptr);
    vkFreeMemory(d_->device, image_memory_, nullptr);
    pixels_ = VK_NULL_HANDLE;
    pixels_memory_ = {};
    fresh_framebuffer_ = keep_framebuffer_ = VK_NULL_HANDLE;
    view_ = VK_NULL_HANDLE;
    image_ = VK_NULL_HANDLE;
    image_memory_ = VK_NULL_HANDLE;
  }

  std::shared_ptr<Device> d_;
  Display* display_;
  ::Window window_;
  GC gc_;
  SurfaceConfiguration config_;
  Extent extent_;
  VkImage image_ = VK_NULL_HANDLE;
  VkDeviceMemory image_memory_ = VK_NULL_HANDLE;
  VkImageView view_ = VK_NULL_HANDLE;
  VkRenderPass fresh_pass_ = VK_NULL_HANDLE;
  VkRenderPass keep_pass_ = VK_NULL_HANDLE;
  VkFramebuffer fresh_framebuffer_ = VK_NULL_HANDLE;
  VkFramebuffer keep_framebuffer_ = VK_NULL_HANDLE;
  VkBuffer pixels_ = VK_NULL_HANDLE;
  Allocation pixels_memory_;
  XImage* ximage_ = nullptr;
  // The image holds the frame last presented, so a frame may redraw parts.
  bool kept_ = false;
  // The window was on screen when a frame was last asked for.
  bool viewable_ = false;
};

// A frame drawn into the kept image but never shown leaves the image ahead
// of the window: the next frame is drawn and sent whole.
SoftwareFrame::~SoftwareFrame() {
  // A draw that found nothing to change also sets drawn, so dropping that frame unpresented has
  // the next one drawn whole as well.
  if (drawn && !presented) surface->forget_kept_frame();
}

base::Result<void, std::string> SoftwareFrame::draw(VulkanPipeline& p, VulkanBindGroup& group,
                                                    std::span<const Rect> changed) {
  return surface->draw(*this, p, group, changed);
}

// An image to draw into and read back, without a window. Its pass ends in the copy-source layout,
// so read() can copy without a barrier of its own. The members are filled in by
// create_offscreen_target(), and a target abandoned half way is cleaned up by the destructor.
class VulkanOffscreen final : public OffscreenTarget {
 public:
  VulkanOffscreen(std::shared_ptr<Device> d, TextureFormat f, Extent e)
      : d_(std::move(d)), format_(f), extent_(e) {}
  ~VulkanOffscreen() override {
    (void)d_->wait();
    vkDestroyFramebuffer(d_->device, framebuffer, nullptr);
    vkDestroyImageView(d_->device, view, nullptr);
    vkDestroyImage(d_->device, image, nullptr);
    vkFreeMemory(d_->device, memory, nullptr);
  }
  Extent extent() const override { return extent_; }

  // Copies the image into a temporary mapped buffer, waits for the GPU and returns the bytes in
  // the target's own format, rows without padding. A 100x50 target has 20000 bytes, or 40000 in
  // the 16-bit float format. The image keeps its layout and contents, so reading twice works.
  base::Result<std::vector<std::uint8_t>, std::string> read() override {
    NORLA_GPU_ON_MAIN_THREAD();
    VkDeviceSize size = VkDeviceSize{extent_.width} * extent_.height * bytes_per_pixel(format_);
    auto buffer = d_->host_buffer(size, VK_BUFFER_USAGE_TRANSFER_DST_BIT);
    if (!buffer) return base::make_unexpected(buffer.error());
    auto release = [&] {
      vkDestroyBuffer(d_->device, buffer->first, nullptr);
      vkFreeMemory(d_->device, buffer->second.memory, nullptr);
    };
    if (!drawn_) {
      // Never drawn: its contents are transparent black by definition.
      release();
      return std::vector<std::uint8_t>(size, 0);
    }
    std::vector<std::uint8_t> out;
    // The steps are chained through ok instead of returning early, so that the release below runs
    // whatever fails.
    auto ok = d_->begin();
    if (ok) {
      VkBufferImageCopy region{};
      region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
      region.imageExtent = {extent_.width, extent_.height, 1};
      vkCmdCopyImageToBuffer(d_->commands, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                             buffer->first, 1, &region);
      ok = d_->submit();
    }
    if (ok) ok = d_->wait();
    if (ok) {
      auto* p = static_cast<const std::uint8_t*>(buffer->second.mapped);
      out.assign(p, p + size);
    }
    release();
    if (!ok) return base::make_unexpected(ok.error());
    return out;
  }

  std::shared_ptr<Device> d_;
  TextureFormat format_;
  Extent extent_;
  VkImage image = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;
  VkRenderPass pass = VK_NULL_HANDLE;
  VkFramebuffer framebuffer = VK_NULL_HANDLE;
  // Tells read() whether the image has a defined layout to copy from; set once a draw has been
  // submitted.
  bool drawn_ = false;
};

// The device as callers see it. The calls that touch the device assert the main thread, and the
// create calls return a finished object or an error text; partly made objects are held by a
// unique_ptr, so their destructors clean up on an early return. Objects passed in are downcast
// unchecked and so must come from this implementation.
class VulkanGpu final : public Gpu {
 public:
  VulkanGpu(std::shared_ptr<Device> d, Presentation p) : d_(std::move(d)), presentation_(p) {}

  const AdapterInfo& adapter() const override { return d_->info; }
  bool lost() const override { return d_->lost; }

  base::Result<std::unique_ptr<Surface>, std::string> create_surface(
      const NativeWindow& window) override {
    NORLA_GPU_ON_MAIN_THREAD();
    if (auto ok = d_->usable(); !ok) return base::make_unexpected(ok.error());
    if (!d_->has_xlib_surface) {
      return base::make_unexpected(
          std::string("the graphics driver cannot present to X11 windows"));
    }
    if (window.x11_display == nullptr || window.x11_window == 0) {
      return base::make_unexpected(std::string("the window has no X11 window"));
    }
    // The copy path needs all three: the caller left the choice open, the device draws on the CPU,
    // and the window takes the bytes as they are. Otherwise a swapchain is used, on a CPU device
    // too.
    if (presentation_ == Presentation::automatic && d_->info.kind == AdapterKind::cpu &&
        takes_bgrx(static_cast<Display*>(window.x11_display),
                   static_cast<::Window>(window.x11_window))) {
      return std::unique_ptr<Surface>(std::make_unique<SoftwareSurface>(d_, window));
    }
    auto s = std::make_unique<VulkanSurface>(d_, window);
    if (auto ok = s->make_surface(); !ok) return base::make_unexpected(ok.error());
    return std::unique_ptr<Surface>(std::move(s));
  }

  base::Result<std::unique_ptr<Texture>, std::string> create_texture(
      std::uint32_t width, std::uint32_t height) override {
    NORLA_GPU_ON_MAIN_THREAD();
    if (auto ok = d_->usable(); !ok) return base::make_unexpected(ok.error());
    if (width == 0 || height == 0 || width > d_->info.max_texture_dimension ||
        height > d_->info.max_texture_dimension) {
      return base::make_unexpected("a texture of " + std::to_string(width) + "x" +
                                   std::to_string(height) + " exceeds the device's limits");
    }
    auto t = std::make_unique<VulkanTexture>(d_, Extent{width, height});
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = VK_FORMAT_R8G8B8A8_UNORM;
    info.extent = {width, height, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    // Written by copies and the clear, read by the shaders, and a copy source for the CPU
    // presentation.
    info.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                 VK_IMAGE_USAGE_SAMPLED_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (VkResult r = d_->check(vkCreateImage(d_->device, &info, nullptr, &t->image));
        r != VK_SUCCESS) {
      return base::make_unexpected(failed("vkCreateImage", r));
    }
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(d_->device, t->image, &req);
    auto memory = d_->allocate(req, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0);
    if (!memory) return base::make_unexpected(memory.error());
    t->memory = memory->memory;
    vkBindImageMemory(d_->device, t->image, t->memory, 0);
    auto view = d_->image_view(t->image, VK_FORMAT_R8G8B8A8_UNORM);
    if (!view) return base::make_unexpected(view.error());
    t->view = *view;
    // Cleared at once: areas never written are transparent black, and the
    // image is in its sampling layout from here on.
    if (auto ok = d_->begin(); !ok) return base::make_unexpected(ok.error());
    // From undefined, since a new image has no contents worth keeping, and with no earlier access
    // to wait for.
    d_->barrier(t->image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
                VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                VK_PIPELINE_STAGE_TRANSFER_BIT);
    VkClearColorValue zero{};
    VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(d_->commands, t->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero, 1,
                         &range);
    d_->barrier(t->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
                VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
    // Not waited for: later recordings go through begin(), which waits for this one.
    if (auto ok = d_->submit(); !ok) return base::make_unexpected(ok.error());
    return std::unique_ptr<Texture>(std::move(t));
  }

  base::Result<std::unique_ptr<Buffer>, std::string> create_buffer(std::size_t size) override {
    NORLA_GPU_ON_MAIN_THREAD();
    if (auto ok = d_->usable(); !ok) return base::make_unexpected(ok.error());
    if (size == 0 || size > 16384) {
      return base::make_unexpected(std::string("a uniform buffer holds 1 to 16384 bytes"));
    }
    auto made = d_->host_buffer(size, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT);
    if (!made) return base::make_unexpected(made.error());
    auto b = std::make_unique<VulkanBuffer>(d_);
    b->buffer = made->first;
    b->memory = made->second;
    b->size = size;
    // The buffer reads as zeros until the first write_buffer(); the mapping can be used at once
    // because no GPU work knows the buffer yet.
    std::memset(b->memory.mapped, 0, size);
    return std::unique_ptr<Buffer>(std::move(b));
  }

  // Binds the texture's view, one of the two shared samplers and the whole uniform buffer into a
  // single descriptor set. The set refers to the objects and does not own them, so texture and
  // buffer must outlive its use; later writes to either show up without a new group.
  base::Result<std::unique_ptr<BindGroup>, std::string> create_bind_group(Texture& texture,
                                                                          Filter filter,
                                                                          Buffer& buffer) override {
    NORLA_GPU_ON_MAIN_THREAD();
    if (auto ok = d_->usable(); !ok) return base::make_unexpected(ok.error());
    auto& t = static_cast<VulkanTexture&>(texture);
    auto& b = static_cast<VulkanBuffer&>(buffer);
    auto g = std::make_unique<VulkanBindGroup>(d_);
    g->texture = &t;
    g->view = &b;
    std::array<VkDescriptorPoolSize, 3> sizes{{{VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1},
                                               {VK_DESCRIPTOR_TYPE_SAMPLER, 1},
                                               {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1}}};
    VkDescriptorPoolCreateInfo pool{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pool.maxSets = 1;
    pool.poolSizeCount = static_cast<std::uint32_t>(sizes.size());
    pool.pPoolSizes = sizes.data();
    if (VkResult r = d_->check(vkCreateDescriptorPool(d_->device, &pool, nullptr, &g->pool));
        r != VK_SUCCESS) {
      return base::make_unexpected(failed("vkCreateDescriptorPool", r));
    }
    VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    alloc.descriptorPool = g->pool;
    alloc.descriptorSetCount = 1;
    alloc.pSetLayouts = &d_->set_layout;
    if (VkResult r = d_->check(vkAllocateDescriptorSets(d_->device, &alloc, &g->set));
        r != VK_SUCCESS) {
      return base::make_unexpected(failed("vkAllocateDescriptorSets", r));
    }
    VkDescriptorImageInfo image{VK_NULL_HANDLE, t.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkDescriptorImageInfo sampler{filter == Filter::nearest ? d_->nearest : d_->linear,
                                  VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED};
    VkDescriptorBufferInfo view{b.buffer, 0, VK_WHOLE_SIZE};
    std::array<VkWriteDescriptorSet, 3> writes{};
    // Binding i gets write i, in the order make_device() laid them out: image 0, sampler 1,
    // uniform 2. The two lists have to change together.
    for (std::uint32_t i = 0; i < writes.size(); ++i) {
      writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
      writes[i].dstSet = g->set;
      writes[i].dstBinding = i;
      writes[i].descriptorCount = 1;
    }
    writes[0].descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    writes[0].pImageInfo = &image;
    writes[1].descriptorType = VK_DESCRIPTOR_TYPE_SAMPLER;
    writes[1].pImageInfo = &sampler;
    writes[2].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    writes[2].pBufferInfo = &view;
    vkUpdateDescriptorSets(d_->device, static_cast<std::uint32_t>(writes.size()), writes.data(), 0,
                           nullptr);
    return std::unique_ptr<BindGroup>(std::move(g));
  }

  // Builds a pipeline for one format and one fragment entry; the size is left out, so it survives
  // a window resize. A change of surface format needs a new pipeline, which the draws check.
  base::Result<std::unique_ptr<Pipeline>, std::string> create_pipeline(
      TextureFormat format, FragmentEntry entry) override {
    NORLA_GPU_ON_MAIN_THREAD();
    if (auto ok = d_->usable(); !ok) return base::make_unexpected(ok.error());
    VkFormat vk_format = to_vk(format);
    if (vk_format == VK_FORMAT_UNDEFINED) {
      return base::make_unexpected(std::string("the target format cannot be drawn into"));
    }
    // Render passes differing only in their final layout are compatible, so
    // the pipeline draws into surfaces and offscreen targets alike.
    auto pass = d_->render_pass(vk_format, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
    if (!pass) return base::make_unexpected(pass.error());
    std::array<VkPipelineShaderStageCreateInfo, 2> stages{};
    stages[0].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = d_->vertex;
    stages[0].pName = "main";
    stages[1].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = entry == FragmentEntry::premultiplied ? d_->premultiplied : d_->opaque;
    stages[1].pName = "main";
    VkPipelineVertexInputStateCreateInfo vertex{
        VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    VkPipelineInputAssemblyStateCreateInfo assembly{
        VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineViewportStateCreateInfo viewport{
        VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    viewport.viewportCount = 1;
    viewport.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo raster{
        VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    // Without culling the triangle shows whichever way round its corners go.
    raster.cullMode = VK_CULL_MODE_NONE;
    raster.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    raster.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo multisample{
        VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineColorBlendAttachmentState blend{};
    // Blending is off, so the fragment's output replaces the target's pixels, alpha included.
    blend.blendEnable = VK_FALSE;
    blend.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT |
                           VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
    VkPipelineColorBlendStateCreateInfo blending{
        VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    blending.attachmentCount = 1;
    blending.pAttachments = &blend;
    // Both are set by record_draw() each time, so the counts above are given without rectangles.
    std::array dynamic_states{VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    VkPipelineDynamicStateCreateInfo dynamic{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
    dynamic.dynamicStateCount = static_cast<std::uint32_t>(dynamic_states.size());
    dynamic.pDynamicStates = dynamic_states.data();
    VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    info.stageCount = static_cast<std::uint32_t>(stages.size());
    info.pStages = stages.data();
    info.pVertexInputState = &vertex;
    info.pInputAssemblyState = &assembly;
    info.pViewportState = &viewport;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &multisample;
    info.pColorBlendState = &blending;
    info.pDynamicState = &dynamic;
    info.layout = d_->pipeline_layout;
    info.renderPass = *pass;
    auto p = std::make_unique<VulkanPipeline>(d_, format, entry);
    if (VkResult r = d_->check(
            vkCreateGraphicsPipelines(d_->device, VK_NULL_HANDLE, 1, &info, nullptr, &p->pipeline));
        r != VK_SUCCESS) {
      return base::make_unexpected(failed("vkCreateGraphicsPipelines", r));
    }
    return std::unique_ptr<Pipeline>(std::move(p));
  }

  // Makes the image, its view and a framebuffer but records nothing, so the image has no defined
  // contents until the first draw; read() covers that case with zeros.
  base::Result<std::unique_ptr<OffscreenTarget>, std::string> create_offscreen_target(
      TextureFormat format, std::uint32_t width, std::uint32_t height) override {
    NORLA_GPU_ON_MAIN_THREAD();
    if (auto ok = d_->usable(); !ok) return base::make_unexpected(ok.error());
    VkFormat vk_format = to_vk(format);
    if (vk_format == VK_FORMAT_UNDEFINED || width == 0 || height == 0 ||
        width > d_->info.max_texture_dimension || height > d_->info.max_texture_dimension) {
      return base::make_unexpected(std::string("the offscreen target cannot be made"));
    }
    auto t = std::make_unique<VulkanOffscreen>(d_, format, Extent{width, height});
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = vk_format;
    info.extent = {width, height, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (VkResult r = d_->check(vkCreateImage(d_->device, &info, nullptr, &t->image));
        r != VK_SUCCESS) {
      return base::make_unexpected(failed("vkCreateImage", r));
    }
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(d_->device, t->image, &req);
    auto memory = d_->allocate(req, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0);
    if (!memory) return base::make_unexpected(memory.error());
    t->memory = memory->memory;
    vkBindImageMemory(d_->device, t->image, t->memory, 0);
    auto view = d_->image_view(t->image, vk_format);
    if (!view) return base::make_unexpected(view.error());
    t->view = *view;
    auto pass = d_->render_pass(vk_format, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    if (!pass) return base::make_unexpected(pass.error());
    t->pass = *pass;
    auto fb = d_->framebuffer(t->pass, t->view, t->extent_);
    if (!fb) return base::make_unexpected(fb.error());
    t->framebuffer = *fb;
    return std::unique_ptr<OffscreenTarget>(std::move(t));
  }

  // Uploads the given parts in one submission: checks everything, packs the parts one after
  // another into staging memory, and records copies from there. Since the checks come first, a bad
  // rectangle leaves the texture unchanged. pixels is a picture of the whole texture, not just the
  // parts, with row_pixels pixels from one row to the next.
  base::Result<void, std::string> write_texture(Texture& texture, std::span<const Rect> rects,
                                                std::span<const std::uint8_t> pixels,
                                                std::uint32_t row_pixels) override {
    NORLA_GPU_ON_MAIN_THREAD();
    // Without parts there is nothing to submit, and a copy command may not have zero regions.
    if (rects.empty()) return d_->usable();
    auto& t = static_cast<VulkanTexture&>(texture);
    const Extent e = t.extent_;
    const std::uint64_t row_bytes = std::uint64_t{row_pixels} * 4;
    // The source must cover the full texture even for a small part, so every checked rectangle
    // also lies inside pixels.
    if (row_pixels < e.width || pixels.size() < row_bytes * e.height) {
      return base::make_unexpected(std::string("the pixels do not cover the texture"));
    }
    VkDeviceSize total = 0;
    for (const Rect& r : rects) {
      // The subtraction avoids a wrapped sum: in a texture 100 wide, x 90 with width 4294967280
      // would add up to 74 in 32 bits and pass, but it is more than the 10 left. Parts without
      // area are refused too, as Vulkan does not accept an empty copy.
      if (r.width == 0 || r.height == 0 || r.x > e.width || r.width > e.width - r.x ||
          r.y > e.height || r.height > e.height - r.y) {
        return base::make_unexpected(std::string("a rectangle lies outside the texture"));
      }
      total += VkDeviceSize{r.width} * r.height * 4;
    }
    // The staging memory may still feed the last submission.
    if (auto ok = d_->wait(); !ok) return ok;
    // May replace the staging buffer, so it runs after the wait and before the commands name the
    // buffer.
    if (auto ok = d_->reserve_staging(total); !ok) return ok;
    if (auto ok = d_->begin(); !ok) return ok;
    d_->barrier(t.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_ACCESS_SHADER_READ_BIT,
                VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                VK_PIPELINE_STAGE_TRANSFER_BIT);
    // Read after reserving, which may have moved the mapping. It can be filled while recording,
    // since the GPU reads it only after submit().
    auto* staging = static_cast<std::uint8_t*>(d_->staging_memory.mapped);
    std::vector<VkBufferImageCopy> regions;
    std::vector<Rect> batch;
    // Records the collected parts as one copy command. batch mirrors regions as rectangles for the
    // overlap test, and both are emptied together.
    auto flush = [&] {
      if (regions.empty()) return;
      vkCmdCopyBufferToImage(d_->commands, d_->staging, t.image,
                             VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                             static_cast<std::uint32_t>(regions.size()), regions.data());
      regions.clear();
      batch.clear();
    };
    VkDeviceSize offset = 0;
    for (const Rect& r : rects) {
      // One copy command may not write a texel twice: an overlapping
      // rectangle starts a new copy, ordered after the earlier ones.
      if (std::any_of(batch.begin(), batch.end(), [&](const Rect& b) { return overlaps(b, r); })) {
        flush();
        // Puts the writes so far before those that follow, so the later rectangle wins where they
        // overlap. Only the current batch is searched because earlier ones lie behind such a
        // barrier already.
        VkMemoryBarrier b{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
        b.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        b.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        vkCmdPipelineBarrier(d_->commands, VK_PIPELINE_STAGE_TRANSFER_BIT,
                             VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 1, &b, 0, nullptr, 0, nullptr);
      }
      const std::size_t width_bytes = std::size_t{r.width} * 4;
      // For x 20, y 3 and 100 pixels per row this starts at 3 * 400 + 80 = byte 1280.
      const std::uint8_t* src = pixels.data() + (row_bytes * r.y + std::uint64_t{r.x} * 4);
      std::uint8_t* dst = staging + offset;
      // A part as wide as a source row starts at x 0 and its rows lie next to each other, so one
      // copy does; otherwise the rows are gathered one by one and the gaps left out.
      if (r.width == row_pixels) {
        std::memcpy(dst, src, width_bytes * r.height);
      } else {
        for (std::uint32_t i = 0; i < r.height; ++i) {
          std::memcpy(dst + i * width_bytes, src + i * row_bytes, width_bytes);
        }
      }
      VkBufferImageCopy region{};
      // Offset and row length describe the packed copy in staging, while the image offset keeps
      // the place in the texture.
      region.bufferOffset = offset;
      region.bufferRowLength = r.width;
      region.bufferImageHeight = r.height;
      region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
      region.imageOffset = {static_cast<std::int32_t>(r.x), static_cast<std::int32_t>(r.y), 0};
      region.imageExtent = {r.width, r.height, 1};
      regions.push_back(region);
      batch.push_back(r);
      offset += width_bytes * r.height;
    }
    flush();
    d_->barrier(t.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
                VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
    return d_->submit();
  }

  // Copies straight into the mapped uniform memory; coherent memory makes it visible to the next
  // submission without a flush. A shorter write leaves the rest unchanged. The size is checked
  // before the wait, so a refused write does not block.
  base::Result<void, std::string> write_buffer(Buffer& buffer,
                                               std::span<const std::uint8_t> bytes) override {
    NORLA_GPU_ON_MAIN_THREAD();
    auto& b = static_cast<VulkanBuffer&>(buffer);
    if (bytes.size() > b.size) {
      return base::make_unexpected(std::string("the bytes do not fit the buffer"));
    }
    // The uniform may still be read by the last submission.
    if (auto ok = d_->wait(); !ok) return ok;
    std::memcpy(b.memory.mapped, bytes.data(), bytes.size());
    return {};
  }

  // Lets the frame draw itself, as the two kinds of surface work differently. A swapchain frame
  // ignores changed and draws everything; a CPU frame uses it to limit the work.
  base::Result<void, std::string> draw(Frame& frame, Pipeline& pipeline, BindGroup& bind_group,
                                       std::span<const Rect> changed) override {
    NORLA_GPU_ON_MAIN_THREAD();
    return static_cast<DrawableFrame&>(frame).draw(static_cast<VulkanPipeline&>(pipeline),
                                                   static_cast<VulkanBindGroup&>(bind_group),
                                                   changed);
  }

  // Draws the whole target each time, with the clear first. It returns once the work is queued;
  // read() waits for the result.
  base::Result<void, std::string> draw(OffscreenTarget& target, Pipeline& pipeline,
                                       BindGroup& bind_group) override {
    NORLA_GPU_ON_MAIN_THREAD();
    auto& t = static_cast<VulkanOffscreen&>(target);
    auto& p = static_cast<VulkanPipeline&>(pipeline);
    if (p.format() != t.format_) {
      return base::make_unexpected(std::string("the pipeline's format is not the target's"));
    }
    if (auto ok = d_->begin(); !ok) return ok;
    d_->record_draw(t.pass, t.framebuffer, t.extent_, p.pipeline,
                    static_cast<VulkanBindGroup&>(bind_group).set);
    if (auto ok = d_->submit(); !ok) return ok;
    t.drawn_ = true;
    return {};
  }

 private:
  std::shared_ptr<Device> d_;
  Presentation presentation_;
};

bool has_extension(const std::vector<VkExtensionProperties>& list, const char* name) {
  return std::any_of(list.begin(), list.end(), [&](const VkExtensionProperties& e) {
    return std::strcmp(e.extensionName, name) == 0;
  });
}

// Asks for the X11 surface extensions only when both are there, since asking for a missing one
// makes vkCreateInstance fail. Without them the device can still draw offscreen.
base::Result<void, std::string> make_instance(Device& d) {
  std::uint32_t n = 0;
  vkEnumerateInstanceExtensionProperties(nullptr, &n, nullptr);
  std::vector<VkExtensionProperties> available(n);
  vkEnumerateInstanceExtensionProperties(nullptr, &n, available.data());
  std::vector<const char*> extensions;
  if (has_extension(available, VK_KHR_SURFACE_EXTENSION_NAME) &&
      has_extension(available, VK_KHR_XLIB_SURFACE_EXTENSION_NAME)) {
    extensions = {VK_KHR_SURFACE_EXTENSION_NAME, VK_KHR_XLIB_SURFACE_EXTENSION_NAME};
    d.has_xlib_surface = true;
  }
  VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
  app.pApplicationName = "marquen-norla-desktop";
  app.pEngineName = "marquen-norla-desktop";
  app.apiVersion = VK_API_VERSION_1_0;
  VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  info.pApplicationInfo = &app;
  info.enabledExtensionCount = static_cast<std::uint32_t>(extensions.size());
  info.ppEnabledExtensionNames = extensions.data();
  if (VkResult r = vkCreateInstance(&info, nullptr, &d.instance); r != VK_SUCCESS) {
    d.instance = VK_NULL_HANDLE;
    return base::make_unexpected(failed("vkCreateInstance", r));
  }
  return {};
}

// A usable device together with the queue family to draw on, so make_device() need not search
// again.
struct Candidate {
  VkPhysicalDevice device;
  VkPhysicalDeviceProperties properties;
  std::uint32_t queue_family;
};

// Keeps the devices that have the swapchain extension, which make_device() enables, and a queue
// family for graphics; the first such family is taken. The stable sort puts the preferred kinds
// first and keeps the loader's order among equals. Whether the family can present to a window is
// asked later, per surface, in capabilities().
std::vector<Candidate> candidates(VkInstance instance) {
  std::uint32_t n = 0;
  vkEnumeratePhysicalDevices(instance, &n, nullptr);
  std::vector<VkPhysicalDevice> devices(n);
  vkEnumeratePhysicalDevices(instance, &n, devices.data());
  std::vector<Candidate> out;
  for (VkPhysicalDevice dev : devices) {
    std::uint32_t e = 0;
    vkEnumerateDeviceExtensionProperties(dev, nullptr, &e, nullptr);
    std::vector<VkExtensionProperties> exts(e);
    vkEnumerateDeviceExtensionProperties(dev, nullptr, &e, exts.data());
    if (!has_extension(exts, VK_KHR_SWAPCHAIN_EXTENSION_NAME)) continue;
    std::uint32_t q = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(dev, &q, nullptr);
    std::vector<VkQueueFamilyProperties> families(q);
    vkGetPhysicalDeviceQueueFamilyProperties(dev, &q, families.data());
    for (std::uint32_t i = 0; i < q; ++i) {
      if (families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) {
        Candidate c{dev, {}, i};
        vkGetPhysicalDeviceProperties(dev, &c.properties);
        out.push_back(c);
        break;
      }
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) {
    return preference(kind_of(a.properties.deviceType)) <
           preference(kind_of(b.properties.deviceType));
  });
  return out;
}

// Hands the code to the driver as a module that the caller owns; codeSize is in bytes although the
// code is given in words, so three words are 12.
base::Result<VkShaderModule, std::string> shader(VkDevice device,
                                                 std::span<const std::uint32_t> code) {
  VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  info.codeSize = code.size_bytes();
  info.pCode = code.data();
  VkShaderModule m = VK_NULL_HANDLE;
  if (VkResult r = vkCreateShaderModule(device, &info, nullptr, &m); r != VK_SUCCESS) {
    return base::make_unexpected(failed("vkCreateShaderModule", r));
  }
  return m;
}

// Fills d step by step: device data, queue, command buffer, fence, samplers, layouts and shaders.
// On an error it just returns, because the Device destructor frees what has been stored so far. It
// expects a Device that has an instance and nothing else yet.
base::Result<void, std::string> make_device(Device& d, const Candidate& c) {
  d.physical = c.device;
  d.queue_family = c.queue_family;
  vkGetPhysicalDeviceMemoryProperties(d.physical, &d.memory_properties);
  const auto& p = c.properties;
  d.info.name = p.deviceName;
  d.info.backend = "Vulkan";
  d.info.kind = kind_of(p.deviceType);
  d.info.vendor = p.vendorID;
  d.info.device = p.deviceID;
  // The API version is split into its three parts; the driver's own number is printed raw, as
  // vendors pack it differently.
  d.info.driver = "Vulkan " + std::to_string(VK_API_VERSION_MAJOR(p.apiVersion)) + "." +
                  std::to_string(VK_API_VERSION_MINOR(p.apiVersion)) + "." +
                  std::to_string(VK_API_VERSION_PATCH(p.apiVersion)) + ", driver " +
                  std::to_string(p.driverVersion);
  d.info.max_texture_dimension = p.limits.maxImageDimension2D;

  float priority = 1.0f;
  VkDeviceQueueCreateInfo queue{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
  queue.queueFamilyIndex = d.queue_family;
  queue.queueCount = 1;
  queue.pQueuePriorities = &priority;
  const char* extensions[] = {VK_KHR_SWAPCHAIN_EXTENSION_NAME};
  VkDeviceCreateInfo info{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
  info.queueCreateInfoCount = 1;
  info.pQueueCreateInfos = &queue;
  info.enabledExtensionCount = 1;
  info.ppEnabledExtensionNames = extensions;
  if (VkResult r = vkCreateDevice(d.physical, &info, nullptr, &d.device); r != VK_SUCCESS) {
    d.device = VK_NULL_HANDLE;
    return base::make_unexpected(failed("vkCreateDevice", r));
  }
  vkGetDeviceQueue(d.device, d.queue_family, 0, &d.queue);

  VkCommandPoolCreateInfo pool{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  // Lets begin() reset the one command buffer by itself; without the flag only the whole pool
  // could be reset.
  pool.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pool.queueFamilyIndex = d.queue_family;
  if (VkResult r = vkCreateCommandPool(d.device, &pool, nullptr, &d.command_pool);
      r != VK_SUCCESS) {
    return base::make_unexpected(failed("vkCreateCommandPool", r));
  }
  VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  alloc.commandPool = d.command_pool;
  alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  alloc.commandBufferCount = 1;
  if (VkResult r = vkAllocateCommandBuffers(d.device, &alloc, &d.commands); r != VK_SUCCESS) {
    return base::make_unexpected(failed("vkAllocateCommandBuffers", r));
  }
  // Created unsignalled; wait() does not look at it until submit() has set submitted.
  VkFenceCreateInfo fence{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  if (VkResult r = vkCreateFence(d.device, &fence, nullptr, &d.fence); r != VK_SUCCESS) {
    return base::make_unexpected(failed("vkCreateFence", r));
  }

  // Both samplers clamp to the edge, so a window larger than its canvas
  // continues the canvas's edge pixels instead of showing black.
  VkSamplerCreateInfo sampler{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
  sampler.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  sampler.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  sampler.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  sampler.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
  sampler.minLod = 0.0f;
  sampler.maxLod = 32.0f;
  sampler.maxAnisotropy = 1.0f;
  sampler.magFilter = sampler.minFilter = VK_FILTER_LINEAR;
  if (VkResult r = vkCreateSampler(d.device, &sampler, nullptr, &d.linear); r != VK_SUCCESS) {
    return base::make_unexpected(failed("vkCreateSampler", r));
  }
  sampler.magFilter = sampler.minFilter = VK_FILTER_NEAREST;
  if (VkResult r = vkCreateSampler(d.device, &sampler, nullptr, &d.nearest); r != VK_SUCCESS) {
    return base::make_unexpected(failed("vkCreateSampler", r));
  }

  // The fixed interface between shaders and bind groups: image and sampler for the fragment stage,
  // the uniform for the vertex stage. Numbers and types have to match the shaders and
  // create_bind_group().
  std::array<VkDescriptorSetLayoutBinding, 3> bindings{};
  bindings[0] = {0, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
  bindings[1] = {1, VK_DESCRIPTOR_TYPE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
  bindings[2] = {2, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_VERTEX_BIT, nullptr};
  VkDescriptorSetLayoutCreateInfo layout{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  layout.bindingCount = static_cast<std::uint32_t>(bindings.size());
  layout.pBindings = bindings.data();
  if (VkResult r = vkCreateDescriptorSetLayout(d.device, &layout, nullptr, &d.set_layout);
      r != VK_SUCCESS) {
    return base::make_unexpected(failed("vkCreateDescriptorSetLayout", r));
  }
  // One layout serves every pipeline, so a bind group works with either fragment entry.
  VkPipelineLayoutCreateInfo pipeline_layout{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  pipeline_layout.setLayoutCount = 1;
  pipeline_layout.pSetLayouts = &d.set_layout;
  if (VkResult r = vkCreatePipelineLayout(d.device, &pipeline_layout, nullptr, &d.pipeline_layout);
      r != VK_SUCCESS) {
    return base::make_unexpected(failed("vkCreatePipelineLayout", r));
  }
  auto vertex = shader(d.device, kVertexShader);
  if (!vertex) return base::make_unexpected(vertex.error());
  d.vertex = *vertex;
  auto opaque = shader(d.device, kOpaqueShader);
  if (!opaque) return base::make_unexpected(opaque.error());
  d.opaque = *opaque;
  auto premultiplied = shader(d.device, kPremultipliedShader);
  if (!premultiplied) return base::make_unexpected(premultiplied.error());
  d.premultiplied = *premultiplied;
  return {};
}

}  // namespace

// Builds the device in order: instance, choice of device, logical device, wrapper. The list is
// already sorted, so the first that is not a CPU is the preferred real one. On an error the shared
// Device goes out of scope and cleans up.
base::Result<std::unique_ptr<Gpu>, std::string> create_vulkan_gpu(Presentation presentation) {
  NORLA_GPU_ON_MAIN_THREAD();
  auto d = std::make_shared<Device>();
  if (auto ok = make_instance(*d); !ok) return base::make_unexpected(ok.error());
  auto found = candidates(d->instance);
  // A real GPU first; the CPU device only when there is none.
  auto pick = std::find_if(found.begin(), found.end(), [](const Candidate& c) {
    return kind_of(c.properties.deviceType) != AdapterKind::cpu;
  });
  // With only CPU devices the first of them is taken; with an empty list begin and end are the
  // same, and the next test catches it.
  if (pick == found.end()) pick = found.begin();
  if (pick == found.end()) {
    return base::make_unexpected(std::string("no Vulkan device can draw and present"));
  }
  if (auto ok = make_device(*d, *pick); !ok) return base::make_unexpected(ok.error());
  return std::unique_ptr<Gpu>(std::make_unique<VulkanGpu>(std::move(d), presentation));
}

}  // namespace platform::gpu
