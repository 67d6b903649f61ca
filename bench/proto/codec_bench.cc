// Decode and encode of our generated records against libprotobuf's
// generated classes for the same shapes, in the same run. Each side makes a
// fresh value per iteration: a new record, a new encoded buffer. A decoded
// frame's payload is also read out, as its consumer does (our decoder hands
// out a view of the wire bytes where libprotobuf copies them, so a decode
// alone would not compare the work a frame costs).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bench/common/ratio_main.h"
#include "codec_bench.pb.h"
#include "codec_bench_baseline.pb.h"

namespace {

namespace ours = codecbench::v1;
namespace theirs = codecbench_baseline::v1;

// Fills byte i with (i * 131 + 7) mod 256, so the bytes start 7, 138, 13. Since 131 is odd, all
// 256 values appear before the pattern repeats, and every call with the same n gives the same
// bytes to both sides.
std::string payload(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + 7);
  return s;
}

// Only the data field grows with n. The other fields are fixed, so the encoded frame is slightly
// longer than n.
theirs::Frame baseline_frame(std::size_t n) {
  theirs::Frame f;
  f.set_window_id(0x1234567);
  f.set_sequence(99);
  f.set_x(-20);
  f.set_y(300);
  f.set_width(1920);
  f.set_height(1080);
  f.set_data(payload(n));
  return f;
}

theirs::Record baseline_record() {
  theirs::Record r;
  r.set_id(0x1122334455ull);
  // The dash in the name takes three bytes in UTF-8, so this string has more bytes than
  // characters.
  r.set_name("terminal — ~/src/marquen");
  r.set_title("A window title of some length, as windows have");
  r.set_width(1280);
  r.set_height(720);
  r.set_x(-15);
  r.set_y(40);
  r.set_visible(true);
  r.set_focused(true);
  r.set_minimized(false);
  r.set_maximized(true);
  r.set_kind(3);
  r.set_pid(43210);
  r.set_app_id("org.example.Terminal");
  r.set_class_name("Terminal");
  r.set_parent(17);
  r.set_transient_for(0);
  r.set_scale(1.25);
  r.set_opacity(0.9f);
  r.set_color(0xFF336699u);
  r.set_layer(-1);
  r.set_resize_counter(12345);
  r.set_icon_name("utilities-terminal");
  r.mutable_nested()->set_a(5);
  r.mutable_nested()->set_b("nested text");
  // As varints these values take 1, 1, 2 and 3 bytes, so the list mixes encoded lengths.
  for (std::uint32_t s : {1u, 2u, 300u, 70000u}) r.add_states(s);
  return r;
}

theirs::Small baseline_small() {
  theirs::Small s;
  s.set_a(17);
  s.set_b(300);
  s.set_c(-2);
  return s;
}

// Our record from the baseline's bytes, so both sides encode the same value.
template <typename Ours, typename Theirs>
Ours ours_from(const Theirs& t) {
  std::string wire = t.SerializeAsString();
  // A decoded payload can be a view of its input, so the decode gets its own Bytes instead of the
  // local string, which is gone once this returns.
  return *Ours::decode(base::Bytes::copy_from(wire));
}

// Copies a decoded payload out, as a consumer of the frame would.
void read_out(const void* data, std::size_t size, std::vector<std::uint8_t>& into) {
  // The caller passes the same vector in every iteration, so after the first one the size already
  // fits and the cost left is the copy itself.
  into.resize(size);
  std::memcpy(into.data(), data, size);
  // Handing over the pointer and then clobbering memory makes the compiler assume the copied bytes
  // are read. Without this pair it could drop the memcpy.
  benchmark::DoNotOptimize(into.data());
  benchmark::ClobberMemory();
}

// kReadOut is settled at compile time. With false, the branch that touches m->data is discarded,
// so record types without such a field still compile.
template <typename Ours, bool kReadOut = false>
void decode_ours(benchmark::State& state, const std::string& wire) {
  // The copy is made once before the timed loop, and every iteration decodes this same buffer.
  base::Bytes frame = base::Bytes::copy_from(wire);
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    auto m = Ours::decode(frame);
    if constexpr (kReadOut) {
      if (m) read_out(m->data.data(), m->data.size(), out);
    }
    benchmark::DoNotOptimize(m);
  }
  // Throughput counts encoded bytes, not payload bytes, and decode_theirs counts the same way, so
  // the two rates can be compared directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}

template <typename Theirs, bool kReadOut = false>
void decode_theirs(benchmark::State& state, const std::string& wire) {
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    // Constructed inside the loop, so no iteration reuses strings allocated by an earlier parse.
    // Building and destroying the message is part of the measured time.
    Theirs m;
    // ParseFromArray takes its size as an int, so the wire must stay below 2 GiB. The largest one
    // used here is a little over 8 MiB.
    bool ok = m.ParseFromArray(wire.data(), static_cast<int>(wire.size()));
    if constexpr (kReadOut) read_out(m.data().data(), m.data().size(), out);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}

template <typename Ours>
void encode_ours(benchmark::State& state, const Ours& m) {
  for (auto _ : state) {
    // The buffer is released at the end of each iteration, so its allocation and its release are
    // both timed, as for the string in encode_theirs.
    base::Bytes b = m.encode();
    benchmark::DoNotOptimize(b);
  }
  // The length is asked for after the loop, so this call adds nothing to the timings.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m.encoded_len()));
}

template <typename Theirs>
void encode_theirs(benchmark::State& state, const Theirs& m) {
  for (auto _ : state) {
    std::string s = m.SerializeAsString();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m.ByteSizeLong()));
}

void BM_OursDecodeFrame(benchmark::State& state) {
  // The wire comes from libprotobuf for both decoders and is built before the loop starts, so they
  // read equal input and its making is not timed. range(0) is the payload size.
  decode_ours<ours::Frame, true>(state, baseline_frame(static_cast<std::size_t>(state.range(0))).SerializeAsString());
}
void BM_PbDecodeFrame(benchmark::State& state) {
  decode_theirs<theirs::Frame, true>(state, baseline_frame(static_cast<std::size_t>(state.range(0))).SerializeAsString());
}
void BM_OursEncodeFrame(benchmark::State& state) {
  encode_ours(state, ours_from<ours::Frame>(baseline_frame(static_cast<std::size_t>(state.range(0)))));
}
void BM_PbEncodeFrame(benchmark::State& state) {
  encode_theirs(state, baseline_frame(static_cast<std::size_t>(state.range(0))));
}

void BM_OursDecodeRecord(benchmark::State& state) {
  decode_ours<ours::Record>(state, baseline_record().SerializeAsString());
}
void BM_PbDecodeRecord(benchmark::State& state) {
  decode_theirs<theirs::Record>(state, baseline_record().SerializeAsString());
}
void BM_OursEncodeRecord(benchmark::State& state) {
  encode_ours(state, ours_from<ours::Record>(baseline_record()));
}
void BM_PbEncodeRecord(benchmark::State& state) { encode_theirs(state, baseline_record()); }

void BM_OursDecodeSmall(benchmark::State& state) {
  decode_ours<ours::Small>(state, baseline_small().SerializeAsString());
}
void BM_PbDecodeSmall(benchmark::State& state) {
  decode_theirs<theirs::Small>(state, baseline_small().SerializeAsString());
}
// With three small integers per message, the fixed cost of a call weighs far more here than in the
// frame runs.
void BM_OursEncodeSmall(benchmark::State& state) { encode_ours(state, ours_from<ours::Small>(baseline_small())); }
void BM_PbEncodeSmall(benchmark::State& state) { encode_theirs(state, baseline_small()); }

constexpr std::int64_t k64KiB = 64 << 10;
constexpr std::int64_t k8MiB = 8 << 20;

BENCHMARK(BM_OursDecodeFrame)->Arg(k64KiB)->Arg(k8MiB);
BENCHMARK(BM_PbDecodeFrame)->Arg(k64KiB)->Arg(k8MiB);
BENCHMARK(BM_OursEncodeFrame)->Arg(k64KiB)->Arg(k8MiB);
BENCHMARK(BM_PbEncodeFrame)->Arg(k64KiB)->Arg(k8MiB);
BENCHMARK(BM_OursDecodeRecord);
BENCHMARK(BM_PbDecodeRecord);
BENCHMARK(BM_OursEncodeRecord);
BENCHMARK(BM_PbEncodeRecord);
BENCHMARK(BM_OursDecodeSmall);
BENCHMARK(BM_PbDecodeSmall);
BENCHMARK(BM_OursEncodeSmall);
BENCHMARK(BM_PbEncodeSmall);

// These names are plain strings that the compiler does not check against the functions, so a
// renamed benchmark must be renamed here too. Our side comes first, the baseline second.
NORLA_BENCH_RATIO("BM_OursDecodeFrame", "BM_PbDecodeFrame");
NORLA_BENCH_RATIO("BM_OursEncodeFrame", "BM_PbEncodeFrame");
NORLA_BENCH_RATIO("BM_OursDecodeRecord", "BM_PbDecodeRecord");
NORLA_BENCH_RATIO("BM_OursEncodeRecord", "BM_PbEncodeRecord");
NORLA_BENCH_RATIO("BM_OursDecodeSmall", "BM_PbDecodeSmall");
NORLA_BENCH_RATIO("BM_OursEncodeSmall", "BM_PbEncodeSmall");

}  // namespace

NORLA_BENCH_MAIN();
