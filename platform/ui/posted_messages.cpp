// Posted messages: PostMessage from any thread, and their paced delivery on the window's thread.
#include "platform/ui/posted_messages.h"

#include <algorithm>
#include <new>
#include <vector>

#include "platform/ui/message_window.h"
#include "platform/ui/ui_events.h"
#include "platform/ui/window_seams.h"
#include "platform/ui/window_system.h"
#include "platform/win32/kernel_seams.h"
#include "platform/win32/thread_state.h"

namespace platform::ui::detail {
namespace {

// Asks a dialog to hand over its queued posts now rather than at its frame's end.
QEvent::Type HandOverNowEventType()
{
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

// The deliveries of live dialogs; guarded by RegistryMutex().
std::vector<PostedMessageDelivery*>& Deliveries()
{
    static auto* deliveries = new std::vector<PostedMessageDelivery*>;  // for late threads too
    return *deliveries;
}

void HandOverPostsOfEndedThread()
{
    std::lock_guard lock(RegistryMutex());
    for (PostedMessageDelivery* delivery : Deliveries()) {
        delivery->RequestHandOverLocked();
    }
}

int FrameOfNewDialog()
{
    WindowSeams* seams = InstalledWindowSeams();
    const int milliseconds = seams != nullptr ? seams->PostFrameMilliseconds() : 0;
    return milliseconds > 0 ? milliseconds : kDisplayFrameMs;
}

}  // namespace

PostedMessageDelivery::PostedMessageDelivery(HWND hwnd, QObject* window)
    : m_hwnd(hwnd), m_window(window)
{
    SetThreadEndObserver(&HandOverPostsOfEndedThread);  // the same one for every dialog
    m_pacing.setTimerType(Qt::PreciseTimer);
    m_pacing.setInterval(FrameOfNewDialog());
    QObject::connect(&m_pacing, &QTimer::timeout, &m_pacing, [this] { HandOverPacedPosts(); });
    std::lock_guard lock(RegistryMutex());
    Deliveries().push_back(this);
}

PostedMessageDelivery::~PostedMessageDelivery()
{
    std::lock_guard lock(RegistryMutex());
    std::erase(Deliveries(), this);
}

bool PostedMessageDelivery::HandleEvent(QEvent* event)
{
    MarkTakenOver(event);
    if (event->type() == HandOverNowEventType()) {
        HandOverPacedPosts();
        return true;
    }
    if (event->type() != PostedMessageEvent::Type()) {
        return false;
    }
    auto* posted = static_cast<PostedMessageEvent*>(event);
    CountDelivery();
    if (!m_pacing.isActive()) {
        StartPacing();
    }
    ::SendMessage(m_hwnd, posted->message, posted->wParam, posted->lParam);
    return true;
}

void PostedMessageDelivery::RequestHandOverLocked()
{
    WindowRecord* record = FindWindowLocked(m_hwnd);
    if (record == nullptr || record->pacedPosts.empty()) {
        return;
    }
    // Runs on an ending worker's thread, which must not throw: without memory for the request,
    // the frame's end hands the posts over as usual.
    if (auto* handOver = new (std::nothrow) QEvent(HandOverNowEventType())) {
        PostToWindowThread(m_window, handOver);
    }
}

void PostedMessageDelivery::CountDelivery()
{
    std::lock_guard lock(RegistryMutex());
    if (WindowRecord* record = FindWindowLocked(m_hwnd)) {
        ++record->postsDelivered;
    }
}

void PostedMessageDelivery::StartPacing()
{
    std::lock_guard lock(RegistryMutex());
    if (WindowRecord* record = FindWindowLocked(m_hwnd)) {
        record->pacingPosts = true;
        m_pacing.start();
    }
}

void PostedMessageDelivery::HandOverPacedPosts()
{
    std::vector<PostedMessage> posts;
    {
        std::lock_guard lock(RegistryMutex());
        WindowRecord* record = FindWindowLocked(m_hwnd);
        if (record == nullptr || record->pacedPosts.empty()) {
            if (record != nullptr) {
                record->pacingPosts = false;
            }
            m_pacing.stop();
            return;
        }
        posts.swap(record->pacedPosts);
    }
    for (const PostedMessage& post : posts) {
        QCoreApplication::postEvent(m_window,
                                    new PostedMessageEvent(post.message, post.wParam, post.lParam));
    }
}

}  // namespace platform::ui::detail

using platform::ui::detail::WindowRecord;

BOOL PostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (platform::ui::WindowSeams* seams = platform::ui::InstalledWindowSeams();
        seams != nullptr && seams->TakePost(window, message, wParam, lParam)) {
        return TRUE;
    }
    switch (platform::ui::detail::PostToMessageWindow(window, message, wParam, lParam)) {
    case platform::ui::detail::PostResult::Queued: return TRUE;
    case platform::ui::detail::PostResult::Failed:
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    case platform::ui::detail::PostResult::NotMessageWindow: break;
    }
    std::lock_guard lock(platform::ui::detail::RegistryMutex());
    WindowRecord* record = platform::ui::detail::FindWindowLocked(window);
    if (record == nullptr || !record->widget || !record->isDialog) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // A post that cannot be queued for want of memory fails, as a post to a full queue does; it
    // never throws into the worker that posts.
    try {
        platform::AllocationPoint(platform::AllocationSite::PostedMessage);
        if (record->pacingPosts) {
            record->pacedPosts.push_back({message, wParam, lParam});
        } else {
            // Qt's event queue keeps posts in order and hands them to the window's thread.
            platform::ui::detail::PostToWindowThread(
                record->widget.data(),
                new platform::ui::PostedMessageEvent(message, wParam, lParam));
        }
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    ++record->postsMade;
    return TRUE;
}

BOOL PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    return PostMessage(window, message, wParam, lParam);
}
