#pragma once
#include <string>
#include <vector>

#include "BirdFile.h"
#include "KeyValueStore.h"
#include "aError.h"

typedef enum {
    STORE_ITEM_FILE = 0,
    STORE_ITEM_DIRECTORY = 1,
    STORE_ITEM_NONE = 2,
} store_item_t;

// One entry of the store: a device directory, or a file inside one.
// path is the directory holding the entry, name the entry itself; store holds
// the settings loaded from path/name/.settings.
class UpdaterStoreItem {
public:
    UpdaterStoreItem();
    // How an item gets its settings: loaded and created with their time
    // stamps when missing, or only read when present (viewing and listing
    // must not change the store).
    enum class Settings { LoadOrCreate, ReadOnly };
    // Loads path/name/.settings as settings says.
    UpdaterStoreItem(const char* path, const char* name, store_item_t kind,
                     Settings settings = Settings::LoadOrCreate);

    bool IsValid() const { return !path.empty() && !name.empty(); }
    // path/name.
    std::string FullPath() const;

    // Replaces path/name/file with data atomically. aErrNotFound for null data
    // or a file that cannot be created; aErrIO when writing fails.
    aErr WriteFile(const char* file, const unsigned char* data, unsigned long length);
    // Loads path/name/file; throws std::runtime_error("Invalid bird " + path)
    // for a file without a BIRD header and "Failed to load bird data" when
    // loading fails.
    BirdFile ReadBirdFile(const char* file);
    // True when data would pass ReadBirdFile once stored: the header test,
    // then a load.
    static bool AcceptsBirdFile(const unsigned char* data, size_t length);
    // True when an entry of path/name has file in its name.
    bool FileExists(const char* file);

    std::string path;
    std::string name;
    store_item_t kind = STORE_ITEM_NONE;
    KeyValueStore store;
};

// The directory tree of per-device settings and downloaded builds.
class UpdaterStore {
public:
    // Creates base when missing; throws std::runtime_error when it cannot, or
    // when base is a file.
    explicit UpdaterStore(const char* base);

    const char* BasePath() const { return m_base.c_str(); }

    // base/SERIAL ("%08X"), created with its settings file when missing; may throw.
    UpdaterStoreItem AddDevice(unsigned int serial);
    UpdaterStoreItem AddDevice(const char* name);

    // The directory base/name when it exists, else the first entry of base
    // whose name holds name, in listing order. ReadOnly leaves a missing
    // settings file missing.
    bool FindDevice(unsigned int serial, UpdaterStoreItem* item,
                    UpdaterStoreItem::Settings settings = UpdaterStoreItem::Settings::LoadOrCreate);
    bool FindDevice(const char* name, UpdaterStoreItem* item,
                    UpdaterStoreItem::Settings settings = UpdaterStoreItem::Settings::LoadOrCreate);

    // Appends every entry of the device's directory except dot files and the
    // run history, in listing order, with read-only settings; nothing in the
    // store is written.
    // Always true; a device without a directory adds nothing.
    bool FindLocalBuilds(unsigned int serial, std::vector<UpdaterStoreItem>& items);

private:
    std::string m_base;
};
