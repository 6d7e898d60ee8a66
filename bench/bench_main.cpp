// fu-bench: runs every benchmark of the updater against its baseline, measured in the same run,
// and prints one table of figure, baseline and ratio, then how the costs grow with the size of
// the image and of the bus. scripts/run-bench.sh builds and runs it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_support.h"
#include "image/image_writer.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temp_dir.h"

namespace fubench {
namespace {

using Clock = std::chrono::steady_clock;

// Runs of fresh processes: a figure and its baseline vary from one process to the next (where
// the scheduler puts them), so the table takes the median of the per-run ratios.
constexpr int kStartRuns = 11;
constexpr int kUpdateRuns = 9;
constexpr std::size_t kUpdateImageBytes = 1000000;
constexpr std::size_t kScaledImageBytes[] = {125000, 250000, 500000};
constexpr unsigned kFullBusNodes = 63;
constexpr double kFrameMs = 16.0;
constexpr std::size_t kChildOutputLimit = 4096;

// Every benchmark's mean real time per iteration in nanoseconds, and its counters.
struct Measured {
    double ns = 0;
    std::map<std::string, double> counters;
    double Counter(const std::string& name) const
    {
        auto found = counters.find(name);
        return found == counters.end() ? 0 : found->second;
    }
};

double NanosecondsPerUnit(benchmark::TimeUnit unit)
{
    switch (unit) {
    case benchmark::kSecond: return 1e9;
    case benchmark::kMillisecond: return 1e6;
    case benchmark::kMicrosecond: return 1e3;
    default: return 1;
    }
}

// A benchmark's name without what a minimum time, repetitions or manual timing add to it.
std::string BareName(std::string name)
{
    for (const char* option : {"/min_time:", "/repeats:"}) {
        if (const auto at = name.find(option); at != std::string::npos) {
            name.erase(at, name.find('/', at + 1) - at);
        }
    }
    if (const auto at = name.find("/manual_time"); at != std::string::npos) {
        name.erase(at, std::string_view("/manual_time").size());
    }
    if (const auto at = name.find("_median"); at != std::string::npos) {
        name.erase(at);
    }
    return name;
}

// Shows the usual console lines and keeps each result for the table.
class CollectingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // A repeated benchmark counts by its median over the repetitions.
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.error_occurred || (run.run_type == Run::RT_Aggregate && !median)) {
                continue;
            }
            Measured& measured = m_results[BareName(run.benchmark_name())];
            measured.ns = run.GetAdjustedRealTime() * NanosecondsPerUnit(run.time_unit);
            for (const auto& [name, counter] : run.counters) {
                measured.counters[name] = counter.value;
            }
        }
    }
    std::optional<Measured> Find(const std::string& name) const
    {
        auto found = m_results.find(name);
        return found == m_results.end() ? std::nullopt : std::optional(found->second);
    }

private:
    std::map<std::string, Measured> m_results;
};

// --- Child programs ---------------------------------------------------------------------------

struct ChildRun {
    bool ok = false;
    double ms = 0;       // from fork to its end
    long peakRssKb = 0;  // the child's peak resident memory
    std::string out;
};

ChildRun RunChild(const std::vector<std::string>& args, const std::string& folder)
{
    ChildRun run;
    // Qt's notes about the offscreen platform are no figure; a failed probe shows as one.
    const test::ChildSetup setup{test::ChildStream::Pipe(), test::ChildStream::Dropped(), folder};
    const auto start = Clock::now();
    test::ChildProcess child;
    if (!child.Start(args, setup)) {
        return run;
    }
    run.out = child.ReadToEnd(kChildOutputLimit);
    const test::ChildExit exit = child.Wait();
    run.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    run.peakRssKb = exit.peakRssKiB;
    run.ok = exit.code == 0;
    return run;
}

// The value after "key=" in a probe's line, or nullopt.
std::optional<double> Field(const std::string& line, const std::string& key)
{
    const auto at = line.find(key + "=");
    if (at == std::string::npos) {
        return std::nullopt;
    }
    return std::strtod(line.c_str() + at + key.size() + 1, nullptr);
}

double MedianOf(std::vector<double> values)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::string Updater() { return OwnDirectory() + "/fu-bench-updater"; }
std::string BareDialog() { return OwnDirectory() + "/fu-bench-bare-dialog"; }

// The image file that `ieee1394-fw-image make PATH --version 1.05 --size SIZE` writes, from the
// image writer that the tool uses.
bool MakeImageFile(const std::string& path, std::size_t size)
{
    std::vector<BYTE> image;
    const ImageLayout layout{size, IMAGE_DEFAULT_MARKER_OFFSET, {1, 5}, IMAGE_LABEL};
    return MakeImage(layout, SeededImageFiller(IMAGE_DEFAULT_SEED), image) == ImageWrite::Ok &&
           WriteImageFile(path, image) == ImageWrite::Ok;
}

// --- The application's figures ----------------------------------------------------------------

struct StartFigures {
    double updaterMs = 0;
    double updaterNoPausesMs = 0;  // the same start with its fixed pauses skipped
    double bareMs = 0;
    long bareRssKb = 0;
    double ratio = 0;  // medians of the per-run ratios
    double noPausesRatio = 0;
};

StartFigures MeasureStart()
{
    StartFigures figures;
    test::TempDir folder("fu-bench");
    test::Simulator bus;
    if (!StartPublishedBus(bus, "", InstantLoaderArgs(), test::RequestLog::Off) ||
        !MakeImageFile(folder.File("IEEE1394_Firmware.bin"), kUpdateImageBytes)) {
        return figures;
    }
    std::vector<double> updater;
    std::vector<double> updaterNoPauses;
    std::vector<double> bare;
    std::vector<double> bareRss;
    std::vector<double> ratios;
    std::vector<double> noPausesRatios;
    for (int i = 0; i < kStartRuns; ++i) {
        ChildRun probe = RunChild({Updater(), "start"}, folder.Path());
        ChildRun probeNoPauses = RunChild({Updater(), "start", "--skip-pauses"}, folder.Path());
        ChildRun baseline = RunChild({BareDialog()}, folder.Path());
        if (!baseline.ok) {
            continue;
        }
        bare.push_back(baseline.ms);
        bareRss.push_back(static_cast<double>(baseline.peakRssKb));
        if (probe.ok && probe.out == "shown\n") {
            updater.push_back(probe.ms);
            ratios.push_back(probe.ms / baseline.ms);
        }
        if (probeNoPauses.ok && probeNoPauses.out == "shown\n") {
            updaterNoPauses.push_back(probeNoPauses.ms);
            noPausesRatios.push_back(probeNoPauses.ms / baseline.ms);
        }
    }
    figures.ratio = MedianOf(ratios);
    figures.noPausesRatio = MedianOf(noPausesRatios);
    figures.updaterMs = MedianOf(updater);
    figures.updaterNoPausesMs = MedianOf(updaterNoPauses);
    figures.bareMs = MedianOf(bare);
    figures.bareRssKb = static_cast<long>(MedianOf(bareRss));
    return figures;
}

struct UpdateFigures {
    std::size_t imageBytes = 0;
    double ms = 0;
    double stallMs = 0;
    double windowCpuMs = 0;  // CPU time of the window's thread from the click to the end
    double sleeps = 0;
    long peakRssKb = 0;
    std::size_t requests = 0;
    double baselineMs = 0;  // as many bare round trips, timed right before each update
    double ratio = 0;       // median of the per-run ratios
    std::string status;
};

// The probe's 1 ms stall timer wakes the window's thread a thousand times a second, so an
// update is timed without it and the stall taken in a run of its own.
enum class UpdateProbe { Timed, Stalls };

// The updater reaches the simulator through its socket backend, or through its kernel backend
// with the simulator's adapters as the cards of a fake kernel in the probe's process.
enum class UpdateBackend { Socket, Kernel };

std::optional<ChildRun> RunOneUpdate(const std::string& folder, bool withLog, std::size_t* requests,
                                     UpdateProbe probe = UpdateProbe::Timed,
                                     UpdateBackend backend = UpdateBackend::Socket)
{
    test::Simulator bus;
    const test::RequestLog log = withLog ? test::RequestLog::On : test::RequestLog::Off;
    if (!StartPublishedBus(bus, "", InstantLoaderArgs(), log)) {
        return std::nullopt;
    }
    std::vector<std::string> args = {Updater(), "update"};
    if (probe == UpdateProbe::Timed) {
        args.push_back("--no-stall-probe");
    }
    if (backend == UpdateBackend::Kernel) {
        args.insert(args.end(), {"--kernel", bus.Registry()});
    }
    ChildRun run = RunChild(args, folder);
    if (requests != nullptr) {
        *requests = RequestsLogged(bus);
    }
    return run;
}

UpdateFigures MeasureUpdate(std::size_t imageBytes, int runs, bool withStalls)
{
    UpdateFigures figures;
    figures.imageBytes = imageBytes;
    test::TempDir folder("fu-bench");
    if (!MakeImageFile(folder.File("IEEE1394_Firmware.bin"), imageBytes) ||
        !RunOneUpdate(folder.Path(), true, &figures.requests)) {
        return figures;
    }
    std::vector<double> times;
    std::vector<double> baselines;
    std::vector<double> stalls;
    std::vector<double> windowCpu;
    std::vector<double> rss;
    std::vector<double> ratios;
    for (int i = 0; i < runs; ++i) {
        double baselineMs = 0;
        {
            BareEcho echo(kMessageHeaderSize + kOneQuadletRequestSize);
            baselineMs = echo.TimeRoundTrips(figures.requests) / 1e6;
        }
        std::optional<ChildRun> run = RunOneUpdate(folder.Path(), false, nullptr);
        if (!run || !run->ok || baselineMs <= 0) {
            continue;
        }
        baselines.push_back(baselineMs);
        ratios.push_back(Field(run->out, "update_ms").value_or(0) / baselineMs);
        figures.status = run->out.substr(run->out.find("status=") + 7);
        figures.status.erase(figures.status.find_last_not_of('\n') + 1);
        times.push_back(Field(run->out, "update_ms").value_or(0));
        windowCpu.push_back(Field(run->out, "window_cpu_ms").value_or(0));
        if (withStalls) {
            std::optional<ChildRun> watched =
                RunOneUpdate(folder.Path(), false, nullptr, UpdateProbe::Stalls);
            if (watched && watched->ok) {
                stalls.push_back(Field(watched->out, "stall_ms").value_or(0));
            }
        }
        figures.sleeps = Field(run->out, "sleeps").value_or(0);
        rss.push_back(static_cast<double>(run->peakRssKb));
    }
    figures.ms = MedianOf(times);
    figures.ratio = MedianOf(ratios);
    figures.baselineMs = MedianOf(baselines);
    figures.windowCpuMs = MedianOf(windowCpu);
    figures.stallMs = MedianOf(stalls);  // each run's longest stall; the middle one of them
    figures.peakRssKb = static_cast<long>(MedianOf(rss));
    return figures;
}

// The same update through the kernel backend and through the socket, in turns, so that both
// see the same machine; the ratio is the median of the per-turn ratios.
struct BackendUpdateFigures {
    double kernelMs = 0;
    double socketMs = 0;
    double ratio = 0;
    std::string status;
};

BackendUpdateFigures MeasureKernelUpdate(std::size_t imageBytes, int runs)
{
    BackendUpdateFigures figures;
    test::TempDir folder("fu-bench");
    if (!MakeImageFile(folder.File("IEEE1394_Firmware.bin"), imageBytes)) {
        return figures;
    }
    std::vector<double> kernel;
    std::vector<double> socket;
    std::vector<double> ratios;
    for (int i = 0; i < runs; ++i) {
        std::optional<ChildRun> viaKernel =
            RunOneUpdate(folder.Path(), false, nullptr, UpdateProbe::Timed, UpdateBackend::Kernel);
        std::optional<ChildRun> viaSocket = RunOneUpdate(folder.Path(), false, nullptr);
        if (!viaKernel || !viaKernel->ok || !viaSocket || !viaSocket->ok) {
            continue;
        }
        const double kernelMs = Field(viaKernel->out, "update_ms").value_or(0);
        const double socketMs = Field(viaSocket->out, "update_ms").value_or(0);
        if (kernelMs <= 0 || socketMs <= 0) {
            continue;
        }
        kernel.push_back(kernelMs);
        socket.push_back(socketMs);
        ratios.push_back(kernelMs / socketMs);
        figures.status = viaKernel->out.substr(viaKernel->out.find("status=") + 7);
        figures.status.erase(figures.status.find_last_not_of('\n') + 1);
    }
    figures.kernelMs = MedianOf(kernel);
    figures.socketMs = MedianOf(socket);
    figures.ratio = MedianOf(ratios);
    return figures;
}

// A whole update through the command line beside the same through the window, in turns, each a
// whole run of its program on a fresh simulator (start, discovery, update; the command line also
// reads the device back, as the window's Refresh does). The ratio is the median of the per-turn
// ratios.
struct CliUpdateFigures {
    double cliMs = 0;
    double windowMs = 0;
    double ratio = 0;
};

std::string CommandLineUpdater() { return std::string(FU_BENCH_PROGRAM_DIR) + "/ieee1394-fw-update"; }

std::optional<ChildRun> RunOneCliUpdate(const std::string& folder)
{
    test::Simulator bus;
    if (!StartPublishedBus(bus, "", InstantLoaderArgs(), test::RequestLog::Off)) {
        return std::nullopt;
    }
    return RunChild({CommandLineUpdater(), "update", "--yes"}, folder);
}

CliUpdateFigures MeasureCliUpdate(std::size_t imageBytes, int runs)
{
    CliUpdateFigures figures;
    test::TempDir folder("fu-bench");
    if (!MakeImageFile(folder.File("IEEE1394_Firmware.bin"), imageBytes)) {
        return figures;
    }
    std::vector<double> cli;
    std::vector<double> window;
    std::vector<double> ratios;
    for (int i = 0; i < runs; ++i) {
        std::optional<ChildRun> viaCli = RunOneCliUpdate(folder.Path());
        std::optional<ChildRun> viaWindow = RunOneUpdate(folder.Path(), false, nullptr);
        if (!viaCli || !viaCli->ok || !viaWindow || !viaWindow->ok) {
            continue;
        }
        cli.push_back(viaCli->ms);
        window.push_back(viaWindow->ms);
        ratios.push_back(viaCli->ms / viaWindow->ms);
    }
    figures.cliMs = MedianOf(cli);
    figures.windowMs = MedianOf(window);
    figures.ratio = MedianOf(ratios);
    return figures;
}

// --- The table ----------------------------------------------------------------------------------

struct Row {
    std::string figure;
    std::string measured;
    std::string baseline;
    double ratio;
    std::string target;
    bool met;
};

// The value with the decimals, then the rest of the text.
std::string Format(double value, int decimals, const std::string& rest)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text + rest;
}

void PrintTable(const std::vector<Row>& rows)
{
    std::printf("\n| figure | measured | baseline in the same run | ratio | target | met |\n");
    std::printf("|---|---|---|---|---|---|\n");
    for (const Row& row : rows) {
        std::printf("| %s | %s | %s | %.3f | %s | %s |\n", row.figure.c_str(), row.measured.c_str(),
                    row.baseline.c_str(), row.ratio, row.target.c_str(), row.met ? "yes" : "NO");
    }
}

double Ratio(double figure, double baseline) { return baseline > 0 ? figure / baseline : 0; }

}  // namespace
}  // namespace fubench

int main(int argc, char** argv)
{
    using namespace fubench;
    // Defaults for the child programs; what the caller set stays.
    constexpr auto kKeepIfSet = test::ScopedEnvironment::WhenSet::Keep;
    const test::ScopedEnvironment offscreen("QT_QPA_PLATFORM", "offscreen", kKeepIfSet);
    const test::ScopedEnvironment programs("FU_BIN_DIR", FU_BENCH_PROGRAM_DIR, kKeepIfSet);
    // A filter picks benchmarks to look into (under a profiler, say): then there is no table.
    const bool filtered = std::any_of(argv + 1, argv + argc, [](const char* arg) {
        return std::string_view(arg).starts_with("--benchmark_filter");
    });
    benchmark::Initialize(&argc, argv);
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (filtered) {
        benchmark::Shutdown();
        return 0;
    }

    const Measured simRead = reporter.Find("BM_ReadQuadletsSimulator").value_or(Measured{});
    const double simNs = simRead.Counter("read_ns");
    const double rttNs = simRead.Counter("bare_ns");
    const double simReadRatio = simRead.Counter("ratio");
    const double plainNs = reporter.Find("BM_PlainQuadletFill").value_or(Measured{}).ns;
    const double nullNs = reporter.Find("BM_ReadQuadletsNullDriver").value_or(Measured{}).ns;
    // The kernel backend's own cost: a read through it less the fake kernel's calls of a read.
    const double kernelReadNs =
        reporter.Find("BM_ReadQuadletsKernelBackend").value_or(Measured{}).ns;
    const double fakeCallsNs = reporter.Find("BM_FakeKernelCallsOfARead").value_or(Measured{}).ns;
    const double kernelOwnNs = kernelReadNs - fakeCallsNs;
    const Measured bus63 =
        reporter.Find("BM_Discovery/" + std::to_string(kFullBusNodes)).value_or(Measured{});

    std::fprintf(stderr, "measuring start-up, memory and whole updates...\n");
    const StartFigures start = MeasureStart();
    const UpdateFigures update = MeasureUpdate(kUpdateImageBytes, kUpdateRuns, true);
    const BackendUpdateFigures kernelUpdate = MeasureKernelUpdate(kUpdateImageBytes, kUpdateRuns);
    const CliUpdateFigures cliUpdate = MeasureCliUpdate(kUpdateImageBytes, kUpdateRuns);
    const Measured list63 = reporter.Find("BM_ListFullBus").value_or(Measured{});
    const double updateBaselineMs = update.baselineMs;
    const double discoveryNs = bus63.Counter("enumeration_ns");
    const double discoveryBaselineNs = bus63.Counter("bare_ns");

    std::vector<Row> rows;
    rows.push_back({"ReadQuadlets, 1 quadlet, to the simulator over its socket",
                    Format(simNs / 1e3, 2, " us"),
                    Format(rttNs / 1e3, 2, " us (bare 52-byte ping-pong)"), simReadRatio, "<= 1.05",
                    simNs > 0 && simReadRatio <= 1.05});
    rows.push_back({"ReadQuadlets, 1 quadlet, to an in-process null driver",
                    Format(nullNs, 0, " ns"), Format(plainNs, 1, " ns (plain buffer fill)"),
                    Ratio(nullNs, plainNs), "<= 300 ns", nullNs <= 300});
    rows.push_back(
        {"ReadQuadlets, 1 quadlet, the kernel backend's own cost (fake kernel "
         "answering at once, its calls subtracted)",
         Format(kernelOwnNs, 0, " ns"), Format(nullNs, 0, " ns (in-process null driver)"),
         Ratio(kernelOwnNs, nullNs), "< 1 us", kernelReadNs > 0 && kernelOwnNs < 1000});
    rows.push_back({"whole update of 1,000,000 bytes, loader commands instant, pauses excluded",
                    Format(update.ms, 1, " ms"),
                    Format(updateBaselineMs, 1, " ms") + " (" + std::to_string(update.requests) +
                        " requests x round trip)",
                    update.ratio, "<= 1.1", update.ms > 0 && update.ratio <= 1.1});
    rows.push_back({"longest event-loop stall during that update", Format(update.stallMs, 1, " ms"),
                    Format(kFrameMs, 0, " ms (one frame)"), Ratio(update.stallMs, kFrameMs),
                    "<= 50 ms", update.ms > 0 && update.stallMs <= 50});
    // The fake kernel hands each request on to the simulator's socket, so the kernel path costs
    // the socket's round trip and its own work on top: a tenth more at most.
    rows.push_back(
        {"the same update through the kernel backend (fake kernel in front of the "
         "simulator)",
         Format(kernelUpdate.kernelMs, 1, " ms"),
         Format(kernelUpdate.socketMs, 1, " ms (the same update through the socket)"),
         kernelUpdate.ratio, "<= 1.1", kernelUpdate.kernelMs > 0 && kernelUpdate.ratio <= 1.1});
    rows.push_back({"cold start to the window shown, default simulated bus",
                    Format(start.updaterMs, 1, " ms"),
                    Format(start.bareMs, 1, " ms (bare Qt dialog)"), start.ratio, "<= 1.5",
                    start.updaterMs > 0 && start.ratio <= 1.5});
    // The start-up's fixed waits (10 ms before enumerating, 10 ms after each scan pass) are
    // part of the figure above; this row shows the rest.
    rows.push_back({"cold start to the window shown, fixed pauses skipped",
                    Format(start.updaterNoPausesMs, 1, " ms"),
                    Format(start.bareMs, 1, " ms (bare Qt dialog)"), start.noPausesRatio, "<= 1.5",
                    start.updaterNoPausesMs > 0 && start.noPausesRatio <= 1.5});
    const auto updaterRss = static_cast<double>(update.peakRssKb);
    const auto bareRss = static_cast<double>(start.bareRssKb);
    rows.push_back({"peak resident memory over that whole update",
                    Format(updaterRss / 1024, 1, " MiB"),
                    Format(bareRss / 1024, 1, " MiB (bare Qt dialog)"), Ratio(updaterRss, bareRss),
                    "<= 1.3", updaterRss > 0 && Ratio(updaterRss, bareRss) <= 1.3});
    rows.push_back(
        {"discovery of a 63-node bus, 10 ms waits excluded", Format(discoveryNs / 1e6, 2, " ms"),
         Format(discoveryBaselineNs / 1e6, 2, " ms") + " (" +
             Format(bus63.Counter("requests"), 0, "") + " requests x round trip)",
         bus63.Counter("ratio"), "<= 1.2", discoveryNs > 0 && bus63.Counter("ratio") <= 1.2});
    rows.push_back({"whole run of ieee1394-fw-update update --yes (1,000,000 bytes, with its "
                    "read-back)",
                    Format(cliUpdate.cliMs, 1, " ms"),
                    Format(cliUpdate.windowMs, 1, " ms (the window's whole run, in turns)"),
                    cliUpdate.ratio, "<= 1.1", cliUpdate.cliMs > 0 && cliUpdate.ratio <= 1.1});
    rows.push_back({"ieee1394-fw-update list of 62 devices on a 63-node bus, 10 ms waits excluded",
                    Format(list63.Counter("list_ns") / 1e6, 2, " ms"),
                    Format(list63.Counter("bare_ns") / 1e6, 2, " ms") + " (" +
                        Format(list63.Counter("requests"), 0, "") + " requests x round trip)",
                    list63.Counter("ratio"), "<= 1.2",
                    list63.Counter("list_ns") > 0 && list63.Counter("ratio") <= 1.2});
    PrintTable(rows);
    std::printf(
        "\nThe update ended with \"%s\"; %.0f fixed pauses were skipped. The window's "
        "thread used %.1f ms of CPU time from the click to the end.\n",
        update.status.c_str(), update.sleeps, update.windowCpuMs);
    std::printf("Through the kernel backend the update ended with \"%s\".\n",
                kernelUpdate.status.c_str());

    // The same path without the window and its worker thread: where an update's cost beyond
    // its requests comes from.
    const Measured block = reporter.Find("BM_UploadBlockSimulator").value_or(Measured{});
    std::printf(
        "\nOne upload block of 512 bytes through the loader to the simulator, without "
        "the window or its worker thread: %.1f us against %.0f bare round trips of "
        "%.1f us, ratio %.3f.\n",
        block.Counter("block_ns") / 1e3, block.Counter("requests"), block.Counter("bare_ns") / 1e3,
        block.Counter("ratio"));

    std::printf("\nUpdate cost by image size (pauses excluded):\n\n");
    std::printf("| image bytes | requests | time | requests x round trip | ratio |\n");
    std::printf("|---|---|---|---|---|\n");
    std::vector<UpdateFigures> sizes;
    for (std::size_t bytes : kScaledImageBytes) {
        sizes.push_back(MeasureUpdate(bytes, 1, false));
    }
    sizes.push_back(update);
    for (const UpdateFigures& size : sizes) {
        const double baselineMs = size.baselineMs;
        std::printf("| %zu | %zu | %.1f ms | %.1f ms | %.3f |\n", size.imageBytes, size.requests,
                    size.ms, baselineMs, size.ratio);
    }

    std::printf("\nDiscovery cost by node count (10 ms waits excluded):\n\n");
    std::printf("| nodes | requests | time | requests x round trip | ratio |\n");
    std::printf("|---|---|---|---|---|\n");
    for (unsigned nodes : {2u, 8u, 16u, 32u, 63u}) {
        Measured bus = reporter.Find("BM_Discovery/" + std::to_string(nodes)).value_or(Measured{});
        const double baselineNs = bus.Counter("bare_ns");
        std::printf("| %u | %.0f | %.3f ms | %.3f ms | %.3f |\n", nodes, bus.Counter("requests"),
                    bus.Counter("enumeration_ns") / 1e6, baselineNs / 1e6, bus.Counter("ratio"));
    }
    benchmark::Shutdown();
    return 0;
}
