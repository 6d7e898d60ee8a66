// Posted messages inside the framework. PostMessage (win_user.h) queues a message for a dialog
// from any thread; the dialog's PostedMessageDelivery hands it to the window procedure on the
// window's thread, in the order posted, paced by the display frame. Only platform/ui includes
// this header.
#pragma once

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif
#include <QCoreApplication>
#include <QEvent>
#include <QTimer>

#include "platform/ui/win_user.h"

namespace platform::ui::detail {

// A display frame: posts that follow each other closely are handed over once per frame.
constexpr int kDisplayFrameMs = 16;

struct PostedMessage {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

// Qt hands a posted event to the window's thread through its own locks, which
// ThreadSanitizer cannot see in an uninstrumented Qt; these mark that hand-off for it.
#if defined(__SANITIZE_THREAD__)
inline void MarkHandedOver(void* event) { __tsan_release(event); }
inline void MarkTakenOver(void* event) { __tsan_acquire(event); }
#else
inline void MarkHandedOver(void*) {}
inline void MarkTakenOver(void*) {}
#endif

// Queues an event for a window from any thread; the window's event handler takes it over.
inline void PostToWindowThread(QObject* window, QEvent* event)
{
    MarkHandedOver(event);
    QCoreApplication::postEvent(window, event);
}

// The delivery of one dialog's posted messages. A post that finds the window idle is delivered
// at once and starts a frame during which further posts queue on the window record; the
// frame's end hands them over together, in order, and a frame that found none ends the pacing.
// A worker that reports every block so wakes the window's thread once a frame instead of once
// a block, which on a machine of few cores otherwise takes the processor from the bus traffic
// it waits on. When a platform thread ends, queued posts are handed over at once: it posts
// nothing more, so a worker's last messages (the end of an update) need not wait.
class PostedMessageDelivery {
public:
    PostedMessageDelivery(HWND hwnd, QObject* window);
    ~PostedMessageDelivery();
    PostedMessageDelivery(const PostedMessageDelivery&) = delete;
    PostedMessageDelivery& operator=(const PostedMessageDelivery&) = delete;

    // Every event of the window passes here first; true when it was a delivery's own.
    bool HandleEvent(QEvent* event);
    // Asks the window's thread to hand over what is queued now (any thread; the caller holds
    // RegistryMutex()).
    void RequestHandOverLocked();

private:
    void CountDelivery();
    void StartPacing();
    // Through Qt's queue rather than straight to the window procedure, so that a message box
    // opened by one of them runs its own loop as for any post.
    void HandOverPacedPosts();

    HWND m_hwnd;
    QObject* m_window;
    QTimer m_pacing;
};

}  // namespace platform::ui::detail
