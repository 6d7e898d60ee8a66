// The built-in scenario of the demo: one adapter whose bus holds another vendor's device, the
// target device with the flash image "dice" at version 1.02, and the host's own node (root).
// Every loader command takes a little time, as on the device, so that the tool's 10 ms polls
// and their time-outs run.
#include "sim/scenario/scenario.h"

namespace sim {

const std::string& DefaultScenarioText()
{
    static const std::string text = R"json({
  "adapters": [
    {
      "name": "adapter0",
      "interface": "primary",
      "nodes": [
        {
          "kind": "other",
          "vendor_id": "0x00C0FE",
          "model_id": "0x000210",
          "eui64": "0x00C0FE0000A10210",
          "vendor_name": "Tiber Audio",
          "model_name": "Patchbay 16"
        },
        {
          "kind": "device",
          "vendor_id": "0x00B7C4",
          "model_id": "0x130009",
          "eui64": "0x00B7C40100001A2B",
          "vendor_name": "Ostrana",
          "model_name": "Tessel 810 Audio Interface",
          "nickname": "Studio Rack A",
          "stored_vendor_id": "0x00B7C4",
          "images": [
            { "name": "boot", "major": 1, "minor": 0 },
            { "name": "dice", "major": 1, "minor": 2 }
          ]
        },
        {
          "kind": "local",
          "vendor_id": "0x00FACE",
          "eui64": "0x00FACEFFFE000001",
          "model_name": "IEEE 1394 Host Adapter"
        }
      ]
    }
  ],
  "timings": { "delete_ms": 2000, "create_ms": 3000, "command_ms": 25, "busy_polls": 0 },
  "faults": []
}
)json";
    return text;
}

}  // namespace sim
