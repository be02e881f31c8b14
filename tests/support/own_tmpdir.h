// A temporary folder of the test process's own, as its $TMPDIR.
//
// umockdev makes each testbed (its sysfs and /dev) in a folder umockdev.XXXXXX
// under GLib's g_get_tmp_dir(), and removes it when the testbed goes. GLib
// reads $TMPDIR once per process, the first time it is asked: set before
// that, the folder holds every testbed the process makes, and what is left
// in it at the end was left by the process or by a child it started, which
// inherits the setting.
#ifndef TESTS_OWN_TMPDIR_H
#define TESTS_OWN_TMPDIR_H

#include <glib.h>
#include <stdlib.h>

#include <filesystem>
#include <set>
#include <string>

#include "temp_folder.h"

// The names in `folder`, sorted.
inline std::set<std::string> entriesOf(const std::string& folder) {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// `names` separated by spaces, "" for none.
inline std::string listed(const std::set<std::string>& names) {
    std::string text;
    for (const std::string& name : names) {
        text += (text.empty() ? "" : " ") + name;
    }
    return text;
}

class OwnTmpdir {
public:
    // Under the $TMPDIR the process was given (or /tmp); `name` starts the folder's name.
    explicit OwnTmpdir(const std::string& name) : folder_(name) {
        const char* given = std::getenv("TMPDIR");
        hadTmpdir_ = given != nullptr;
        givenTmpdir_ = hadTmpdir_ ? given : "";
        if (!folder_.path().empty()) {
            setenv("TMPDIR", folder_.path().c_str(), 1);
        }
    }
    ~OwnTmpdir() {
        if (hadTmpdir_) {
            setenv("TMPDIR", givenTmpdir_.c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
    }
    OwnTmpdir(const OwnTmpdir&) = delete;
    OwnTmpdir& operator=(const OwnTmpdir&) = delete;

    const std::string& path() const { return folder_.path(); }
    // "" once GLib, and so umockdev, uses the folder; otherwise why it does not.
    std::string problem() const {
        if (folder_.path().empty()) {
            return "cannot make a temporary folder";
        }
        if (folder_.path() != g_get_tmp_dir()) {
            return std::string("GLib had read $TMPDIR before: its temporary folder is ") + g_get_tmp_dir();
        }
        return "";
    }
    // What the folder holds, separated by spaces.
    std::string left() const { return listed(entriesOf(folder_.path())); }
    // Removes what the folder holds.
    void clear() const {
        for (const std::string& name : entriesOf(folder_.path())) {
            std::error_code ignored;
            std::filesystem::remove_all(folder_.path() + "/" + name, ignored);
        }
    }

private:
    TempFolder folder_;
    bool hadTmpdir_ = false;
    std::string givenTmpdir_;
};

#endif
