// Look-up tables of the registered resources.
#include "platform/ui/resources.h"

#include <cstdio>
#include <map>
#include <vector>

#include "platform/ui/afx_string.h"

namespace platform::ui {
namespace {

// Keeps maps from id to dialog template, string and icon, filled by the Register functions and
// read by the Find functions, which give null for an unknown id. Only addresses are stored, so
// what is registered must outlive its look-ups; registering an id again replaces the earlier
// entry.
struct Registry {
    std::map<UINT, const DialogTemplate*> dialogs;
    std::map<UINT, const char*> strings;
    std::map<UINT, const IconResource*> icons;
};

Registry& Resources()
{
    // Built on the first call, so registrations from other files' static initialisers find the
    // maps constructed.
    static Registry registry;
    return registry;
}

}  // namespace

void RegisterDialogTemplate(const DialogTemplate& dialog)
{
    Resources().dialogs[dialog.id] = &dialog;
}

void RegisterStringTable(std::span<const StringResource> strings)
{
    for (const auto& entry : strings) {
        Resources().strings[entry.id] = entry.text;
    }
}

void RegisterIcon(const IconResource& icon) { Resources().icons[icon.id] = &icon; }

const DialogTemplate* FindDialogTemplate(UINT id)
{
    auto it = Resources().dialogs.find(id);
    return it == Resources().dialogs.end() ? nullptr : it->second;
}

const char* FindString(UINT id)
{
    auto it = Resources().strings.find(id);
    return it == Resources().strings.end() ? nullptr : it->second;
}

const IconResource* FindIcon(UINT id)
{
    auto it = Resources().icons.find(id);
    return it == Resources().icons.end() ? nullptr : it->second;
}

}  // namespace platform::ui

BOOL CString::LoadString(UINT id)
{
    const char* text = platform::ui::FindString(id);
    // An unknown id empties the string; only the result tells it from a registered empty text.
    m_text = text != nullptr ? text : "";
    return text != nullptr ? TRUE : FALSE;
}

void CString::Format(LPCSTR format, ...)
{
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    // Measures only, on a copy, because vsnprintf uses up its argument list and the second pass
    // needs args intact.
    int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length < 0) {
        m_text.clear();
    } else {
        // One more for the terminating null: "%d" with 125 measures 3, takes 4 and assigns 3. The
        // separate buffer lets an argument point into m_text.
        std::vector<char> buffer(static_cast<std::size_t>(length) + 1);
        std::vsnprintf(buffer.data(), buffer.size(), format, args);
        m_text.assign(buffer.data(), static_cast<std::size_t>(length));
    }
    va_end(args);
}
