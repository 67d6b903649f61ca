#pragma once

// What a local drag out of a session window tells its session: where the
// drag is (its current target and position), the target's answer, the drop,
// and how the drag ended. The host carries them to the session's drag
// channel.

#include <functional>
#include <string>
#include <variant>

#include "marquen/norla/virtualdesktop/datatransfer/v1/datatransfer.pb.h"

namespace desktop::native {

namespace dtv1 = ::marquen::norla::virtualdesktop::datatransfer::v1;

namespace drag_event {
struct Enter { dtv1::DragEnter message; };
struct Position { dtv1::DragPosition message; };
struct Leave { dtv1::DragLeave message; };
struct Drop { dtv1::DragDrop message; };
struct Status { dtv1::DragStatus message; };
struct Finish { dtv1::DragFinish message; };
struct Forget { std::string drag_id; };
struct Ended { std::string drag_id; };  // a drop handed to a session window came to its end
}  // namespace drag_event

using DragEvent = std::variant<drag_event::Enter, drag_event::Position, drag_event::Leave, drag_event::Drop,
                               drag_event::Status, drag_event::Finish, drag_event::Forget, drag_event::Ended>;
using DragEventSink = std::function<void(DragEvent)>;

}  // namespace desktop::native
