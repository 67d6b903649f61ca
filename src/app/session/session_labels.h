#pragma once

// Labels that tell machines apart when windows or mirrored tray icons of two
// or more machines are on screen at once: each machine's dotted name with
// the trailing parts that all of them share cut off.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace app::session {

// Every name is split at "."; the trailing parts shared by all names are
// cut, keeping at least one part of the shortest. Equal results stay equal.
std::vector<std::string> shorten_dotted_names(const std::vector<std::string_view>& names);

// One row of the controller's machine table, in the table's order.
struct MachineName {
  std::string id;
  std::string name;
};

// The label of each machine of `machines` that `shown` accepts, when at
// least two are: machine id to shortened name. Fewer than two: empty.
std::map<std::string, std::string, std::less<>> session_label_table(
    const std::vector<MachineName>& machines, const std::function<bool(std::string_view id)>& shown);

}  // namespace app::session
