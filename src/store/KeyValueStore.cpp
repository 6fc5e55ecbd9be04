/*
 * Keeps string values in a std::map that is loaded from and saved to "key=value" lines. Read fills
 * the map through readLine and parseLine, merging into the entries already held. Add and set mark
 * the store dirty only when a value actually changes. Save writes every entry in ascending key
 * order, stamps UPDATED_TIME only when dirty, and clears the flag only after a successful write.
 * m_path remembers the last file read or saved for Save(nullptr).
 */
#include "KeyValueStore.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "AtomicFile.h"
#include "Log.h"

namespace {

// The six C-locale whitespace characters, tested without depending on the current locale.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

enum class LineResult { Line, End, TooLong };

// One line, newline included, into buf of size bytes, as the file layer reads
// lines: a line that fills the buffer without a newline ends the reading.
LineResult readLine(FILE* fh, char* buf, size_t size, size_t* length) {
    size_t n = 0;
    int c = EOF;
    // At most size-1 characters are read, and reading stops just after a newline.
    while (n < size - 1 && (c = getc(fh)) != EOF) {
        buf[n++] = static_cast<char>(c);
        if (c == '\n')
            break;
    }
    buf[n] = '\0';
    *length = n;
    if (n == 0)
        return LineResult::End;
    // With a 2048-byte buffer, 2047 characters and no newline count as too long, even when they
    // are the file's last line.
    if (n == size - 1 && buf[n - 1] != '\n')
        return LineResult::TooLong;
    return LineResult::Line;
}

}  // namespace

// A null path leaves an empty store with no remembered path; otherwise Load runs, which may create
// the file.
KeyValueStore::KeyValueStore(const char* path) {
    if (path)
        Load(path);
}

const char* KeyValueStore::operator[](const char* key) const {
    if (!key)
        return nullptr;
    auto it = m_entries.find(key);
    // The pointer stays valid only until that entry is changed or erased.
    return it == m_entries.end() ? nullptr : it->second.c_str();
}

const std::string& KeyValueStore::lookup(const char* key) {
    // A null key maps to the empty key, which parseLine never produces from a file. The key is
    // inserted without setting m_dirty.
    return m_entries[key ? key : ""];
}

int KeyValueStore::GetInt(const char* key, int def) {
    const std::string& v = lookup(key);
    // atoi stops at the first non-digit, so "1234.bird" gives 1234, and text with no leading
    // number gives 0.
    return v.empty() ? def : atoi(v.c_str());
}

unsigned int KeyValueStore::GetHex(const char* key, unsigned int def) {
    const std::string& v = lookup(key);
    // Base 16 accepts an optional 0x prefix, so both "0x00001A2B" and "ff" parse.
    return v.empty() ? def : static_cast<unsigned int>(strtol(v.c_str(), nullptr, 16));
}

bool KeyValueStore::GetBOOL(const char* key, bool def) {
    const std::string& v = lookup(key);
    // Only a nonzero leading number counts as true; "true" reads as 0 and gives false.
    return v.empty() ? def : atoi(v.c_str()) != 0;
}

double KeyValueStore::GetDouble(const char* key, double def) {
    const std::string& v = lookup(key);
    return v.empty() ? def : atof(v.c_str());
}

std::string KeyValueStore::GetString(const char* key, const char* def) const {
    const char* v = (*this)[key];
    if (v)
        return v;
    return def ? def : "";
}

bool KeyValueStore::set(const char* key, const std::string& value) {
    // An absent key set to "" is inserted here without changing the value, so it is added without
    // making the store dirty.
    std::string& current = m_entries[key ? key : ""];
    if (current != value) {
        current = value;
        m_dirty = true;
    }
    return true;
}

bool KeyValueStore::Add(const char* key, int value) { return set(key, std::to_string(value)); }

bool KeyValueStore::Add(const char* key, double value) {
    char text[512];
    // %f always gives six decimals, so 1.5 becomes "1.500000".
    snprintf(text, sizeof(text), "%f", value);
    return set(key, text);
}

bool KeyValueStore::Add(const char* key, const char* value) { return set(key, value ? value : ""); }

bool KeyValueStore::Add(const char* key, std::string& value) { return set(key, value); }

bool KeyValueStore::AddHex(const char* key, unsigned int value) {
    char text[16];
    // "0x%08X" gives the form GetHex reads back: 0xABCD becomes "0x0000ABCD", 10 characters plus
    // the terminator.
    snprintf(text, sizeof(text), "0x%08X", value);
    return set(key, text);
}

bool KeyValueStore::Add(const KeyValueStore& other) {
    for (const auto& [key, value] : other.m_entries)
        m_entries[key] = value;
    // Any non-empty source marks the store dirty, even when every copied value was already
    // present.
    if (!other.m_entries.empty())
        m_dirty = true;
    return true;
}

bool KeyValueStore::Clear() {
    m_entries.clear();
    m_dirty = true;
    return true;
}

std::string KeyValueStore::TimeStamp() {
    time_t now = time(nullptr);
    char text[64];
    if (!ctime_r(&now, text))
        return std::string();
    std::string stamp(text);
    // ctime text is 24 characters followed by a newline, and the newline is dropped here.
    if (!stamp.empty() && stamp.back() == '\n')
        stamp.pop_back();
    return stamp;
}

void KeyValueStore::parseLine(const char* line, size_t length) {
    // The length includes the newline, so "k=" is skipped while "k=\n" gives k an empty value. A
    // '#' counts as a comment only in the first column.
    if (length < 3 || line[0] == '#')
        return;
    const char* end = line + length;
    const char* key = line;
    while (key < end && isSpace(*key))
        ++key;
    // The first '=' splits the line, so later '=' signs stay in the value: "  key  =  va=lue  "
    // gives "key" and "va=lue".
    const char* eq = static_cast<const char*>(memchr(key, '=', static_cast<size_t>(end - key)));
    // A line without '=' or with an empty key carries no entry.
    if (!eq)
        return;
    const char* keyEnd = eq;
    while (keyEnd > key && isSpace(keyEnd[-1]))
        --keyEnd;
    if (keyEnd == key)
        return;
    const char* value = eq + 1;
    while (value < end && isSpace(*value))
        ++value;
    const char* valueEnd = end;
    while (valueEnd > value && isSpace(valueEnd[-1]))
        --valueEnd;
    // A repeated key keeps the value from its last line.
    m_entries[std::string(key, keyEnd)] = std::string(value, valueEnd);
}

bool KeyValueStore::Load(const char* path) {
    if (!path)
        return false;
    if (Read(path))
        return true;
    // The timestamp is added as a change, so Save also stamps UPDATED_TIME and then clears the
    // dirty flag. The result is false even when that write succeeds.
    Add(KEY_CREATED_TIME, TimeStamp().c_str());
    Save(path);
    return false;
}

bool KeyValueStore::Read(const char* path) {
    if (!path)
        return false;
    FILE* fh = fopen(path, "rb");
    if (!fh) {
        Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file: '%s' (%d)\n", path, errno);
        return false;
    }
    // Path and flag change only after the open succeeds. Existing entries are kept, and the flag
    // is cleared even if they held unsaved changes.
    m_path = path;
    m_dirty = false;
    char line[LINE_BUFFER_SIZE];
    size_t length = 0;
    // Reading stops at end of file or at the first overlong line, so any later lines are lost.
    while (readLine(fh, line, sizeof(line), &length) == LineResult::Line)
        parseLine(line, length);
    fclose(fh);
    return true;
}

void KeyValueStore::Save(const char* path) {
    if (path) {
        m_path = path;
    } else if (m_path.empty()) {
        m_path = DEFAULT_FILENAME;
        Log::log(DEBUG_Attributes, "Attibutes: no filename given for attributes, using default:[%s]\n",
                 m_path.c_str());
    }
    // A store with no changes is written without a new timestamp, so the file keeps its old
    // UPDATED_TIME.
    if (m_dirty)
        m_entries[KEY_UPDATED_TIME] = TimeStamp();
    std::string text;
    for (const auto& [key, value] : m_entries) {
        text += key;
        text += '=';
        text += value;
        text += '\n';
    }
    int err = 0;
    // On failure, the entries and dirty flag are left as they were, but m_path and any new
    // UPDATED_TIME have already been set.
    if (AtomicFile_Write(m_path, text.data(), text.size(), &err) != aErrNone) {
        Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file for writting: '%s' (%d)\n",
                 m_path.c_str(), err);
        return;
    }
    m_dirty = false;
}
