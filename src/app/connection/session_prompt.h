#pragma once

#include "app/controller/session_types.h"
#include "marquen/norla/privilege/v1/privilege.pb.h"

namespace app::connection {

// The island's view of a privilege request a session raised: the texts are
// moved out of `request`, and times outside years 1970 to 9999 count as not
// given.
controller::PromptRaised prompt_raised(::marquen::norla::privilege::v1::PrivilegeRequest& request,
                                       bool approve_allowed);

}  // namespace app::connection
