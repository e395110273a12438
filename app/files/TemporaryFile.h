#ifndef UPDATER_TEMPORARYFILE_H
#define UPDATER_TEMPORARYFILE_H

#include <cstddef>
#include <string>

#include "aFile.h"

// A new file that takes the place of `final_path` once it is whole: made
// beside it as ".<name>.XXXXXXXXXXXX<suffix>" with a middle nobody can
// guess, created exclusively (a name taken by a file or a planted link is
// never opened), and locked until it is renamed into place or removed, so
// a later run can tell a killed run's leftover from one still being
// written. A crash or a full disk leaves the old file or the new one,
// never half of one.
class TemporaryFile {
   public:
    TemporaryFile(const std::string& final_path, const char* suffix);
    // Removes the file unless Commit renamed it.
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    bool ok() const { return file != nullptr; }
    const std::string& path() const { return temp_path; }
    // "Cannot write <path>: <reason>" of the step that failed.
    const std::string& failure() const { return why; }

    bool Write(const void* bytes, size_t count);
    // Flushes the file to the disk and renames it over `final_path`.
    bool Commit();

   private:
    bool fail(const std::string& path, int error);
    void discard();

    std::string final_path;
    std::string temp_path;
    std::string why;
    aFile* file = nullptr;
};

#endif
