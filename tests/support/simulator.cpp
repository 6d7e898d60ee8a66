// Starting ieee1394-bus-sim, waiting for it to get ready, and ending it.
#include "tests/support/simulator.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <sstream>

namespace test {
namespace {

constexpr int kReadyTimeoutMs = 10'000;
constexpr std::string_view kReadyLine = "ready";

}  // namespace

std::string SimPath()
{
    const char* binDir = ::getenv("FU_BIN_DIR");
    return std::string(binDir != nullptr ? binDir : "build/bin") + "/ieee1394-bus-sim";
}

Simulator::Simulator() : m_dir("fu-sim"), m_registry(m_dir.File("registry")) {}

Simulator::~Simulator() { Stop(); }

bool Simulator::Start(const std::string& scenarioJson, const std::vector<std::string>& extraArgs,
                      RequestLog log)
{
    m_scenario = scenarioJson;
    std::vector<std::string> args{SimPath(), "--registry", m_registry, "--state", StatePath()};
    if (log == RequestLog::On) {
        args.insert(args.end(), {"--log", LogPath()});
    }
    if (!scenarioJson.empty()) {
        WriteFile(m_dir.File("scenario.json"), scenarioJson);
        args.insert(args.end(), {"--scenario", m_dir.File("scenario.json")});
    }
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());

    const ChildSetup setup{ChildStream::Pipe(), ChildStream::AppendedTo(m_dir.File("stderr")), {}};
    if (!m_process.Start(args, setup)) {
        return false;
    }
    const std::string line = m_process.ReadLine(kReadyTimeoutMs);
    m_process.CloseOutput();
    if (!line.starts_with(kReadyLine)) {
        m_process.TerminateWithin(kChildEndBoundMs);  // what it said is the failure's reason
        std::fprintf(stderr, "ieee1394-bus-sim did not get ready:\n%s\n", ErrorOutput().c_str());
        return false;
    }
    if (m_cards && !m_cards->PlugIn(m_registry)) {
        Stop();
        std::fprintf(stderr, "the fake kernel could not reach the simulator's adapters\n");
        return false;
    }
    return true;
}

// A simulator asked to end must end at once and with status 0: anything else (a sanitizer's
// report, a crash, a hang) fails the test that ran it, with what it wrote on standard error,
// which goes with its folder. Only a kill that a test dealt on purpose (SIGKILL) is no fault.
bool Simulator::Stop()
{
    if (!m_process.Running()) {
        return false;
    }
    const std::optional<ChildExit> exit = m_process.TerminateWithin(kChildEndBoundMs);
    if (!exit) {
        ADD_FAILURE() << "ieee1394-bus-sim was still running " << kChildEndBoundMs
                      << " ms after SIGTERM and was killed; its standard error:\n"
                      << ErrorOutput();
        return false;
    }
    if (exit->signal == SIGKILL) {
        return false;
    }
    if (exit->code != 0) {
        ADD_FAILURE() << "ieee1394-bus-sim ended with " << Describe(*exit)
                      << " when asked to stop; its standard error:\n"
                      << ErrorOutput();
        return false;
    }
    return true;
}

void Simulator::PublishAsUpdatersBus(UpdaterBackend backend,
                                     const platform::testing::FakeKernelOptions& kernel)
{
    if (backend == UpdaterBackend::Kernel) {
        m_cards.emplace(kernel);
    } else {
        m_published.emplace(m_registry);
    }
}

std::string Simulator::SocketPath(const std::string& name, const char* guid) const
{
    return m_registry + "/" + guid + "/" + name;
}

int RequestCount(const std::string& log, std::string_view carrying)
{
    int count = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(kRequestLineMark) != std::string::npos &&
            line.find(carrying) != std::string::npos) {
            ++count;
        }
    }
    return count;
}

}  // namespace test
