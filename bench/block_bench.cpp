// The raw driver's asynchronous path on a file in the page cache: 64 KB
// sequential reads and writes and random 4 KB reads, each beside the same
// figure measured by dd or fio on the same file in the same run; then qcow2
// writes that allocate clusters and reads of them, beside raw writes that
// grow a new file and reads of it.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench/bench_clock.h"
#include "dm/block/block.h"
#include "dm/block/qcow2.h"
#include "dm/block/test_monitor.h"

namespace {

constexpr int file_mb = 256;
constexpr int depth = 16;  // requests kept in flight
constexpr int write_passes = 3, read_passes = 7;

std::string run(const std::string &command)
{
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// dd's own timing of its copy: "N bytes ... copied, S s, ..." -> MB/s.
double dd_mbps(const std::string &args)
{
    std::string out = run("dd " + args + " 2>&1");
    size_t at = out.find("copied, ");
    if (at == std::string::npos)
        return 0;
    double bytes = strtod(out.c_str() + out.rfind('\n', at) + 1, nullptr);
    double secs = strtod(out.c_str() + at + 8, nullptr);
    return secs > 0 ? bytes / secs / 1e6 : 0;
}

double fio_randread_iops(const std::string &file)
{
    std::string out = run("fio --name=randread --filename=" + file +
                          " --rw=randread --bs=4k --ioengine=psync --runtime=2 --time_based --invalidate=0"
                          " --minimal 2>/dev/null");
    // Terse output: the read IOPS are the eighth field.
    size_t pos = 0;
    for (int field = 1; field < 8 && pos != std::string::npos; field++)
        pos = out.find(';', pos + 1);
    return pos == std::string::npos ? 0 : strtod(out.c_str() + pos + 1, nullptr);
}

struct Stream {
    BlockDriverState *bs;
    bool write;
    int sectors;  // per request
    bool random;
    int64_t total_requests;
    int64_t submitted = 0, completed = 0;
    uint32_t seed = 12345;
    std::vector<std::vector<uint8_t>> buffers;
    int failures = 0;
};

void submit(Stream *s, int slot);

void on_done(void *opaque, int ret)
{
    auto *slot = static_cast<std::pair<Stream *, int> *>(opaque);
    Stream *s = slot->first;
    s->completed++;
    if (ret != 0)
        s->failures++;
    if (s->submitted < s->total_requests)
        submit(s, slot->second);
}

std::vector<std::pair<Stream *, int>> slots;

void submit(Stream *s, int slot)
{
    int64_t max_start = s->bs->total_sectors / s->sectors;
    int64_t index = s->submitted;
    if (s->random) {
        s->seed = s->seed * 1103515245u + 12345u;
        index = s->seed >> 4;
    }
    int64_t sector = (index % max_start) * s->sectors;
    s->submitted++;
    uint8_t *buf = s->buffers[slot].data();
    BlockDriverAIOCB *acb =
        s->write ? bdrv_aio_write(s->bs, sector, buf, s->sectors, on_done, &slots[slot])
                 : bdrv_aio_read(s->bs, sector, buf, s->sectors, on_done, &slots[slot]);
    if (!acb) {
        s->failures++;
        s->completed++;
    }
}

// Requests completed per second.
double run_stream(Stream &s)
{
    s.buffers.assign(depth, std::vector<uint8_t>(s.sectors * 512, 0x5A));
    slots.clear();
    for (int i = 0; i < depth; i++)
        slots.push_back({&s, i});
    double start = now();
    for (int i = 0; i < depth && s.submitted < s.total_requests; i++)
        submit(&s, i);
    while (s.completed < s.total_requests)
        main_loop_wait(1000);
    double secs = now() - start;
    if (s.failures)
        fprintf(stderr, "block_bench: %d requests failed\n", s.failures);
    return s.completed / secs;
}

}  // namespace

int main()
{
    const char *tmp = getenv("TMPDIR");
    std::string dir = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/block_bench.XXXXXX";
    if (!mkdtemp(dir.data())) {
        perror("mkdtemp");
        return 1;
    }
    std::string file = dir + "/disk.img";
    run("dd if=/dev/urandom of=" + file + " bs=1M count=" + std::to_string(file_mb) +
        " 2>/dev/null");
    // Warm the page cache once before anything is measured.
    dd_mbps("if=" + file + " of=/dev/null bs=1M");

    test_event_loop_init();
    bdrv_init();
    BlockDriverState *bs = bdrv_new("");
    if (bdrv_open(bs, file.c_str(), 0) < 0) {
        fprintf(stderr, "block_bench: cannot open %s\n", file.c_str());
        return 1;
    }
    const int64_t seq_requests = (int64_t)file_mb * 1024 / 64;

    double dd_read = dd_mbps("if=" + file + " of=/dev/null bs=64k");
    Stream rd{bs, false, 128, false, seq_requests};
    double raw_read = run_stream(rd) * 65536 / 1e6;

    double dd_write = dd_mbps("if=/dev/zero of=" + file + " bs=64k count=" +
                              std::to_string(seq_requests) + " conv=notrunc");
    Stream wr{bs, true, 128, false, seq_requests};
    double raw_write = run_stream(wr) * 65536 / 1e6;

    double fio_iops = fio_randread_iops(file);
    Stream rnd{bs, false, 8, true, 200000};
    double raw_iops = run_stream(rnd);

    // qcow2 over the same amount of data: writes that allocate every
    // cluster, then reads of what they wrote. Growing a file costs the host
    // its own work (new pages, block reservations), so the writes compare
    // with the raw driver writing a new file of the same size. Each pass
    // writes new files; the last pass's are read.
    std::string afile = dir + "/new.img", qfile = dir + "/disk.qcow2";
    BlockDriverState *as = nullptr, *qs = nullptr;
    std::vector<double> raw_writes, qcow2_writes;
    for (int pass = 0; pass < write_passes; pass++) {
        if (as) {
            bdrv_delete(as);
            bdrv_delete(qs);
        }
        run("rm -f " + afile + "; truncate -s " + std::to_string(file_mb) + "M " + afile);
        as = bdrv_new("");
        qs = bdrv_new("");
        if (bdrv_open(as, afile.c_str(), 0) < 0 ||
            bdrv_create(&bdrv_qcow2, qfile.c_str(), bs->total_sectors, nullptr, 0) < 0 ||
            bdrv_open2(qs, qfile.c_str(), 0, &bdrv_qcow2) < 0) {
            fprintf(stderr, "block_bench: cannot make %s and %s\n", afile.c_str(), qfile.c_str());
            return 1;
        }
        Stream awr{as, true, 128, false, seq_requests};
        raw_writes.push_back(run_stream(awr) * 65536 / 1e6);
        bdrv_flush(as);
        Stream qwr{qs, true, 128, false, seq_requests};
        qcow2_writes.push_back(run_stream(qwr) * 65536 / 1e6);
    }
    double raw_new_write = median(raw_writes);
    double qcow2_write = median(qcow2_writes);
    // Read once the writes are on disk, as the raw file's reads are. A pass
    // over the page cache takes a few tens of milliseconds, so the two take
    // turns and each figure is the median of its passes.
    bdrv_flush(qs);
    std::vector<double> raw_reads, qcow2_reads;
    for (int pass = 0; pass < read_passes; pass++) {
        Stream ard{as, false, 128, false, seq_requests};
        raw_reads.push_back(run_stream(ard) * 65536 / 1e6);
        Stream qrd{qs, false, 128, false, seq_requests};
        qcow2_reads.push_back(run_stream(qrd) * 65536 / 1e6);
    }
    double raw_new_read = median(raw_reads);
    double qcow2_read = median(qcow2_reads);

    bdrv_delete(as);
    bdrv_delete(qs);
    bdrv_delete(bs);
    run("rm -rf " + dir);

    printf("raw_read_MBps: %.0f MB/s\n", raw_read);
    printf("dd_read_MBps: %.0f MB/s\n", dd_read);
    printf("raw_read_ratio: %.2f x\n", dd_read > 0 ? raw_read / dd_read : 0);
    printf("raw_write_MBps: %.0f MB/s\n", raw_write);
    printf("dd_write_MBps: %.0f MB/s\n", dd_write);
    printf("raw_write_ratio: %.2f x\n", dd_write > 0 ? raw_write / dd_write : 0);
    printf("raw_4k_iops: %.0f ops/s\n", raw_iops);
    printf("fio_4k_iops: %.0f ops/s\n", fio_iops);
    printf("raw_4k_ratio: %.2f x\n", fio_iops > 0 ? raw_iops / fio_iops : 0);
    printf("qcow2_write_MBps: %.0f MB/s\n", qcow2_write);
    printf("raw_new_file_write_MBps: %.0f MB/s\n", raw_new_write);
    printf("qcow2_write_ratio: %.2f x\n", raw_new_write > 0 ? qcow2_write / raw_new_write : 0);
    printf("qcow2_read_MBps: %.0f MB/s\n", qcow2_read);
    printf("raw_new_file_read_MBps: %.0f MB/s\n", raw_new_read);
    printf("qcow2_read_ratio: %.2f x\n", raw_new_read > 0 ? qcow2_read / raw_new_read : 0);
    return 0;
}
