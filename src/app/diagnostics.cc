/*
 * Sets up logging for the process and takes it down again. One writer is shared by the logging
 * facility, the panic hook and the returned guard, and the guard's destructor detaches the first
 * two before it stops the writer.
 */
#include "app/diagnostics.h"

#include <chrono>
#include <cstdlib>

#include "app/log_writer.h"
#include "app/panic_hook.h"
#include "app/rolling_file.h"

namespace app {

base::log::Filter log_filter_from(std::optional<std::string_view> value) {
  base::log::Filter fallback(base::log::Level::info);
  if (!value || value->find_first_not_of(" \t") == std::string_view::npos) return fallback;
  auto parsed = base::log::Filter::parse(*value);
  return parsed ? std::move(*parsed) : fallback;
}

DiagnosticsGuard::DiagnosticsGuard(std::shared_ptr<LogWriter> writer) : writer_(std::move(writer)) {}

DiagnosticsGuard::~DiagnosticsGuard() {
  // The hook holds a plain pointer, so it is cleared while the writer still exists. Uninstalling
  // before the stop keeps new records from reaching a stopped writer.
  set_panic_log_writer(nullptr, false);
  base::log::uninstall();
  writer_->stop();
}

std::unique_ptr<DiagnosticsGuard> init_diagnostics(const std::filesystem::path& user_dir) {
  const char* env = std::getenv("MARQUEN_LOG");
  base::log::Filter filter =
      log_filter_from(env ? std::optional<std::string_view>(env) : std::nullopt);
  // Must be asked before the filter is moved into the logging facility below.
  bool panics_pass = filter.enabled(base::log::Level::error, "marquen_norla_desktop::diagnostics");

  std::filesystem::path dir = user_dir / "diagnostics";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);  // a failure shows when the file opens

  std::unique_ptr<DiagnosticsGuard> guard;
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  auto file = RollingFile::open({dir, "desktop", "jsonl", 7}, utc_day(now.count()));
  if (file) {
    auto writer = std::make_shared<LogWriter>(std::move(*file));
    base::log::install(writer, std::move(filter));
    set_panic_log_writer(writer.get(), panics_pass);
    guard = std::make_unique<DiagnosticsGuard>(std::move(writer));
  }
  // Installed even when no file could be opened.
  install_panic_hook();
  return guard;
}

}  // namespace app
