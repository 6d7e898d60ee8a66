// Message-only windows: a queue per window, guarded by its own lock, with no Qt in it, so that a
// program without a display receives posts from its worker threads.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

#include "platform/ui/message_window.h"
#include "platform/ui/win_user.h"
#include "platform/win32/kernel.h"

namespace platform::ui::detail {
namespace {

struct MessageQueue {
    std::mutex mutex;
    std::condition_variable posted;
    std::deque<MSG> messages;
};

struct MessageWindows {
    std::mutex mutex;
    std::unordered_map<HWND, std::shared_ptr<MessageQueue>> queues;
};

MessageWindows& Windows()
{
    static auto* windows = new MessageWindows;  // posts may come from threads that end late
    return *windows;
}

std::shared_ptr<MessageQueue> QueueOf(HWND window)
{
    MessageWindows& windows = Windows();
    std::lock_guard lock(windows.mutex);
    auto found = windows.queues.find(window);
    return found != windows.queues.end() ? found->second : nullptr;
}

}  // namespace

PostResult PostToMessageWindow(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    std::shared_ptr<MessageQueue> queue = QueueOf(window);
    if (queue == nullptr) {
        return PostResult::NotMessageWindow;
    }
    try {
        std::lock_guard lock(queue->mutex);
        queue->messages.push_back({window, message, wParam, lParam});
    } catch (const std::bad_alloc&) {
        return PostResult::Failed;
    }
    queue->posted.notify_one();
    return PostResult::Queued;
}

}  // namespace platform::ui::detail

using platform::ui::detail::MessageQueue;
using platform::ui::detail::QueueOf;
using platform::ui::detail::Windows;

HWND CreateMessageWindow()
{
    auto queue = std::make_shared<MessageQueue>();
    // The queue's address names the window: unique while it lives, never a widget's number.
    auto window = reinterpret_cast<HWND>(queue.get());
    std::lock_guard lock(Windows().mutex);
    Windows().queues.emplace(window, std::move(queue));
    return window;
}

BOOL DestroyMessageWindow(HWND window)
{
    std::lock_guard lock(Windows().mutex);
    if (Windows().queues.erase(window) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

BOOL GetPostedMessage(HWND window, MSG* message, DWORD timeoutMs)
{
    std::shared_ptr<MessageQueue> queue = QueueOf(window);
    if (queue == nullptr || message == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::unique_lock lock(queue->mutex);
    if (!queue->posted.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [&] { return !queue->messages.empty(); })) {
        return FALSE;
    }
    *message = queue->messages.front();
    queue->messages.pop_front();
    return TRUE;
}
