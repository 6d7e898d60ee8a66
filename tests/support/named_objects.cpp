// Folders of named objects of a test's or a process's own.
#include "tests/support/named_objects.h"

#include "platform/win32/kernel_seams.h"

namespace test {

ScopedNamedObjects::ScopedNamedObjects()
    : m_dir("fu-named-objects"), m_previous(platform::InstallNamedObjectFolder(m_dir.Path()))
{}

ScopedNamedObjects::~ScopedNamedObjects() { platform::InstallNamedObjectFolder(m_previous); }

void UsePrivateNamedObjects()
{
    if (!platform::InstalledNamedObjectFolder().empty()) {
        return;  // the test's own, or the process's already
    }
    // Made once and kept to the process's end, when its folder is removed.
    static const ScopedNamedObjects processFolder;
}

}  // namespace test
