/*
 * Loads and saves the small data files of the profile folder. Each loader opens its file through
 * OpenForReading and pulls the fields out inside Guarded, so an ArchiveError ends the reading but
 * not the program. Each saver fills an ArchiveWriter and writes the file in one go. The files
 * carry no field names or version, so every read sequence must match its write sequence in order
 * and width; a change to one needs the same change to the other.
 */
#include "client/platform/LocalFiles.h"

#include <sys/stat.h>

#include <optional>

#include "client/platform/Archive.h"
#include "client/platform/QtGbk.h"
#include "client/platform/Profile.h"
#include "common/ErrorLog.h"

namespace {

// An empty file counts as missing, like one that cannot be opened.
std::optional<ArchiveReader> OpenForReading(const std::string& path) {
    auto reader = ArchiveReader::FromFile(path);
    // Merges both cases into one empty optional, so callers need a single test.
    if (reader && reader->Empty()) return std::nullopt;
    return reader;
}

// Strips ASCII blanks from both ends; text of blanks only becomes empty. For "  ab " first is 2
// and the last non-blank is 3, so two characters are kept.
std::string Trimmed(const std::string& text) {
    const char* blanks = " \t\r\n\v\f";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string ReadText(ArchiveReader& r) { return Gbk::ToUtf8(r.ReadString()); }
void WriteText(ArchiveWriter& w, const std::string& utf8) { w.WriteString(Gbk::FromUtf8(utf8)); }

// One level only, as the program always did; an existing folder is fine.
void MakeFolder(const std::string& path) {
    // Trailing slashes are dropped, but the loop stops at one character so that "/" survives. The
    // result of mkdir is ignored: a missing parent shows up only when something is later written
    // into the folder.
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (!p.empty()) ::mkdir(p.c_str(), 0755);
}

// Fields go straight into `data`, so a damaged file leaves what came before the damage.
void ReadUserList(ArchiveReader& r, UserListData& data) {
    data.lastAccount = Trimmed(ReadText(r));
    // Read without the GBK conversion the other texts get, because the enciphered bytes are not
    // text.
    data.password = r.ReadString();
    data.rememberPassword = r.ReadFlag();
    data.autoLogin = r.ReadFlag();
    std::int32_t count = r.ReadI32();
    // Cleared only after the count was read, so damage further up leaves the accounts already in
    // the record.
    data.accounts.clear();
    // A negative count reads nothing, and one that is too large ends with the archive error when
    // the bytes run out.
    for (std::int32_t i = 0; i < count; ++i) {
        std::string account = Trimmed(ReadText(r));
        if (!account.empty()) data.accounts.insert(account);
    }
}

bool WriteUserList(const std::string& folder, const UserListData& data) {
    ArchiveWriter w;
    WriteText(w, data.lastAccount);
    w.WriteString(data.password);
    w.WriteFlag(data.rememberPassword);
    w.WriteFlag(data.autoLogin);
    w.WriteI32(static_cast<std::int32_t>(data.accounts.size()));
    for (const auto& account : data.accounts) WriteText(w, account);
    return w.SaveToFile(JoinPath(folder, UserListData::kFileName));
}

}  // namespace

bool UserListData::Load(const std::string& folder, const char* where) {
    auto r = OpenForReading(JoinPath(folder, kFileName));
    if (!r) return false;
    Guarded(where, [&] { ReadUserList(*r, *this); });
    return true;
}

bool UserListData::Save(const std::string& folder) const {
    // Works on a copy, so saving without a remembered password clears it in the file but not in
    // memory.
    UserListData out = *this;
    out.lastAccount = Trimmed(lastAccount);
    if (!rememberPassword) out.password.clear();
    out.accounts.clear();
    // The set drops duplicates, so the last account may also be among the others.
    if (!out.lastAccount.empty()) out.accounts.insert(out.lastAccount);
    for (const auto& account : accounts) {
        std::string trimmed = Trimmed(account);
        if (!trimmed.empty()) out.accounts.insert(trimmed);
    }
    return WriteUserList(folder, out);
}

bool RewriteUserListForRelogin(const std::string& folder, const char* where) {
    auto r = OpenForReading(JoinPath(folder, UserListData::kFileName));
    // Nothing to rewrite counts as success; only a failed write gives false.
    if (!r) return true;
    UserListData data;
    bool complete = false;
    Guarded(where, [&] {
        ReadUserList(*r, data);
        // Reached only when no read threw, which is how the code after Guarded can tell a whole
        // file from a damaged one.
        complete = true;
    });
    // Writing back half a file would lose the accounts after the damage.
    if (!complete) return true;
    data.autoLogin = false;
    if (!data.rememberPassword) data.password.clear();
    return WriteUserList(folder, data);
}

std::string DefaultDownloadFolder(const std::string& folder) { return JoinPath(folder, "down/"); }

bool OptionData::Load(const std::string& folder, const char* where) {
    auto r = OpenForReading(JoinPath(folder, kFileName));
    if (r) {
        Guarded(where, [&] {
            // Values go straight into the members: if the file breaks off after two numbers,
            // tcpUploadSpeed and downloadFolder keep what they held before.
            downloadSpeed = r->ReadI32();
            udpUploadSpeed = r->ReadI32();
            tcpUploadSpeed = r->ReadI32();
            downloadFolder = ReadText(*r);
        });
    }
    // The first run gets the down folder too: received files need a real place to go.
    if (downloadFolder.empty()) downloadFolder = DefaultDownloadFolder(folder);
    MakeFolder(downloadFolder);
    // Tells whether a file was there to read, not whether the folder could be created.
    return r.has_value();
}

bool OptionData::Save(const std::string& folder) const {
    ArchiveWriter w;
    w.WriteI32(downloadSpeed);
    w.WriteI32(udpUploadSpeed);
    w.WriteI32(tcpUploadSpeed);
    WriteText(w, downloadFolder);
    return w.SaveToFile(JoinPath(folder, kFileName));
}

bool AudioInputData::Load(const std::string& folder, const char* where) {
    auto r = OpenForReading(JoinPath(folder, kFileName));
    if (!r) return false;
    Guarded(where, [&] {
        // The film setting comes first, then the microphone, each as card, line and volume; Save
        // walks the same list.
        for (SoundInputSetting* s : {&film, &microphone}) {
            s->card = r->ReadI32();
            s->line = r->ReadI32();
            s->volume = r->ReadI32();
        }
    });
    return true;
}

bool AudioInputData::Save(const std::string& folder) const {
    ArchiveWriter w;
    for (const SoundInputSetting* s : {&film, &microphone}) {
        w.WriteI32(s->card);
        w.WriteI32(s->line);
        w.WriteI32(s->volume);
    }
    return w.SaveToFile(JoinPath(folder, kFileName));
}

std::string FriendProfilesPath(const std::string& folder, int ownUserId) {
    return JoinPath(JoinPath(folder, std::to_string(ownUserId)), kFriendProfilesFileName);
}

bool LoadFriendProfiles(const std::string& folder, int ownUserId, std::map<int, UserInfo>& profiles,
                        const char* where) {
    if (ownUserId == 0) return false;
    auto r = OpenForReading(FriendProfilesPath(folder, ownUserId));
    if (!r) return false;
    Guarded(where, [&] {
        std::int32_t count = r->ReadI32();
        for (std::int32_t i = 0; i < count; ++i) {
            UserInfo info;
            // Ids take four bytes in the file, but only the low 16 bits are kept: 70000 would come
            // back as 4464.
            info.userId = static_cast<std::int16_t>(r->ReadI32());
            // The nickname and the introduction are read with ReadString, not ReadText, so they
            // stay in the file's GBK bytes.
            info.nickname = r->ReadString();
            r->ReadString();  // the password field, always empty
            info.sex = r->ReadByte();
            info.age = static_cast<std::int16_t>(r->ReadI32());
            info.province = static_cast<std::int16_t>(r->ReadI32());
            // The city's i32 also covers the two unused bytes after it.
            info.city = static_cast<std::int16_t>(r->ReadI32() & 0xFFFF);
            info.introduction = r->ReadString();
            // Stored only once all fields are read, so a record cut short is dropped. An entry
            // with the same id is replaced, and the others in the map stay.
            profiles[info.userId] = info;
        }
    });
    return true;
}

bool SaveFriendProfiles(const std::string& folder, int ownUserId,
                        const std::map<int, UserInfo>& profiles) {
    if (ownUserId == 0) return true;
    // The sub-folder must exist before the file can be created in it. Only this level is made, so
    // `folder` itself has to be there already.
    MakeFolder(JoinPath(folder, std::to_string(ownUserId)));
    ArchiveWriter w;
    w.WriteI32(static_cast<std::int32_t>(profiles.size()));
    for (const auto& [userId, info] : profiles) {
        // Writes the map key, not info.userId; loading uses this number for both.
        w.WriteI32(static_cast<std::int16_t>(userId));
        w.WriteString(info.nickname);
        // Holds the place of the field that loading reads and drops; without it every later field
        // would shift.
        w.WriteString("");
        w.WriteByte(info.sex);
        w.WriteI32(info.age);
        w.WriteI32(info.province);
        // Going through an unsigned type keeps the upper two bytes zero. A city of -1 is stored as
        // 65535, and the cast on loading turns it back into -1.
        w.WriteI32(static_cast<std::uint16_t>(info.city));
        w.WriteString(info.introduction);
    }
    return w.SaveToFile(FriendProfilesPath(folder, ownUserId));
}

bool LoadFileList(const std::string& folder, std::vector<FileListEntry>& entries,
                  const char* where) {
    auto r = OpenForReading(JoinPath(folder, kFileListFileName));
    if (!r) return false;
    Guarded(where, [&] {
        std::int32_t count = r->ReadI32();
        for (std::int32_t i = 0; i < count; ++i) {
            FileListEntry e;
            e.fileId = r->ReadU32();
            e.kind = r->ReadI32();
            e.finished = r->ReadFlag();
            e.name = ReadText(*r);
            e.path = ReadText(*r);
            e.size = r->ReadU32();
            // The list is not cleared first, so loading twice into the same vector doubles the
            // entries.
            entries.push_back(std::move(e));
        }
    });
    return true;
}

bool SaveFileList(const std::string& folder, const std::vector<FileListEntry>& entries) {
    ArchiveWriter w;
    // The loader relies on this count to know how many records follow, so it must come first and
    // match them.
    w.WriteI32(static_cast<std::int32_t>(entries.size()));
    for (const auto& e : entries) {
        w.WriteU32(e.fileId);
        w.WriteI32(e.kind);
        w.WriteFlag(e.finished);
        WriteText(w, e.name);
        WriteText(w, e.path);
        w.WriteU32(e.size);
    }
    return w.SaveToFile(JoinPath(folder, kFileListFileName));
}
