// Discovery through the driver protocol: the real window against ieee1394-bus-sim, started in
// a private registry directory that IEEE1394_BUS_DIR names for the tool.
#include <gtest/gtest.h>

#include "tests/support/simulator.h"
#include "tests/support/temp_dir.h"
#include "tests/support/valid_image.h"
#include "tests/support/window_runner.h"

namespace {

using namespace test;

// Another maker's device, then the target with the faulty vendor ID stored, then the host.
constexpr const char* SCENARIO = R"({
  "adapters": [ { "nodes": [
    { "kind": "other", "vendor_id": "0x00C0FE", "model_id": "0x000210" },
    { "kind": "device", "vendor_id": "0x00B7C4", "model_id": "0x130009",
      "eui64": "0x00B7C40100001A2B", "model_name": "Tessel 810 Audio Interface",
      "nickname": "Studio Rack A", "stored_vendor_id": "0x00B700",
      "images": [ { "name": "boot", "major": 1, "minor": 0 },
                  { "name": "DICE", "major": 3, "minor": 4 } ] },
    { "kind": "local" } ] } ]
})";

// The stored vendor ID in the state file's settings bytes (hexadecimal, two digits a byte).
std::string StoredVendorIdHex(const std::string& state)
{
    const std::string key = "\"settings\"";
    const std::size_t at = state.find(key);
    if (at == std::string::npos) {
        return "<no settings>";
    }
    const std::size_t digits = state.find('"', state.find(':', at) + 1) + 1;
    return state.substr(digits + 2 * 96, 6);
}

TEST(SimulatorDiscoveryTest, WindowFindsTheSimulatedDeviceAndRepairsItsStoredVendorId)
{
    test::Simulator sim;
    sim.PublishAsUpdatersBus();
    ASSERT_TRUE(sim.Start(SCENARIO));
    WorkingFolder folder;
    folder.WriteImage(ValidImage(5000, 1, 5));
    WindowRunner runner;

    CFUDlg dialog;
    std::string modelAfterRefresh;
    WindowRun run = runner.Run(dialog, [&](CFUDlg& dlg, HWND hwnd) {
        platform::ui::testing::ClickButton(hwnd, IDC_REFRESH);
        modelAfterRefresh = TextOfNow(hwnd, IDC_MODEL_NAME);
        dlg.EndDialog(IDCANCEL);
    });
    EXPECT_TRUE(run.boxes.empty());
    EXPECT_EQ(TextOf(run, IDC_MODEL_NAME), "Tessel 810 Audio Interface");
    EXPECT_EQ(TextOf(run, IDC_NICKNAME), "Studio Rack A");
    EXPECT_EQ(TextOf(run, IDC_CURRENT_VERSION), "3.04");
    EXPECT_EQ(TextOf(run, IDC_FILE_VERSION), "1.05");
    EXPECT_TRUE(ControlOf(run, IDC_UPDATE)->enabled);
    EXPECT_EQ(modelAfterRefresh, "Tessel 810 Audio Interface");
    EXPECT_EQ(StoredVendorIdHex(test::ReadFile(sim.StatePath())), "c4b700");
    EXPECT_TRUE(sim.Stop());
}

}  // namespace
