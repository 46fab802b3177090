// The audio settings: option tables read from GORF_ environment variables,
// their listing for -audio-help, and the core's message functions.
#include "dm/audio/audio_int.h"

#include "dm/cutils.h"
#include "dm/neighbour_services.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

// Starting values for playback, then recording: fixed settings on, one voice, greedy, and 16-bit
// stereo at 44100 Hz, little-endian. The option table writes straight into this record, so a value
// here stays in force when its variable is unset or refused.
audio_conf conf = {
    {1, 1, 1, {44100, 2, AUD_FMT_S16, 0}},
    {1, 1, 1, {44100, 2, AUD_FMT_S16, 0}},
    {0},
    0,
    0,
};

// Each of these expands to two initialisers, the min and max of a table entry.
#define FREQ_RANGE 1000, 192000
#define CHANNEL_RANGE 1, 2

// Names lack the GORF_ and prefix part, which option_variable adds. The voice counts and the timer
// period have min equal to max, which switches the range check off, so the code that uses them
// must cope with zero and negative numbers.
audio_option audio_options[] = {
    {"DAC_FIXED_SETTINGS", AUD_OPT_BOOL, &conf.fixed_out.enabled,
     "Use fixed settings for host DAC", nullptr, 0, 0, 0},
    {"DAC_FIXED_FREQ", AUD_OPT_INT, &conf.fixed_out.settings.freq,
     "Frequency for fixed host DAC", nullptr, 0, FREQ_RANGE},
    {"DAC_FIXED_FMT", AUD_OPT_FMT, &conf.fixed_out.settings.fmt, "Format for fixed host DAC",
     nullptr, 0, 0, 0},
    {"DAC_FIXED_CHANNELS", AUD_OPT_INT, &conf.fixed_out.settings.nchannels,
     "Number of channels for fixed DAC (1 - mono, 2 - stereo)", nullptr, 0, CHANNEL_RANGE},
    {"DAC_VOICES", AUD_OPT_INT, &conf.fixed_out.nb_voices, "Number of voices for DAC", nullptr,
     0, 0, 0},
    {"ADC_FIXED_SETTINGS", AUD_OPT_BOOL, &conf.fixed_in.enabled,
     "Use fixed settings for host ADC", nullptr, 0, 0, 0},
    {"ADC_FIXED_FREQ", AUD_OPT_INT, &conf.fixed_in.settings.freq,
     "Frequency for fixed host ADC", nullptr, 0, FREQ_RANGE},
    {"ADC_FIXED_FMT", AUD_OPT_FMT, &conf.fixed_in.settings.fmt, "Format for fixed host ADC",
     nullptr, 0, 0, 0},
    {"ADC_FIXED_CHANNELS", AUD_OPT_INT, &conf.fixed_in.settings.nchannels,
     "Number of channels for fixed ADC (1 - mono, 2 - stereo)", nullptr, 0, CHANNEL_RANGE},
    {"ADC_VOICES", AUD_OPT_INT, &conf.fixed_in.nb_voices, "Number of voices for ADC", nullptr, 0,
     0, 0},
    {"TIMER_PERIOD", AUD_OPT_INT, &conf.period.hz, "Timer period in HZ (0 - use lowest possible)",
     nullptr, 0, 0, 0},
    {"PLIVE", AUD_OPT_BOOL, &conf.plive, "(undocumented)", nullptr, 0, 0, 0},
    {"LOG_TO_MONITOR", AUD_OPT_BOOL, &conf.log_to_monitor,
     "print logging messages to monitor instead of stderr", nullptr, 0, 0, 0},
    {nullptr, AUD_OPT_INT, nullptr, nullptr, nullptr, 0, 0, 0},
};

// Sends the text to the monitor or to stderr as conf.log_to_monitor says. The argument list is
// used up by one of the two branches, so a caller must not read ap again afterwards.
void AUD_vlog(const char *cap, const char *fmt, va_list ap)
{
    if (conf.log_to_monitor) {
        // Monitor text is cut at 4095 characters; the stderr path has no such limit.
        char text[4096];
        vsnprintf(text, sizeof(text), fmt, ap);
        if (cap)
            term_printf("%s: ", cap);
        term_printf("%s", text);
        return;
    }
    // A null cap leaves the prefix out, which lets callers build one line from several calls.
    if (cap)
        fprintf(stderr, "%s: ", cap);
    vfprintf(stderr, fmt, ap);
}

void AUD_log(const char *cap, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    AUD_vlog(cap, fmt, ap);
    va_end(ap);
}

// Reports a broken internal rule when cond is non-zero and returns cond either way. The closing
// "Context:" line introduces whatever the caller logs next.
int audio_bug(const char *funcname, int cond)
{
    // Keeps the long advice to the first report in the process.
    static int shown;
    if (!cond)
        return cond;
    AUD_log(nullptr, "A bug was just triggered in %s\n", funcname);
    if (!shown) {
        shown = 1;
        AUD_log(nullptr, "Save all your work and restart without audio\n");
        AUD_log(nullptr, "Please report this to the developers with the lines above\n");
        AUD_log(nullptr, "I am sorry\n");
    }
    AUD_log(nullptr, "Context:\n");
    return cond;
}

// Zeroed allocation that refuses bad sizes. Returns null after logging the caller's name;
// otherwise the caller owns the block and releases it with gorf_free.
void *audio_calloc(const char *funcname, int nmemb, size_t size)
{
    // The product is taken in 32 bits on purpose, so that the division below exposes a wrap. With
    // 0x40000000 items of 8 bytes it wraps to 0, and 0 / 8 is not 0x40000000.
    size_t len = size_t(uint32_t(nmemb) * uint32_t(size));
    // Testing size for zero first keeps the division from running with a zero divisor.
    if (audio_bug("audio_calloc", nmemb <= 0 || size == 0 || len / size != size_t(nmemb))) {
        AUD_log(nullptr, "%s passed invalid arguments to audio_calloc\n", funcname);
        AUD_log(nullptr, "nmemb=%d size=%zu (len=%zu)\n", nmemb, size, len);
        return nullptr;
    }
    return gorf_mallocz(len);
}

const char *audio_audfmt_to_string(audfmt_e fmt)
{
    // Indexed by the audfmt_e value, so the order must follow that enum.
    static const char *const names[] = {"U8", "S8", "U16", "S16", "U32", "S32"};
    // The unsigned cast turns a negative value into a huge one, so one comparison catches both
    // ends.
    if (unsigned(fmt) <= AUD_FMT_S32)
        return names[fmt];
    AUD_log("audio", "Bogus audfmt %d returning S16\n", fmt);
    return "S16";
}

void audio_print_settings(audsettings_t *as)
{
    // Only this first call carries the "audio" prefix; the later ones pass null to continue the
    // same line.
    AUD_log("audio", "frequency=%d nchannels=%d fmt=", as->freq, as->nchannels);
    switch (as->fmt) {
    case AUD_FMT_S8:
    case AUD_FMT_U8:
    case AUD_FMT_U16:
    case AUD_FMT_S16:
        AUD_log(nullptr, "%s", audio_audfmt_to_string(as->fmt));
        break;
    default:
        AUD_log(nullptr, "invalid(%d)", as->fmt);
        break;
    }
    AUD_log(nullptr, " endianness=");
    AUD_log(nullptr, "%s", as->endianness == 0 ? "little" : as->endianness == 1 ? "big" : "invalid");
    AUD_log(nullptr, "\n");
}

// Looks the key up in the environment and tells through *defaultp whether defval was used. A
// variable set to an empty text still counts as set. The result is not a copy, so it must not be
// freed.
const char *audio_get_conf_str(const char *key, const char *defval, int *defaultp)
{
    const char *val = getenv(key);
    *defaultp = !val;
    return val ? val : defval;
}

namespace {

// "GORF_" + upper-case prefix + "_" + name.
char *option_variable(const char *prefix, const char *name)
{
    // The 7 covers "GORF_" (5), the middle underscore (1) and the closing zero byte (1).
    size_t len = strlen(prefix) + strlen(name) + 7;
    auto *var = static_cast<char *>(audio_calloc("audio_process_options", 1, len));
    if (!var)
        return nullptr;
    snprintf(var, len, "GORF_%s_%s", prefix, name);
    // Upper-cases the whole name, prefix included. The cast matters because toupper is undefined
    // for negative char values.
    for (char *p = var; *p; ++p)
        *p = char(toupper(static_cast<unsigned char>(*p)));
    return var;
}

// Stores the number through opt->valp only when it passes the range check; *def tells the caller
// whether the old value stayed.
int read_int(const char *var, audio_option *opt, int *def)
{
    const char *text = audio_get_conf_str(var, nullptr, def);
    // An unset variable leaves text null, which atoi must not see.
    if (*def)
        return 0;
    // Text that isn't a number becomes 0. For "many" in DAC_VOICES that 0 is stored, as the entry
    // has no range; for a frequency it is refused.
    int value = atoi(text);
    if (opt->max > opt->min && (value < opt->min || value > opt->max)) {
        // The setting counts as default from here on, although the variable exists, so the help
        // listing shows the value really in use.
        AUD_log("audio", "%s=%d is out of range %d to %d, using %d\n", var, value, opt->min,
                opt->max, *static_cast<int *>(opt->valp));
        *def = 1;
        return 0;
    }
    *static_cast<int *>(opt->valp) = value;
    return 0;
}

void read_fmt(const char *var, audio_option *opt, int *def)
{
    static const struct {
        const char *name;
        audfmt_e fmt;
    } names[] = {{"u8", AUD_FMT_U8},   {"u16", AUD_FMT_U16}, {"u32", AUD_FMT_U32},
                 {"s8", AUD_FMT_S8},   {"s16", AUD_FMT_S16}, {"s32", AUD_FMT_S32}};
    const char *text = audio_get_conf_str(var, nullptr, def);
    if (*def)
        return;
    auto *fmtp = static_cast<audfmt_e *>(opt->valp);
    for (auto &n : names) {
        // Case is ignored, so "s8" and "S8" both match.
        if (!strcasecmp(text, n.name)) {
            *fmtp = n.fmt;
            return;
        }
    }
    // *fmtp has not been touched yet, so the message names the format that stays.
    AUD_log("audio", "Bogus audio format `%s' using %s\n", text, audio_audfmt_to_string(*fmtp));
    *def = 1;
}

}  // namespace

// Reads a variable for each table entry and records whether it took effect. Run it before
// audio_print_options, which relies on that record to tell "current" from "default".
void audio_process_options(const char *prefix, audio_option *opt)
{
    if (audio_bug("audio_process_options", !prefix)) {
        AUD_log(nullptr, "prefix = NULL\n");
        return;
    }
    if (audio_bug("audio_process_options", !opt)) {
        AUD_log(nullptr, "opt = NULL\n");
        return;
    }
    for (; opt->name; opt++) {
        // One unusable entry is skipped with a message; the rest of the table is still read.
        if (!opt->valp) {
            AUD_log("audio", "Option value pointer for `%s' is not set\n", opt->name);
            continue;
        }
        char *var = option_variable(prefix, opt->name);
        if (!var) {
            AUD_log("audio", "Could not allocate memory for option name `%s'\n", opt->name);
            continue;
        }
        // Starts as 1 so that an unknown tag leaves the option marked as default.
        int def = 1;
        switch (opt->tag) {
        case AUD_OPT_BOOL:
        case AUD_OPT_INT:
            read_int(var, opt, &def);
            break;
        case AUD_OPT_FMT:
            read_fmt(var, opt, &def);
            break;
        case AUD_OPT_STR: {
            const char *text = audio_get_conf_str(var, nullptr, &def);
            // The option keeps a pointer into the environment itself, so changing that variable
            // later can invalidate it.
            if (!def)
                *static_cast<const char **>(opt->valp) = text;
            break;
        }
        default:
            AUD_log("audio", "Bad value tag for option `%s' - %d\n", var, opt->tag);
            break;
        }
        if (!opt->overriddenp)
            opt->overriddenp = &opt->overridden;
        *opt->overriddenp = !def;
        gorf_free(var);
    }
}

void audio_print_options(const char *prefix, audio_option *opt)
{
    if (!prefix) {
        AUD_log("audio", "No prefix specified\n");
        return;
    }
    if (!opt) {
        AUD_log("audio", "No options\n");
        return;
    }
    char upper[64];
    pstrcpy(upper, sizeof(upper), prefix);
    for (char *p = upper; *p; ++p)
        *p = char(toupper(static_cast<unsigned char>(*p)));
    for (; opt->name; opt++) {
        // A table that was never processed has a null overriddenp and lists as default.
        const char *state = opt->overriddenp && *opt->overriddenp ? "current" : "default";
        printf("  GORF_%s_%s: ", upper, opt->name);
        switch (opt->tag) {
        case AUD_OPT_INT:
            printf("integer, %s = %d\n", state, *static_cast<int *>(opt->valp));
            break;
        case AUD_OPT_BOOL:
            printf("boolean, %s = %d\n", state, *static_cast<int *>(opt->valp) ? 1 : 0);
            break;
        case AUD_OPT_FMT:
            printf("format, %s = %s, (one of: U8 S8 U16 S16 U32 S32)\n", state,
                   audio_audfmt_to_string(*static_cast<audfmt_e *>(opt->valp)));
            break;
        case AUD_OPT_STR: {
            const char *s = *static_cast<const char **>(opt->valp);
            printf("string, %s = %s\n", state, s ? s : "(not set)");
            break;
        }
        default:
            printf("???\n");
            AUD_log("audio", "Bad value tag for option %s_%s %d\n", upper, opt->name, opt->tag);
            break;
        }
        printf("    %s\n", opt->descr);
    }
}

void audio_pp_nb_voices(const char *typ, int nb)
{
    switch (nb) {
    case 0:
        printf("Does not support %s\n", typ);
        break;
    case 1:
        printf("One %s voice\n", typ);
        break;
    // The largest int means no practical limit, so it prints as "many" instead of a number.
    case 2147483647:
        printf("Theoretically supports many %s voices\n", typ);
        break;
    default:
        printf("Theoretically supports upto %d %s voices\n", nb, typ);
        break;
    }
}
