// The folders a run makes under $TMPDIR (named a prefix and six random
// characters, as mkdtemp makes them), marked as a live run's for as long as
// it lives, so that a later run can tell a folder that a killed run left (a
// SIGKILL runs no clean-up) from one in use, and remove only the former.
//
// The mark is a lock file in the folder, held with flock() by the run: the
// kernel lets go of it when the last process holding it ends, however it
// ends, and nothing else in the folder (umockdev's testbed, say) minds it.
#ifndef SIM_PROCESS_RUN_FOLDER_H
#define SIM_PROCESS_RUN_FOLDER_H

#include <string>

class LiveRunMark {
public:
    // Marks `folder` as this run's, then removes the folders beside it of
    // the same prefix that killed runs left, saying so in one line on
    // standard error as `tool` ("usbsim"). Folders never marked (another
    // program's, or one being made right now) stay.
    LiveRunMark(const char* tool, const std::string& folder);
    // Lets go of the mark; the lock file stays for the folder's owner to
    // remove with the rest.
    ~LiveRunMark();
    LiveRunMark(const LiveRunMark&) = delete;
    LiveRunMark& operator=(const LiveRunMark&) = delete;

private:
    int fd_ = -1;  // the lock, close-on-exec: a program we start does not keep it
};

#endif
