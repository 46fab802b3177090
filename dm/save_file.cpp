// The save file: "GFVM", a version, the length of what follows and the
// registered sections back to back, all big-endian. Loading checks the
// whole layout before any handler runs, so a truncated or corrupt file
// loads nothing.
#include "dm/cpu_record.h"
#include "dm/block/block.h"
#include "dm/neighbour_services.h"
#include "dm/privsep.h"
#include "dm/run_state.h"
#include "dm/savevm.h"
#include "dm/timers.h"

#include <stdio.h>
#include <string.h>

namespace {

constexpr uint32_t GFVM_MAGIC = 0x4746564d;  // "GFVM"
constexpr uint32_t GFVM_VERSION = 2;
constexpr int64_t SECTION_FIXED_BYTES = 12;  // instance, version, data length

// The length byte allows names of at most 255 bytes, so idstr has room for the longest one and its
// terminator.
struct SectionHeader {
    char idstr[256];
    int instance_id;
    int version_id;
    int64_t data_start;
    int64_t data_len;
};

// The data length is unknown until the handler has run, so a zero goes out first and is
// overwritten afterwards. A section named "timer" with 8 bytes of data takes 1 + 5 + 12 + 8 = 26
// bytes.
void save_section(GORFFile *f, SaveStateEntry *se)
{
    int len = int(strlen(se->idstr));
    gorf_put_byte(f, len);
    gorf_put_buffer(f, reinterpret_cast<const uint8_t *>(se->idstr), len);
    gorf_put_be32(f, unsigned(se->instance_id));
    gorf_put_be32(f, unsigned(se->version_id));
    int64_t len_pos = gorf_ftell(f);
    gorf_put_be32(f, 0);
    se->save_state(f, se->opaque);
    int64_t end = gorf_ftell(f);
    gorf_fseek(f, len_pos, 0);
    // The 4 bytes of the length field itself are not counted.
    gorf_put_be32(f, unsigned(end - len_pos - 4));
    // Without the seek back to the end, the next section would overwrite this one's data.
    gorf_fseek(f, end, 0);
}

void save_file(GORFFile *f)
{
    gorf_put_be32(f, GFVM_MAGIC);
    gorf_put_be32(f, GFVM_VERSION);
    int64_t total_len_pos = gorf_ftell(f);
    gorf_put_be64(f, 0);
    // Sections come out in registration order; entries with no save handler are left out.
    for (SaveStateEntry *se = first_se; se; se = se->next)
        if (se->save_state)
            save_section(f, se);
    int64_t end = gorf_ftell(f);
    gorf_fseek(f, total_len_pos, 0);
    // The total excludes the 16 bytes before the sections: in a 58-byte file the field sits at 8,
    // so 58 - 8 - 8 = 42 is stored.
    gorf_put_be64(f, uint64_t(end - total_len_pos - 8));
    gorf_fseek(f, end, 0);
}

// Asks the C stream, not the buffer, and puts the stream's position back.
int64_t stream_size(GORFFile *f)
{
    long here = ftell(f->outfile);
    fseek(f->outfile, 0, SEEK_END);
    long size = ftell(f->outfile);
    fseek(f->outfile, here, SEEK_SET);
    return size;
}

// Reads one section header at the stream's position; 1 read, 0 at a
// proper end, -1 when the header or its data runs past `limit`.
int read_section_header(GORFFile *f, int64_t limit, int version, SectionHeader *h)
{
    int64_t start = gorf_ftell(f);
    if (start >= limit)
        return 0;
    int len = gorf_get_byte(f);
    // In version 2 a zero length is just an empty name; in older versions it marks the end of the
    // file.
    if (len == 0 && version != 2)
        return 0;
    // Checked before the fixed fields are read, because reads past the end give zeros instead of
    // an error.
    if (start + 1 + len + SECTION_FIXED_BYTES > limit)
        return -1;
    gorf_get_buffer(f, reinterpret_cast<uint8_t *>(h->idstr), len);
    h->idstr[len] = '\0';
    h->instance_id = int(gorf_get_be32(f));
    h->version_id = int(gorf_get_be32(f));
    h->data_len = gorf_get_be32(f);
    h->data_start = gorf_ftell(f);
    // Data may end exactly at the limit. The length is read as unsigned, so data_len cannot be
    // negative.
    return h->data_start + h->data_len > limit ? -1 : 1;
}

// Name and instance must both match, and the first registered match wins. The version is left for
// the load handler to judge.
SaveStateEntry *find_se(const char *idstr, int instance_id)
{
    for (SaveStateEntry *se = first_se; se; se = se->next)
        if (!strcmp(se->idstr, idstr) && se->instance_id == instance_id)
            return se;
    return nullptr;
}

// Walks the sections from `first` up to `limit`, calling the handlers only
// when `load` is set. 0, or -1 for a layout that does not fit the file.
int walk_sections(GORFFile *f, int64_t first, int64_t limit, int version, bool load)
{
    // Each pass seeks to the first section itself, since the checking pass leaves the stream at
    // the end.
    gorf_fseek(f, first, 0);
    SectionHeader h;
    int got;
    while ((got = read_section_header(f, limit, version, &h)) == 1) {
        if (load) {
            // An unknown section or a failing handler only causes a warning; the walk goes on and
            // its result is unaffected.
            SaveStateEntry *se = find_se(h.idstr, h.instance_id);
            if (!se || !se->load_state)
                fprintf(stderr,
                        "gorf: warning: instance 0x%x of device '%s' not present in current VM\n",
                        h.instance_id, h.idstr);
            else if (se->load_state(f, se->opaque, h.version_id) < 0)
                fprintf(stderr,
                        "gorf: warning: error while loading state for instance 0x%x of device "
                        "'%s'\n",
                        h.instance_id, h.idstr);
        }
        // Seeks by the header, not by where the handler stopped, so one that reads too much or too
        // little cannot shift later sections.
        gorf_fseek(f, h.data_start + h.data_len, 0);
    }
    return got;
}

int load_file(GORFFile *f)
{
    int64_t size = stream_size(f);
    if (gorf_get_be32(f) != GFVM_MAGIC)
        return -1;
    uint32_t version = gorf_get_be32(f);
    // The size test matters for a file cut after the magic: its missing version bytes read as
    // zeros and would pass for version 0.
    if (version > GFVM_VERSION || size < 8)
        return -1;
    loadvm_version_id = int(version);
    int64_t limit = size;
    if (version == 2) {
        if (size < 16)
            return -1;
        uint64_t total = gorf_get_be64(f);
        // The total must match exactly; trailing bytes are refused just like missing ones.
        if (total != uint64_t(size - 16))
            return -1;
    }
    int64_t first = gorf_ftell(f);
    // The first pass checks every header without calling a handler; only then does the second pass
    // change device state.
    if (walk_sections(f, first, limit, int(version), false) < 0)
        return -1;
    return walk_sections(f, first, limit, int(version), true);
}

}  // namespace

void do_savevm(const char *name)
{
    FILE *dump = privsep_open_vm_dump();
    gorf_aio_flush();
    int saved_vm_running = vm_running;
    vm_stop(0);
    GORFFile *f = gorf_fopen_stream(dump, 1);
    if (!f) {
        if (dump) {
            fclose(dump);
            privsep_finish_vm_dump(false);
        }
        fprintf(logfile, "Failed to open savevm file '%s'\n", name);
    } else {
        save_file(f);
        // The stream is closed first, so that a failed write, even one that shows up only at
        // closing, reaches privsep_finish_vm_dump as false.
        if (privsep_finish_vm_dump(gorf_fclose(f) == 0) < 0)
            fprintf(logfile, "Failed to write savevm file '%s'\n", name);
    }
    if (saved_vm_running)
        vm_start();
}

void do_loadvm(const char *name)
{
    gorf_aio_flush();
    int saved_vm_running = vm_running;
    vm_stop(0);
    GORFFile *f = gorf_fopen(name, "rb");
    if (!f) {
        fprintf(logfile, "Could not open VM state file\n");
    } else {
        int ret = load_file(f);
        gorf_fclose(f);
        if (ret < 0)
            fprintf(logfile, "Error %d while loading savevm file '%s'\n", ret, name);
    }
    // A machine that was running resumes even when the load failed; one that was stopped stays
    // stopped.
    if (saved_vm_running)
        vm_start();
}

// Writing nothing still leaves a 16-byte section: 1 + 3 for the name and 12 fixed bytes.
void ram_save(GORFFile *, void *) {}

int ram_load(GORFFile *, void *, int)
{
    return 0;
}
