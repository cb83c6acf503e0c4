#pragma once
// File and path helpers of the channel library ("/"-separated text).
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

bool FileExists(const char* path);

namespace norvsrv {

// Reads a whole text file into one buffer and hands out its lines in place.
class TextFileReader
{
public:
    TextFileReader() = default;
    ~TextFileReader() { Close(); }
    TextFileReader(const TextFileReader&) = delete;
    TextFileReader& operator=(const TextFileReader&) = delete;

    // False when the file cannot be opened or is larger than 64 MiB.
    bool Load(const char* path);
    // The next line (CR and LF become zeros), or null at the end of the data.
    char* ReadLine();
    // name and value around the first separator, blanks trimmed; false for a
    // blank line or one without the separator.
    static bool Split(const char* line, std::string* name, std::string* value, char separator);
    void Close();

private:
    char* buffer = nullptr;
    char* end = nullptr;
    char* cursor = nullptr;
};

class FileData
{
public:
    // Replaces the data with the file's bytes (at most 64 MiB); two zero bytes
    // follow the data in memory and are not counted.
    bool Load(const char* path);
    // Appends; false when the total would exceed 64 MiB.
    bool LoadAndAppend(const char* path);
    const uint8_t* data() const { return bytes.data(); }
    size_t size() const { return bytes.size() >= 2 ? bytes.size() - 2 : 0; }
    std::string mode = "rb";

private:
    std::vector<uint8_t> bytes;
};

std::vector<std::string> GetFileList(const std::string& pattern);
std::string FindFirstMatchingFile(const std::string& pattern);
std::string GenerateTempFileName();

namespace Path {
bool IsRooted(const std::string& path);
bool IsAbsolute(const std::string& path);
bool Exists(const std::string& path);
bool IsFile(const std::string& path);
bool IsDirectory(const std::string& path);
bool HasExtension(const std::string& path);
void SplitPath(const std::string& path, std::string* directory, std::string* name);
std::string GetDirectoryName(const std::string& path);
std::string GetFileName(const std::string& path);
std::string GetFileNameWithoutExtension(const std::string& path);
std::string GetExtension(const std::string& path);
std::string Combine(size_t count, const char* const* parts);
std::string Combine(const std::vector<std::string>& parts);
std::string GetFullPath(const std::string& path);
std::string Normalize(const std::string& path);
std::string FileInApplicationDirectory(const std::string& name);
std::string ChangeExtension(const std::string& path, const std::string& extension);
} // namespace Path

namespace System {
std::string GetApplicationPath();
std::string GetApplicationDirectory();
} // namespace System

} // namespace norvsrv
