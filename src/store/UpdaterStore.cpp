/*
 * Keeps a directory tree under one base path. Each device has its own directory, named by its
 * serial in eight uppercase hex digits, holding a settings file and downloaded build files.
 * UpdaterStore creates the base and device directories and finds a device either by its exact
 * directory or by a substring search over aDirectory_List callbacks that fill a result_t.
 * UpdaterStoreItem holds one entry's parent path and name, and either loads-or-creates its
 * settings or only reads them. FindLocalBuilds lists a device directory with read-only settings.
 * Directories that cannot be created make the code throw std::runtime_error.
 */
#include "UpdaterStore.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <sys/stat.h>

#include "AtomicFile.h"
#include "UpdateHistory.h"
#include "BuildPath.h"
#include "Log.h"
#include "aDirectory.h"

namespace {

// Mode bits given to aDirectory_Ensure for every directory this file creates: rwx for the owner,
// r-x for group and others.
constexpr mode_t kDirectoryMode = 0755;

// Search state of a look-up in one directory.
struct result_t {
    // The text searched for inside each entry's own name.
    std::string name;
    bool found = false;
    // Full path of the matching entry as the listing reported it, later split into path and name
    // by FindDevice.
    std::string foundPath;
    bool foundIsDirectory = false;
};

// Returns the text after the last separator, or the whole path when there is none;
// "base/00001A2B.old" gives "00001A2B.old".
const char* lastComponent(const char* path) {
    const char* slash = strrchr(path, aDIR_PATH_SEP);
    return slash ? slash + 1 : path;
}

// stat runs first so an existing directory is left as it is; only a failed stat leads to creation,
// and an existing non-directory throws instead.
void _ensure_directory(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        aErr err = aDirectory_Ensure(path.c_str(), kDirectoryMode);
        if (err != aErrNone)
            throw std::runtime_error("UpdaterStore: Could not create directory " + path + " error " +
                                     std::to_string(static_cast<int>(err)));
        Log::log(DEBUG_Updater, "UpdaterStore: Created directory [%s].\n", path.c_str());
    } else if (!S_ISDIR(st.st_mode)) {
        throw std::runtime_error("UpdaterStore: " + path + " exists and is a file");
    } else {
        Log::log(DEBUG_Updater, "UpdaterStore: [%s] already exists.\n", path.c_str());
    }
}

// Matches on the entry's own name: the directory above it may hold the
// searched text too, and must not make every entry match.
bool _find_item(const aDirectoryListData* data, void* ref) {
    // ref is the result_t that findEntry handed to aDirectory_List.
    result_t* result = static_cast<result_t*>(ref);
    Log::log(DEBUG_Updater, "%s([%s], %d, %d) searching for %s\n", "_find_item", data->path,
             static_cast<int>(data->isDirectory), static_cast<int>(data->size), result->name.c_str());
    const char* entry = lastComponent(data->path);
    if (strcmp(entry, ".") == 0 || strcmp(entry, "..") == 0)
        return true;
    // Returning true passes over this entry; the false below ends the search at the first match,
    // which is why a lookup reports the first matching entry in listing order.
    if (strstr(entry, result->name.c_str()) == nullptr)
        return true;
    result->found = true;
    result->foundPath = data->path;
    result->foundIsDirectory = data->isDirectory != 0;
    return false;
}

// result.found stays false when no entry's own name contains name.
result_t findEntry(const std::string& directory, const char* name) {
    result_t result;
    result.name = name ? name : "";
    aDirectory_List(directory.c_str(), _find_item, &result);
    return result;
}

// The device entry of base that FindDevice reports: the exact directory when
// it exists, since that is where AddDevice writes; otherwise the first entry
// whose name holds name.
result_t findDevice(const std::string& base, const char* name) {
    std::string exact = BuildPath(base.c_str(), name ? name : "", nullptr);
    result_t result;
    // When base/00001A2B exists it wins even if base/00001A2B.old comes earlier in the listing;
    // the exact path is only tried for a non-null, non-empty name.
    if (name && *name && aDirectory_Exists(exact.c_str())) {
        result.name = name;
        result.found = true;
        result.foundPath = exact;
        result.foundIsDirectory = true;
    } else {
        result = findEntry(base, name);
    }
    Log::log(DEBUG_Updater, "UpdaterStore: FindDevice %s %s.\n", result.found ? "Found" : "Not Found",
             name ? name : "");
    return result;
}

// Carries the device directory and the caller's output vector into the _find_items callback.
struct itemsRef {
    std::string directory;
    std::vector<UpdaterStoreItem>* items;
};

bool _find_items(const aDirectoryListData* data, void* ref) {
    itemsRef* r = static_cast<itemsRef*>(ref);
    Log::log(DEBUG_Updater, "%s([%s], %d, %d)\n", "_find_items", data->path, static_cast<int>(data->isDirectory),
             static_cast<int>(data->size));
    const char* entry = lastComponent(data->path);
    // The device's run history lives beside its builds but is none of them.
    if (entry[0] == '.' || strcmp(entry, UpdateHistory::FILE_NAME) == 0)
        return true;
    // Each kept entry becomes an item whose path is the device directory and whose name is the
    // entry. ReadOnly means listing never writes a settings file into the builds' directory.
    r->items->emplace_back(r->directory.c_str(), entry, data->isDirectory ? STORE_ITEM_DIRECTORY : STORE_ITEM_FILE,
                           UpdaterStoreItem::Settings::ReadOnly);
    // Always true, so every entry of the directory is visited.
    return true;
}

// "%08X" pads to eight uppercase hex digits, so 0x1A2B gives "00001A2B". Any 32-bit value fits the
// 16-byte buffer with its terminator.
std::string serialName(unsigned int serial) {
    char text[16];
    snprintf(text, sizeof(text), "%08X", serial);
    return text;
}

}  // namespace

UpdaterStoreItem::UpdaterStoreItem() = default;

// Null path or name becomes an empty string, which IsValid then reports as invalid. The settings
// file is path/name/DEFAULT_FILENAME.
UpdaterStoreItem::UpdaterStoreItem(const char* path_, const char* name_, store_item_t kind_, Settings settings)
    : path(path_ ? path_ : ""), name(name_ ? name_ : ""), kind(kind_) {
    std::string file = BuildPath(path.c_str(), name.c_str(), KeyValueStore::DEFAULT_FILENAME, nullptr);
    if (settings == Settings::ReadOnly)
        store.Read(file.c_str());
    else
        store.Load(file.c_str());
}

std::string UpdaterStoreItem::FullPath() const { return BuildPath(path.c_str(), name.c_str(), nullptr); }

// Null data or file returns aErrNotFound before any path is built. The write goes through
// AtomicFile_Write, so a replaced file leaves only the new content.
aErr UpdaterStoreItem::WriteFile(const char* file, const unsigned char* data, unsigned long length) {
    if (!data || !file)
        return aErrNotFound;
    std::string target = BuildPath(path.c_str(), name.c_str(), file, nullptr);
    return AtomicFile_Write(target, data, length);
}

// VerifyFile is checked before construction so a bad file throws with the full target path in the
// message.
BirdFile UpdaterStoreItem::ReadBirdFile(const char* file) {
    std::string target = BuildPath(path.c_str(), name.c_str(), file ? file : "", nullptr);
    if (!BirdFile::VerifyFile(target.c_str()))
        throw std::runtime_error("Invalid bird " + target);
    return BirdFile(target.c_str());
}

// The header test short-circuits, so LoadFromMemory only runs on data whose header passed; the
// loaded BirdFile is thrown away.
bool UpdaterStoreItem::AcceptsBirdFile(const unsigned char* data, size_t length) {
    BirdFile bird;
    return BirdFile::VerifyHeader(data, length) && bird.LoadFromMemory(data, length);
}

// Substring match within the item's own directory, so FileExists("1234") is also true when only
// 1234.bird exists.
bool UpdaterStoreItem::FileExists(const char* file) {
    bool found = findEntry(FullPath(), file).found;
    Log::log(DEBUG_Updater, "UpdaterStore: FindDevice %s %s.\n", found ? "Found" : "Not Found", file ? file : "");
    return found;
}

// A null or empty base throws before the file system is touched.
UpdaterStore::UpdaterStore(const char* base) : m_base(base ? base : "") {
    if (m_base.empty())
        throw std::runtime_error("UpdaterStore: no base directory given");
    _ensure_directory(m_base);
}

UpdaterStoreItem UpdaterStore::AddDevice(unsigned int serial) { return AddDevice(serialName(serial).c_str()); }

UpdaterStoreItem UpdaterStore::AddDevice(const char* name) {
    // The directory is ensured first; the item then uses the default LoadOrCreate, which keeps
    // settings already saved on a repeated call.
    _ensure_directory(BuildPath(m_base.c_str(), name ? name : "", nullptr));
    return UpdaterStoreItem(m_base.c_str(), name, STORE_ITEM_DIRECTORY);
}

bool UpdaterStore::FindDevice(unsigned int serial, UpdaterStoreItem* item, UpdaterStoreItem::Settings settings) {
    return FindDevice(serialName(serial).c_str(), item, settings);
}

bool UpdaterStore::FindDevice(const char* name, UpdaterStoreItem* item, UpdaterStoreItem::Settings settings) {
    result_t found = findDevice(m_base, name);
    if (found.found && item) {
        // Splits at the last separator: base/00001A2B.old gives path base and name 00001A2B.old.
        size_t slash = found.foundPath.rfind(aDIR_PATH_SEP);
        *item = UpdaterStoreItem(found.foundPath.substr(0, slash).c_str(), found.foundPath.substr(slash + 1).c_str(),
                                 found.foundIsDirectory ? STORE_ITEM_DIRECTORY : STORE_ITEM_FILE, settings);
    }
    // item is left untouched when nothing was found or when it is null.
    return found.found;
}

bool UpdaterStore::FindLocalBuilds(unsigned int serial, std::vector<UpdaterStoreItem>& items) {
    // Only the device's path is needed: its settings are not loaded, so a
    // listing creates nothing.
    result_t device = findDevice(m_base, serialName(serial).c_str());
    // A device without a directory is not an error; items is left as it was.
    if (!device.found)
        return true;
    // Entries are appended to items, which is not cleared first.
    itemsRef ref{device.foundPath, &items};
    aDirectory_List(ref.directory.c_str(), _find_items, &ref);
    return true;
}
