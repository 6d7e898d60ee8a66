// An in-process bus driver for tests. A FakeDriver is one device interface of a class, served
// by the fake backend with no socket behind it: SetupDi* lists it, CreateFileA opens it,
// DeviceIoControl asks its script and CloseHandle closes it, exactly as for a driver program.
// It records every request (code and input bytes), so tests can assert what the system sent
// byte for byte.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32/setupapi.h"
#include "platform/win32/win_types.h"

namespace platform::testing {

// One request as the driver received it.
struct FakeRequest {
    DWORD code = 0;
    std::vector<BYTE> bytes;
    bool operator==(const FakeRequest&) const = default;
};

// Answers one request. buffer holds the request's input bytes; on return 0 it must still hold
// the same number of bytes, which become the caller's output buffer (a different size is a
// malformed reply: the call fails with ERROR_GEN_FAILURE). Any other return value is the
// request's status, and the caller's output buffer is left as it was.
using FakeHandler = std::function<DWORD(DWORD code, std::vector<BYTE>& buffer)>;

struct FakeDriverState;

class FakeDriver {
public:
    // Registers the interface. Its device path is "fake-driver:<CLASS GUID>/<name>", which
    // never begins with '/' and so never meets a socket's absolute path; the name defaults to
    // a number that grows with each registration. Interfaces of one class are listed in the
    // order of their registration.
    explicit FakeDriver(const GUID& interfaceClass, FakeHandler handler = nullptr,
                        const std::string& name = {});
    // Unregisters the interface; requests on handles still open fail with ERROR_GEN_FAILURE,
    // as on a connection whose driver has gone.
    ~FakeDriver();
    FakeDriver(const FakeDriver&) = delete;
    FakeDriver& operator=(const FakeDriver&) = delete;

    const std::string& DevicePath() const;

    // Replies are taken from the queue first, in order; once it is empty the handler answers;
    // with neither, a request fails with ERROR_NOT_SUPPORTED.
    void SetHandler(FakeHandler handler);
    // A reply with the status and the request's own bytes as output.
    void QueueReply(DWORD status);
    // A reply with the status and these bytes as output (status 0 with a size other than the
    // request's is a malformed reply).
    void QueueReply(DWORD status, std::vector<BYTE> output);

    // Every request received so far, in order.
    std::vector<FakeRequest> Requests() const;
    void ClearRequests();
    // Whether requests are recorded for Requests(); they are unless turned off. A fuzz target
    // that sends thousands of requests per input and never reads them back turns it off.
    void RecordRequests(bool record);

    // While error is not 0, CreateFileA on this interface fails with that error.
    void FailOpens(DWORD error);
    // Handles on this interface that are open now, and opens that ever succeeded.
    unsigned OpenHandleCount() const;
    unsigned TotalOpenCount() const;

private:
    std::shared_ptr<FakeDriverState> m_state;
};

// The fake backend is registered with the platform while a FakeDriver or a FakeDriversOnly
// lives. A test program registers no other backend unless it asks for one, so a driver
// program that happens to run on the machine never shows up in a test; a FakeDriversOnly lets
// a test see "no interface at all" without any fake driver.
class FakeDriversOnly {
public:
    FakeDriversOnly();
    ~FakeDriversOnly();
    FakeDriversOnly(const FakeDriversOnly&) = delete;
    FakeDriversOnly& operator=(const FakeDriversOnly&) = delete;
};

}  // namespace platform::testing
