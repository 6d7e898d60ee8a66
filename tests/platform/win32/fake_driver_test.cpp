// The fake driver behind SetupDi*, CreateFileA, DeviceIoControl and CloseHandle.
#include <gtest/gtest.h>

#include <optional>

#include "platform/win32/bus_driver.h"
#include "platform/win32/device_io.h"
#include "platform/win32/testing/fake_driver.h"
#include "platform/win32/kernel.h"
#include "tests/support/device_calls.h"

namespace {

using platform::testing::FakeDriver;
using platform::testing::FakeRequest;
using test::CLASS_A;
using test::CLASS_B;

constexpr DWORD CODE = IOCTL_BUS_ASYNC_READ;

HANDLE Open(const std::string& path) { return test::OpenDevice(path); }

// The answer comes back in the buffer that carried the request, so a test needing the original
// bytes afterwards must keep its own copy. The return value is the error code, ERROR_SUCCESS when
// the request went through.
DWORD Request(HANDLE handle, std::vector<BYTE>& buffer, DWORD* returned = nullptr)
{
    return test::Request(handle, CODE, buffer, returned);
}

TEST(FakeDriverEnumeration, ListsInterfacesOfTheClassInRegistrationOrder)
{
    // adapter1 is registered before adapter0, so a listing sorted by name would fail. The CLASS_B
    // driver in between must not show up among those of CLASS_A.
    FakeDriver a1(CLASS_A, nullptr, "adapter1");
    FakeDriver b0(CLASS_B, nullptr, "adapter0");
    FakeDriver a0(CLASS_A, nullptr, "adapter0");

    EXPECT_EQ(
        test::ListInterfaces(CLASS_A),
        (std::vector<std::string>{"fake-driver:1EE622A9-0025-4619-AFCB-C422B94BE2DD/adapter1",
                                  "fake-driver:1EE622A9-0025-4619-AFCB-C422B94BE2DD/adapter0"}));
    // This driver has the same name as a0. The class GUID inside the path is what keeps the two
    // apart.
    EXPECT_EQ(
        test::ListInterfaces(CLASS_B),
        (std::vector<std::string>{"fake-driver:D988B6EB-C771-48D1-8991-D7886AF37FCD/adapter0"}));
}

TEST(FakeDriverEnumeration, EmptyClassEndsTheListAtIndexZero)
{
    platform::testing::FakeDriversOnly fakeOnly;
    HDEVINFO set =
        SetupDiGetClassDevsA(&CLASS_A, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    // The class has no interface, so index 0 is already past the end. Callers count up until
    // ERROR_NO_MORE_ITEMS, and this is the case where their loop never runs.
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &CLASS_A, 0, &data));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    // The first call ended the handle, so the same value no longer stands for a device list.
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
}

TEST(FakeDriverEnumeration, DetailRecordNeedsRoomForThePathAndItsOwnSize)
{
    FakeDriver driver(CLASS_A, nullptr, "x");
    HDEVINFO set =
        SetupDiGetClassDevsA(&CLASS_A, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &CLASS_A, 0, &data));

    DWORD size = 0;
    // The usual first step of a two-step query: no record and no room, which fails but reports the
    // size to allocate.
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &size, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // The record is a 4-byte cbSize, the path and its terminating zero. For this driver the path
    // has 50 characters, so the size is 4 + 50 + 1 = 55.
    const DWORD expected = sizeof(DWORD) + driver.DevicePath().size() + 1;
    EXPECT_EQ(size, expected);

    // DWORD elements give the record the alignment its cbSize field needs, and 32 of them make 128
    // bytes, more than the 55 required.
    std::vector<DWORD> storage(32, 0);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(storage.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    // One byte short leaves no room for the terminating zero. The call must refuse rather than
    // return a cut path.
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, detail, size - 1, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // cbSize must hold the fixed size of the structure, not the size of the allocation. The room
    // is sufficient now, so the error can only be about this field.
    detail->cbSize = size;
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, detail, size, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailA(set, &data, detail, size, nullptr, nullptr));
    // The path starts directly behind cbSize, at byte 4, with no padding between them.
    EXPECT_STREQ(reinterpret_cast<const char*>(storage.data()) + 4, driver.DevicePath().c_str());
    SetupDiDestroyDeviceInfoList(set);
}

TEST(FakeDriverRequests, HandlerAnswerBecomesTheOutputBufferAndRequestIsLogged)
{
    // The handler edits the request's bytes in place. It skips index 1 on purpose for the check
    // below: the input's 2 must survive there.
    FakeDriver driver(CLASS_A, [](DWORD code, std::vector<BYTE>& buffer) {
        buffer[0] = static_cast<BYTE>(code);
        buffer[2] = 0x55;
        return ERROR_SUCCESS;
    });
    HANDLE handle = Open(driver.DevicePath());
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);

    std::vector<BYTE> buffer{1, 2, 3};
    DWORD returned = 0;
    EXPECT_EQ(Request(handle, buffer, &returned), ERROR_SUCCESS);
    // 0x1C is the low byte of the request code, kept by the cast to BYTE.
    EXPECT_EQ(buffer, (std::vector<BYTE>{0x1C, 2, 0x55}));
    EXPECT_EQ(returned, 3u);
    // The log holds the bytes as they were sent, {1, 2, 3}, and not what the handler made of them.
    EXPECT_EQ(driver.Requests(), (std::vector<FakeRequest>{{CODE, {1, 2, 3}}}));
    EXPECT_TRUE(CloseHandle(handle));
}

TEST(FakeDriverRequests, QueuedRepliesComeFirstThenTheHandler)
{
    FakeDriver driver(CLASS_A, [](DWORD, std::vector<BYTE>& buffer) {
        buffer.assign(buffer.size(), 0xAA);
        return ERROR_SUCCESS;
    });
    // A queued reply is used up by one request, in the order queued: first the timeout, then {9,
    // 8}. With the queue empty, the third request falls to the handler.
    driver.QueueReply(ERROR_SEM_TIMEOUT);
    driver.QueueReply(ERROR_SUCCESS, {9, 8});
    HANDLE handle = Open(driver.DevicePath());

    std::vector<BYTE> buffer{1, 2};
    EXPECT_EQ(Request(handle, buffer), ERROR_SEM_TIMEOUT);
    EXPECT_EQ(buffer, (std::vector<BYTE>{1, 2})) << "a failed request leaves the output alone";
    EXPECT_EQ(Request(handle, buffer), ERROR_SUCCESS);
    EXPECT_EQ(buffer, (std::vector<BYTE>{9, 8}));
    EXPECT_EQ(Request(handle, buffer), ERROR_SUCCESS);
    EXPECT_EQ(buffer, (std::vector<BYTE>{0xAA, 0xAA}));
    // The request that failed is logged like the two that succeeded.
    EXPECT_EQ(driver.Requests().size(), 3u);
    CloseHandle(handle);
}

// The driver keeps one buffer between requests: each request must still see its own bytes,
// whatever the length of the one before; with recording off it is served but not logged.
TEST(FakeDriverRequests, EachRequestSeesItsOwnBytesAndRecordingCanBeTurnedOff)
{
    // The handler refers to this vector, so it is declared before the driver and outlives it.
    std::vector<std::vector<BYTE>> seen;
    FakeDriver driver(CLASS_A, [&seen](DWORD, std::vector<BYTE>& buffer) {
        // Copied before the handler changes anything, so seen holds just what the driver passed
        // in. Writing to the last byte then checks the length: with four bytes left over from the
        // first request, 0xEE would land at index 3 and shorter would not end in it.
        seen.push_back(buffer);
        buffer.back() = 0xEE;
        return ERROR_SUCCESS;
    });
    HANDLE handle = Open(driver.DevicePath());

    std::vector<BYTE> longer{1, 2, 3, 4};
    EXPECT_EQ(Request(handle, longer), ERROR_SUCCESS);
    // Takes effect on a handle that is already open. What was logged before stays in the log.
    driver.RecordRequests(false);
    std::vector<BYTE> shorter{7, 8};
    EXPECT_EQ(Request(handle, shorter), ERROR_SUCCESS);

    EXPECT_EQ(seen, (std::vector<std::vector<BYTE>>{{1, 2, 3, 4}, {7, 8}}));
    EXPECT_EQ(longer, (std::vector<BYTE>{1, 2, 3, 0xEE}));
    EXPECT_EQ(shorter, (std::vector<BYTE>{7, 0xEE}));
    EXPECT_EQ(driver.Requests(), (std::vector<FakeRequest>{{CODE, {1, 2, 3, 4}}}));
    CloseHandle(handle);
}

TEST(FakeDriverRequests, UnscriptedRequestIsNotSupported)
{
    // Neither a handler nor a queued reply is given, so there is nothing to answer the request
    // with.
    FakeDriver driver(CLASS_A);
    HANDLE handle = Open(driver.DevicePath());
    std::vector<BYTE> buffer{1};
    EXPECT_EQ(Request(handle, buffer), ERROR_NOT_SUPPORTED);
    CloseHandle(handle);
}

// One request that must fail. The logged count tells where it stopped: 0 when it was refused
// before reaching the driver's log, 1 when the driver took it and its reply was rejected.
struct RefusedCase {
    const char* name;
    std::size_t inputSize;
    std::size_t outputSize;
    std::optional<std::vector<BYTE>> reply;  // none: the handler echoes
    DWORD error;
    std::size_t requestsLogged;
    // GoogleTest finds this by argument-dependent lookup and prints the case name in place of the
    // structure's raw bytes.
    friend void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }
};

class FakeDriverRefusal : public testing::TestWithParam<RefusedCase> {};

TEST_P(FakeDriverRefusal, FailsWithoutTouchingTheOutput)
{
    const auto& c = GetParam();
    // This handler succeeds and leaves the input as the answer, so a request let through by
    // mistake would put 0x11 over the 0x22 in the output.
    FakeDriver driver(CLASS_A, [](DWORD, std::vector<BYTE>&) { return ERROR_SUCCESS; });
    if (c.reply) {
        driver.QueueReply(ERROR_SUCCESS, *c.reply);
    }
    HANDLE handle = Open(driver.DevicePath());
    std::vector<BYTE> input(c.inputSize, 0x11);
    std::vector<BYTE> output(c.outputSize, 0x22);
    // Called directly because input and output need sizes of their own here.
    EXPECT_FALSE(DeviceIoControl(handle, CODE, input.data(), static_cast<DWORD>(input.size()),
                                 output.data(), static_cast<DWORD>(output.size()), nullptr,
                                 nullptr));
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(output, std::vector<BYTE>(c.outputSize, 0x22));
    EXPECT_EQ(driver.Requests().size(), c.requestsLogged);
    CloseHandle(handle);
}

// A reply must be as long as its request: for 8 bytes both 7 and 9 are refused. The size limit is
// crossed by a single byte, 1048577, and an output of 4 bytes cannot take the answer to 8.
INSTANTIATE_TEST_SUITE_P(
    Cases, FakeDriverRefusal,
    testing::Values(RefusedCase{"ShortReply", 8, 8, std::vector<BYTE>(7, 0), ERROR_GEN_FAILURE, 1},
                    RefusedCase{"LongReply", 8, 8, std::vector<BYTE>(9, 0), ERROR_GEN_FAILURE, 1},
                    RefusedCase{"OverOneMebibyte", (1u << 20) + 1, (1u << 20) + 1, std::nullopt,
                                ERROR_INVALID_PARAMETER, 0},
                    RefusedCase{"OutputSmallerThanInput", 8, 4, std::nullopt,
                                ERROR_INVALID_PARAMETER, 0}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(FakeDriverRequests, OneMebibyteIsStillSent)
{
    FakeDriver driver(CLASS_A, [](DWORD, std::vector<BYTE>&) { return ERROR_SUCCESS; });
    HANDLE handle = Open(driver.DevicePath());
    // Exactly 1048576 bytes, the largest request accepted. Together with the OverOneMebibyte case
    // this pins the limit from both sides.
    std::vector<BYTE> buffer(1u << 20, 0x5A);
    EXPECT_EQ(Request(handle, buffer), ERROR_SUCCESS);
    CloseHandle(handle);
}

TEST(FakeDriverHandles, CountsOpenHandlesAndRefusesClosedOnes)
{
    FakeDriver driver(CLASS_A, [](DWORD, std::vector<BYTE>&) { return ERROR_SUCCESS; });
    HANDLE first = Open(driver.DevicePath());
    HANDLE second = Open(driver.DevicePath());
    ASSERT_NE(first, second);
    EXPECT_EQ(driver.OpenHandleCount(), 2u);

    EXPECT_TRUE(CloseHandle(first));
    EXPECT_EQ(driver.OpenHandleCount(), 1u);
    // Closing lowers the count of open handles only; the total keeps every successful open.
    EXPECT_EQ(driver.TotalOpenCount(), 2u);
    std::vector<BYTE> buffer{1};
    // Closing one handle must not affect the other, though both lead to the same driver.
    EXPECT_EQ(Request(first, buffer), ERROR_INVALID_HANDLE);
    EXPECT_EQ(Request(second, buffer), ERROR_SUCCESS);
    CloseHandle(second);
}

TEST(FakeDriverHandles, OpenFailsWithTheScriptedErrorOrForAnUnknownPath)
{
    FakeDriver driver(CLASS_A);
    driver.FailOpens(ERROR_ACCESS_DENIED);
    EXPECT_EQ(Open(driver.DevicePath()), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // The path looks like a fake driver's but names none, so the error is that of a missing file
    // and not the one scripted for the driver above.
    EXPECT_EQ(Open("fake-driver:no-such-interface"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // Opens that failed are not counted.
    EXPECT_EQ(driver.TotalOpenCount(), 0u);
}

TEST(FakeDriverHandles, RequestOnAHandleWhoseDriverHasGoneIsABrokenConnection)
{
    // Held in an optional so that the driver can be destroyed while a handle to it is still open.
    std::optional<FakeDriver> driver(std::in_place, CLASS_A,
                                     [](DWORD, std::vector<BYTE>&) { return ERROR_SUCCESS; });
    HANDLE handle = Open(driver->DevicePath());
    driver.reset();
    std::vector<BYTE> buffer{1};
    // The handle itself stays valid, hence a general failure and not ERROR_INVALID_HANDLE, and it
    // must still be closed by its holder.
    EXPECT_EQ(Request(handle, buffer), ERROR_GEN_FAILURE);
    EXPECT_TRUE(CloseHandle(handle));
}

}  // namespace
