// A paste of a session's copied files on the X display, as a file manager
// pastes: xclip converts "text/uri-list" of our clipboard publication, which
// is answered with paths in a new folder of the mount, before any byte of
// the files is read.
//
// BM_PastePaths: one such paste, from xclip's start to its output.
// BM_TextRoundTrip: xclip pasting a plain text that another xclip copied:
//   the same round trip through the X clipboard without our program.
// Each runs as repetitions of one paste, so the median is the p50.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>

#include "app/clipboard/native_clipboard.h"
#include "base/runtime.h"
#include "bench/common/ratio_main.h"
#include "desktop/native/remote_files/file_road.h"
#include "platform/x11data/data_thread.h"
#include "platform/x11data/selection_clipboard.h"

namespace {

namespace data = desktop::session::data;
namespace fs = std::filesystem;
namespace fv1 = ::marquen::norla::filetransfer::v1;

constexpr int kRepetitions = 30;

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The session's copy: one line of text and one file, whose bytes nothing
// here reads.
class CopiedFiles final : public data::DataSource {
 public:
  base::Task<data::FormatRead> read(std::string) override {
    const std::string text = "the machine's files";
    auto store = data::StoredFormat::from_bytes(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (!store) co_return base::make_unexpected(data::new_status(data::Code::internal, "no store"));
    co_return std::move(*store);
  }
};

struct Published {
  base::Runtime rt{base::Runtime::Options{.workers = 2}};
  std::unique_ptr<platform::x11data::DataThread> thread;
  fs::path home;
  std::shared_ptr<desktop::native::RemoteFileRoad> road;
  std::shared_ptr<app::clipboard::NativeClipboard> native;
  data::DataLease lease;
  bool ok = false;

  Published() {
    auto started = platform::x11data::DataThread::start();
    if (!started) return;
    thread = std::move(*started);
    std::string t = (fs::temp_directory_path() / "paste-bench-XXXXXX").string();
    home = ::mkdtemp(t.data());
    road = desktop::native::RemoteFileRoad::start(rt.executor(), {(home / "files").string(), (home / "cache").string()});
    std::promise<std::uint64_t> published;
    native = std::make_shared<app::clipboard::NativeClipboard>(
        platform::x11data::start_selection_clipboard(*thread), rt.executor(),
        [&published](app::clipboard::ClipboardEvent e) {
          if (auto* p = std::get_if<app::clipboard::clipboard_event::Published>(&e)) published.set_value(p->sequence);
        },
        road);
    fv1::FileTransferOffer offer;
    offer.transfer_id = "bench";
    offer.entry_count = 1;
    offer.total_size_bytes = 10;
    fv1::FileEntry entry;
    entry.file_id = "1";
    entry.name = "report.pdf";
    entry.type = fv1::FileEntryType::File;
    entry.size_bytes = 10;
    auto manifest = virtualdesktop::filetransfer::FileManifest::build(offer, {entry}, 1);
    auto source = std::make_shared<CopiedFiles>();
    app::clipboard::ClipboardContent content{{"text/plain", "text/uri-list"}, source, false,
                                             desktop::session::SessionOfferFiles{*manifest, source, lease}};
    native->publish("bench", native->sequence(), std::move(content), lease);
    auto f = published.get_future();
    ok = road->mounted() && f.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  }
  ~Published() {
    lease.cancel();
    native.reset();
    desktop::native::RemoteFileRoad::close(road, std::chrono::seconds(5));
    rt.shutdown(std::chrono::seconds(2));
    std::error_code ec;
    fs::remove_all(home, ec);
  }
};

void BM_PastePaths(benchmark::State& state) {
  Published published;
  if (!published.ok) return state.SkipWithError("no display or no mount");
  bool ok = true;
  for (auto _ : state) {
    auto out = run("xclip -selection clipboard -o -t text/uri-list");
    ok = ok && out.find("/report.pdf") != std::string::npos;
  }
  if (!ok) state.SkipWithError("a paste gave no path");
}
BENCHMARK(BM_PastePaths)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

void BM_TextRoundTrip(benchmark::State& state) {
  // The copying xclip stays to serve the pastes and leaves after the last;
  // its output goes nowhere, so reading it does not wait for that.
  run("printf 'plain text' | xclip -selection clipboard -loops " + std::to_string(kRepetitions) +
      " -i >/dev/null 2>&1");
  bool ok = true;
  for (auto _ : state) ok = ok && run("xclip -selection clipboard -o -t UTF8_STRING") == "plain text";
  if (!ok) state.SkipWithError("the text did not come back");
}
BENCHMARK(BM_TextRoundTrip)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

}  // namespace

NORLA_BENCH_RATIO("BM_PastePaths", "BM_TextRoundTrip");
NORLA_BENCH_MAIN();
