// Reads arbitrary bytes as a settings file, uses the getters and writes the
// result back.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "KeyValueStore.h"

namespace {

// One scratch directory per run, removed at exit.
struct Scratch {
    // Stays empty when mkdtemp fails; scratchPath then yields "/in", only three characters long,
    // which the entry point takes as the sign to skip every run.
    std::string dir;
    Scratch() {
        char tmpl[] = "/tmp/fuzz-settings-XXXXXX";
        if (mkdtemp(tmpl))
            dir = tmpl;
    }
    ~Scratch() {
        if (dir.empty())
            return;
        // Removes the only two files the runs write; rmdir removes only an empty directory, so a
        // stray file would leave it behind.
        unlink((dir + "/in").c_str());
        unlink((dir + "/out").c_str());
        rmdir(dir.c_str());
    }
};

std::string scratchPath(const char* name) {
    // Function-local static, so the directory is made on the first call and its destructor runs
    // once at program exit.
    static Scratch scratch;
    return scratch.dir + "/" + name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Static, so the paths are built once and every run reuses the same two files.
    static const std::string in = scratchPath("in");
    static const std::string out = scratchPath("out");
    if (in.size() < 4)
        return 0;
    FILE* fh = fopen(in.c_str(), "wb");
    if (!fh)
        return 0;
    fwrite(data, 1, size, fh);
    fclose(fh);

    KeyValueStore kv(in.c_str());
    // Looks up each parsed key again through the index operator, so lookup is exercised on exactly
    // the keys the parser produced.
    for (const auto& [key, value] : kv.Entries())
        (void)kv[key.c_str()];
    kv.GetInt("LATEST_DOWNLOAD", 0);
    kv.GetHex("HEX", 0);
    kv.GetBOOL("FLAG", false);
    kv.GetDouble("D", 0.0);
    kv.GetString("S", nullptr);
    // Saves and then parses the saved file, so the writer's output for arbitrary input must also
    // be readable.
    kv.Save(out.c_str());
    KeyValueStore back(out.c_str());
    return 0;
}
