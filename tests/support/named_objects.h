// Folders of named objects (the platform's named mutexes, which hold the updater's lock on a
// device) for tests: never the user's own, so that tests running side by side, and the user's
// own updater, never meet in it.
#pragma once

#include <string>

#include "tests/support/temp_dir.h"

namespace test {

// A fresh folder of the test's own, installed for the life of the object; the folder installed
// before is installed again after it.
class ScopedNamedObjects {
public:
    ScopedNamedObjects();
    ~ScopedNamedObjects();
    ScopedNamedObjects(const ScopedNamedObjects&) = delete;
    ScopedNamedObjects& operator=(const ScopedNamedObjects&) = delete;

    const std::string& Folder() const { return m_dir.Path(); }

private:
    TempDir m_dir;
    std::string m_previous;
};

// A folder of the process's own for the rest of its life (for every window a test runs), unless
// a folder is installed already.
void UsePrivateNamedObjects();

}  // namespace test
