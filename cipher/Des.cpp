// DES (FIPS 46) in the combined-table form: the S-boxes and the P permutation are merged into
// eight tables of 64 words, the subkeys are kept "cooked" so that each round looks the tables
// up directly, and the initial and final permutations are done by bit swaps on the two halves.
//
// Bits are numbered as in the standard: bit 1 is the most significant bit of byte 0. During the
// rounds both halves are kept rotated left by one bit, so that every 6-bit group of the
// expansion E lies in one byte of either the half or the half rotated right by four.
#include <array>
#include <cstdint>

#include "cipher/Quillet.h"

namespace {

constexpr uint8_t kPc1[56] = {
    57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,  //
    10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,  //
    63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,  //
    14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4,
};

constexpr uint8_t kPc2[48] = {
    14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10,  //
    23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,   //
    41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,  //
    44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32,
};

constexpr uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

constexpr uint8_t kP[32] = {
    16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,  //
    2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25,
};

// Only used to prove the bit-swap permutations at compile time.
constexpr uint8_t kIp[64] = {
    58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,  //
    62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,  //
    57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,  //
    61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7,
};

constexpr uint8_t kSbox[8][4][16] = {
    {{14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7},
     {0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8},
     {4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0},
     {15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13}},
    {{15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10},
     {3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5},
     {0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15},
     {13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9}},
    {{10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8},
     {13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1},
     {13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7},
     {1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12}},
    {{7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15},
     {13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9},
     {10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4},
     {3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14}},
    {{2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9},
     {14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6},
     {4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14},
     {11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3}},
    {{12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11},
     {10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8},
     {9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6},
     {4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13}},
    {{4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1},
     {13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6},
     {1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2},
     {6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12}},
    {{13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7},
     {1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2},
     {7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8},
     {2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11}},
};

constexpr uint32_t Rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }
constexpr uint32_t Rotr(uint32_t v, int n) { return (v >> n) | (v << (32 - n)); }

// Bit b (1 = most significant) of a 32-bit half.
constexpr uint32_t Bit(uint32_t w, int b) { return (w >> (32 - b)) & 1u; }

using SpTables = std::array<std::array<uint32_t, 64>, 8>;

// Table i maps the 6 expanded-and-keyed bits of S-box i to that box's 4 output bits after P,
// in the rotated half form.
constexpr SpTables MakeSpTables() {
    SpTables sp{};
    for (int i = 0; i < 8; ++i) {
        for (uint32_t v = 0; v < 64; ++v) {
            const uint32_t row = ((v >> 4) & 2u) | (v & 1u);
            const uint32_t col = (v >> 1) & 15u;
            const uint32_t s = uint32_t{kSbox[i][row][col]} << (28 - 4 * i);
            uint32_t p = 0;
            for (int j = 0; j < 32; ++j) p |= Bit(s, kP[j]) << (31 - j);
            sp[i][v] = Rotl(p, 1);
        }
    }
    return sp;
}

constexpr SpTables kSp = MakeSpTables();

constexpr bool SboxRowsArePermutations() {
    for (const auto& box : kSbox) {
        for (const auto& row : box) {
            uint32_t seen = 0;
            for (uint8_t x : row) seen |= 1u << x;
            if (seen != 0xFFFFu) return false;
        }
    }
    return true;
}
static_assert(SboxRowsArePermutations());

// Swaps bit groups between the halves: the bits of (a >> shift) under mask trade places with
// the bits of b under mask.
constexpr void SwapBits(uint32_t& a, uint32_t& b, int shift, uint32_t mask) {
    const uint32_t t = ((a >> shift) ^ b) & mask;
    b ^= t;
    a ^= t << shift;
}

constexpr void InitialPermutation(uint32_t& l, uint32_t& r) {
    SwapBits(l, r, 4, 0x0F0F0F0Fu);
    SwapBits(l, r, 16, 0x0000FFFFu);
    SwapBits(r, l, 2, 0x33333333u);
    SwapBits(r, l, 8, 0x00FF00FFu);
    SwapBits(l, r, 1, 0x55555555u);
}

// The same swaps in reverse order undo the initial permutation.
constexpr void FinalPermutation(uint32_t& l, uint32_t& r) {
    SwapBits(l, r, 1, 0x55555555u);
    SwapBits(r, l, 8, 0x00FF00FFu);
    SwapBits(r, l, 2, 0x33333333u);
    SwapBits(l, r, 16, 0x0000FFFFu);
    SwapBits(l, r, 4, 0x0F0F0F0Fu);
}

constexpr uint32_t BlockBit(uint32_t l, uint32_t r, int b) {
    return b <= 32 ? Bit(l, b) : Bit(r, b - 32);
}

constexpr bool PermutationsMatchStandard() {
    for (int b = 1; b <= 64; ++b) {
        const uint32_t l0 = b <= 32 ? 1u << (32 - b) : 0u;
        const uint32_t r0 = b > 32 ? 1u << (64 - b) : 0u;
        uint32_t l = l0, r = r0;
        InitialPermutation(l, r);
        for (int k = 1; k <= 64; ++k) {
            if (BlockBit(l, r, k) != (kIp[k - 1] == b ? 1u : 0u)) return false;
        }
        FinalPermutation(l, r);
        if (l != l0 || r != r0) return false;
    }
    return true;
}
static_assert(PermutationsMatchStandard());

uint32_t gKeyRegister[32];

uint32_t Feistel(uint32_t half, const uint32_t* subkey) {
    uint32_t work = Rotr(half, 4) ^ subkey[0];
    uint32_t f = kSp[6][work & 0x3F] | kSp[4][(work >> 8) & 0x3F] | kSp[2][(work >> 16) & 0x3F] |
                 kSp[0][(work >> 24) & 0x3F];
    work = half ^ subkey[1];
    f |= kSp[7][work & 0x3F] | kSp[5][(work >> 8) & 0x3F] | kSp[3][(work >> 16) & 0x3F] |
         kSp[1][(work >> 24) & 0x3F];
    return f;
}

uint32_t LoadBigEndian(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void StoreBigEndian(uint32_t v, unsigned char* p) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

}  // namespace

extern "C" {

void deskey(const unsigned char* key, int16_t mode) {
    const bool decipher = mode == 1;
    uint8_t cd[56];
    for (int j = 0; j < 56; ++j) {
        const int b = kPc1[j] - 1;
        cd[j] = (key[b / 8] >> (7 - b % 8)) & 1u;
    }
    int shifted = 0;
    for (int round = 0; round < 16; ++round) {
        shifted += kShifts[round];
        uint8_t rotated[56];
        for (int j = 0; j < 28; ++j) {
            rotated[j] = cd[(j + shifted) % 28];
            rotated[28 + j] = cd[28 + (j + shifted) % 28];
        }
        uint32_t groups[8];
        for (int g = 0; g < 8; ++g) {
            uint32_t v = 0;
            for (int j = 0; j < 6; ++j) v = (v << 1) | rotated[kPc2[6 * g + j] - 1];
            groups[g] = v;
        }
        // The round looks up boxes 1, 3, 5, 7 from the first word and 2, 4, 6, 8 from the second.
        uint32_t* slot = &gKeyRegister[2 * (decipher ? 15 - round : round)];
        slot[0] = (groups[0] << 24) | (groups[2] << 16) | (groups[4] << 8) | groups[6];
        slot[1] = (groups[1] << 24) | (groups[3] << 16) | (groups[5] << 8) | groups[7];
    }
}

void usekey(const uint32_t* from) {
    for (int i = 0; i < 32; ++i) gKeyRegister[i] = from[i];
}

void cpkey(uint32_t* into) {
    for (int i = 0; i < 32; ++i) into[i] = gKeyRegister[i];
}

void des(const unsigned char* in, unsigned char* out) {
    uint32_t l = LoadBigEndian(in);
    uint32_t r = LoadBigEndian(in + 4);
    InitialPermutation(l, r);
    l = Rotl(l, 1);
    r = Rotl(r, 1);
    const uint32_t* subkey = gKeyRegister;
    for (int pair = 0; pair < 8; ++pair, subkey += 4) {
        l ^= Feistel(r, subkey);
        r ^= Feistel(l, subkey + 2);
    }
    // The output block is R16 L16.
    l = Rotr(l, 1);
    r = Rotr(r, 1);
    FinalPermutation(r, l);
    StoreBigEndian(r, out);
    StoreBigEndian(l, out + 4);
}

}  // extern "C"
