// A scratch registry directory and scoped environment variables for tests.
#include "tests/platform/win32/temp_registry.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>

namespace test {

namespace {

std::string MakeTempDirectory()
{
    // mkdtemp replaces the X characters in place, so the name must be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/fu-registry-XXXXXX";
    if (::mkdtemp(name) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    return name;
}

}  // namespace

ScopedEnvironment::ScopedEnvironment(const char* name, const char* value) : m_name(name)
{
    // getenv gives null only for an unset variable, so one that was set but empty is saved too and
    // comes back as empty. The value is copied because the pointer may not outlast the setenv
    // below.
    if (const char* old = std::getenv(name)) {
        m_saved = old;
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

// The bus variable takes its value from m_directory, so that member has to be initialized before
// it.
TempRegistry::TempRegistry()
    : m_directory(MakeTempDirectory()),
      m_busDir("IEEE1394_BUS_DIR", m_directory.c_str()),
      m_runtimeDir("XDG_RUNTIME_DIR", nullptr)
{
}

TempRegistry::~TempRegistry()
{
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(m_directory, ignored);
}

std::string TempRegistry::ClassDirectory(const GUID& classGuid) const
{
    // The formatted GUID has 36 characters, 37 with the terminating zero.
    char name[40];
    std::snprintf(name, sizeof name, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  static_cast<unsigned>(classGuid.Data1), classGuid.Data2, classGuid.Data3,
                  classGuid.Data4[0], classGuid.Data4[1], classGuid.Data4[2], classGuid.Data4[3],
                  classGuid.Data4[4], classGuid.Data4[5], classGuid.Data4[6],
                  classGuid.Data4[7]);
    std::string path = m_directory + "/" + name;
    ::mkdir(path.c_str(), 0700);
    return path;
}

}  // namespace test
