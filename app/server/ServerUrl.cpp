/*
 * Chooses the update server's URL from the built-in address, an operator's value or the
 * environment.
 */
#include "ServerUrl.h"

#include <cstdlib>

std::string UpdateServerUrl(bool https) {
    return https ? UPDATER_DEFAULT_SERVER_URL : "http://" UPDATER_SERVER_HOST UPDATER_SERVER_PATH;
}

std::string ServerUrlFromOption(const std::string& value) {
    if (value.find("://") != std::string::npos) return value;
    if (value.find('/') != std::string::npos) return "https://" + value;
    return "https://" + value + UPDATER_SERVER_PATH;
}

std::string ServerUrlFromEnvironment() {
    const char* value = getenv("UPDATER_SERVER_URL");
    return value && *value ? ServerUrlFromOption(value) : std::string();
}
