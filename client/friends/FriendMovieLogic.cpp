/*
 * Holds the rules of a film session as a state machine without widgets or network. ApplyFilmEvent
 * changes the session and its button states for one event and returns a step that tells the caller
 * what is left to do: a message to send, a film to stop, media to clear, a new size to apply. An
 * event that does not fit the present state returns early, without marking the step as changed.
 */
#include "client/friends/FriendMovieLogic.h"

#include "protocol/ServerMsg.h"

namespace {

void SetMode(FilmSession& s, int mode, FilmStep& step) {
    s.sizeMode = mode;
    // Another mode is remembered but not applied. With 0 applied, mode 1 sets sizeChanged; the
    // same mode again clears it.
    if (mode != 0 && mode != 1) return;
    step.sizeChanged = s.appliedMode != mode;
    s.appliedMode = mode;
}

// The end of a session on either side: idle, mode 0.
void End(FilmSession& s, FilmStep& step) {
    // The buttons are left to the callers, since each way of ending sets them differently.
    s.requested = s.active = s.player = s.sending = false;
    s.scale = 1;
    SetMode(s, 0, step);
    step.clearMedia = true;
}

}  // namespace

FilmStep ApplyFilmEvent(FilmSession& s, FilmEvent event, int mode) {
    FilmStep step;
    FilmButtons& b = s.buttons;
    switch (event) {
        case FilmEvent::Ask:
            if (s.active) return step;
            SetMode(s, mode, step);
            s.requested = true;
            s.scale = 1;
            b.scale = false;
            step.send = MSG_FILM_OFFER;
            break;
        case FilmEvent::Agree:
            if (s.active) return step;  // one session per window
            SetMode(s, mode, step);
            s.active = true;
            // Agreeing also drops this side's own open request, so a late Accepted for it is
            // ignored.
            s.player = s.requested = false;
            b.start = b.file = b.pause = b.sound = false;
            b.stop = b.scale = true;
            step.send = MSG_FILM_ACCEPTED;
            break;
        case FilmEvent::Reject:
            s.active = s.player = false;
            step.send = MSG_FILM_REJECTED;
            break;
        case FilmEvent::Accepted:
            // Only an answer to this side's own request makes it the player.
            if (!s.requested || s.active) return step;
            s.requested = false;
            s.active = s.player = true;
            b.start = false;
            b.file = b.pause = b.stop = b.slider = true;
            break;
        case FilmEvent::FileOpened:
            // Only the player gets past this, and it may do so again for another file in the same
            // session.
            if (!s.active || !s.player) return step;
            s.scale = 1;
            b.scale = false;
            s.sending = true;
            b.pause = b.stop = b.sound = true;
            break;
        case FilmEvent::Stop:
            if (!s.active) return step;
            // The role must be read before End, which clears it.
            if (s.player) {
                step.stopFilm = true;
                step.send = MSG_FILM_STOPPED;
            } else {
                step.send = MSG_FILM_REJECTED;
            }
            End(s, step);
            b.start = b.scale = true;
            b.file = b.pause = b.stop = false;
            break;
        case FilmEvent::Rejected:
            // Also without a session: the controls are reset all the same.
            step.stopFilm = true;
            End(s, step);
            b.start = b.scale = true;
            b.file = b.pause = b.stop = b.sound = b.slider = false;
            break;
        case FilmEvent::Stopped:
            End(s, step);
            b.start = true;
            b.file = b.pause = b.stop = b.sound = b.slider = false;
            break;
    }
    step.changed = true;
    return step;
}
