#ifndef UPDATER_KEYVALUESTORE_H
#define UPDATER_KEYVALUESTORE_H

#include <cstdint>
#include <map>
#include <string>

// An ordered key -> text map kept in a settings file of "key=value" lines.
// Typed getters and setters convert on the way in and out; the file
// records when it was created and last changed.
class KeyValueStore {
   public:
    static constexpr const char* DEFAULT_FILENAME = ".settings";
    static constexpr const char* KEY_CREATED_TIME = "CREATED_TIME";
    static constexpr const char* KEY_UPDATED_TIME = "UPDATED_TIME";
    // Longest line read, newline included, is kLineBuffer - 1 characters.
    static constexpr size_t kLineBuffer = 2048;

    explicit KeyValueStore(const char* path = nullptr);
    KeyValueStore(const KeyValueStore&) = default;
    KeyValueStore& operator=(const KeyValueStore&) = default;

    // The stored value, or null when the key is absent; never adds a key.
    const char* operator[](const char* key) const;

    // These add an empty entry for a missing key (written by the next
    // Save) without marking the store changed.
    int32_t GetInt(const char* key, int32_t def);
    uint32_t GetHex(const char* key, uint32_t def);
    bool GetBOOL(const char* key, bool def);
    double GetDouble(const char* key, double def);
    // Adds nothing.
    const char* GetString(const char* key, const char* def) const;

    bool Add(const char* key, int32_t value);
    bool Add(const char* key, double value);
    bool AddHex(const char* key, uint32_t value);
    bool Add(const char* key, const char* value);
    bool Add(const char* key, const std::string& value);
    bool Add(const KeyValueStore& other);
    bool Clear();

    // A link in place of the file is not followed: it reads as no file.
    void Load(const char* path);
    // False when the file could not be written; Failure() says why.
    bool Save(const char* path = nullptr);
    // "Cannot write <path>: <reason>" of the last Save that failed.
    const std::string& Failure() const { return failure; }

    // Local time in the 24-character ctime form without the newline.
    static std::string TimeText(time_t when);

    const std::string& Path() const { return path; }
    const std::map<std::string, std::string>& Entries() const { return entries; }
    bool Changed() const { return changed; }

   private:
    bool set(const char* key, const std::string& text);
    // The value of key, adding an empty entry when it is missing; null when
    // the value is empty.
    const char* typedValue(const char* key);
    void parseLine(const char* line, size_t length);

    std::string path;
    std::map<std::string, std::string> entries;  // std::string compares bytes as unsigned
    bool changed = false;
    std::string failure;
};

#endif
