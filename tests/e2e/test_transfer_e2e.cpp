// Saved transfer jobs against the real server: a share and a half-finished download written
// into FileList.dat come back at start, find each other through the server and the download
// completes over the UDP transfer sockets.

#include <gtest/gtest.h>


#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "tests/e2e/Harness.h"

using namespace e2e;

namespace {

constexpr uint32_t kFileId = 77700123;
constexpr size_t kPack = 1024;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), bytes.size());
}

// FileList.dat in the archive form: i32 count, then per job i32 id, i32 kind, byte finished,
// the name and the path as length-prefixed texts, i32 size.
struct SavedJob {
    uint32_t fileId;
    int32_t kind;  // 0 download, 1 share
    std::string name, path;
    uint32_t size;
};

void PutI32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

void PutText(std::string& out, const std::string& text) {
    if (text.size() < 255) {
        out.push_back(static_cast<char>(text.size()));
    } else {
        out.push_back(static_cast<char>(0xFF));
        out.push_back(static_cast<char>(text.size() & 0xFF));
        out.push_back(static_cast<char>(text.size() >> 8));
    }
    out += text;
}

void WriteFileList(const std::string& profile, const std::vector<SavedJob>& jobs) {
    std::string out;
    PutI32(out, static_cast<uint32_t>(jobs.size()));
    for (const SavedJob& j : jobs) {
        PutI32(out, j.fileId);
        PutI32(out, static_cast<uint32_t>(j.kind));
        out.push_back(0);
        PutText(out, j.name);
        PutText(out, j.path);
        PutI32(out, j.size);
    }
    WriteFile(profile + "/FileList.dat", out);
}

ClientOptions OnProfile(const std::string& profile) {
    ClientOptions o;
    o.profile = profile;
    return o;
}

json Job(Client* c, uint32_t fileId) {
    for (const json& j : c->State().value("transfers", json::array()))
        if (j.value("file_id", 0u) == fileId) return j;
    return json();
}

}  // namespace

TEST(TransferE2E, SavedJobsComeBackAndTheDownloadResumesToTheLastByte) {
    Harness h;
    ASSERT_TRUE(h.StartServer());
    const std::string pa = h.Root() + "/holder", pb = h.Root() + "/receiver";
    std::filesystem::create_directories(pa);
    std::filesystem::create_directories(pb + "/down");

    // 300 packs and a short last one; the receiver already holds packs 1..100.
    std::string film(300 * kPack + 321, '\0');
    std::mt19937 rng(12);
    for (char& ch : film) ch = static_cast<char>(rng());
    WriteFile(pa + "/film.bin", film);
    const uint32_t packs = 301;
    std::string partial(film.size(), '\0');
    std::copy(film.begin(), film.begin() + 100 * kPack, partial.begin());
    WriteFile(pb + "/down/film.bin", partial);
    std::string marks(packs, '\0');
    std::fill(marks.begin(), marks.begin() + 100, '\1');
    WriteFile(pb + "/down/film.TolvaneD", marks);
    WriteFileList(pa, {{kFileId, 1, "film.bin", pa + "/film.bin", uint32_t(film.size())}});
    WriteFileList(pb, {{kFileId, 0, "film.bin", pb + "/down/film.bin", uint32_t(film.size())}});

    Client* a = h.StartClient(OnProfile(pa));
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(EnterAsGuest(a)) << a->Logs();
    ASSERT_TRUE(WaitFor([&] { return Job(a, kFileId).value("running", false); }, Ms(20000)));
    EXPECT_EQ(Job(a, kFileId)["whole_file"], true);
    EXPECT_EQ(Job(a, kFileId)["percentage"], 100.0);

    Client* b = h.StartClient(OnProfile(pb));
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(EnterAsGuest(b)) << b->Logs();
    json loaded;
    ASSERT_TRUE(WaitFor([&] { return !(loaded = Job(b, kFileId)).is_null(); }, Ms(20000)));
    EXPECT_EQ(loaded["receiving"], true);
    EXPECT_GE(loaded["received"].get<int>(), 100);

    ASSERT_TRUE(WaitFor([&] { return Job(b, kFileId).value("complete", false); }, Ms(90000)))
        << Job(b, kFileId).dump() << "\n" << Job(a, kFileId).dump();
    const json done = Job(b, kFileId);
    EXPECT_EQ(done["received"], packs);
    EXPECT_EQ(done["percentage"], 100.0);
    // Only the packs the progress file lacked were asked for and stored.
    EXPECT_EQ(done["packs_received"], packs - 100);
    EXPECT_GE(done["requests_sent"].get<int>(), 3);
    ASSERT_EQ(done["partners"].size(), 1u);
    EXPECT_EQ(ReadFile(pb + "/down/film.bin"), film);
    EXPECT_EQ(ReadFile(pb + "/down/film.TolvaneD"), std::string(packs, '\1'));
    const json held = Job(a, kFileId);
    EXPECT_GE(held["packs_sent"].get<int>(), int(packs - 100));
    EXPECT_GE(held["requests_answered"].get<int>(), 3);
}
