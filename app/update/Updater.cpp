/*
 * Keeps an Updater's settings; the display is a reference and must outlive it.
 */
#include "Updater.h"

Updater::Updater(const std::string& server_url_, const std::string& storage_dir_,
                 UpdaterDisplayInterface& display_)
    : server_url(server_url_), storage_dir(storage_dir_), display(display_) {}

Updater::~Updater() = default;
