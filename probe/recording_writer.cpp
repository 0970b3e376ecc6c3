#include "recording_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace quorvel::probe {

namespace {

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

// The process that holds the write lock of a watch on the file at `path`; 0 when none does.
pid_t lockHolder(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return 0;
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    const bool asked = fcntl(fd, F_GETLK, &lock) == 0;
    close(fd);
    return asked && lock.l_type != F_UNLCK ? lock.l_pid : 0;
}

std::string runningWatch(pid_t pid) {
    return "the watch of process " + std::to_string(pid) + ", which is still running";
}

// The file that `target` names, from the working directory of now: a symbolic link is followed
// to its file; fails when that is no place for a recording.
Result<std::string> resolvedTarget(const std::string &target) {
    std::string path = target;
    if (path.empty() || path.front() != '/') {
        char here[PATH_MAX];
        if (!getcwd(here, sizeof here)) {
            return {.error = "cannot record onto " + target + ": " + reason()};
        }
        path = std::string(here) + '/' + path;
    }
    struct stat status = {};
    if (lstat(path.c_str(), &status) != 0)
        return {
            .value =
                path}; // a new file, or a folder that is not there, which the partial file finds
    if (S_ISLNK(status.st_mode)) {
        char *followed = realpath(path.c_str(), nullptr);
        if (!followed) {
            return {.error = "cannot record onto " + target +
                             ": a symbolic link to nothing that can be "
                             "written (" +
                             reason() + ")"};
        }
        path = followed;
        std::free(followed);
        if (stat(path.c_str(), &status) != 0)
            return {.value = path};
    }
    if (S_ISDIR(status.st_mode)) {
        return {.error = "cannot record onto " + target + ": it is a folder"};
    }
    if (!S_ISREG(status.st_mode)) {
        return {.error =
                    "cannot record onto " + target +
                    ": it is not a regular file (a device, a FIFO or a socket), which a recording "
                    "would replace"};
    }
    return {.value = path};
}

} // namespace

RecordingWriter::~RecordingWriter() {
    if (fd_ >= 0)
        close(fd_);
}

Result<> RecordingWriter::Open(const std::string &target, const std::vector<std::string> &notOnto) {
    Result<std::string> resolved = resolvedTarget(target);
    if (!resolved.ok())
        return {.error = std::move(resolved.error)};
    target_ = std::move(resolved.value);
    partial_ = target_ + std::string(kPartialSuffix);
    FileIdentity identity;
    if (identityOf(target_, identity)) {
        for (const std::string &path : notOnto) {
            FileIdentity other;
            if (identityOf(path, other) && other == identity) {
                return {.error = "cannot record onto " + target_ +
                                 ": it is the recording being replayed"};
            }
        }
        if (const pid_t holder = lockHolder(target_)) {
            return {.error = "cannot record onto " + target_ + ": " + runningWatch(holder) +
                             ", is writing it"};
        }
    }
    fd_ = open(partial_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd_ < 0) {
        if (errno != EEXIST)
            return {.error = "cannot write the recording " + partial_ + ": " + reason()};
        if (const pid_t holder = lockHolder(partial_))
            return {.error = partial_ + " is being written by " + runningWatch(holder) +
                             ": wait for it to end, or record onto another file"};
        return {.error = partial_ + " is there already: a watch that did not end left it; replay "
                                    "it, rename it or remove it"};
    }
    // Held until the watch ends, so that a second watch onto the same files names this one.
    struct stat status = {};
    if (fstat(fd_, &status) == 0) {
        device_ = status.st_dev;
        inode_ = status.st_ino;
    }
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // A folder whose file system keeps no locks is written all the same, unguarded.
    if (fcntl(fd_, F_SETLK, &lock) != 0 && (errno == EAGAIN || errno == EACCES)) {
        std::string error = "cannot lock the recording " + partial_ + ": " + reason();
        Discard();
        return {.error = std::move(error)};
    }
    return {};
}

Result<> RecordingWriter::CheckNotOpenHere() const {
    FileIdentity identity;
    if (identityOf(target_, identity) && openHere(identity)) {
        return {.error = "cannot record onto " + target_ + ": it is the recording being replayed"};
    }
    return {};
}

Result<> RecordingWriter::intact() const {
    struct stat status = {};
    if (fstat(fd_, &status) != 0 || status.st_nlink == 0) {
        return {.error = "another process removed or replaced it"};
    }
    // A file truncated while it was written has a hole where the lost lines were.
    const off_t hole = lseek(fd_, 0, SEEK_HOLE);
    if (uint64_t(status.st_size) != offset_ || (hole >= 0 && uint64_t(hole) < offset_)) {
        return {.error = "another process changed it: it holds " + std::to_string(status.st_size) +
                         " bytes where the watch wrote " + std::to_string(offset_) +
                         ", and the recording in it is not the watch's"};
    }
    return {};
}

void RecordingWriter::fail(const std::string &why) {
    failure_ = "cannot write the recording " + partial_ + ": " + why;
    if (readableFrom_ > 0) {
        failure_ += "; what was recorded stays there";
        return;
    }
    // Not even the start of a recording: a partial file left would only stop the next watch.
    failure_ += "; nothing was recorded";
    FileIdentity identity;
    if (identityOf(partial_, identity) && identity == FileIdentity{device_, inode_})
        unlink(partial_.c_str());
}

bool RecordingWriter::Write(std::string_view line) {
    if (fd_ < 0 || Failed())
        return false;
    struct stat status = {};
    if (fstat(fd_, &status) != 0 || status.st_nlink == 0 || uint64_t(status.st_size) != offset_) {
        if (const Result<> kept = intact(); !kept.ok()) {
            failure_ = "cannot write the recording " + partial_ + ": " + kept.error;
            return false;
        }
    }
    while (!line.empty()) {
        const ssize_t written = write(fd_, line.data(), line.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0) {
            fail(reason());
            return false;
        }
        offset_ += uint64_t(written);
        line.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

Result<> RecordingWriter::Commit() {
    const Result<> kept = intact();
    FileIdentity identity;
    if (!kept.ok() || !identityOf(partial_, identity) ||
        identity != FileIdentity{device_, inode_}) {
        return {.error = "cannot write the recording " + target_ + ": " +
                         (kept.ok() ? "another process replaced " + partial_
                                    : partial_ + ": " + kept.error)};
    }
    if (const Result<std::string> resolved = resolvedTarget(target_); !resolved.ok())
        return {.error = resolved.error + "; the recording stays in " + partial_};
    // On the disk before it takes the target's place, so that a crash cannot leave an empty
    // target where a recording was; closed only then, so that the lock holds until it has.
    const bool written = fsync(fd_) == 0 && rename(partial_.c_str(), target_.c_str()) == 0;
    std::string error;
    if (!written)
        error =
            "cannot write the recording " + target_ + ": " + reason() + "; it stays in " + partial_;
    const bool closed = close(fd_) == 0;
    fd_ = -1;
    if (written && !closed)
        error = "cannot write the recording " + target_ + ": " + reason();
    return {.error = error};
}

void RecordingWriter::Discard() {
    if (fd_ < 0)
        return;
    FileIdentity identity;
    if (identityOf(partial_, identity) && identity == FileIdentity{device_, inode_})
        unlink(partial_.c_str());
    close(fd_);
    fd_ = -1;
}

} // namespace quorvel::probe
