// The target device's firmware loader: its command, status and parameter registers, the five
// commands, the upload buffer and the flash images. A command runs from the write of its opcode
// with the execute bit until its duration has passed (and the required number of polls has
// seen it busy); only then does it take effect and clear the execute bit.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/model/device_state.h"
#include "sim/model/loader_registers.h"
#include "sim/scenario/scenario.h"
#include "sim/model/sim_context.h"

namespace sim {

class FwLoader {
public:
    // `state` holds the device's flash and its kept upload; `stateChanged` runs after a delete
    // or create took effect and after an upload sum. With `exactNames` "DICE" is not "dice".
    FwLoader(const Timings& timings, DeviceContext context, StoredDevice& state, bool exactNames,
             std::function<void()> stateChanged);

    // Accesses at `offset` from kLoaderBase that lie inside the loader's region. `note` receives
    // what the log should say about the access. The result is a bus status.
    std::uint32_t Read(std::uint32_t offset, std::span<std::uint8_t> out, TimePoint now,
                       std::string& note);
    std::uint32_t Write(std::uint32_t offset, std::span<const std::uint8_t> data, TimePoint now,
                        std::string& note);

    // Finishes a running command whose time has come.
    void Advance(TimePoint now);
    std::optional<TimePoint> NextDeadline() const;

private:
    struct RunningCommand {
        std::uint32_t opcode = 0;
        std::optional<TimePoint> due;  // none: never finishes
        std::uint32_t pollsLeft = 0;
        std::optional<std::uint32_t> forcedStatus;
    };

    std::uint32_t CommandRegisterForRead(std::string& note);
    void StartCommand(std::uint32_t value, TimePoint now, std::string& note);
    void Finish();
    std::uint32_t Execute(std::uint32_t opcode, std::string& detail);
    std::uint32_t ReadDescriptor(std::string& detail);
    std::uint32_t DeleteImage(std::string& detail);
    std::uint32_t CreateImage(std::string& detail);
    std::uint32_t UploadBlock(std::string& detail);
    std::uint32_t UploadSum(std::string& detail);

    std::uint32_t Param(std::size_t offset) const;
    void SetParam(std::size_t offset, std::uint32_t value);
    std::optional<std::string> ParamName(std::size_t offset) const;
    std::vector<FlashImage>::iterator FindImage(const std::string& name);
    std::uint32_t DurationMs(std::uint32_t opcode) const;

    Timings m_timings;
    DeviceContext m_context;
    std::vector<FlashImage>& m_images;
    std::vector<std::uint8_t>& m_keptUpload;
    bool m_exactNames;
    std::function<void()> m_stateChanged;
    std::uint32_t m_command = 0;
    std::uint32_t m_status = 0;
    std::array<std::uint8_t, kLoaderParamsSize> m_params{};
    std::vector<std::uint8_t> m_upload;
    std::optional<RunningCommand> m_running;
    bool m_paramsWritten = false;  // the next command register read is a busy check
};

// The version a created image takes: the first occurrence of the image marker in the uploaded
// bytes, the major number at marker + 57 and the minor at marker + 62, each read as decimal text
// up to the first non-digit or the header's last byte (marker + 66). No marker gives 0.0.
struct ImageVersion {
    std::int32_t major = 0;
    std::int32_t minor = 0;
};
ImageVersion ReadImageVersion(std::span<const std::uint8_t> image);

}  // namespace sim
