#pragma once

// Test-only: machine and privilege-request resources as the service lists them.

#include <string>
#include <vector>

#include "norla/v1/machine.h"
#include "norla/v1/privilege.h"

namespace app::controller::testing {

// A machine with the id "00000000-0000-4000-8000-" + `n` as 12 digits.
std::string machine_id(int n);
norla::v1::MachineResource machine(int n, std::string name, bool online = true,
                                   std::vector<std::string> features = {"marquen.norla.virtualdesktop.host.v1"},
                                   std::string hostname = "host");
// A key that decodes to `bytes` bytes.
std::string key_of_length(std::size_t bytes);
norla::v1::PrivilegeRequestResource request(int n, int machine, std::string command = "sudo ls");
std::string request_id(int n);

}  // namespace app::controller::testing
