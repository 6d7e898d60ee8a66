// ieee1394-bus-sim: a simulated IEEE 1394 bus driver with simulated devices behind it. It
// publishes one device interface per simulated host adapter in the registry directory and
// serves the driver protocol on it until SIGINT or SIGTERM.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "fu_version.h"
#include "sim/model/bus.h"
#include "sim/model/device_state.h"
#include "sim/driver/registry.h"
#include "sim/trace/replay.h"
#include "sim/trace/request_log.h"
#include "sim/scenario/scenario.h"
#include "sim/trace/scrub.h"
#include "sim/driver/server.h"

namespace {

// Turns the command line into one of four jobs: print the built-in scenario, scrub a recording,
// replay a recording, or simulate buses until a stop signal. ParseOptions fills one Options
// object, and main picks the job from which of its fields are set. For a simulation, LoadScenario
// merges the scenario text with the command-line overrides, then Run builds the buses and hands
// them to the server. Failures travel up as an error string, printed once by Complain. Unusable
// input exits with 2, and a failure of the surroundings, such as signals, sockets or the pid file,
// with 1.
constexpr int kExitBadInput = 2;
constexpr int kExitFailure = 1;
// A scenario is a few kilobytes; a file far larger is not one.
constexpr std::streamsize kMaxScenarioFileSize = 4 * 1024 * 1024;

// The parsed command line. An empty scenarioPath, pidFile, replayPath or scrubIn is read as not
// given, while the two durations are optional so that an explicit 0 differs from leaving the
// scenario's timing alone.
struct Options {
    std::string scenarioPath;
    std::string statePath;
    std::string registryDir;
    std::string logPath;
    std::string pidFile;
    std::vector<std::string> faults;
    std::optional<std::uint32_t> flashMs;
    std::optional<std::uint32_t> commandMs;
    bool printDefaultScenario = false;
    std::string replayPath;  // --replay: serve a recording instead of the scenario
    std::string scrubIn;     // scrub TRACE OUT
    std::string scrubOut;
};

// Messages go to stderr because stdout carries output a caller may parse: the ready line and the
// default scenario.
void Complain(const std::string& message)
{
    std::fprintf(stderr, "ieee1394-bus-sim: %s\n", message.c_str());
}

// An empty file succeeds with empty text and is left for the parser to judge; on failure only
// `error` is meaningful to the caller.
bool ReadTextFile(const std::string& path, std::string& text, std::string& error)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = path + ": cannot read: " + std::strerror(errno);
        return false;
    }
    std::ostringstream content;
    content << file.rdbuf();
    text = content.str();
    // The limit is tested after the whole file is in memory and is inclusive: exactly 4 MiB
    // passes, one byte more is refused.
    if (static_cast<std::streamsize>(text.size()) > kMaxScenarioFileSize) {
        error = path + ": larger than 4 MiB";
        return false;
    }
    return true;
}

// Faults must name adapters and nodes that exist, or they would silently never fire.
bool CheckFaultSites(const sim::Scenario& scenario, std::string& error)
{
    // The index counts the merged list, so with two rules in the scenario the first --fault rule
    // is reported as faults[2].
    for (std::size_t i = 0; i < scenario.faults.size(); ++i) {
        const sim::FaultRule& rule = scenario.faults[i];
        std::string where = "faults[" + std::to_string(i) + "]";
        if (rule.adapter && *rule.adapter >= scenario.adapters.size()) {
            error = where + ": adapter " + std::to_string(*rule.adapter) + " does not exist";
            return false;
        }
        if (rule.node) {
            // A rule without an adapter needs its node on at least one adapter. With adapters of 3
            // and 5 nodes, node 4 alone passes, but node 4 with adapter 0 is refused.
            bool exists = false;
            for (std::size_t a = 0; a < scenario.adapters.size(); ++a) {
                exists = exists || ((!rule.adapter || *rule.adapter == a) &&
                                    *rule.node < scenario.adapters[a].nodes.size());
            }
            if (!exists) {
                error = where + ": node " + std::to_string(*rule.node) + " does not exist";
                return false;
            }
        }
    }
    return true;
}

// Later steps override or extend earlier ones: the text is parsed, command-line faults are
// appended, timings are replaced, and only then are the fault sites checked, so that the check
// sees rules from both sources.
bool LoadScenario(const Options& options, sim::Scenario& scenario, std::string& error)
{
    std::string text = sim::DefaultScenarioText();
    std::string source = "default scenario";
    if (!options.scenarioPath.empty()) {
        source = options.scenarioPath;
        if (!ReadTextFile(options.scenarioPath, text, error)) {
            return false;
        }
    }
    auto parsed = sim::ParseScenario(text, source);
    if (!parsed.value) {
        error = parsed.error;
        return false;
    }
    scenario = std::move(*parsed.value);
    for (std::size_t i = 0; i < options.faults.size(); ++i) {
        // The second argument labels the source in parse errors, counting from 1 as a user counts
        // the repeated options.
        auto faults = sim::ParseFaults(options.faults[i], "--fault #" + std::to_string(i + 1));
        if (!faults.value) {
            error = faults.error;
            return false;
        }
        scenario.faults.insert(scenario.faults.end(), faults.value->begin(), faults.value->end());
    }
    // The limit holds for the scenario's rules and the command line's together, so it has to wait
    // until both are in the list.
    if (scenario.faults.size() > sim::kMaxFaults) {
        error = "more than 256 faults";
        return false;
    }
    if (options.flashMs) {
        scenario.timings.deleteMs = *options.flashMs;
        scenario.timings.createMs = *options.flashMs;
    }
    if (options.commandMs) {
        scenario.timings.commandMs = *options.commandMs;
    }
    return CheckFaultSites(scenario, error);
}

// Replaces an existing file's content. A failed open leaves the stream in a failed state, so the
// single test after flush catches open and write errors alike.
bool WritePidFile(const std::string& path, std::string& error)
{
    std::ofstream file(path, std::ios::trunc);
    file << ::getpid() << '\n';
    if (!file.flush()) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// SIGINT, SIGTERM and SIGHUP arrive through a descriptor the loop watches; SIGPIPE is ignored
// so that a client that vanishes mid-response cannot end the simulator.
int BlockStopSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    // A signalfd receives only what the normal delivery does not take, so without the block the
    // default action would end the process and skip the cleanup.
    if (sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) {
        return -1;
    }
    ::signal(SIGPIPE, SIG_IGN);
    return ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
}

// Sets `done` when the process should exit at once with the returned code, either after a bad
// command line or after help or version output.
int ParseOptions(int argc, char** argv, Options& options, bool& done)
{
    CLI::App app{
        "Simulated IEEE 1394 bus driver with simulated devices. It serves the driver "
        "protocol on one socket per adapter in the registry directory and prints "
        "\"ready\" once they listen.",
        "ieee1394-bus-sim"};
    app.add_option("--scenario", options.scenarioPath,
                   "Scenario file (JSON); without it the built-in demo scenario");
    app.add_option("--state", options.statePath,
                   "State file (JSON) that keeps the devices' flash images and vendor settings");
    app.add_option("--registry", options.registryDir,
                   "Registry directory (else $IEEE1394_BUS_DIR, $XDG_RUNTIME_DIR/ieee1394-bus or "
                   "/tmp/ieee1394-bus-<uid>)");
    app.add_option("--log", options.logPath, "Log every request and answer, one line each");
    app.add_option("--pid-file", options.pidFile, "Write the process ID here while running");
    // The upper limit of 3,600,000 ms is one hour; 0 makes the commands due at once.
    app.add_option("--flash-ms", options.flashMs,
                   "Duration of the loader's delete and create commands in milliseconds")
        ->check(CLI::Range(0u, 3'600'000u));
    app.add_option("--command-ms", options.commandMs,
                   "Duration of every other loader command in milliseconds")
        ->check(CLI::Range(0u, 3'600'000u));
    app.add_option("--fault", options.faults,
                   "A fault rule (JSON object, or an array of them) added to the scenario's; "
                   "may be repeated");
    app.add_flag("--print-default-scenario", options.printDefaultScenario,
                 "Print the built-in scenario and exit");
    // The exclusions are looked up by name among the options already added, so this one has to
    // come after those it names.
    app.add_option("--replay", options.replayPath,
                   "Serve a recorded session (a trace of JSON lines) instead of a scenario")
        ->excludes("--scenario", "--state", "--fault", "--flash-ms", "--print-default-scenario");
    app.set_version_flag("--version", "ieee1394-bus-sim " FU_VERSION);
    CLI::App* scrub = app.add_subcommand(
        "scrub",
        "Write TRACE to OUT with the device's EUI-64s, its nickname and the device "
        "paths replaced by fixed values, for sharing");
    // Both arguments are required, which lets main recognise the subcommand by a non-empty
    // scrubIn.
    scrub->add_option("TRACE", options.scrubIn, "The recording")->required();
    scrub->add_option("OUT", options.scrubOut, "The scrubbed recording (a new file)")->required();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& failure) {
        done = true;
        // CLI11 reports help and version through the same exception as errors. Its exit prints the
        // text and returns 0 for those two; each other code is folded into 2.
        int code = app.exit(failure);
        return code == 0 ? 0 : kExitBadInput;
    }
    return 0;
}

// Signals are blocked before the pid file appears, so whoever reads the ID from it can already
// stop the process in an orderly way. The result of RunReplay becomes the exit code, after the pid
// file is removed.
int Replay(const Options& options)
{
    int signalFd = BlockStopSignals();
    if (signalFd < 0) {
        Complain(std::string("signals: ") + std::strerror(errno));
        return kExitFailure;
    }
    std::string error;
    if (!options.pidFile.empty() && !WritePidFile(options.pidFile, error)) {
        Complain(error);
        return kExitFailure;
    }
    int code = sim::RunReplay(options.replayPath, sim::ResolveRegistryDir(options.registryDir),
                              options.logPath, signalFd);
    if (!options.pidFile.empty()) {
        ::unlink(options.pidFile.c_str());
    }
    ::close(signalFd);
    return code;
}

// Input is loaded and checked before anything is published, so a bad scenario or state file leaves
// no sockets or pid file behind.
int Run(const Options& options)
{
    std::string error;
    sim::Scenario scenario;
    if (!LoadScenario(options, scenario, error)) {
        Complain(error);
        return kExitBadInput;
    }
    auto store = sim::DeviceStore::Load(options.statePath);
    if (!store.value) {
        Complain(store.error);
        return kExitBadInput;
    }
    sim::RequestLog log;
    if (!log.Open(options.logPath, error)) {
        Complain(error);
        return kExitFailure;
    }
    // Blocked before the sockets exist: a stop signal that arrives during the setup stays pending
    // and is picked up by the loop, which then leads to the normal cleanup.
    int signalFd = BlockStopSignals();
    if (signalFd < 0) {
        Complain(std::string("signals: ") + std::strerror(errno));
        return kExitFailure;
    }

    // The buses take the plan, the store and the log by reference, and the server takes the buses
    // the same way. Locals are destroyed in reverse order, so each has to be declared before its
    // users.
    sim::FaultPlan faults(scenario.faults);
    std::vector<std::unique_ptr<sim::Bus>> buses;
    for (std::size_t i = 0; i < scenario.adapters.size(); ++i) {
        // The position in the scenario becomes the bus index, the same number by which fault rules
        // name an adapter.
        buses.push_back(std::make_unique<sim::Bus>(i, scenario.adapters[i], scenario.timings,
                                                   faults, *store.value, log));
    }
    std::string registryDir = sim::ResolveRegistryDir(options.registryDir);
    sim::Server server(buses, log);
    // Listen runs only if the directory could be prepared; either way `error` holds the message of
    // the step that failed.
    if (!sim::PrepareRegistryDir(registryDir, error) || !server.Listen(registryDir, error)) {
        Complain(error);
        return kExitFailure;
    }
    if (!options.pidFile.empty() && !WritePidFile(options.pidFile, error)) {
        Complain(error);
        return kExitFailure;
    }
    // Printed only once the sockets listen and the pid file is written, so a script waiting for
    // this line can use both.
    std::printf("ready %s\n", registryDir.c_str());
    for (const auto& path : server.SocketPaths()) {
        log.Event("listening on " + path);
    }
    // Into a pipe or file stdout is fully buffered, and without the flush the ready line would
    // stay unseen while the loop runs.
    std::fflush(stdout);

    bool ok = server.Run(signalFd, error);
    server.Close();
    if (!options.pidFile.empty()) {
        ::unlink(options.pidFile.c_str());
    }
    ::close(signalFd);
    // Tested only after the cleanup, so a failed loop also removes its sockets and pid file.
    if (!ok) {
        Complain(error);
        return kExitFailure;
    }
    return 0;
}

}  // namespace

// The order of the tests decides which job wins when several fields are set; the simulation is
// what remains when none is.
int main(int argc, char** argv)
{
    Options options;
    bool done = false;
    int code = ParseOptions(argc, argv, options, done);
    if (done) {
        return code;
    }
    if (options.printDefaultScenario) {
        std::fputs(sim::DefaultScenarioText().c_str(), stdout);
        return 0;
    }
    if (!options.scrubIn.empty()) {
        return sim::RunScrub(options.scrubIn, options.scrubOut);
    }
    if (!options.replayPath.empty()) {
        return Replay(options);
    }
    return Run(options);
}
