#include "UpdateHistory.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <openssl/evp.h>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "BuildPath.h"

namespace {

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0)
            close(fd);
    }
};

// True when the file's last byte is not a line end: a line cut short.
bool endsMidLine(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size == 0)
        return false;
    char last = '\n';
    return pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n';
}

}  // namespace

UpdateHistory::UpdateHistory(std::string device_directory)
    : m_path(BuildPath(device_directory.c_str(), FILE_NAME, nullptr)) {}

nlohmann::json UpdateHistory::ToJson(const HistoryRecord& r) {
    auto version = [](const HistoryVersion& v) { return nlohmann::json{{"version", v.version}, {"build", v.build}}; };
    nlohmann::json j = {{"schema", SCHEMA},       {"time", r.time}, {"action", r.action},
                        {"transport", r.transport}, {"host", r.host}, {"user", r.user}};
    if (r.from)
        j["from"] = version(*r.from);
    if (r.to)
        j["to"] = version(*r.to);
    j["file"] = r.file;
    j["sha256"] = r.sha256;
    j["bytes"] = r.bytes;
    j["seconds"] = r.seconds;
    j["ok"] = r.ok;
    if (!r.ok)
        j["error"] = r.error;
    if (!r.step.empty())
        j["step"] = r.step;
    if (r.verified)
        j["verified"] = *r.verified;
    return j;
}

bool UpdateHistory::Append(const nlohmann::json& record, std::string& error) const {
    Fd file{open(m_path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644)};
    if (file.fd < 0) {
        error = m_path + ": " + strerror(errno);
        return false;
    }
    // Invalid UTF-8 from a device or a file name is replaced, never a reason
    // to lose the record.
    std::string line = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    // Read access is for that look at the last byte. Two writers that both
    // see the cut line add an empty line, which readers pass over.
    if (endsMidLine(file.fd))
        line.insert(line.begin(), '\n');
    const ssize_t written = write(file.fd, line.data(), line.size());
    if (written != static_cast<ssize_t>(line.size())) {
        error = m_path + ": " + (written < 0 ? strerror(errno) : "short write");
        return false;
    }
    return true;
}

std::vector<nlohmann::json> UpdateHistory::Read(std::vector<std::string>& warnings) const {
    std::vector<nlohmann::json> records;
    std::ifstream in(m_path, std::ios::binary);
    std::string line;
    for (unsigned number = 1; std::getline(in, line); ++number) {
        if (line.empty())
            continue;
        nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_object() && j.value("schema", 0) == SCHEMA && j.contains("time") && j["time"].is_string() &&
            j.contains("action") && j["action"].is_string()) {
            records.push_back(std::move(j));
            continue;
        }
        warnings.push_back("Skipped damaged line " + std::to_string(number) + " of " + m_path);
    }
    return records;
}

std::string UpdateHistory::Now() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::string UpdateHistory::Sha256(const std::vector<std::pair<const unsigned char*, size_t>>& parts) {
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return std::string();
    for (const auto& [data, size] : parts)
        if (size && EVP_DigestUpdate(context.get(), data, size) != 1)
            return std::string();
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1)
        return std::string();
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < length; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0xF];
    }
    return text;
}

std::string UpdateHistory::LocalHost() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return std::string();
    return name;
}

std::string UpdateHistory::LocalUser() {
    struct passwd entry;
    struct passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found)
        return found->pw_name;
    const char* name = getenv("USER");
    return name ? name : "";
}
