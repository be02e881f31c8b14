// usbbench's run in a process of its own, watched by the process the user
// started, so that a Ctrl-C leaves nothing behind.
//
// The run gets a folder of its own under $TMPDIR as its $TMPDIR (umockdev's
// testbed, callgrind's output, whatever a reader makes go there) and a
// session of its own, so that a Ctrl-C typed at the terminal reaches only
// the watcher. When the run ends, or when SIGINT, SIGTERM, SIGHUP or SIGQUIT
// reaches the watcher, the watcher kills whatever of the run still runs (the
// readers, valgrind, the device's process), however they were started,
// removes the folder, and exits with the run's status, or ends by the same
// signal (a shell shows 128 + N: 130 for SIGINT). A Ctrl-Z (SIGTSTP) stops
// the run's session with the watcher, and it goes on with the watcher.
#ifndef BENCH_WATCHED_RUN_H
#define BENCH_WATCHED_RUN_H

// Call before any thread starts. Returns true in the run's process, which
// goes on with the benchmark; in the watcher, false once the run is over,
// with the status to exit with in `status`.
bool startWatchedRun(int& status);

#endif
