/*
 * Decodes JPEG, PNG and WebP data from memory into RGBA with 8 bits a channel. Each decoder reads
 * the header, passes the size through allocate_output, and has its library write straight into
 * that budgeted buffer. libjpeg and libpng report errors by longjmp, so their state sits in a job
 * struct owned by decode_jpeg or decode_png while run_jpeg and run_png hold the setjmp; the outer
 * function then destroys the library's objects on success and failure alike. WebP returns status
 * codes and needs no jump.
 */
#include "desktop/session/draw/image_decoders.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <limits>

// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on
#include <png.h>
#include <webp/decode.h>

namespace desktop::session {

namespace {

std::string size_text(ImageSize s) { return std::to_string(s.width) + "\u00d7" + std::to_string(s.height); }

// Checks a picture's header size against the limits and allocates its
// output; the error is the draw's text.
base::Result<PixelBuffer, std::string> allocate_output(std::uint32_t width, std::uint32_t height,
                                                       const ImageLimits& limits, const char* too_large) {
  // Compared before the limits and before any allocation, so a picture of the wrong size gets the
  // mismatch text even when it is also too large.
  if (limits.expected && *limits.expected != ImageSize{width, height}) {
    return base::make_unexpected(image_size_mismatch({width, height}, *limits.expected));
  }
  // Four bytes a pixel: 10 x 10 needs 400. For sides near 2^32 the product could wrap, but the
  // side test below refuses those whatever `bytes` says.
  std::uint64_t bytes = std::uint64_t{width} * height * 4;
  const std::uint32_t max_side = std::min(limits.max_side, kMaxImageSide);
  if (width > max_side || height > max_side || bytes > limits.max_output_bytes) {
    return base::make_unexpected(std::string(too_large));
  }
  std::shared_ptr<DecodeBudget> budget = limits.budget;
  // Without a shared budget the picture gets one of exactly its own size, which lives as long as
  // the buffer does.
  if (!budget) budget = DecodeBudget::create(bytes);
  auto buffer = budget->allocate(static_cast<std::size_t>(bytes));
  if (!buffer) return base::make_unexpected(std::string(kDecodeBudgetSpent));
  return std::move(*buffer);
}

// ---- JPEG (libjpeg API: TurboJPEG cannot limit the number of scans) ----

struct JpegJob {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  jpeg_progress_mgr progress;
  std::jmp_buf jump;
  // Text from libjpeg or from the scan counter, reported when `refusal` is empty.
  char message[JMSG_LENGTH_MAX] = {};
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  const ImageLimits* limits = nullptr;
  // Belongs to the job, so that a jump out of the decoder cannot leak it: the job's destructor
  // releases the buffer and its charge.
  PixelBuffer out;
  std::string refusal;  // a failure of ours, before decoding starts
};

JpegJob* job_of(j_common_ptr c) { return reinterpret_cast<JpegJob*>(c->client_data); }

// Replaces libjpeg's default handler, which ends the process. libjpeg relies on this not
// returning, hence the jump back into run_jpeg.
[[noreturn]] void jpeg_fail(j_common_ptr c) {
  JpegJob* job = job_of(c);
  (*c->err->format_message)(c, job->message);
  std::longjmp(job->jump, 1);
}

// Warnings are neither printed nor treated as failures, so data that libjpeg can recover from
// still yields a picture.
void jpeg_quiet(j_common_ptr, int) {}

// libjpeg calls this progress hook repeatedly while decoding, so it can stop a progressive file
// made of very many scans, each of which costs work over the picture. Exactly kMaxJpegScans scans
// still pass.
void jpeg_count_scans(j_common_ptr c) {
  auto* d = reinterpret_cast<j_decompress_ptr>(c);
  if (d->input_scan_number > kMaxJpegScans) {
    JpegJob* job = job_of(c);
    std::snprintf(job->message, sizeof job->message, "JPEG with more than %d scans", kMaxJpegScans);
    std::longjmp(job->jump, 1);
  }
}

// Everything between setjmp and a longjmp lives in `job`, outside this
// frame, and no object here has a destructor.
bool run_jpeg(JpegJob* job) {
  j_decompress_ptr cinfo = &job->cinfo;
  // A jump from one of the callbacks returns here a second time, with the text already in
  // job->message.
  if (setjmp(job->jump)) return false;
  // Created here so that a failure while creating lands above too.
  jpeg_create_decompress(cinfo);
  // These settings must follow jpeg_create_decompress, which clears the struct and sets up `mem`.
  cinfo->mem->max_memory_to_use = static_cast<long>(kJpegWorkingMemory);
  cinfo->progress = &job->progress;
  jpeg_mem_src(cinfo, job->data, static_cast<unsigned long>(job->size));
  jpeg_read_header(cinfo, TRUE);
  if (cinfo->image_width == 0 || cinfo->image_height == 0) {
    job->refusal = "JPEG without a size";
    return false;
  }
  {
    // This block ends the local result before the next libjpeg call, since a longjmp past it would
    // skip its destructor.
    auto out = allocate_output(cinfo->image_width, cinfo->image_height, *job->limits,
                               "JPEG too large");
    if (!out) {
      job->refusal = std::move(out.error());
      return false;
    }
    job->out = std::move(*out);
  }
  // Chosen after the header is read, which sets a default, and before the start, which fixes the
  // output. This libjpeg-turbo format fills the fourth byte with 255.
  cinfo->out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(cinfo);
  // The buffer was sized from the image's width and height at 4 bytes a pixel; any other output
  // shape would not match its rows.
  if (cinfo->output_width != cinfo->image_width || cinfo->output_height != cinfo->image_height ||
      cinfo->output_components != 4) {
    job->refusal = "JPEG with an unexpected output";
    return false;
  }
  std::size_t stride = std::size_t{cinfo->output_width} * 4;
  // Allocated from libjpeg's image pool, so it is freed along with cinfo even when decoding jumps
  // out.
  auto rows = static_cast<JSAMPARRAY>(
      (*cinfo->mem->alloc_small)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE,
                                 sizeof(JSAMPROW) * cinfo->output_height));
  for (JDIMENSION i = 0; i < cinfo->output_height; ++i) rows[i] = job->out.data() + i * stride;
  // A call may deliver fewer rows than asked for, so each one continues at output_scanline.
  while (cinfo->output_scanline < cinfo->output_height) {
    jpeg_read_scanlines(cinfo, rows + cinfo->output_scanline, cinfo->output_height - cinfo->output_scanline);
  }
  jpeg_finish_decompress(cinfo);
  return true;
}

// ---- PNG ----

struct PngJob {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::span<const std::uint8_t> data;
  // Bytes of `data` already handed to libpng; never more than its size.
  std::size_t position = 0;
  char message[256] = {};
  const ImageLimits* limits = nullptr;
  PixelBuffer out;
  std::string refusal;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  png_bytepp rows = nullptr;
};

// libpng requires that an error handler does not return. The text is copied first because it need
// not outlive the jump.
[[noreturn]] void png_fail(png_structp png, png_const_charp text) {
  auto* job = static_cast<PngJob*>(png_get_error_ptr(png));
  std::snprintf(job->message, sizeof job->message, "%s", text ? text : "PNG error");
  png_longjmp(png, 1);
}

void png_quiet(png_structp, png_const_charp) {}

void png_read_memory(png_structp png, png_bytep out, png_size_t length) {
  auto* job = static_cast<PngJob*>(png_get_io_ptr(png));
  // `position` never exceeds the size, so the subtraction cannot wrap. With 3 bytes of data a
  // request for 8 fails here, before anything is copied.
  if (length > job->data.size() - job->position) png_error(png, "Read Error: the PNG ends early");
  std::memcpy(out, job->data.data() + job->position, length);
  job->position += length;
}

bool run_png(PngJob* job) {
  png_structp png = job->png;
  png_infop info = job->info;
  // Later libpng errors land here. As in run_jpeg, no local that needs a destructor may be alive
  // across a libpng call.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, job, png_read_memory);
  // The limits must be set before png_read_info, which checks the header and chunks against them.
  png_set_user_limits(png, kMaxImageSide, kMaxImageSide);
  png_set_chunk_malloc_max(png, kPngMemoryLimit);
  // Only IHDR, PLTE, tRNS and IDAT make the pixels (no gamma or background
  // is applied): every other chunk is skipped unread, so compressed text or
  // colour profiles cost no inflating and hold no memory.
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  png_read_info(png, info);
  // The transforms from here on bring each colour type to 8-bit RGBA, and must be set before
  // png_read_update_info works out the new row size. A 1-bit grey pixel, for example, is widened
  // to 8 bits, repeated over three channels and given alpha 0xff; pictures that already have alpha
  // keep theirs.
  png_set_strip_16(png);
  png_set_packing(png);
  png_set_expand(png);  // palettes, low bit depths and tRNS
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  job->width = png_get_image_width(png, info);
  job->height = png_get_image_height(png, info);
  std::uint64_t row_bytes = png_get_rowbytes(png, info);
  // Confirms that the transforms gave 4 bytes a pixel, as the buffer assumes: a width of 10 needs
  // rows of 40 bytes.
  if (row_bytes != std::uint64_t{job->width} * 4 || png_get_bit_depth(png, info) != 8) {
    job->refusal = "PNG with an unexpected output";
    return false;
  }
  if (row_bytes * job->height > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    job->refusal = "PNG too large";
    return false;
  }
  {
    auto out = allocate_output(job->width, job->height, *job->limits, "PNG too large");
    if (!out) {
      job->refusal = std::move(out.error());
      return false;
    }
    job->out = std::move(*out);
  }
  // Freed by the caller: a failing read jumps past this frame.
  job->rows = static_cast<png_bytepp>(png_malloc(png, sizeof(png_bytep) * job->height));
  for (std::uint32_t i = 0; i < job->height; ++i) job->rows[i] = job->out.data() + i * row_bytes;
  // Reads all rows, running each pass of an interlaced picture over the same row pointers.
  png_read_image(png, job->rows);
  return true;
}

const char* webp_status_text(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OK:
      return "ok";
    case VP8_STATUS_OUT_OF_MEMORY:
      return "WebP: out of memory";
    case VP8_STATUS_INVALID_PARAM:
      return "WebP: invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR:
      return "WebP: bitstream error";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      return "WebP: unsupported feature";
    case VP8_STATUS_SUSPENDED:
      return "WebP: suspended";
    case VP8_STATUS_USER_ABORT:
      return "WebP: user abort";
    case VP8_STATUS_NOT_ENOUGH_DATA:
      return "WebP: not enough data";
  }
  return "WebP: unknown error";
}

}  // namespace

std::string image_size_mismatch(ImageSize image, ImageSize expected) {
  return "an image of " + size_text(image) + " for " + size_text(expected);
}

base::Result<DecodedImage, std::string> decode_jpeg(std::span<const std::uint8_t> data, const ImageLimits& limits) {
  // Zeroed: destroying a struct whose creation failed frees nothing.
  JpegJob job{};
  job.data = data.data();
  job.size = data.size();
  job.limits = &limits;
  job.cinfo.err = jpeg_std_error(&job.err);
  job.err.error_exit = jpeg_fail;
  job.err.emit_message = jpeg_quiet;
  // jpeg_create_decompress keeps this pointer and `err` when it clears the struct, so the
  // callbacks find the job even if creation fails.
  job.cinfo.client_data = &job;
  job.progress.progress_monitor = jpeg_count_scans;
  bool ok = run_jpeg(&job);
  std::uint32_t width = job.cinfo.image_width;
  std::uint32_t height = job.cinfo.image_height;
  jpeg_destroy_decompress(&job.cinfo);
  if (!ok) return base::make_unexpected(job.refusal.empty() ? std::string(job.message) : job.refusal);
  // Taken before freeze, which moves the buffer's owner away and would leave storage() returning
  // null.
  auto storage = job.out.storage();
  return DecodedImage{width, height, std::move(job.out).freeze(), std::move(storage)};
}

base::Result<DecodedImage, std::string> decode_png(std::span<const std::uint8_t> data, const ImageLimits& limits) {
  PngJob job;
  job.data = data;
  job.limits = &limits;
  job.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &job, png_fail, png_quiet);
  if (!job.png) return base::make_unexpected(std::string("PNG: out of memory"));
  job.info = png_create_info_struct(job.png);
  // Without an info struct run_png is skipped and both texts stay empty, which leads to the out of
  // memory text below.
  bool ok = job.info && run_png(&job);
  // Must come before the read struct is destroyed, since png_free needs it. `rows` is still null
  // when the failure came earlier.
  if (job.rows) png_free(job.png, job.rows);
  png_destroy_read_struct(&job.png, job.info ? &job.info : nullptr, nullptr);
  if (!ok) {
    if (!job.refusal.empty()) return base::make_unexpected(std::move(job.refusal));
    return base::make_unexpected(std::string(job.message[0] ? job.message : "PNG: out of memory"));
  }
  auto storage = job.out.storage();
  return DecodedImage{job.width, job.height, std::move(job.out).freeze(), std::move(storage)};
}

base::Result<DecodedImage, std::string> decode_webp(std::span<const std::uint8_t> data, const ImageLimits& limits) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return base::make_unexpected(std::string("WebP: version mismatch"));
  // Reads only the header, so size and budget are settled before any pixel is decoded.
  VP8StatusCode status = WebPGetFeatures(data.data(), data.size(), &config.input);
  if (status != VP8_STATUS_OK) return base::make_unexpected(std::string(webp_status_text(status)));
  auto width = static_cast<std::uint32_t>(config.input.width);
  auto height = static_cast<std::uint32_t>(config.input.height);
  auto out = allocate_output(width, height, limits, "WebP too large");
  if (!out) return base::make_unexpected(std::move(out.error()));
  // Decoding straight into RGBA gives alpha 255 to pictures without alpha,
  // as widening their RGB would, in one pass.
  config.output.colorspace = MODE_RGBA;
  // The library writes into our buffer, bounded by `size`, and WebPFreeDecBuffer leaves external
  // memory alone, so the pixels outlive that call.
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = out->data();
  config.output.u.RGBA.stride = static_cast<int>(width * 4);
  config.output.u.RGBA.size = out->size();
  status = WebPDecode(data.data(), data.size(), &config);
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK) return base::make_unexpected(std::string(webp_status_text(status)));
  auto storage = out->storage();
  return DecodedImage{width, height, std::move(*out).freeze(), std::move(storage)};
}

}  // namespace desktop::session
