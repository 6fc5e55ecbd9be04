/*
 * Keeps a per-device history file of JSON records, one per line, and reads it back. ToJson turns a
 * HistoryRecord into the line's object. Append writes that object with one O_APPEND write, first
 * adding a line end if the file's last line was cut. ForEach streams the file forward, while
 * ReadLast walks it backward in 64 KiB blocks and stops at the first valid record. Both readers
 * share openForReading, parseLine and Valid, and a Damage object names at most 20 bad lines and
 * counts the rest. A line over MAX_LINE is treated as damage without its bytes being kept.
 */
#include "UpdateHistory.h"

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "BuildPath.h"

namespace {

// Owns one descriptor and closes it on every return path; -1 means nothing is open, so the
// destructor then does nothing.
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
    // An empty file, or one that cannot be examined, is taken as not cut, so Append adds no
    // leading line end.
    if (fstat(fd, &st) != 0 || st.st_size == 0)
        return false;
    // Starts as a line end so that a failed pread also reads as "not cut".
    char last = '\n';
    return pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n';
}

// A record's time: UTC, to the second or finer.
bool isRecordTime(const std::string& t) {
    // Each 'd' marks a position that must be a digit; every other character must match exactly.
    static const char kShape[] = "dddd-dd-ddTdd:dd:dd";
    const size_t whole = sizeof kShape - 1;
    // The shortest accepted time is the 19 shaped characters plus 'Z', 20 in all; anything
    // shorter, or not ending in 'Z', fails here.
    if (t.size() < whole + 1 || t.back() != 'Z')
        return false;
    for (size_t i = 0; i < whole; ++i)
        if (kShape[i] == 'd' ? !isdigit(static_cast<unsigned char>(t[i])) : t[i] != kShape[i])
            return false;
    if (t.size() == whole + 1)
        return true;
    // A fraction of a second: a point and 1 to 9 digits.
    if (t[whole] != '.' || t.size() < whole + 3 || t.size() > whole + 11)
        return false;
    // Checks only the characters between the point and the final 'Z'.
    for (size_t i = whole + 1; i + 1 < t.size(); ++i)
        if (!isdigit(static_cast<unsigned char>(t[i])))
            return false;
    return true;
}

// A JSON integer in [0, max]; as in the schema, 3.0 is the integer 3.
bool isCount(const nlohmann::json& v, double max) {
    // The library keeps unsigned, signed and floating numbers apart, so each kind gets its own
    // range test; a negative signed value always fails.
    if (v.is_number_unsigned())
        return static_cast<double>(v.get<uint64_t>()) <= max;
    if (v.is_number_integer())
        return v.get<int64_t>() >= 0 && static_cast<double>(v.get<int64_t>()) <= max;
    if (!v.is_number_float())
        return false;
    const double d = v.get<double>();
    // NaN and infinity fail isfinite; 12.5 fails the floor test, while 3.0 passes as the integer
    // 3.
    return std::isfinite(d) && d >= 0 && d <= max && d == std::floor(d);
}

bool isVersion(const nlohmann::json& v) {
    // The build may be at most the largest 32-bit unsigned value, so an accepted build fits
    // HistoryVersion::build; 4294967296 fails.
    return v.is_object() && v.contains("version") && v["version"].is_string() && v.contains("build") &&
           isCount(v["build"], 4294967295.0);
}

bool isSha256(const nlohmann::json& v) {
    if (!v.is_string())
        return false;
    const std::string& text = v.get_ref<const std::string&>();
    // Exactly 64 lowercase hex digits, two per byte of a 32-byte digest; uppercase or empty text
    // is refused.
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Warnings for one file: each damaged line is named up to a limit, the rest
// counted, so a file of nothing but damage cannot fill the memory.
class Damage {
public:
    // Holds references, so the path and the warnings vector must outlive this object.
    Damage(const std::string& path, std::vector<std::string>& warnings) : m_path(path), m_warnings(warnings) {}
    // The count of unnamed lines is added on destruction, so it follows the named ones and appears
    // once per reading.
    ~Damage() {
        if (m_more)
            m_warnings.push_back("Skipped " + std::to_string(m_more) + " more damaged lines of " + m_path);
    }
    // Whether the next damaged line is named, so its number is worth finding.
    bool naming() const { return m_named < kNamed; }
    // After the 20th call the number is only counted and never shown, which is why ReadLast may
    // pass 0 then.
    void line(uint64_t number) {
        if (m_named < kNamed) {
            ++m_named;
            m_warnings.push_back("Skipped damaged line " + std::to_string(number) + " of " + m_path);
        } else {
            ++m_more;
        }
    }

private:
    static constexpr unsigned kNamed = 20;
    const std::string& m_path;
    std::vector<std::string>& m_warnings;
    unsigned m_named = 0;
    uint64_t m_more = 0;
};

// Produces text such as "<path>: Is a directory", the form the tests compare against.
std::string failure(const std::string& path, int error) { return path + ": " + strerror(error); }

// Opens the history for reading. No file is no history: fd stays -1.
bool openForReading(const std::string& path, Fd& file, off_t& size, std::string& error) {
    // Not blocking: a pipe in the file's place must not hold the tool.
    file.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    // ENOENT returns success with fd still -1; callers read that as an empty history.
    if (file.fd < 0) {
        if (errno == ENOENT)
            return true;
        error = failure(path, errno);
        return false;
    }
    struct stat st;
    if (fstat(file.fd, &st) != 0) {
        error = failure(path, errno);
        return false;
    }
    // A FIFO, device or socket is refused after the non-blocking open. A directory gets the EISDIR
    // message so it reads like any other system error.
    if (!S_ISREG(st.st_mode)) {
        error = S_ISDIR(st.st_mode) ? failure(path, EISDIR) : path + ": not a regular file";
        return false;
    }
    // ReadLast starts its backward cursor at this size.
    size = st.st_size;
    return true;
}

// The record on a line, or null when the line is damaged.
nlohmann::json parseLine(const std::string& line, bool overlong) {
    // An overlong line's text has already been dropped, so it is damaged without parsing.
    if (overlong)
        return nullptr;
    // With exceptions off, a syntax error gives a discarded value. That value is not an object, so
    // Valid rejects it and the line becomes null.
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    return UpdateHistory::Valid(j) ? j : nlohmann::json();
}

// Empty text counts as blank too, and so does a lone "\r" from a CRLF line end. Readers skip blank
// lines without a warning.
bool isBlank(const std::string& line) { return line.find_first_not_of(" \t\r") == std::string::npos; }

// The number of the line that starts at offset: the line ends before it, plus one.
bool lineNumberAt(int fd, off_t offset, uint64_t& number) {
    std::vector<char> buffer(1 << 16);
    number = 1;
    for (off_t at = 0; at < offset;) {
        const size_t want = static_cast<size_t>(std::min<off_t>(offset - at, static_cast<off_t>(buffer.size())));
        const ssize_t n = pread(fd, buffer.data(), want, at);
        if (n <= 0)
            return false;
        number += static_cast<uint64_t>(std::count(buffer.data(), buffer.data() + n, '\n'));
        at += n;
    }
    return true;
}

}  // namespace

UpdateHistory::UpdateHistory(std::string device_directory)
    : m_path(BuildPath(device_directory.c_str(), FILE_NAME, nullptr)) {}

nlohmann::json UpdateHistory::ToJson(const HistoryRecord& r) {
    // Builds the nested {"version","build"} object used for both "from" and "to".
    auto version = [](const HistoryVersion& v) { return nlohmann::json{{"version", v.version}, {"build", v.build}}; };
    // These six keys are always written, even when empty; Valid accepts empty strings for all but
    // action, which must be one of three words.
    nlohmann::json j = {{"schema", SCHEMA},       {"time", r.time}, {"action", r.action},
                        {"transport", r.transport}, {"host", r.host}, {"user", r.user}};
    if (r.from)
        j["from"] = version(*r.from);
    if (r.to)
        j["to"] = version(*r.to);
    // "file", "bytes", "seconds" and "ok" are always written; "error" appears only on a failed
    // run.
    j["file"] = r.file;
    // A run that failed before its image was known has no hash to give.
    if (!r.sha256.empty())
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
    // Followed, a link would put the record into whatever file it names.
    Fd file{open(m_path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644)};
    if (file.fd < 0) {
        error = errno == ELOOP ? m_path + ": a symbolic link, not followed" : failure(m_path, errno);
        return false;
    }
    struct stat st;
    if (fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = m_path + ": not a regular file";
        return false;
    }
    // Invalid UTF-8 from a device or a file name is replaced, never a reason
    // to lose the record.
    std::string line = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    // Read access is for that look at the last byte. Two writers that both
    // see the cut line add an empty line, which readers pass over.
    if (endsMidLine(file.fd))
        line.insert(line.begin(), '\n');
    // A single write on an O_APPEND descriptor lands at the end of the file as it is at that
    // moment. If a short write leaves a cut line, the next Append's endsMidLine check starts its
    // record on a fresh line.
    const ssize_t written = write(file.fd, line.data(), line.size());
    if (written != static_cast<ssize_t>(line.size())) {
        error = m_path + ": " + (written < 0 ? strerror(errno) : "short write");
        return false;
    }
    return true;
}

// Requires "schema", "time", "action" and "ok"; every other key is optional but must have the
// right type when present. Each lookup follows a contains() check because r is const.
bool UpdateHistory::Valid(const nlohmann::json& r) {
    if (!r.is_object())
        return false;
    auto has = [&r](const char* key) { return r.contains(key); };
    // isCount runs first, so "1" and 1.5 are refused before the equality test. The comparison is
    // numeric, so 1.0 counts as schema 1, and 2 fails because SCHEMA is the maximum.
    if (!has("schema") || !isCount(r["schema"], SCHEMA) || r["schema"] != SCHEMA)
        return false;
    if (!has("time") || !r["time"].is_string() || !isRecordTime(r["time"].get_ref<const std::string&>()))
        return false;
    if (!has("action") || !r["action"].is_string())
        return false;
    const std::string& action = r["action"].get_ref<const std::string&>();
    if (action != "update" && action != "recover" && action != "download")
        return false;
    if (!has("ok") || !r["ok"].is_boolean())
        return false;
    // A present string field holding null or a number makes the whole line damaged.
    for (const char* key : {"transport", "host", "user", "file", "error"})
        if (has(key) && !r[key].is_string())
            return false;
    for (const char* key : {"from", "to"})
        if (has(key) && !isVersion(r[key]))
            return false;
    if (has("sha256") && !isSha256(r["sha256"]))
        return false;
    // HUGE_VAL as the maximum leaves only "non-negative whole number" to check.
    if (has("bytes") && !isCount(r["bytes"], HUGE_VAL))
        return false;
    // Unlike bytes, seconds may have a fraction but must not be negative.
    if (has("seconds") && !(r["seconds"].is_number() && r["seconds"].get<double>() >= 0))
        return false;
    if (has("verified") && !r["verified"].is_boolean())
        return false;
    return true;
}

bool UpdateHistory::ForEach(const std::function<void(nlohmann::json&&)>& take, std::vector<std::string>& warnings,
                            std::string& error) const {
    Fd file{-1};
    off_t size = 0;
    if (!openForReading(m_path, file, size, error))
        return false;
    // A missing file yields no records and no warnings.
    if (file.fd < 0)
        return true;
    Damage damage(m_path, warnings);
    std::string line;
    // Set once the current line passes MAX_LINE. From then on its bytes are dropped up to the next
    // line end.
    bool overlong = false;
    // Counts every line, blank ones included, so warnings give the file's real line numbers.
    uint64_t number = 1;
    auto finishLine = [&] {
        // The overlong test comes first because an overlong line's buffer has been emptied and
        // would otherwise look blank.
        if (overlong || !isBlank(line)) {
            nlohmann::json record = parseLine(line, overlong);
            if (record.is_null())
                damage.line(number);
            else
                take(std::move(record));
        }
        line.clear();
        overlong = false;
        ++number;
    };
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t n = read(file.fd, buffer.data(), buffer.size());
        // A signal that interrupts read is retried, not reported.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = failure(m_path, errno);
            return false;
        }
        if (n == 0)
            break;
        const char* p = buffer.data();
        const char* end = p + n;
        while (p < end) {
            // Without a line end in the rest of this block, the line carries on into the next
            // read.
            const char* newline = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
            const char* stop = newline ? newline : end;
            // The check comes before the append, so line never grows past MAX_LINE (1048576
            // bytes). Swapping with an empty string releases the capacity already used.
            if (!overlong && line.size() + static_cast<size_t>(stop - p) > MAX_LINE) {
                overlong = true;
                std::string().swap(line);
            }
            if (!overlong)
                line.append(p, stop);
            if (!newline)
                break;
            finishLine();
            p = newline + 1;
        }
    }
    if (overlong || !line.empty())
        finishLine();
    return true;
}

bool UpdateHistory::Read(std::vector<nlohmann::json>& records, std::vector<std::string>& warnings,
                         std::string& error) const {
    return ForEach([&records](nlohmann::json&& record) { records.push_back(std::move(record)); }, warnings, error);
}

bool UpdateHistory::ReadLast(nlohmann::json& record, std::vector<std::string>& warnings, std::string& error) const {
    // Stays null when no line is a valid record, including for a missing or empty file.
    record = nullptr;
    Fd file{-1};
    off_t size = 0;
    if (!openForReading(m_path, file, size, error))
        return false;
    if (file.fd < 0)
        return true;
    Damage damage(m_path, warnings);
    // Lines from the last one back; tail holds the part of the current line
    // read so far (its end).
    std::string tail;
    bool overlong = false;
    // True when the line starting at offset settles the answer.
    auto lineDone = [&](off_t start) {
        if (!overlong && isBlank(tail))
            return false;
        record = parseLine(tail, overlong);
        if (!record.is_null())
            return true;
        // Found only for the lines named: each is a pass over the file before it.
        uint64_t number = 0;
        // Each lookup rereads everything before the line, so it runs only while Damage still names
        // lines.
        if (damage.naming())
            lineNumberAt(file.fd, start, number);
        damage.line(number);
        return false;
    };
    std::vector<char> buffer(1 << 16);
    // Reads blocks from the end toward the start; cursor is the offset of the block just read.
    // With size 150000, the blocks are [84464,150000), [18928,84464) and [0,18928).
    for (off_t cursor = size; cursor > 0;) {
        const size_t want = static_cast<size_t>(std::min<off_t>(cursor, static_cast<off_t>(buffer.size())));
        cursor -= static_cast<off_t>(want);
        const ssize_t n = pread(file.fd, buffer.data(), want, cursor);
        // A shorter read than the size from fstat allows means the file shrank during the scan.
        if (n != static_cast<ssize_t>(want)) {
            error = n < 0 ? failure(m_path, errno) : m_path + ": changed while read";
            return false;
        }
        size_t end = want;
        // Walks the block backward. Each line end at i closes the line made of bytes i+1..end plus
        // whatever tail already holds from later blocks.
        for (size_t i = want; i-- > 0;) {
            if (buffer[i] != '\n')
                continue;
            if (!overlong && tail.size() + (end - i - 1) > MAX_LINE)
                overlong = true;
            if (!overlong)
                tail.insert(0, buffer.data() + i + 1, end - i - 1);
            // The line's first byte sits just after this line end in file terms: cursor + i + 1.
            if (lineDone(cursor + static_cast<off_t>(i) + 1))
                return true;
            tail.clear();
            overlong = false;
            // The next line found in this block ends just before this line end.
            end = i;
        }
        // Bytes before the block's first line end begin a line that continues into the previous
        // block, so they go to the front of tail; an overlong tail is freed.
        if (!overlong && tail.size() + end > MAX_LINE) {
            overlong = true;
            std::string().swap(tail);
        }
        if (!overlong)
            tail.insert(0, buffer.data(), end);
    }
    // The file's first line starts at offset 0 and has no line end before it. Its result lands in
    // record either way, null if it is damaged or blank.
    lineDone(0);
    return true;
}

std::string UpdateHistory::Now() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    // Whole seconds only: 19 characters plus 'Z', the shortest form isRecordTime accepts.
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// The parts are hashed in order as one stream, and parts of size zero are skipped. Any OpenSSL
// failure gives an empty string, which ToJson then leaves out.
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
    // Two lowercase digits per byte, high nibble first, giving the 64 characters isSha256
    // requires.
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
    // The buffer is zero-filled and one byte is held back, so a name cut at the buffer's size
    // still ends with a NUL.
    if (gethostname(name, sizeof name - 1) != 0)
        return std::string();
    return name;
}

std::string UpdateHistory::LocalUser() {
    struct passwd entry;
    struct passwd* found = nullptr;
    char buffer[4096];
    // Looks up the effective user. If the lookup fails, for example when the entry does not fit in
    // the buffer, it falls back to USER and then to empty text.
    if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found)
        return found->pw_name;
    const char* name = getenv("USER");
    return name ? name : "";
}
