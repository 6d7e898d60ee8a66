// The fuzz targets' direct bus: a request reaches the model in place through the system's own
// calls, and nothing answers once the bus has ended.
#include "tests/fuzz/direct_bus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win32/bus_driver.h"
#include "platform/win32/kernel.h"
#include "tests/support/device_calls.h"

namespace {

// Exercises the bus from the caller's side: list the interface, open it, send requests, close it.
// One test follows a handle past the end of its bus, the other follows the count of open handles.
// The models are small lambdas, so each expected byte and error code can be traced to them.
constexpr DWORD CODE = IOCTL_BUS_ASYNC_WRITE;

TEST(DirectBus, RequestReachesTheModelInPlaceWhileTheBusLives)
{
    // Declared outside the block so that the handle outlives the bus.
    HANDLE handle = INVALID_HANDLE_VALUE;
    {
        fuzz::DirectBus bus(test::CLASS_A, [](DWORD code, BYTE* buffer, DWORD size) {
            if (code != CODE || size != 4 || buffer[0] != 7) {
                return DWORD{ERROR_INVALID_PARAMETER};
            }
            // Only the last byte changes, so {7, 0, 0, 0} must come back as {7, 0, 0, 9}: the
            // request's own bytes stay and the reply lands among them.
            buffer[3] = 9;
            return DWORD{ERROR_SUCCESS};
        });
        const std::vector<std::string> paths = test::ListInterfaces(test::CLASS_A);
        ASSERT_EQ(paths.size(), 1u);
        EXPECT_TRUE(test::ListInterfaces(test::CLASS_B).empty());

        handle = test::OpenDevice(paths[0]);
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);
        EXPECT_EQ(bus.OpenHandleCount(), 1u);
        std::vector<BYTE> buffer{7, 0, 0, 0};
        EXPECT_EQ(test::Request(handle, CODE, buffer), ERROR_SUCCESS);
        EXPECT_EQ(buffer, (std::vector<BYTE>{7, 0, 0, 9}));
        // The first byte is 1 instead of 7, so the model refuses, and its error code must reach
        // the caller unchanged.
        std::vector<BYTE> refused{1, 0, 0, 0};
        EXPECT_EQ(test::Request(handle, CODE, refused), ERROR_INVALID_PARAMETER);
    }
    EXPECT_TRUE(test::ListInterfaces(test::CLASS_A).empty());
    // The same bytes succeeded while the bus lived, so the failure can come only from its end.
    std::vector<BYTE> late{7, 0, 0, 0};
    EXPECT_EQ(test::Request(handle, CODE, late), ERROR_GEN_FAILURE);
    // The handle must still close normally, which also takes it out of the count that later buses
    // share.
    EXPECT_TRUE(CloseHandle(handle));
}

TEST(DirectBus, CountsOnlyHandlesStillOpen)
{
    fuzz::DirectBus bus(test::CLASS_A, [](DWORD, BYTE*, DWORD) { return DWORD{ERROR_SUCCESS}; });
    // With no interface listed, at() throws and the test fails here instead of reading past the
    // end.
    const std::string path = test::ListInterfaces(test::CLASS_A).at(0);
    HANDLE first = test::OpenDevice(path);
    HANDLE second = test::OpenDevice(path);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    // Two handles on one path count separately: 2, then 1 and 0 as they are closed.
    EXPECT_EQ(bus.OpenHandleCount(), 2u);
    EXPECT_TRUE(CloseHandle(first));
    EXPECT_EQ(bus.OpenHandleCount(), 1u);
    EXPECT_TRUE(CloseHandle(second));
    EXPECT_EQ(bus.OpenHandleCount(), 0u);
}

}  // namespace
