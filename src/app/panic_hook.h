#pragma once

namespace app {

class LogWriter;

// Records every panic (std::terminate, and the fatal signals SIGSEGV,
// SIGABRT, SIGBUS, SIGFPE and SIGILL) as one error record "the desktop
// panicked" with the fields `info`, `thread` and `backtrace`, then does
// what the handler that was installed before would have done. Installed once
// per process; later calls have no effect.
void install_panic_hook();

// Where the record of a fatal signal goes: a signal handler cannot wait for
// the writer thread, so it writes straight to the writer's current file.
// `enabled` says whether the filter lets the record through. Null: nowhere.
void set_panic_log_writer(const LogWriter* writer, bool enabled);

}  // namespace app
