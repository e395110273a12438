#ifndef UPDATER_SERVER_URL_H
#define UPDATER_SERVER_URL_H

#include <string>

#ifndef UPDATER_SERVER_HOST
#define UPDATER_SERVER_HOST "update.quorvane.example"
#endif
#define UPDATER_SERVER_PATH "/cgi/u"

// The maker's update server over HTTPS: the URL used when nothing else is
// chosen. HTTPS because downloaded firmware is written into devices and
// BIRD files carry no signature, so the transport must authenticate the
// server.
#define UPDATER_DEFAULT_SERVER_URL "https://" UPDATER_SERVER_HOST UPDATER_SERVER_PATH

// The maker's update server over HTTPS (the default) or plain HTTP.
std::string UpdateServerUrl(bool https);

// The server URL an operator gave with -u: a full URL ("scheme://...") as
// given; otherwise "host:port" (or "host") of an update server reached over
// HTTPS on the usual path, or "host:port/path" over HTTPS on that path.
std::string ServerUrlFromOption(const std::string& value);

// The server named for a whole shell session by UPDATER_SERVER_URL (read
// like -u), used when the command line names none; empty when unset.
std::string ServerUrlFromEnvironment();

#endif
