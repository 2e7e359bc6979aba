#pragma once

#include <functional>
#include <string>

// The operations the client calls on a film player: the embedded player of full-screen rooms,
// today's films, TV stations and finished downloads. A source may be a local file that is still
// growing or a stream address. The player widget implements this; callers hold only the
// interface.
class FilmPlayer {
public:
    // Play states as the callers read them; 1 and 2 mean still connecting or buffering.
    enum PlayState : int {
        kStopped = 0,
        kConnecting = 1,
        kBuffering = 2,
        kPlaying = 3,
        kPaused = 4,
    };

    using StateChanged = std::function<void(int newState)>;

    virtual ~FilmPlayer() = default;

    // A local file path or a stream address; takes effect on the next Play.
    virtual void SetSource(const std::string& source) = 0;
    virtual void Play() = 0;
    // Callers pause before repositioning and before switching to full screen.
    virtual void Pause() = 0;
    virtual void Stop() = 0;
    // Position and its setter in the player's own unit (milliseconds here).
    virtual int Position() const = 0;
    virtual void SetPosition(int position) = 0;
    virtual int GetPlayState() const = 0;
    virtual void SetFullScreen(bool on) = 0;
    // Called on the owning window's thread whenever the play state changes.
    virtual void SetStateChanged(StateChanged callback) = 0;
};
