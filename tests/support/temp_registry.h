// Test helper: a registry directory of the test's own, so that no driver program running on
// the machine is seen. The directory (mode 0700, under the temporary folder) is the updater's
// bus while the object lives, and XDG_RUNTIME_DIR is unset meanwhile; both variables are
// restored afterwards.
#pragma once

#include <string>

#include "platform/win32/setupapi.h"
#include "tests/support/bus_directory.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temp_dir.h"

namespace test {

class TempRegistry {
public:
    TempRegistry();
    TempRegistry(const TempRegistry&) = delete;
    TempRegistry& operator=(const TempRegistry&) = delete;

    // The directory itself: a fresh one, which the test may change or replace.
    const std::string& Directory() const { return m_dir.Path(); }
    // The subdirectory of a class, created when missing.
    std::string ClassDirectory(const GUID& classGuid) const;

private:
    TempDir m_dir;
    ScopedBusDirectory m_busDir;
    ScopedEnvironment m_runtimeDir;
};

}  // namespace test
