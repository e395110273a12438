#ifndef UPDATER_HISTORY_H
#define UPDATER_HISTORY_H

#include <cstdint>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Updater.h"

// The record of every update and recovery attempt on a device: one JSON
// object per line of history.jsonl in the storage directory, appended
// whole, so that several processes may write at once.

// "<storage directory>/history.jsonl".
std::string HistoryPath(const std::string& storage_dir);

// "2027-01-02T14:03:05Z".
std::string HistoryTime(time_t when);

// The line of one attempt: `command` is "update" or "recover".
nlohmann::ordered_json HistoryRecord(const UpdateOutcome& outcome, const std::string& command,
                                     time_t when);

// Appends the record. False, with the error to show in `problem`, when it
// could not be written: the caller reports it, and it is no failure of the
// attempt it records.
bool AppendHistory(const std::string& storage_dir, const nlohmann::ordered_json& record,
                   std::string* problem);

// The records of the file, oldest first; with `serials` only theirs. A
// line that does not parse is skipped and counted in `skipped`.
std::vector<nlohmann::ordered_json> ReadHistory(const std::string& path,
                                                const std::vector<uint32_t>& serials,
                                                size_t* skipped = nullptr);

// The table --history shows: a heading, then one row per record.
std::vector<std::string> HistoryLines(const std::vector<nlohmann::ordered_json>& records);

#endif
