// Reading REST resources with the strict typed reader against a plain DOM
// parse of the same bytes by a stock JSON library (which checks neither
// duplicates nor types and keeps no positions, but builds a whole tree).

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "bench/common/ratio_main.h"
#include "json/codec.h"
#include "norla/v1/machine.h"
#include "norla/v1/peer_connection.h"

namespace {

// Gives a UUID-shaped string that is the same for the same n: 1 becomes
// 00000001-4455-6677-8899-000000001eef, as 7919 is 0x1eef. The product wraps at 32 bits, so it
// fits the 12 digits, and the 36 characters and the terminator fit in buf.
std::string hex_uuid(unsigned n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-4455-6677-8899-%012x", n, n * 7919u);
  return buf;
}

// A page as the machine list call answers it.
std::string machine_page(unsigned count) {
  // ordered_json keeps keys in the order written here, so the text is the same on each run.
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (unsigned i = 0; i < count; ++i) {
    // Fields vary with i: for i = 3 the version is 1.8.3 and both directory_synced and online are
    // false. The second feature's empty list needs array(), since empty braces would not make a
    // JSON array.
    items.push_back({
        {"agent_version", "1.8." + std::to_string(i % 10)},
        {"architecture", "x86_64"},
        {"created_at", "2024-01-01T00:00:00.123456Z"},
        {"directory_synced", i % 2 == 0},
        {"features",
         {{{"details", {"gpu: none", "display: xorg"}},
           {"name", "marquen.norla.virtualdesktop.host.v1"},
           {"reason", ""},
           {"state", "available"}},
          {{"details", nlohmann::ordered_json::array()},
           {"name", "marquen.norla.host.v1"},
           {"reason", "agent too old"},
           {"state", "unavailable"}}}},
        {"hostname", "build-" + std::to_string(i) + ".lab.example.net"},
        {"id", hex_uuid(i)},
        {"kernel_release", "6.1.0-18-amd64"},
        {"name", "构建服务器 " + std::to_string(i)},
        {"online", i % 3 != 0},
        {"operating_system",
         {{"id", "debian"}, {"pretty_name", "Debian GNU/Linux 12 (bookworm)"}, {"version_id", "12"}}},
        {"public_key", "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="},
        {"updated_at", "2024-05-01T08:30:00+08:00"},
    });
  }
  nlohmann::ordered_json page = {
      {"items", items}, {"page", 1}, {"page_size", 100}, {"total_count", count}};
  // dump() adds no whitespace and leaves the Chinese names as raw UTF-8, so both readers also meet
  // multi-byte text.
  return page.dump();
}

// About 1 MiB: a long session description and a few thousand candidates.
std::string large_peer_connection() {
  std::string sdp = "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  // Each pass adds a 38-byte line, so the loop ends after about 13,800 of them, less than one line
  // past 512 KiB. Every CR LF becomes an escape in the JSON, which gives the readers many escapes
  // to decode.
  for (int i = 0; sdp.size() < 512 * 1024; ++i) {
    sdp += "a=ssrc:" + std::to_string(100000 + i) + " cname:4TOk42mSjXCkVIa6\r\n";
  }
  nlohmann::ordered_json candidates = nlohmann::ordered_json::array();
  for (int i = 0; i < 6000; ++i) {
    candidates.push_back({{"candidate", "candidate:" + std::to_string(i) +
                                            " 1 udp 2122260223 192.0.2." + std::to_string(i % 250) +
                                            " " + std::to_string(50000 + i) + " typ host"},
                          {"sdp_mid", std::to_string(i % 3)}});
  }
  nlohmann::ordered_json pc = {
      {"answer", sdp},
      {"authorization",
       {{"key_id", "k1"}, {"message", std::string(400, 'A')}, {"signature", std::string(88, 'A')}}},
      {"candidates", candidates},
      {"candidates_complete", true},
      {"id", hex_uuid(1)}};
  return pc.dump();
}

// Built on the first call and kept until exit. The callers pass it as an argument, so building it
// happens before the timed loop.
const std::string& machines() {
  static const std::string text = machine_page(100);
  return text;
}

const std::string& large() {
  static const std::string text = large_peer_connection();
  return text;
}

template <typename T>
void read_typed(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    // The result is destroyed at the end of each pass, so freeing it is timed here as it is in
    // parse_dom.
    auto r = json::from_json<T>(text);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  // Whole KiB, rounded down.
  state.SetLabel(std::to_string(text.size() / 1024) + " KiB");
}

void parse_dom(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    // Throws on malformed text instead of returning an error; the inputs come from dump(), so they
    // parse.
    auto doc = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Each typed benchmark and its DOM counterpart read the same static string, which is what makes
// their times comparable.
void BM_MachineListTyped(benchmark::State& s) { read_typed<norla::v1::MachineList>(s, machines()); }
void BM_MachineListDom(benchmark::State& s) { parse_dom(s, machines()); }
void BM_LargePeerConnectionTyped(benchmark::State& s) {
  read_typed<norla::v1::PeerConnection>(s, large());
}
void BM_LargePeerConnectionDom(benchmark::State& s) { parse_dom(s, large()); }

BENCHMARK(BM_MachineListTyped);
BENCHMARK(BM_MachineListDom);
BENCHMARK(BM_LargePeerConnectionTyped);
BENCHMARK(BM_LargePeerConnectionDom);

// These strings repeat the registered names, so renaming a benchmark means changing them too.
NORLA_BENCH_RATIO("BM_MachineListTyped", "BM_MachineListDom");
NORLA_BENCH_RATIO("BM_LargePeerConnectionTyped", "BM_LargePeerConnectionDom");

}  // namespace

NORLA_BENCH_MAIN();
