// Scenario files and options: the built-in demo scenario, and bad input that must be refused
// with a message naming the field or line.
#include <gtest/gtest.h>

#include "tests/sim/sim_client.h"
#include "tests/support/child_process.h"
#include "tests/support/simulator.h"

namespace simtest {
namespace {

using test::Finished;
using test::RunToEnd;
using test::SimPath;
using test::Simulator;
using test::TempDir;
using test::WriteFile;

// Each case runs the simulator as a child process on one faulty scenario. A refusal shows in three
// ways: exit code 2, the expected words in the error output, and standard output that never begins
// with "ready".
TEST(SimScenario, BadScenariosAreRefusedWithTheFieldNamed)
{
    struct Case {
        std::string json;
        // Looked for as a substring of the error output, so a case may give just the part that
        // matters. The syntax error case, for instance, stops at "column" and leaves the number
        // open.
        const char* message;
    };
    // Array indices in the messages count from 0, characters from 1: the snowman in "Studio ☃ 2"
    // follows seven characters and is reported as character 8. Limits are probed one step beyond:
    // 0x1000000 is 16777216 against 16777215, 1001 against 1000, and 255 x's plus é make 256
    // characters. The é itself fits Latin-1, so there it is the length alone that is refused.
    const Case cases[] = {
        {R"({ "adapters": [ { "nodes": [ { "kind": "local" }, { "kind": "other" },
                                         { "kind": "other", "rom": 5 } ] } ] })",
         "scenario.json: adapters[0].nodes[2].rom: expected an array of quadlets"},
        {"{\n  \"adapters\": [\n    { \"nodes\": [ x ] } ] }", "line 3, column"},
        {R"({ "adapters": [ { "nodes": [ { "kind": "other" } ] } ] })",
         "adapters[0].nodes: needs exactly one node of kind local"},
        {R"({ "adapters": [ { "nodes": [ { "kind": "local", "vendorid": 1 } ] } ] })",
         "adapters[0].nodes[0].vendorid: unknown field"},
        {R"({ "adapters": [ { "nodes": [ { "kind": "local" },
              { "kind": "device", "images": [ { "name": "a-name-longer-than-15" } ] } ] } ] })",
         "adapters[0].nodes[1].images[0].name: longer than 15 bytes"},
        {R"({ "adapters": [ { "nodes": [ { "kind": "local" },
              { "kind": "device", "nickname": "Studio ☃ 2" } ] } ] })",
         "adapters[0].nodes[1].nickname: character 8 (U+2603) cannot be stored: the device keeps "
         "its texts in Latin-1, which holds U+0000 to U+00FF only"},
        {R"({ "adapters": [ { "nodes": [ { "kind": "local" },
              { "kind": "other", "model_name": "Interface 😀" } ] } ] })",
         "adapters[0].nodes[1].model_name: character 11 (U+1F600) cannot be stored"},
        {R"({ "adapters": [ { "nodes": [ { "kind": "local" },
              { "kind": "device", "nickname": ")" +
             std::string(255, 'x') + R"(é" } ] } ] })",
         "adapters[0].nodes[1].nickname: longer than 255 characters"},
        {R"({ "adapters": [ { "nodes": [ { "kind": "local" }, { "kind": "device",
              "vendor_id": "0x1000000" } ] } ] })",
         "adapters[0].nodes[1].vendor_id: must be at most 16777215"},
        {R"({ "adapters": [ { "nodes": [ { "kind": "local" } ] } ],
              "faults": [ { "kind": "read_error", "from": 3, "to": 2 } ] })",
         "faults[0].to: lies below from"},
        {R"({ "adapters": [ { "nodes": [ { "kind": "local" } ] } ],
              "faults": [ { "kind": "power_cut" } ] })",
         "faults[0].kind: expected one of"},
        {R"({ "adapters": [ { "nodes": [ { "kind": "local" } ] } ],
              "faults": [ { "kind": "vanish", "node": 4, "after": 1 } ] })",
         "faults[0]: node 4 does not exist"},
        {R"({ "adapters": [ { "nodes": [ { "kind": "local" } ] } ],
              "timings": { "answer_ms": 1001 } })",
         "timings.answer_ms: must be at most 1000"},
    };
    for (const Case& c : cases) {
        // A fresh directory for each case keeps its scenario and registry apart from those of the
        // case before.
        TempDir dir;
        WriteFile(dir.File("scenario.json"), c.json);
        Finished run = RunToEnd({SimPath(), "--scenario", dir.File("scenario.json"), "--registry",
                                 dir.File("registry")});
        EXPECT_EQ(run.exitCode, 2) << c.message;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_FALSE(run.out.starts_with("ready"));
    }
}

TEST(SimScenario, BadFaultOptionIsRefused)
{
    TempDir dir;
    // A fault given as an option is one JSON object outside any array, so the message names it by
    // its place among the options, counted from 1, where a scenario file would give faults[0].
    Finished run = RunToEnd({SimPath(), "--registry", dir.File("registry"), "--fault",
                             R"({ "kind": "wrong_sum", "delta": 0 })"});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find("--fault #1: delta: must not be 0"), std::string::npos) << run.err;
}

// Feeds the printed default scenario back in as a scenario file and then looks at the resulting
// bus through a client, so both the text and the bus it describes are checked.
TEST(SimScenario, DefaultScenarioIsTheDemoBus)
{
    Finished printed = RunToEnd({SimPath(), "--print-default-scenario"});
    ASSERT_EQ(printed.exitCode, 0);

    Simulator sim;
    ASSERT_TRUE(sim.Start(printed.out));  // the printed text is a valid scenario file
    Client client(sim.SocketPath());
    Reply map = client.ReadTopologyMap();
    ASSERT_EQ(map.status, 0u);
    EXPECT_EQ(Le16At(map.data, 8), 3u);
    // The bytes are little-endian: C2 FF is 0xFFC2, the local bus in the upper ten bits and node 2
    // in the lower six. The local node therefore comes after nodes 0 and 1, which are read next.
    EXPECT_EQ(client.Exchange(kGetLocalNodeId, {0, 0}).data, (Bytes{0xC2, 0xFF}));
    // The upper 24 bits of this quadlet are the company ID, and the shift drops the chip ID byte
    // below them. A failed read turns into 0 and fails the comparison instead of reading an empty
    // optional.
    EXPECT_EQ(client.ReadQuadlet(0, 0xFFFF'F000'040C).value_or(0) >> 8, 0x00C0FEu);
    EXPECT_EQ(client.ReadQuadlet(1, 0xFFFF'F000'040C).value_or(0) >> 8, 0x00B7C4u);

    Loader loader(client, 1);
    auto images = loader.AllDescriptors();
    // Must stop the test on a mismatch, because the lines below index the second image.
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[1].name, "dice");
    EXPECT_EQ(images[1].major, 1);
    EXPECT_EQ(images[1].minor, 2);
}

}  // namespace
}  // namespace simtest
