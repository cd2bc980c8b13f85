// A test's own folder under /tmp, removed with all it holds when the test
// ends: the place for the files a test writes and the programs it runs
// leave behind.
#ifndef VEXA_TESTS_SCRATCH_H
#define VEXA_TESTS_SCRATCH_H

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

struct Scratch {
    std::string dir; // empty when mkdtemp failed: every path then fails to open

    // /tmp/vexa-<para_what>-XXXXXX.
    explicit Scratch(const std::string& para_what = "test")
    {
        std::string name = "/tmp/vexa-" + para_what + "-XXXXXX";
        if (mkdtemp(name.data()) != nullptr) {
            dir = name;
        }
    }
    ~Scratch()
    {
        std::error_code ec; // best effort: a leftover folder fails no test
        if (!dir.empty()) {
            std::filesystem::remove_all(dir, ec);
        }
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    std::string path(const std::string& para_name) const { return dir + "/" + para_name; }

    // Writes para_text, byte for byte, as para_name in the folder; its path.
    std::string file(const std::string& para_name, const std::string& para_text) const
    {
        const std::string p = path(para_name);
        std::ofstream(p, std::ios::binary) << para_text;
        return p;
    }
};

#endif
