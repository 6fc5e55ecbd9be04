#pragma once
#include <map>
#include <string>

// Named text values kept in memory and stored as "key=value" lines. It knows
// only the two time stamps it maintains itself.
class KeyValueStore {
public:
    static constexpr const char* DEFAULT_FILENAME = ".settings";
    static constexpr const char* KEY_CREATED_TIME = "CREATED_TIME";
    static constexpr const char* KEY_UPDATED_TIME = "UPDATED_TIME";
    // Lines are read with this buffer; a longer line ends the reading.
    static constexpr size_t LINE_BUFFER_SIZE = 2048;

    explicit KeyValueStore(const char* path = nullptr);
    KeyValueStore(const KeyValueStore&) = default;
    KeyValueStore& operator=(const KeyValueStore&) = default;
    ~KeyValueStore() = default;

    // The value's text, or null when the key is absent; never adds a key.
    const char* operator[](const char* key) const;

    // These four add an absent key with an empty value (without making the
    // store dirty), so a later Save writes it. def is returned for an empty value.
    int GetInt(const char* key, int def);
    unsigned int GetHex(const char* key, unsigned int def);
    bool GetBOOL(const char* key, bool def);
    double GetDouble(const char* key, double def);
    // The value when present (even empty), else def or "" for a null def.
    std::string GetString(const char* key, const char* def) const;

    bool Add(const char* key, int value);
    bool Add(const char* key, double value);
    bool Add(const char* key, const char* value);
    bool Add(const char* key, std::string& value);
    bool AddHex(const char* key, unsigned int value);
    bool Add(const KeyValueStore& other);
    bool Clear();

    // Reads path; a file that cannot be opened is created holding the two
    // time stamps. False when nothing was read.
    bool Load(const char* path);
    // Reads path like Load but never writes: a file that cannot be opened
    // leaves the store as it was and gives false.
    bool Read(const char* path);
    // Writes the entries, replacing the file atomically. A null path means
    // the remembered one (or DEFAULT_FILENAME).
    void Save(const char* path = nullptr);

    const std::string& Path() const { return m_path; }
    bool IsDirty() const { return m_dirty; }
    const std::map<std::string, std::string>& Entries() const { return m_entries; }

    // The current local time as ctime text without its newline.
    static std::string TimeStamp();

private:
    // The value for key, adding it empty when absent.
    const std::string& lookup(const char* key);
    bool set(const char* key, const std::string& value);
    void parseLine(const char* line, size_t length);

    std::string m_path;
    std::map<std::string, std::string> m_entries;
    bool m_dirty = false;
};
