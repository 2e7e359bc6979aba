// The film session of a chat: each step's buttons, mode, messages and media effects, on both
// sides of a session.

#include <gtest/gtest.h>

#include <vector>

#include "client/friends/FriendMovieLogic.h"
#include "protocol/ServerMsg.h"

namespace {

// Feeds events to ApplyFilmEvent on plain FilmSession values and checks what each one returns and
// leaves in the session. The table test gives every row a fresh session, plays the row's earlier
// steps into it, then compares the last step with the expected result. The second test keeps a
// player and a viewer session side by side and carries the message one returns over to the other
// as an event. Mode matters to the rows for Ask and Agree; the other rows leave it at 0.
struct Step {
    FilmEvent event;
    int mode = 0;
};

// The first nine values have no default meaning of their own, so each row spells them out, even a
// row where nothing changes: its session must still match. The two flags at the end are left out
// where no film is stopped and no media cleared.
struct Expect {
    bool changed;
    uint16_t send;
    bool active, player, sending;
    int appliedMode;
    double scale;
    FilmButtons buttons;
    bool stopFilm = false, clearMedia = false;
};

struct Case {
    const char* name;
    // Each of these must itself change the session, so a row cannot rest on a step that was
    // silently ignored.
    std::vector<Step> before;  // steps taken first
    Step step;
    Expect expect;
};

// start, file, pause, stop, sound, scale, slider
constexpr FilmButtons kIdle{true, false, false, false, false, true, false};

// One row a case: name, steps first, the step, then what it gives.
// clang-format off
const Case kCases[] = {
    {"new window", {}, {FilmEvent::Stop},
     {false, 0, false, false, false, 0, 1.5, kIdle}},
    {"ask in mode 1", {}, {FilmEvent::Ask, 1},
     {true, MSG_FILM_OFFER, false, false, false, 1, 1, {true, false, false, false, false, false, false}}},
    {"viewer agrees in mode 1", {}, {FilmEvent::Agree, 1},
     {true, MSG_FILM_ACCEPTED, true, false, false, 1, 1.5, {false, false, false, true, false, true, false}}},
    {"viewer rejects", {}, {FilmEvent::Reject},
     {true, MSG_FILM_REJECTED, false, false, false, 0, 1.5, kIdle}},
    {"player on 1203", {{FilmEvent::Ask, 1}}, {FilmEvent::Accepted},
     {true, 0, true, true, false, 1, 1, {false, true, true, true, false, false, true}}},
    {"1203 without a request does nothing", {}, {FilmEvent::Accepted},
     {false, 0, false, false, false, 0, 1.5, kIdle}},
    {"player opens a film", {{FilmEvent::Ask, 1}, {FilmEvent::Accepted}}, {FilmEvent::FileOpened},
     {true, 0, true, true, true, 1, 1, {false, true, true, true, true, false, true}}},
    {"player stops", {{FilmEvent::Ask, 1}, {FilmEvent::Accepted}, {FilmEvent::FileOpened}}, {FilmEvent::Stop},
     {true, MSG_FILM_STOPPED, false, false, false, 0, 1, {true, false, false, false, true, true, true}, true, true}},
    {"viewer stops", {{FilmEvent::Agree, 1}}, {FilmEvent::Stop},
     {true, MSG_FILM_REJECTED, false, false, false, 0, 1, kIdle, false, true}},
    {"player hears 1204", {{FilmEvent::Ask, 1}, {FilmEvent::Accepted}, {FilmEvent::FileOpened}}, {FilmEvent::Rejected},
     {true, 0, false, false, false, 0, 1, kIdle, true, true}},
    {"1204 without a session still resets the controls", {{FilmEvent::Ask, 1}}, {FilmEvent::Rejected},
     {true, 0, false, false, false, 0, 1, kIdle, true, true}},
    {"viewer hears 1213", {{FilmEvent::Agree, 1}}, {FilmEvent::Stopped},
     {true, 0, false, false, false, 0, 1, {true, false, false, false, false, true, false}, false, true}},
    {"a second agree while watching", {{FilmEvent::Agree, 0}}, {FilmEvent::Agree, 1},
     {false, 0, true, false, false, 0, 1.5, {false, false, false, true, false, true, false}}},
    {"a mode other than 0 and 1 leaves the pictures", {}, {FilmEvent::Agree, 7},
     {true, MSG_FILM_ACCEPTED, true, false, false, 0, 1.5, {false, false, false, true, false, true, false}}},
    {"the viewer cannot open a film", {{FilmEvent::Agree, 1}}, {FilmEvent::FileOpened},
     {false, 0, true, false, false, 1, 1.5, {false, false, false, true, false, true, false}}},
};
// clang-format on

TEST(FriendMovieLogicTest, EachStepOfTheSession) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        FilmSession s;
        // ASSERT leaves the whole test function, so a failed earlier step also skips the rows
        // after it.
        for (const Step& b : c.before) ASSERT_TRUE(ApplyFilmEvent(s, b.event, b.mode).changed);
        // The same event can give different messages by role: Stop after Ask, Accepted and
        // FileOpened returns MSG_FILM_STOPPED, while Stop after Agree returns MSG_FILM_REJECTED.
        const FilmStep step = ApplyFilmEvent(s, c.step.event, c.step.mode);
        const Expect& e = c.expect;
        EXPECT_EQ(step.changed, e.changed);
        EXPECT_EQ(step.send, e.send);
        EXPECT_EQ(s.active, e.active);
        EXPECT_EQ(s.player, e.player);
        EXPECT_EQ(s.sending, e.sending);
        EXPECT_EQ(s.appliedMode, e.appliedMode);
        // Exact comparison works here because 1 and 1.5 have exact double values.
        EXPECT_EQ(s.scale, e.scale);
        EXPECT_EQ(s.buttons, e.buttons);
        // The media effects count only for a step that changed something; for an ignored step they
        // are not compared.
        if (e.changed) {
            EXPECT_EQ(step.stopFilm, e.stopFilm);
            EXPECT_EQ(step.clearMedia, e.clearMedia);
        }
    }
}

// Both ends of one session: the size mode goes to 1 on both and back to 0 on both, whichever
// side stops.
TEST(FriendMovieLogicTest, EitherSideEndsTheSessionOnBoth) {
    for (bool viewerStops : {true, false}) {
        SCOPED_TRACE(viewerStops ? "viewer stops" : "player stops");
        FilmSession player, viewer;
        EXPECT_EQ(ApplyFilmEvent(player, FilmEvent::Ask, 1).send, MSG_FILM_OFFER);
        EXPECT_EQ(ApplyFilmEvent(viewer, FilmEvent::Agree, 1).send, MSG_FILM_ACCEPTED);
        ApplyFilmEvent(player, FilmEvent::Accepted);
        ApplyFilmEvent(player, FilmEvent::FileOpened);
        EXPECT_EQ(player.appliedMode, 1);
        EXPECT_EQ(viewer.appliedMode, 1);
        // References, not copies: the checks at the end of the loop read player and viewer
        // themselves.
        FilmSession& stopper = viewerStops ? viewer : player;
        FilmSession& other = viewerStops ? player : viewer;
        const FilmStep stop = ApplyFilmEvent(stopper, FilmEvent::Stop);
        EXPECT_EQ(stop.send, viewerStops ? MSG_FILM_REJECTED : MSG_FILM_STOPPED);
        // Stands in for the wire. When the viewer stops, MSG_FILM_REJECTED reaches the player as
        // Rejected; when the player stops, MSG_FILM_STOPPED reaches the viewer as Stopped.
        const FilmStep heard = ApplyFilmEvent(
            other, stop.send == MSG_FILM_STOPPED ? FilmEvent::Stopped : FilmEvent::Rejected);
        EXPECT_TRUE(heard.sizeChanged);
        // Only start and stop are compared, because the other buttons depend on how the session
        // ended: a player who stops keeps sound and slider on, a viewer who hears Stopped does
        // not.
        for (const FilmSession* s : {&player, &viewer}) {
            EXPECT_FALSE(s->active);
            EXPECT_EQ(s->appliedMode, 0);
            EXPECT_TRUE(s->buttons.start);
            EXPECT_FALSE(s->buttons.stop);
        }
        // A second session starts from idle.
        EXPECT_EQ(ApplyFilmEvent(player, FilmEvent::Ask, 0).send, MSG_FILM_OFFER);
        // Accepted is ignored without a request before it, so a change here shows that the new Ask
        // was taken after the first session ended.
        EXPECT_TRUE(ApplyFilmEvent(player, FilmEvent::Accepted).changed);
    }
}

}  // namespace
