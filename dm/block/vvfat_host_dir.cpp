// The host directory of a writable virtual FAT disk, reached only below
// the descriptor of its root: each component is opened on its own without
// following links, so no name the guest wrote and no link on the host
// leads out of it.
#include "dm/block/vvfat_write_back.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace host_dir {

// Resolves paths relative to root_fd and renames, creates, removes or inspects what they name.
// Operations on a path take the parent directory from open_parent, act on the last component
// relative to that descriptor and close it before returning; create_temporary works straight in
// the root. Errors come back as negative errno values, -EINVAL for a component that plain_name
// refuses. It refuses an embedded NUL because c_str() would end there, so the name opened would be
// shorter than the name checked.
bool plain_name(const std::string &name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

namespace {

// The directory holding rel, opened component by component, and rel's
// last component; -errno.
int open_parent(int root_fd, const std::string &rel, std::string *base)
{
    // Works on a duplicate so the loop can close each descriptor it leaves while root_fd stays
    // open for the caller. For "sub/deeper/x" it opens sub, then deeper, and returns deeper with
    // base "x"; for "x" alone it returns the duplicate of the root.
    int fd = dup(root_fd);
    if (fd < 0)
        return -errno;
    size_t start = 0;
    for (size_t slash; (slash = rel.find('/', start)) != std::string::npos; start = slash + 1) {
        const std::string component = rel.substr(start, slash - start);
        if (!plain_name(component)) {
            close(fd);
            return -EINVAL;
        }
        int next = openat(fd, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Saved first, since close may change errno.
        const int error = errno;
        close(fd);
        if (next < 0)
            return -error;
        fd = next;
    }
    *base = rel.substr(start);
    if (!plain_name(*base)) {
        close(fd);
        return -EINVAL;
    }
    return fd;
}

// The object itself must be no link.
int no_link(int dir_fd, const std::string &name)
{
    struct stat st;
    if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0)
        return -errno;
    return S_ISLNK(st.st_mode) ? -ELOOP : 0;
}

// Reads errno itself, so the system call must be its direct argument, with no other call in
// between.
int result(int ret) { return ret < 0 ? -errno : 0; }

}  // namespace

int move(int root_fd, const std::string &from, const std::string &to)
{
    std::string from_base, to_base;
    int from_dir = open_parent(root_fd, from, &from_base);
    if (from_dir < 0)
        return from_dir;
    int to_dir = open_parent(root_fd, to, &to_base);
    if (to_dir < 0) {
        close(from_dir);
        return to_dir;
    }
    int ret = no_link(from_dir, from_base);
    // What is there already is nothing the disk showed: it stays.
    if (ret == 0)
        ret = result(renameat2(from_dir, from_base.c_str(), to_dir, to_base.c_str(), RENAME_NOREPLACE));
    close(from_dir);
    close(to_dir);
    return ret;
}

std::string temporary_name()
{
    static unsigned counter;
    return ".vvfat-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

int make_directory(int root_fd, const std::string &rel)
{
    std::string base;
    int dir = open_parent(root_fd, rel, &base);
    if (dir < 0)
        return dir;
    int ret = result(mkdirat(dir, base.c_str(), 0777));
    close(dir);
    return ret;
}

int remove(int root_fd, const std::string &rel, bool is_dir)
{
    std::string base;
    int dir = open_parent(root_fd, rel, &base);
    if (dir < 0)
        return dir;
    // unlinkat would remove a link itself rather than follow it; this check leaves the link in
    // place and gives -ELOOP.
    int ret = no_link(dir, base);
    if (ret == 0)
        ret = result(unlinkat(dir, base.c_str(), is_dir ? AT_REMOVEDIR : 0));
    close(dir);
    return ret;
}

// Returns an open descriptor the caller must close, with the file's name in *temp. O_EXCL makes an
// existing name fail with EEXIST, which alone leads to another try; other errors return at once.
int create_temporary(int root_fd, std::string *temp)
{
    for (int tries = 0; tries < 100; tries++) {
        *temp = temporary_name();
        int fd = openat(root_fd, temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd < 0 ? -errno : fd;
    }
    return -EEXIST;
}

int holds_others(int root_fd, const std::string &rel, const std::vector<std::string> &names, bool *others)
{
    std::string base;
    int dir = open_parent(root_fd, rel, &base);
    if (dir < 0)
        return dir;
    int fd = openat(dir, base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int error = errno;
    close(dir);
    if (fd < 0)
        return -error;
    // From here the stream owns fd: closedir closes it, and only the failure path closes it by
    // hand.
    DIR *listing = fdopendir(fd);
    if (!listing) {
        close(fd);
        return -EIO;
    }
    *others = false;
    while (const dirent *d = readdir(listing)) {
        const std::string name = d->d_name;
        if (name != "." && name != ".." && std::find(names.begin(), names.end(), name) == names.end())
            *others = true;
    }
    closedir(listing);
    return 0;
}

int mode_of(int root_fd, const std::string &rel, unsigned *mode)
{
    std::string base;
    int dir = open_parent(root_fd, rel, &base);
    if (dir < 0)
        return dir;
    struct stat st;
    // Looks at the object itself, so a link shows up as S_ISLNK below and not as its target's
    // mode.
    int ret = result(fstatat(dir, base.c_str(), &st, AT_SYMLINK_NOFOLLOW));
    close(dir);
    if (ret == 0 && S_ISLNK(st.st_mode))
        ret = -ELOOP;
    *mode = unsigned(st.st_mode & 07777);
    return ret;
}

}  // namespace host_dir
