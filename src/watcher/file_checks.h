// What a path in the watched folder really is: where it leads once every link
// is followed, and which file it names at a given moment.
//
// The pipeline uses both around an upload. A path whose final target lies
// outside the folder that holds it (a link to ~/.ssh/id_rsa, an extracted
// archive's link to /etc/shadow) is never sent; the test is made on the
// descriptor that the upload then reads, so what is checked is what is sent.
// The identity of the file that was sent tells, once the upload has ended,
// whether the path has since been given another file (a rename over it, a
// rewrite), which is then sent in its new form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace watcher {

// Device, inode, size and modification time of one file.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtime_seconds = 0;
    std::int64_t mtime_nanoseconds = 0;

    bool operator==(const FileIdentity&) const = default;
};

// The identity of the open file `fd`, or of the file that `path` names now
// (links followed); nullopt when it cannot be had.
std::optional<FileIdentity> identity_of(int fd);
std::optional<FileIdentity> identity_of(const std::string& path);

// True when the file open as `fd`, reached through `path`, does not lie
// inside the folder that holds `path` (links and the folder's own path
// resolved), or when where it lies cannot be told.
bool opened_outside_folder(int fd, const std::string& path);

// True when `path` is a link whose final target exists and lies outside the
// folder that holds `path`. A plain file, a link that stays inside and a
// link whose target is missing are false: they are left to the later steps.
bool link_leads_outside(const std::string& path);

}  // namespace watcher
