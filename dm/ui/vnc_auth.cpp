// VNC authentication: each viewer gets a challenge of its own from the
// host's random source and must return it encrypted with DES under the
// password. A wrong answer is refused late, and every failure holds back
// the next answer of any viewer a little longer, so guessing is slow.
#include "dm/display_state.h"
#include "dm/ui/vnc.h"
#include "dm/ui/vnc_state.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>

// vnc_start_auth sends the challenge and registers protocol_response for the 16-byte answer, which
// is checked at once or held while auth_blocked_until lies ahead. A right answer leads on to
// protocol_client_init; a wrong one parks the viewer until auth_timer_expired sends the refusal.
// The failure count and the blocked-until time sit in VncState, shared by its viewers, while
// challenge, response, timer and hold state belong to one viewer.
char vncpasswd[64];

namespace {

constexpr uint32_t security_none = 1, security_vnc = 2;
constexpr int auth_not_waiting = 0, auth_answer_held = 1, auth_refusal_held = 2;
constexpr int64_t first_delay_ms = 1000, longest_delay_ms = 16000;
constexpr char failure_reason[] = "Authentication failure";

// Doubles per failure in a row: 1 gives 1000 ms, 2 gives 2000, 4 gives 8000, 5 and up give 16000.
// Stopping at the cap also keeps a large count from overflowing the product.
int64_t delay_after(int failures)
{
    int64_t delay = first_delay_ms;
    for (int i = 1; i < failures && delay < longest_delay_ms; ++i)
        delay *= 2;
    return delay < longest_delay_ms ? delay : longest_delay_ms;
}

void auth_timer_expired(void *opaque);

// Parks the viewer with no read handler, so nothing it sends meanwhile is taken as the next
// message. The timer is made on first use and then reused.
void hold_until(VncClientState *vs, int state, int64_t due)
{
    DisplayState *ds = vs->vs->ds;
    if (!vs->auth_timer)
        vs->auth_timer = ds->init_timer(auth_timer_expired, vs);
    vs->auth_state = state;
    vs->auth_due = due;
    vs->read_handler = nullptr;
    ds->set_timer(vs->auth_timer, due);
}

bool response_matches(const VncClientState *vs)
{
    // A password shorter than eight characters is padded with zero bytes; characters past the
    // eighth play no part.
    uint8_t key[8] = {};
    for (int i = 0; i < 8 && vncpasswd[i]; ++i)
        key[i] = uint8_t(vncpasswd[i]);
    uint8_t expected[16];
    deskey(key, 0);
    des(vs->challenge, expected);
    des(vs->challenge + 8, expected + 8);
    // Gathers the differences of all 16 bytes, so the time taken does not show where the first
    // mismatch is.
    uint8_t differ = 0;
    for (int i = 0; i < 16; ++i)
        differ |= uint8_t(expected[i] ^ vs->response[i]);
    // Nothing derived from the password stays behind.
    uint32_t no_schedule[32] = {};
    // des reads the schedule deskey installed, so this overwrite must come after both blocks.
    usekey(no_schedule);
    explicit_bzero(key, sizeof key);
    explicit_bzero(expected, sizeof expected);
    return differ == 0;
}

void check_response(VncClientState *vs)
{
    VncState *s = vs->vs;
    if (response_matches(vs)) {
        s->auth_failures = 0;
        vnc_write_u32(vs, 0);
        vnc_flush(vs);
        vnc_read_when(vs, protocol_client_init, 1);
        return;
    }
    int64_t now = s->ds->get_clock();
    ++s->auth_failures;
    s->auth_blocked_until = now + delay_after(s->auth_failures);
    fprintf(stderr, "VNC Password error.\n");
    fprintf(stderr, "vnc: %d failed authentications in a row; answers wait %d s\n",
            s->auth_failures, int(delay_after(s->auth_failures) / 1000));
    hold_until(vs, auth_refusal_held, s->auth_blocked_until);
}

void send_refusal(VncClientState *vs)
{
    vnc_write_u32(vs, 1);
    vnc_write_u32(vs, sizeof failure_reason - 1);
    vnc_write(vs, failure_reason, sizeof failure_reason - 1);
    vnc_flush(vs);
    if (vs->csock != -1)
        vnc_client_error(vs);
}

void auth_timer_expired(void *opaque)
{
    VncClientState *vs = static_cast<VncClientState *>(opaque);
    VncState *s = vs->vs;
    if (vs->csock == -1 || vs->auth_state == auth_not_waiting)
        return;
    int64_t now = s->ds->get_clock();
    // Another viewer's failure may have moved the block since this answer was held. If two answers
    // wait for 1000 and the first proves wrong as the second failure, the block moves to 3000 and
    // the other answer is held again until then. A refusal keeps its own due time.
    int64_t due = vs->auth_state == auth_answer_held && s->auth_blocked_until > vs->auth_due
                      ? s->auth_blocked_until
                      : vs->auth_due;
    if (now < due) {
        hold_until(vs, vs->auth_state, due);
        return;
    }
    int state = vs->auth_state;
    // Cleared before acting, because check_response may start a new hold whose state must survive.
    vs->auth_state = auth_not_waiting;
    if (state == auth_refusal_held) {
        send_refusal(vs);
        return;
    }
    check_response(vs);
    // After a wrong answer read_handler is still null; after a right one, input that arrived
    // during the hold is handled now.
    if (vs->csock != -1 && vs->read_handler)
        vnc_process_input(vs);
}

int protocol_response(VncClientState *vs, uint8_t *data, size_t len)
{
    VncState *s = vs->vs;
    memcpy(vs->response, data, len < 16 ? len : 16);
    int64_t now = s->ds->get_clock();
    if (now < s->auth_blocked_until)
        hold_until(vs, auth_answer_held, s->auth_blocked_until);
    else
        check_response(vs);
    return 0;
}

}  // namespace

int vnc_start_auth(VncClientState *vs)
{
    if (!vncpasswd[0]) {
        vnc_write_u32(vs, security_none);
        vnc_flush(vs);
        vnc_read_when(vs, protocol_client_init, 1);
        return vs->csock == -1 ? -1 : 0;
    }
    // A short read counts as failure too: the viewer is dropped rather than given a partly filled
    // challenge.
    if (getrandom(vs->challenge, sizeof vs->challenge, 0) != ssize_t(sizeof vs->challenge)) {
        fprintf(stderr, "vnc: no challenge from the random source: %s\n", strerror(errno));
        vnc_client_error(vs);
        return -1;
    }
    vnc_write_u32(vs, security_vnc);
    vnc_write(vs, vs->challenge, sizeof vs->challenge);
    vnc_flush(vs);
    vnc_read_when(vs, protocol_response, 16);
    return vs->csock == -1 ? -1 : 0;
}

// The timer stays armed, and the cleared state makes its callback return early. The callback still
// reads vs, so the object must outlive a pending timer.
void vnc_auth_disconnected(VncClientState *vs)
{
    vs->auth_state = auth_not_waiting;
}
