// The Qt event that carries a posted window message.
#pragma once

#include <QEvent>

#include "platform/ui/win_user.h"

namespace platform::ui {

class PostedMessageEvent : public QEvent {
public:
    PostedMessageEvent(UINT msg, WPARAM w, LPARAM l)
        : QEvent(Type()), message(msg), wParam(w), lParam(l)
    {}
    static QEvent::Type Type()
    {
        static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
        return type;
    }
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

}  // namespace platform::ui
