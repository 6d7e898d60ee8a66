// Test helper: a registry directory of the test's own, so that no driver program running on
// the machine is seen. The directory (mode 0700, under /tmp) is named by IEEE1394_BUS_DIR
// while the object lives, and the socket backend is registered meanwhile; both
// IEEE1394_BUS_DIR and XDG_RUNTIME_DIR are restored afterwards.
#pragma once

#include <optional>
#include <string>

#include "platform/win32/setupapi.h"
#include "platform/win32/testing/scoped_backend.h"

namespace test {

// Sets or unsets an environment variable for the lifetime of the object.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const char* value);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_saved;
};

class TempRegistry {
public:
    TempRegistry();
    ~TempRegistry();
    TempRegistry(const TempRegistry&) = delete;
    TempRegistry& operator=(const TempRegistry&) = delete;

    // The directory itself: a fresh one under /tmp, which the test may change or replace.
    const std::string& Directory() const { return m_directory; }
    // The subdirectory of a class, created when missing.
    std::string ClassDirectory(const GUID& classGuid) const;

private:
    std::string m_directory;
    ScopedEnvironment m_busDir;
    ScopedEnvironment m_runtimeDir;
    platform::testing::ScopedSocketBackend m_socketBackend;
};

}  // namespace test
