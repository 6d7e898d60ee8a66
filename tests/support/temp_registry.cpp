// A scratch registry directory for tests.
#include "tests/support/temp_registry.h"

#include <sys/stat.h>

#include <cstdio>

namespace test {

// Sets up a private registry: m_dir must be built first, since the bus setting takes its path, and
// is removed last, after both settings are restored.
TempRegistry::TempRegistry()
    : m_dir("fu-registry"), m_busDir(m_dir.Path()), m_runtimeDir("XDG_RUNTIME_DIR", nullptr)
{}

std::string TempRegistry::ClassDirectory(const GUID& classGuid) const
{
    // The text takes 36 characters, 32 digits and 4 hyphens, plus the null.
    char name[40];
    std::snprintf(name, sizeof name, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  static_cast<unsigned>(classGuid.Data1), classGuid.Data2, classGuid.Data3,
                  classGuid.Data4[0], classGuid.Data4[1], classGuid.Data4[2], classGuid.Data4[3],
                  classGuid.Data4[4], classGuid.Data4[5], classGuid.Data4[6], classGuid.Data4[7]);
    std::string path = Directory() + "/" + name;
    ::mkdir(path.c_str(), 0700);
    return path;
}

}  // namespace test
