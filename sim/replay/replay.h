// usbsim --replay: what the device did in a usbmon capture, as the steps of
// a usbsim script (see script.h), which the script runner then plays.
#ifndef SIM_REPLAY_REPLAY_H
#define SIM_REPLAY_REPLAY_H

#include <cstdint>
#include <string>
#include <vector>

#include "capture.h"
#include "command_line.h"
#include "recorded_descriptors.h"
#include "script.h"

// The longest a replay plays, at its speed: as long as one pause may be, so
// that each gap of the capture is one step.
constexpr long kMaxReplaySeconds = kMaxDurationSeconds;

struct ReplayOptions {
    std::string capturePath;  // empty: no replay
    double speed = 1;         // 2: twice as fast as recorded; 0.001 to 1000
    // Reports and failures at once, each run of them queued when the plug
    // or unplug before it happens; plugs and unplugs keep their times.
    bool asFastAsAsked = false;
    // The part of the capture replayed, in microseconds from the device's
    // first event; to < 0: up to the end.
    int64_t from = 0;
    int64_t to = -1;
    // The device's bus and device number, 0 and 0 to find it by its ids.
    int bus = 0;
    int device = 0;
    // On a transport that cannot fail one transfer, a capture's -EPROTO and
    // -EOVERFLOW play as a halt, as its stalls do, rather than being refused.
    bool errorsAsHalts = false;
    bool printScript = false;
    bool modifierGiven = false;  // one of the options above that only a replay takes
};

// The replay's options, as usbsim's command line takes them (command_line.h).
const std::vector<CommandLineOption>& replayCommandLineOptions();
// Takes the replay option `option` ("--speed") with its value (null for one
// that takes none, or where none was given); false for a missing or bad
// value, with the reason in `error`.
bool takeReplayOption(const std::string& option, const char* value, ReplayOptions& options, std::string& error);
// What is wrong with these options, given a --script or not; "" when nothing.
std::string replayOptionsConflict(const ReplayOptions& options, bool scriptGiven);
// The replay options, for --help.
std::string replayHelp();
// "--replay CAPTURE [--speed FACTOR] ...", for the usage line.
std::string replayUsage();

// Where a step's event lies in the capture: its line of usbmon's text or its
// packet (see CaptureEvent), and its time from the device's first event.
struct ReplayPlace {
    int32_t line = 0;
    int32_t packet = 0;
    int64_t micros = 0;
};

// The place as the messages that name it write it: "NAME:LINE, at 1.5 s"
// or "NAME: packet N, at 1.5 s".
std::string placeText(const ReplayPlace& place, const std::string& captureName);

struct ReplayResult {
    std::vector<Step> steps;
    std::vector<ReplayPlace> places;  // one a step; all 0 for a pause
    std::string error;  // empty when the capture could be replayed
    // The device's descriptors as the whole capture holds them, whatever
    // part of it is replayed (recorded_descriptors.h).
    RecordedDescriptors recorded;
};

// The device's part (device_ids.h) of `events` (or that of options.bus:device),
// followed by its ids from one device number to the next, as script steps,
// with what its events on endpoint 0 hold of its descriptors. `events` are
// taken, and freed once read.
ReplayResult stepsFromCapture(std::vector<CaptureEvent> events, const ReplayOptions& options,
                              const std::string& captureName);

// The capture's bytes turned into steps; options.capturePath names it in messages.
ReplayResult loadReplay(const ReplayOptions& options, const std::string& bytes);

#endif
