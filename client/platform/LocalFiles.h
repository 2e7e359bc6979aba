#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "protocol/WireRecords.h"

// The small binary files kept in the profile folder between runs, in the archive format
// (client/platform/Archive.h). Every Load reads `<folder>/<file>`; a missing or empty file
// leaves the record unchanged and returns false. A damaged file keeps what was read before
// the damage, logs the archive error under `where` and returns true. Every Save creates or
// truncates the file and returns false when that fails (the caller shows the error box).
// Texts are UTF-8 here and GBK in the files, except the enciphered password, kept as stored.

// UserList.dat: the remembered accounts of the login window.
struct UserListData {
    static constexpr const char* kFileName = "UserList.dat";

    std::string lastAccount;
    std::string password;  // enciphered, as stored; empty unless rememberPassword
    bool rememberPassword = false;
    bool autoLogin = false;
    std::set<std::string> accounts;  // trimmed, no duplicates, ascending

    bool Load(const std::string& folder, const char* where = "CLoginDlg::OnInitDialog");
    // Writes the trimmed last account, the password only when rememberPassword is set, and the
    // trimmed accounts together with the last account.
    bool Save(const std::string& folder) const;

    bool operator==(const UserListData&) const = default;
};

// Log in again: the file comes back with automatic login off and, unless the password is
// remembered, no password. A missing, empty or damaged file is left as it is. False when the
// file cannot be rewritten.
bool RewriteUserListForRelogin(const std::string& folder,
                               const char* where = "CTolvaneDlg::OnRelogin");

// Option.dat: the pacing values and the download folder.
struct OptionData {
    static constexpr const char* kFileName = "Option.dat";

    std::int32_t downloadSpeed = 900;  // pause between a job's requests, ms
    std::int32_t udpUploadSpeed = 5;   // pause after every UDP datagram, ms
    std::int32_t tcpUploadSpeed = 10;  // pause after every transfer packet on TCP, ms
    std::string downloadFolder;

    // After reading (and also when the file is missing) an empty download folder becomes
    // `<folder>/down/`; the download folder is created, one level, when it does not exist.
    bool Load(const std::string& folder, const char* where = "CTolvaneApp::CTolvaneApp");
    bool Save(const std::string& folder) const;

    bool operator==(const OptionData&) const = default;
};

std::string DefaultDownloadFolder(const std::string& folder);

// audioinput.dat: the sound input chosen for the film sound and for the microphone.
struct SoundInputSetting {
    std::int32_t card = 0;
    std::int32_t line = 0;
    std::int32_t volume = 0;
    bool operator==(const SoundInputSetting&) const = default;
};

struct AudioInputData {
    static constexpr const char* kFileName = "audioinput.dat";

    SoundInputSetting film;
    SoundInputSetting microphone;

    bool Load(const std::string& folder, const char* where = "CTolvaneDlg::OnInitDialog");
    bool Save(const std::string& folder) const;

    bool operator==(const AudioInputData&) const = default;
};

// frd.dat in the sub-folder named by the own user id: the known profiles of other users
// (user id -> UserInfo). Passwords of others are never stored. A guest (user id 0) has no
// such file: loading reads nothing and saving writes nothing (and succeeds).
constexpr const char* kFriendProfilesFileName = "frd.dat";
std::string FriendProfilesPath(const std::string& folder, int ownUserId);
bool LoadFriendProfiles(const std::string& folder, int ownUserId, std::map<int, UserInfo>& profiles,
                        const char* where = "CTolvaneDlg::OnInitDialog");
bool SaveFriendProfiles(const std::string& folder, int ownUserId,
                        const std::map<int, UserInfo>& profiles);

// FileList.dat: the transfer jobs, so downloads resume and shares stay offered.
struct FileListEntry {
    enum Kind : std::int32_t { kDownload = 0, kShare = 1 };

    std::uint32_t fileId = 0;
    std::int32_t kind = kDownload;
    bool finished = false;
    std::string name;  // shown to users
    std::string path;  // full local path
    std::uint32_t size = 0;

    bool operator==(const FileListEntry&) const = default;
};

constexpr const char* kFileListFileName = "FileList.dat";
// Appends the complete records of the file to `entries`; a record cut short is dropped.
bool LoadFileList(const std::string& folder, std::vector<FileListEntry>& entries,
                  const char* where = "CTolvaneDlg::OnInitDialog");
bool SaveFileList(const std::string& folder, const std::vector<FileListEntry>& entries);
