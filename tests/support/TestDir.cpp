/*
 * Creates a uniquely named scratch directory under the system temporary folder and removes it
 * recursively on destruction; two helpers read or replace a whole file in binary mode.
 */
#include "TestDir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

TestDir::TestDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "updater-test-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in place, so tmpl holds the created path afterwards.
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    m_path = tmpl;
}

TestDir::~TestDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

}  // namespace testsupport
