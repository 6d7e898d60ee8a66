// A fixture for tests of the device protocol: one adapter whose bus holds the fake target
// device as node 1, a handle open on it, g_CurrentNode naming the device, and a manual clock
// so that loader time-outs take no real time.
#pragma once

#include <gtest/gtest.h>

#include "bus/bus_requests.h"
#include "bus/node_record.h"
#include "platform/win32/kernel.h"
#include "platform/win32/testing/kernel_test_hooks.h"
#include "tests/device/fake_device.h"

namespace fake {

class DeviceFixture : public testing::Test {
protected:
    DeviceFixture()
    {
        platform::testing::SetClockHooks(&clock);
        bus.Attach(device);
        handle = OpenAdapter(bus.Driver().DevicePath().c_str());
        g_CurrentNode = NodeRecord{};
        g_CurrentNode.Handle = handle;
        g_CurrentNode.BusID = LOCAL_BUS_ID;
        g_CurrentNode.Gene = 1;
        g_CurrentNode.NodeID = device.Number();
    }
    ~DeviceFixture() override
    {
        CloseHandle(handle);
        g_CurrentNode = NodeRecord{};
        platform::testing::SetClockHooks(nullptr);
    }

    platform::testing::ManualClock clock;
    FakeDevice device;
    FakeBus bus;
    HANDLE handle = INVALID_HANDLE_VALUE;
};

}  // namespace fake
