#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/controller/model.h"
#include "app/controller/session_types.h"
#include "marquen/norla/virtualdesktop/v1/virtualdesktop.pb.h"

// The panel's entries of the applications a machine's session can launch,
// and the icon choice that the panel's rows of remote windows share.
namespace app::controller {

namespace vd = ::marquen::norla::virtualdesktop::v1;

// The image of `images` best shown at `width` pixels (0: the smallest),
// named by its digest; none when no image has data.
std::optional<IconRef> digest_name(const std::vector<vd::Image>& images, std::uint32_t width);

ApplicationEntry application_entry_view(const apps::Application& app);

// The entries of the applications that may be listed, sorted by their
// lower-cased labels; entries with equal names keep the session's order.
std::vector<ApplicationEntry> launchable_applications(const std::vector<apps::Application>& list);

// The first entry with the id; null when there is none.
const ApplicationEntry* find_listed_by_id(const std::vector<ApplicationEntry>* list, std::string_view id);

// Byte-wise comparison of the lower-cased texts, a prefix first.
bool lowercase_less(std::string_view a, std::string_view b);

}  // namespace app::controller
