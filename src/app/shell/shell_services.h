#pragma once

#include <string>
#include <vector>

// Small services of the desktop shell over the texts it shows.
namespace app::shell {

// Short labels of machine names for the mirrored tray icons: the trailing
// dot-separated parts that all names share are dropped, never all of a
// name's parts, and nothing when some name has no dot. Same length and
// order as `names`.
std::vector<std::string> shorten_dotted_names(const std::vector<std::string>& names);

}  // namespace app::shell
