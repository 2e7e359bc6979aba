/*
 * Keeps the guide's two page handles under one lock, since the UI thread sets them while the
 * receiving thread looks them up by message code.
 */
#include "client/guide/GuideHost.h"

#include "protocol/ServerMsg.h"

GuideHost::GuideHost() = default;
GuideHost::~GuideHost() = default;

void GuideHost::SetPages(WindowHandle films, WindowHandle stations) {
    std::lock_guard guard(lock_);
    films_ = std::move(films);
    stations_ = std::move(stations);
}

WindowHandle GuideHost::GuidePage(uint16_t code) {
    std::lock_guard guard(lock_);
    if (code == MSG_TODAY_FILMS) return films_;
    if (code == MSG_TV_STATIONS) return stations_;
    return {};
}
