/*
 * Holds settings as text in a sorted map, fills it from "key=value" lines and writes the whole map
 * back on Save. The setters for a single value meet in set(), which raises `changed` when a value
 * differs; Save uses that flag to decide whether to stamp the update time and lowers it once the
 * file is in place. The numeric and boolean getters go through typedValue, which may add an empty
 * entry, while GetString and operator[] leave the map alone. Load merges into the entries already
 * held. Lines that are not entries, comments included, are not kept and so vanish at the next
 * Save.
 */
#include "KeyValueStore.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Log.h"
#include "TemporaryFile.h"
#include "aFile.h"
#include "path.h"

namespace {

// The cast keeps isspace defined for bytes above 0x7F. Newline and carriage return count as blank,
// so parseLine trims line ends with it as well.
bool isBlank(char c) {
    return isspace(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

KeyValueStore::KeyValueStore(const char* file) {
    if (file) Load(file);
}

std::string KeyValueStore::TimeText(time_t when) {
    struct tm local;
    char text[64];
    // The _r forms write to the local buffers instead of static storage shared between threads. A
    // time that cannot be converted gives an empty string.
    if (!localtime_r(&when, &local) || !asctime_r(&local, text)) return std::string();
    std::string s(text);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

const char* KeyValueStore::operator[](const char* key) const {
    if (!key) return nullptr;
    const auto it = entries.find(key);
    // The pointer leads into the map's own string: it holds only until that entry is changed or
    // removed.
    return it == entries.end() ? nullptr : it->second.c_str();
}

const char* KeyValueStore::typedValue(const char* key) {
    if (!key) return nullptr;
    const std::string& value = entries[key];  // adds an empty entry; `changed` stays as it is
    // Missing and empty look the same to the typed getters, so both yield the caller's default.
    return value.empty() ? nullptr : value.c_str();
}

int32_t KeyValueStore::GetInt(const char* key, int32_t def) {
    const char* v = typedValue(key);
    // The default covers only a missing or empty value; text that does not start with a number
    // reads as 0.
    return v ? atoi(v) : def;
}

uint32_t KeyValueStore::GetHex(const char* key, uint32_t def) {
    const char* v = typedValue(key);
    // Base 16 accepts an optional "0x", the prefix AddHex writes.
    return v ? static_cast<uint32_t>(strtol(v, nullptr, 16)) : def;
}

bool KeyValueStore::GetBOOL(const char* key, bool def) {
    const char* v = typedValue(key);
    return v ? atoi(v) != 0 : def;
}

double KeyValueStore::GetDouble(const char* key, double def) {
    const char* v = typedValue(key);
    return v ? atof(v) : def;
}

const char* KeyValueStore::GetString(const char* key, const char* def) const {
    const char* v = (*this)[key];
    if (v) return v;
    return def ? def : "";
}

bool KeyValueStore::set(const char* key, const std::string& text) {
    if (!key) return false;
    const auto it = entries.find(key);
    // Setting a missing key to empty text is not a change, in line with typedValue, which adds
    // such entries silently.
    const bool differs = it == entries.end() ? !text.empty() : it->second != text;
    if (differs) changed = true;
    entries[key] = text;
    return true;
}

bool KeyValueStore::Add(const char* key, int32_t value) {
    // The longest value, "-2147483648", takes 11 characters and the terminator.
    char text[16];
    snprintf(text, sizeof(text), "%d", value);
    return set(key, text);
}

bool KeyValueStore::Add(const char* key, double value) {
    // "%f" writes large values out in full: the largest double needs 309 digits, a point and 6
    // decimals, plus a sign, so 512 is enough.
    char text[512];
    snprintf(text, sizeof(text), "%f", value);
    return set(key, text);
}

bool KeyValueStore::AddHex(const char* key, uint32_t value) {
    char text[16];
    snprintf(text, sizeof(text), "0x%08X", value);
    return set(key, text);
}

bool KeyValueStore::Add(const char* key, const char* value) {
    return set(key, value ? value : "");
}

bool KeyValueStore::Add(const char* key, const std::string& value) {
    return set(key, value);
}

bool KeyValueStore::Add(const KeyValueStore& other) {
    // Adding a store to itself copies nothing but raises the flag just as adding another store
    // would.
    if (&other == this) {
        if (!entries.empty()) changed = true;
        return true;
    }
    for (const auto& entry : other.entries) entries[entry.first] = entry.second;
    // Set for any non-empty source, without comparing values as set() does.
    if (!other.entries.empty()) changed = true;
    return true;
}

bool KeyValueStore::Clear() {
    entries.clear();
    changed = true;
    return true;
}

void KeyValueStore::parseLine(const char* line, size_t length) {
    // A '#' counts as a comment only in the first column, since blanks are not skipped yet.
    if (length < 3 || line[0] == '#') return;
    const char* end = line + length;
    const char* p = line;
    while (p < end && isBlank(*p)) ++p;
    // The first '=' splits the line, so a value may contain more of them: " a = b=c " gives key
    // "a" and value "b=c".
    const char* eq = static_cast<const char*>(memchr(p, '=', static_cast<size_t>(end - p)));
    if (!eq) return;  // not an entry
    const char* keyEnd = eq;
    while (keyEnd > p && isBlank(keyEnd[-1])) --keyEnd;
    const char* v = eq + 1;
    while (v < end && isBlank(*v)) ++v;
    const char* vEnd = end;
    while (vEnd > v && isBlank(vEnd[-1])) --vEnd;
    // Written straight to the map, so loading does not raise `changed`. When a key occurs twice,
    // the later line wins.
    entries[std::string(p, keyEnd)] = std::string(v, vEnd);
}

void KeyValueStore::Load(const char* file) {
    if (!file) return;
    // A link in the store is never followed: it could lead to any file of
    // the machine, whose text the next Save would copy into the store.
    aFile* in = aFile_OpenNoFollow(file, aFileModeRead);
    if (!in) {
        Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file: '%s' (%d)\n",
                 file, errno);
        // A file that cannot be opened is treated as a new store. Add raises `changed`, so the
        // Save that follows stamps the update time beside the creation time.
        Add(KEY_CREATED_TIME, TimeText(time(nullptr)));
        Save(file);
    }
    path = file;
    // Lowered after the Save above, so that a freshly loaded store starts out as unchanged.
    changed = false;
    if (!in) return;

    char line[kLineBuffer];
    // A second buffer, because `line` must survive the read that shows whether more follows: a
    // final line of 2047 characters without a newline reports an overrun first, then aErrEOF, and
    // only then is it parsed.
    char rest[kLineBuffer];
    for (;;) {
        size_t length = 0;
        aErr rc = aFile_ReadLine(in, line, sizeof(line), &length);
        if (rc == aErrOverrun) {
            // Too long for the buffer: drop this line alone and go on with
            // the next, so a later Save keeps every other entry. A final
            // line of exactly the buffer's length without a newline is
            // complete, though.
            size_t more = 0;
            rc = aFile_ReadLine(in, rest, sizeof(rest), &more);
            if (rc == aErrEOF) {
                parseLine(line, length);
                break;
            }
            while (rc == aErrOverrun) rc = aFile_ReadLine(in, rest, sizeof(rest), &more);
            if (rc != aErrNone) break;
            continue;
        }
        if (rc != aErrNone) break;
        parseLine(line, length);
    }
    aFile_Close(&in);
}

bool KeyValueStore::Save(const char* file) {
    if (file) {
        // Remembered, so that a later Save without an argument writes to the same file.
        path = file;
    } else if (path.empty()) {
        path = DEFAULT_FILENAME;
        Log::log(DEBUG_Attributes,
                 "Attibutes: no filename given for attributes, using default:[%s]\n", path.c_str());
    }
    // Done before the text is built, so that the new time is part of what gets written.
    if (changed) entries[KEY_UPDATED_TIME] = TimeText(time(nullptr));

    std::string text;
    for (const auto& entry : entries) {
        text += entry.first;
        text += '=';
        text += entry.second;
        text += '\n';
    }

    // A new file beside the old one, renamed into place (TemporaryFile):
    // a link planted in the directory is never written through.
    TemporaryFile out(path, ".tmp");
    // On failure `changed` keeps its value, so a later Save still stamps the update time.
    if (!out.Write(text.data(), text.size()) || !out.Commit()) {
        failure = out.failure();
        Log::log(DEBUG_Attributes, "Attibutes: %s\n", failure.c_str());
        return false;
    }
    changed = false;
    failure.clear();
    return true;
}
