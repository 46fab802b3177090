/*
 * Saves guest memory pages to a numbered file under a byte quota. setup_crashdump must come first:
 * it sets the quota, lets scan_dumps charge the earlier files to it, opens a new file, and only
 * then registers the exit handler and the two ports. From there each page request appends to the
 * file, while the completion port only sets the flag that tidy_up reads at exit to keep or delete
 * it.
 */
#include "dm/hw/pc/crashdump.h"

#include "dm/cpu_record.h"
#include "dm/cutils.h"
#include "dm/guest_memory.h"
#include "dm/ioport.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int64_t page_bytes = 4096;

// Signed, because scan_dumps can charge more than the quota holds and take it below zero.
int64_t avail_quota;
int crashdump_fd = -1;
char *crashdump_path;
int have_crashdump;

void tidy_up(void)
{
    fprintf(logfile, "Running cleanup.\n");
    if (!have_crashdump && crashdump_path)
        unlink(crashdump_path);
}

void crashdump_signal(void *, uint32_t, uint32_t)
{
    have_crashdump = 1;
}

// Pages are appended in the order the guest names them, with no frame number stored beside them.
void crashdump_page(void *, uint32_t, uint32_t frame)
{
    // A page is written only while a whole page of quota is left.
    if (avail_quota < page_bytes) {
        fprintf(logfile, "out of quota writing crash dump.\n");
        return;
    }
    avail_quota -= page_bytes;
    uint8_t page[page_bytes];
    // Both factors are widened first: frame 0x100000 starts at 4 GiB, which 32 bits cannot hold.
    cpu_physical_memory_read(uint64_t(frame) * uint64_t(page_bytes), page, int(page_bytes));
    size_t done = 0;
    // write may take only part of the page, so the next round resumes at the first unwritten byte.
    while (done < sizeof page) {
        ssize_t n = write(crashdump_fd, page + done, sizeof page - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fprintf(logfile, "failed to write to dump file (%d, %s)\n", errno, strerror(errno));
            return;
        }
        done += size_t(n);
    }
}

// Counts the earlier dumps and charges them to the quota; empty files
// are removed.
int scan_dumps(const char *dump_dir)
{
    DIR *d = opendir(dump_dir);
    if (!d) {
        fprintf(logfile, "cannot open %s: %s\n", dump_dir, strerror(errno));
        exit(1);
    }
    int dumps = 0;
    while (struct dirent *de = readdir(d)) {
        if (!strcmp(de->d_name, ".") || !strcmp(de->d_name, ".."))
            continue;
        char *path = nullptr;
        if (asprintf(&path, "%s/%s", dump_dir, de->d_name) < 0) {
            fprintf(logfile, "cannot allocate memory\n");
            continue;
        }
        struct stat sb;
        if (stat(path, &sb) < 0) {
            fprintf(logfile, "cannot stat %s: %s\n", path, strerror(errno));
        } else if (sb.st_size == 0) {
            unlink(path);
        } else {
            avail_quota -= int64_t(sb.st_size);
            dumps++;
        }
        free(path);
    }
    closedir(d);
    return dumps;
}

}  // namespace

void setup_crashdump(const char *dump_dir, const char *dump_quota)
{
    // Without a quota string the limit is INT64_MAX; "3" gives 3145728 bytes.
    avail_quota = dump_quota ? int64_t(strtoull(dump_quota, nullptr, 0)) * 1024 * 1024
                             : INT64_MAX;
    have_crashdump = 0;
    int dumps = scan_dumps(dump_dir);
    if (avail_quota < 64 * 1024) {
        fprintf(logfile, "out of quota in %s\n", dump_dir);
        exit(1);
    }
    // Counted files can hold at most as many names as there are dumps, and this range has one
    // more. With dumps "2" and "3" the count is 2, so 2 and 3 are refused and 4 is taken.
    for (int i = dumps; i <= 2 * dumps; ++i) {
        char *path = nullptr;
        if (asprintf(&path, "%s/%d", dump_dir, i) < 0) {
            fprintf(logfile, "cannot allocate memory\n");
            exit(1);
        }
        int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd >= 0) {
            crashdump_fd = fd;
            // The path is not freed here, since tidy_up needs it at exit.
            crashdump_path = path;
            atexit(tidy_up);
            register_ioport_write(0xEB, 1, 1, crashdump_signal, nullptr);
            register_ioport_write(0xEC, 1, 4, crashdump_page, nullptr);
            return;
        }
        if (errno != EEXIST) {
            fprintf(logfile, "openning %s: %s\n", path, strerror(errno));
            exit(1);
        }
        free(path);
    }
    fprintf(logfile, "cannot find a place to dump to in %s\n", dump_dir);
    exit(1);
}
