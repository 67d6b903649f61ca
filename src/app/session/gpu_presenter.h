#pragma once

// The presenter of remote windows on the machine's graphics device.

#include "app/session/session_hosts.h"

namespace app::session {

// Makes the process's renderer and draws through it; each call makes a new
// device, so a failed attempt can be repeated.
PresenterFactory gpu_presenter_factory();

}  // namespace app::session
