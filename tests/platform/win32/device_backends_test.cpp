// The table of device-interface backends: listing order across backends, routing of a path to
// the backend that owns it, and registrations that nest.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/bus_driver.h"
#include "platform/win32/device_backends.h"
#include "platform/win32/device_io.h"
#include "platform/win32/kernel.h"
#include "platform/win32/kernel_object.h"
#include "platform/win32/testing/scoped_backend.h"
#include "tests/support/device_calls.h"

namespace {

using platform::testing::ScopedDeviceBackend;
using test::CLASS_A;
using test::CLASS_B;

// A connection that answers every request with its backend's mark in each byte.
class MarkedConnection : public platform::DeviceConnection {
public:
    explicit MarkedConnection(BYTE mark) : m_mark(mark) {}
    DWORD Exchange(DWORD, const BYTE*, DWORD inputSize, BYTE* output) override
    {
        // Exactly inputSize bytes are written, so a 4-byte request to a backend marked 2 reads
        // back 2, 2, 2, 2. The mark in the answer is how a test tells which backend served the
        // request.
        std::fill(output, output + inputSize, m_mark);
        return ERROR_SUCCESS;
    }

private:
    BYTE m_mark;
};

// A backend with one interface per class it serves; its paths start with its prefix.
class PrefixBackend : public platform::DeviceBackend {
public:
    PrefixBackend(std::string prefix, BYTE mark, GUID served)
        : m_prefix(std::move(prefix)), m_mark(mark), m_served(served)
    {}
    std::vector<std::string> ListInterfaces(const GUID& classGuid) override
    {
        // An empty list for a foreign class adds nothing to the combined listing, so a CLASS_B
        // backend leaves no gap among the CLASS_A entries.
        if (!(classGuid == m_served)) {
            return {};
        }
        return {m_prefix + "0", m_prefix + "1"};
    }
    // The prefix includes the colon: "second:1" starts with "second:" and not with "first:", so at
    // most one of the backends used here claims a path.
    bool OwnsPath(LPCSTR path) override { return std::string_view(path).starts_with(m_prefix); }
    HANDLE Open(LPCSTR) override
    {
        // Counted so that a test can show a backend was not asked at all, as well as that one was.
        ++opens;
        return platform::RegisterHandle(std::make_shared<MarkedConnection>(m_mark));
    }
    int opens = 0;

private:
    std::string m_prefix;
    BYTE m_mark;
    GUID m_served;
};

TEST(DeviceBackends, ListBackendByBackendInRegistrationOrder)
{
    // Built in another order than they are registered below, so the expected listing can only come
    // from the order of registration.
    PrefixBackend second("second:", 2, CLASS_A);
    PrefixBackend first("first:", 1, CLASS_A);
    PrefixBackend other("other:", 3, CLASS_B);
    // The registrations are declared after the backends and so end before them: no registered
    // backend is destroyed while the table still refers to it.
    ScopedDeviceBackend a(first);
    ScopedDeviceBackend b(other);
    ScopedDeviceBackend c(second);

    EXPECT_EQ(test::ListInterfaces(CLASS_A),
              (std::vector<std::string>{"first:0", "first:1", "second:0", "second:1"}));
    EXPECT_EQ(test::ListInterfaces(CLASS_B), (std::vector<std::string>{"other:0", "other:1"}));
}

TEST(DeviceBackends, PathOpensThroughTheBackendThatOwnsIt)
{
    PrefixBackend first("first:", 1, CLASS_A);
    PrefixBackend second("second:", 2, CLASS_A);
    ScopedDeviceBackend a(first);
    ScopedDeviceBackend b(second);

    // Both backends serve CLASS_A and first is registered ahead, so only the path can lead to
    // second.
    HANDLE handle = test::OpenDevice("second:1");
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    std::vector<BYTE> buffer(4, 0);
    EXPECT_EQ(test::Request(handle, IOCTL_BUS_ASYNC_READ, buffer), ERROR_SUCCESS);
    EXPECT_EQ(buffer, (std::vector<BYTE>{2, 2, 2, 2}));
    EXPECT_EQ(first.opens, 0);
    EXPECT_EQ(second.opens, 1);
    EXPECT_TRUE(CloseHandle(handle));
}

TEST(DeviceBackends, PathOfNoBackendIsAFile)
{
    PrefixBackend first("first:", 1, CLASS_A);
    ScopedDeviceBackend a(first);

    // Opened for reading, as the image file is: no such file.
    EXPECT_EQ(CreateFileA("nobody:0", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    // A path no backend claims is taken as a file name, so the error is that of a missing file,
    // and the count below shows first was never tried.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(first.opens, 0);
}

// Every call checks what kind of object a handle stands for before it uses it.
TEST(DeviceBackends, HandleOfAnotherKindIsRefused)
{
    PrefixBackend first("first:", 1, CLASS_A);
    ScopedDeviceBackend a(first);
    HANDLE device = test::OpenDevice("first:0");
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    // A second valid handle, but to a device list. Each handle is then passed to calls meant for
    // the other kind.
    HDEVINFO set =
        SetupDiGetClassDevsA(&CLASS_A, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);

    std::vector<BYTE> buffer(4, 0);
    EXPECT_EQ(test::Request(set, IOCTL_BUS_ASYNC_READ, buffer), ERROR_INVALID_HANDLE);
    // The connection would have filled the buffer with 1, so zeros show that the refused request
    // reached no backend.
    EXPECT_EQ(buffer, (std::vector<BYTE>{0, 0, 0, 0}));
    BYTE byte = 0;
    DWORD read = 0;
    EXPECT_FALSE(ReadFile(device, &byte, 1, &read, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // Refusal must leave the object alone: the device handle still serves a request and closes
    // normally below.
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(device));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

    // Both still work as what they are.
    EXPECT_EQ(test::Request(device, IOCTL_BUS_ASYNC_READ, buffer), ERROR_SUCCESS);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    EXPECT_TRUE(CloseHandle(device));
}

TEST(DeviceBackends, BackendStaysUntilUnregisteredAsOftenAsRegistered)
{
    PrefixBackend first("first:", 1, CLASS_A);
    PrefixBackend second("second:", 2, CLASS_A);
    // The count for first goes to 1 here, to 2 with innerFirst, and back to 1 when the block ends.
    ScopedDeviceBackend outerFirst(first);
    {
        ScopedDeviceBackend b(second);
        ScopedDeviceBackend innerFirst(first);  // keeps its place ahead of second
        EXPECT_EQ(test::ListInterfaces(CLASS_A),
                  (std::vector<std::string>{"first:0", "first:1", "second:0", "second:1"}));
    }
    // The block undoes innerFirst and then b. One registration of first remains, while second had
    // only one and is gone from both the listing and the path lookup.
    EXPECT_EQ(test::ListInterfaces(CLASS_A), (std::vector<std::string>{"first:0", "first:1"}));
    EXPECT_NE(platform::BackendOwningPath("first:0"), nullptr);
    EXPECT_EQ(platform::BackendOwningPath("second:0"), nullptr);
}

}  // namespace
