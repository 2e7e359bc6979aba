// The password transforms around DES, and the small digit and date helpers.
#include "cipher/Quillet.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr size_t kPlainBufferSize = 2000;
constexpr size_t kHexBufferSize = 4000;
// The padded frame and its hexadecimal form plus a terminator must fit the buffers.
constexpr size_t kMaxFramed = (kHexBufferSize - 1) / 2 / 8 * 8;  // 1992
// The frame spends 4 bytes on the length digits. With at most 1988 bytes of text the number never
// has more than four digits, so "%04d" gives exactly four.
constexpr size_t kMaxText = kMaxFramed - 4;                      // 1988
constexpr size_t kMaxHex = kHexBufferSize - 1;                   // 3999
static_assert(kMaxFramed <= kPlainBufferSize);

using Key = std::array<unsigned char, 8>;

// The first 8 bytes of the key; a shorter key is filled with zero bytes.
Key MakeKey(std::string_view key) {
    Key k{};
    for (size_t i = 0; i < k.size() && i < key.size(); ++i)
        k[i] = static_cast<unsigned char>(key[i]);
    return k;
}

// The working buffers hold the password in the clear: wipe them before they go out of scope.
template <size_t N>
void Wipe(std::array<unsigned char, N>& buffer) {
    explicit_bzero(buffer.data(), buffer.size());
}

// Builds the frame in plain, enciphers it block by block and writes two digits per byte into hex.
// The text "abc" becomes "0003abc*", one block and 16 digits; an empty text still gives a full
// block, "0000****".
std::string EncipherText(const Key& key, std::string_view text) {
    if (text.size() > kMaxText) return {};
    std::array<unsigned char, kPlainBufferSize> plain{};
    std::array<unsigned char, kHexBufferSize> hex{};

    char length[8];
    std::snprintf(length, sizeof length, "%04d", static_cast<int>(text.size()));
    std::memcpy(plain.data(), length, 4);
    std::memcpy(plain.data() + 4, text.data(), text.size());
    size_t framed = 4 + text.size();
    for (; framed % 8 != 0; ++framed) plain[framed] = '*';

    // des reads the process-wide register, so the key has to be set before the first block, and no
    // other deskey or usekey may run until the loop ends.
    deskey(key.data(), 0);
    for (size_t block = 0; block < framed; block += 8) {
        unsigned char out[8];
        des(plain.data() + block, out);
        for (size_t j = 0; j < 8; ++j) {
            hex[2 * (block + j)] = ConvToChar(out[j] >> 4);
            hex[2 * (block + j) + 1] = ConvToChar(out[j] & 0x0F);
        }
    }
    // The copy has to be made before the wipe clears hex. The longest frame, 1992 bytes, gives
    // 3984 digits.
    std::string result(reinterpret_cast<const char*>(hex.data()), 2 * framed);
    Wipe(plain);
    Wipe(hex);
    return result;
}

// A non-digit counts as 255 before the two nibbles are combined.
unsigned Nibble(char c) {
    const int n = ConvToNumber(c);
    return n < 0 ? 255u : static_cast<unsigned>(n);
}

// Leading-digits rule on the length field: optional blanks and sign, then digits.
int LengthField(std::string_view field) {
    size_t i = 0;
    while (i < field.size() && (field[i] == ' ' || (field[i] >= '\t' && field[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < field.size() && (field[i] == '+' || field[i] == '-')) negative = field[i++] == '-';
    int n = 0;
    for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i)
        n = n * 10 + (field[i] - '0');
    // DecipherText passes at most four characters, so n stays at or below 9999 and cannot
    // overflow. "12ab" gives 12; "ab12" gives 0, which the caller treats as no text.
    return negative ? -n : n;
}

// Works in a single buffer: the digits are copied in, each group of 16 is packed into block, and
// its 8 plain bytes go back to the front of the same buffer. A wrong key is not detected; it
// merely changes the length field and text that come out.
std::string DecipherText(const Key& key, std::string_view hexText) {
    if (hexText.size() > kMaxHex) return {};
    std::array<unsigned char, kHexBufferSize> buffer{};
    std::memcpy(buffer.data(), hexText.data(), hexText.size());
    const size_t h = hexText.size();

    deskey(key.data(), 1);
    for (size_t i = 0; i < h / 16; ++i) {
        unsigned char block[8];
        for (size_t j = 0; j < 8; ++j) {
            const char hi = static_cast<char>(buffer[16 * i + 2 * j]);
            const char lo = static_cast<char>(buffer[16 * i + 2 * j + 1]);
            // The sum is cut to 8 bits, so a bad digit can disturb its neighbour: "G1" gives 255 *
            // 16 + 1 = 4081, kept as 0xF1, while "1G" gives 16 + 255 = 271, kept as 0x0F.
            block[j] = static_cast<unsigned char>((Nibble(hi) * 16 + Nibble(lo)) & 0xFF);
        }
        // The plain text is half as long, so it overwrites only input already read.
        des(block, buffer.data() + 8 * i);
    }
    // For whole groups h / 2 is the plain length: 32 digits make 2 blocks, and the zero lands at
    // index 16, right behind them.
    buffer[h / 2] = 0;

    // The view ends at the first zero byte, so nothing deciphered behind a zero byte is returned.
    const std::string_view s(reinterpret_cast<const char*>(buffer.data()));
    std::string result;
    if (s.size() > 4) {
        const int n = LengthField(s.substr(0, 4));
        // substr clamps n to what is there: a length field of 9999 takes the whole rest, '*'
        // padding included.
        if (n > 0) result.assign(s.substr(4, static_cast<size_t>(n)));
    }
    Wipe(buffer);
    return result;
}

std::string_view CString(const char* s) { return s ? std::string_view(s) : std::string_view(); }

void CopyOut(const std::string& text, char* out) {
    if (out) std::memcpy(out, text.c_str(), text.size() + 1);
}

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

}  // namespace

extern "C" {

void Encode(std::string key, std::string text, std::string* result) {
    std::string enciphered = EncipherText(MakeKey(key), text);
    if (result) *result = std::move(enciphered);
}

void Decode(std::string key, std::string hex, std::string* result) {
    std::string deciphered = DecipherText(MakeKey(key), hex);
    if (result) *result = std::move(deciphered);
}

int32_t Encode1(const char* key, const char* text, char* out) {
    CopyOut(EncipherText(MakeKey(CString(key)), CString(text)), out);
    return 1;
}

int32_t Decode1(const char* key, const char* hex, char* out) {
    CopyOut(DecipherText(MakeKey(CString(key)), CString(hex)), out);
    return 1;
}

char ConvToChar(int n) {
    if (n >= 0 && n <= 9) return static_cast<char>('0' + n);
    if (n >= 10 && n <= 15) return static_cast<char>('A' + n - 10);
    return ' ';
}

int ConvToNumber(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool DateCheck(int year, int month, int day) {
    if (year < 1900 || year > 9000 || month < 1 || month > 12 || day < 1) return false;
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // month is already known to be 1 to 12, so the index stays inside the table. February has 29
    // days in 2000 but 28 in 2100.
    const int last = month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
    return day <= last;
}

bool TimeCheck(int hour, int minute, int second) {
    return hour >= 0 && hour <= 24 && minute >= 0 && minute <= 59 && second >= 0 && second <= 59;
}

}  // extern "C"
