// Resources as the program carries them: dialog templates, the string table and icons. The
// resource folder fills these structures and registers them before main runs; the framework
// looks them up by number.
#pragma once

#include <cstddef>
#include <span>

#include "platform/win32/win_types.h"

namespace platform::ui {

enum class ControlKind { PushButton, GroupBox, StaticText, ProgressBar };

// One control of a dialog template; position and size in dialog units.
// The identifier of a control the program never addresses (a caption, a group box).
constexpr int UNADDRESSED_CONTROL_ID = -1;

struct DialogControl {
    int id;
    ControlKind kind;
    const char* text;
    int x;
    int y;
    int cx;
    int cy;
    bool bordered;
};

// A dialog template: size in dialog units of the client area, the dialog font, the controls
// in template order (which is also the tab order).
struct DialogTemplate {
    UINT id;
    const char* caption;
    const char* fontFace;
    int fontPointSize;
    int x;
    int y;
    int cx;
    int cy;
    bool minimizeBox;
    bool maximizeBox;
    std::span<const DialogControl> controls;
};

struct StringResource {
    UINT id;
    const char* text;
};

struct IconImage {
    int size;  // width and height in pixels
    const unsigned char* png;
    std::size_t length;
};

struct IconResource {
    UINT id;
    std::span<const IconImage> images;
};

void RegisterDialogTemplate(const DialogTemplate& dialog);
void RegisterStringTable(std::span<const StringResource> strings);
void RegisterIcon(const IconResource& icon);

const DialogTemplate* FindDialogTemplate(UINT id);
// The text of a string, or null when the table has no such string.
const char* FindString(UINT id);
const IconResource* FindIcon(UINT id);

}  // namespace platform::ui
