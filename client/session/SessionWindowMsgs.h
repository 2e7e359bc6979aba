#pragma once

#include "client/platform/WindowMessage.h"

// Window messages by which the server session hands received messages to windows. All are sent
// synchronously unless marked posted; what a parameter points to lives only for the call, so a
// receiver copies what it keeps.
//
// Parameters:
//   record  wParam = address of the parsed record (const FriendMessage*, const OnlineUser*, ...)
//   payload wParam = address of the payload bytes (const uint8_t*), lParam = their count
//   values  wParam, lParam as given

// a FriendMessage (record): room notices and room chat
inline constexpr unsigned WM_ROOM_NOTICE = WM_USER + 2;  // 1026
// a FriendMessage (record): refusals to the room window, friend notices to a chat window
inline constexpr unsigned WM_CHAT_NOTICE = WM_USER + 3;  // 1027
// WM_PROFILE_CHANGED (32970) and WM_PASSWORD_CHANGED (32971), posted to the account window,
// live with the account windows in IServerRequests.h.
// an Advertisement (record) to the main window
inline constexpr unsigned WM_ADVERTISEMENT = 32972;
// wParam = room id: this user's application to administer the room was approved
inline constexpr unsigned WM_ADMIN_APPROVED = 32973;
// a FriendOffer (record): the film of the room
inline constexpr unsigned WM_ROOM_FILM = 32975;
// payload of 1041 / 1163 to the main window
inline constexpr unsigned WM_ROOM_LIST = 32977;
inline constexpr unsigned WM_FRIEND_LIST = 32978;
// payload of 1121 to the main window (for the film search window)
inline constexpr unsigned WM_FILM_SEARCH_RESULT = 32982;
// an OnlineUser (record) to the room window: a user entered
inline constexpr unsigned WM_USER_ENTERED = 32983;
// wParam, lParam = header offsets 4 and 8 of 1045: a user left the room
inline constexpr unsigned WM_USER_LEFT = 32984;
// payload of 1044 to the room window
inline constexpr unsigned WM_ROOM_USERS = 32985;
// payload of 1129 / 1131 to the programme guide's pages
inline constexpr unsigned WM_TODAY_FILMS = 32986;
inline constexpr unsigned WM_TV_STATIONS = 32987;
// the catalogue was loaded (main window)
inline constexpr unsigned WM_CATALOG_LOADED = 32988;
// posted to the room window: its play order was replaced
inline constexpr unsigned WM_TOKEN_LIST = 32989;
// posted to the main window: a friend went offline
inline constexpr unsigned WM_FRIEND_OFFLINE = 32990;
// wParam = file id: a transfer is forbidden
inline constexpr unsigned WM_TRANSFER_FORBIDDEN = 32991;
// the connection to the server is lost (main window; its handler calls OnConnectionLost)
inline constexpr unsigned WM_CONNECTION_LOST = 32992;
// a friend request; requester and reason are in SessionTables first
inline constexpr unsigned WM_FRIEND_REQUEST = 32993;
// a UserInfo (record): a user's profile
inline constexpr unsigned WM_USER_PROFILE = 32994;

// Main-window command sent when a reply never comes: log in again.
inline constexpr int ID_RELOGIN = 32835;
