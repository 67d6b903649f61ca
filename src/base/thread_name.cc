#include "base/thread_name.h"

#include <pthread.h>

namespace base {

namespace {
thread_local std::string t_name = "unnamed";
}

void set_thread_name(std::string_view name) {
  t_name = std::string(name);
  // Linux keeps at most 15 bytes of a thread name.
  std::string os_name = t_name.substr(0, 15);
  pthread_setname_np(pthread_self(), os_name.c_str());
}

const std::string& thread_name() { return t_name; }

void mark_main_thread() { t_name = "main"; }

}  // namespace base
