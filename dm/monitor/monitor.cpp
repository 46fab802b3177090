// The monitor on its channels: banner and prompt on a channel reset, every
// received byte to the line editor, and lines read for password prompts.
#include "dm/monitor/monitor.h"

#include <string.h>

#include "dm/block/block.h"
#include "dm/channel/char_channel.h"
#include "dm/event_loop.h"
#include "dm/monitor/readline.h"

CharDriverState *monitor_hd[MAX_MON];
int hide_banner;
static int is_first_init = 1;

static void monitor_command_cb(void *, const char *cmdline)
{
    monitor_handle_command(cmdline);
    monitor_start_input();
}

void monitor_start_input(void)
{
    readline_start("(gorf) ", 0, monitor_command_cb, nullptr);
}

static int term_can_read(void *)
{
    return 128;
}

static void term_read(void *, const uint8_t *buf, int size)
{
    for (int i = 0; i < size; i++)
        readline_handle_byte(buf[i]);
}

static void monitor_resume_prompt(void);

// A reset that arrives while a prompt waits (at start-up the first passes of
// the event loop run inside the password prompt) shows the banner and asks
// again, so that the line still reaches the prompt.
static void term_event(void *, int event)
{
    if (event != CHR_EVENT_RESET)
        return;
    if (!hide_banner)
        term_printf("GORF %s monitor - type 'help' for more information\n", GORF_VERSION);
    monitor_resume_prompt();
}

void monitor_init(CharDriverState *hd, int show_banner)
{
    if (is_first_init) {
        memset(monitor_hd, 0, sizeof(monitor_hd));
        is_first_init = 0;
        readline_set_completion_tables(term_cmds, info_cmds, key_defs);
    }
    for (CharDriverState *&slot : monitor_hd) {
        if (!slot) {
            slot = hd;
            break;
        }
    }
    hide_banner = !show_banner;
    gorf_chr_add_handlers(hd, term_can_read, term_read, term_event, nullptr);
    readline_start("", 0, monitor_command_cb, nullptr);
}

// The line a prompt waits for; the editor's own buffer is reused at once.
static char *monitor_readline_buf;
static int monitor_readline_size;
static int monitor_readline_started;
static const char *monitor_readline_prompt;
static int monitor_readline_password;

static void monitor_readline_cb(void *, const char *line)
{
    if (monitor_readline_size > 0) {
        strncpy(monitor_readline_buf, line, size_t(monitor_readline_size));
        monitor_readline_buf[monitor_readline_size - 1] = '\0';
    }
    monitor_readline_started = 0;
}

static void monitor_resume_prompt(void)
{
    if (monitor_readline_started)
        readline_start(monitor_readline_prompt, monitor_readline_password, monitor_readline_cb,
                       nullptr);
    else
        monitor_start_input();
}

void monitor_readline(const char *prompt, int is_password, char *buf, int buf_size)
{
    if (is_password) {
        for (CharDriverState *hd : monitor_hd)
            if (hd && hd->focus == 0)
                gorf_chr_send_event(hd, CHR_EVENT_FOCUS);
    }
    monitor_readline_buf = buf;
    monitor_readline_size = buf_size;
    monitor_readline_prompt = prompt;
    monitor_readline_password = is_password;
    monitor_readline_started = 1;
    readline_start(prompt, is_password, monitor_readline_cb, nullptr);
    while (monitor_readline_started)
        main_loop_wait(10);
    monitor_start_input();
}

int gorf_key_check(BlockDriverState *bs, const char *name)
{
    if (!bdrv_is_encrypted(bs))
        return 0;
    term_printf("%s is encrypted.\n", name);
    for (int i = 0; i < 3; i++) {
        char password[256];
        monitor_readline("Password: ", 1, password, sizeof(password));
        if (bdrv_set_key(bs, password) == 0) {
            memset(password, 0, sizeof(password));
            return 0;
        }
        memset(password, 0, sizeof(password));
        term_printf("invalid password\n");
    }
    return -1;
}
