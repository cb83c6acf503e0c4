#include "norvsrv_file.h"

#include <dirent.h>
#include <fnmatch.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "knal_mem.h"
#include "sysroot.h"

namespace {
const long kMaxFile = 0x4000000; // 64 MiB

bool readWhole(const char* path, const char* mode, std::vector<uint8_t>* out, size_t limit)
{
    if (!path)
        return false;
    FILE* f = fopen(path, mode);
    if (!f)
        return false;
    std::vector<uint8_t> data;
    uint8_t chunk[65536];
    size_t n;
    bool ok = true;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) {
        if (data.size() + n > limit) {
            ok = false;
            break;
        }
        data.insert(data.end(), chunk, chunk + n);
    }
    if (ferror(f))
        ok = false;
    fclose(f);
    if (ok)
        out->swap(data);
    return ok;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string trim(const std::string& s)
{
    size_t a = 0, b = s.size();
    while (a < b && isBlank(s[a]))
        ++a;
    while (b > a && isBlank(s[b - 1]))
        --b;
    return s.substr(a, b - a);
}

std::atomic<long> s_TempCounter{1};
} // namespace

bool FileExists(const char* path)
{
    return path && access(path, F_OK) == 0;
}

namespace norvsrv {

bool TextFileReader::Load(const char* path)
{
    Close();
    std::vector<uint8_t> data;
    if (!readWhole(path, "rb", &data, kMaxFile))
        return false;
    buffer = static_cast<char*>(umalloc(data.size() + 1));
    if (!data.empty())
        memcpy(buffer, data.data(), data.size());
    buffer[data.size()] = 0;
    end = buffer + data.size();
    cursor = buffer;
    return true;
}

char* TextFileReader::ReadLine()
{
    if (!cursor || cursor >= end)
        return nullptr;
    char* line = cursor;
    while (cursor < end) {
        const char c = *cursor;
        if (c == '\r' || c == '\n') {
            *cursor++ = 0;
            if (c == '\n')
                break;
            continue;
        }
        ++cursor;
    }
    return line;
}

bool TextFileReader::Split(const char* line, std::string* name, std::string* value, char separator)
{
    if (!line)
        return false;
    const std::string s(line);
    if (trim(s).empty())
        return false;
    const size_t at = s.find(separator);
    if (at == std::string::npos)
        return false;
    if (name)
        *name = trim(s.substr(0, at));
    if (value)
        *value = trim(s.substr(at + 1));
    return true;
}

void TextFileReader::Close()
{
    ufree(buffer);
    buffer = end = cursor = nullptr;
}

bool FileData::Load(const char* path)
{
    std::vector<uint8_t> data;
    if (!readWhole(path, mode.c_str(), &data, kMaxFile))
        return false;
    data.push_back(0);
    data.push_back(0);
    bytes.swap(data);
    return true;
}

bool FileData::LoadAndAppend(const char* path)
{
    std::vector<uint8_t> data;
    const size_t have = size();
    if (!readWhole(path, mode.c_str(), &data, kMaxFile - have))
        return false;
    bytes.resize(have);
    bytes.insert(bytes.end(), data.begin(), data.end());
    bytes.push_back(0);
    bytes.push_back(0);
    return true;
}

std::vector<std::string> GetFileList(const std::string& pattern)
{
    std::vector<std::string> out;
    std::string dir, name;
    Path::SplitPath(pattern, &dir, &name);
    DIR* d = opendir(dir.empty() ? "." : dir.c_str());
    if (!d)
        return out;
    while (struct dirent* e = readdir(d)) {
        if (fnmatch(name.c_str(), e->d_name, FNM_CASEFOLD) == 0)
            out.push_back(dir + e->d_name);
    }
    closedir(d);
    return out;
}

std::string FindFirstMatchingFile(const std::string& pattern)
{
    const std::vector<std::string> files = GetFileList(pattern);
    return files.empty() ? std::string() : files.front();
}

std::string GenerateTempFileName()
{
    std::string templ = CSysRoot::map("/tmp/norveXXXXXX");
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back(0);
    const int fd = mkstemp(buf.data());
    if (fd >= 0) {
        close(fd);
        return buf.data();
    }
    char name[32];
    snprintf(name, sizeof name, "norve%06ld.tmp", s_TempCounter.fetch_add(1));
    return name;
}

namespace Path {

bool IsRooted(const std::string& path)
{
    return !path.empty() && path[0] == '/';
}

bool IsAbsolute(const std::string& path)
{
    return IsRooted(path);
}

bool Exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool IsFile(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsDirectory(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool HasExtension(const std::string& path)
{
    const size_t at = path.find_last_of(".:/\\");
    return at != std::string::npos && path[at] == '.';
}

void SplitPath(const std::string& path, std::string* directory, std::string* name)
{
    const size_t at = path.rfind('/');
    if (directory)
        *directory = at == std::string::npos ? std::string() : path.substr(0, at + 1);
    if (name)
        *name = at == std::string::npos ? path : path.substr(at + 1);
}

std::string GetDirectoryName(const std::string& path)
{
    std::string d;
    SplitPath(path, &d, nullptr);
    return d;
}

std::string GetFileName(const std::string& path)
{
    std::string n;
    SplitPath(path, nullptr, &n);
    return n;
}

std::string GetFileNameWithoutExtension(const std::string& path)
{
    const std::string n = GetFileName(path);
    const size_t dot = n.rfind('.');
    return dot == std::string::npos ? n : n.substr(0, dot);
}

std::string GetExtension(const std::string& path)
{
    const std::string n = GetFileName(path);
    const size_t dot = n.rfind('.');
    return dot == std::string::npos ? std::string() : n.substr(dot + 1);
}

std::string Combine(size_t count, const char* const* parts)
{
    std::vector<std::string> v;
    for (size_t i = 0; i < count; ++i)
        v.push_back(parts[i] ? parts[i] : "");
    return Combine(v);
}

std::string Combine(const std::vector<std::string>& parts)
{
    size_t start = 0;
    for (size_t i = 0; i < parts.size(); ++i)
        if (IsRooted(parts[i]))
            start = i;
    std::string out;
    for (size_t i = start; i < parts.size(); ++i) {
        const std::string& p = parts[i];
        if (p.empty())
            continue;
        if (!out.empty()) {
            const char last = out.back();
            if (last != '/' && last != ':' && last != '\\')
                out += '/';
        }
        out += p;
    }
    return out;
}

std::string GetFullPath(const std::string& path)
{
    if (IsAbsolute(path))
        return path;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd))
        return path;
    return Combine({cwd, path});
}

std::string Normalize(const std::string& path)
{
    const std::string full = GetFullPath(path);
    std::vector<std::string> segs;
    size_t i = 0;
    while (i <= full.size()) {
        size_t j = full.find('/', i);
        if (j == std::string::npos)
            j = full.size();
        const std::string seg = full.substr(i, j - i);
        if (seg == "..") {
            if (!segs.empty())
                segs.pop_back();
        } else if (!seg.empty() && seg != ".") {
            segs.push_back(seg);
        }
        i = j + 1;
    }
    std::string out;
    for (const std::string& s : segs)
        out += "/" + s;
    if (out.empty())
        out = IsRooted(full) ? "/" : "";
    return out;
}

std::string FileInApplicationDirectory(const std::string& name)
{
    return Combine({System::GetApplicationDirectory(), name});
}

std::string ChangeExtension(const std::string& path, const std::string& extension)
{
    std::string out = path;
    if (HasExtension(out))
        out = out.substr(0, out.rfind('.'));
    if (!extension.empty()) {
        out += '.';
        out += extension[0] == '.' ? extension.substr(1) : extension;
    }
    return out;
}

} // namespace Path

namespace System {
std::string GetApplicationPath()
{
    return std::string();
}
std::string GetApplicationDirectory()
{
    return ".";
}
} // namespace System

} // namespace norvsrv
