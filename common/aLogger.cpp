/* Logger thread: runs a procedure repeatedly until disabled. */

#include "aLogger.h"

#include <atomic>
#include <mutex>
#include <new>
#include <thread>

#include "aThread.h"

struct aLogger {
    uint32_t value;
    aLoggerProc procedure;
    aFile* file;
    aThread* thread;
    // Written while control is held, but read without it by the worker before each call of the
    // procedure.
    std::atomic<bool> running;
    // Holds the default id, which no running thread has, until a worker stores its own.
    std::atomic<std::thread::id> worker;
    std::mutex control; /* one enabler or disabler at a time */
    uint16_t check;
};

namespace {

bool sValid(const aLogger* logger) {
    return logger && logger->check == aLOGGER_CHECK;
}

void* sLoggerThread(void* argument) {
    aLogger* logger = static_cast<aLogger*>(argument);
    // Stored before the first call of the procedure, so that a Disable or Destroy made inside it
    // is recognised.
    logger->worker.store(std::this_thread::get_id());
    while (logger->running.load()) logger->procedure(logger->file, logger->value);
    return NULL;
}

}  // namespace

aLogger* aLogger_Create(uint32_t value, aLoggerProc procedure, const char* path) {
    if (!procedure || !path) return NULL;
    aLogger* logger = new (std::nothrow) aLogger();
    if (!logger) return NULL;
    logger->file = aFile_Open(path, aFileModeAppend);
    if (!logger->file) {
        delete logger;
        return NULL;
    }
    aFile_SetUnbuffered(logger->file);
    logger->value = value;
    logger->procedure = procedure;
    logger->thread = NULL;
    logger->running = false;
    logger->check = aLOGGER_CHECK;
    return logger;
}

aErr aLogger_Enable(aLogger* logger) {
    if (!sValid(logger)) return aErrParam;
    std::lock_guard<std::mutex> guard(logger->control);
    if (logger->thread) return aErrNone;
    // Set before the thread exists: a worker that saw false on its first test would end without
    // calling the procedure.
    logger->running = true;
    logger->thread = aThread_Create(sLoggerThread, logger);
    if (!logger->thread) {
        logger->running = false;
        return aErrResource;
    }
    return aErrNone;
}

aErr aLogger_Disable(aLogger* logger) {
    if (!sValid(logger)) return aErrParam;
    /* The procedure itself cannot wait for its own thread to end. */
    if (logger->worker.load() == std::this_thread::get_id()) return aErrNone;
    // Taken only after the own-thread test: a disabler in another thread holds this mutex while it
    // waits for the worker, so a procedure blocking here would deadlock with it.
    std::lock_guard<std::mutex> guard(logger->control);
    if (!logger->thread) return aErrNone;
    // The loop tests this between calls only, so the wait below lasts until the procedure returns.
    logger->running = false;
    const aErr err = aThread_Destroy(&logger->thread);
    logger->worker.store(std::thread::id());
    return err == aErrNone ? aErrNone : aErrUnknown;
}

aErr aLogger_Destroy(aLogger** logger) {
    if (!logger || !sValid(*logger)) return aErrParam;
    aLogger* l = *logger;
    // Disable reports success on the worker thread without stopping anything, so without this test
    // the record would be freed while the loop still uses it.
    if (l->worker.load() == std::this_thread::get_id()) return aErrBusy;
    const aErr err = aLogger_Disable(l);
    if (err != aErrNone) return err;
    *logger = NULL;
    aFile_Close(&l->file);
    l->check = 0;
    delete l;
    return aErrNone;
}
