/*
 * Answers the update server's queries from files in a directory tree. answer dispatches on op,
 * checks the serial and that its directory exists, and the op's method then reads one file under
 * m_root/<serial> or m_root/recovery. Each answer is 200 with "ok\n" and the file's text, 400
 * naming the bad parameter, or 404 naming what is missing. Serials, builds and fingerprint words
 * must be hex or digit text before they are joined into paths.
 */
#include "Catalogue.h"

#include <openssl/evp.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::optional<std::string> readWhole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Any failure to open gives nullopt, while an empty file gives an empty string, which counts
    // as found.
    if (!in)
        return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool allOf(const std::string& text, int (*test)(int)) {
    // Empty text passes no test, so an empty build number is rejected.
    if (text.empty())
        return false;
    for (unsigned char c : text)
        if (!test(c))
            return false;
    return true;
}

// Only names that cannot leave the catalogue are looked up.
bool isSerial(const std::string& text) { return text.size() == 8 && allOf(text, isxdigit); }

bool isBuild(const std::string& text) { return allOf(text, isdigit); }

std::string get(const std::map<std::string, std::string>& params, const char* name) {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
}

Answer ok(const std::string& lines) { return {200, "ok\n" + lines}; }

Answer notFound(const std::string& what) { return {404, "not found: " + what + "\n"}; }

Answer badRequest(const std::string& what) { return {400, "bad request: " + what + "\n"}; }

// Encoded independently of the client's codec so that a fault in one is not
// mirrored by the other.
std::string encodeBase64(const std::string& data) {
    // The buffer holds four characters for each started group of three bytes, plus the NUL that
    // EVP_EncodeBlock writes: 5 bytes need 8 characters and a 9-byte buffer. No line breaks are
    // added.
    std::vector<unsigned char> out(4 * ((data.size() + 2) / 3) + 1);
    int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(data.data()),
                            static_cast<int>(data.size()));
    return std::string(reinterpret_cast<const char*>(out.data()), n > 0 ? static_cast<size_t>(n) : 0);
}

}  // namespace

Answer Catalogue::answer(const std::map<std::string, std::string>& params) const {
    const std::string op = get(params, "op");
    // hi and fix need no serial, so they are answered before sn is read.
    if (op == "hi")
        return ok("");
    if (op == "fix")
        return recovery(get(params, "fp"));
    const std::string serial = get(params, "sn");
    // An unknown op is reported before the serial is checked.
    if (op != "qu" && op != "bird" && op != "builds" && op != "ent_jwt")
        return badRequest("op '" + op + "'");
    if (!isSerial(serial))
        return badRequest("sn '" + serial + "'");
    // A missing device directory is reported as such before any of its files is looked up.
    if (!fs::is_directory(fs::path(m_root) / serial))
        return notFound("device " + serial);
    if (op == "qu")
        return query(serial);
    if (op == "bird")
        return bird(serial, get(params, "bld"));
    if (op == "builds")
        return builds(serial);
    return token(serial);
}

Answer Catalogue::query(const std::string& serial) const {
    auto latest = readWhole(fs::path(m_root) / serial / "latest");
    return latest ? ok(*latest) : notFound("latest build of " + serial);
}

Answer Catalogue::bird(const std::string& serial, const std::string& build) const {
    if (!isBuild(build))
        return badRequest("bld '" + build + "'");
    auto data = readWhole(fs::path(m_root) / serial / (build + ".bird"));
    return data ? ok(encodeBase64(*data) + "\n") : notFound("build " + build + " of " + serial);
}

Answer Catalogue::builds(const std::string& serial) const {
    auto list = readWhole(fs::path(m_root) / serial / "builds.txt");
    // A device without builds.txt gets an empty list with 200, unlike the other files, which
    // answer 404.
    return ok(list ? *list : std::string());
}

Answer Catalogue::recovery(const std::string& fingerprint) const {
    // The fingerprint arrives as four words separated by spaces; the file
    // name joins them with "_".
    std::istringstream words(fingerprint);
    std::string word, name;
    int count = 0;
    // The >> operator skips any run of whitespace, so "AAAAAAAA  BBBBBBBB CCCCCCCC DDDDDDDD"
    // becomes "AAAAAAAA_BBBBBBBB_CCCCCCCC_DDDDDDDD".
    while (words >> word) {
        if (!isSerial(word))
            return badRequest("fp '" + fingerprint + "'");
        name += (count++ ? "_" : "") + word;
    }
    // Fewer or more than four words fail here, and that includes an empty fp.
    if (count != 4)
        return badRequest("fp '" + fingerprint + "'");
    auto info = readWhole(fs::path(m_root) / "recovery" / name);
    return info ? ok(*info) : notFound("fingerprint " + name);
}

Answer Catalogue::token(const std::string& serial) const {
    auto jwt = readWhole(fs::path(m_root) / serial / "jwt");
    return jwt ? ok(*jwt) : notFound("token of " + serial);
}
