// One monitor command line: the command is looked up in the table and its
// arguments are parsed by the row's type string, then its handler runs.
#include <ctype.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "dm/monitor/monitor.h"
#include "dm/monitor/monitor_expr.h"

// Turns a typed line into a call of a table handler. The name selects a row, the row's type string
// drives one parser per argument, and each parser moves a shared text pointer forward and appends
// words to an arg_list. The handler runs only when every argument has parsed, nothing is left on
// the line and the words fit its largest signature. A row's type string must therefore yield
// exactly the words its handler takes. The default dump format and size persist from one command
// to the next.
int default_fmt_format = 'x';
// In bytes. A dump with no letters at first shows 4-byte hex units; after "/xb" the next one
// without letters shows single bytes.
int default_fmt_size = 4;

namespace {

constexpr int max_args = 16;
// Counts words, not typed arguments: one 'l' value takes two and one '/' takes three.
constexpr int max_handler_args = 7;
constexpr int max_count = 0x100000;  // units in one dump

const char *skip_space(const char *p)
{
    // The cast matters because isspace is undefined for negative values, which a plain char above
    // 0x7F can have.
    while (isspace(uint8_t(*p)))
        p++;
    return p;
}

// Whether name is one of the "|"-separated alternatives of list.
bool compare_cmd(const char *name, const char *list)
{
    size_t len = strlen(name);
    for (const char *p = list;;) {
        const char *sep = strchr(p, '|');
        size_t n = sep ? size_t(sep - p) : strlen(p);
        // The lengths must agree as well, so "inf" does not match the alternative "info".
        if (n == len && !memcmp(p, name, len))
            return true;
        if (!sep)
            return false;
        p = sep + 1;
    }
}

int escaped_char(char c)
{
    switch (c) {
    case 'n': return '\n';
    case 'r': return '\r';
    case '\\':
    case '\'':
    case '"': return c;
    // The terminating zero lands here too, so a line that ends in a backslash is an error and
    // get_str does not step past its end.
    default: return -1;
    }
}

// A quoted or unquoted word, at most buf_size - 1 characters kept.
int get_str(char *buf, int buf_size, const char **pp)
{
    const char *p = skip_space(*pp);
    char *q = buf;
    auto put = [&](char c) {
        // Characters beyond the limit are dropped but still consumed, so the rest of a long word
        // does not turn into the next argument.
        if (q - buf < buf_size - 1)
            *q++ = c;
    };
    if (*p == '\0') {
        *q = '\0';
        *pp = p;
        return -1;
    }
    if (*p == '"') {
        p++;
        while (*p != '\0' && *p != '"') {
            if (*p == '\\') {
                p++;
                int c = escaped_char(*p);
                if (c < 0) {
                    printf("unsupported escape code: '\\%c'\n", *p);
                    return -1;
                }
                put(char(c));
                p++;
            } else {
                put(*p++);
            }
        }
        if (*p != '"') {
            printf("unterminated string\n");
            return -1;
        }
        p++;
    } else {
        while (*p != '\0' && !isspace(uint8_t(*p)))
            put(*p++);
    }
    *q = '\0';
    *pp = p;
    return 0;
}

// Unit size in bytes, or 0 for a character that is no size letter, which get_format relies on to
// reject it.
int format_size(int c)
{
    switch (c) {
    case 'b': return 1;
    case 'h': return 2;
    case 'w': return 4;
    case 'g':
    case 'L': return 8;
    default: return 0;
    }
}

// "/" [count] [format and size letters]; false after the message.
bool get_format(const char **pp, int *count, int *format, int *size)
{
    const char *p = skip_space(*pp);
    *count = 1;
    *format = -1;
    *size = -1;
    if (*p == '/') {
        p++;
        if (isdigit(uint8_t(*p))) {
            long n = 0;
            while (isdigit(uint8_t(*p))) {
                // Once n exceeds the limit it stops growing, so a long run of digits cannot
                // overflow it; the remaining digits are only skipped.
                if (n <= max_count)
                    n = n * 10 + (*p - '0');
                p++;
            }
            if (n > max_count) {
                term_printf("count too large (at most %d)\n", max_count);
                return false;
            }
            *count = int(n);
        }
        while (*p != '\0' && !isspace(uint8_t(*p))) {
            // strchr would also find the terminating zero, but the loop condition has already
            // excluded it. Where letters repeat, the last one counts: "/10xb" gives count 10,
            // format 'x', size 1.
            if (strchr("oduxic", *p)) {
                *format = *p;
            } else if (format_size(*p)) {
                *size = format_size(*p);
            } else {
                term_printf("invalid char in format: '%c'\n", *p);
                return false;
            }
            p++;
        }
    }
    if (*format < 0)
        *format = default_fmt_format;
    if (*size < 0 && *format != 'i')
        *size = default_fmt_size;
    // Format 'i' leaves the defaults alone, and its size stays -1 unless a letter gave one, so a
    // later plain dump keeps its earlier format.
    if (*format != 'i') {
        default_fmt_size = *size;
        default_fmt_format = *format;
    }
    *pp = p;
    return true;
}

typedef void handler0(void);
typedef void handler1(void *);
typedef void handler2(void *, void *);
typedef void handler3(void *, void *, void *);
typedef void handler4(void *, void *, void *, void *);
typedef void handler5(void *, void *, void *, void *, void *);
typedef void handler6(void *, void *, void *, void *, void *, void *);
typedef void handler7(void *, void *, void *, void *, void *, void *, void *);

// Handlers take their arguments as words, each an int, a string or one
// half of a 64-bit value.
void call_handler(void *h, void **a, int n)
{
    switch (n) {
    case 0: reinterpret_cast<handler0 *>(h)(); break;
    case 1: reinterpret_cast<handler1 *>(h)(a[0]); break;
    case 2: reinterpret_cast<handler2 *>(h)(a[0], a[1]); break;
    case 3: reinterpret_cast<handler3 *>(h)(a[0], a[1], a[2]); break;
    case 4: reinterpret_cast<handler4 *>(h)(a[0], a[1], a[2], a[3]); break;
    case 5: reinterpret_cast<handler5 *>(h)(a[0], a[1], a[2], a[3], a[4]); break;
    case 6: reinterpret_cast<handler6 *>(h)(a[0], a[1], a[2], a[3], a[4], a[5]); break;
    case 7: reinterpret_cast<handler7 *>(h)(a[0], a[1], a[2], a[3], a[4], a[5], a[6]); break;
    default: term_printf("unsupported number of arguments: %d\n", n); break;
    }
}

void *word(intptr_t v)
{
    return reinterpret_cast<void *>(v);
}

// Collects the words for one handler call and owns the copies of its strings. They are freed when
// the list goes out of scope, after the handler has returned, so a handler that keeps a string
// must copy it.
class arg_list {
public:
    explicit arg_list(const char *cmd) : cmd_(cmd) {}
    ~arg_list()
    {
        for (char *s : strings_)
            free(s);
    }
    arg_list(const arg_list &) = delete;
    arg_list &operator=(const arg_list &) = delete;

    bool add(void *v)
    {
        if (n_ >= max_args) {
            term_printf("%s: too many arguments\n", cmd_);
            return false;
        }
        args_[n_++] = v;
        return true;
    }
    bool add_string(const char *s)
    {
        char *copy = s ? strdup(s) : nullptr;
        if (copy)
            strings_[nstrings_++] = copy;
        return add(copy);
    }
    void **args() { return args_; }
    int count() const { return n_; }

private:
    const char *cmd_;
    void *args_[max_args] = {};
    char *strings_[max_args] = {};
    int n_ = 0;
    int nstrings_ = 0;
};

// Each result is a printf format with exactly one %s, which parse_string fills with the command
// name.
const char *string_expected(int type)
{
    switch (type) {
    case 'F': return "%s: filename expected\n";
    case 'B': return "%s: block device name expected\n";
    default: return "%s: string expected\n";
    }
}

bool parse_string(arg_list &args, const char *cmd, int type, bool optional, const char **pp)
{
    // An omitted optional string still adds a null word, so the handler's later arguments keep
    // their positions.
    if (optional && *skip_space(*pp) == '\0')
        return args.add(nullptr);
    char buf[1024];
    if (get_str(buf, sizeof(buf), pp) < 0) {
        term_printf(string_expected(type), cmd);
        return false;
    }
    return args.add_string(buf);
}

// The length of the word at p: up to white space outside parentheses and
// character constants.
size_t word_length(const char *p)
{
    size_t n = 0;
    for (int depth = 0; p[n] && (depth > 0 || !isspace(uint8_t(p[n]))); n++) {
        // "(1 + 2) 5" gives length 7, as the spaces inside the parentheses do not end the word.
        if (p[n] == '(')
            depth++;
        else if (p[n] == ')')
            depth--;
        else if (p[n] == '\'' && p[n + 1] && p[n + 2] == '\'')
            n += 2;
    }
    return n;
}

// A number that other arguments follow ends with its word, so that
// "memsave 0 100 /tmp/dump" does not divide 100 by a path; the last
// argument may be a whole expression with spaces ("print 1 + 2").
bool get_argument_expr(int64_t *val, const char **pp, bool more)
{
    if (!more)
        return get_expr(val, pp) == 0;
    char word[256];
    size_t n = word_length(*pp);
    if (n >= sizeof(word))
        n = sizeof(word) - 1;
    memcpy(word, *pp, n);
    word[n] = '\0';
    const char *q = word;
    // The caller's pointer then moves by what get_expr consumed of the copy, not by the whole
    // word, so any remainder is left to the next parser.
    if (get_expr(val, &q) < 0)
        return false;
    *pp += q - word;
    return true;
}

// With a mark, a word 0 or 1 for "value given" comes before the value. '?' takes a value if
// anything is left on the line, '.' only if a dot introduces it. An omitted value is passed as -1,
// so the handler should test the flag word.
bool parse_number(arg_list &args, int type, int mark, bool more, const char **pp)
{
    const char *p = skip_space(*pp);
    bool present = true;
    if (mark == '?') {
        present = *p != '\0';
    } else if (mark == '.') {
        present = *p == '.';
        if (present)
            p++;
    }
    int64_t val = -1;
    if (present && !get_argument_expr(&val, &p, more))
        return false;
    if (mark == '?' || mark == '.') {
        if (!args.add(word(present)))
            return false;
    }
    *pp = p;
    if (type == 'i')
        return args.add(word(intptr_t(int32_t(val))));
    // The high half goes first: 0x123456789 becomes the words 0x1 and 0x23456789.
    return args.add(word(intptr_t(uint32_t(uint64_t(val) >> 32)))) &&
           args.add(word(intptr_t(uint32_t(val))));
}

bool parse_format(arg_list &args, const char **pp)
{
    int count, format, size;
    if (!get_format(pp, &count, &format, &size))
        return false;
    return args.add(word(count)) && args.add(word(format)) && args.add(word(size));
}

// An option that is absent still adds a word, 0, and consumes nothing but white space.
bool parse_flag(arg_list &args, const char *cmd, int letter, const char **pp)
{
    const char *p = skip_space(*pp);
    int given = 0;
    if (*p == '-') {
        p++;
        if (*p != letter) {
            term_printf("%s: unsupported option -%c\n", cmd, *p);
            return false;
        }
        p++;
        given = 1;
    }
    *pp = p;
    return args.add(word(given));
}

// Walks the type string: a type letter, then perhaps a '?' or '.' mark, while '-' is followed by
// its option letter. As an example, "/l" yields five words: count, format, size, high half, low
// half.
bool parse_args(arg_list &args, const term_cmd_t *cmd, const char *name, const char **pp)
{
    for (const char *t = cmd->args_type; *t;) {
        int type = *t++;
        int mark = (*t == '?' || *t == '.') ? *t++ : 0;
        bool ok;
        switch (type) {
        case 's':
        case 'F':
        case 'B':
            ok = parse_string(args, name, type, mark == '?', pp);
            break;
        case '/':
            ok = parse_format(args, pp);
            break;
        case 'i':
        case 'l':
            // The mark has been consumed by now, so *t is zero exactly when this is the last
            // argument, the one allowed to contain spaces.
            ok = parse_number(args, type, mark, *t != '\0', pp);
            break;
        case '-':
            ok = *t ? parse_flag(args, name, *t++, pp) : false;
            break;
        default:
            term_printf("%s: unknown type '%c'\n", name, type);
            ok = false;
            break;
        }
        if (!ok)
            return false;
    }
    return true;
}

}  // namespace

void monitor_handle_command(const char *cmdline)
{
    const char *p = skip_space(cmdline);
    if (*p == '\0')
        return;
    char name[256];
    size_t len = 0;
    // A '/' also ends the name and stays in the text, so in "x/10b" the name is "x" and "/10b" is
    // left for parse_format.
    while (*p != '\0' && *p != '/' && !isspace(uint8_t(*p))) {
        if (len < sizeof(name) - 1)
            name[len++] = *p;
        p++;
    }
    name[len] = '\0';

    const term_cmd_t *cmd = term_cmds;
    // The table ends with a row whose name is null, and the first matching row wins.
    while (cmd->name && !compare_cmd(name, cmd->name))
        cmd++;
    if (!cmd->name) {
        term_printf("unknown command: '%s'\n", name);
        return;
    }

    arg_list args(name);
    if (!parse_args(args, cmd, name, &p))
        return;
    // Checked before the call, so a line with surplus text does not run the handler at all.
    if (*skip_space(p) != '\0') {
        term_printf("%s: extraneous characters at the end of line\n", name);
        return;
    }
    if (args.count() > max_handler_args) {
        term_printf("unsupported number of arguments: %d\n", args.count());
        return;
    }
    call_handler(cmd->handler, args.args(), args.count());
}
