#pragma once

// The maker's update server; every default URL is built from this one host.
#define UPDATER_DEFAULT_SERVER_HOST "updates.quenmark.com"
#define UPDATER_DEFAULT_HTTP_URL "http://" UPDATER_DEFAULT_SERVER_HOST "/cgi/u"
#define UPDATER_DEFAULT_HTTPS_URL "https://" UPDATER_DEFAULT_SERVER_HOST "/cgi/u"
