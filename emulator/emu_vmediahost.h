#pragma once
// What the host operating system would see when the controller inserts or
// ejects a virtual medium, laid out under the host's (seam) root:
//   "automount": the host mounts the medium by itself: a new folder
//                <root>/media/kelo-vmedia-<slot> (or each of "folders", host
//                paths under the root) and a line for it in the fake mount
//                table ($KAV_FAKE_DIR/mounts, see tests/fakes);
//   "drive":     a new CD-ROM drive: its name joins the "drive name:" line of
//                <root>/proc/sys/dev/cdrom/info and <root>/sys/block/<name>/
//                device/vendor and model are written; with "tree" the
//                medium's files (a bundle image) are laid at the folder the
//                agent mounts the drive at;
//   "" (none):   nothing on the host.
// Eject undoes what the insert did.
#include <string>
#include <vector>

namespace Json {
class Value;
}

namespace keloemu {

struct VirtualMediaHost
{
    std::string effect;                    // "", "automount" or "drive"
    std::string drive = "sr0";             // drive: the device name
    std::string vendor = "Kelo";           // drive: the device's vendor and model
    std::string model = "Virtual DVD-ROM";
    std::vector<std::string> folders;      // automount: host paths; none = the slot's own folder
    std::string fakeDir;                   // "" = $KAV_FAKE_DIR
    // automount: a folder (a path of this machine) whose top-level files the
    // medium holds: copied into the mount folder on insert, removed on eject.
    std::string content;
    // drive: a folder (a path of this machine) whose whole tree, links kept
    // as links, is copied to treeAt (a host path under the root) on insert;
    // treeAt is removed on eject.
    std::string tree;
    std::string treeAt = "/media/norvkavvmediaiso";
    // automount: a folder whose whole tree the medium holds (a baseline
    // image's files): copied into the mount folder on insert, and the mount
    // folder removed with everything in it on eject.
    std::string image;

    // The state document's form: {"effect", "drive", "vendor", "model", "folders", "fakeDir", "content",
    // "tree", "treeAt", "image"}.
    static VirtualMediaHost fromJson(const Json::Value& v);
};

// The folder an automounted medium of the slot appears at, under root.
std::string automountFolder(const std::string& root, const std::string& slotId);

void applyVirtualMediaHost(const VirtualMediaHost& host, const std::string& root, const std::string& slotId,
                           bool insert);

} // namespace keloemu
