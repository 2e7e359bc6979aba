/*
 * Writes a snapshot of the session into the automation state as JSON, and ties that reporting to
 * the lifetime of a reporter object. The registered provider holds only a weak reference to a
 * shared cell with the tables' address, so it can stay registered after the reporter is gone.
 */
#include "client/session/SessionAutomation.h"

#include "client/platform/Automation.h"
#include "client/platform/QtGbk.h"

void DescribeSession(const SessionTables& t, nlohmann::json& out) {
    out["connection_state"] = t.connectionState.load();
    out["connection_wanted"] = t.connectionWanted.load();
    out["logged_in"] = t.loggedIn.load();
    out["udp_blocked"] = t.udpBlocked.load();
    out["client_number"] = t.clientNumber.load();
    // The values above are atomics and need no lock; the profile, the error text and the table
    // sizes do, and are read together under it.
    std::lock_guard guard(t.lock);
    out["user_id"] = t.ownProfile.userId;
    out["nickname"] = Gbk::ToUtf8(t.ownProfile.nickname);
    out["login_error"] = Gbk::ToUtf8(t.loginError);
    out["rooms"] = t.rooms.size();
    out["catalog_groups"] = t.groups.size();
    out["friends"] = t.friends.size();
    out["online_users"] = t.onlineUsers.size();
    out["profiles"] = t.profiles.size();
}

SessionStateReporter::SessionStateReporter(const SessionTables& tables)
    : tables_(std::make_shared<const SessionTables*>(&tables)) {
    // Providers run on the UI thread, as does the owner's destruction: no race on the pointer.
    Automation::AddStateProvider([weak = std::weak_ptr<const SessionTables*>(tables_)](
                                     nlohmann::json& out) {
        if (auto p = weak.lock(); p && *p) DescribeSession(**p, out);
    });
}

// Clears the shared cell, so the provider finds either no cell or a null pointer and skips the
// tables.
SessionStateReporter::~SessionStateReporter() { *tables_ = nullptr; }
