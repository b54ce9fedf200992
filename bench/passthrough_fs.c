// A pass-through FUSE file system for bench/receipt_trials.sh: every operation on the
// mount goes to the same path under a backing folder. A program that writes into the
// backing folder directly changes the files the mount shows without the kernel's view of
// the mount seeing that writer, as another machine does on a network folder.
//
//   passthrough_fs BACKING MOUNTPOINT [fuse options]   (e.g. -f -o attr_timeout=1)
//
// Built by the trials script with `cc $(pkg-config --cflags --libs fuse3)`.
#define FUSE_USE_VERSION 35
#define _GNU_SOURCE

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

// This is the backing folder's descriptor, opened in main. Every path operation resolves relative
// to it through the *at calls, so "/a/b", passed through rel as "a/b", lands under BACKING.
static int backing_fd = -1;

// Paths arrive as "/name"; the backing folder's descriptor is their root.
static const char* rel(const char* path) { return path[1] == '\0' ? "." : path + 1; }

static int pt_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
    // With an open file, its descriptor is asked; otherwise the path is used, and a symbolic link
    // reports itself rather than its target.
    int r = fi ? fstat((int)fi->fh, st) : fstatat(backing_fd, rel(path), st, AT_SYMLINK_NOFOLLOW);
    return r == 0 ? 0 : -errno;
}

static int pt_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t offset, struct fuse_file_info* fi,
                      enum fuse_readdir_flags flags) {
    (void)offset;
    (void)fi;
    (void)flags;
    // The directory is opened fresh for each listing.
    int fd = openat(backing_fd, rel(path), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return -errno;
    DIR* dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return -errno;
    }
    struct dirent* entry;
    while ((entry = readdir(dir)) != NULL) {
        // Only the inode and the file type are filled, and the rest stays zero. Shifting d_type
        // left by 12 puts it in st_mode's type bits, so DT_DIR becomes S_IFDIR.
        struct stat st = {.st_ino = entry->d_ino, .st_mode = (mode_t)entry->d_type << 12};
        // Passing offset 0 to fill gives the whole listing in one call. A nonzero return means the
        // buffer is full, and the loop stops.
        if (fill(buf, entry->d_name, &st, 0, 0)) break;
    }
    // closedir also closes fd, which fdopendir took over.
    closedir(dir);
    return 0;
}

static int pt_open(const char* path, struct fuse_file_info* fi) {
    // O_NOFOLLOW is taken out of the caller's flags, so a symbolic link in the backing folder is
    // opened through to its target.
    int fd = openat(backing_fd, rel(path), fi->flags & ~O_NOFOLLOW);
    if (fd < 0) return -errno;
    // The backing descriptor becomes the FUSE file handle. getattr, read, write, truncate,
    // utimens, chmod and fsync use it, and release closes it.
    fi->fh = (uint64_t)fd;
    return 0;
}

static int pt_create(const char* path, mode_t mode, struct fuse_file_info* fi) {
    // The flags pass through unchanged, and mode takes effect when they include O_CREAT.
    int fd = openat(backing_fd, rel(path), fi->flags, mode);
    if (fd < 0) return -errno;
    fi->fh = (uint64_t)fd;
    return 0;
}

static int pt_read(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
    (void)path;
    // pread and pwrite take the offset explicitly, so calls on one handle never rely on a shared
    // file position.
    ssize_t got = pread((int)fi->fh, buf, size, offset);
    // A short read is returned as it is; 0 means end of file.
    return got < 0 ? -errno : (int)got;
}

static int pt_write(const char* path, const char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
    (void)path;
    ssize_t put = pwrite((int)fi->fh, buf, size, offset);
    return put < 0 ? -errno : (int)put;
}

static int pt_truncate(const char* path, off_t size, struct fuse_file_info* fi) {
    // With an open file, its descriptor is cut; otherwise the path is opened write-only just for
    // this call.
    if (fi) return ftruncate((int)fi->fh, size) == 0 ? 0 : -errno;
    int fd = openat(backing_fd, rel(path), O_WRONLY);
    if (fd < 0) return -errno;
    int r = ftruncate(fd, size);
    // errno is saved because close may change it.
    int saved = errno;
    close(fd);
    return r == 0 ? 0 : -saved;
}

static int pt_utimens(const char* path, const struct timespec tv[2], struct fuse_file_info* fi) {
    // tv passes through unchanged, so UTIME_NOW and UTIME_OMIT keep their meaning.
    int r = fi ? futimens((int)fi->fh, tv) : utimensat(backing_fd, rel(path), tv, AT_SYMLINK_NOFOLLOW);
    return r == 0 ? 0 : -errno;
}

static int pt_chmod(const char* path, mode_t mode, struct fuse_file_info* fi) {
    // fchmodat with flags 0 follows a symbolic link and changes its target.
    int r = fi ? fchmod((int)fi->fh, mode) : fchmodat(backing_fd, rel(path), mode, 0);
    return r == 0 ? 0 : -errno;
}

static int pt_unlink(const char* path) { return unlinkat(backing_fd, rel(path), 0) == 0 ? 0 : -errno; }
static int pt_mkdir(const char* path, mode_t mode) { return mkdirat(backing_fd, rel(path), mode) == 0 ? 0 : -errno; }
static int pt_rmdir(const char* path) { return unlinkat(backing_fd, rel(path), AT_REMOVEDIR) == 0 ? 0 : -errno; }

static int pt_rename(const char* from, const char* to, unsigned int flags) {
    // Both paths resolve against the same folder, and flags such as RENAME_NOREPLACE or
    // RENAME_EXCHANGE go straight to renameat2.
    return renameat2(backing_fd, rel(from), backing_fd, rel(to), flags) == 0 ? 0 : -errno;
}

static int pt_statfs(const char* path, struct statvfs* st) {
    (void)path;
    // Every path reports the backing folder's file system.
    return fstatvfs(backing_fd, st) == 0 ? 0 : -errno;
}

static int pt_fsync(const char* path, int datasync, struct fuse_file_info* fi) {
    (void)path;
    // A nonzero datasync uses fdatasync, which may skip metadata that is not needed to read the
    // data back.
    int r = datasync ? fdatasync((int)fi->fh) : fsync((int)fi->fh);
    return r == 0 ? 0 : -errno;
}

static int pt_release(const char* path, struct fuse_file_info* fi) {
    (void)path;
    // A failed close is not reported.
    close((int)fi->fh);
    return 0;
}

static void* pt_init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
    (void)conn;
    // use_ino makes FUSE report the backing files' st_ino numbers instead of numbers of its own.
    cfg->use_ino = 1;
    return NULL;
}

// Operations left out, such as symlink, readlink and link, stay null.
static const struct fuse_operations operations = {
    .init = pt_init,
    .getattr = pt_getattr,
    .readdir = pt_readdir,
    .open = pt_open,
    .create = pt_create,
    .read = pt_read,
    .write = pt_write,
    .truncate = pt_truncate,
    .utimens = pt_utimens,
    .chmod = pt_chmod,
    .unlink = pt_unlink,
    .mkdir = pt_mkdir,
    .rmdir = pt_rmdir,
    .rename = pt_rename,
    .statfs = pt_statfs,
    .fsync = pt_fsync,
    .release = pt_release,
};

int main(int argc, char* argv[]) {
    // The program name, BACKING and MOUNTPOINT are the least that is needed.
    if (argc < 3) {
        fprintf(stderr, "usage: passthrough_fs BACKING MOUNTPOINT [fuse options]\n");
        return 2;
    }
    // BACKING is opened before fuse_main, which may move to the root folder when it goes to the
    // background, so a relative BACKING still resolves against the starting folder.
    backing_fd = open(argv[1], O_RDONLY | O_DIRECTORY);
    if (backing_fd < 0) {
        perror(argv[1]);
        return 1;
    }
    // FUSE's own arguments: the program's name, then everything after BACKING.
    argv[1] = argv[0];
    // For "passthrough_fs back mnt -f", FUSE sees argc 3 and {"passthrough_fs", "mnt", "-f"}.
    return fuse_main(argc - 1, argv + 1, &operations, NULL);
}
