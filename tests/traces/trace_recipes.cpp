// The recipes of the recordings, and recording, scrubbing and replaying a session.
#include "tests/traces/trace_recipes.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <optional>

#include "platform/recorder/bus_trace.h"
#include "platform/firewire/firewire_backend.h"
#include "platform/firewire/testing/fake_firewire_kernel.h"
#include "platform/win32/testing/scoped_backend.h"
#include "platform/firewire/testing/simulated_firewire_bus.h"
#include "tests/sim/replay_runner.h"
#include "tests/support/child_process.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/simulator.h"

namespace traces {
namespace {

// Another maker's device, a node still booting, one with a minimal ROM, one whose link is off,
// one that never answers, a device of the maker whose vendor and model IDs are the excluded
// pair, the target device with the faulty vendor ID stored, and the host.
constexpr const char* kSeveralNodes = R"({ "adapters": [ { "generation": 9, "nodes": [
  { "kind": "other", "vendor_id": "0x00C0FE", "model_id": "0x000210",
    "eui64": "0x00C0FE0000A10210", "vendor_name": "Tiber Audio", "model_name": "Patchbay 16" },
  { "kind": "booting", "eui64": "0x00C0FE0000B00002", "boot_reads": 1 },
  { "kind": "minimal_rom", "vendor_id": "0x00C0FE" },
  { "kind": "link_inactive" },
  { "kind": "silent" },
  { "kind": "device", "vendor_id": "0x00B700", "model_id": "0x140022",
    "eui64": "0x00B7000200000001", "model_name": "Tessel 420", "nickname": "Passed over" },
  { "kind": "device", "vendor_id": "0x00B7C4", "model_id": "0x130009",
    "eui64": "0x00B7C40100001A2B", "model_name": "Tessel 810 Audio Interface",
    "nickname": "Studio Rack A", "stored_vendor_id": "0x00B700",
    "images": [ { "name": "boot", "major": 1, "minor": 0 },
                { "name": "DICE", "major": 3, "minor": 4 } ] },
  { "kind": "local", "eui64": "0x00FACEFFFE000001" } ] } ] })";

// Four blocks of 512, 512, 512 and 511 bytes; the file holds 1.05.
constexpr std::size_t kImageSize = 2048;
const UserPart kUpdateThenRefresh{kImageSize, 1, 5, {"update", "refresh"}, {"ok", "ok"}};

std::vector<Recipe> MakeRecipes()
{
    return {
        {"whole-update",
         "A whole update of the built-in bus's device from 1.02 to 1.05, then Refresh",
         "",
         {"--flash-ms", "200"},
         Backend::Socket,
         kUpdateThenRefresh},
        {"whole-update-kernel",
         "The same update recorded through the kernel backend (the fake kernel over the "
         "simulator), replayed through the socket backend",
         "",
         {"--flash-ms", "200"},
         Backend::Kernel,
         kUpdateThenRefresh},
        {"upload-block-fails",
         "An update whose second block upload ends with a device status: the upload fails and "
         "the window closes",
         "",
         {"--flash-ms", "0", "--fault",
          R"({"kind": "loader_status", "opcode": "UPLOAD_BLOCK", "from": 2, "count": 1})"},
         Backend::Socket,
         {kImageSize, 1, 5, {"update"}, {"ok", "ok"}}},
        {"delete-retried",
         "An update whose five delete attempts fail; the user answers OK at the retry prompt and "
         "the update completes; then Refresh",
         "",
         // Every command ends at its first poll, so that the recording's polls, and with them
         // the replay's time, do not depend on how busy the recording machine was: each failed
         // delete is followed by a look at the descriptors.
         {"--flash-ms", "0", "--command-ms", "0", "--fault",
          R"({"kind": "loader_status", "opcode": "DELETE_IMAGE", "count": 5})"},
         Backend::Socket,
         {kImageSize, 1, 5, {"update", "refresh"}, {"ok", "ok", "ok"}}},
        {"discovery-several-nodes",
         "Discovery of a bus of eight nodes, the target device's stored vendor ID repaired, then "
         "Refresh",
         kSeveralNodes,
         {},
         Backend::Socket,
         {kImageSize, 1, 5, {"refresh"}, {}}},
    };
}

EndState RecordThroughSockets(const Recipe& recipe, const std::string& rawPath)
{
    test::Simulator sim;
    sim.PublishAsUpdatersBus();
    if (!sim.Start(recipe.scenario, recipe.simulatorOptions)) {
        ADD_FAILURE() << "the simulator did not start: " << sim.ErrorOutput();
        return {};
    }
    test::ScopedEnvironment recording(platform::BUS_TRACE_VARIABLE, rawPath.c_str());
    platform::InstallBusRecorder();
    EndState end = RunUpdater(recipe.user);
    platform::EndBusTrace();
    EXPECT_TRUE(sim.Stop());
    return end;
}

// The card is the fake kernel's, its bus the simulator's; nothing lists the simulator's
// sockets to the updater.
EndState RecordThroughTheKernel(const Recipe& recipe, const std::string& rawPath)
{
    test::Simulator sim;
    if (!sim.Start(recipe.scenario, recipe.simulatorOptions)) {
        ADD_FAILURE() << "the simulator did not start: " << sim.ErrorOutput();
        return {};
    }
    const auto sockets = platform::testing::SimulatorAdapterSockets(sim.Registry());
    EXPECT_EQ(sockets.size(), 1u);
    platform::testing::SimulatedFirewireBus simulated(sockets.front());
    platform::testing::FakeFirewireKernel kernel;
    kernel.AddCard(simulated);
    platform::testing::ScopedFakeFirewireKernel installed(kernel);
    test::ScopedEnvironment noRegistry("IEEE1394_BUS_DIR", nullptr);
    platform::FirewireDeviceBackend backend;
    platform::testing::ScopedDeviceBackend registered(backend);
    test::ScopedEnvironment recording(platform::BUS_TRACE_VARIABLE, rawPath.c_str());
    platform::InstallBusRecorder();
    EndState end = RunUpdater(recipe.user);
    platform::EndBusTrace();
    EXPECT_TRUE(sim.Stop());
    return end;
}

}  // namespace

const std::vector<Recipe>& Recipes()
{
    static const std::vector<Recipe> recipes = MakeRecipes();
    return recipes;
}

const Recipe* FindRecipe(const std::string& name)
{
    for (const Recipe& recipe : Recipes()) {
        if (recipe.name == name) {
            return &recipe;
        }
    }
    return nullptr;
}

EndState RecordSession(const Recipe& recipe, const std::string& rawPath)
{
    return recipe.backend == Backend::Kernel ? RecordThroughTheKernel(recipe, rawPath)
                                             : RecordThroughSockets(recipe, rawPath);
}

bool Scrub(const std::string& rawPath, const std::string& outPath, std::string& error)
{
    const test::Finished run = test::RunToEnd({test::SimPath(), "scrub", rawPath, outPath});
    error = run.err;
    return run.exitCode == 0;
}

Replayed ReplaySession(const std::string& tracePath, const UserPart& user)
{
    Replayed replayed;
    simtest::ReplayRunner replay;
    if (!replay.Start(tracePath)) {
        replayed.said = replay.ErrorOutput();
        return replayed;
    }
    replay.PublishAsUpdatersBus();
    replayed.end = RunUpdater(user);
    replayed.exitStatus = replay.Stop();
    replayed.said = replay.ErrorOutput();
    return replayed;
}

}  // namespace traces
