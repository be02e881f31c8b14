#include "script_runner.h"

#include <algorithm>

ScriptRunner::ScriptRunner(VirtualDevice& device, ChildProcess& command) : device_(device), command_(command) {
    // A stream that waits for room sleeps in the command's waitUntil(): the
    // device wakes it there. The device calls this with its lock held and
    // the command's lock comes after it, so no wait on the command asks the
    // device anything (sleepUntil's `ready` reads inQueued_).
    device_.setInQueueObserver([this](size_t queued) {
        inQueued_ = queued;
        command_.wakeWaiters();
    });
}

ScriptRunner::~ScriptRunner() {
    device_.setInQueueObserver(nullptr);
}

void ScriptRunner::interrupt() {
    // Set before the wake-up: a waiter woken first would find its condition unchanged and sleep
    // on.
    interrupted_ = true;
    command_.wakeWaiters();
}

bool ScriptRunner::sleepUntil(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& ready) {
    bool stopped = false;
    command_.waitUntil(
        [&](const ChildOutput& output) {
            stopped = output.ended || interrupted_;
            return stopped || (ready && ready());
        },
        deadline);
    return !stopped;
}

ScriptRunner::Outcome ScriptRunner::waitFor(const Step& step) {
    bool matched = false;
    command_.waitUntil(
        [&](const ChildOutput& output) {
            struct Stream {
                const std::string& text;
                size_t start;
                size_t& cursor;
            };
            // Both streams are searched even when the first one matches, so a text found in both
            // moves both cursors.
            for (Stream stream : {Stream{output.out, output.outStart, stdoutCursor_},
                                  Stream{output.err, output.errStart, stderrCursor_}}) {
                // Cursors count all output so far, while the kept text begins at `start`: with
                // start 100 and cursor 120 the search begins at 20, and a 5-byte match found at 25
                // moves the cursor to 130.
                size_t at = stream.text.find(step.text, stream.cursor > stream.start ? stream.cursor - stream.start : 0);
                if (at != std::string::npos) {
                    stream.cursor = stream.start + at + step.text.size();
                    matched = true;
                }
            }
            return matched || output.ended || interrupted_;
        },
        std::chrono::steady_clock::now() + step.duration);
    // No later wait looks before the match.
    command_.forgetOutputBefore(stdoutCursor_, stderrCursor_);
    // A match wins over an end or an interrupt seen in the same look; run() notices the interrupt
    // before its next step.
    if (matched) {
        return Outcome::Finished;
    }
    if (interrupted_) {
        return Outcome::Interrupted;
    }
    return command_.waitExit(std::chrono::milliseconds(0)) == -1 ? Outcome::WaitTimedOut : Outcome::WaitUnmet;
}

static_assert(DeviceModel::kStreamBacklog == 8, "the stream step's help, sim/README.md and the manual page name it");

// A device makes no more reports than its buffer holds: while
// DeviceModel::kStreamBacklog events wait for the host, the stream holds
// back, and once one is taken it goes on at its rate from then on. So every
// report reaches the host, in order, at the pace of the slower of the two.

ScriptRunner::Outcome ScriptRunner::stream(const Step& step) {
    auto roomInTheDevice = [this] { return inQueued_ < DeviceModel::kStreamBacklog; };
    auto start = std::chrono::steady_clock::now();
    long long paced = 0;  // reports queued since `start`
    for (int n = 0; n < step.count; ++n) {
        if (!roomInTheDevice()) {
            while (!roomInTheDevice()) {
                if (!sleepUntil(std::chrono::steady_clock::now() + std::chrono::hours(1), roomInTheDevice)) {
                    return interrupted_ ? Outcome::Interrupted : Outcome::CommandEnded;
                }
            }
            start = std::chrono::steady_clock::now();
            paced = 0;
        }
        device_.sendReport(generatedReport(generated_++));
        ++paced;
        auto due = start + std::chrono::microseconds(static_cast<long long>(paced * 1e6 / step.rate));
        if (!sleepUntil(due)) {
            return interrupted_ ? Outcome::Interrupted : Outcome::CommandEnded;
        }
    }
    return Outcome::Finished;
}

ScriptRunner::Outcome ScriptRunner::untilTheHostHasRead() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kDefaultWaitSeconds);
    // The device's waits are woken by the reads, not by the command's end or
    // interrupt(): those are looked at between their short rounds. A report
    // the model saw taken may still wait in the device's controller.
    while (!device_.waitForIdleReader(std::chrono::milliseconds(20)) ||
           !device_.waitUntilTheHostHasTheReports(std::chrono::milliseconds(20))) {
        if (interrupted_) {
            return Outcome::Interrupted;
        }
        if (command_.waitExit(std::chrono::milliseconds(0)) != -1) {
            return Outcome::CommandEnded;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            break;  // no reader takes them: they are lost with the unplug, as without after-reads
        }
    }
    return Outcome::Finished;
}

bool ScriptRunner::actOnTheDevice(VirtualDevice& device, const Step& step, std::string& error) {
    switch (step.kind) {
    case Step::Kind::Report:
        device.sendReport(step.bytes);
        break;
    case Step::Kind::Plug:
        return device.plug(step.kernelDriver, 1, &error);
    case Step::Kind::Unplug:
        device.unplug();
        break;
    case Step::Kind::RefuseClaim:
        device.refuseNextClaim();
        break;
    case Step::Kind::Fail:
        device.failNextTransfer(step.urbStatus);
        break;
    case Step::Kind::Halt:
        device.haltInEndpoint();
        break;
    default:
        break;
    }
    return true;
}

std::optional<HostFault> ScriptRunner::faultOf(Step::Kind kind) {
    if (kind == Step::Kind::RefuseClaim) {
        return HostFault::RefuseClaim;
    }
    if (kind == Step::Kind::Fail) {
        return HostFault::FailTransfer;
    }
    return std::nullopt;
}

const Step* ScriptRunner::firstStepItCannotDo(const std::vector<Step>& steps, const std::vector<HostFault>& faults) {
    for (const Step& step : steps) {
        std::optional<HostFault> fault = faultOf(step.kind);
        // The pointer returned leads into `steps`, which must outlive it.
        if (fault && std::find(faults.begin(), faults.end(), *fault) == faults.end()) {
            return &step;
        }
    }
    return nullptr;
}

bool ScriptRunner::setsUpTheDevice(Step::Kind kind) {
    switch (kind) {
    case Step::Kind::Describe:  // the device is made with them; nothing to do
    case Step::Kind::Plug:
    case Step::Kind::RefuseClaim:
    case Step::Kind::Report:
    case Step::Kind::Fail:
    case Step::Kind::Halt:
        return true;
    default:
        return false;
    }
}

std::function<bool(std::string_view)> ScriptRunner::linesAWaitCanMatch(const std::vector<Step>& steps) {
    std::vector<std::string> texts;
    for (const Step& step : steps) {
        if (step.kind == Step::Kind::Wait && std::find(texts.begin(), texts.end(), step.text) == texts.end()) {
            texts.push_back(step.text);
        }
    }
    return [texts](std::string_view line) {
        return std::any_of(texts.begin(), texts.end(),
                           [&](const std::string& text) { return line.find(text) != std::string_view::npos; });
    };
}

ScriptRunner::Result ScriptRunner::setUp(VirtualDevice& device, const std::vector<Step>& steps) {
    size_t first = 0;
    // Stops at the first other step to keep the script's order: for plug, report, pause, report it
    // returns 2, and the second report is left to run().
    for (; first < steps.size() && setsUpTheDevice(steps[first].kind); ++first) {
        std::string error;
        if (!actOnTheDevice(device, steps[first], error)) {
            return {Outcome::PlugFailed, first, error};
        }
    }
    return {Outcome::Finished, first};
}

ScriptRunner::Result ScriptRunner::run(const std::vector<Step>& steps, size_t first) {
    // Once the command has ended the steps that act on it are left out, but a
    // wait still looks at what it printed.
    size_t endedAt = steps.size();
    for (size_t i = first; i < steps.size(); ++i) {
        if (interrupted_) {
            return {Outcome::Interrupted, i};
        }
        const Step& step = steps[i];
        if (endedAt == steps.size() && command_.waitExit(std::chrono::milliseconds(0)) != -1) {
            endedAt = i;
        }
        if (endedAt < steps.size() && step.kind != Step::Kind::Wait) {
            continue;
        }
        Outcome outcome = Outcome::Finished;
        switch (step.kind) {
        case Step::Kind::Stream:
            outcome = stream(step);
            break;
        case Step::Kind::Pause:
            if (!sleepUntil(std::chrono::steady_clock::now() + step.duration)) {
                outcome = interrupted_ ? Outcome::Interrupted : Outcome::CommandEnded;
            }
            break;
        case Step::Kind::Sigint:
            command_.interrupt();
            break;
        case Step::Kind::Wait:
            outcome = waitFor(step);
            break;
        case Step::Kind::Unplug:
            if (step.afterReads && device_.isPlugged()) {
                outcome = untilTheHostHasRead();
            }
            if (outcome == Outcome::Finished) {
                device_.unplug();
            }
            break;
        default: {
            std::string error;
            if (!actOnTheDevice(device_, step, error)) {
                return {Outcome::PlugFailed, i, error};
            }
            break;
        }
        }
        if (outcome == Outcome::CommandEnded) {
            endedAt = std::min(endedAt, i);
        } else if (outcome != Outcome::Finished) {
            return {outcome, i};
        }
    }
    if (endedAt < steps.size()) {
        return {Outcome::CommandEnded, endedAt};
    }
    return {Outcome::Finished, steps.size()};
}
