#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "client/session/SessionTables.h"

// The session's fields of the automation "state": connection_state, connection_wanted,
// logged_in, login_error, user_id, nickname, client_number, udp_blocked, and the table sizes
// rooms, catalog_groups, friends, online_users, profiles. Texts are UTF-8.
void DescribeSession(const SessionTables& tables, nlohmann::json& out);

// Registers DescribeSession for `tables` with the automation state while it lives. The main
// window keeps one beside its tables; after its destruction the provider adds nothing.
class SessionStateReporter {
public:
    explicit SessionStateReporter(const SessionTables& tables);
    ~SessionStateReporter();
    SessionStateReporter(const SessionStateReporter&) = delete;
    SessionStateReporter& operator=(const SessionStateReporter&) = delete;

private:
    std::shared_ptr<const SessionTables*> tables_;
};
