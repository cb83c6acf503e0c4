/*
 * Lays out or removes, below a given root, the files a host would show for a virtual medium.
 * applyVirtualMediaHost() picks the effect: automount() edits the fake mount table and fills a
 * folder, drive() edits the CD-ROM info file and the /sys/block entry. Both read a text file into
 * lines, change the lines of this medium and write the file back whole. Insert and eject run
 * through the same function, and eject works out again from its arguments what to remove, so both
 * calls need the same settings, root and slot.
 */
#include "emu_vmediahost.h"

#include <json/value.h>

#include <stdlib.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace keloemu {

namespace {

const char* const kCdromInfo = "/proc/sys/dev/cdrom/info";
const char* const kDriveLine = "drive name:";

// Builds the path from "/" down, one folder at a time. The result of mkdir is ignored, so folders
// that exist already are no obstacle.
void makeDirs(const std::string& path)
{
    std::string cur;
    std::stringstream ss(path);
    std::string part;
    while (std::getline(ss, part, '/')) {
        if (part.empty())
            continue;
        cur += "/" + part;
        ::mkdir(cur.c_str(), 0755);
    }
}

// "/a/b" gives "/a"; "/a" and a name without a slash give an empty string, for which makeDirs()
// does nothing.
std::string parentOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// A file that can't be opened gives no lines, so callers treat it like an empty one.
std::vector<std::string> readLines(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

void writeLines(const std::string& path, const std::vector<std::string>& lines)
{
    makeDirs(parentOf(path));
    std::ofstream out(path, std::ios::trunc);
    for (const std::string& l : lines)
        out << l << "\n";
}

void writeFile(const std::string& path, const std::string& text)
{
    makeDirs(parentOf(path));
    std::ofstream(path, std::ios::trunc) << text;
}

// Splits at runs of white space, so doubled or leading tabs give no empty fields.
std::vector<std::string> fields(const std::string& text)
{
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string f;
    while (ss >> f)
        out.push_back(f);
    return out;
}

// The names of the regular files at the top level of a folder.
std::vector<std::string> filesIn(const std::string& folder)
{
    std::vector<std::string> names;
    if (folder.empty())
        return names;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return names;
    while (const dirent* e = ::readdir(dir)) {
        struct stat st;
        const std::string name = e->d_name;
        // stat follows links, so a link to a regular file counts too; "." and ".." drop out as
        // directories.
        if (::stat((folder + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

void automount(const std::string& table, const std::string& folder, const std::string& slotId, bool insert,
               const std::string& content, const std::string& image)
{
    namespace fs = std::filesystem;
    // Slot "1" gives /dev/kelo-vmedia1. Together with the folder this identifies the table line at
    // eject.
    const std::string source = "/dev/kelo-vmedia" + slotId;
    std::vector<std::string> lines = readLines(table);
    if (insert) {
        makeDirs(folder);
        for (const std::string& name : filesIn(content)) {
            std::ifstream in(content + "/" + name, std::ios::binary);
            std::ofstream(folder + "/" + name, std::ios::binary | std::ios::trunc) << in.rdbuf();
        }
        std::error_code ec;
        // The error_code form doesn't throw; if the copy fails, the mount line is still added.
        if (!image.empty())
            fs::copy(image, folder, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
        lines.push_back(source + " on " + folder + " type iso9660 (ro)");
    } else {
        // Only the lines the insert added; a mount that was there before stays.
        std::vector<std::string> kept;
        for (const std::string& l : lines) {
            const std::vector<std::string> f = fields(l);
            // In "/dev/kelo-vmedia1 on /r/media/x type iso9660 (ro)" field 0 is the source and
            // field 2 the folder. The size test comes first because shorter lines have no field 2;
            // they are kept.
            if (f.size() < 3 || f[0] != source || f[2] != folder)
                kept.push_back(l);
        }
        lines.swap(kept);
        // The names are read from the content folder again, so it must still hold the files it
        // held at insert.
        for (const std::string& name : filesIn(content))
            ::unlink((folder + "/" + name).c_str());
        std::error_code ec;
        // With an image the folder goes with everything in it. Without one, the rmdir that follows
        // succeeds only on an empty folder, so other files keep it in place.
        if (!image.empty())
            fs::remove_all(folder, ec);
        ::rmdir(folder.c_str());
    }
    writeLines(table, lines);
}

// Copies the tree below from into to (made); links are made again as links.
void copyTree(const std::string& from, const std::string& to)
{
    makeDirs(to);
    DIR* dir = ::opendir(from.c_str());
    if (!dir)
        return;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        // Following these entries would make the recursion run in circles.
        if (name == "." || name == "..")
            continue;
        const std::string source = from + "/" + name;
        const std::string target = to + "/" + name;
        struct stat st;
        // lstat describes the link itself; stat would describe its target, and links would be
        // copied as files or folders.
        if (::lstat(source.c_str(), &st) != 0)
            continue;
        if (S_ISLNK(st.st_mode)) {
            char link[4096];
            const ssize_t n = ::readlink(source.c_str(), link, sizeof link);
            // readlink adds no terminating zero and cuts long targets silently. A result that
            // fills all 4096 bytes may be cut, so that link is left out.
            if (n > 0 && n < static_cast<ssize_t>(sizeof link))
                ::symlink(std::string(link, static_cast<size_t>(n)).c_str(), target.c_str());
        } else if (S_ISDIR(st.st_mode)) {
            copyTree(source, target);
        } else if (S_ISREG(st.st_mode)) {
            // Sockets, pipes and devices match no branch and are not copied.
            std::ifstream in(source, std::ios::binary);
            std::ofstream(target, std::ios::binary | std::ios::trunc) << in.rdbuf();
        }
    }
    ::closedir(dir);
}

// Removes path and everything below it; links are removed, never followed.
void removeTree(const std::string& path)
{
    struct stat st;
    // A path that isn't there is no error, so an eject without an insert passes.
    if (::lstat(path.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        if (DIR* dir = ::opendir(path.c_str())) {
            // The entries go first, because rmdir refuses a folder that isn't empty.
            while (const dirent* e = ::readdir(dir)) {
                const std::string name = e->d_name;
                if (name != "." && name != "..")
                    removeTree(path + "/" + name);
            }
            ::closedir(dir);
        }
        ::rmdir(path.c_str());
    } else {
        ::unlink(path.c_str());
    }
}

void drive(const VirtualMediaHost& host, const std::string& root, bool insert)
{
    if (!host.tree.empty()) {
        if (insert)
            copyTree(host.tree, root + host.treeAt);
        else
            removeTree(root + host.treeAt);
    }
    const std::string info = root + kCdromInfo;
    std::vector<std::string> lines = readLines(info);
    bool hadLine = false;
    for (std::string& l : lines) {
        if (l.compare(0, strlen(kDriveLine), kDriveLine) != 0)
            continue;
        hadLine = true;
        std::vector<std::string> names = fields(l.substr(strlen(kDriveLine)));
        std::vector<std::string> kept;
        // The drive's own name is dropped on insert as well, so inserting twice lists it once.
        for (const std::string& n : names)
            if (n != host.drive)
                kept.push_back(n);
        if (insert)
            kept.push_back(host.drive);
        // The line is rebuilt with two tabs before the first name: inserting sr0 beside sr1 gives
        // "drive name:", two tabs, sr1, a tab, sr0.
        l = std::string(kDriveLine) + "\t";
        for (const std::string& n : kept)
            l += "\t" + n;
    }
    // Without a "drive name:" line an insert adds a heading and the line; an eject has nothing to
    // take out.
    if (!hadLine && insert) {
        lines.push_back("CD-ROM information, Id: cdrom.c 3.20 2003/12/17");
        lines.push_back("");
        lines.push_back(std::string(kDriveLine) + "\t\t" + host.drive);
    }
    writeLines(info, lines);
    const std::string device = root + "/sys/block/" + host.drive + "/device";
    // Eject goes from the inside out: the two files, then "device", then the drive's folder. Each
    // rmdir needs its folder empty.
    if (insert) {
        writeFile(device + "/vendor", host.vendor + "\n");
        writeFile(device + "/model", host.model + "\n");
    } else {
        ::unlink((device + "/vendor").c_str());
        ::unlink((device + "/model").c_str());
        ::rmdir(device.c_str());
        ::rmdir(parentOf(device).c_str());
    }
}

} // namespace

VirtualMediaHost VirtualMediaHost::fromJson(const Json::Value& v)
{
    VirtualMediaHost h;
    // Anything but an object gives the defaults, whose empty effect does nothing.
    if (!v.isObject())
        return h;
    h.effect = v.get("effect", "").asString();
    h.drive = v.get("drive", h.drive).asString();
    h.vendor = v.get("vendor", h.vendor).asString();
    h.model = v.get("model", h.model).asString();
    for (const Json::Value& f : v["folders"])
        h.folders.push_back(f.asString());
    h.fakeDir = v.get("fakeDir", "").asString();
    h.content = v.get("content", "").asString();
    h.tree = v.get("tree", "").asString();
    h.treeAt = v.get("treeAt", h.treeAt).asString();
    h.image = v.get("image", "").asString();
    return h;
}

std::string automountFolder(const std::string& root, const std::string& slotId)
{
    return root + "/media/kelo-vmedia-" + slotId;
}

void applyVirtualMediaHost(const VirtualMediaHost& host, const std::string& root, const std::string& slotId,
                           bool insert)
{
    if (host.effect == "automount") {
        const char* env = getenv("KAV_FAKE_DIR");
        // The document's folder wins over the environment variable. With neither there is no mount
        // table, and the whole effect is left out, mount folders included.
        const std::string dir = !host.fakeDir.empty() ? host.fakeDir : (env ? env : "");
        if (dir.empty())
            return;
        if (host.folders.empty())
            automount(dir + "/mounts", automountFolder(root, slotId), slotId, insert, host.content, host.image);
        // Each folder gets its own table line with the same source, so eject tells them apart by
        // the folder.
        for (const std::string& folder : host.folders)
            automount(dir + "/mounts", root + folder, slotId, insert, host.content, host.image);
    } else if (host.effect == "drive") {
        drive(host, root, insert);
    }
}

} // namespace keloemu
