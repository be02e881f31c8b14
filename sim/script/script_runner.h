// Runs a parsed usbsim script: its steps act on an emulated device while a
// command runs against it.
#ifndef SIM_SCRIPT_RUNNER_H
#define SIM_SCRIPT_RUNNER_H

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.h"
#include "script.h"
#include "transport.h"
#include "virtual_device.h"

class ScriptRunner {
public:
    enum class Outcome {
        Finished,       // every step ran
        CommandEnded,   // the command ended (its output too) before the last step; the
                        // waits after that still looked at its output
        WaitTimedOut,   // a wait's text did not show in time
        WaitUnmet,      // the command ended before a wait's text showed
        Interrupted,    // interrupt() ended the run
        PlugFailed,     // the transport could not show the device to the host
    };
    struct Result {
        Outcome outcome;
        // The step under way when the run ended, for CommandEnded the first
        // one left out; steps.size() when Finished.
        size_t step;
        std::string error = "";  // why, for PlugFailed
    };

    // `command` is the process the script drives: `wait` looks for texts in
    // its output (either stream), `sigint` interrupts it.
    // A stream's steps watch the device's queue of IN events: one runner a
    // device at a time.
    ScriptRunner(VirtualDevice& device, ChildProcess& command);
    ~ScriptRunner();
    ScriptRunner(const ScriptRunner&) = delete;
    ScriptRunner& operator=(const ScriptRunner&) = delete;

    // The host's fault a step makes happen, if it is one.
    static std::optional<HostFault> faultOf(Step::Kind kind);
    // The first step that needs a fault not among `faults` (what a transport
    // can make happen, TransportInfo::faults), which would pass there
    // without doing anything; null when there is none. Asked before the
    // command starts.
    static const Step* firstStepItCannotDo(const std::vector<Step>& steps, const std::vector<HostFault>& faults);

    // Whether a step only sets the device up for what reads it later, in no
    // time: plug, refuse-claim, report, fail and halt. A stream and a pause
    // take time, unplug undoes what is set up, sigint and wait need COMMAND.
    static bool setsUpTheDevice(Step::Kind kind);
    // Whether a line of the command's output holds the text of one of the
    // waits among `steps`: the only lines a wait can match, for
    // ChildOptions::keepsLine (a wait's text holds no "\n").
    static std::function<bool(std::string_view line)> linesAWaitCanMatch(const std::vector<Step>& steps);
    // Runs the steps at the top of a script that set the device up, before
    // the command starts, so that its first look at the device finds them
    // done (a refused first claim is then no race). Finished with `step`
    // the first step left for run(), or PlugFailed.
    static Result setUp(VirtualDevice& device, const std::vector<Step>& steps);

    // Runs steps[first], steps[first + 1], ... one after the other, each at
    // once when the one before it is done.
    Result run(const std::vector<Step>& steps, size_t first = 0);
    // Ends a run at once, from any thread, in a pause, a wait or a stream
    // alike; a run that starts afterwards ends before its first step.
    void interrupt();

private:
    // Sleeps until `deadline`, or until `ready` holds when given (asked with
    // the command's lock held: it must not call into the device); false when
    // the command ended or interrupt() came first.
    bool sleepUntil(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& ready = nullptr);
    Outcome waitFor(const Step& step);
    Outcome stream(const Step& step);
    // Until a read waits on the device with nothing queued for it (an
    // `unplug after-reads`), at most kDefaultWaitSeconds.
    Outcome untilTheHostHasRead();
    // Carries out a step that acts on the device alone; false, with the
    // reason, when a plug fails.
    static bool actOnTheDevice(VirtualDevice& device, const Step& step, std::string& error);

    VirtualDevice& device_;
    ChildProcess& command_;
    std::atomic<bool> interrupted_{false};
    // Where the last wait's match ended, on standard output and standard error,
    // in all the command wrote to each (see ChildOutput); only the running
    // thread touches them.
    size_t stdoutCursor_ = 0;
    size_t stderrCursor_ = 0;
    unsigned generated_ = 0;
    // The device's IN events waiting for transfers, as its observer last said.
    std::atomic<size_t> inQueued_{0};
};

#endif
