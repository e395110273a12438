#include "TemporaryFile.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "path.h"

TemporaryFile::TemporaryFile(const std::string& target, const char* suffix) : final_path(target) {
    char created[aFILE_MAX_PATH + 1];
    file = aFile_CreateTemporary(PathDirectory(final_path).c_str(),
                                 ("." + PathLeaf(final_path) + ".").c_str(), suffix ? suffix : "",
                                 created, sizeof(created));
    if (!file) {
        why = WriteFailure(final_path, errno);
        return;
    }
    temp_path = created;
    // Every byte reaches the file as it is written: it is checked by its
    // path before it is renamed, and a failing write is told at once.
    aFile_SetUnbuffered(file);
}

TemporaryFile::~TemporaryFile() {
    discard();
}

void TemporaryFile::discard() {
    if (!file) return;
    // Removed while still locked: no other run ever sees it unlocked.
    unlink(temp_path.c_str());
    aFile_Close(&file);
}

bool TemporaryFile::fail(const std::string& path, int error) {
    why = WriteFailure(path, error ? error : EIO);
    discard();
    return false;
}

bool TemporaryFile::Write(const void* bytes, size_t count) {
    if (!file) return false;
    if (count == 0) return true;
    size_t written = 0;
    errno = 0;
    if (aFile_Write(file, bytes, count, &written) != aErrNone || written != count)
        return fail(temp_path, errno);
    return true;
}

bool TemporaryFile::Commit() {
    if (!file) return false;
    errno = 0;
    if (aFile_Sync(file) != aErrNone) return fail(temp_path, errno);
    // Renamed while still locked, then closed.
    if (rename(temp_path.c_str(), final_path.c_str()) != 0) return fail(final_path, errno);
    aFile_Close(&file);
    return true;
}
