/*
 * Puts one 32768-byte buffer between callers and a C stream, and keeps the list of state sections.
 * The put functions fill the buffer and gorf_fflush writes it out; the get functions empty it and
 * fill_buffer reads more. A stream goes one way only, as fixed at opening, and the position fields
 * mean different things in each direction. register_savevm appends to the list that saving and
 * loading walk, so sections must be registered before either runs.
 */
#include "dm/savevm.h"

#include "dm/cutils.h"

#include <string.h>

SaveStateEntry *first_se;
// Starts as the current format; a load replaces it with the file's version.
int loadvm_version_id = 2;

namespace {

// 1 for "wb", 0 for "rb", -1 for any other mode.
int stream_mode(const char *mode)
{
    if (!strcmp(mode, "wb"))
        return 1;
    if (!strcmp(mode, "rb"))
        return 0;
    return -1;
}

GORFFile *wrap_stream(FILE *stream, int writable)
{
    if (!stream)
        return nullptr;
    // The buffer position and counts are not set here, so the code relies on gorf_mallocz
    // returning zeroed memory.
    GORFFile *f = static_cast<GORFFile *>(gorf_mallocz(sizeof *f));
    if (!f) {
        fclose(stream);
        return nullptr;
    }
    f->outfile = stream;
    f->is_file = 1;
    f->is_writable = writable;
    return f;
}

}  // namespace

GORFFile *gorf_fopen(const char *filename, const char *mode)
{
    int writable = stream_mode(mode);
    return writable < 0 ? nullptr : wrap_stream(fopen(filename, mode), writable);
}

GORFFile *gorf_fdopen(int fd, const char *mode)
{
    int writable = stream_mode(mode);
    return writable < 0 ? nullptr : wrap_stream(fdopen(fd, mode), writable);
}

GORFFile *gorf_fopen_stream(FILE *stream, int writable)
{
    return wrap_stream(stream, writable);
}

void gorf_fflush(GORFFile *f)
{
    if (!f->is_writable || f->buf_index <= 0)
        return;
    // Seeks each time because gorf_fseek only moves buf_offset, not the C stream. The write's
    // result is not looked at here; the stream's error flag keeps it for gorf_fclose.
    fseek(f->outfile, long(f->buf_offset), SEEK_SET);
    fwrite(f->buf, 1, size_t(f->buf_index), f->outfile);
    f->buf_offset += f->buf_index;
    f->buf_index = 0;
}

namespace {

void fill_buffer(GORFFile *f)
{
    if (f->is_writable)
        return;
    fseek(f->outfile, long(f->buf_offset), SEEK_SET);
    size_t got = fread(f->buf, 1, IO_BUF_SIZE, f->outfile);
    f->buf_size = int(got);
    f->buf_index = 0;
    // When reading, buf_offset is the position after the buffered bytes, not that of buf[0]. At
    // the end got is 0, which leaves the buffer empty and tells callers to stop.
    f->buf_offset += int64_t(got);
}

}  // namespace

int gorf_fclose(GORFFile *f)
{
    gorf_fflush(f);
    bool failed = ferror(f->outfile) != 0;
    // fclose stands first in the condition so that it runs even after an earlier error; its own
    // last flush can fail too.
    failed = fclose(f->outfile) != 0 || failed;
    gorf_free(f);
    return failed ? -1 : 0;
}

int64_t gorf_ftell(GORFFile *f)
{
    // Works both ways: after reading 4 of 58 buffered bytes it gives 58 - 58 + 4 = 4, and when
    // writing buf_size stays 0, so 8 pending bytes at offset 0 give 8.
    return f->buf_offset - f->buf_size + f->buf_index;
}

int64_t gorf_fseek(GORFFile *f, int64_t pos, int whence)
{
    if (whence == 1)
        pos += gorf_ftell(f);
    else if (whence != 0)
        return -1;
    if (f->is_writable) {
        // Pending bytes belong to the old position and must go out before it changes.
        gorf_fflush(f);
        f->buf_offset = pos;
    } else {
        f->buf_offset = pos;
        // Drops the buffer even if pos lies inside it; the next read fills it again from there.
        f->buf_index = 0;
        f->buf_size = 0;
    }
    return pos;
}

void gorf_put_byte(GORFFile *f, int v)
{
    f->buf[f->buf_index++] = uint8_t(v);
    // Flushing as soon as the buffer is full means there is always room for at least one byte on
    // entry, here and in gorf_put_buffer.
    if (f->buf_index >= IO_BUF_SIZE)
        gorf_fflush(f);
}

void gorf_put_be16(GORFFile *f, unsigned int v)
{
    // gorf_put_byte keeps the low 8 bits, so higher bits of v need no masking.
    gorf_put_byte(f, int(v >> 8));
    gorf_put_byte(f, int(v));
}

void gorf_put_be32(GORFFile *f, unsigned int v)
{
    gorf_put_be16(f, v >> 16);
    gorf_put_be16(f, v);
}

void gorf_put_be64(GORFFile *f, uint64_t v)
{
    gorf_put_be32(f, unsigned(v >> 32));
    gorf_put_be32(f, unsigned(v));
}

void gorf_put_buffer(GORFFile *f, const uint8_t *buf, int size)
{
    while (size > 0) {
        // With 100 bytes waiting, a 60000-byte put copies 32668, flushes, then copies the other
        // 27332.
        int chunk = IO_BUF_SIZE - f->buf_index;
        if (chunk > size)
            chunk = size;
        memcpy(f->buf + f->buf_index, buf, size_t(chunk));
        f->buf_index += chunk;
        buf += chunk;
        size -= chunk;
        if (f->buf_index >= IO_BUF_SIZE)
            gorf_fflush(f);
    }
}

int gorf_get_byte(GORFFile *f)
{
    if (f->buf_index >= f->buf_size) {
        fill_buffer(f);
        if (f->buf_index >= f->buf_size)
            return 0;
    }
    return f->buf[f->buf_index++];
}

unsigned int gorf_get_be16(GORFFile *f)
{
    // Two statements fix the order; in one expression the two reads could run either way round.
    unsigned int v = unsigned(gorf_get_byte(f)) << 8;
    return v | unsigned(gorf_get_byte(f));
}

unsigned int gorf_get_be32(GORFFile *f)
{
    unsigned int v = gorf_get_be16(f) << 16;
    return v | gorf_get_be16(f);
}

uint64_t gorf_get_be64(GORFFile *f)
{
    uint64_t v = uint64_t(gorf_get_be32(f)) << 32;
    return v | gorf_get_be32(f);
}

int gorf_get_buffer(GORFFile *f, uint8_t *buf, int size)
{
    int done = 0;
    while (done < size) {
        if (f->buf_index >= f->buf_size) {
            fill_buffer(f);
            if (f->buf_index >= f->buf_size)
                break;
        }
        int chunk = f->buf_size - f->buf_index;
        if (chunk > size - done)
            chunk = size - done;
        memcpy(buf + done, f->buf + f->buf_index, size_t(chunk));
        f->buf_index += chunk;
        done += chunk;
    }
    // Less than size at the end of the file; the rest of buf is left untouched.
    return done;
}

int register_savevm(const char *idstr, int instance_id, int version_id,
                    SaveStateHandler *save_state, LoadStateHandler *load_state, void *opaque)
{
    SaveStateEntry *se = static_cast<SaveStateEntry *>(gorf_mallocz(sizeof *se));
    if (!se)
        return -1;
    // Names are cut to 255 characters, which is what lets save_section store the length in one
    // byte.
    pstrcpy(se->idstr, sizeof se->idstr, idstr);
    se->instance_id = instance_id;
    se->version_id = version_id;
    se->save_state = save_state;
    se->load_state = load_state;
    se->opaque = opaque;
    // Following the links themselves lets an empty list need no special case. Appending keeps the
    // file's sections in registration order.
    SaveStateEntry **link = &first_se;
    while (*link)
        link = &(*link)->next;
    *link = se;
    return 0;
}
