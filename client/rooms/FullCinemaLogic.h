#pragma once

// The full-screen room's rules without widgets, threads or sockets: the film-name checks, the
// status line, the film offer's choices and what a token list changes (the download watch and
// the timer's rewind are the guide's too: DownloadPlayback.h). Texts are UTF-8 unless said.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/media/DownloadPlayback.h"
#include "client/rooms/RoomLogic.h"
#include "protocol/WireRecords.h"

// The longest film name (GBK bytes).
inline constexpr size_t kFilmNameMax = 16;

// The play request of a film offer.
inline constexpr int kPlayRequestNone = 0;
inline constexpr int kPlayRequestAsked = 2;    // playback was asked for
inline constexpr int kPlayRequestWaiting = 3;  // an offer waits to be played

// ---- the film-name dialog (222)

// The refusal of OK for the trimmed path and name (GBK name), or nothing. `opens` tells whether
// the file can be opened for reading.
std::optional<const char*> MovieNameRefusal(const std::string& path, bool opens,
                                            const std::string& nameGbk);
// The name the browse button proposes: the file name without folders, extension and trailing
// points, cut to 16 GBK bytes without splitting a character. GBK in and out.
std::string MovieNameFromPath(const std::string& pathGbk);

// ---- playing while downloading

// Whether the film at `path` goes to the external player: the holder's own start sends only
// ".asf" there, a member's playback ".asf" and ".wmv" (without regard to case).
bool PlaysExternally(const std::string& path, bool memberSide);

// MonitorReceiveThrd's pause after a pass over a film transfer (WatchDownload), and without one.
inline constexpr int kMonitorPassMs = 5000;
inline constexpr int kMonitorIdleMs = 1000;

// The status line after the player changed to `state`: shown, hidden, or unchanged.
std::optional<bool> StatusVisibleAfter(int state);

// ---- a film offer while another film downloads

enum class OfferChoice { kIgnore, kDropOld, kKeepOld };
// The confirmation's outcome: cancel ignores the offer; OK with choice 0 drops the old job,
// with choice 1 keeps it downloading.
OfferChoice ConfirmOutcome(bool accepted, int choice);
// Whether the offer asks the confirmation: the room's film transfer is a download of another film.
bool OfferNeedsConfirm(bool hasTransfer, bool receiving, uint32_t transferId, uint32_t offerId);

// ---- token list

// What a token list changes in this room.
struct FullTokenOutcome {
    uint32_t holder = 0;
    bool selfHolds = false;
    bool startFilm = false;     // the holder changed to this client: play and offer its film
    bool askFilmOffer = false;  // 1085 to the new holder (the previous holder was 0)
    bool fileEnabled = false;   // button 1002
};
FullTokenOutcome DecideFullToken(const std::vector<TokenEntry>& queue, uint32_t ownClient,
                                 uint32_t previousHolder);
