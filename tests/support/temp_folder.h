// A folder of one test's own: made with mkdtemp, removed with all it holds
// when the test is over, so that builds testing at once never share a name.
#ifndef TESTS_TEMP_FOLDER_H
#define TESTS_TEMP_FOLDER_H

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

class TempFolder {
public:
    // Under `parent`, by default $TMPDIR or /tmp; `name` starts the folder's name.
    explicit TempFolder(const std::string& name = "reportmon-test", std::string parent = "") {
        if (parent.empty()) {
            const char* tmpdir = std::getenv("TMPDIR");
            parent = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
        }
        std::string pattern = parent + "/" + name + ".XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data()) != nullptr) {
            path_ = buffer.data();
        }
    }
    ~TempFolder() {
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    // "" when mkdtemp failed.
    const std::string& path() const { return path_; }
    // The path of `name` in the folder.
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    // Writes `text` to file `name` in the folder; returns its path.
    std::string write(const std::string& name, const std::string& text) const {
        std::string file = *this / name;
        std::ofstream(file, std::ios::binary) << text;
        return file;
    }

private:
    std::string path_;
};

#endif
