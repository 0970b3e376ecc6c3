/*
 * Writes a recording into a partial file beside its target and renames it over the target only on
 * Commit, so the target holds either what it held before or a complete recording. Begin must come
 * first: it stores the target and partial paths, refuses a target that is the same file as one in
 * notOnto or one this process has open, and creates the partial file. Write appends through the
 * descriptor until failure_ is set, Commit syncs, closes and renames, Discard closes and unlinks,
 * and the destructor only closes.
 */
#include "recording_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quorvel::recording {

namespace {

// Two paths name one file when both device and inode match, which catches links and different
// spellings of the same path.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity &) const = default;
};

bool identityOf(const std::string &path, FileIdentity &identity) {
    struct stat status = {};
    if (stat(path.c_str(), &status) != 0)
        return false;
    identity = {status.st_dev, status.st_ino};
    return true;
}

// Whether a file descriptor of this process refers to the file.
bool openHere(const FileIdentity &identity) {
    DIR *descriptors = opendir("/proc/self/fd");
    if (!descriptors)
        return false;
    bool found = false;
    // Each entry of /proc/self/fd is named by a descriptor number; the descriptor of this
    // directory listing is skipped, and fstat follows each other descriptor to the file it has
    // open.
    while (const dirent *entry = readdir(descriptors)) {
        struct stat status = {};
        const int fd = std::atoi(entry->d_name);
        if (entry->d_name[0] != '.' && fd != dirfd(descriptors) && fstat(fd, &status) == 0 &&
            FileIdentity{status.st_dev, status.st_ino} == identity) {
            found = true;
            break;
        }
    }
    closedir(descriptors);
    return found;
}

std::string reason() {
    return std::strerror(errno);
}

} // namespace

RecordingWriter::~RecordingWriter() {
    if (fd_ >= 0)
        close(fd_);
}

bool RecordingWriter::Begin(const std::string &target, const std::vector<std::string> &notOnto,
                            std::string &error) {
    target_ = target;
    partial_ = target + std::string(kPartialSuffix);
    FileIdentity identity;
    // A target that stat cannot find cannot be the recording being replayed, so the checks run
    // only when it exists.
    if (identityOf(target, identity)) {
        bool refused = openHere(identity);
        for (const std::string &path : notOnto) {
            FileIdentity other;
            refused = refused || (identityOf(path, other) && other == identity);
        }
        if (refused) {
            error = "cannot record onto " + target + ": it is the recording being replayed";
            return false;
        }
    }
    // O_EXCL makes the open fail with EEXIST when a partial file is already there, so a leftover
    // recording is never truncated.
    fd_ = open(partial_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0) {
        error = errno == EEXIST ? partial_ + " is there already: a watch that did not end left "
                                             "it; replay it, rename it or remove it"
                                : "cannot write the recording " + partial_ + ": " + reason();
        return false;
    }
    return true;
}

bool RecordingWriter::Write(std::string_view line) {
    if (fd_ < 0 || Failed())
        return false;
    while (!line.empty()) {
        const ssize_t written = write(fd_, line.data(), line.size());
        // A write interrupted by a signal is tried again; a short write removes only what was
        // written, and the rest of the line goes on the next turn.
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0) {
            failure_ = "cannot write the recording " + partial_ + ": " + reason() +
                       "; what was recorded stays there";
            return false;
        }
        line.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

bool RecordingWriter::Commit(std::string &error) {
    // On the disk before it takes the target's place, so that a crash cannot leave an empty
    // target where a recording was.
    const bool synced = fsync(fd_) == 0;
    const bool closed = close(fd_) == 0;
    fd_ = -1;
    if (!synced || !closed || rename(partial_.c_str(), target_.c_str()) != 0) {
        error =
            "cannot write the recording " + target_ + ": " + reason() + "; it stays in " + partial_;
        return false;
    }
    return true;
}

void RecordingWriter::Discard() {
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
    unlink(partial_.c_str());
}

} // namespace quorvel::recording
