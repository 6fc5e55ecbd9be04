// Arbitrary command lines (arguments split at NUL bytes) into the parser.
#include <cstdint>
#include <string>
#include <vector>

#include "Log.h"
#include "Parameters.h"

namespace {
// Every callback does nothing, so the parser can report progress and messages without producing
// output.
struct NullDisplay : UpdaterDisplayInterface {
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char*) override {}
    void error_message(const char*) override {}
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args{"Updater"};
    std::string current;
    // Each zero byte ends one argument: bytes a, 0, 0, b give the arguments a, an empty one and b
    // after the program name. The last piece is always pushed, even when empty.
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    args.push_back(current);
    std::vector<const char*> argv;
    for (std::string& a : args) {
        if (a.rfind("-k", 0) == 0)
            a = "-n";  // -k opens files; keep the fuzzer off the file system
        argv.push_back(a.c_str());
    }
    NullDisplay display;
    Parameters p;
    Log::SetOutput(nullptr);
    // argv points into the strings in args, which stay unchanged and alive until this call
    // returns.
    _get_params(display, static_cast<int>(argv.size()), argv.data(), p);
    Log::DeactivatePackage(0xFFFFFFFF);
    return 0;
}
