// fuzz_replay TARGET FOLDER: runs a fuzz target on every file of FOLDER, its
// seeds and the inputs of the faults it found, without libFuzzer.
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_targets.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: fuzz_replay TARGET FOLDER\n");
        return 2;
    }
    const FuzzTarget* target = nullptr;
    for (const FuzzTarget& known : kFuzzTargets) {
        target = std::strcmp(known.name, argv[1]) == 0 ? &known : target;
    }
    if (target == nullptr) {
        std::fprintf(stderr, "fuzz_replay: no target '%s'\n", argv[1]);
        return 2;
    }
    const std::string folder = argv[2];
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') {
                names.push_back(entry->d_name);
            }
        }
        closedir(dir);
    }
    // An empty or missing folder would pass without testing anything.
    if (names.empty()) {
        std::fprintf(stderr, "fuzz_replay: no inputs in %s\n", folder.c_str());
        return 1;
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::printf("%s\n", name.c_str());  // the input that fails is the last one shown
        std::fflush(stdout);
        std::ifstream file(folder + "/" + name, std::ios::binary);
        std::vector<uint8_t> input((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        target->entry(input.data(), input.size());
    }
    std::printf("%s: %zu inputs replayed\n", target->name, names.size());
    return 0;
}
