// Quillet through its exported C symbols: the built library is loaded with dlopen and every
// function is looked up by its unmangled name.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "cipher/Quillet.h"

namespace {

// The pointer types are taken from the declarations in Quillet.h with decltype, which does not
// evaluate its operand and so creates no link-time reference to the library. A changed signature
// in the header therefore reaches these fields by itself. They stay null until Lib() binds them.
struct QuilletLib {
    void* handle = nullptr;
    decltype(&::Encode) encode = nullptr;
    decltype(&::Decode) decode = nullptr;
    decltype(&::Encode1) encode1 = nullptr;
    decltype(&::Decode1) decode1 = nullptr;
    decltype(&::deskey) deskey = nullptr;
    decltype(&::usekey) usekey = nullptr;
    decltype(&::cpkey) cpkey = nullptr;
    decltype(&::des) des = nullptr;
    decltype(&::ConvToChar) convToChar = nullptr;
    decltype(&::ConvToNumber) convToNumber = nullptr;
    decltype(&::DateCheck) dateCheck = nullptr;
    decltype(&::TimeCheck) timeCheck = nullptr;
};

// SetUp looks up each of these names, and the export test compares the whole list with the
// library's symbol table, so adding or removing an export means changing this list too.
const std::vector<std::string> kExports = {"Encode",     "Decode",       "Encode1",   "Decode1",
                                           "deskey",     "usekey",       "cpkey",     "des",
                                           "ConvToChar", "ConvToNumber", "DateCheck", "TimeCheck"};

// F is deduced from the field being filled, which gives the cast its signature. dlsym matches the
// name alone and returns null for an unknown one; the null is stored here and SetUp reports it.
template <typename F>
void Bind(void* handle, const char* name, F& fn) {
    fn = reinterpret_cast<F>(dlsym(handle, name));
}

QuilletLib& Lib() {
    // The library is loaded on the first call and stays loaded until the process ends, so the
    // bound pointers remain valid for all tests. If loading fails, the struct comes back with null
    // pointers, and SetUp turns that into a test failure.
    static QuilletLib lib = [] {
        QuilletLib l;
        // RTLD_NOW makes unresolved references fail here instead of at a later call. RTLD_LOCAL
        // keeps the library's symbols out of the global lookup, so the tests reach them through
        // dlsym.
        l.handle = dlopen(QUILLET_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (!l.handle) return l;
        Bind(l.handle, "Encode", l.encode);
        Bind(l.handle, "Decode", l.decode);
        Bind(l.handle, "Encode1", l.encode1);
        Bind(l.handle, "Decode1", l.decode1);
        Bind(l.handle, "deskey", l.deskey);
        Bind(l.handle, "usekey", l.usekey);
        Bind(l.handle, "cpkey", l.cpkey);
        Bind(l.handle, "des", l.des);
        Bind(l.handle, "ConvToChar", l.convToChar);
        Bind(l.handle, "ConvToNumber", l.convToNumber);
        Bind(l.handle, "DateCheck", l.dateCheck);
        Bind(l.handle, "TimeCheck", l.timeCheck);
        return l;
    }();
    return lib;
}

class QuilletTest : public ::testing::Test {
protected:
    // A fatal assertion in SetUp makes gtest skip the test body, which is why the bodies call
    // through the pointers without null checks.
    void SetUp() override {
        ASSERT_NE(Lib().handle, nullptr) << dlerror();
        for (const auto& name : kExports)
            ASSERT_NE(dlsym(Lib().handle, name.c_str()), nullptr) << name;
    }
    // Initialised when the fixture is constructed, so the library is already loaded, or has failed
    // to load, before SetUp runs.
    QuilletLib& q = Lib();
};

using Block = std::array<unsigned char, 8>;

// Takes two digits per byte, so "7F" gives one byte of value 127. A single digit left at the end
// is dropped, and std::stoi throws if a pair does not start with a hex digit.
std::string FromHex(const std::string& hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Cuts after eight bytes and fills a shorter input with zeros: "abc" becomes 61 62 63 followed by
// five zero bytes.
Block ToBlock(const std::string& bytes) {
    Block b{};
    std::copy_n(bytes.begin(), std::min<size_t>(8, bytes.size()), b.begin());
    return b;
}

// Writes the high nibble first: 0xB4 gives 11 and 4, hence "B4". The digits are upper case, as in
// the vector tables, so results can be compared as plain strings.
std::string HexOf(const Block& b) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (unsigned char c : b) {
        s.push_back(digits[c >> 4]);
        s.push_back(digits[c & 15]);
    }
    return s;
}

// Runs every 8-byte block of data through DES under the given key and direction.
std::string DesBlocks(QuilletLib& q, const Block& key, int16_t mode, const std::string& data) {
    // des takes no key argument: it works with the schedule that the last deskey or usekey call
    // left in the library. The key must therefore be set before the loop. Mode 0 enciphers and
    // mode 1 deciphers.
    q.deskey(key.data(), mode);
    std::string out;
    // A tail shorter than eight bytes is not processed, so callers must pad their data first.
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
        Block in = ToBlock(data.substr(i, 8)), res{};
        q.des(in.data(), res.data());
        out.append(reinterpret_cast<const char*>(res.data()), 8);
    }
    return out;
}

// Works through ToBlock, so an incomplete last block would show up as padded with zeros; it is
// meant for whole blocks such as the output of DesBlocks.
std::string HexOf(const std::string& bytes) {
    std::string s;
    for (size_t i = 0; i < bytes.size(); i += 8) s += HexOf(ToBlock(bytes.substr(i, 8)));
    return s;
}

std::string Encode(QuilletLib& q, const std::string& key, const std::string& text) {
    // The preset text separates a call that stores an empty result from one that leaves the string
    // alone, which matters where a test expects "".
    std::string result = "untouched";
    q.encode(key, text, &result);
    return result;
}

std::string Decode(QuilletLib& q, const std::string& key, const std::string& hex) {
    std::string result = "untouched";
    q.decode(key, hex, &result);
    return result;
}

// Exactly eight bytes, so kKeyBlock is the same key with nothing cut or filled, and DesBlocks can
// open what Encode wrote under it.
const std::string kKey = "PYRMOTAB";
const Block kKeyBlock = ToBlock(kKey);

TEST_F(QuilletTest, ExportsExactlyTheTwelveCNames) {
    FILE* pipe = popen("nm -D --defined-only '" QUILLET_LIBRARY "' 2>/dev/null", "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> exported;
    char line[512];
    while (fgets(line, sizeof line, pipe)) {
        // The widths in the sscanf format are one below the buffer sizes, leaving room for the
        // terminator. Lines that do not have all three fields, address, type and name, are
        // ignored.
        char address[64], type[8], name[400];
        if (sscanf(line, "%63s %7s %399s", address, type, name) == 3) exported.insert(name);
    }
    // The shell also returns a nonzero status when nm is not installed. The test is then skipped,
    // as an empty set of names would say nothing about the library.
    const int status = pclose(pipe);
    if (status != 0) GTEST_SKIP() << "nm is not available";
    EXPECT_EQ(exported, std::set<std::string>(kExports.begin(), kExports.end()));
}

struct DesVector {
    const char* key;
    const char* plain;
    const char* cipher;
};

TEST_F(QuilletTest, DesMatchesPublishedVectors) {
    const DesVector vectors[] = {
        {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
        {"0000000000000000", "0000000000000000", "8CA64DE9C1B123A7"},
        {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "7359B2163E4EDC58"},
        // "Now is the time for all " in ECB mode.
        {"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},
        {"0123456789ABCDEF", "68652074696D6520", "6A271787AB8883F9"},
        {"0123456789ABCDEF", "666F7220616C6C20", "893D51EC4B563B53"},
    };
    // Every vector runs in both directions, so an error in only one of the two key schedules shows
    // up as well. The blocks do not depend on each other, which lets the three parts of the
    // sentence stand as separate rows.
    for (const auto& v : vectors) {
        const Block key = ToBlock(FromHex(v.key));
        EXPECT_EQ(HexOf(DesBlocks(q, key, 0, FromHex(v.plain))), v.cipher) << v.key;
        EXPECT_EQ(HexOf(DesBlocks(q, key, 1, FromHex(v.cipher))), v.plain) << v.key;
    }
}

// Variable-plaintext test: key 0101010101010101, plaintext with one bit set, bit 1 first.
const char* const kVariablePlaintext[64] = {
    "95F8A5E5DD31D900", "DD7F121CA5015619", "2E8653104F3834EA", "4BD388FF6CD81D4F",
    "20B9E767B2FB1456", "55579380D77138EF", "6CC5DEFAAF04512F", "0D9F279BA5D87260",
    "D9031B0271BD5A0A", "424250B37C3DD951", "B8061B7ECD9A21E5", "F15D0F286B65BD28",
    "ADD0CC8D6E5DEBA1", "E6D5F82752AD63D1", "ECBFE3BD3F591A5E", "F356834379D165CD",
    "2B9F982F20037FA9", "889DE068A16F0BE6", "E19E275D846A1298", "329A8ED523D71AEC",
    "E7FCE22557D23C97", "12A9F5817FF2D65D", "A484C3AD38DC9C19", "FBE00A8A1EF8AD72",
    "750D079407521363", "64FEED9C724C2FAF", "F02B263B328E2B60", "9D64555A9A10B852",
    "D106FF0BED5255D7", "E1652C6B138C64A5", "E428581186EC8F46", "AEB5F5EDE22D1A36",
    "E943D7568AEC0C5C", "DF98C8276F54B04B", "B160E4680F6C696F", "FA0752B07D9C4AB8",
    "CA3A2B036DBC8502", "5E0905517BB59BCF", "814EEB3B91D90726", "4D49DB1532919C9F",
    "25EB5FC3F8CF0621", "AB6A20C0620D1C6F", "79E90DBC98F92CCA", "866ECEDD8072BB0E",
    "8B54536F2F3E64A8", "EA51D3975595B86B", "CAFFC6AC4542DE31", "8DD45A2DDF90796C",
    "1029D55E880EC2D0", "5D86CB23639DBEA9", "1D1CA853AE7C0C5F", "CE332329248F3228",
    "8405D1ABE24FB942", "E643D78090CA4207", "48221B9937748A23", "DD7C0BBD61FAFD54",
    "2FBC291A570DB5C4", "E07C30D7E4E26E12", "0953E2258E8E90A1", "5B711BC4CEEBF2EE",
    "CC083F1E6D9E85F6", "D2FD8867D50D2DFE", "06E7EA22CE92708F", "166B40B44ABA4BD6",
};

// Variable-key test: plaintext 0, key 0101010101010101 with one non-parity bit set instead.
const char* const kVariableKey[56] = {
    "95A8D72813DAA94D", "0EEC1487DD8C26D5", "7AD16FFB79C45926", "D3746294CA6A6CF3",
    "809F5F873C1FD761", "C02FAFFEC989D1FC", "4615AA1D33E72F10", "2055123350C00858",
    "DF3B99D6577397C8", "31FE17369B5288C9", "DFDD3CC64DAE1642", "178C83CE2B399D94",
    "50F636324A9B7F80", "A8468EE3BC18F06D", "A2DC9E92FD3CDE92", "CAC09F797D031287",
    "90BA680B22AEB525", "CE7A24F350E280B6", "882BFF0AA01A0B87", "25610288924511C2",
    "C71516C29C75D170", "5199C29A52C9F059", "C22F0A294A71F29F", "EE371483714C02EA",
    "A81FBD448F9E522F", "4F644C92E192DFED", "1AFA9A66A6DF92AE", "B3C1CC715CB879D8",
    "19D032E64AB0BD8B", "3CFAA7A7DC8720DC", "B7265F7F447AC6F3", "9DB73B3C0D163F54",
    "8181B65BABF4A975", "93C9B64042EAA240", "5570530829705592", "8638809E878787A0",
    "41B9A79AF79AC208", "7A9BE42F2009A892", "29038D56BA6D2745", "5495C6ABF1E5DF51",
    "AE13DBD561488933", "024D1FFA8904E389", "D1399712F99BF02E", "14C1D7C1CFFEC79E",
    "1DE5279DAE3BED6F", "E941A33F85501303", "DA99DBBC9A03F379", "B7FC92F91D8E92E9",
    "AE8E5CAA3CA04E85", "9CC62DF43B6EED74", "D863DBB5C59A91A0", "A1AB2190545B91D7",
    "0875041E64C570F7", "5A594528BEBEF1CC", "FCDB3291DE21F0C0", "869EFD7F9F265A09",
};

TEST_F(QuilletTest, DesVariablePlaintextAndVariableKey) {
    const Block oddParity = ToBlock(FromHex("0101010101010101"));
    for (int bit = 0; bit < 64; ++bit) {
        Block plain{};
        // Bits count from the top of the first byte. For bit 9 this sets byte 1 to 0x80 >> 1 =
        // 0x40, and the result is compared with entry 9 of the table.
        plain[bit / 8] = static_cast<unsigned char>(0x80 >> (bit % 8));
        const std::string p(plain.begin(), plain.end());
        EXPECT_EQ(HexOf(DesBlocks(q, oddParity, 0, p)), kVariablePlaintext[bit])
            << "bit " << bit + 1;
        EXPECT_EQ(DesBlocks(q, oddParity, 1, FromHex(kVariablePlaintext[bit])), p) << bit + 1;
    }
    const std::string zero(8, '\0');
    // Eight key bytes with seven effective bits each give 56 cases; the lowest bit of a byte is
    // parity and is left out.
    for (int i = 0; i < 56; ++i) {
        Block key = oddParity;
        // The whole byte is replaced, not combined with its 0x01. For i = 8 byte 1 becomes 0x40
        // and the key is 0140010101010101, so each byte still has an odd number of set bits.
        key[i / 7] = static_cast<unsigned char>(0x80 >> (i % 7));
        EXPECT_EQ(HexOf(DesBlocks(q, key, 0, zero)), kVariableKey[i]) << "key " << HexOf(key);
        EXPECT_EQ(DesBlocks(q, key, 1, FromHex(kVariableKey[i])), zero) << HexOf(key);
    }
}

TEST_F(QuilletTest, KeyRegisterIgnoresParityAndCopiesInAndOut) {
    const Block key = ToBlock(FromHex("133457799BBCDFF1"));
    Block flipped = key;
    // Flips the parity bit of each byte, which must leave the schedule unchanged.
    for (auto& b : flipped) b ^= 0x01;

    // Sixteen rounds with two words each make 32 words, the size that cpkey fills and usekey
    // reads.
    std::array<uint32_t, 32> enc{}, encFlipped{}, dec{};
    q.deskey(key.data(), 0);
    // The schedule has to be copied out before the next deskey call overwrites it.
    q.cpkey(enc.data());
    q.deskey(flipped.data(), 0);
    q.cpkey(encFlipped.data());
    EXPECT_EQ(enc, encFlipped);
    // Cooked groups: only the low 6 bits of every byte are used.
    for (uint32_t w : enc) EXPECT_EQ(w & 0xC0C0C0C0u, 0u);

    q.deskey(key.data(), 1);
    q.cpkey(dec.data());
    // The deciphering schedule holds the same rounds in reverse, while the two words of a round
    // keep their order: dec[0] and dec[1] equal enc[30] and enc[31].
    for (int round = 0; round < 16; ++round) {
        EXPECT_EQ(dec[2 * round], enc[2 * (15 - round)]);
        EXPECT_EQ(dec[2 * round + 1], enc[2 * (15 - round) + 1]);
    }

    // A saved schedule brought back with usekey enciphers as before, also in place.
    q.deskey(ToBlock("otherkey").data(), 0);
    // The library holds the schedule of another key at this point, so the known cipher text can
    // come out only if usekey really replaced it.
    q.usekey(enc.data());
    Block block = ToBlock(FromHex("0123456789ABCDEF"));
    q.des(block.data(), block.data());
    EXPECT_EQ(HexOf(block), "85E813540F0AB405");
}

struct FramingCase {
    std::string text;
    std::string framed;
};

// A frame is the text length as four decimal digits, then the text, then stars up to a multiple of
// eight. "abcde" needs 4 + 5 = 9 bytes and gets seven stars, making 16 bytes and 32 hex digits,
// while "abcd" fills its block and gets none. The length field is what tells stars belonging to
// the text, as in "ab**", from padding.
TEST_F(QuilletTest, EncodeFramesPadsAndWritesUpperCaseHex) {
    const FramingCase cases[] = {
        {"", "0000****"},
        {"abcd", "0004abcd"},
        {"abcde", "0005abcde*******"},
        {"ab**", "0004ab**"},
        {"0123456789", "00100123456789**"},
        {"\xC3\xDC\xC2\xEB", "0004\xC3\xDC\xC2\xEB"},  // two GBK characters count four bytes
    };
    for (const auto& c : cases) {
        const std::string hex = Encode(q, kKey, c.text);
        ASSERT_EQ(hex.size(), 2 * c.framed.size()) << c.text;
        EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos) << hex;
        // Opens the frame with raw DES instead of Decode, so a mistake that Encode and Decode had
        // in common would not go unnoticed.
        EXPECT_EQ(DesBlocks(q, kKeyBlock, 1, FromHex(hex)), c.framed) << c.text;

        char out[4000];
        // The C-string form must give the same digits, end them with a zero byte and return 1.
        EXPECT_EQ(q.encode1(kKey.c_str(), c.text.c_str(), out), 1);
        EXPECT_EQ(std::string(out), hex);
    }
}

TEST_F(QuilletTest, KeyUsesFirstEightBytesAndFillsShortKeysWithZeros) {
    EXPECT_EQ(Encode(q, "PYRMOTABXYZ", "secret"), Encode(q, kKey, "secret"));
    const Block zeroFilled = {'a', 'b', 'c', 0, 0, 0, 0, 0};
    EXPECT_EQ(DesBlocks(q, zeroFilled, 1, FromHex(Encode(q, "abc", "abcd"))), "0004abcd");
    const Block allZero{};
    EXPECT_EQ(DesBlocks(q, allZero, 1, FromHex(Encode(q, "", "abcd"))), "0004abcd");
}

TEST_F(QuilletTest, RoundTripsUnderBothInterfaces) {
    std::string everyByte;
    // Starts at 1 because encode1 takes a C string, which a zero byte would end early.
    for (int c = 1; c < 256; ++c) everyByte.push_back(static_cast<char>(c));
    const std::string texts[] = {
        "",
        "a",
        "abcd",
        "abcde",
        "secret**",
        "***",
        "pass word",
        "\xC4\xFA\xBA\xC3\xA3\xAC\xCA\xC0\xBD\xE7",  // GBK text, ten bytes
        everyByte,
        std::string(1988, 'x'),
    };
    for (const std::string& key : {kKey, std::string("abc"), std::string()}) {
        for (const auto& text : texts) {
            const std::string hex = Encode(q, key, text);
            EXPECT_EQ(Decode(q, key, hex), text) << "key '" << key << "' size " << text.size();

            // The longest text here, 1988 bytes, becomes 3984 hex digits; with the terminator that
            // fits into 4000, and the text itself into 2000.
            std::vector<char> enc(4000), dec(2000);
            q.encode1(key.c_str(), text.c_str(), enc.data());
            EXPECT_EQ(q.decode1(key.c_str(), enc.data(), dec.data()), 1);
            EXPECT_EQ(std::string(dec.data()), text);
        }
    }
}

TEST_F(QuilletTest, DecodeAcceptsLowerCaseAndIgnoresTrailingPartialGroup) {
    const std::string hex = Encode(q, kKey, "abcde**");
    std::string lower = hex;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    // Without a letter among the digits the lower-case form would be identical and the next check
    // would prove nothing.
    ASSERT_NE(lower, hex);
    EXPECT_EQ(Decode(q, kKey, lower), "abcde**");
    // Ten extra digits are fewer than the sixteen that make up a cipher block, so they are left
    // out of the result.
    EXPECT_EQ(Decode(q, kKey, hex + "ABCDEF0123"), "abcde**");
}

struct LengthFieldCase {
    std::string framed;
    std::string expected;
};

// Deciphered blocks that no Encode would produce: the length field decides the result.
TEST_F(QuilletTest, DecodeTakesLengthFromTheFrame) {
    // The field is read as a number from its leading digits: "12ab" counts as 12, more than the
    // four bytes that follow, so all of "cdef" comes back. A field that is negative or has no
    // digits gives an empty text.
    const LengthFieldCase cases[] = {
        {"0002abcd", "ab"},
        {"0010abcd", "abcd"},  // fewer bytes than the field says
        {"0000abcd", ""},
        {"abcdefgh", ""},  // no digits
        {"12abcdef", "cdef"},
        {"-003abcd", ""},
        {std::string("0006ab\0cd", 9), "ab"},  // the text ends at a zero byte
    };
    for (const auto& c : cases) {
        // The outer remainder prevents a needless extra block: nine bytes get (8 - 1) % 8 = 7
        // stars, while eight bytes get 8 % 8 = 0.
        const std::string padded = c.framed + std::string((8 - c.framed.size() % 8) % 8, '*');
        const std::string hex = HexOf(DesBlocks(q, kKeyBlock, 0, padded));
        EXPECT_EQ(Decode(q, kKey, hex), c.expected) << c.framed;
    }
}

// A non-digit counts as 255: "zX" reads as 0xFX, and "X!" as ((X * 16 + 255) & 0xFF), a byte
// whose low nibble is F. Cipher texts rewritten that way must still decipher.
TEST_F(QuilletTest, DecodeTreatsNonHexDigitsAsNibble255) {
    static const char* digits = "0123456789ABCDEF";
    int rewritten = 0;
    for (int i = 0; i < 40; ++i) {
        const std::string text = "pw" + std::to_string(i);
        const std::string hex = Encode(q, kKey, text);
        std::string mangled;
        for (size_t j = 0; j < hex.size(); j += 2) {
            const int hi = q.convToNumber(hex[j]), lo = q.convToNumber(hex[j + 1]);
            // "F7" turns into "z7": 255 * 16 + 7 = 4087, and its low byte is 0xF7 again.
            if (hi == 15) {
                mangled += std::string("z") + hex[j + 1];
            } else if (lo == 15) {
                // The 255 of the second character carries into the high nibble, so the digit
                // written is one higher than the one wanted. "3F" becomes "4!": 4 * 16 + 255 =
                // 319, whose low byte is 0x3F. The first branch has already taken hi = 15, so hi +
                // 1 is at most 15.
                mangled += std::string(1, digits[(hi + 1) & 15]) + "!";
            } else {
                mangled += hex.substr(j, 2);
            }
        }
        // Cipher text without an F digit stays as it was and tests nothing. The count after the
        // loop makes sure that enough of the 40 texts were really rewritten.
        if (mangled == hex) continue;
        ++rewritten;
        EXPECT_EQ(Decode(q, kKey, mangled), text) << mangled;
    }
    EXPECT_GT(rewritten, 5);
}

TEST_F(QuilletTest, OverLongInputIsRefusedWithAnEmptyResult) {
    const std::string longest(1988, 'y');
    const std::string longestHex = Encode(q, kKey, longest);
    // 4 + 1988 = 1992 bytes fill exactly 249 blocks, which gives 3984 digits. One more byte of
    // text would need another block and bring the hex to 4000 characters, and that is refused.
    ASSERT_EQ(longestHex.size(), 3984u);
    EXPECT_EQ(Decode(q, kKey, longestHex + std::string(15, '0')), longest);  // 3,999 characters

    EXPECT_EQ(Encode(q, kKey, longest + "y"), "");
    EXPECT_EQ(Encode(q, kKey, std::string(100000, 'z')), "");
    // Sixteen more digits reach 4000 characters, one beyond the longest input accepted above.
    EXPECT_EQ(Decode(q, kKey, longestHex + std::string(16, '0')), "");
    EXPECT_EQ(Decode(q, kKey, std::string(100000, 'A')), "");

    // The buffer starts full of x, so a zero in the first place must come from the call. The
    // return value is 1 even for refused input, so a caller can recognise the refusal only by the
    // empty output.
    std::vector<char> out(4000, 'x');
    const std::string tooLong(5000, 'w');
    EXPECT_EQ(q.encode1(kKey.c_str(), tooLong.c_str(), out.data()), 1);
    EXPECT_EQ(out[0], '\0');
    // Refilled because the previous call already left a zero at the start.
    std::fill(out.begin(), out.end(), 'x');
    EXPECT_EQ(q.decode1(kKey.c_str(), tooLong.c_str(), out.data()), 1);
    EXPECT_EQ(out[0], '\0');
}

TEST_F(QuilletTest, DigitConverters) {
    const std::pair<int, char> toChar[] = {{0, '0'},  {9, '9'},  {10, 'A'},  {15, 'F'},
                                           {16, ' '}, {-1, ' '}, {1000, ' '}};
    for (auto [n, c] : toChar) EXPECT_EQ(q.convToChar(n), c) << n;
    // '/' and ':' are the ASCII neighbours of '0' and '9', and 'G' and 'g' follow the last hex
    // letters, so a range that is off by one fails here. '\xC4' is negative where char is signed.
    const std::pair<char, int> toNumber[] = {
        {'0', 0},  {'9', 9},  {'A', 10},  {'F', 15},    {'a', 10}, {'f', 15}, {'g', -1},
        {'G', -1}, {' ', -1}, {'\0', -1}, {'\xC4', -1}, {'/', -1}, {':', -1}};
    for (auto [c, n] : toNumber) EXPECT_EQ(q.convToNumber(c), n) << int(c);
}

TEST_F(QuilletTest, DateAndTimeValidators) {
    struct Case {
        int a, b, c;
        bool date, time;
    };
    // Each row is checked as year-month-day and as hour-minute-second.
    const Case cases[] = {
        {2000, 2, 29, true, false},  {1900, 2, 29, false, false}, {2004, 2, 29, true, false},
        {2023, 2, 29, false, false}, {2023, 2, 28, true, false},  {1899, 1, 1, false, false},
        {1900, 1, 1, true, false},   {9000, 12, 31, true, false}, {9001, 1, 1, false, false},
        {2023, 4, 31, false, false}, {2023, 4, 30, true, false},  {2023, 13, 1, false, false},
        {2023, 0, 1, false, false},  {2023, 1, 0, false, false},  {24, 0, 0, false, true},
        {25, 0, 0, false, false},    {0, 0, 0, false, true},      {23, 59, 59, false, true},
        {12, 60, 0, false, false},   {12, 0, 60, false, false},   {-1, 0, 0, false, false},
    };
    // No row is valid as both a date and a time. The accepted years run from 1900 to 9000
    // inclusive, with 29 February valid in 2000 but not in 1900. As a time, 24:00:00 is accepted,
    // while minute 60 and second 60 are not.
    for (const auto& c : cases) {
        EXPECT_EQ(q.dateCheck(c.a, c.b, c.c), c.date) << c.a << "-" << c.b << "-" << c.c;
        EXPECT_EQ(q.timeCheck(c.a, c.b, c.c), c.time) << c.a << ":" << c.b << ":" << c.c;
    }
}

}  // namespace
