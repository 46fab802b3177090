/*
 * Edits the monitor's command line byte by byte, with history, completion and password entry. Each
 * byte passes through a small escape-sequence state machine that changes the line buffer;
 * afterwards the buffer is compared with a copy of what the terminal shows, and only the
 * difference is sent. Enter stores the line in the history and passes it to the callback given at
 * the start. The state is global, so there is one line in progress at a time, and the completion
 * tables must be set before Tab can offer any command.
 */
#include "dm/monitor/readline.h"

#include "dm/cutils.h"
#include "dm/block/block.h"
#include "dm/neighbour_services.h"

#include <ctype.h>
#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

namespace {

// ESC is the state after byte 27; CSI is the state after "[" follows it, or after the single byte
// 155.
enum { TTY_STATE_NORM = 0, TTY_STATE_ESC = 1, TTY_STATE_CSI = 2 };

constexpr int MAX_ARGS = 16;

// The index is the cursor, from 0 to the size. The text has no terminating null while it is
// edited; the extra byte is for the one that term_accept_line adds.
char term_cmd_buf[TERM_CMD_BUF_SIZE + 1];
int term_cmd_buf_index;
int term_cmd_buf_size;

// What the terminal shows now and where its cursor stands. Printing anything else without
// resetting these makes the next redraw wrong.
char term_last_cmd_buf[TERM_CMD_BUF_SIZE + 1];
int term_last_cmd_buf_index;
int term_last_cmd_buf_size;

int term_esc_state;
int term_esc_param;

// Oldest line first, without gaps, and null after the newest.
char *term_history[TERM_MAX_CMDS];
// The entry being browsed, or -1 when the user is not in the history.
int term_hist_entry = -1;

char *completions[NB_COMPLETIONS_MAX];
int nb_completions;
// How many characters of each candidate the user has already typed; only the rest is inserted.
int completion_index;

ReadLineFunc *term_readline_func;
void *term_readline_opaque;
int term_is_password;
char term_prompt[256];

const term_cmd_t *completion_cmds;
const term_cmd_t *completion_info_cmds;
const KeyDef *completion_keys;

void term_show_prompt2()
{
    term_printf("%s", term_prompt);
    term_flush();
    // Nothing is shown after a new prompt, so the next term_update draws the whole line again.
    term_last_cmd_buf_index = 0;
    term_last_cmd_buf_size = 0;
    term_esc_state = TTY_STATE_NORM;
}

// Moves the terminal's cursor over the shown line to column `to`.
void move_shown_cursor(int to)
{
    for (; term_last_cmd_buf_index < to; term_last_cmd_buf_index++)
        term_printf("\033[C");
    for (; term_last_cmd_buf_index > to; term_last_cmd_buf_index--)
        term_printf("\033[D");
}

// Redraws only what changed: from the first character that differs from
// the shown line to its end (one character when typing at the end).
void term_update()
{
    // With "help" shown and "held" in the buffer, same is 3: the cursor goes to column 3 and only
    // "d" is sent.
    int same = 0;
    while (same < term_cmd_buf_size && same < term_last_cmd_buf_size &&
           term_cmd_buf[same] == term_last_cmd_buf[same])
        same++;
    if (same < term_cmd_buf_size || same < term_last_cmd_buf_size) {
        move_shown_cursor(same);
        // Stars replace the characters on the screen only; the comparison above uses the real
        // ones.
        for (int i = same; i < term_cmd_buf_size; i++)
            term_printf("%c", term_is_password ? '*' : term_cmd_buf[i]);
        // A shorter line leaves old characters behind it, which this sequence erases to the end of
        // the row.
        if (term_cmd_buf_size < term_last_cmd_buf_size)
            term_printf("\033[K");
        memcpy(term_last_cmd_buf, term_cmd_buf, size_t(term_cmd_buf_size));
        term_last_cmd_buf_size = term_cmd_buf_size;
        term_last_cmd_buf_index = term_cmd_buf_size;
    }
    move_shown_cursor(term_cmd_buf_index);
    term_flush();
}

void term_insert_char(int ch)
{
    // A full line ignores further characters, so an overlong input is cut rather than refused.
    if (term_cmd_buf_size >= TERM_CMD_BUF_SIZE)
        return;
    memmove(term_cmd_buf + term_cmd_buf_index + 1, term_cmd_buf + term_cmd_buf_index,
            size_t(term_cmd_buf_size - term_cmd_buf_index));
    term_cmd_buf[term_cmd_buf_index++] = char(ch);
    term_cmd_buf_size++;
}

void term_delete_char()
{
    if (term_cmd_buf_index >= term_cmd_buf_size)
        return;
    memmove(term_cmd_buf + term_cmd_buf_index, term_cmd_buf + term_cmd_buf_index + 1,
            size_t(term_cmd_buf_size - term_cmd_buf_index - 1));
    term_cmd_buf_size--;
}

void term_backspace()
{
    if (term_cmd_buf_index > 0) {
        term_cmd_buf_index--;
        term_delete_char();
    }
}

void term_backword()
{
    if (term_cmd_buf_index == 0 || term_cmd_buf_index > term_cmd_buf_size)
        return;
    // Skips spaces to the left of the cursor, then the word before them: "info cpus  " with the
    // cursor at the end becomes "info ".
    int start = term_cmd_buf_index - 1;
    while (start >= 0 && isspace((unsigned char)term_cmd_buf[start]))
        start--;
    while (start >= 0 && !isspace((unsigned char)term_cmd_buf[start]))
        start--;
    start++;
    memmove(term_cmd_buf + start, term_cmd_buf + term_cmd_buf_index,
            size_t(term_cmd_buf_size - term_cmd_buf_index));
    term_cmd_buf_size -= term_cmd_buf_index - start;
    term_cmd_buf_index = start;
}

void term_set_line(const char *text)
{
    pstrcpy(term_cmd_buf, sizeof term_cmd_buf, text);
    term_cmd_buf_size = term_cmd_buf_index = int(strlen(term_cmd_buf));
}

void term_up_char()
{
    if (term_hist_entry == 0)
        return;
    // Starts one past the newest entry, so the decrement below selects the newest. With an empty
    // history it goes from 0 back to -1 and the line stays as it was.
    if (term_hist_entry == -1) {
        int idx = 0;
        while (idx < TERM_MAX_CMDS && term_history[idx])
            idx++;
        term_hist_entry = idx;
    }
    term_hist_entry--;
    if (term_hist_entry >= 0)
        term_set_line(term_history[term_hist_entry]);
}

void term_down_char()
{
    if (term_hist_entry == -1 || term_hist_entry == TERM_MAX_CMDS - 1)
        return;
    // Moving past the newest entry leaves the history but keeps the text on the line.
    if (term_history[++term_hist_entry])
        term_set_line(term_history[term_hist_entry]);
    else
        term_hist_entry = -1;
}

void term_hist_add(const char *cmdline)
{
    if (cmdline[0] == '\0')
        return;
    char *new_entry = nullptr;
    int idx;
    // A recalled line accepted unchanged is found at once, without a search.
    if (term_hist_entry != -1 && !strcmp(term_history[term_hist_entry], cmdline)) {
        new_entry = term_history[term_hist_entry];
        idx = term_hist_entry;
    } else {
        for (idx = 0; idx < TERM_MAX_CMDS && term_history[idx]; idx++) {
            if (!strcmp(term_history[idx], cmdline)) {
                new_entry = term_history[idx];
                break;
            }
        }
    }
    if (new_entry) {
        // An equal line moves to the newest place.
        memmove(&term_history[idx], &term_history[idx + 1],
                size_t(TERM_MAX_CMDS - idx - 1) * sizeof(char *));
        term_history[TERM_MAX_CMDS - 1] = nullptr;
        // Finds the first free slot, which exists because an entry was just taken out. With a, b,
        // c and "a" entered again, the list is b, c and the old string goes back in third place.
        for (idx = 0; idx < TERM_MAX_CMDS && term_history[idx]; idx++) {
        }
    } else {
        new_entry = gorf_strdup(cmdline);
        if (!new_entry)
            return;
    }
    // The history is full, so the oldest line is freed and the others move down.
    if (idx == TERM_MAX_CMDS) {
        gorf_free(term_history[0]);
        memmove(&term_history[0], &term_history[1], (TERM_MAX_CMDS - 1) * sizeof(char *));
        term_history[TERM_MAX_CMDS - 1] = nullptr;
        idx = TERM_MAX_CMDS - 1;
    }
    term_history[idx] = new_entry;
    term_hist_entry = -1;
}

void term_accept_line()
{
    term_cmd_buf[term_cmd_buf_size] = '\0';
    if (!term_is_password)
        term_hist_add(term_cmd_buf);
    term_hist_entry = -1;
    term_printf("\n");
    // All editing state is cleared before the callback runs, because the callback may print or
    // start a new line with readline_start. The text itself stays in the buffer for it to read.
    term_cmd_buf_index = 0;
    term_cmd_buf_size = 0;
    term_last_cmd_buf_index = 0;
    term_last_cmd_buf_size = 0;
    if (term_readline_func)
        term_readline_func(term_readline_opaque, term_cmd_buf);
}

void clear_completions()
{
    for (int i = 0; i < nb_completions; i++) {
        gorf_free(completions[i]);
        completions[i] = nullptr;
    }
    nb_completions = 0;
}

// One word as the monitor reads a string argument: quoted with escapes,
// or up to the next space. Returns the text after it.
const char *get_word(const char *p, char *word, int size)
{
    char *q = word;
    // One byte is kept for the null. Characters that do not fit are dropped, but the input is
    // still read to the end of the word.
    char *end = word + size - 1;
    if (*p == '"') {
        p++;
        while (*p && *p != '"') {
            char c = *p++;
            // A backslash that ends the text has nothing to escape and is kept as it is.
            if (c == '\\' && *p) {
                c = *p++;
                c = c == 'n' ? '\n' : c == 'r' ? '\r' : c;
            }
            if (q < end)
                *q++ = c;
        }
        if (*p == '"')
            p++;
    } else {
        while (*p && !isspace((unsigned char)*p)) {
            if (q < end)
                *q++ = *p;
            p++;
        }
    }
    *q = '\0';
    return p;
}

int parse_words(const char *cmdline, char words[][TERM_CMD_BUF_SIZE + 1])
{
    int n = 0;
    const char *p = cmdline;
    for (;;) {
        while (isspace((unsigned char)*p))
            p++;
        if (*p == '\0' || n >= MAX_ARGS)
            break;
        p = get_word(p, words[n++], TERM_CMD_BUF_SIZE + 1);
    }
    return n;
}

// Each "|" alternative of a table name that begins with the word.
void cmd_name_completion(const char *name, const char *word)
{
    // For "q|quit" the word "q" offers both names and "qu" only the second.
    const char *p = name;
    while (*p) {
        const char *bar = strchr(p, '|');
        size_t len = bar ? size_t(bar - p) : strlen(p);
        char alt[256];
        pstrcpy(alt, int(len < sizeof alt ? len + 1 : sizeof alt), p);
        if (!strncmp(alt, word, strlen(word)))
            add_completion(alt);
        if (!bar)
            break;
        p = bar + 1;
    }
}

int cmd_name_matches(const char *name, const char *word)
{
    // Unlike completion this needs a whole alternative: "qu" does not match "q|quit".
    size_t len = strlen(word);
    for (const char *p = name; p;) {
        const char *bar = strchr(p, '|');
        size_t alt_len = bar ? size_t(bar - p) : strlen(p);
        if (alt_len == len && !strncmp(p, word, len))
            return 1;
        p = bar ? bar + 1 : nullptr;
    }
    return 0;
}

void file_completion(const char *input)
{
    // "/tmp/mo" is split into the directory "/tmp/" and the prefix "mo"; without a slash the
    // current directory is searched.
    char path[1024], file_prefix[1024];
    const char *slash = strrchr(input, '/');
    if (!slash) {
        path[0] = '\0';
        pstrcpy(file_prefix, sizeof file_prefix, input);
    } else {
        size_t len = size_t(slash - input) + 1;
        pstrcpy(path, int(len < sizeof path ? len + 1 : sizeof path), input);
        pstrcpy(file_prefix, sizeof file_prefix, slash + 1);
    }
    DIR *dir = opendir(path[0] ? path : ".");
    if (!dir)
        return;
    completion_index = int(strlen(file_prefix));
    while (struct dirent *d = readdir(dir)) {
        if (strncmp(file_prefix, d->d_name, strlen(file_prefix)) != 0)
            continue;
        char file[2048];
        snprintf(file, sizeof file, "%s%s", path, d->d_name);
        struct stat st;
        if (stat(file, &st) == 0 && S_ISDIR(st.st_mode))
            pstrcat(file, sizeof file, "/");
        // Candidates carry the directory part too, so its length is added to completion_index at
        // the end: 2 + 5 = 7 for "/tmp/mo".
        add_completion(file);
    }
    closedir(dir);
    // The inserted text starts after the directory part.
    completion_index += int(strlen(path));
}

void block_completion_it(void *opaque, const char *name)
{
    const char *input = static_cast<const char *>(opaque);
    if (input[0] == '\0' || !strncmp(name, input, strlen(input)))
        add_completion(name);
}

const char *arg_type(const char *args_type, int index)
{
    // Steps over one letter and any "?" after it for each argument: index 1 in "B?F" gives "F".
    // Past the last letter it stays on the null, which matches no kind of completion.
    const char *p = args_type;
    for (int i = 0; i < index; i++) {
        if (*p != '\0') {
            p++;
            while (*p == '?')
                p++;
        }
    }
    return p;
}

void argument_completion(char words[][TERM_CMD_BUF_SIZE + 1], int nb_args)
{
    const char *cmdname = words[0];
    const term_cmd_t *cmd = completion_cmds;
    while (cmd && cmd->name && !cmd_name_matches(cmd->name, cmdname))
        cmd++;
    if (!cmd || !cmd->name)
        return;
    const char *word = words[nb_args - 1];
    // words[0] is the command, so the last word is argument nb_args - 2 counted from 0. The caller
    // guarantees at least two words.
    switch (*arg_type(cmd->args_type, nb_args - 2)) {
    case 'F':
        file_completion(word);
        break;
    case 'B':
        completion_index = int(strlen(word));
        bdrv_iterate(block_completion_it, const_cast<char *>(word));
        break;
    case 's':
        completion_index = int(strlen(word));
        if (!strcmp(cmdname, "info")) {
            for (const term_cmd_t *c = completion_info_cmds; c && c->name; c++)
                cmd_name_completion(c->name, word);
        } else if (!strcmp(cmdname, "sendkey")) {
            for (const KeyDef *k = completion_keys; k && k->name; k++)
                if (!strncmp(k->name, word, strlen(word)))
                    add_completion(k->name);
        }
        break;
    }
}

void insert_completion_text(const char *text, int upto)
{
    for (int i = completion_index; i < upto; i++)
        term_insert_char(text[i]);
}

void list_completions()
{
    int max_width = 0, max_prefix = 0;
    for (int i = 0; i < nb_completions; i++) {
        int len = int(strlen(completions[i]));
        if (i == 0) {
            max_prefix = len;
        } else {
            if (len < max_prefix)
                max_prefix = len;
            // Lowering max_prefix at the first difference also ends the loop: "cont" and "commit"
            // leave 2, for "co".
            for (int j = 0; j < max_prefix; j++)
                if (completions[i][j] != completions[0][j])
                    max_prefix = j;
        }
        if (len > max_width)
            max_width = len;
    }
    term_printf("\n");
    // Goes into the buffer only; it becomes visible when the line is redrawn below the list and
    // the new prompt.
    insert_completion_text(completions[0], max_prefix);
    max_width += 2;
    if (max_width < 10)
        max_width = 10;
    else if (max_width > 80)
        max_width = 80;
    // The width is between 10 and 80, which gives 8 to 1 columns; a longest name of 14 takes 16
    // and gives 5.
    int nb_cols = 80 / max_width;
    for (int i = 0, j = 0; i < nb_completions; i++) {
        term_printf("%-*s", max_width, completions[i]);
        if (++j == nb_cols || i == nb_completions - 1) {
            term_printf("\n");
            j = 0;
        }
    }
    term_show_prompt2();
}

void term_completion()
{
    char cmdline[TERM_CMD_BUF_SIZE + 1];
    // Only the text before the cursor is completed; what follows it stays in place.
    memcpy(cmdline, term_cmd_buf, size_t(term_cmd_buf_index));
    cmdline[term_cmd_buf_index] = '\0';
    readline_find_completion(cmdline);
    if (nb_completions == 1) {
        int len = int(strlen(completions[0]));
        insert_completion_text(completions[0], len);
        // A space ends a finished word, but after a directory the user can go on typing the path.
        if (len > 0 && completions[0][len - 1] != '/')
            term_insert_char(' ');
    } else if (nb_completions > 1) {
        list_completions();
    }
}

void handle_norm(int ch)
{
    // The numbers are control codes: 1, 4, 5 and 23 are Ctrl-A, Ctrl-D, Ctrl-E and Ctrl-W, and 9
    // is Tab.
    switch (ch) {
    case 1:
        term_cmd_buf_index = 0;
        break;
    case 4:
        term_delete_char();
        break;
    case 5:
        term_cmd_buf_index = term_cmd_buf_size;
        break;
    case 9:
        term_completion();
        break;
    case 10:
    case 13:
        term_accept_line();
        break;
    case 23:
        term_backword();
        break;
    case 27:
        term_esc_state = TTY_STATE_ESC;
        break;
    case 8:
    case 127:
        term_backspace();
        break;
    case 155:
        term_esc_state = TTY_STATE_CSI;
        term_esc_param = 0;
        break;
    default:
        if (ch >= 32)
            term_insert_char(ch);
        break;
    }
}

void handle_csi(int ch)
{
    if (ch >= '0' && ch <= '9') {
        // Bounded: a parameter of a few digits is all any key sends.
        if (term_esc_param < 100000)
            term_esc_param = term_esc_param * 10 + (ch - '0');
        return;
    }
    // Any byte other than a digit ends the sequence, whether it is known or not. The Delete key
    // sends ESC [ 3 ~, so the parameter is 3 when "~" arrives.
    switch (ch) {
    case 'A':
    case 'F':
        term_up_char();
        break;
    case 'B':
    case 'E':
        term_down_char();
        break;
    case 'D':
        if (term_cmd_buf_index > 0)
            term_cmd_buf_index--;
        break;
    case 'C':
        if (term_cmd_buf_index < term_cmd_buf_size)
            term_cmd_buf_index++;
        break;
    case '~':
        if (term_esc_param == 1)
            term_cmd_buf_index = 0;
        else if (term_esc_param == 3)
            term_delete_char();
        else if (term_esc_param == 4)
            term_cmd_buf_index = term_cmd_buf_size;
        break;
    }
    term_esc_state = TTY_STATE_NORM;
}

}  // namespace

void readline_set_completion_tables(const term_cmd_t *cmds, const term_cmd_t *info_cmds,
                                    const KeyDef *keys)
{
    // Only the pointers are kept, so the tables must outlive the editor's use of them.
    completion_cmds = cmds;
    completion_info_cmds = info_cmds;
    completion_keys = keys;
}

void add_completion(const char *str)
{
    if (nb_completions >= NB_COMPLETIONS_MAX)
        return;
    // The copy lets callers pass a local buffer; clear_completions frees it before the next
    // search.
    char *copy = gorf_strdup(str);
    if (copy)
        completions[nb_completions++] = copy;
}

void readline_find_completion(const char *cmdline)
{
    static char words[MAX_ARGS + 1][TERM_CMD_BUF_SIZE + 1];
    clear_completions();
    int nb_args = parse_words(cmdline, words);
    // A trailing space starts a new, empty word.
    size_t len = strlen(cmdline);
    // "info " therefore counts as two words and lists all subcommands, while "info" still
    // completes the command name.
    if (len > 0 && isspace((unsigned char)cmdline[len - 1]) && nb_args < MAX_ARGS)
        words[nb_args++][0] = '\0';
    if (nb_args <= 1) {
        const char *word = nb_args == 0 ? "" : words[0];
        completion_index = int(strlen(word));
        for (const term_cmd_t *cmd = completion_cmds; cmd && cmd->name; cmd++)
            cmd_name_completion(cmd->name, word);
        return;
    }
    argument_completion(words, nb_args);
}

void readline_start(const char *prompt, int is_password, ReadLineFunc *readline_func,
                    void *opaque)
{
    // The prompt is copied, but opaque is kept as given and must stay valid until the callback has
    // run.
    pstrcpy(term_prompt, sizeof term_prompt, prompt);
    term_readline_func = readline_func;
    term_readline_opaque = opaque;
    term_is_password = is_password;
    term_show_prompt2();
    term_cmd_buf_index = 0;
    term_cmd_buf_size = 0;
}

void readline_handle_byte(int ch)
{
    switch (term_esc_state) {
    case TTY_STATE_NORM:
        handle_norm(ch);
        break;
    case TTY_STATE_ESC:
        if (ch == '[') {
            term_esc_state = TTY_STATE_CSI;
            term_esc_param = 0;
        } else {
            term_esc_state = TTY_STATE_NORM;
        }
        break;
    case TTY_STATE_CSI:
        handle_csi(ch);
        break;
    }
    // Runs even after Enter, when both the buffer and the shown line are empty, unless the
    // callback changed them.
    term_update();
}

const char *readline_get_history(unsigned int index)
{
    // An unused slot gives null as well. The string belongs to the history and is freed when it
    // drops out as the oldest.
    if (index >= TERM_MAX_CMDS)
        return nullptr;
    return term_history[index];
}
