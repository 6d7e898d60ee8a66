// Inside the framework: posts to message-only windows. Only platform/ui includes this header.
#pragma once

#include "platform/ui/win_user.h"

namespace platform::ui::detail {

enum class PostResult { Queued, Failed, NotMessageWindow };
PostResult PostToMessageWindow(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

}  // namespace platform::ui::detail
