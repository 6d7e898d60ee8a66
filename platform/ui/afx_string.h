// The framework's string: 8-bit characters, loaded from the string table or formatted.
#pragma once

#include <cstdarg>
#include <string>

#include "platform/win32/win_types.h"

class CString {
public:
    CString() = default;
    CString(LPCSTR text)
        : m_text(text != nullptr ? text : "") {}            // NOLINT: implicit as in the framework
    CString(std::string text) : m_text(std::move(text)) {}  // NOLINT

    // Replaces the text with string id of the string table; FALSE (and empty) when absent.
    BOOL LoadString(UINT id);
    void Format(LPCSTR format, ...) __attribute__((format(printf, 2, 3)));
    void Empty() { m_text.clear(); }

    bool IsEmpty() const { return m_text.empty(); }
    int GetLength() const { return static_cast<int>(m_text.size()); }
    LPCSTR GetString() const { return m_text.c_str(); }
    operator LPCSTR() const { return m_text.c_str(); }  // NOLINT
    const std::string& Str() const { return m_text; }

    friend bool operator==(const CString& a, const CString& b) { return a.m_text == b.m_text; }

private:
    std::string m_text;
};
