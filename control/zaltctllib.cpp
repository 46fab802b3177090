// One call per driver request, the image file for ZALTLOAD and the version
// information. Only negative results are failures: a request the driver
// performs but fails with its own positive result counts as done here.
#include "control/messages.h"
#include "control/zaltctllib.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

using zaltctllib::warn;
using zaltctllib::Wwarn;

namespace {

// The version hypercall and its two sub-operations.
constexpr uint64_t HYPERVISOR_vyr_version = 17;
constexpr uint64_t VYRVER_version = 0;
constexpr uint64_t VYRVER_extraversion = 1;
constexpr int extraversion_size = 16;

// Requests without records: any non-negative result is success.
int simple_request(HANDLE handle, unsigned long code, const char *name)
{
    int ret = zalt_ioctl(handle, code);
    if (ret < 0) {
        warn("ioctl(%s)", name);
        return ret;
    }
    return 0;
}

int record_request(HANDLE handle, unsigned long code, void *record, size_t size, const char *name)
{
    int ret = zalt_ioctl(handle, code, record, size);
    if (ret < 0)
        warn("ioctl(%s)", name);
    return ret;
}

// One sub-operation of the version hypercall: its result, or negative.
int version_hypercall(HANDLE handle, uint64_t sub_op, uintptr_t arg)
{
    zalt_hypercall_desc call;
    memset(&call, 0, sizeof call);
    call.zhd_op = HYPERVISOR_vyr_version;
    call.zhd_arg[0] = sub_op;
    call.zhd_arg[1] = arg;
    return zalt_ioctl(handle, ZALTHYPERCALL, &call, sizeof call);
}

}  // namespace

int zalt_ioctl(HANDLE handle, unsigned long code, ...)
{
    void *in = nullptr, *out = nullptr;
    size_t in_size = 0, out_size = 0;
    va_list ap;
    va_start(ap, code);
    if (ZALT_CTL_FUNCTION(code) & ZALT_FN_HAS_INPUT) {
        in = va_arg(ap, void *);
        in_size = va_arg(ap, size_t);
    }
    if (ZALT_CTL_FUNCTION(code) & ZALT_FN_HAS_OUTPUT) {
        out = va_arg(ap, void *);
        out_size = va_arg(ap, size_t);
    }
    va_end(ap);

    DWORD count = 0;
    if (!DeviceIoControl(handle, code, in, in_size, out, out_size, &count, nullptr)) {
        Wwarn("DeviceIoControl %lx", code);
        errno = (int)count;
        return -1;
    }
    return (int)count;
}

int zalt_init(HANDLE handle)
{
    return simple_request(handle, ZALTINIT, "ZALTINIT");
}

int zalt_shutdown(HANDLE handle)
{
    return simple_request(handle, ZALTSHUTDOWN, "ZALTSHUTDOWN");
}

int zalt_unload(HANDLE handle)
{
    return simple_request(handle, ZALTUNLOAD, "ZALTUNLOAD");
}

// The run's end (-1 from a completed request) is the call's result, not a
// failure: only a refused request says so.
int zalt_execute(HANDLE handle)
{
    return zalt_ioctl(handle, ZALTEXECUTE);
}

int zalt_load(HANDLE handle, const char *path)
{
    fprintf(stderr, "loading hypervisor binary \"%s\"\n", path);
    // Without blocking: a FIFO with no writer would hold the open for ever.
    int fd = open(path, O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        warn("open %s", path);
        return fd;
    }
    struct stat st;
    int ret = fstat(fd, &st);
    // Only a regular file has the size the image is read by.
    if (ret == 0 && !S_ISREG(st.st_mode)) {
        errno = EINVAL;
        ret = -1;
    }
    if (ret < 0) {
        warn("fstat %s", path);
        close(fd);
        return ret;
    }
    size_t size = (size_t)st.st_size;
    void *buffer = malloc(size);
    if (buffer == nullptr) {
        warn("malloc %d", (int)size);
        close(fd);
        return -1;
    }
    size_t got = 0;
    ssize_t n = 0;
    while (got < size && (n = read(fd, (char *)buffer + got, size - got)) > 0)
        got += (size_t)n;
    if (got < size) {
        warn("read %d from %s, got %d", (int)size, path, n < 0 && got == 0 ? -1 : (int)got);
        ret = -1;
    } else {
        zalt_load_desc desc = {buffer, (uint32_t)size};
        ret = zalt_ioctl(handle, ZALTLOAD, &desc, sizeof desc);
        if (ret < 0)
            warn("ioctl(ZALTLOAD)");
        else
            ret = 0;
    }
    // The driver copied the image before the request returned.
    free(buffer);
    close(fd);
    return ret;
}

int zalt_output_version_info(HANDLE handle, FILE *stream)
{
    zalt_version_desc version;
    memset(&version, 0, sizeof version);
    int ret = record_request(handle, ZALTVERSION, &version, sizeof version, "ZALTVERSION");
    if (ret < 0)
        return ret;
    if (stream != nullptr) {
        const char *tag = version.zvd_driver_version_tag;
        fprintf(stream, "zalt driver version %d.%d%c%.*s\n", (int)version.zvd_driver_version_major,
                (int)version.zvd_driver_version_minor, tag[0] != '\0' ? '-' : '\n',
                (int)sizeof version.zvd_driver_version_tag, tag);
    }

    char extraversion[extraversion_size];
    memset(extraversion, 0, sizeof extraversion);
    if (version_hypercall(handle, VYRVER_extraversion, (uintptr_t)extraversion) < 0) {
        warn("hypercall(HYPERVISOR_vyr_version,VYRVER_extraversion)");
        return -1;
    }
    // Both calls carry the buffer; only the sub-operation differs.
    int number = version_hypercall(handle, VYRVER_version, (uintptr_t)extraversion);
    if (number < 0) {
        warn("hypercall(HYPERVISOR_vyr_version,VYRVER_version)");
        return -1;
    }
    if (stream != nullptr)
        fprintf(stream, "zalt core version %d.%d%.*s\n", number >> 16, number & 0xFFFF,
                extraversion_size, extraversion);
    return 0;
}

int zalt_trigger_keyhandler(HANDLE handle, const char *keys)
{
    return record_request(handle, ZALTKEYHANDLER, (void *)keys, strlen(keys), "ZALTKEYHANDLER");
}

int zalt_hypercall(HANDLE handle, zalt_hypercall_desc *desc)
{
    return record_request(handle, ZALTHYPERCALL, desc, sizeof *desc, "ZALTHYPERCALL");
}

int zalt_hvmop(HANDLE handle, zalt_hvmop_desc *desc)
{
    int ret = zalt_ioctl(handle, ZALTHVMOP, desc, sizeof *desc);
    if (ret < 0) {
        errno = -ret;
        warn("ioctl(ZALTHVMOP,%x) failed: %d", desc->zhd_cmd, errno);
    }
    return ret;
}

int zalt_memop(HANDLE handle, zalt_memop_desc *desc)
{
    return record_request(handle, ZALTMEMOP, desc, sizeof *desc, "ZALTMEMOP");
}

int zalt_domctl(HANDLE handle, zalt_domctl_desc *desc)
{
    return record_request(handle, ZALTDOMCTL, desc, sizeof *desc, "ZALTDOMCTL");
}

int zalt_mmapbatch(HANDLE handle, zalt_mmapbatch_desc *desc)
{
    return record_request(handle, ZALTMMAPBATCH, desc, sizeof *desc, "ZALTMMAPBATCH");
}

int zalt_munmap(HANDLE handle, zalt_munmap_desc *desc)
{
    return record_request(handle, ZALTMUNMAP, desc, sizeof *desc, "ZALTMUNMAP");
}

int zalt_vmappings(HANDLE handle, zalt_vmappings_desc *desc)
{
    return record_request(handle, ZALTVMAPPINGS, desc, sizeof *desc, "ZALTVMAPPINGS");
}
