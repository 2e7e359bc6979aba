// libFuzzer target: the five local files of the profile folder and Tolvane.ini, read as the client
// reads them at start. The first byte picks the file, the rest is its content. The files live in
// a private temporary folder; the download folder named in Option.dat is made only when it lies
// inside that folder (the client makes it one level deep, wherever it points).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "client/platform/LocalFiles.h"
#include "client/platform/Profile.h"
#include "common/ErrorLog.h"

namespace {

std::string& Sandbox() {
    // Never destroyed: the handler at exit that removes the folder still reads it.
    static std::string* folder = [] {
        // In memory where the system has it: every input writes files, and Tolvane.ini is
        // saved and synced to disk, which on a disk costs ten times the reading under test.
        struct stat shm{};
        std::string pattern = (stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode) &&
                               access("/dev/shm", W_OK) == 0)
                                  ? "/dev/shm/tolvane-fuzz-files-XXXXXX"
                                  : "/tmp/tolvane-fuzz-files-XXXXXX";
        if (!mkdtemp(pattern.data())) std::abort();
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(Sandbox(), ignored);
        });
        return new std::string(pattern);
    }();
    return *folder;
}

bool Confined = false;

void WriteFile(const std::string& path, std::span<const uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

// Every mkdir of the process while inputs run: inside the sandbox only.
extern "C" int mkdir(const char* path, mode_t mode) {
    if (Confined) {
        const std::string& box = Sandbox();
        // The folder or below it: "<box>x" is a sibling, not inside.
        const std::string_view p(path);
        if (p.substr(0, box.size()) != box || (p.size() > box.size() && p[box.size()] != '/') ||
            p.find("/..") != std::string_view::npos) {
            errno = EACCES;
            return -1;
        }
    }
    return static_cast<int>(syscall(SYS_mkdirat, AT_FDCWD, path, mode));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& folder = Sandbox();
    if (!Confined) {
        ::mkdir((folder + "/1").c_str(), 0755);
        ErrorLog::SetFolder("");
        Confined = true;
    }
    if (size == 0) return 0;
    std::span<const uint8_t> content(data + 1, size - 1);
    switch (data[0] % 6) {
        case 0: {
            WriteFile(folder + "/" + UserListData::kFileName, content);
            UserListData d;
            d.Load(folder);
            break;
        }
        case 1: {
            WriteFile(folder + "/" + OptionData::kFileName, content);
            OptionData d;
            d.Load(folder);
            break;
        }
        case 2: {
            WriteFile(folder + "/" + AudioInputData::kFileName, content);
            AudioInputData d;
            d.Load(folder);
            break;
        }
        case 3: {
            WriteFile(FriendProfilesPath(folder, 1), content);
            std::map<int, UserInfo> profiles;
            LoadFriendProfiles(folder, 1, profiles);
            break;
        }
        case 4: {
            WriteFile(folder + "/" + kFileListFileName, content);
            std::vector<FileListEntry> entries;
            LoadFileList(folder, entries);
            break;
        }
        case 5: {
            WriteFile(folder + "/" + Profile::kIniName, content);
            Profile profile;
            std::string error;
            if (!profile.Open(folder, error)) std::abort();
            break;
        }
    }
    return 0;
}
