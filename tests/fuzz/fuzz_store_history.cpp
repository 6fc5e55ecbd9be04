// Reads arbitrary bytes as a device's history file, from the start and from
// the end: neither may crash, and both must agree on the last record.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "UpdateHistory.h"

namespace {

// One scratch directory per run, removed at exit.
struct Scratch {
    std::string dir;
    Scratch() {
        char tmpl[] = "/tmp/fuzz-history-XXXXXX";
        if (mkdtemp(tmpl))
            dir = tmpl;
    }
    ~Scratch() {
        if (dir.empty())
            return;
        unlink((dir + "/" + UpdateHistory::FILE_NAME).c_str());
        rmdir(dir.c_str());
    }
};

const std::string& scratchDir() {
    static Scratch scratch;
    return scratch.dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (scratchDir().empty())
        return 0;
    const UpdateHistory history(scratchDir());
    FILE* file = fopen(history.Path().c_str(), "wb");
    if (!file)
        return 0;
    fwrite(data, 1, size, file);
    fclose(file);

    std::vector<nlohmann::json> records;
    std::vector<std::string> warnings;
    std::string error;
    if (!history.Read(records, warnings, error))
        return 0;
    for (const nlohmann::json& record : records)
        if (!UpdateHistory::Valid(record))
            abort();
    nlohmann::json last;
    if (!history.ReadLast(last, warnings, error))
        abort();
    if (last != (records.empty() ? nlohmann::json() : records.back()))
        abort();
    return 0;
}
