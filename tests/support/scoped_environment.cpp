// Setting, unsetting and restoring one environment variable.
#include "tests/support/scoped_environment.h"

#include <stdlib.h>

namespace test {

// Changes one environment variable and keeps its former value in m_saved, from which the
// destructor restores it.
ScopedEnvironment::ScopedEnvironment(const char* name, const char* value, WhenSet whenSet)
    : m_name(name)
{
    if (const char* old = ::getenv(name)) {
        // Saved before the Keep check, or the destructor would unset a variable that was left
        // alone.
        m_saved = old;
        if (whenSet == WhenSet::Keep) {
            return;
        }
    }
    if (value != nullptr) {
        ::setenv(name, value, 1);
    } else {
        ::unsetenv(name);
    }
}

ScopedEnvironment::~ScopedEnvironment()
{
    if (m_saved) {
        ::setenv(m_name.c_str(), m_saved->c_str(), 1);
    } else {
        ::unsetenv(m_name.c_str());
    }
}

}  // namespace test
