#ifndef UPDATER_PENDING_H
#define UPDATER_PENDING_H

#include <stdexcept>
#include <string>

// Thrown by an Updater operation that this build does not have yet; main
// reports it and exits with status 1, so no command pretends to succeed.
class OperationUnavailable : public std::runtime_error {
   public:
    explicit OperationUnavailable(const std::string& operation)
        : std::runtime_error(operation + " is not available in this build of the updater") {}
};

#endif
