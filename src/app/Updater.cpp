/*
 * Builds an Updater whose display is its own ErrorWatch tap wrapped around out.
 */
#include "Updater.h"

#include <utility>

Updater::Updater(std::string url, std::string directory, UpdaterDisplayInterface& out)
    : server_url(std::move(url)), store_directory(std::move(directory)), tap(out), display(tap) {}
