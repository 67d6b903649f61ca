#pragma once

#include <string>
#include <string_view>

namespace base {

// Names the calling thread for logs and crash reports ("main" for the main
// thread, "unnamed" for a thread nobody named) and, shortened to the
// platform's limit, for debuggers.
void set_thread_name(std::string_view name);
const std::string& thread_name();
void mark_main_thread();

}  // namespace base
